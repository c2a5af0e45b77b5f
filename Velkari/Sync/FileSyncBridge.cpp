#include "FileSyncBridge.h"

#include "FileContentCoding.h"
#include "FileSyncBridgeCommon.h"
#include "FileSyncBridgeUpload.h"
#include "SafeFileAccess.h"

#include <Trash.h>

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QMetaMethod>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cstdlib>
#include <span>

#include <sys/stat.h>

namespace velkari {

using bridge::contentMap;
using bridge::log;
using bridge::metaMap;

namespace {

std::string shortID(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
}

// Whether remote content may replace a file holding `hash` without keeping it first: it is the remote content itself
// or the version both sides agreed on.
bool replaceable(const std::string &hash, const std::string &remoteHash, const std::optional<std::string> &agreedHash)
{
    return hash == remoteHash || hash == agreedHash;
}

// Announces the write to the watcher and writes the remote content, provided the disk holds nothing under the path or
// a replaceable version; otherwise nothing is written and `refused` is set. Touches nothing of the bridge, so a writer
// thread may call it.
std::error_code writeOverReplaceable(EchoDampener &dampener, const std::string &root, const std::string &path,
                                     const std::string &bytes, const std::string &remoteHash,
                                     const std::optional<std::string> &agreedHash, bool &refused)
{
    dampener.record(FileTreeSnapshot::standardizedPath(root + '/' + path), remoteHash);
    return SafeFileAccess::writeFileAtomically(
        root, path, bytes, [&](const std::string &hash) { return replaceable(hash, remoteHash, agreedHash); }, refused);
}

} // namespace

FileSyncBridge::FileSyncBridge(const QUuid &projectID, SyncService *syncService, ProjectFileManager *fileManager,
                               std::shared_ptr<SyncJournal> journal, QObject *parent)
    : QObject(parent), projectID(projectID), syncService(syncService), fileManager(fileManager),
      journal_(journal ? std::move(journal) : std::make_shared<SyncJournal>())
{
    if (fileManager) {
        QObject::connect(fileManager, &ProjectFileManager::snapshotEntriesUpdated, this, &FileSyncBridge::lookAgainAt);
        QObject::connect(fileManager, &ProjectFileManager::snapshotReplaced, this, &FileSyncBridge::lookAgainAtAll);
    }
    if (syncService) {
        QObject::connect(syncService, &SyncService::connectionStatusChanged, this,
                         [this](const ConnectionStatus &status) {
                             if (status.isConnected())
                                 return;
                             syncedThisConnection_ = false;
                             cutOffUpload();
                         });
        // Queued: the upload goes on from the event loop, never from inside the socket's own handling.
        QObject::connect(syncService, &SyncService::sendBufferDrained, this, &FileSyncBridge::continueUpload,
                         Qt::QueuedConnection);
        QObject::connect(syncService, &QObject::destroyed, this, &FileSyncBridge::cutOffUpload);
    }
    if (fileManager)
        QObject::connect(fileManager, &QObject::destroyed, this, &FileSyncBridge::cutOffUpload);
}

FileSyncBridge::~FileSyncBridge()
{
    upload_.reset();
    journal_->save();
}

std::filesystem::path FileSyncBridge::journalLocation(const QUuid &projectID)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return std::filesystem::path(base.toStdString()) / "journals" /
           (projectID.toString(QUuid::WithoutBraces).toStdString() + ".json");
}

bool FileSyncBridge::isSafeKey(const std::string &key)
{
    ProjectFileManager *manager = fileManager.data();
    const std::optional<std::string> problem =
        manager ? SafeFileAccess::keyProblem(key, *manager->syncIgnore()) : std::optional<std::string>("no folder");
    if (!problem)
        return true;
    if (refusedKeys_.insert(key).second)
        log("Refusing path \"" + key + "\": " + *problem);
    return false;
}

FileSyncBridge::OnDisk FileSyncBridge::onDisk(const std::string &path) const
{
    // Hashed as it is read: a pass may look at many large files and must not hold any of them whole.
    std::string hash;
    const std::filesystem::path root = fileManager->rootURL().toLocalFile().toStdString();
    const std::error_code error = SafeFileAccess::hashFile(root, path, hash);
    if (error == std::errc::no_such_file_or_directory)
        return {};
    if (error)
        return {true, std::nullopt};
    return {true, std::move(hash)};
}

SyncJournal::Items FileSyncBridge::roomItems(const std::string &path) const
{
    SyncDocument &document = syncService->syncProtocol().document();
    return {document.mapEntryID(metaMap, path), document.mapEntryID(contentMap, path)};
}

void FileSyncBridge::agree(const std::string &path, const std::string &hash)
{
    journal_->set(path, hash, roomItems(path));
}

