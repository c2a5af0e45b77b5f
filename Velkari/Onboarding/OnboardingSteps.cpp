/*
 * Builds the welcome and completion screens of the first-run flow and the wide button each of them
 * ends with. Both screens put their content in a column that centredColumn caps at
 * OnboardingWelcomeStep::maxWidth and centres. They then stack a header, stretches and that
 * button, which runs the callback the caller passed in. The completion screen keeps a guarded
 * pointer to the auth client. Its refresh rewords the title and subtitle once at construction and
 * again on each change of current user, so the text follows a sign-in or sign-out made while the
 * screen is shown.
 */
#include "OnboardingSteps.h"

#include "AuthManager.h"
#include "Icons.h"
#include "Labels.h"
#include "PrimaryButton.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velkari {

namespace {

// One row of the welcome screen's feature list. Title and description are untranslated source
// texts, marked with QT_TRANSLATE_NOOP where the table is built and translated in featureRow.
struct Feature {
    const char *symbol;
    const char *title;
    const char *description;
};

// Puts an accent symbol beside a title over a word-wrapped description. The text column has
// stretch 1, so the description takes all the width left after the icon and the 14 pixels of
// spacing.
QWidget *featureRow(const Feature &feature, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto *icon = makeSymbol(QString::fromLatin1(feature.symbol), Theme::pixelSize(TextStyle::title2),
                            SemanticColor::accent, row);
    // The fixed 36 x 36 frame makes every row's text start at the same x, whatever width its
    // symbol has.
    auto *iconFrame = new QWidget(row);
    iconFrame->setFixedSize(36, 36);
    auto *iconLayout = new QVBoxLayout(iconFrame);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->addWidget(icon, 0, Qt::AlignCenter);
    layout->addWidget(iconFrame, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The context "OnboardingWelcomeStep" must match the one given to QT_TRANSLATE_NOOP in the
    // table, or the lookup finds no translation.
    texts->addWidget(makeLabel(QApplication::translate("OnboardingWelcomeStep", feature.title), TextStyle::callout,
                               SemanticColor::primary, QFont::Medium, row));
    auto *description = makeLabel(QApplication::translate("OnboardingWelcomeStep", feature.description),
                                  TextStyle::caption, SemanticColor::secondary, QFont::Normal, row);
    description->setWordWrap(true);
    texts->addWidget(description);
    layout->addLayout(texts, 1);
    return row;
}

// Caps the stack at `width` and centres it in whatever the window offers.
QWidget *centredColumn(QWidget *owner, QWidget *column, int width, int sidePadding)
{
    column->setMaximumWidth(width);
    // The layout is installed on owner, so owner must have no layout yet. The column is returned
    // so the caller can give it its own vertical layout.
    auto *outer = new QHBoxLayout(owner);
    outer->setContentsMargins(sidePadding, 0, sidePadding, 0);
    // The column takes the width offered up to its maximum; the stretches share what is left.
    outer->addStretch(1);
    // The weight of 1000 against 1 sends the width to the column until its maximum. For example,
    // an 800-pixel window with sidePadding 40 leaves 720; the column stops at 560 and each stretch
    // gets 80.
    outer->addWidget(column, 1000);
    outer->addStretch(1);
    return column;
}

} // namespace

QWidget *makeOnboardingButton(const QString &text, std::function<void()> action, QWidget *parent)
{
    auto *button = new PrimaryButton(text, parent);
    // The label area is 200 x 20; the button's own padding lies around it.
    button->setFixedWidth(200 + 2 * 16);
    // The action is moved into the lambda and tested on every click, so an empty std::function
    // makes the button do nothing rather than throw. The button is the connection's context, so
    // the connection ends with it.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
}

OnboardingWelcomeStep::OnboardingWelcomeStep(std::function<void()> onContinue, QWidget *parent) : QWidget(parent)
{
    auto *column = centredColumn(this, new QWidget(this), maxWidth, 0);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(32);
    layout->addStretch(1);

    auto *icon = new QLabel(column);
    icon->setFixedSize(96, 96);
    icon->setAccessibleName(tr("Velkari"));
    // Uses the icon the application set for its windows, and falls back to the bundled one when
    // none is set.
    const QIcon appIcon = QApplication::windowIcon().isNull() ? Icons::appIcon() : QApplication::windowIcon();
    // Passing the device pixel ratio requests a pixmap that is sharp on high-density screens while
    // still laid out at 96 x 96.
    icon->setPixmap(appIcon.pixmap(QSize(96, 96), devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignHCenter);

    auto *header = new QVBoxLayout;
    header->setSpacing(8);
    header->addWidget(
        makeLabel(tr("Welcome to Velkari"), TextStyle::largeTitle, SemanticColor::primary, QFont::Bold, column), 0,
        Qt::AlignHCenter);
    auto *tagline = makeLabel(tr("Real-time file sync for creative collaboration."), TextStyle::title3,
                              SemanticColor::secondary, QFont::Normal, column);
    tagline->setAlignment(Qt::AlignCenter);
    tagline->setWordWrap(true);
    header->addWidget(tagline);
    layout->addLayout(header);

    // Being static, the table of source texts is built once; featureRow translates the strings
    // each time a screen is built.
    static const Feature features[] = {
        {"folder.fill.badge.person.crop", QT_TRANSLATE_NOOP("OnboardingWelcomeStep", "Sync any folder"),
         QT_TRANSLATE_NOOP("OnboardingWelcomeStep", "Point at a project directory and it syncs with your team.")},
        {"arrow.triangle.2.circlepath", QT_TRANSLATE_NOOP("OnboardingWelcomeStep", "Real-time collaboration"),
         QT_TRANSLATE_NOOP("OnboardingWelcomeStep", "Changes merge automatically using CRDTs. No conflicts.")},
        {"laptopcomputer", QT_TRANSLATE_NOOP("OnboardingWelcomeStep", "Your files, your machine"),
         QT_TRANSLATE_NOOP("OnboardingWelcomeStep", "Files live on disk. Use Cursor, Xcode, VS Code — any tool.")},
    };
    auto *rows = new QVBoxLayout;
    rows->setSpacing(16);
    // The feature list is indented 40 pixels on each side of the column.
    rows->setContentsMargins(40, 0, 40, 0);
    for (const Feature &feature : features)
        rows->addWidget(featureRow(feature, column));
    layout->addLayout(rows);

    layout->addStretch(1);
    layout->addWidget(makeOnboardingButton(tr("Get Started"), std::move(onContinue), column), 0, Qt::AlignHCenter);
    // This replaces the zero margins set above, leaving only 32 pixels under the button, placed
    // after the items.
    layout->setContentsMargins(0, 0, 0, 32);
}

OnboardingCompletionStep::OnboardingCompletionStep(const Services &services, std::function<void()> onFinish,
                                                   QWidget *parent)
    : QWidget(parent)
{
    // client_ is a QPointer, so if the auth client is destroyed it becomes null and refresh then
    // uses the signed-out wording.
    if (services.authManager)
        client_ = services.authManager->clerk();
    // Same width cap as the welcome step, plus 40 pixels of padding on each side.
    auto *column = centredColumn(this, new QWidget(this), OnboardingWelcomeStep::maxWidth, 40);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addStretch(1);
    layout->addWidget(makeSymbol(QStringLiteral("checkmark.circle.fill"), 56, SemanticColor::green, column), 0,
                      Qt::AlignHCenter);

    auto *header = new QVBoxLayout;
    header->setSpacing(8);
    // Created empty; the refresh at the end of the constructor fills them.
    title_ = makeLabel({}, TextStyle::largeTitle, SemanticColor::primary, QFont::Bold, column);
    title_->setAlignment(Qt::AlignCenter);
    subtitle_ = makeLabel({}, TextStyle::title3, SemanticColor::secondary, QFont::Normal, column);
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    header->addWidget(title_);
    header->addWidget(subtitle_);
    layout->addLayout(header);

    layout->addStretch(1);
    layout->addWidget(makeOnboardingButton(tr("Open Velkari"), std::move(onFinish), column), 0, Qt::AlignHCenter);
    layout->setContentsMargins(0, 0, 0, 32);

    // Without a client no connection is made, and the wording set by the first refresh stays.
    if (client_)
        connect(client_, &AuthClient::currentUserChanged, this, &OnboardingCompletionStep::refresh);
    refresh();
}

void OnboardingCompletionStep::refresh()
{
    // Signed in means the client still exists and has a current user. If either is missing, the
    // screen uses the signed-out wording.
    const bool signedIn = client_ && client_->currentUser().has_value();
    title_->setText(signedIn ? tr("You're all set!") : tr("You're ready to go!"));
    subtitle_->setText(signedIn ? tr("Your projects will sync across all your devices.")
                                : tr("You can sign in anytime from Settings to enable sync."));
}

QString OnboardingCompletionStep::title() const
{
    return title_->text();
}

QString OnboardingCompletionStep::subtitle() const
{
    return subtitle_->text();
}

} // namespace velkari
