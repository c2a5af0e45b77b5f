#pragma once

#include <ConnectionStatus.h>
#include <NotSyncedFile.h>
#include <Presence.h>
#include <Project.h>
#include <SyncService.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace velkari {

class AuthManager;
class FileSyncBridge;
class ProjectFileCoordinator;
class ProjectFileManager;
class SyncJournal;

// The health a project's room connection alone gives it: up to date once connected and synced at some time.
// `syncing` and `error` come from the manager's own state (see SyncManager::health).
SyncHealth healthByConnection(const Project &project, const ConnectionStatus &status);

// The registry of running project syncs: one room client and, once the folder is watched, one bridge per project
// (the only maker of bridges: the file coordinator only says when a folder is watched and what changed in it);
// the syncing display and health of each project; the peers of each room and the collaborators made from them.
// Main thread only.
class SyncManager final : public QObject
{
    Q_OBJECT
    Q_MOC_INCLUDE("FileSyncBridge.h")
    Q_MOC_INCLUDE("ProjectFileCoordinator.h")
    Q_MOC_INCLUDE(<AuthManager.h>)

public:
    using ServiceTable = std::map<QUuid, std::shared_ptr<SyncService>>;
    using BridgeTable = std::map<QUuid, std::shared_ptr<FileSyncBridge>>;
    using StartTimeTable = std::map<QUuid, QDateTime>;
    using TimerTable = std::map<QUuid, QTimer *>;
    using MemberTable = std::map<QUuid, QSet<QString>>;
    using PeerMap = QHash<quint32, PresencePeer>;
    using PeerTable = std::map<QUuid, PeerMap>;

private:
    Q_PROPERTY(ServiceTable services READ services NOTIFY servicesChanged)
    Q_PROPERTY(BridgeTable bridges READ bridges NOTIFY bridgesChanged)
    Q_PROPERTY(velkari::AuthManager *authManager READ authManager WRITE setAuthManager NOTIFY authManagerChanged)
    Q_PROPERTY(velkari::ProjectFileCoordinator *fileCoordinator READ fileCoordinator WRITE setFileCoordinator NOTIFY
                   fileCoordinatorChanged)
    Q_PROPERTY(QSet<QUuid> syncingProjects READ syncingProjects NOTIFY syncingProjectsChanged)
    Q_PROPERTY(StartTimeTable syncingStartTimes READ syncingStartTimes NOTIFY syncingStartTimesChanged)
    Q_PROPERTY(TimerTable syncingTimers READ syncingTimers NOTIFY syncingTimersChanged)
    Q_PROPERTY(MemberTable removedMembers READ removedMembers NOTIFY removedMembersChanged)
    Q_PROPERTY(PeerTable presencePeers READ presencePeers NOTIFY presencePeersChanged)
    Q_PROPERTY(QList<QUuid> connectedProjectIDs READ connectedProjectIDs NOTIFY connectionStatesChanged)
    Q_PROPERTY(bool allConnected READ allConnected NOTIFY connectionStatesChanged)

public:
    static constexpr double minimumSyncingDisplay = 1.0;
    // Delay between two consecutive starts of `startAllAutoSync`.
    static constexpr int autoSyncStaggerMs = 100;

    // Knobs for tests: the syncing-display timers and the staggered starts are multiplied by timeScale; `now`
    // replaces the wall clock; room clients are created with `serviceTuning`.
    struct Tuning {
        double timeScale = 1.0;
        std::function<QDateTime()> now;
        SyncService::Tuning serviceTuning;
    };

    explicit SyncManager(QObject *parent = nullptr);
    SyncManager(Tuning tuning, QObject *parent = nullptr);
    ~SyncManager() override;

    const ServiceTable &services() const { return services_; }
    const BridgeTable &bridges() const { return bridges_; }
    AuthManager *authManager() const;
    void setAuthManager(AuthManager *manager);
    ProjectFileCoordinator *fileCoordinator() const;
    void setFileCoordinator(ProjectFileCoordinator *coordinator);
    const QSet<QUuid> &syncingProjects() const { return syncingProjects_; }
    const StartTimeTable &syncingStartTimes() const { return syncingStartTimes_; }
    const TimerTable &syncingTimers() const { return syncingTimers_; }
    const MemberTable &removedMembers() const { return removedMembers_; }
    const PeerTable &presencePeers() const { return presencePeers_; }

