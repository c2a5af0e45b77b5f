/*
 * Builds the invite dialog for one project and drives its two ways of passing on the project's web
 * invite link. Typing clears any error and enables Send only for a non-blank trimmed address. Send
 * or Return runs sendInvite, which hands a mailto URL to the replaceable openUrl and keeps the
 * sheet in a sending state until the answer arrives. Copy goes through a CopyConfirmation owned by
 * the sheet, whose confirmingChanged signal switches the copy button's label through
 * showCopyLinkState.
 */
#include "InviteSheet.h"

#include "CopyConfirmation.h"

#include <AppConfig.h>
#include <CloseButton.h>
#include <Icons.h>
#include <InviteLink.h>
#include <PrimaryButton.h>
#include <Project.h>
#include <SheetParts.h>
#include <TextFields.h>
#include <Theme.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velkari {

namespace {

// A one-pixel, full-width line painted in the quaternary colour through the palette's Window role;
// autoFillBackground is what makes that fill appear.
QWidget *hairline()
{
    auto *line = new QWidget;
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::color(SemanticColor::quaternary, palette));
    line->setPalette(palette);
    return line;
}

// "or" between two hairlines.
QWidget *orDivider()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(hairline(), 1);
    layout->addWidget(SheetParts::text(QStringLiteral("or"), TextStyle::caption, SemanticColor::tertiary));
    layout->addWidget(hairline(), 1);
    return row;
}

} // namespace

// The text and the accessible name are set together, so a screen reader hears the same state that
// is shown.
void showCopyLinkState(QPushButton *button, bool copied)
{
    const QString text = copied ? QStringLiteral("Link Copied!") : QStringLiteral("Copy Invite Link");
    button->setText(text);
    button->setIcon(Icons::icon(copied ? QStringLiteral("checkmark") : QStringLiteral("link")));
    button->setAccessibleName(text);
}

QString InviteSheet::inviteLink(const Project *project)
{
    // A null project gives an empty link; project_ is a QPointer, so a project deleted while the
    // sheet is open arrives here as null.
    if (!project)
        return {};
    // Built from the configured web host plus the project's current room id and name, so it
    // follows changes to either.
    return inviteWebLink(AppConfig::current().webHost, project->roomID(), project->name());
}