FileSyncBridge::PathState FileSyncBridge::assess(const std::string &path, const FileMetadata *local,
                                                 const std::string *remoteJSON, bool laterModificationWins)
{
    using SyncDecision::Local;
    using SyncDecision::Room;
    PathState state{path, {}, {}, false};
    SyncDecision::Inputs &in = state.inputs;
    in.agreed = journal_->hash(path);
    in.laterModificationWins = laterModificationWins;
    if (local) {
        // The empty hash stands for a file the scan could not read.
        in.local = {local->contentHash.empty() ? Local::Kind::unreadable : Local::Kind::present, local->contentHash,
                    local->modifiedDate};
        // The snapshot lags behind the bridge's own writes: a file that seems changed since the agreed version may
        // hold that very version already.
        if (in.agreed && local->contentHash != *in.agreed) {
            const OnDisk current = onDisk(path);
            if (current.hash == in.agreed)
                in.local.hash = *in.agreed;
        }
    } else if (in.agreed) {
        // Not in the snapshot (yet): the bridge's own recent write, or a file the watcher has not reported.
        const OnDisk current = onDisk(path);
        if (current.exists)
            in.local = {current.hash ? Local::Kind::present : Local::Kind::unreadable, current.hash.value_or(""),
                        std::chrono::system_clock::now()};
    }
    SyncDocument &document = syncService->syncProtocol().document();
    if (remoteJSON) {
        const std::optional<FileMetadata> remote = FileMetadata::fromJSON(*remoteJSON);
        if (!remote) {
            // Counts as present in the room, yet says nothing to compare with: the path is left alone.
            state.unreadableRoomEntry = true;
            return state;
        }
        in.room = {Room::Kind::present, remote->contentHash, remote->modifiedDate, true};
        state.roomSize = remote->size;
    } else if (roomRemoved(path)) {
        in.room.kind = Room::Kind::removed;
    }
    if (in.agreed) {
        if (const std::optional<ycrdt::ItemID> agreedItem = journal_->items(path).meta)
            in.room.knewAgreed = document.mapEntryKnows(metaMap, path, *agreedItem);
    }
    state.decision = SyncDecision::decide(in);
    return state;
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

std::optional<std::string> FileSyncBridge::roomBytes(const std::string &path, bool logFailures) const
{
    std::string bytes;
    if (!roomBytes(path, logFailures, bytes))
        return std::nullopt;
    return bytes;
}

bool FileSyncBridge::roomBytes(const std::string &path, bool logFailures, std::string &bytes) const
{
    // Decoded straight out of the document: the value of a large file is never copied whole.
    bool decoded = false;
    const bool present = syncService->syncProtocol().document().readMapValue(
        contentMap, path, [&](std::string_view value) { decoded = FileContentCoding::decodeInto(value, bytes); });
    if (present && !decoded && logFailures)
        log("Could not decode content for: " + path);
    return decoded;
}

bool FileSyncBridge::roomRemoved(const std::string &path) const
{
    return syncService->syncProtocol().document().mapKeyWasRemoved(metaMap, path);
}

bool FileSyncBridge::roomHolds(const std::string &path, const std::string &contentHash) const
{
    SyncDocument &document = syncService->syncProtocol().document();
    const std::optional<std::string> json = document.mapValue(metaMap, path);
    const std::optional<FileMetadata> metadata = json ? FileMetadata::fromJSON(*json) : std::nullopt;
    return metadata && metadata->contentHash == contentHash && document.mapValue(contentMap, path);
}

std::string FileSyncBridge::absolutePath(const std::string &relativePath) const
{
    const std::string root = fileManager ? fileManager->rootURL().toLocalFile().toStdString() : std::string();
    return FileTreeSnapshot::standardizedPath(root + "/" + relativePath);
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

void FileSyncBridge::markRemoteWrite(const std::string &path, const std::string &hash)
{
    const double ttl = fileManager ? fileManager->echoDampener()->ttl() : 5.0;
    remoteWriteInProgress[path] = {
        hash, std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ttl))};
    recordsToLook_.insert(path);
}

void FileSyncBridge::lookAgainAt(const std::vector<std::string> &paths)
{
    if (remoteWriteInProgress.empty())
        return;
    bool disagrees = false;
    for (const std::string &path : paths) {
        if (const auto it = remoteWriteInProgress.find(path); it != remoteWriteInProgress.end()) {
            it->second.lookAgainAt = std::chrono::steady_clock::time_point::max();
            recordsToLook_.insert(path);
            disagrees = disagrees || !snapshotAgrees(path);
        }
    }
    // The common case is the echo of the bridge's own write, which agrees with the journal and waits for any pass.
    if (disagrees)
        schedulePassForRecords();
}

void FileSyncBridge::scheduleLookLater()
{
    if (recordsToLookLater_.empty() || (lookLaterTimer_ && lookLaterTimer_->isActive()))
        return;
    if (!lookLaterTimer_) {
        lookLaterTimer_ = new QTimer(this);
        lookLaterTimer_->setSingleShot(true);
        connect(lookLaterTimer_, &QTimer::timeout, this, &FileSyncBridge::lookLater);
    }
    using namespace std::chrono;
    const auto wait = duration_cast<milliseconds>(recordsToLookLater_.top().first - steady_clock::now());
    // Records come due in bursts (a large download writes thousands a second): a little slack takes them together.
    lookLaterTimer_->start(std::max(wait, milliseconds(0)) + milliseconds(100));
}