    SyncService *service(const QUuid &projectID) const;
    FileSyncBridge *bridge(const QUuid &projectID) const;

    // Rooms and bridges.
    void startSync(Project *project);
    void stopSync(Project *project);
    void startAllAutoSync(const QList<Project *> &projects);
    void stopAll();
    void registerBridge(std::shared_ptr<FileSyncBridge> bridge, const QUuid &projectID);
    QList<QUuid> connectedProjectIDs() const;
    bool allConnected() const;
    // Starts of `startAllAutoSync` that have not run yet.
    int pendingStartCount() const { return int(pendingStarts_.size()); }

    // Where a project's client id is kept between sessions: beside its journal, "journals/<project id>.clientid.json".
    static std::filesystem::path clientIDLocation(const QUuid &projectID);

    // The sync journal of a project; every bridge alive for the project at one time shares the same one. It is
    // bound to the folder at `folderPath` first: one recorded for another folder is set aside (see SyncJournal).
    std::shared_ptr<SyncJournal> journal(const QUuid &projectID, const QString &folderPath);
    // A journal file at least this large (with its log) is read on a worker, and the project's bridge is made once it
    // has been read; a smaller one is read at once.
    static constexpr std::uintmax_t journalReadOffThreadBytes = 1 << 20;

    // Syncing display and health.
    void markSyncStarted(const QUuid &projectID);
    void markSyncEnded(const QUuid &projectID);
    void finishSyncing(const QUuid &projectID);
    void handleSyncCompleted(const QUuid &projectID);
    // The local user's changes reached the room: the room's peers see the user as an active editor from now on.
    void announceLocalEdit(const QUuid &projectID);
    // upToDate only when the room is connected, this connection's initial sync has run over a folder that is being
    // watched, no local change waits to be sent (nor sits in the socket's buffer), nothing failed to write, and a
    // pass has completed at some time.
    // Changes that failed to reach the folder give `error` (their number is failedOperationCount); a room that is
    // connected but not yet reconciled gives `waiting`. The syncing display and the connection states come first,
    // as before. Above all of these, `error` while the server refuses the project's changes (SyncService::refusal):
    // nothing sent is stored then, whatever the connection and the passes say; and before everything a folder known
    // to be gone (see ProjectFileCoordinator::isFolderMissing).
    SyncHealth health(Project *project) const;
    // The server's refusal of the project's changes, while there is one.
    std::optional<QString> refusal(const QUuid &projectID) const;
    // The project's room connection as the views show it: the refusal while there is one (SyncService::shownStatus).
    ConnectionStatus shownStatus(const QUuid &projectID) const;
    // Writes, renames and deletions in the project's folder that failed and are still owed.
    int failedOperationCount(const QUuid &projectID) const;
    // The files of the project's folder that its room does not get (none without a bridge; see FileSyncBridge).
    NotSyncedFiles notSyncedFiles(const QUuid &projectID) const;

    // Presence and collaborators.
    QString localAwarenessJSON() const;
    void handleAwareness(const std::vector<AwarenessEntry> &entries, const QUuid &projectID);
    PresencePeer parsePeer(quint32 clientID, const QString &stateText) const;
    void handlePeerLeft(quint32 clientID, const QUuid &projectID);
    void upsertCollaborator(const PresencePeer &peer, const QUuid &projectID);
    // The room's other peers in the order they arrived, those that edited recently first; none while the room is
    // not connected.
    QList<PresencePeer> peers(const QUuid &projectID) const;
    void markMemberRemoved(const QUuid &projectID, const QString &memberID);
    static QString initials(const QString &name);

