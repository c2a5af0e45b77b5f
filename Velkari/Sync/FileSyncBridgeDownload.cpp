// Writing downloads: the room's versions into the folder, and the files it deleted or moved.
#include "FileSyncBridge.h"

#include "FileContentCoding.h"
#include "FileSyncBridgeCommon.h"
#include "SafeFileAccess.h"

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <Trash.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QScopeGuard>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <span>
#include <unordered_set>

namespace velkari {

using bridge::log;

namespace {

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

std::string FileSyncBridge::absolutePath(const std::string &relativePath) const
{
    const std::string root = fileManager ? fileManager->rootURL().toLocalFile().toStdString() : std::string();
    return FileTreeSnapshot::standardizedPath(root + "/" + relativePath);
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

std::pair<int, int> FileSyncBridge::download(std::vector<PathState> downloads, const std::vector<PathState> &deletions)
{
    // A file that moved in the room is renamed here rather than trashed and written again.
    const std::set<std::string> moved = moveRenamedFiles(deletions, downloads);
    int downloadCount = int(moved.size() / 2);
    int deletionCount = int(moved.size() / 2);
    std::erase_if(downloads, [&moved](const PathState &state) { return moved.contains(state.path); });
    ProgressReport progress(*this, Progress::Direction::download, downloads.size(),
                            [&](size_t i) { return downloads[i].roomSize; });
    downloadCount += writeDownloads(downloads, progress);
    progress.finish();
    // Only files the journal knows, unchanged here since, and removed from "meta": files the journal does not know
    // (new here, over the limit, unreadable) stay.
    for (const PathState &state : deletions) {
        if (!moved.contains(state.path) && trashRemotelyDeleted(state.path, *state.inputs.agreed))
            ++deletionCount;
    }
    return {downloadCount, deletionCount};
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

int FileSyncBridge::writeDownloads(std::span<const PathState> downloads, ProgressReport &progress)
{
    using SyncDecision::Action;
    const auto replaceableOf = [](const PathState &state) {
        return state.decision.action == Action::download ? state.inputs.agreed : std::nullopt;
    };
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
    return written;
}

} // namespace velkari