bool FileSyncBridge::snapshotAgrees(const std::string &path) const
{
    if (!fileManager)
        return false;
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
    const auto file = files.find(path);
    const std::optional<std::string> agreed = journal_->hash(path);
    return file == files.end() ? !agreed : agreed == file->second.contentHash;
}

std::chrono::steady_clock::duration FileSyncBridge::settleTime() const
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(fileManager ? fileManager->echoDampener()->ttl() : 5.0));
}

void FileSyncBridge::lookLater()
{
    // Between passes and in small portions, so that a remote update that arrives meanwhile waits for none of it.
    constexpr int portion = 2000;
    const auto now = std::chrono::steady_clock::now();
    const auto settle = settleTime();
    int looked = 0;
    bool cameDue = false;
    while (!recordsToLookLater_.empty() && recordsToLookLater_.top().first <= now && looked < portion) {
        const auto [due, path] = recordsToLookLater_.top();
        recordsToLookLater_.pop();
        const auto it = remoteWriteInProgress.find(path);
        if (it == remoteWriteInProgress.end() || it->second.lookAgainAt != due)
            continue;
        ++looked;
        RemoteWrite &record = it->second;
        record.lookAgainAt = std::chrono::steady_clock::time_point::max();
        // An agreeing record whose snapshot entry has not changed since is dropped once it has settled, provided
        // the journal still agrees; everything else is looked at by the next pass.
        if (record.seen == RemoteWrite::Seen::agreeing && record.expiry + settle <= now && snapshotAgrees(path)) {
            remoteWriteInProgress.erase(it);
            continue;
        }
        recordsToLook_.insert(path);
        cameDue = true;
    }
    if (cameDue)
        schedulePassForRecords();
    if (!recordsToLookLater_.empty() && recordsToLookLater_.top().first <= now) {
        lookLaterTimer_->start(0);
        return;
    }
    scheduleLookLater();
}

void FileSyncBridge::schedulePassForRecords()
{
    if (recordsPassScheduled_)
        return;
    recordsPassScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        recordsPassScheduled_ = false;
        if (recordsToLook_.empty() || !syncService || !fileManager || !hasPerformedInitialSync ||
            syncService->isApplyingRemote())
            return;
        // Without a connection reconciled with the folder, the next initial sync looks at every path anyway.
        if (!syncService->connectionStatus().isConnected() || !syncedThisConnection_)
            return;
        applyRemoteUpdate();
    });
}

void FileSyncBridge::lookAgainAtAll()
{
    std::vector<std::string> paths;
    paths.reserve(remoteWriteInProgress.size());
    for (const auto &entry : remoteWriteInProgress)
        paths.push_back(entry.first);
    lookAgainAt(paths);
}

bool FileSyncBridge::consumeRemoteWrite(const std::string &path, const std::string &hash)
{
    const auto it = remoteWriteInProgress.find(path);
    if (it == remoteWriteInProgress.end())
        return false;
    const bool matches = it->second.contentHash == hash && std::chrono::steady_clock::now() < it->second.expiry;
    remoteWriteInProgress.erase(it);
    return matches;
}

bool FileSyncBridge::trashRemotelyDeleted(const std::string &path, const std::string &agreedHash)
{
    const OnDisk current = onDisk(path);
    if (!current.exists) {
        journal_->remove(path);
        clearFailure(path);
        return false;
    }
    if (current.hash && *current.hash != agreedHash) {
        // Edited after the snapshot was taken: the edit has not reached the room yet and goes out instead.
        pendingUpserts_.insert(path);
        return false;
    }
    markRemoteWrite(path, "");
    if (!trashLocalFile(path, "delete")) {
        remoteWriteInProgress.erase(path);
        return false;
    }
    journal_->remove(path);
    pendingUpserts_.erase(path);
    removeFoldersLeftEmpty(path);
    return true;
}

std::optional<QString> FileSyncBridge::trashLocalFile(const std::string &path, const char *reason)
{
    try {
        const QString where = fileManager->deleteFile(QString::fromStdString(path));
        clearFailure(path);
        return where;
    } catch (const std::filesystem::filesystem_error &error) {
        reportFailure(path, reason, error.code().message());
        return std::nullopt;
    } catch (const std::exception &error) {
        reportFailure(path, reason, error.what());
        return std::nullopt;
    }
}

void FileSyncBridge::removeFoldersLeftEmpty(const std::string &path)
{
    if (path.find('/') == std::string::npos)
        return;
    SafeFileAccess::removeEmptyFolders(fileManager->rootURL().toLocalFile().toStdString(), path);
}

