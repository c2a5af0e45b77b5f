#include "SyncManager.h"

#include "FileSyncBridge.h"
#include "ProjectFileCoordinator.h"
#include "SyncJournal.h"

#include <AuthManager.h>
#include <Collaborator.h>
#include <ProjectFileManager.h>
#include <ProjectManager.h>
#include <SyncLog.h>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace velkari {

namespace {

// A JSON string literal that escapes only what JSON requires, so names read back exactly as they were.
QString jsonString(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// The bytes a journal's reading goes through: its file and the log of changes beside it.
std::uintmax_t journalBytes(const std::filesystem::path &file)
{
    std::uintmax_t bytes = 0;
    for (const std::filesystem::path &part : {file, std::filesystem::path(file.string() + ".log")}) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(part, error);
        if (!error)
            bytes += size;
    }
    return bytes;
}

// A journal read for nothing (another one became the project's meanwhile) is freed on a worker: it is large.
void releaseOffThread(std::shared_ptr<SyncJournal> journal)
{
    QThreadPool *pool = QCoreApplication::instance() ? QThreadPool::globalInstance() : nullptr;
    if (pool && journal)
        pool->start([journal = std::move(journal)]() mutable { journal.reset(); });
}

bool sameText(const QString &a, const QString &b)
{
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

Collaborator *firstMatch(const Project &project, const PresencePeer &peer)
{
    for (Collaborator *collaborator : project.collaborators())
        if (collaborator && !collaborator->isDeleted() && collaborator->matches(peer))
            return collaborator;
    return nullptr;
}

} // namespace

SyncManager::SyncManager(QObject *parent) : SyncManager(Tuning{}, parent) {}

SyncManager::SyncManager(Tuning tuning, QObject *parent) : QObject(parent), tuning_(std::move(tuning)) {}

SyncManager::~SyncManager()
{
    // The bridges' callbacks hold this manager weakly; dropping them first keeps their passes from reaching a
    // half-destroyed manager.
    for (auto &[id, timer] : syncingTimers_)
        delete timer;
    syncingTimers_.clear();
    cancelPendingStarts([](const PendingStart &) { return true; });
    bridges_.clear();
    services_.clear();
}

QDateTime SyncManager::now() const
{
    return tuning_.now ? tuning_.now() : QDateTime::currentDateTimeUtc();
}

AuthManager *SyncManager::authManager() const
{
    return authManager_;
}

ProjectFileCoordinator *SyncManager::fileCoordinator() const
{
    return fileCoordinator_;
}

void SyncManager::setAuthManager(AuthManager *manager)
{
    if (authManager_ == manager)
        return;
    authManager_ = manager;
    emit authManagerChanged();
}

void SyncManager::setFileCoordinator(ProjectFileCoordinator *coordinator)
{
    if (fileCoordinator_ == coordinator)
        return;
    if (fileCoordinator_)
        disconnect(fileCoordinator_, nullptr, this, nullptr);
    fileCoordinator_ = coordinator;
    if (coordinator) {
        connect(coordinator, &ProjectFileCoordinator::folderReady, this, &SyncManager::handleFolderReady);
        connect(coordinator, &ProjectFileCoordinator::folderChanged, this,
                [this](const QUuid &projectID, const FileTreeSnapshot::Diff &diff) {
                    if (FileSyncBridge *wired = bridge(projectID))
                        wired->pushLocalChanges(diff);
                });
        connect(coordinator, &ProjectFileCoordinator::folderMissingChanged, this, &SyncManager::healthChanged);
    }
    emit fileCoordinatorChanged();
}

SyncService *SyncManager::service(const QUuid &projectID) const
{
    const auto it = services_.find(projectID);
    return it == services_.end() ? nullptr : it->second.get();
}

FileSyncBridge *SyncManager::bridge(const QUuid &projectID) const
{
    const auto it = bridges_.find(projectID);
    return it == bridges_.end() ? nullptr : it->second.get();
}

std::filesystem::path SyncManager::clientIDLocation(const QUuid &projectID)
{
    return FileSyncBridge::journalLocation(projectID).replace_extension(".clientid.json");
}

std::shared_ptr<SyncJournal> SyncManager::journal(const QUuid &projectID, const QString &folderPath)
{
    std::weak_ptr<SyncJournal> &slot = journals_[projectID];
    std::shared_ptr<SyncJournal> journal = slot.lock();
    if (!journal) {
        journal = std::make_shared<SyncJournal>(FileSyncBridge::journalLocation(projectID));
        slot = journal;
    }
    journal->bindToFolder(FolderIdentity::of(std::filesystem::path(folderPath.toStdString())));
    return journal;
}

// ---- Rooms and bridges ----

void SyncManager::startSync(Project *project)
{
    if (!project)
        return;
    const QUuid id = project->id();
    if (services_.contains(id))
        return;

    auto service = std::make_shared<SyncService>(project->roomID(), project->serverURL(), tuning_.serviceTuning);
    // Kept apart from the journal's fate: a journal set aside (another folder) or a project removed and added again
    // (another project id, so another file) changes nothing about who may write with the id, which its file's place
    // and the room's answer decide.
    service->keepClientIDIn(clientIDLocation(id));
    if (authManager_) {
        const QPointer<AuthManager> weakAuth = authManager_;
        service->authTokenProvider = [weakAuth] { return fetchAuthToken(weakAuth); };
    }
    QObject::connect(service.get(), &SyncService::connectionStatusChanged, this,
                     [this, id](const ConnectionStatus &status) {
                         // An upload the connection cut off never completes; the next connection's initial sync takes
                         // it up.
                         if (!status.isConnected()) {
                             markSyncEnded(id);
                             forgetPresence(id);
                         }
                         emit connectionStatesChanged();
                         emit healthChanged(id);
                     });
    // Queued: the room client that reports it is released by the handling.
    QObject::connect(
        service.get(), &SyncService::membershipEnded, this, [this, id] { handleMembershipEnded(id); },
        Qt::QueuedConnection);
    QObject::connect(service.get(), &SyncService::changesRefused, this,
                     [this, id](const QString &message) { emit changesRefused(id, message); });
    // Queued as well: starting afresh releases the room client that reports it.
    QObject::connect(
        service.get(), &SyncService::clientIDRefused, this,
        [this, id, weak = QPointer<SyncService>(service.get())] {
            if (weak && this->service(id) == weak)
                startAfresh(id);
        },
        Qt::QueuedConnection);
    QObject::connect(service.get(), &SyncService::refusalChanged, this,
                     [this, id, weak = QPointer<SyncService>(service.get())] {
                         // The connection that ended the refusal may have had its pass while still refused.
                         const FileSyncBridge *wired = bridge(id);
                         if (weak && !weak->refusal() && wired && wired->hasSyncedThisConnection())
                             recordSynced(id);
                         emit connectionStatesChanged();
                         emit healthChanged(id);
                     });
    QObject::connect(service.get(), &SyncService::hasUnsentFramesChanged, this, [this, id] { emit healthChanged(id); });
    QObject::connect(service.get(), &SyncService::hasUnacknowledgedUpdatesChanged, this,
                     [this, id] { emit healthChanged(id); });
    services_[id] = service;
    emit servicesChanged();
    emit connectionStatesChanged();
    emit healthChanged(id);

    // A manager whose first scan is still running has an empty snapshot: a bridge on it would take every file of
    // the room for one deleted locally. The coordinator makes the bridge when that scan is done.
    if (fileCoordinator_) {
        const auto &managers = fileCoordinator_->fileManagers();
        const auto it = managers.find(id);
        if (it != managers.end() && it->second && it->second->isWatching())
            makeBridge(id, service, it->second.get());
    }
    service->connect();
}

QCoro::Task<AuthTokenResult> SyncManager::fetchAuthToken(QPointer<AuthManager> authManager)
{
    if (!authManager)
        co_return AuthTokenFailure{true, AuthError::notAuthenticated().errorDescription()};
    try {
        co_return co_await authManager->getToken();
    } catch (const AuthError &error) {
        co_return AuthTokenFailure{error.kind() == AuthError::Kind::notAuthenticated, error.errorDescription()};
    } catch (const std::exception &error) {
        co_return AuthTokenFailure{false, QString::fromUtf8(error.what())};
    }
}

std::shared_ptr<FileSyncBridge> SyncManager::createBridge(const QUuid &projectID,
                                                          const std::shared_ptr<SyncService> &service,
                                                          ProjectFileManager *fileManager,
                                                          std::shared_ptr<SyncJournal> journal)
{
    if (!journal)
        journal = this->journal(projectID, fileManager->rootURL().toLocalFile());
    auto bridge = std::make_shared<FileSyncBridge>(projectID, service.get(), fileManager, std::move(journal));
    bridges_[projectID] = bridge;
    forwardReports(bridge.get(), projectID);
    emit bridgesChanged();
    emit notSyncedFilesChanged(projectID);
    watchBridgeHealth(bridge.get(), projectID);
    wireCallbacks(bridge, service, projectID);
    return bridge;
}

void SyncManager::handleFolderReady(const QUuid &projectID, ProjectFileManager *fileManager)
{
    const auto it = services_.find(projectID);
    if (it == services_.end() || !fileManager)
        return;
    makeBridge(projectID, it->second, fileManager);
}

void SyncManager::makeBridge(const QUuid &projectID, const std::shared_ptr<SyncService> &service,
                             ProjectFileManager *fileManager)
{
    const auto alive = journals_.find(projectID);
    const bool journalAtHand = alive != journals_.end() && !alive->second.expired();
    if (!journalAtHand && journalBytes(FileSyncBridge::journalLocation(projectID)) >= journalReadOffThreadBytes) {
        makeBridgeOnceJournalIsRead(projectID, service, fileManager);
        return;
    }
    const std::shared_ptr<FileSyncBridge> bridge = createBridge(projectID, service, fileManager);
    runInitialSyncIfRoomIsWhole(bridge.get(), *service);
}

void SyncManager::runInitialSyncIfRoomIsWhole(FileSyncBridge *bridge, const SyncService &service)
{
    // A connected socket is not yet a synced document: before the room's sync step 2 the initial sync would see
    // only part of the room. The wiring runs it when that step arrives.
    if (service.connectionStatus().isConnected() && service.hasReceivedSyncStep2())
        bridge->performInitialSync();
}

QCoro::Task<> SyncManager::makeBridgeOnceJournalIsRead(QUuid projectID, std::weak_ptr<SyncService> weakService,
                                                       QPointer<ProjectFileManager> fileManager)
{
    const QPointer<SyncManager> self(this);
    // A project synced for a while has a journal entry for every file: reading (and, for another folder, setting
    // aside) a large one would hold up the window.
    QFuture<std::shared_ptr<SyncJournal>> reading =
        QtConcurrent::run([location = FileSyncBridge::journalLocation(projectID),
                           folder = std::filesystem::path(fileManager->rootURL().toLocalFile().toStdString())] {
            auto journal = std::make_shared<SyncJournal>(location);
            journal->bindToFolder(FolderIdentity::of(folder));
            return journal;
        });
    co_await QFuture<void>(reading);
    std::shared_ptr<SyncJournal> read = reading.takeResult();
    // Meanwhile the room may have stopped or been started anew, the folder's watching may have stopped or moved to
    // another manager, or a bridge may have been made on this one: the journal then belongs to nothing here.
    const std::shared_ptr<SyncService> service = weakService.lock();
    const bool stillWanted = self && fileManager && fileManager->isWatching() && service &&
                             self->service(projectID) == service.get() && self->fileCoordinator_ &&
                             self->fileCoordinator_->fileManager(projectID) == fileManager.data() &&
                             !(self->bridge(projectID) && self->bridge(projectID)->fileManager == fileManager.data());
    if (!stillWanted) {
        releaseOffThread(std::move(read));
        co_return;
    }
    // One journal per project: one that came to life meanwhile (a bridge made on another path) is the one to share.
    std::weak_ptr<SyncJournal> &slot = self->journals_[projectID];
    std::shared_ptr<SyncJournal> journal = slot.lock();
    if (journal) {
        releaseOffThread(std::move(read));
        journal->bindToFolder(FolderIdentity::of(fileManager->rootURL().toLocalFile().toStdString()));
    } else {
        journal = std::move(read);
        slot = journal;
    }
    const std::shared_ptr<FileSyncBridge> bridge = self->createBridge(projectID, service, fileManager, journal);
    self->runInitialSyncIfRoomIsWhole(bridge.get(), *service);
}

void SyncManager::watchBridgeHealth(FileSyncBridge *bridge, const QUuid &projectID)
{
    QObject::connect(bridge, &FileSyncBridge::pendingStateChanged, this,
                     [this, projectID] { emit healthChanged(projectID); });
    if (bridge->fileManager) {
        QObject::connect(bridge->fileManager, &ProjectFileManager::isWatchingChanged, this,
                         [this, projectID] { emit healthChanged(projectID); });
        QObject::connect(bridge->fileManager, &QObject::destroyed, this,
                         [this, projectID] { emit healthChanged(projectID); });
    }
    emit healthChanged(projectID);
}

void SyncManager::registerBridge(std::shared_ptr<FileSyncBridge> bridge, const QUuid &projectID)
{
    if (!bridge)
        return;
    bridges_[projectID] = bridge;
    forwardReports(bridge.get(), projectID);
    emit bridgesChanged();
    emit notSyncedFilesChanged(projectID);
    watchBridgeHealth(bridge.get(), projectID);
    const auto it = services_.find(projectID);
    if (it != services_.end())
        wireCallbacks(bridge, it->second, projectID);
}

void SyncManager::forwardReports(FileSyncBridge *bridge, const QUuid &projectID)
{
    // A bridge handed over again must not report twice.
    disconnect(bridge, &FileSyncBridge::conflictDetected, this, nullptr);
    disconnect(bridge, &FileSyncBridge::writeFailed, this, nullptr);
    disconnect(bridge, &FileSyncBridge::notSyncedFilesChanged, this, nullptr);
    connect(bridge, &FileSyncBridge::conflictDetected, this,
            [this, projectID](const QString &path, const QString &) { emit conflictDetected(projectID, path); });
    connect(bridge, &FileSyncBridge::writeFailed, this, [this, projectID](const QString &path, const QString &reason) {
        emit writeFailed(projectID, path, reason);
    });
    connect(bridge, &FileSyncBridge::notSyncedFilesChanged, this,
            [this, projectID] { emit notSyncedFilesChanged(projectID); });
}

void SyncManager::wireCallbacks(const std::shared_ptr<FileSyncBridge> &bridge,
                                const std::shared_ptr<SyncService> &service, const QUuid &projectID)
{
    // One flag per wiring, and per connection: the first update after every (re)connection runs the initial sync
    // again, so what changed locally while offline is reconciled instead of being overwritten.
    auto firstUpdateSeen = std::make_shared<bool>(false);
    const std::weak_ptr<FileSyncBridge> weakBridge = bridge;
    const QPointer<SyncService> weakService(service.get());
    const QPointer<SyncManager> self(this);

    // A remote update: the first one of a connection reconciles the whole folder, later ones apply what changed.
    // Until the room's sync step 2 has arrived the document is only a part of the room; the updates stay in it and
    // the initial sync reads them once the picture is whole.
    service->onRemoteDocumentUpdated = [weakBridge, weakService, firstUpdateSeen] {
        const std::shared_ptr<FileSyncBridge> bridge = weakBridge.lock();
        if (!bridge || !weakService)
            return;
        if (!weakService->hasReceivedSyncStep2())
            return;
        if (!*firstUpdateSeen) {
            *firstUpdateSeen = true;
            bridge->performInitialSync();
        } else {
            bridge->applyRemoteUpdate();
        }
    };
    bridge->onSyncStarted = [self, projectID] {
        if (self)
            self->markSyncStarted(projectID);
    };
    // The room client lives as long as the bridge that sends through it.
    bridge->onSyncCompleted = [self, projectID, keepAlive = service] {
        if (self)
            self->handleSyncCompleted(projectID);
    };
    bridge->onLocalChangesSent = [self, projectID] {
        if (self)
            self->announceLocalEdit(projectID);
    };
    service->onAwarenessUpdated = [self, projectID](const std::vector<AwarenessEntry> &entries) {
        if (self)
            self->handleAwareness(entries, projectID);
    };
    // Every new connection starts with a reconciliation again, and tells the room who we are.
    service->onConnected = [self, weakService, firstUpdateSeen] {
        *firstUpdateSeen = false;
        if (self && weakService)
            weakService->setLocalAwareness(self->localAwarenessJSON());
    };
}

void SyncManager::handleMembershipEnded(const QUuid &projectID)
{
    Project *project = findProject(projectID);
    if (!project || !services_.contains(projectID))
        return;
    const QString name = project->name();
    stopSync(project);
    // The folder is the person's own copy: it stays, but no longer follows a room they are not in.
    if (fileCoordinator_)
        fileCoordinator_->stopWatching(project);
    emit membershipEnded(projectID, QStringLiteral("You were removed from %1").arg(name));
}

void SyncManager::startAfresh(const QUuid &projectID)
{
    Project *project = findProject(projectID);
    if (!project)
        return;
    // The journal's agreed versions were agreed with a document whose writes under the refused id the room holds
    // otherwise: read against the room, they would turn the other copy's files into deletions and this copy's edits
    // into versions the room already had. Set aside, the folder meets the room as one joining it: what is on one side
    // only goes to the other (this copy's deletions come back), and of a file both changed the later modification
    // wins, the other kept in the Trash. Held across the restart so that the new bridge shares this very journal.
    std::shared_ptr<SyncJournal> journal = journals_[projectID].lock();
    stopSync(project);
    if (!journal) {
        journal = std::make_shared<SyncJournal>(FileSyncBridge::journalLocation(projectID));
        journals_[projectID] = journal;
    }
    qCWarning(lcClientID, "Project %s starts afresh: its sync journal is set aside",
              qUtf8Printable(projectID.toString()));
    journal->bindToFolder(std::nullopt);
    startSync(project);
}

void SyncManager::stopSync(Project *project)
{
    if (!project)
        return;
    const QUuid id = project->id();
    cancelPendingStarts([&id](const PendingStart &start) { return start.projectID == id; });

    const auto it = services_.find(id);
    if (it == services_.end())
        return;
    const std::shared_ptr<SyncService> service = it->second;
    services_.erase(it);
    emit servicesChanged();
    emit connectionStatesChanged();

    // The bridge writes its journal's last changes as it goes; the journal itself, as large as the project, is freed
    // on a worker.
    std::shared_ptr<SyncJournal> journal = journals_[id].lock();
    if (bridges_.erase(id)) {
        emit bridgesChanged();
        emit notSyncedFilesChanged(id);
    }
    releaseOffThread(std::move(journal));
    forgetPresence(id);
    dropTimer(id);
    if (syncingStartTimes_.erase(id))
        emit syncingStartTimesChanged();
    if (syncingProjects_.remove(id))
        emit syncingProjectsChanged();

    QObject::disconnect(service.get(), nullptr, this, nullptr);
    service->disconnect();
    emit healthChanged(id);
}

void SyncManager::stopAll()
{
    cancelPendingStarts([](const PendingStart &) { return true; });

    QList<QUuid> stopped;
    for (const auto &entry : services_)
        stopped.append(entry.first);
    for (const auto &entry : bridges_)
        if (!services_.contains(entry.first))
            stopped.append(entry.first);
    for (auto &[id, service] : services_) {
        QObject::disconnect(service.get(), nullptr, this, nullptr);
        service->disconnect();
    }
    for (auto &[id, timer] : syncingTimers_) {
        timer->stop();
        timer->deleteLater();
    }

    services_.clear();
    emit servicesChanged();
    emit connectionStatesChanged();
    std::vector<std::shared_ptr<SyncJournal>> journals;
    for (const auto &[id, slot] : journals_)
        if (std::shared_ptr<SyncJournal> journal = slot.lock())
            journals.push_back(std::move(journal));
    bridges_.clear();
    emit bridgesChanged();
    for (std::shared_ptr<SyncJournal> &journal : journals)
        releaseOffThread(std::move(journal));
    QList<QUuid> present;
    for (const auto &entry : presencePeers_)
        present.append(entry.first);
    for (const QUuid &id : stopped + present)
        forgetPresence(id);
    presencePeers_.clear();
    peerArrivals_.clear();
    emit presencePeersChanged();
    syncingProjects_.clear();
    emit syncingProjectsChanged();
    syncingStartTimes_.clear();
    emit syncingStartTimesChanged();
    syncingTimers_.clear();
    emit syncingTimersChanged();
    for (const QUuid &id : stopped) {
        emit notSyncedFilesChanged(id);
        emit healthChanged(id);
    }
}

void SyncManager::startAllAutoSync(const QList<Project *> &projects)
{
    // A start belongs to the user signed in when it was scheduled: should another user be signed in by the
    // time it is due, the room is not opened with that user's token.
    const std::optional<QString> scheduledFor = currentUserID();
    int k = 0;
    for (Project *project : projects) {
        if (!project || !project->autoSyncEnabled())
            continue;
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(int(std::lround(k * autoSyncStaggerMs * tuning_.timeScale)));
        const QPointer<Project> weakProject(project);
        const QUuid id = project->id();
        QObject::connect(timer, &QTimer::timeout, this, [this, timer, weakProject, id, scheduledFor] {
            cancelPendingStarts([timer](const PendingStart &start) { return start.timer == timer; });
            if (!weakProject || currentUserID() != scheduledFor)
                return;
            startSync(weakProject);
        });
        pendingStarts_.push_back({id, timer});
        timer->start();
        ++k;
    }
}

void SyncManager::cancelPendingStarts(const std::function<bool(const PendingStart &)> &which)
{
    auto it = pendingStarts_.begin();
    while (it != pendingStarts_.end()) {
        if (which(*it)) {
            it->timer->stop();
            // The timer may be the one whose timeout is being delivered right now.
            it->timer->deleteLater();
            it = pendingStarts_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<QString> SyncManager::currentUserID() const
{
    if (!authManager_ || !authManager_->currentUser())
        return std::nullopt;
    return authManager_->currentUser()->id;
}

QList<QUuid> SyncManager::connectedProjectIDs() const
{
    QList<QUuid> ids;
    for (const auto &[id, service] : services_)
        if (service->connectionStatus().isConnected())
            ids.append(id);
    return ids;
}

bool SyncManager::allConnected() const
{
    return std::all_of(services_.begin(), services_.end(),
                       [](const auto &entry) { return entry.second->connectionStatus().isConnected(); });
}

// ---- Syncing display and health ----

void SyncManager::dropTimer(const QUuid &projectID)
{
    const auto it = syncingTimers_.find(projectID);
    if (it == syncingTimers_.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    syncingTimers_.erase(it);
    emit syncingTimersChanged();
}

void SyncManager::markSyncStarted(const QUuid &projectID)
{
    dropTimer(projectID);
    syncingStartTimes_[projectID] = now();
    emit syncingStartTimesChanged();
    if (!syncingProjects_.contains(projectID)) {
        syncingProjects_.insert(projectID);
        emit syncingProjectsChanged();
        emit healthChanged(projectID);
    }
}

void SyncManager::markSyncEnded(const QUuid &projectID)
{
    const auto start = syncingStartTimes_.find(projectID);
    if (start == syncingStartTimes_.end()) {
        if (syncingProjects_.remove(projectID)) {
            emit syncingProjectsChanged();
            emit healthChanged(projectID);
        }
        return;
    }
    const double remaining = minimumSyncingDisplay - double(start->second.msecsTo(now())) / 1000.0;
    if (remaining <= 0) {
        if (syncingProjects_.remove(projectID)) {
            emit syncingProjectsChanged();
            emit healthChanged(projectID);
        }
        syncingStartTimes_.erase(start);
        emit syncingStartTimesChanged();
        dropTimer(projectID);
        return;
    }

    dropTimer(projectID);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(int(std::ceil(remaining * 1000.0 * tuning_.timeScale)));
    const QPointer<SyncManager> self(this);
    const QPointer<QTimer> weakTimer(timer);
    QObject::connect(timer, &QTimer::timeout, this, [self, projectID, weakTimer] {
        QMetaObject::invokeMethod(
            self,
            [self, projectID, weakTimer] {
                // A new pass that began between the timer and this task owns the display now.
                if (!self || !weakTimer)
                    return;
                const auto it = self->syncingTimers_.find(projectID);
                if (it == self->syncingTimers_.end() || it->second != weakTimer)
                    return;
                self->finishSyncing(projectID);
            },
            Qt::QueuedConnection);
    });
    syncingTimers_[projectID] = timer;
    emit syncingTimersChanged();
    timer->start();
}

void SyncManager::finishSyncing(const QUuid &projectID)
{
    if (syncingProjects_.remove(projectID)) {
        emit syncingProjectsChanged();
        emit healthChanged(projectID);
    }
    if (syncingStartTimes_.erase(projectID))
        emit syncingStartTimesChanged();
    const auto it = syncingTimers_.find(projectID);
    if (it != syncingTimers_.end()) {
        it->second->deleteLater();
        syncingTimers_.erase(it);
        emit syncingTimersChanged();
    }
}

void SyncManager::handleSyncCompleted(const QUuid &projectID)
{
    recordSynced(projectID);
    // The pass may also have been this connection's initial sync.
    emit healthChanged(projectID);
    markSyncEnded(projectID);
}

void SyncManager::recordSynced(const QUuid &projectID)
{
    // Nothing sent on a refused connection is stored: it has not synced (the end of the refusal records it then).
    const SyncService *client = service(projectID);
    Project *project = client && client->refusal() ? nullptr : findProject(projectID);
    if (!project)
        return;
    project->setLastSyncedAt(now());
    project->setUpdatedAt(now());
}

void SyncManager::announceLocalEdit(const QUuid &projectID)
{
    if (SyncService *current = service(projectID))
        current->setLocalAwareness(localAwarenessJSON(), double(now().toMSecsSinceEpoch()) / 1000.0);
}

SyncHealth healthByConnection(const Project &project, const ConnectionStatus &status)
{
    switch (status.kind) {
    case ConnectionStatus::Kind::connected:
        return project.lastSyncedAt() ? SyncHealth::upToDate : SyncHealth::waiting;
    case ConnectionStatus::Kind::connecting:
        return SyncHealth::connecting;
    case ConnectionStatus::Kind::disconnected:
    case ConnectionStatus::Kind::error:
        break;
    }
    return SyncHealth::disconnected;
}

SyncHealth SyncManager::health(Project *project) const
{
    if (!project)
        return SyncHealth::disconnected;
    if (fileCoordinator_ && fileCoordinator_->isFolderMissing(project->id()))
        return SyncHealth::folderMissing;
    const SyncService *client = service(project->id());
    const ConnectionStatus status = client ? client->connectionStatus() : ConnectionStatus::disconnected();
    if (client && client->refusal())
        return SyncHealth::error;
    if (syncingProjects_.contains(project->id()))
        return SyncHealth::syncing;
    const SyncHealth byConnection = healthByConnection(*project, status);
    if (byConnection != SyncHealth::upToDate && byConnection != SyncHealth::waiting)
        return byConnection;
    // Connected. A sync time from an earlier connection (or an earlier run) says nothing about this one: what the
    // room or the folder did meanwhile is known only once this connection's initial sync has run.
    const FileSyncBridge *wired = bridge(project->id());
    if (wired && wired->failedOperationCount() > 0)
        return SyncHealth::error;
    const bool folderWatched = wired && wired->fileManager && wired->fileManager->isWatching();
    // Sent is not stored: only what the server has acknowledged is on its disk.
    if (!folderWatched || !wired->hasSyncedThisConnection() || wired->hasUnsentChanges() || client->hasUnsentFrames() ||
        client->hasUnacknowledgedUpdates())
        return SyncHealth::waiting;
    return byConnection;
}

std::optional<QString> SyncManager::refusal(const QUuid &projectID) const
{
    const SyncService *client = service(projectID);
    return client ? client->refusal() : std::nullopt;
}

ConnectionStatus SyncManager::shownStatus(const QUuid &projectID) const
{
    const SyncService *client = service(projectID);
    return client ? client->shownStatus() : ConnectionStatus::disconnected();
}

int SyncManager::failedOperationCount(const QUuid &projectID) const
{
    const FileSyncBridge *wired = bridge(projectID);
    return wired ? wired->failedOperationCount() : 0;
}

NotSyncedFiles SyncManager::notSyncedFiles(const QUuid &projectID) const
{
    const FileSyncBridge *wired = bridge(projectID);
    return wired ? wired->notSyncedFiles() : NotSyncedFiles();
}

// ---- Presence and collaborators ----

Project *SyncManager::findProject(const QUuid &projectID) const
{
    if (!fileCoordinator_)
        return nullptr;
    ProjectManager *projectManager = fileCoordinator_->projectManager();
    return projectManager ? projectManager->fetchProject(projectID) : nullptr;
}

QString SyncManager::initials(const QString &name)
{
    return initialsOf(name);
}

QString SyncManager::localAwarenessJSON() const
{
    if (!authManager_ || !authManager_->currentUser())
        return QStringLiteral(R"({"name":"Anonymous","initials":"??"})");
    const VelkariUser &user = *authManager_->currentUser();
    const QString name = user.displayName ? *user.displayName : user.username;
    return QStringLiteral(R"({"id":%1,"name":%2,"initials":%3})")
        .arg(jsonString(user.id), jsonString(name), jsonString(initials(name)));
}

PresencePeer SyncManager::parsePeer(quint32 clientID, const QString &stateText) const
{
    PresencePeer peer;
    peer.clientID = clientID;
    peer.lastUpdatedAt = now();

    const QJsonDocument document = QJsonDocument::fromJson(stateText.toUtf8());
    const QJsonValue userValue = document.isObject() ? document.object().value(QLatin1String("user")) : QJsonValue();
    if (!userValue.isObject()) {
        peer.displayName = QStringLiteral("Unknown");
        peer.initials = QStringLiteral("??");
        return peer;
    }
    const QJsonObject user = userValue.toObject();
    const QJsonValue name = user.value(QLatin1String("name"));
    peer.displayName = name.isString() ? name.toString() : QStringLiteral("Unknown");
    const QJsonValue initialsValue = user.value(QLatin1String("initials"));
    peer.initials = initialsValue.isString() ? initialsValue.toString() : initials(peer.displayName);
    const QJsonValue id = user.value(QLatin1String("id"));
    if (id.isString())
        peer.userID = id.toString();
    const QJsonValue lastEdit = document.object().value(QLatin1String("lastEditAt"));
    // Beyond a few million years a date is meaningless and would overflow the millisecond count.
    if (lastEdit.isDouble() && std::isfinite(lastEdit.toDouble()) && std::fabs(lastEdit.toDouble()) < 1e14)
        peer.lastEditAt = QDateTime::fromMSecsSinceEpoch(std::llround(lastEdit.toDouble() * 1000.0), Qt::UTC);
    return peer;
}

void SyncManager::forgetPresence(const QUuid &projectID)
{
    if (Project *project = findProject(projectID)) {
        const PeerMap present = presencePeers_.count(projectID) ? presencePeers_.at(projectID) : PeerMap();
        for (Collaborator *collaborator : project->collaborators()) {
            if (!collaborator || collaborator->isDeleted() || !collaborator->isConnected())
                continue;
            collaborator->setIsConnected(false);
            // Seen until now only if present until now; a flag left over from an earlier run keeps its time.
            if (std::any_of(present.cbegin(), present.cend(),
                            [collaborator](const PresencePeer &peer) { return collaborator->matches(peer); }))
                collaborator->setLastSeenAt(now());
        }
    }
    peerArrivals_.erase(projectID);
    if (presencePeers_.erase(projectID))
        emit presencePeersChanged();
}

void SyncManager::handleAwareness(const std::vector<AwarenessEntry> &entries, const QUuid &projectID)
{
    // A state the socket read just before the connection ended arrives after it: it would bring a peer back
    // while nobody can tell whether it is still there.
    if (const SyncService *client = service(projectID); client && !client->connectionStatus().isConnected())
        return;
    presencePeers_.try_emplace(projectID);
    for (const AwarenessEntry &entry : entries) {
        if (entry.stateJSON == "null") {
            handlePeerLeft(entry.clientID, projectID);
            presencePeers_[projectID].remove(entry.clientID);
            peerArrivals_[projectID].removeAll(entry.clientID);
        } else {
            const PresencePeer peer = parsePeer(entry.clientID, QString::fromStdString(entry.stateJSON));
            if (!presencePeers_[projectID].contains(entry.clientID))
                peerArrivals_[projectID].append(entry.clientID);
            presencePeers_[projectID].insert(entry.clientID, peer);
            upsertCollaborator(peer, projectID);
        }
    }
    emit presencePeersChanged();
}

void SyncManager::handlePeerLeft(quint32 clientID, const QUuid &projectID)
{
    Project *project = findProject(projectID);
    if (!project)
        return;
    const auto map = presencePeers_.find(projectID);
    if (map == presencePeers_.end() || !map->second.contains(clientID))
        return;
    if (Collaborator *collaborator = firstMatch(*project, map->second.value(clientID))) {
        collaborator->setIsConnected(false);
        collaborator->setLastSeenAt(now());
    }
}

void SyncManager::upsertCollaborator(const PresencePeer &peer, const QUuid &projectID)
{
    Project *project = findProject(projectID);
    if (!project)
        return;
    if (peer.userID) {
        const std::optional<QString> me = currentUserID();
        if (me && sameText(*me, *peer.userID))
            return;
        const auto removed = removedMembers_.find(projectID);
        if (removed != removedMembers_.end() && removed->second.contains(*peer.userID))
            return;
    }
    if (Collaborator *collaborator = firstMatch(*project, peer)) {
        collaborator->setIsConnected(true);
        collaborator->setLastSeenAt(now());
        return;
    }
    auto *collaborator = new Collaborator(peer.displayName, peer.userID);
    collaborator->setIsConnected(true);
    collaborator->setLastSeenAt(now());
    project->appendCollaborator(collaborator);
}

QList<PresencePeer> SyncManager::peers(const QUuid &projectID) const
{
    const auto map = presencePeers_.find(projectID);
    const SyncService *client = service(projectID);
    if (map == presencePeers_.end() || !client || !client->connectionStatus().isConnected())
        return {};
    // In the order the peers arrived, so that rows and avatars do not reshuffle when somebody's state changes.
    QList<PresencePeer> list;
    const auto arrivals = peerArrivals_.find(projectID);
    if (arrivals == peerArrivals_.end())
        return {};
    for (quint32 clientID : arrivals->second) {
        const auto peer = map->second.constFind(clientID);
        if (peer != map->second.constEnd() && clientID != client->clientID())
            list.append(*peer);
    }
    const QDateTime at = now();
    std::stable_partition(list.begin(), list.end(), [&at](const PresencePeer &peer) { return !peer.isIdleAt(at); });
    return list;
}

void SyncManager::markMemberRemoved(const QUuid &projectID, const QString &memberID)
{
    removedMembers_[projectID].insert(memberID);
    emit removedMembersChanged();
}

} // namespace velkari
