// The journal and the records of the bridge's own writes: what both sides agree on, and which writes the watcher
// has yet to report.
#include "FileSyncBridge.h"

#include "FileSyncBridgeCommon.h"

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

namespace velkari {

using bridge::metaMap;

std::filesystem::path FileSyncBridge::journalLocation(const QUuid &projectID)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return std::filesystem::path(base.toStdString()) / "journals" /
           (projectID.toString(QUuid::WithoutBraces).toStdString() + ".json");
}

void FileSyncBridge::agree(const std::string &path, const std::string &hash)
{
    journal_->set(path, hash, roomItems(path));
}

SyncJournal::RoomState FileSyncBridge::documentState() const
{
    return syncService->syncProtocol().document().stateVector();
}

void FileSyncBridge::noteRoomState(const SyncJournal::RoomState &state)
{
    // A path whose operation failed still has its journal entry from before what it failed to take in.
    if (roomLostAgreed_ || !failed_.empty())
        return;
    journal_->noteRoomState(state);
}

void FileSyncBridge::forgetDeleted(const std::string &path)
{
    if (const std::optional<ycrdt::ItemID> entry = syncService->syncProtocol().document().mapEntryID(metaMap, path))
        journal_->removeDeleted(path, *entry);
    else
        journal_->remove(path);
}

void FileSyncBridge::markRemoteWrite(const std::string &path, const std::string &hash)
{
    const double ttl = fileManager ? fileManager->echoDampener()->ttl() : 5.0;
    remoteWriteInProgress[path] = {
        hash, std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ttl))};
    recordsToLook_.insert(path);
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

void FileSyncBridge::reserveRecords(size_t count)
{
    remoteWriteInProgress.reserve(remoteWriteInProgress.size() + count);
    recordsToLook_.reserve(recordsToLook_.size() + count);
    recordsToLookLater_.reserve(recordsToLookLater_.size() + count);
}

void FileSyncBridge::lookAgainAt(const std::vector<std::string> &paths)
{
    if (remoteWriteInProgress.empty()) {
        snapshotChanged_.clear();
        return;
    }
    // The watcher reports a large download's writes in large batches: they are looked at a portion per turn.
    static constexpr size_t portion = 2000;
    if (snapshotChanged_.empty() && paths.size() <= portion) {
        lookAgainAtNow(paths);
        return;
    }
    snapshotChanged_.insert(snapshotChanged_.end(), paths.begin(), paths.end());
    if (std::exchange(lookAgainScheduled_, true))
        return;
    const auto next = [this] {
        lookAgainScheduled_ = false;
        const size_t count = std::min(portion, snapshotChanged_.size());
        lookAgainAtNow(std::span(snapshotChanged_).subspan(snapshotChanged_.size() - count));
        snapshotChanged_.resize(snapshotChanged_.size() - count);
        if (!snapshotChanged_.empty())
            lookAgainAt({});
    };
    QTimer::singleShot(0, this, next);
}

void FileSyncBridge::lookAgainAtNow(std::span<const std::string> paths)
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

void FileSyncBridge::lookAgainAtAll()
{
    std::vector<std::string> paths;
    paths.reserve(remoteWriteInProgress.size());
    for (const auto &entry : remoteWriteInProgress)
        paths.push_back(entry.first);
    lookAgainAt(paths);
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

void FileSyncBridge::lookAtRecords(std::set<std::string> &paths)
{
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
}

} // namespace velkari
