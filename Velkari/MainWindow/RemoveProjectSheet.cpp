/*
 * Builds the dialog that confirms removing a project. It shows a symbol, a heading and a message,
 * then a list of what is kept and what is lost, then Cancel and a confirm button. isOwner chooses
 * the delete or leave wording, colours and list throughout. The title and each consequence text
 * are stored as they are shown, so title() and consequences() return exactly what the person saw.
 * onConfirm runs only from the confirm button, just before the dialog is accepted.
 */
#include "RemoveProjectSheet.h"
#include "SheetParts.h"

#include <KeyboardRules.h>
#include <WrappingLabel.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velkari {

namespace {

// One line of the list: kept draws a green check, otherwise a cross in the colour of what is lost.
struct Consequence {
    bool kept;
    const char *text;
};

} // namespace

QString RemoveProjectSheet::titleFor(const QString &projectName, bool isOwner)
{
    // titleFor is static, so the same title can be built without creating the dialog; the
    // constructor uses it too.
    return (isOwner ? QStringLiteral("Delete \"%1\"?") : QStringLiteral("Leave \"%1\"?")).arg(projectName);
}

RemoveProjectSheet::RemoveProjectSheet(const QString &projectName, bool isOwner, std::function<void()> onConfirm,
                                       QWidget *parent)
    : QDialog(parent), title_(titleFor(projectName, isOwner))
{
    QVBoxLayout *layout = SheetParts::setUpSheet(this, title_, {sheetWidth, sheetHeight});

    auto *header = new QVBoxLayout;
    header->setContentsMargins(0, 28, 0, 24);
    header->setSpacing(8);
    header->addWidget(
        isOwner ? SheetParts::symbol(QStringLiteral("exclamationmark.triangle.fill"), 36, SemanticColor::red)
                : SheetParts::symbol(QStringLiteral("rectangle.portrait.and.arrow.right"), 36, SemanticColor::orange),
        0, Qt::AlignHCenter);
    // A long name would push the list onto the buttons: the heading ends in an ellipsis after a few lines, and the
    // whole of it shows on hover and is what a screen reader reads.
    auto *title = new WrappingLabel;
    title->setText(title_);
    title->setFont(Theme::font(TextStyle::title2, QFont::Bold));
    title->setAlignment(Qt::AlignHCenter);
    title->setMaximumLineCount(headingLines);
    title->setContentsMargins(16, 0, 16, 0);
    title->setToolTip(title_);
    title->setAccessibleName(title_);
    heading_ = title;
    header->addWidget(title);
    auto *message = SheetParts::text(isOwner ? QStringLiteral("This will permanently delete the project for all "
                                                              "collaborators.")
                                             : QStringLiteral("You will be disconnected from this project."),
                                     TextStyle::callout, SemanticColor::secondary);
    message->setAlignment(Qt::AlignHCenter);
    message->setWordWrap(true);
    message->setContentsMargins(16, 0, 16, 0);
    header->addWidget(message);
    layout->addLayout(header);

    // Both lists open with exactly two kept entries, which the divider after the second entry
    // depends on. Adding or removing a kept entry moves the divider into the wrong place.
    static const Consequence deleting[] = {
        {true, "Your local files remain on disk"},           {true, "Collaborators keep their local copies"},
        {false, "Syncing will stop for everyone"},           {false, "All collaborators will be disconnected"},
        {false, "Project deleted from Velkari permanently"},
    };
    static const Consequence leaving[] = {
        {true, "Your local files remain on disk"},
        {true, "The project continues for other collaborators"},
        {false, "Syncing will stop for you"},
        {false, "You will be removed from the project"},
    };
    auto *list = new QVBoxLayout;
    list->setContentsMargins(32, 0, 32, 0);
    list->setSpacing(12);
    const SemanticColor lost = isOwner ? SemanticColor::red : SemanticColor::orange;
    int index = 0;
    // The chosen array is copied into a QList so that one loop serves both lists.
    for (const Consequence &entry : isOwner ? QList<Consequence>(std::begin(deleting), std::end(deleting))
                                            : QList<Consequence>(std::begin(leaving), std::end(leaving))) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(entry.kept
                           ? SheetParts::symbol(QStringLiteral("checkmark.circle.fill"), 16, SemanticColor::green)
                           : SheetParts::symbol(QStringLiteral("xmark.circle.fill"), 16, lost));
        const QString text = QString::fromUtf8(entry.text);
        // A stretch factor of 1 gives the text all the width the symbol leaves free.
        row->addWidget(SheetParts::text(text, TextStyle::callout), 1);
        // The texts are collected in the order they are displayed.
        consequences_ << text;
        list->addLayout(row);
        // The divider goes after the second entry, which in both lists separates what is kept from
        // what is lost.
        if (++index == 2) {
            auto *divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            divider->setFrameShadow(QFrame::Plain);
            auto *dividerRow = new QVBoxLayout;
            dividerRow->setContentsMargins(0, 4, 0, 4);
            dividerRow->addWidget(divider);
            list->addLayout(dividerRow);
        }
    }
    layout->addLayout(list);
    layout->addStretch(1);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(32, 0, 32, 24);
    buttons->setSpacing(10);
    cancel_ = SheetParts::button(QStringLiteral("Cancel"));
    confirm_ = SheetParts::button(isOwner ? QStringLiteral("Delete Project") : QStringLiteral("Leave Project"),
                                  isOwner ? SemanticColor::red : SemanticColor::orange);
    // Equal stretch factors give both buttons the same width.
    buttons->addWidget(cancel_, 1);
    buttons->addWidget(confirm_, 1);
    layout->addLayout(buttons);

    setUpDestructiveChoice(this, cancel_, confirm_);
    connect(confirm_, &QPushButton::clicked, this, [this, onConfirm] {
        // An empty onConfirm is skipped, so the dialog still closes as accepted.
        if (onConfirm)
            onConfirm();
        accept();
    });
}

QString RemoveProjectSheet::title() const
{
    return title_;
}

} // namespace velkari