    QDateTime now() const;

signals:
    void servicesChanged();
    void bridgesChanged();
    void authManagerChanged();
    void fileCoordinatorChanged();
    void syncingProjectsChanged();
    void syncingStartTimesChanged();
    void syncingTimersChanged();
    void removedMembersChanged();
    void presencePeersChanged();
    // A room client was added or removed, or one changed its connection status.
    void connectionStatesChanged();
    // A project's bridge kept a version that lost against a concurrent one (in the Trash) before replacing it.
    void conflictDetected(const QUuid &projectID, const QString &path);
    // A project's bridge could not write, rename or delete a file; it tries again.
    void writeFailed(const QUuid &projectID, const QString &path, const QString &reason);
    // Something `health` reads for this project may have changed: its room client, connection status or buffered
    // frames, its
    // syncing display, its bridge (and that bridge's initial sync, unsent changes, failed writes or folder), or its
    // last sync time. Views re-read `health` (and failedOperationCount) on it; no polling is needed.
    void healthChanged(const QUuid &projectID);
    // notSyncedFiles(projectID) may have changed: its bridge's list did, or the project's bridge came or went.
    void notSyncedFilesChanged(const QUuid &projectID);
    // The server no longer admits the signed-in user to the project's room (they were removed from it): its sync
    // and watching have stopped, and its folder stays as it is. `message` is what to tell the person.
    void membershipEnded(const QUuid &projectID, const QString &message);
    // The server refused what the project's room client sent, once per refused connection; `message` says why.
    void changesRefused(const QUuid &projectID, const QString &message);

private:
    void handleMembershipEnded(const QUuid &projectID);
    // The server refused the project's client id as written by another copy (SyncService::clientIDRefused): its
    // session starts again with a fresh document under a new id, and its journal set aside.
    void startAfresh(const QUuid &projectID);
    // The project's folder and room agree as of now: its sync time, unless the server refuses its changes.
    void recordSynced(const QUuid &projectID);

    struct PendingStart {
        QUuid projectID;
        QTimer *timer = nullptr;
    };

    static QCoro::Task<AuthTokenResult> fetchAuthToken(QPointer<AuthManager> authManager);
    std::shared_ptr<FileSyncBridge> createBridge(const QUuid &projectID, const std::shared_ptr<SyncService> &service,
                                                 ProjectFileManager *fileManager,
                                                 std::shared_ptr<SyncJournal> journal = {});
    // Makes the project's bridge on `fileManager`, at once when its journal is at hand or small, otherwise once the
    // journal has been read on a worker (and only if the room client and the folder are still the project's by
    // then). The initial sync runs when the room has already sent all of itself.
    void makeBridge(const QUuid &projectID, const std::shared_ptr<SyncService> &service,
                    ProjectFileManager *fileManager);
    QCoro::Task<> makeBridgeOnceJournalIsRead(QUuid projectID, std::weak_ptr<SyncService> service,
                                              QPointer<ProjectFileManager> fileManager);
    void runInitialSyncIfRoomIsWhole(FileSyncBridge *bridge, const SyncService &service);
    // The coordinator scanned and watches the project's folder: its bridge is made now when the room client runs
    // (else startSync makes it).
    void handleFolderReady(const QUuid &projectID, ProjectFileManager *fileManager);
    void wireCallbacks(const std::shared_ptr<FileSyncBridge> &bridge, const std::shared_ptr<SyncService> &service,
                       const QUuid &projectID);
    void forwardReports(FileSyncBridge *bridge, const QUuid &projectID);
    // Makes the bridge's own state changes (unsent and failed work, its folder going away) reach healthChanged.
    void watchBridgeHealth(FileSyncBridge *bridge, const QUuid &projectID);
    Project *findProject(const QUuid &projectID) const;
    void dropTimer(const QUuid &projectID);
    void cancelPendingStarts(const std::function<bool(const PendingStart &)> &which);
    std::optional<QString> currentUserID() const;
    // Who is in a room is known only while connected to it: once the connection ends, nobody of it is present and
    // the records of those who were go offline. The next connection's awareness brings them back.
    void forgetPresence(const QUuid &projectID);

    const Tuning tuning_;
    ServiceTable services_;
    BridgeTable bridges_;
    QPointer<AuthManager> authManager_;
    QPointer<ProjectFileCoordinator> fileCoordinator_;
    QSet<QUuid> syncingProjects_;
    StartTimeTable syncingStartTimes_;
    TimerTable syncingTimers_;
    MemberTable removedMembers_;
    PeerTable presencePeers_;
    // Client ids of each room's peers in the order they first appeared.
    std::map<QUuid, QList<quint32>> peerArrivals_;

    std::vector<PendingStart> pendingStarts_;
    std::map<QUuid, std::weak_ptr<SyncJournal>> journals_;
};

} // namespace velkari
