#pragma once

#include <DesktopOpen.h>
#include <PrimaryButton.h>

#include <QDialog>
#include <QPointer>
#include <QUrl>

#include <functional>

class QLabel;
class QPushButton;

namespace velkari {

class CloseButton;
class CopyConfirmation;
class Project;
class VelkariTextField;

// The sheet that invites someone to one project: it copies the project's invite link for the person to pass on,
// or writes it into a new message of their mail program, addressed as typed. Nothing is sent or stored here.
class InviteSheet : public QDialog
{
    Q_OBJECT
public:
    explicit InviteSheet(Project *project, QWidget *parent = nullptr);

    static constexpr int sheetWidth = 480;
    static constexpr int sheetHeight = 320;

    // Hands a mailto: URL to the desktop's mail program and reports whether one took it; tests replace it.
    UrlOpener openUrl;

    // The project's invite link as it is now, in the web form.
    static QString inviteLink(const Project *project);

    VelkariTextField *emailField() const { return email_; }
    QPushButton *sendButton() const { return send_; }
    QPushButton *copyButton() const { return copy_; }
    CloseButton *closeButton() const { return close_; }
    CopyConfirmation *confirmation() const { return confirmation_; }
    QString errorMessage() const;

    // Opens a message to the typed address that carries the link, and closes once the mail program took it; an
    // empty address does nothing, one without "@" is refused, and without a mail program the sheet stays and says so.
    void sendInvite();
    bool isSending() const { return sending_; }
    void copyInviteLink();

private:
    void updateButtons();
    void showError(const QString &message);

    QPointer<Project> project_;
    CopyConfirmation *confirmation_ = nullptr;
    CloseButton *close_ = nullptr;
    VelkariTextField *email_ = nullptr;
    PrimaryButton *send_ = nullptr;
    QPushButton *copy_ = nullptr;
    QLabel *error_ = nullptr;
    bool sending_ = false;
};

// The label and symbol of a copy-link button in both states, shared with the collaborators card.
void showCopyLinkState(QPushButton *button, bool copied);

} // namespace velkari