bool FileSyncBridge::writeRemoteFile(const std::string &path, const std::string &bytes, const std::string &remoteHash,
                                     const std::optional<std::string> &agreedHash)
{
    ProjectFileManager *manager = fileManager.data();
    const std::string root = manager->rootURL().toLocalFile().toStdString();
    // The snapshot may not have seen the latest save, a file just created or the bridge's own previous write: the
    // decision is made on what the disk holds now. Only the remote content itself or the version both sides agreed
    // on is replaced; any other local version is kept in the Trash, never overwritten. The common case, where the
    // disk holds nothing or a replaceable version, is checked and written in one go; anything else is looked at
    // again below.
    markRemoteWrite(path, remoteHash);
    bool refused = false;
    std::error_code error =
        writeOverReplaceable(*manager->echoDampener(), root, path, bytes, remoteHash, agreedHash, refused);
    if (refused) {
        remoteWriteInProgress.erase(path);
        const OnDisk current = onDisk(path);
        const bool keepFirst = current.exists && (!current.hash || !replaceable(*current.hash, remoteHash, agreedHash));
        if (keepFirst) {
            const std::optional<QString> keptAt = trashLocalFile(path, "keep the local version of");
            if (!keptAt)
                return false;
            reportConflict(path, *keptAt, "the local");
        }
        markRemoteWrite(path, remoteHash);
        manager->echoDampener()->record(absolutePath(path), remoteHash);
        error = SafeFileAccess::writeFileAtomically(root, path, bytes);
    }
    return finishRemoteWrite(path, remoteHash, error);
}

bool FileSyncBridge::finishRemoteWrite(const std::string &path, const std::string &remoteHash, std::error_code error)
{
    if (error) {
        remoteWriteInProgress.erase(path);
        reportFailure(path, "write", error.message());
        return false;
    }
    clearFailure(path);
    agree(path, remoteHash);
    ProjectFileManager *manager = fileManager.data();
    // Just written, and the journal holds its version: until the watcher reports it, the snapshot is all that can
    // change the next pass's view of the path (see applyRemoteUpdate).
    if (!manager->snapshot().files.contains(path)) {
        RemoteWrite &record = remoteWriteInProgress[path];
        record.seen = RemoteWrite::Seen::awaitingWatcher;
        record.lookAgainAt = record.expiry;
        recordsToLookLater_.emplace(record.lookAgainAt, path);
        recordsToLook_.erase(path);
        scheduleLookLater();
    }
    return true;
}

bool FileSyncBridge::keepRoomThenUpload(const std::string &path, const FileMetadata &local)
{
    const std::optional<std::string> theirs = roomBytes(path, false);
    const std::filesystem::path root = fileManager->rootURL().toLocalFile().toStdString();
    // The room's version is put aside first, in a hidden folder the scan never lists: should it not fit on the
    // disk, nothing is replaced and the whole step is tried again later.
    std::filesystem::path keptFolder;
    if (theirs) {
        std::string pattern = (root / ".velkari-kept-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            reportFailure(path, "keep the room's version of",
                          std::error_code(errno, std::generic_category()).message());
            return false;
        }
        keptFolder = pattern;
        const std::string name = std::filesystem::path(path).filename().string();
        if (const std::error_code error = SafeFileAccess::writeFileAtomically(keptFolder, name, *theirs)) {
            std::error_code ignored;
            std::filesystem::remove_all(keptFolder, ignored);
            reportFailure(path, "keep the room's version of", error.message());
            return false;
        }
    }
    auto dropKept = [&] {
        std::error_code ignored;
        if (!keptFolder.empty())
            std::filesystem::remove_all(keptFolder, ignored);
    };

    const std::optional<Sent> sent = uploadConcurrently(local);
    if (!sent) {
        dropKept();
        return false;
    }
    const std::string &sentHash = sent->contentHash;
    if (roomHolds(path, sentHash)) {
        agree(path, sentHash);
        if (theirs) {
            try {
                const QString keptAt = moveFileToTrash(
                    QString::fromStdString((keptFolder / std::filesystem::path(path).filename()).string()));
                reportConflict(path, keptAt, "the room's");
            } catch (const std::exception &error) {
                // Still in the room's history and at its writer, who sees this write as concurrent and keeps it.
                log("Failed to keep the room's version of " + path + ": " + error.what());
            }
        }
        dropKept();
        return true;
    }
    // The room ordered the two writes the other way: its version stays, and ours goes to the Trash here.
    dropKept();
    if (const std::optional<std::string> winner = roomBytes(path, true))
        writeRemoteFile(path, *winner, FileTreeSnapshot::hashData(*winner), std::nullopt);
    return false;
}

