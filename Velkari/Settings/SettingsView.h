#pragma once

#include "AuthClient.h"
#include "Services.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QAbstractButton;
class QDialog;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace velkari {

// The settings screen: the account (sign in or out), launch at login, the default sync folder, the server, and
// deleting the account. It owns no service and keeps only what is on screen.
class SettingsView : public QWidget
{
    Q_OBJECT
public:
    explicit SettingsView(const Services &services, QWidget *parent = nullptr);
    ~SettingsView() override;

    // The account card as drawn.
    bool showsSignedInAccount() const;
    QString accountInitials() const;
    QString accountName() const;
    // "@" and the user name; empty when there is no such line.
    QString accountUserNameLine() const;
    QPushButton *signInButton() const { return signIn_; }
    QPushButton *signOutButton() const { return signOut_; }
    QAbstractButton *launchAtLoginSwitch() const { return launchSwitch_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    QString syncFolderPath() const { return syncFolderPath_; }
    QPushButton *changeFolderButton() const { return changeFolder_; }
    QPushButton *resetFolderButton() const { return resetFolder_; }
    QString serverURL() const;
    QWidget *dangerZone() const { return dangerZone_; }
    QPushButton *deleteButton() const { return delete_; }
    bool isDeletingAccount() const { return isDeletingAccount_; }
    const std::optional<QString> &deleteError() const { return deleteError_; }
    // The dialogs while they are open.
    QDialog *loginSheet() const { return loginSheet_; }
    QMessageBox *deleteConfirmation() const { return deleteConfirmation_; }
    QMessageBox *deleteFailedAlert() const { return deleteFailed_; }

    void refreshSyncFolderPath();
    QCoro::Task<> signOut();
    void setLaunchAtLogin(bool enabled);
    void changeDefaultFolder();
    void resetDefaultFolder();
    void showLoginSheet();
    void confirmDeleteAccount();
    QCoro::Task<> deleteAccount();

Q_SIGNALS:
    // Something the person should read after this view is gone (signing out takes the window to sign-in).
    void notice(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refreshAccount();
    void refreshStorageButtons();
    // A deletion, its confirmation and its failure belong to the account they were for: once another account (or
    // nobody) is signed in, the danger zone is back at its start.
    void endAccountDeletion();
    void setDeleting(bool deleting);
    void setDeleteError(std::optional<QString> error);

    Services services_;
    QPointer<AuthClient> client_;
    std::optional<QString> accountUserId_;
    QString syncFolderPath_;
    bool launchAtLogin_ = false;
    bool isDeletingAccount_ = false;
    std::optional<QString> deleteError_;

    QStackedWidget *accountCard_ = nullptr;
    QWidget *signedInRow_ = nullptr;
    QWidget *avatar_ = nullptr;
    QLabel *name_ = nullptr;
    QLabel *userName_ = nullptr;
    QPushButton *signIn_ = nullptr;
    QPushButton *signOut_ = nullptr;
    QAbstractButton *launchSwitch_ = nullptr;
    QLabel *folderLabel_ = nullptr;
    QPushButton *changeFolder_ = nullptr;
    QPushButton *resetFolder_ = nullptr;
    QWidget *dangerZone_ = nullptr;
    QPushButton *delete_ = nullptr;
    QWidget *deleteProgress_ = nullptr;
    QPointer<QDialog> loginSheet_;
    QPointer<QMessageBox> deleteConfirmation_;
    QPointer<QMessageBox> deleteFailed_;
};

} // namespace velkari
