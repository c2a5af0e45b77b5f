#pragma once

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

    // Hands a mailto: URL to the desktop (QDesktopServices::openUrl); tests replace it. False when nothing opened.
    std::function<bool(const QUrl &)> openUrl;

    // The project's invite link as it is now, in the web form.
    static QString inviteLink(const Project *project);

    VelkariTextField *emailField() const { return email_; }
    QPushButton *sendButton() const { return send_; }
    QPushButton *copyButton() const { return copy_; }
    CloseButton *closeButton() const { return close_; }
    CopyConfirmation *confirmation() const { return confirmation_; }
    QString errorMessage() const;

    // Opens a message to the typed address that carries the link, then closes; an empty address does nothing.
    void sendInvite();
    void copyInviteLink();

private:
    void updateButtons();

    QPointer<Project> project_;
    CopyConfirmation *confirmation_ = nullptr;
    CloseButton *close_ = nullptr;
    VelkariTextField *email_ = nullptr;
    QPushButton *send_ = nullptr;
    QPushButton *copy_ = nullptr;
    QLabel *error_ = nullptr;
};

// The label and symbol of a copy-link button in both states, shared with the collaborators card.
void showCopyLinkState(QPushButton *button, bool copied);

} // namespace velkari