std::set<std::string> FileSyncBridge::moveRenamedFiles(const std::vector<PathState> &deletions,
                                                       const std::vector<PathState> &downloads)
{
    std::set<std::string> moved;
    if (deletions.empty() || downloads.empty())
        return moved;
    std::multimap<std::string, std::string> deletedByHash;
    for (const PathState &state : deletions)
        deletedByHash.emplace(state.inputs.local.hash, state.path);
    const std::filesystem::path root = fileManager->rootURL().toLocalFile().toStdString();
    ProjectFileManager *manager = fileManager.data();
    for (const PathState &state : downloads) {
        if (state.inputs.local.kind != SyncDecision::Local::Kind::absent)
            continue;
        const std::string &hash = state.inputs.room.hash;
        const auto match = deletedByHash.find(hash);
        if (match == deletedByHash.end())
            continue;
        const std::string from = match->second;
        const std::string &to = state.path;
        const OnDisk source = onDisk(from);
        if (!source.hash || *source.hash != hash || onDisk(to).exists)
            continue;
        markRemoteWrite(from, "");
        markRemoteWrite(to, hash);
        manager->echoDampener()->record(absolutePath(from), "");
        manager->echoDampener()->record(absolutePath(to), hash);
        if (const std::error_code error = SafeFileAccess::moveFile(root, from, to)) {
            remoteWriteInProgress.erase(from);
            remoteWriteInProgress.erase(to);
            continue; // trashed and written one by one instead
        }
        deletedByHash.erase(match);
        journal_->remove(from);
        agree(to, hash);
        clearFailure(from);
        clearFailure(to);
        removeFoldersLeftEmpty(from);
        moved.insert(from);
        moved.insert(to);
    }
    return moved;
}

FileSyncBridge::Plan FileSyncBridge::decide(const std::set<std::string> &paths,
                                            const std::map<std::string, std::string> &remote,
                                            const std::map<std::string, FileMetadata> &local, bool meetingRoom)
{
    using SyncDecision::Action;
    using SyncDecision::Local;
    using SyncDecision::Room;
    Plan plan;
    for (const std::string &path : paths) {
        const auto localEntry = local.find(path);
        const auto remoteEntry = remote.find(path);
        if (remoteEntry == remote.end() && localEntry == local.end() && !roomRemoved(path))
            continue;
        if (!isSafeKey(path))
            continue;
        const FileMetadata *localMetadata = localEntry == local.end() ? nullptr : &localEntry->second;
        PathState state =
            assess(path, localMetadata, remoteEntry == remote.end() ? nullptr : &remoteEntry->second, meetingRoom);
        if (state.unreadableRoomEntry)
            continue;
        Action &action = state.decision.action;
        // An empty room is never taken for one that deleted everything, nor an empty folder for one whose files
        // were all deleted here.
        if (meetingRoom && action == Action::deleteLocally && remote.empty())
            action = Action::upload;
        if (meetingRoom && action == Action::deleteInRoom && local.empty()) {
            action = Action::download;
            state.inputs.agreed.reset();
        }
        const SyncDecision::Inputs &in = state.inputs;
        switch (action) {
        case Action::nothing:
            if (in.local.kind == Local::Kind::present && in.room.kind == Room::Kind::present &&
                in.local.hash == in.room.hash)
                agree(path, in.local.hash);
            else if (in.local.kind == Local::Kind::absent && in.room.kind != Room::Kind::present)
                journal_->remove(path);
            break;
        case Action::upload:
            if (localMetadata)
                plan.uploads.push_back(*localMetadata);
            break;
        case Action::keepRoomThenUpload:
            if (localMetadata)
                plan.concurrentUploads.push_back(*localMetadata);
            break;
        case Action::download:
        case Action::trashThenDownload:
            plan.downloads.push_back(std::move(state));
            break;
        case Action::deleteLocally:
            plan.deletions.push_back(std::move(state));
            break;
        case Action::deleteInRoom:
            // Deleted here while the room still has the version both sides agreed on: the room could not be told
            // (offline or closed), or the watcher took a deletion that closely followed the bridge's own write for
            // the write's echo. The deletion goes out after this pass (unless it went already) instead of the file
            // coming back.
            pendingRemovals_.insert(path);
            break;
        }
    }
    return plan;
}

std::pair<int, int> FileSyncBridge::download(std::vector<PathState> downloads, const std::vector<PathState> &deletions)
{
    // A file that moved in the room is renamed here rather than trashed and written again.
    const std::set<std::string> moved = moveRenamedFiles(deletions, downloads);
    int downloadCount = int(moved.size() / 2);
    int deletionCount = int(moved.size() / 2);
    std::erase_if(downloads, [&moved](const PathState &state) { return moved.contains(state.path); });
    downloadCount += writeDownloads(downloads);
    // Only files the journal knows, unchanged here since, and removed from "meta": files the journal does not know
    // (new here, over the limit, unreadable) stay.
    for (const PathState &state : deletions) {
        if (!moved.contains(state.path) && trashRemotelyDeleted(state.path, *state.inputs.agreed))
            ++deletionCount;
    }
    return {downloadCount, deletionCount};
}

