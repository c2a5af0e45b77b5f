#include "FileSyncBridge.h"

#include "FileSyncBridgeCommon.h"
#include "FileSyncBridgeUpload.h"

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QMetaMethod>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <iterator>

namespace velkari {

using bridge::contentMap;
using bridge::log;
using bridge::metaMap;

namespace {

std::string shortID(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
}

} // namespace

// What an initial sync in progress holds from one turn of the event loop to the next.
struct FileSyncBridge::InitialSync {
    enum class Stage { listing, deciding, downloading, trashing, finishing };
    Stage stage = Stage::listing;
    // Every path of the room and the folder when the sync started, sorted; a large list is sorted on a worker thread.
    std::vector<std::string> paths;
    QFutureWatcher<std::vector<std::string>> listing;
    bool roomEmpty = false;
    size_t localCount = 0;
    size_t next = 0;
    Plan plan;
    std::vector<FileMetadata> uploads;
    size_t uploadCount = 0;
    std::set<std::string> moved;
    // Deletions done before the downloads, whose paths these need (see deletionsInTheWay).
    std::set<std::string> trashedFirst;
    int downloadCount = 0;
    int deletionCount = 0;
    std::optional<ProgressReport> progress;
    // Downloads read out of the document while the writer threads write the batch before.
    std::shared_ptr<WriteBatch> ready;
    // Whether the next turn waits for the writer threads.
    bool awaitingWriters = false;
    // Whether this sync set the service's isApplyingRemote, which it clears when it ends or is dropped.
    bool applyingRemote = false;
};

FileSyncBridge::FileSyncBridge(const QUuid &projectID, SyncService *syncService, ProjectFileManager *fileManager,
                               std::shared_ptr<SyncJournal> journal, QObject *parent)
    : QObject(parent), projectID(projectID), syncService(syncService), fileManager(fileManager),
      journal_(journal ? std::move(journal) : std::make_shared<SyncJournal>())
{
    if (fileManager) {
        QObject::connect(fileManager, &ProjectFileManager::snapshotEntriesUpdated, this, &FileSyncBridge::lookAgainAt);
        QObject::connect(fileManager, &ProjectFileManager::snapshotReplaced, this, &FileSyncBridge::lookAgainAtAll);
        QObject::connect(fileManager, &ProjectFileManager::snapshotChanged, this,
                         &FileSyncBridge::noteUnsupportedNames);
        QObject::connect(fileManager, &ProjectFileManager::deletionsSettled, this,
                         &FileSyncBridge::afterDeletionsSettled);
        noteUnsupportedNames();
    }
    if (syncService) {
        QObject::connect(syncService, &SyncService::connectionStatusChanged, this,
                         [this](const ConnectionStatus &status) {
                             if (status.isConnected())
                                 return;
                             syncedThisConnection_ = false;
                             cutOffUpload();
                             dropInitialSync();
                         });
        // Queued: the upload goes on from the event loop, never from inside the socket's own handling.
        QObject::connect(syncService, &SyncService::sendBufferDrained, this, &FileSyncBridge::continueUpload,
                         Qt::QueuedConnection);
        QObject::connect(syncService, &SyncService::catchUpSent, this, &FileSyncBridge::continueUpload,
                         Qt::QueuedConnection);
        QObject::connect(syncService, &QObject::destroyed, this, &FileSyncBridge::cutOffUpload);
    }
    if (fileManager)
        QObject::connect(fileManager, &QObject::destroyed, this, [this] {
            cutOffUpload();
            // Without its folder the project has no files the room lacks, only a folder that is not there.
            if (!notSynced_.empty()) {
                notSynced_.clear();
                publishNotSynced();
            }
        });
}

FileSyncBridge::~FileSyncBridge()
{
    upload_.reset();
    dropInitialSync();
    // The writer threads leave the files they have not started; the pool waits for each thread's file in progress.
    // Their records are not made: the next initial sync finds those files agreeing with the room.
    cutOffWriting();
    journal_->save();
}

void FileSyncBridge::reportConflict(const std::string &path, const QString &keptAt, const char *whose)
{
    log("Conflict on " + path + ": " + whose + " version was kept in the Trash at " + keptAt.toStdString());
    emit conflictDetected(QString::fromStdString(path), keptAt);
}

void FileSyncBridge::reportFailure(const std::string &path, const std::string &what, const std::string &reason)
{
    const auto previous = failedBefore_.find(path);
    const bool known = previous != failedBefore_.end() && previous->second == what + ": " + reason;
    failed_[path] = what + ": " + reason;
    // A failure that persists is tried again with every pass; it is reported when it starts or changes.
    if (!known) {
        log("Failed to " + what + " " + path + ": " + reason);
        emit writeFailed(QString::fromStdString(path), QString::fromStdString(reason));
    }
    failedBefore_[path] = failed_[path];
    scheduleRetry();
}

void FileSyncBridge::clearFailure(const std::string &path)
{
    failed_.erase(path);
    failedBefore_.erase(path);
}

void FileSyncBridge::notePendingState()
{
    const int failedCount = failedOperationCount();
    const bool unsent = hasUnsentChanges();
    if (failedCount == lastFailedCount_ && unsent == lastUnsent_)
        return;
    lastFailedCount_ = failedCount;
    lastUnsent_ = unsent;
    emit pendingStateChanged();
}

void FileSyncBridge::scheduleRetry()
{
    if (failed_.empty()) {
        if (retryTimer_)
            retryTimer_->stop();
        return;
    }
    if (!retryTimer_) {
        retryTimer_ = new QTimer(this);
        retryTimer_->setSingleShot(true);
        connect(retryTimer_, &QTimer::timeout, this, [this] {
            if (failed_.empty() || !syncService || !fileManager)
                return;
            if (!hasPerformedInitialSync || syncService->isApplyingRemote()) {
                scheduleRetry();
                return;
            }
            applyRemoteChanges();
        });
    }
    if (!retryTimer_->isActive())
        retryTimer_->start(retryInterval);
}

FileSyncBridge::ProgressReport::ProgressReport(FileSyncBridge &bridge, Progress::Direction direction, size_t files,
                                               const std::function<std::int64_t(size_t)> &sizeOf)
    : bridge_(bridge), listening_(bridge.isSignalConnected(QMetaMethod::fromSignal(&FileSyncBridge::progressed)))
{
    if (!listening_ || files == 0) {
        listening_ = false;
        return;
    }
    sizeOf_ = sizeOf;
    progress_.direction = direction;
    progress_.filesTotal = std::int64_t(files);
    for (size_t i = 0; i < files; ++i)
        progress_.bytesTotal += sizeOf_(i);
}

void FileSyncBridge::ProgressReport::next()
{
    if (!listening_ || progress_.filesDone >= progress_.filesTotal)
        return;
    emit bridge_.progressed(progress_);
    progress_.bytesDone += sizeOf_(size_t(progress_.filesDone));
    ++progress_.filesDone;
}

void FileSyncBridge::ProgressReport::finish()
{
    if (!listening_)
        return;
    listening_ = false;
    progress_.filesDone = progress_.filesTotal;
    progress_.bytesDone = progress_.bytesTotal;
    emit bridge_.progressed(progress_);
}

namespace {

// Keys copied one after the other into one buffer.
class KeyList
{
public:
    void reserve(size_t keys) { ends_.reserve(keys); }
    void add(std::string_view key)
    {
        bytes_.append(key);
        ends_.push_back(bytes_.size());
    }
    size_t size() const { return ends_.size(); }
    // Views into the list: valid while it lives unchanged.
    std::vector<std::string_view> views() const
    {
        std::vector<std::string_view> keys;
        keys.reserve(ends_.size());
        size_t start = 0;
        for (const size_t end : ends_) {
            keys.emplace_back(bytes_.data() + start, end - start);
            start = end;
        }
        return keys;
    }

private:
    std::string bytes_;
    std::vector<size_t> ends_;
};

// How much of an initial sync is done in one turn of the event loop: a path decided counts one, a file read out of
// the document for the writer threads or trashed four. A small folder is synced in one turn, as a whole.
constexpr size_t initialSyncTurnUnits = 1024;
constexpr size_t unitsPerFile = 4;
// A file the writer threads wrote: its records and the journal.
constexpr size_t finishUnitsPerFile = 2;

} // namespace

void FileSyncBridge::performInitialSync()
{
    if (!syncService || !fileManager)
        return;
    if (folderUnsettled()) {
        initialSyncWaits_ = true;
        return;
    }
    // This pass meets every change of the room too.
    initialSyncWaits_ = remoteChangesWait_ = remoteUpdateWaits_ = false;
    SyncService *service = syncService.data();
    ProjectFileManager *manager = fileManager.data();
    // This pass decides every path again, the ones an upload in progress has not sent yet included.
    cutOffUpload();
    dropInitialSync();
    if (onSyncStarted)
        onSyncStarted();
    failedBefore_ = std::move(failed_);
    failed_.clear();
    // Local changes wait for this pass (see pushLocalChanges), also where it spans several turns.
    syncedThisConnection_ = false;

    SyncDocument &document = service->syncProtocol().document();
    // This pass looks at every path, the ones updates changed included; the paths updates change while it goes on
    // are taken when it ends.
    // A large room's first changes list every key: freed on a worker thread.
    (void)QtConcurrent::run([changes = document.takeRemoteChanges()] {});
    auto run = std::make_unique<InitialSync>();
    // Only the keys are taken now: each path's room value and snapshot entry are read as its slice is decided, so
    // that no turn copies a large project's room or snapshot whole. The keys are copied into one buffer each (a
    // string of its own per key costs as many allocations as the project has files, too long for one turn); the
    // worker makes the list of paths of them.
    const std::map<std::string, FileMetadata> &files = manager->snapshot().files;
    KeyList roomKeys;
    document.visitMapKeys(metaMap, [&roomKeys](std::string_view key) { roomKeys.add(key); });
    KeyList localKeys;
    localKeys.reserve(files.size());
    for (const auto &entry : files)
        localKeys.add(entry.first);
    run->roomEmpty = roomKeys.size() == 0;
    run->localCount = localKeys.size();
    // Reserved at once: growing a list of a large project's paths moves all of it, in one turn.
    run->plan.uploads.reserve(localKeys.size());
    run->plan.downloads.reserve(roomKeys.size());
    // The local keys come in order, from the snapshot's map.
    const auto merged = [](const KeyList &room, const KeyList &local) {
        std::vector<std::string_view> roomSorted = room.views();
        std::sort(roomSorted.begin(), roomSorted.end());
        const std::vector<std::string_view> localSorted = local.views();
        std::vector<std::string_view> both;
        both.reserve(roomSorted.size() + localSorted.size());
        std::set_union(roomSorted.begin(), roomSorted.end(), localSorted.begin(), localSorted.end(),
                       std::back_inserter(both));
        return std::vector<std::string>(both.begin(), both.end());
    };
    const bool large = roomKeys.size() + localKeys.size() > initialSyncTurnUnits;
    InitialSync &started = *run;
    initialSync_ = std::move(run);
    if (!large) {
        // A small folder is synced in one turn, as a whole.
        started.paths = merged(roomKeys, localKeys);
        started.stage = InitialSync::Stage::deciding;
        continueInitialSync();
        return;
    }
    // The run owns the watcher: a sync dropped meanwhile never hears of its list.
    connect(&started.listing, &QFutureWatcherBase::finished, this, [this, &started] {
        started.paths = started.listing.future().takeResult();
        started.stage = InitialSync::Stage::deciding;
        continueInitialSync();
    });
    started.listing.setFuture(QtConcurrent::run(
        [merged, room = std::move(roomKeys), local = std::move(localKeys)] { return merged(room, local); }));
}

void FileSyncBridge::dropInitialSync()
{
    initialSyncStepWaits_ = false;
    if (!initialSync_)
        return;
    // The writer threads leave the files they have not started; what they wrote is finished when they are done.
    cutOffWriting();
    const bool applyingRemote = initialSync_->applyingRemote;
    initialSync_.reset();
    if (applyingRemote && syncService)
        syncService->setIsApplyingRemote(false);
    journal_->saveInBackground();
}

void FileSyncBridge::writersDone()
{
    if (!writing_ || writersBusy())
        return;
    if (initialSync_ && initialSync_->awaitingWriters) {
        initialSync_->awaitingWriters = false;
        continueInitialSync();
    } else if (!initialSync_) {
        finishWriting();
    }
}

void FileSyncBridge::continueInitialSync()
{
    if (!initialSync_)
        return;
    if (!syncService || !fileManager) {
        dropInitialSync();
        return;
    }
    SyncService *service = syncService.data();
    InitialSync &run = *initialSync_;
    using Stage = InitialSync::Stage;
    if (run.stage == Stage::listing)
        return; // goes on once the list is made
    if (folderUnsettled()) {
        initialSyncStepWaits_ = true;
        return;
    }
    size_t units = initialSyncTurnUnits;

    if (run.stage == Stage::deciding) {
        SyncDocument &document = service->syncProtocol().document();
        const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
        const bool folderEmpty = run.localCount == 0;
        if (!run.plan.visitBelow)
            run.plan.visitBelow = [&run](const std::string &folder,
                                         const std::function<bool(const std::string &)> &visit) {
                bridge::visitKeysBelow(run.paths, folder, visit);
            };
        for (; run.next < run.paths.size() && units > 0; ++run.next, --units) {
            const std::string &path = run.paths[run.next];
            const std::optional<std::string> json = document.mapValue(metaMap, path);
            const auto local = files.find(path);
            decideInto(run.plan, path, json ? &*json : nullptr, local == files.end() ? nullptr : &local->second, true,
                       run.roomEmpty, folderEmpty);
        }
        if (run.next < run.paths.size()) {
            QTimer::singleShot(0, this, &FileSyncBridge::continueInitialSync);
            return;
        }
        // A batch that a dropped sync left to the writer threads is done before this one writes or moves a file.
        if (writersBusy()) {
            run.awaitingWriters = true;
            return;
        }
        finishWriting();
        // Every path was decided, and each local file noted as it was: what is left from before is gone.
        forgetNotSyncedGone();
        const auto fitting = [](std::vector<FileMetadata> files) {
            std::erase_if(files, [](const FileMetadata &metadata) { return metadata.size > maxFileSyncSize; });
            return files;
        };
        run.uploads = fitting(std::move(run.plan.uploads));
        std::vector<FileMetadata> concurrentUploads = fitting(std::move(run.plan.concurrentUploads));

        // Phase 1: the conflicts this side wins go to the room, one file at a time; what is only new or newer here
        // is uploaded at the end of the pass.
        if (!service->isApplyingRemote()) {
            for (const FileMetadata &metadata : concurrentUploads)
                run.uploadCount += keepRoomThenUpload(metadata.relativePath, metadata) ? 1 : 0;
        } else {
            // Not written now; they go out once the pass that holds the document ends.
            for (auto *list : {&run.uploads, &concurrentUploads}) {
                for (const FileMetadata &metadata : *list)
                    pendingUpserts_.insert(metadata.relativePath);
                run.uploadCount += list->size();
                list->clear();
            }
        }
        // A file that meets a folder of the same name makes way before the folder's files are written.
        settleFilesMeetingFolders(run.plan.filesMeetingFolders);
        service->setIsApplyingRemote(true);
        run.applyingRemote = true;

        // Phases 2 and 3: download what is new or newer in the room, and trash exactly the files the room deleted.
        // A file that moved in the room is renamed here rather than trashed and written again.
        run.moved = moveRenamedFiles(run.plan.deletions, run.plan.downloads);
        run.downloadCount = int(run.moved.size() / 2);
        run.deletionCount = int(run.moved.size() / 2);
        std::erase_if(run.plan.downloads, [&run](const PathState &state) { return run.moved.contains(state.path); });
        run.trashedFirst = deletionsInTheWay(run.plan.deletions, run.plan.downloads);
        for (const PathState &state : run.plan.deletions) {
            if (run.trashedFirst.contains(state.path) && trashRemotelyDeleted(state.path, *state.inputs.agreed))
                ++run.deletionCount;
        }
        reserveRecords(run.plan.downloads.size());
        run.progress.emplace(*this, Progress::Direction::download, run.plan.downloads.size(),
                             [&run](size_t i) { return run.plan.downloads[i].roomSize; });
        run.next = 0;
        run.stage = Stage::downloading;
    }
    if (run.stage == Stage::downloading) {
        const std::vector<PathState> &downloads = run.plan.downloads;
        constexpr size_t parallelFrom = 32;
        if (!writing_ && !run.ready && run.next == 0 && downloads.size() < parallelFrom) {
            // A few files are written right here, as in any pass.
            run.downloadCount += writeDownloads(downloads, *run.progress);
            run.next = downloads.size();
            units -= std::min(units, downloads.size() * unitsPerFile);
        }
        // The writer threads write one batch while the next is read out of the document; the main thread never
        // waits for them, and finishes a batch (records, journal, failures) in a turn of its own once they are done.
        if (writing_ && !writersBusy()) {
            const WritingFinished finished = finishWriting();
            if (!finished.cutOff)
                run.downloadCount += finished.written;
            units -= std::min(units, finished.files * finishUnitsPerFile);
        }
        if (!writing_ && run.ready)
            startWriting(std::move(run.ready));
        if (!run.ready && run.next < downloads.size() && units >= unitsPerFile) {
            const size_t count = std::min(downloads.size() - run.next, units / unitsPerFile);
            size_t taken = 0;
            std::shared_ptr<WriteBatch> batch =
                readWriteBatch(std::span(downloads).subspan(run.next, count), *run.progress, taken);
            run.next += taken;
            units -= std::min(units, taken * unitsPerFile);
            if (batch && !writing_)
                startWriting(std::move(batch));
            else
                run.ready = std::move(batch);
        }
        if (writing_ || run.ready || run.next < downloads.size()) {
            // Nothing more to read before the threads are done: their watcher goes on.
            if (writing_ && (run.ready || run.next >= downloads.size()))
                run.awaitingWriters = true;
            else
                QTimer::singleShot(0, this, &FileSyncBridge::continueInitialSync);
            return;
        }
        run.progress->finish();
        run.next = 0;
        run.stage = Stage::trashing;
    }
    if (run.stage == Stage::trashing) {
        // Only files the journal knows, unchanged here since, and removed from "meta": files the journal does not
        // know (new here, over the limit, unreadable) stay.
        const std::vector<PathState> &deletions = run.plan.deletions;
        for (; run.next < deletions.size() && units > 0; ++run.next) {
            const PathState &state = deletions[run.next];
            units -= std::min(units, unitsPerFile);
            if (!run.moved.contains(state.path) && !run.trashedFirst.contains(state.path) &&
                trashRemotelyDeleted(state.path, *state.inputs.agreed))
                ++run.deletionCount;
        }
        if (run.next < deletions.size()) {
            QTimer::singleShot(0, this, &FileSyncBridge::continueInitialSync);
            return;
        }
        run.stage = Stage::finishing;
    }

    if (run.roomEmpty && run.localCount > 0)
        log("Skipping Phase 3 deletion of " + std::to_string(run.localCount) +
            " local-only files \u2014 remote room is new");
    // Paths that exist on neither side no longer need a record. Both lists are sorted: one walk through them.
    std::vector<std::string> stale;
    auto known = run.paths.begin();
    for (const auto &entry : journal_->entries()) {
        while (known != run.paths.end() && *known < entry.first)
            ++known;
        if ((known == run.paths.end() || *known != entry.first) && !onDisk(entry.first).exists)
            stale.push_back(entry.first);
    }
    for (const std::string &path : stale)
        journal_->remove(path);

    // What the room changed while this pass went on was decided from what it held before: decided again now, and
    // not uploaded as decided, which would replace a room version the decision never saw.
    std::map<std::string, std::set<std::string>> changes = service->syncProtocol().document().takeRemoteChanges();
    std::set<std::string> changedMeanwhile = std::move(changes[std::string(metaMap)]);
    changedMeanwhile.merge(changes[std::string(contentMap)]);
    std::vector<FileMetadata> uploads = std::move(run.uploads);
    std::erase_if(uploads, [&](const FileMetadata &metadata) {
        if (!changedMeanwhile.contains(metadata.relativePath))
            return false;
        pendingUpserts_.insert(metadata.relativePath);
        return true;
    });
    const size_t uploadCount = run.uploadCount;
    const int downloadCount = run.downloadCount;
    const int deletionCount = run.deletionCount;
    initialSync_.reset();

    service->setIsApplyingRemote(false);
    if (downloadCount > 0 || deletionCount > 0)
        log("Initial sync: downloaded " + std::to_string(downloadCount) + " files, deleted " +
            std::to_string(deletionCount) + " files");
    // The folder and the room are reconciled but for the upload: remote updates that come while it waits for the
    // socket are applied as usual, and local changes wait for it.
    hasPerformedInitialSync = true;
    syncedThisConnection_ = true;
    // What the room changed meanwhile is decided by the pass below, which notes the state it decides from.
    if (changedMeanwhile.empty())
        noteRoomState(documentState());
    journal_->saveInBackground();
    failedBefore_.clear();
    scheduleRetry();
    if (!changedMeanwhile.empty())
        remotePassOver(std::move(changedMeanwhile));

    // Phase 4: upload what is new or newer here. The files are read as they are sent, a batch at a time.
    startUpload(std::move(uploads), {}, {}, [this, uploadCount](const std::vector<Sent> &sent) {
        if (sent.size() + uploadCount > 0)
            log("Initial sync: uploaded " + std::to_string(sent.size() + uploadCount) + " files");
        journal_->saveInBackground();
        log("Initial sync complete for project " + shortID(projectID));
        if (sent.size() + uploadCount > 0 && onLocalChangesSent)
            onLocalChangesSent();
        if (onSyncCompleted)
            onSyncCompleted();
        schedulePendingPush();
        notePendingState();
    });
}

void FileSyncBridge::pushLocalChanges(const FileTreeSnapshot::Diff &diff)
{
    if (!syncService || !fileManager)
        return;
    SyncService *service = syncService.data();
    // What the room does not get follows the folder at once, whether or not the changes can go out now.
    for (const auto *list : {&diff.added, &diff.modified}) {
        for (const FileMetadata &metadata : *list)
            noteLocal(metadata.relativePath, &metadata);
    }
    for (const std::string &path : diff.deleted)
        noteSyncable(path);

    if (!service->connectionStatus().isConnected() || service->isApplyingRemote() || !syncedThisConnection_ ||
        upload_) {
        // Not connected, the document is being written from the room, this connection has not been reconciled
        // with the folder yet, or an upload is on its way: these changes wait (the initial sync of the next
        // connection meets them anyway) and go out once that pass or upload ends.
        for (const FileMetadata &metadata : diff.added)
            pendingUpserts_.insert(metadata.relativePath);
        for (const FileMetadata &metadata : diff.modified)
            pendingUpserts_.insert(metadata.relativePath);
        for (const std::string &path : diff.deleted)
            pendingRemovals_.insert(path);
        notePendingState();
        return;
    }
    // Deletions go to the room once they are known to be the user's deleting files, not the folder going; the
    // other changes wait with them, so that a file moved travels as one move.
    if (!diff.deleted.empty() && !fileManager->deletionsConfirmed()) {
        for (const auto *list : {&diff.added, &diff.modified}) {
            for (const FileMetadata &metadata : *list)
                pendingUpserts_.insert(metadata.relativePath);
        }
        pendingRemovals_.insert(diff.deleted.begin(), diff.deleted.end());
        fileManager->awaitSettledDeletions();
        notePendingState();
        return;
    }

    SyncDocument &document = service->syncProtocol().document();
    using SyncDecision::Action;
    std::vector<FileMetadata> changed;
    std::vector<std::string> removals;
    bool roomChangedToo = false;
    auto consider = [&](const FileMetadata &metadata) {
        if (consumeRemoteWrite(metadata.relativePath, metadata.contentHash))
            return;
        if (!isSafeKey(metadata.relativePath))
            return;
        if (waitsForRemovalOfOtherKind(metadata.relativePath)) {
            pendingUpserts_.insert(metadata.relativePath);
            return;
        }
        if (metadata.size > maxFileSyncSize) {
            log("Skipping oversized file: " + metadata.relativePath + " (" + std::to_string(metadata.size) + " bytes)");
            return;
        }
        const std::optional<std::string> json = document.mapValue(metaMap, metadata.relativePath);
        const PathState state = assess(metadata.relativePath, &metadata, json ? &*json : nullptr, false);
        if (state.decision.action == Action::upload)
            changed.push_back(metadata);
        else if (state.decision.action != Action::nothing)
            roomChangedToo = true; // both sides changed: the next remote pass decides and keeps the loser
        else if (state.inputs.room.kind == SyncDecision::Room::Kind::present &&
                 state.inputs.room.hash == metadata.contentHash)
            agree(metadata.relativePath, metadata.contentHash);
    };
    for (const FileMetadata &metadata : diff.added)
        consider(metadata);
    for (const FileMetadata &metadata : diff.modified)
        consider(metadata);
    for (const std::string &path : diff.deleted) {
        if (consumeRemoteWrite(path, ""))
            continue;
        if (!document.mapValue(metaMap, path) && !document.mapValue(contentMap, path)) {
            // Nothing of it in the room: nothing to remove.
            journal_->remove(path);
            continue;
        }
        // A deletion removes only the version it knew; an edit the room made since wins over it.
        const std::optional<std::string> json = document.mapValue(metaMap, path);
        const std::optional<FileMetadata> remote = json ? FileMetadata::fromJSON(*json) : std::nullopt;
        const std::optional<std::string> agreed = journal_->hash(path);
        if (remote && agreed && *agreed != remote->contentHash && !onDisk(path).exists && !roomWentBack(path, true)) {
            roomChangedToo = true;
            continue;
        }
        removals.push_back(path);
    }
    if (roomChangedToo)
        QTimer::singleShot(0, this, [this] {
            if (syncService && fileManager && hasPerformedInitialSync && !syncService->isApplyingRemote())
                applyRemoteChanges();
        });
    for (const FileMetadata &metadata : changed)
        pendingUpserts_.erase(metadata.relativePath);
    for (const std::string &path : removals)
        pendingRemovals_.erase(path);
    if (changed.empty() && removals.empty()) {
        notePendingState();
        return;
    }

    // What is sent is the version both sides hold now, carried by the items just written (the upload records them
    // as it writes them): a later write in the room that did not know them is concurrent with it, not newer.
    const size_t removalCount = removals.size();
    startUpload(std::move(changed), std::move(removals), {.logFailures = true, .announce = true},
                [this, removalCount](const std::vector<Sent> &sent) {
                    // What this computer wrote; what the room sent meanwhile waits for the pass that decides it.
                    const SyncDocument &document = syncService->syncProtocol().document();
                    noteRoomState({{document.clientID(), document.nextClock(document.clientID())}});
                    journal_->saveInBackground();
                    if (sent.empty() && removalCount == 0) {
                        notePendingState();
                        return;
                    }
                    log("Pushed " + std::to_string(sent.size()) + " updates, " + std::to_string(removalCount) +
                        " removals");
                    if (onLocalChangesSent)
                        onLocalChangesSent();
                    if (onSyncCompleted)
                        onSyncCompleted();
                    // Changes that came while the upload waited for the socket.
                    if (!pendingUpserts_.empty() || !pendingRemovals_.empty())
                        schedulePendingPush();
                    notePendingState();
                });
}

void FileSyncBridge::applyRemoteChanges()
{
    if (!syncService || !fileManager)
        return;
    // The initial sync in progress meets what the room changed meanwhile when it ends.
    if (initialSync_)
        return;
    if (folderUnsettled()) {
        remoteChangesWait_ = true;
        return;
    }
    remoteChangesWait_ = remoteUpdateWaits_ = false;
    SyncDocument &document = syncService->syncProtocol().document();
    // This pass looks at every path, the ones updates changed included.
    const std::map<std::string, std::set<std::string>> changes = document.takeRemoteChanges();
    if (upload_)
        upload_->noteRoomChanges(changes);
    const std::map<std::string, std::string> remote = document.mapEntries(metaMap);
    const std::map<std::string, FileMetadata> local = fileManager->snapshot().files;

    std::set<std::string> paths;
    for (const auto &entry : remote)
        paths.insert(entry.first);
    if (hasPerformedInitialSync) {
        for (const auto &entry : local)
            paths.insert(entry.first);
        // A file the bridge wrote moments ago is on disk and in the journal before the watcher has reported it
        // to the snapshot; when the room deletes it meanwhile, the deletion must still reach the disk.
        for (const auto &entry : journal_->entries())
            paths.insert(entry.first);
    }
    remotePass(paths, remote, local);
}

void FileSyncBridge::applyRemoteUpdate()
{
    if (!syncService || !fileManager)
        return;
    if (initialSync_)
        return; // see applyRemoteChanges
    if (!hasPerformedInitialSync) {
        applyRemoteChanges();
        return;
    }
    // What the room changed stays in the document until then.
    if (folderUnsettled()) {
        remoteUpdateWaits_ = true;
        return;
    }
    remoteUpdateWaits_ = false;
    SyncDocument &document = syncService->syncProtocol().document();
    std::map<std::string, std::set<std::string>> changes = document.takeRemoteChanges();
    if (upload_)
        upload_->noteRoomChanges(changes);
    // A path changes only through its "meta" and "content" entries.
    std::set<std::string> paths = std::move(changes[std::string(metaMap)]);
    paths.merge(changes[std::string(contentMap)]);
    remotePassOver(std::move(paths));
}

void FileSyncBridge::remotePassOver(std::set<std::string> paths)
{
    SyncDocument &document = syncService->syncProtocol().document();
    // Paths whose last write or move failed are tried with every pass.
    for (const auto &entry : failed_)
        paths.insert(entry.first);
    lookAtRecords(paths);
    addFilesAbove(paths);
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;

    std::map<std::string, std::string> remote;
    std::map<std::string, FileMetadata> local;
    for (const std::string &path : paths) {
        if (std::optional<std::string> json = document.mapValue(metaMap, path))
            remote.emplace(path, std::move(*json));
        if (const auto it = files.find(path); it != files.end())
            local.emplace(path, it->second);
    }
    remotePass(paths, remote, local);
}

void FileSyncBridge::remotePass(const std::set<std::string> &paths, const std::map<std::string, std::string> &remote,
                                const std::map<std::string, FileMetadata> &local)
{
    SyncService *service = syncService.data();
    if (onSyncStarted)
        onSyncStarted();
    failedBefore_ = std::move(failed_);
    failed_.clear();
    service->setIsApplyingRemote(true);
    const SyncJournal::RoomState decidedFrom = documentState();

    Plan plan = decide(paths, remote, local, false);
    // Never reached the room, or changed here only: kept and sent after this pass.
    for (const auto *list : {&plan.uploads, &plan.concurrentUploads}) {
        for (const FileMetadata &metadata : *list)
            pendingUpserts_.insert(metadata.relativePath);
    }
    settleFilesMeetingFolders(plan.filesMeetingFolders);
    const auto [downloadCount, deletionCount] = download(std::move(plan.downloads), plan.deletions);

    if (downloadCount > 0 || deletionCount > 0)
        log("Applied " + std::to_string(downloadCount) + " downloads, " + std::to_string(deletionCount) + " deletions");
    noteRoomState(decidedFrom);
    journal_->saveInBackground();
    failedBefore_.clear();
    // While an upload waits for the socket, the sync has not completed: the upload says so when it ends.
    if (onSyncCompleted && !upload_)
        onSyncCompleted();
    service->setIsApplyingRemote(false);
    scheduleRetry();
    schedulePendingPush();
    notePendingState();
}

void FileSyncBridge::schedulePendingPush()
{
    emit pendingStateChanged();
    if (pushScheduled_ || (pendingUpserts_.empty() && pendingRemovals_.empty()))
        return;
    pushScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        pushScheduled_ = false;
        // An upload in progress schedules the push again when it ends.
        if (!fileManager || !syncService || upload_)
            return;
        if (!syncService->connectionStatus().isConnected() || !syncedThisConnection_)
            return; // kept for the initial sync of the next connection, which sends them
        if (!pendingRemovals_.empty() && !fileManager->deletionsConfirmed()) {
            fileManager->awaitSettledDeletions();
            return; // sent once the deletions have settled
        }
        // A portion per turn: a large initial sync can leave the watcher's reports of all its writes waiting here.
        constexpr size_t portion = 2048;
        FileTreeSnapshot::Diff diff;
        const auto &files = fileManager->snapshot().files;
        size_t taken = 0;
        for (auto path = pendingUpserts_.begin(); path != pendingUpserts_.end() && taken < portion; ++taken) {
            if (const auto it = files.find(*path); it != files.end())
                diff.modified.push_back(it->second);
            path = pendingUpserts_.erase(path);
        }
        for (auto path = pendingRemovals_.begin(); path != pendingRemovals_.end() && taken < portion; ++taken) {
            // A pass may have written the file again since; its echo has not reached the snapshot yet.
            if (!files.contains(*path) && !onDisk(*path).exists)
                diff.deleted.push_back(*path);
            path = pendingRemovals_.erase(path);
        }
        emit pendingStateChanged();
        if (!diff.isEmpty())
            pushLocalChanges(diff);
        // What is left goes on in the next turn, or once the upload just started ends.
        if (taken >= portion && !upload_)
            schedulePendingPush();
        notePendingState();
    });
}

