#pragma once

#include "CollaboratorEntries.h"

#include <ConnectionStatus.h>
#include <DesktopOpen.h>
#include <Project.h>
#include <Services.h>

#include <QCoro/QCoroTask>

#include <QDateTime>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;

namespace velkari {

class Collaborator;
class CollaboratorsCard;
class ConnectionStatusBadge;
class CopyConfirmation;
class InviteSheet;
class RemoveProjectSheet;
class ServerRequestQueue;
struct PresencePeer;

namespace SheetParts {
class ElidedLabel;
class MiddleElidedLabel;
} // namespace SheetParts

// One project in the main window's detail column: a banner while its folder cannot be found, a notice while files of
// it are not synced, its information and "Sync" switch, its collaborators, its sharing details and the button that
// leaves or deletes it. The project is
// looked up by id on every change, so the page follows the record and turns into "Project Not Found" once it is
// gone. Times shown as durations count on by themselves while the page is on screen.
class ProjectDetailView : public QWidget
{
    Q_OBJECT
public:
    ProjectDetailView(const Services &services, ServerRequestQueue *queue, const QUuid &projectID,
                      QWidget *parent = nullptr);
    ~ProjectDetailView() override;

    QUuid projectID() const { return projectID_; }
    Project *project() const;
    // The project's name, or "Project Not Found".
    QString title() const;
    bool isProjectFound() const;
    bool folderAccessible() const { return folderAccessible_; }

    // The wall clock, replaced by tests.
    std::function<QDateTime()> clock;
    // Handed to the invite sheet to open the mail program; tests replace it.
    UrlOpener openUrl;

    // The figures of the information card, by label.
    enum class Figure { files, size, lastEdited, status };
    QString figureText(Figure figure) const;
    QColor statusColor() const;

    QWidget *folderBanner() const { return banner_; }
    QString folderBannerError() const;
    // The folder the banner names: where the project's folder was last.
    QString folderBannerPath() const;
    // The notice of the files the room does not get; hidden while there are none.
    QWidget *notSyncedNotice() const { return notSynced_; }
    QString notSyncedText() const;
    QPushButton *reconnectButton() const { return reconnect_; }
    QAbstractButton *syncSwitch() const { return syncSwitch_; }
    ConnectionStatusBadge *statusBadge() const { return badge_; }
    QString headerName() const;
    SheetParts::ElidedLabel *toolbarTitle() const { return toolbarTitle_; }
    QString headerPath() const;
    QLabel *roomIDLabel() const { return roomID_; }
    QLabel *serverLabel() const { return server_; }
    QAbstractButton *copyRoomIDButton() const { return copyRoomID_; }
    QPushButton *leaveOrDeleteButton() const { return leaveOrDelete_; }
    CollaboratorsCard *collaboratorsCard() const { return collaborators_; }
    CopyConfirmation *linkConfirmation() const { return linkConfirmation_; }
    InviteSheet *inviteSheet() const;
    RemoveProjectSheet *removeSheet() const;
    QMessageBox *removeCollaboratorAlert() const;
    QMessageBox *errorAlert() const;
    Collaborator *collaboratorToRemove() const;
    // Keeps the durations current; runs only while the page is on screen and shows one.
    QTimer *clockTimer() const { return tick_; }

    void checkFolderAccess();
    void reconnectFolder();
    void setSyncEnabled(bool enabled);
    void copyRoomID();
    void copyInviteLink();
    void showInviteSheet();
    void showRemoveSheet();
    // A remove button was pressed: the record (made for a peer that has none) waits for the confirmation.
    void requestRemoval(const CollaboratorEntries::Entry &entry);
    // Tells the server, then removes the record here; a failure keeps it and shows "Error".
    void removeCollaborator(Collaborator *record);

    // The record standing for a peer: the first that matches it, else a new one made from it.
    Collaborator *collaboratorForPeer(const PresencePeer &peer);
    // The local half of a removal: the member is marked removed, the record leaves the project and the store.
    static void deleteCollaboratorLocally(const Services &services, Collaborator *record, Project *project);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QDateTime now() const;
    void buildPage();
    void observe();
    void observeProject(Project *project);
    void refresh();
    void refreshCollaborators();
    void refreshNotSynced();
    void scheduleTick();
    void setFolderAccessible(bool accessible);
    void setBannerError(const QString &message);
    void showError(const QString &message);
    ConnectionStatus connectionStatus() const;
    CollaboratorEntries::Sources collaboratorSources(Project *project) const;
    static QCoro::Task<> runRemoval(Services services, QPointer<Project> project, QPointer<Collaborator> record,
                                    QPointer<ProjectDetailView> view);

    Services services_;
    QPointer<ServerRequestQueue> queue_;
    QUuid projectID_;
    QPointer<Project> observed_;
    bool folderAccessible_ = true;
    QPointer<Collaborator> collaboratorToRemove_;

    QStackedWidget *stack_ = nullptr;
    QWidget *notFound_ = nullptr;
    QWidget *page_ = nullptr;
    SheetParts::ElidedLabel *toolbarTitle_ = nullptr;
    ConnectionStatusBadge *badge_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *banner_ = nullptr;
    QLabel *bannerError_ = nullptr;
    SheetParts::MiddleElidedLabel *bannerPath_ = nullptr;
    QPushButton *reconnect_ = nullptr;
    QWidget *notSynced_ = nullptr;
    QLabel *notSyncedText_ = nullptr;
    QLabel *name_ = nullptr;
    SheetParts::MiddleElidedLabel *path_ = nullptr;
    QAbstractButton *syncSwitch_ = nullptr;
    QLabel *files_ = nullptr;
    QLabel *size_ = nullptr;
    QLabel *lastEdited_ = nullptr;
    QLabel *status_ = nullptr;
    CollaboratorsCard *collaborators_ = nullptr;
    QLabel *roomID_ = nullptr;
    QLabel *server_ = nullptr;
    QAbstractButton *copyRoomID_ = nullptr;
    QPushButton *leaveOrDelete_ = nullptr;
    QTimer *tick_ = nullptr;
    CopyConfirmation *linkConfirmation_ = nullptr;
    QPointer<InviteSheet> inviteSheet_;
    QPointer<RemoveProjectSheet> removeSheet_;
    QPointer<QMessageBox> removeAlert_;
    QPointer<QMessageBox> errorAlert_;
    QList<QMetaObject::Connection> projectConnections_;
};

} // namespace velkari