void FileSyncBridge::performInitialSync()
{
    if (!syncService || !fileManager)
        return;
    SyncService *service = syncService.data();
    ProjectFileManager *manager = fileManager.data();
    // This pass decides every path again, the ones an upload in progress has not sent yet included.
    cutOffUpload();
    if (onSyncStarted)
        onSyncStarted();
    failedBefore_ = std::move(failed_);
    failed_.clear();

    SyncDocument &document = service->syncProtocol().document();
    // This pass looks at every path, the ones updates changed included.
    document.takeRemoteChanges();
    const std::map<std::string, std::string> remote = document.mapEntries(metaMap);
    const std::map<std::string, FileMetadata> local = manager->snapshot().files;

    std::set<std::string> paths;
    for (const auto &entry : local)
        paths.insert(entry.first);
    for (const auto &entry : remote)
        paths.insert(entry.first);

    Plan plan = decide(paths, remote, local, true);
    const auto fitting = [](std::vector<FileMetadata> files) {
        std::erase_if(files, [](const FileMetadata &metadata) { return metadata.size > maxFileSyncSize; });
        return files;
    };
    std::vector<FileMetadata> uploads = fitting(std::move(plan.uploads));
    std::vector<FileMetadata> concurrentUploads = fitting(std::move(plan.concurrentUploads));

    // Phase 1: the conflicts this side wins go to the room, one file at a time; what is only new or newer here is
    // uploaded at the end of the pass.
    size_t uploadCount = 0;
    if (!service->isApplyingRemote()) {
        for (const FileMetadata &metadata : concurrentUploads)
            uploadCount += keepRoomThenUpload(metadata.relativePath, metadata) ? 1 : 0;
    } else {
        // Not written now; they go out once the pass that holds the document ends.
        for (auto *list : {&uploads, &concurrentUploads}) {
            for (const FileMetadata &metadata : *list)
                pendingUpserts_.insert(metadata.relativePath);
            uploadCount += list->size();
            list->clear();
        }
    }
    service->setIsApplyingRemote(true);

    // Phases 2 and 3: download what is new or newer in the room, and trash exactly the files the room deleted.
    const auto [downloadCount, deletionCount] = download(std::move(plan.downloads), plan.deletions);
    if (remote.empty() && !local.empty())
        log("Skipping Phase 3 deletion of " + std::to_string(local.size()) +
            " local-only files \u2014 remote room is new");
    // Paths that exist on neither side no longer need a record.
    std::vector<std::string> stale;
    for (const auto &entry : journal_->entries()) {
        if (!remote.contains(entry.first) && !local.contains(entry.first) && !onDisk(entry.first).exists)
            stale.push_back(entry.first);
    }
    for (const std::string &path : stale)
        journal_->remove(path);

    service->setIsApplyingRemote(false);
    if (downloadCount > 0 || deletionCount > 0)
        log("Initial sync: downloaded " + std::to_string(downloadCount) + " files, deleted " +
            std::to_string(deletionCount) + " files");
    // The folder and the room are reconciled but for the upload: remote updates that come while it waits for the
    // socket are applied as usual, and local changes wait for it.
    hasPerformedInitialSync = true;
    syncedThisConnection_ = true;
    journal_->save();
    failedBefore_.clear();
    scheduleRetry();

    // Phase 4: upload what is new or newer here. The files are read as they are sent, a batch at a time.
    startUpload(std::move(uploads), {}, {}, [this, uploadCount](const std::vector<Sent> &sent) {
        if (sent.size() + uploadCount > 0)
            log("Initial sync: uploaded " + std::to_string(sent.size() + uploadCount) + " files");
        journal_->save();
        log("Initial sync complete for project " + shortID(projectID));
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
        if (remote && agreed && *agreed != remote->contentHash && !onDisk(path).exists) {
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
                    journal_->save();
                    if (sent.empty() && removalCount == 0) {
                        notePendingState();
                        return;
                    }
                    log("Pushed " + std::to_string(sent.size()) + " updates, " + std::to_string(removalCount) +
                        " removals");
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
    SyncDocument &document = syncService->syncProtocol().document();
    // This pass looks at every path, the ones updates changed included.
    document.takeRemoteChanges();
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
    if (!hasPerformedInitialSync) {
        applyRemoteChanges();
        return;
    }
    SyncDocument &document = syncService->syncProtocol().document();
    std::map<std::string, std::set<std::string>> changes = document.takeRemoteChanges();
    // A path changes only through its "meta" and "content" entries. Paths whose last write or move failed are
    // tried with every pass.
    std::set<std::string> paths = std::move(changes[std::string(metaMap)]);
    paths.merge(changes[std::string(contentMap)]);
    for (const auto &entry : failed_)
        paths.insert(entry.first);
    // The watcher takes a change that closely follows the bridge's own write of a file for that write's echo: the
    // snapshot learns of it, but it is never pushed. Such a path differs from the journal (or the snapshot has not
    // caught up yet), and is looked at until it agrees; a record that agrees is dropped once it has lapsed for as
    // long again (what the watcher swallowed has reached the snapshot by then, and it reports whatever comes later).
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
    const auto now = std::chrono::steady_clock::now();
    const auto settle = settleTime();
    const std::string root = fileManager->rootURL().toLocalFile().toStdString();
    // Looks at a record: whether its path agrees, awaits the watcher, or is looked at by this pass (added to
    // `paths`). False when the record agrees and has settled, and is dropped.
    const auto lookAt = [&](const std::string &path, RemoteWrite &record) {
        const bool agrees = snapshotAgrees(path);
        if (agrees && record.expiry + settle <= now)
            return false;
        // A file the snapshot does not have while something is on disk: the watcher has not reported the write
        // yet. The snapshot learns of it when it does (also when the watcher takes it for the echo), and the file is
        // looked at then; reading every such file again with every pass made a large download quadratic.
        struct stat info {
        };
        const bool awaitingWatcher =
            !agrees && !files.contains(path) && ::lstat((root + '/' + path).c_str(), &info) == 0;
        record.seen = agrees            ? RemoteWrite::Seen::agreeing
                      : awaitingWatcher ? RemoteWrite::Seen::awaitingWatcher
                                        : RemoteWrite::Seen::unsettled;
        if (record.seen == RemoteWrite::Seen::unsettled)
            paths.insert(path);
        return true;
    };
    // Until the snapshot's entry of its path changes (the bridge is told of that), a record that agrees only has to
    // be dropped once it has lapsed and settled, and a write the watcher has not reported yet only has to be looked
    // at once it has lapsed: a file deleted before the watcher reported it never reaches the snapshot, and the disk
    // shows it then. Such records wait in recordsToLookLater_ (see lookLater). A large download leaves a record for
    // every file it wrote, and looking at each of them with every pass made it quadratic.
    const auto whenToLookAgain = [&](const RemoteWrite &record) {
        switch (record.seen) {
        case RemoteWrite::Seen::agreeing:
            return record.expiry + settle;
        case RemoteWrite::Seen::awaitingWatcher:
            if (now < record.expiry)
                return record.expiry;
            break;
        case RemoteWrite::Seen::unsettled:
            break;
        }
        return std::chrono::steady_clock::time_point::max();
    };
    for (auto look = recordsToLook_.begin(); look != recordsToLook_.end();) {
        const auto it = remoteWriteInProgress.find(*look);
        if (it == remoteWriteInProgress.end()) {
            look = recordsToLook_.erase(look);
            continue;
        }
        if (!lookAt(*look, it->second)) {
            remoteWriteInProgress.erase(it);
            look = recordsToLook_.erase(look);
            continue;
        }
        const auto later = whenToLookAgain(it->second);
        if (later != std::chrono::steady_clock::time_point::max()) {
            it->second.lookAgainAt = later;
            recordsToLookLater_.emplace(later, *look);
            look = recordsToLook_.erase(look);
            continue;
        }
        ++look;
    }
    scheduleLookLater();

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

    Plan plan = decide(paths, remote, local, false);
    // Never reached the room, or changed here only: kept and sent after this pass.
    for (const auto *list : {&plan.uploads, &plan.concurrentUploads}) {
        for (const FileMetadata &metadata : *list)
            pendingUpserts_.insert(metadata.relativePath);
    }
    const auto [downloadCount, deletionCount] = download(std::move(plan.downloads), plan.deletions);

    if (downloadCount > 0 || deletionCount > 0)
        log("Applied " + std::to_string(downloadCount) + " downloads, " + std::to_string(deletionCount) + " deletions");
    journal_->save();
    failedBefore_.clear();
    // While an upload waits for the socket, the sync has not completed: the upload says so when it ends.
    if (onSyncCompleted && !upload_)
        onSyncCompleted();
    service->setIsApplyingRemote(false);
    scheduleRetry();
    schedulePendingPush();
    notePendingState();
}

namespace {

// One file of a download written on a worker thread: what it needs, and how it went.
struct ParallelWrite {
    const std::string *path = nullptr;
    std::optional<std::string> agreedHash;
    std::string bytes;
    std::string hash;
    std::error_code error;
    bool refused = false;
};

} // namespace

int FileSyncBridge::writeDownloads(const std::vector<PathState> &downloads)
{
    using SyncDecision::Action;
    const auto replaceableOf = [](const PathState &state) {
        return state.decision.action == Action::download ? state.inputs.agreed : std::nullopt;
    };
    ProgressReport progress(*this, Progress::Direction::download, downloads.size(),
                            [&](size_t i) { return downloads[i].roomSize; });
    int written = 0;
    // A few files (an edit) are written right here: handing them to a thread would only delay them.
    constexpr size_t parallelFrom = 32;
    if (downloads.size() < parallelFrom) {
        std::string bytes;
        for (const PathState &state : downloads) {
            progress.next();
            if (roomBytes(state.path, true, bytes) &&
                writeRemoteFile(state.path, bytes, FileTreeSnapshot::hashData(bytes), replaceableOf(state)))
                ++written;
        }
        progress.finish();
        return written;
    }

    // Many files: the system calls of creating, writing and renaming a file cost more than taking its bytes out of
    // the document, so a few threads write them. The document is read here while the threads write the batch
    // before, which bounds what is held to two batches. Each write is announced to the watcher by its thread, just
    // before the file is touched; the bridge's own records of the writes are made here when the batch is done,
    // before the watcher's reports can reach the bridge on this thread.
    const std::string root = fileManager->rootURL().toLocalFile().toStdString();
    const std::shared_ptr<EchoDampener> dampener = fileManager->echoDampener();
    const auto write = [&root, &dampener](ParallelWrite &item) {
        try {
            item.hash = FileTreeSnapshot::hashData(item.bytes);
            item.error =
                writeOverReplaceable(*dampener, root, *item.path, item.bytes, item.hash, item.agreedHash, item.refused);
        } catch (const std::bad_alloc &) {
            item.error = std::make_error_code(std::errc::not_enough_memory);
        } catch (const std::exception &) {
            item.error = std::make_error_code(std::errc::io_error);
        }
    };
    const auto finish = [&](std::vector<ParallelWrite> &batch) {
        for (ParallelWrite &item : batch) {
            if (item.refused) {
                // Something else than the agreed or the remote version is on disk: decided again, one file alone.
                if (writeRemoteFile(*item.path, item.bytes, item.hash, item.agreedHash))
                    ++written;
                continue;
            }
            if (!item.error)
                markRemoteWrite(*item.path, item.hash);
            if (finishRemoteWrite(*item.path, item.hash, item.error))
                ++written;
        }
        batch.clear();
    };
    if (!writers_) {
        writers_ = new QThreadPool(this);
        writers_->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    }
    constexpr size_t batchFiles = 1024;
    constexpr std::int64_t batchBytes = 8 * 1024 * 1024;
    std::vector<ParallelWrite> filling;
    std::vector<ParallelWrite> writing;
    std::int64_t fillingBytes = 0;
    std::vector<std::span<ParallelWrite>> folders;
    std::unordered_set<std::string_view> folderNames;
    QFuture<void> running;
    // However this ends (an allocation that fails while a batch is read out of the document), the threads are done
    // with the batch being written before what it holds is freed.
    const auto waitForWriters = qScopeGuard([&running] { running.waitForFinished(); });
    const auto handOver = [&] {
        running.waitForFinished();
        finish(writing);
        std::swap(writing, filling);
        fillingBytes = 0;
        // Files of one folder are written by one thread: creating and renaming take the folder's lock. A path that
        // is also a folder of another (a file and a folder of one name, which only a broken or hostile room holds)
        // makes the whole batch go in order on one thread, so that the first of the two wins as it would alone.
        folders.clear();
        folderNames.clear();
        for (const ParallelWrite &item : writing) {
            const std::string_view path = *item.path;
            for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
                folderNames.insert(path.substr(0, slash));
        }
        const bool clash = std::ranges::any_of(
            writing, [&](const ParallelWrite &item) { return folderNames.contains(std::string_view(*item.path)); });
        if (clash)
            folders.push_back(std::span(writing));
        for (size_t start = 0, end = 0; !clash && start < writing.size(); start = end) {
            const std::string_view path = *writing[start].path;
            const std::string_view folder = path.substr(0, path.rfind('/') + 1);
            for (end = start + 1; end < writing.size(); ++end) {
                const std::string_view next = *writing[end].path;
                if (next.size() <= folder.size() || !next.starts_with(folder) ||
                    next.find('/', folder.size()) != std::string_view::npos)
                    break;
            }
            folders.push_back(std::span(writing).subspan(start, end - start));
        }
        if (!folders.empty())
            running = QtConcurrent::map(writers_, folders, [&write](std::span<ParallelWrite> files) {
                for (ParallelWrite &item : files)
                    write(item);
            });
    };
    for (size_t i = 0; i < downloads.size(); ++i) {
        progress.next();
        ParallelWrite item;
        item.path = &downloads[i].path;
        if (!roomBytes(downloads[i].path, true, item.bytes))
            continue;
        item.agreedHash = replaceableOf(downloads[i]);
        fillingBytes += std::int64_t(item.bytes.size());
        filling.push_back(std::move(item));
        if (filling.size() >= batchFiles || fillingBytes >= batchBytes)
            handOver();
    }
    // The last batch goes to the threads, then what they wrote is finished.
    handOver();
    handOver();
    progress.finish();
    return written;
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
        FileTreeSnapshot::Diff diff;
        const auto &files = fileManager->snapshot().files;
        for (const std::string &path : pendingUpserts_) {
            if (const auto it = files.find(path); it != files.end())
                diff.modified.push_back(it->second);
        }
        for (const std::string &path : pendingRemovals_) {
            // A pass may have written the file again since; its echo has not reached the snapshot yet.
            if (!files.contains(path) && !onDisk(path).exists)
                diff.deleted.push_back(path);
        }
        pendingUpserts_.clear();
        pendingRemovals_.clear();
        emit pendingStateChanged();
        if (!diff.isEmpty())
            pushLocalChanges(diff);
        notePendingState();
    });
}

} // namespace velkari