bool FileSyncBridge::folderUnsettled()
{
    if (fileManager->isSettlingDeletions())
        return true;
    if (fileManager->rootInPlace())
        return false;
    fileManager->awaitSettledDeletions();
    return true;
}

void FileSyncBridge::afterDeletionsSettled()
{
    if (!syncService || !fileManager || fileManager->isSettlingDeletions())
        return;
    if (!fileManager->rootInPlace()) {
        // The folder went, or another took its place: its files vanished with it, which deletes nothing in the
        // room, and nothing is written where it was.
        if (!pendingRemovals_.empty())
            log("Dropped " + std::to_string(pendingRemovals_.size()) +
                " removals: the project folder was deleted or replaced");
        pendingRemovals_.clear();
        pendingUpserts_.clear();
        remoteUpdateWaits_ = remoteChangesWait_ = initialSyncWaits_ = false;
        dropInitialSync();
        notePendingState();
        return;
    }
    if (initialSyncWaits_)
        performInitialSync();
    else if (initialSync_ && std::exchange(initialSyncStepWaits_, false))
        continueInitialSync();
    // A pass of the room's changes that waited goes once nothing else writes the document.
    if (!initialSync_ && syncService && !syncService->isApplyingRemote()) {
        if (remoteChangesWait_)
            applyRemoteChanges();
        else if (remoteUpdateWaits_)
            applyRemoteUpdate();
    }
    schedulePendingPush();
}

} // namespace velkari