// openUrl defaults to the desktop opener. The project is held weakly, so sendInvite and
// copyInviteLink see null once it is deleted.
InviteSheet::InviteSheet(Project *project, QWidget *parent)
    : QDialog(parent),
      openUrl([](const QUrl &url, std::function<void(bool)> done) { openWithDesktop(url, std::move(done)); }),
      project_(project), confirmation_(new CopyConfirmation(this))
{
    setWindowTitle(QStringLiteral("Invite Collaborator"));
    setFixedSize(sheetWidth, sheetHeight);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *topBar = new QHBoxLayout;
    topBar->setContentsMargins(0, 16, 16, 0);
    topBar->addStretch(1);
    close_ = new CloseButton;
    topBar->addWidget(close_);
    layout->addLayout(topBar);
    connect(close_, &QAbstractButton::clicked, this, &QDialog::reject);

    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    header->setContentsMargins(0, 0, 0, 20);
    header->addWidget(
        SheetParts::text(QStringLiteral("Invite Collaborator"), TextStyle::title2, SemanticColor::primary, QFont::Bold),
        0, Qt::AlignHCenter);
    header->addWidget(SheetParts::text(QStringLiteral("Invite someone to collaborate on this project."),
                                       TextStyle::callout, SemanticColor::secondary),
                      0, Qt::AlignHCenter);
    layout->addLayout(header);

    auto *form = new QVBoxLayout;
    form->setContentsMargins(24, 0, 24, 0);
    form->setSpacing(16);
    email_ = new VelkariTextField(QStringLiteral("Email address"));
    email_->setAccessibleName(QStringLiteral("Email address"));
    form->addWidget(email_);
    send_ = new PrimaryButton(QStringLiteral("Send Invite"));
    send_->setIcon(Icons::icon(QStringLiteral("paperplane")));
    send_->setAccessibleName(QStringLiteral("Send Invite"));
    // Not auto-default, so Return in the address field goes only through the field's returnPressed
    // connection and not also through a default-button press.
    send_->setAutoDefault(false);
    form->addWidget(send_);
    form->addWidget(orDivider());
    copy_ = new PrimaryButton(QString());
    copy_->setAutoDefault(false);
    // The button is created without a label so that its texts live only in showCopyLinkState.
    showCopyLinkState(copy_, false);
    form->addWidget(copy_);
    error_ = SheetParts::text(QString(), TextStyle::caption, SemanticColor::red);
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignHCenter);
    error_->hide();
    form->addWidget(error_);
    layout->addLayout(form);
    layout->addStretch(1);

    // The address is what the sheet is for; the close button is one Escape away.
    email_->setFocus();
    // Editing removes a stale error before recomputing whether Send is allowed.
    connect(email_, &BorderedField::textChanged, this, [this] {
        showError({});
        updateButtons();
    });
    connect(email_, &BorderedField::returnPressed, this, &InviteSheet::sendInvite);
    connect(send_, &QPushButton::clicked, this, &InviteSheet::sendInvite);
    connect(copy_, &QPushButton::clicked, this, &InviteSheet::copyInviteLink);
    connect(confirmation_, &CopyConfirmation::confirmingChanged, this,
            [this](bool copied) { showCopyLinkState(copy_, copied); });
    updateButtons();
}

QString InviteSheet::errorMessage() const
{
    // Visibility decides, so callers get an empty string whenever no error is on screen.
    return error_->isHidden() ? QString() : error_->text();
}

void InviteSheet::updateButtons()
{
    // Uses the same trimming as sendInvite, so an address made only of spaces keeps Send disabled.
    send_->setEnabled(!trimmedInviteAddress(email_->text()).isEmpty());
}

void InviteSheet::showError(const QString &message)
{
    error_->setText(message);
    error_->setVisible(!message.isEmpty());
}

void InviteSheet::sendInvite()
{
    const QString address = trimmedInviteAddress(email_->text());
    // An empty address, a vanished project or a request still in flight ends silently. sending_
    // keeps a click and a Return from opening two messages.
    if (address.isEmpty() || !project_ || sending_)
        return;
    // Only the presence of '@' is checked; everything else about the address is left to the mail
    // program.
    if (!address.contains(QLatin1Char('@'))) {
        showError(QStringLiteral("Enter a whole email address, such as name@example.com."));
        return;
    }
    showError({});
    const QUrl message = inviteMailtoURL(address, project_->name(), inviteLink(project_));
    // The answer may come after the sheet has closed, so it holds a QPointer and does nothing once
    // the sheet is gone.
    const auto answer = [self = QPointer<InviteSheet>(this)](bool opened) {
        if (!self)
            return;
        self->sending_ = false;
        self->send_->setShowsProgress(false);
        // On failure the sheet stays open with its progress cleared, so the link can still be
        // copied.
        if (!opened) {
            self->showError(
                QStringLiteral("No mail program could be opened. Copy the invite link and send it yourself."));
            return;
        }
        self->accept();
    };
    // Without an opener the failure path runs at once, and the sending state is never entered.
    if (!openUrl) {
        answer(false);
        return;
    }
    // Set before calling openUrl, because an opener that answers synchronously clears it within
    // that call.
    sending_ = true;
    send_->setShowsProgress(true);
    openUrl(message, answer);
}

void InviteSheet::copyInviteLink()
{
    // Nothing is copied, and no confirmation is shown, once the project is gone.
    if (project_)
        confirmation_->copy(inviteLink(project_));
}

} // namespace velkari
