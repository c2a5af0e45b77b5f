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
        forgetDeleted(path);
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
    forgetDeleted(path);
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
                                     const std::optional<std::string> &agreedHash, const SyncJournal::Items *items)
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
        if (current.blocker != OnDisk::Blocker::none) {
            if (!clearWayFor(path, current.blocker))
                return false;
        } else if (keepFirst) {
            const std::optional<QString> keptAt = trashLocalFile(path, "keep the local version of");
            if (!keptAt)
                return false;
            reportConflict(path, *keptAt, "the local");
        }
        // Checked again as it is written: a version saved at the path since it was looked at, or since the local
        // one went to the Trash, is the user's newest edit. It stays, and goes out as a local change.
        markRemoteWrite(path, remoteHash);
        bool refusedAgain = false;
        error = writeOverReplaceable(*manager->echoDampener(), root, path, bytes, remoteHash, agreedHash, refusedAgain);
        if (refusedAgain) {
            remoteWriteInProgress.erase(path);
            pendingUpserts_.insert(path);
            return false;
        }
    }
    return finishRemoteWrite(path, remoteHash, error, items);
}

bool FileSyncBridge::finishRemoteWrite(const std::string &path, const std::string &remoteHash, std::error_code error,
                                       const SyncJournal::Items *items)
{
    if (error) {
        remoteWriteInProgress.erase(path);
        reportFailure(path, "write", error.message());
        return false;
    }
    clearFailure(path);
    if (items)
        journal_->set(path, remoteHash, *items);
    else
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
        forgetDeleted(from);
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
    // A file the room replaced by a folder, or the files of a folder it replaced by a file, make way first.
    const std::set<std::string> inTheWay = deletionsInTheWay(deletions, downloads);
    for (const PathState &state : deletions) {
        if (inTheWay.contains(state.path) && trashRemotelyDeleted(state.path, *state.inputs.agreed))
            ++deletionCount;
    }
    ProgressReport progress(*this, Progress::Direction::download, downloads.size(),
                            [&](size_t i) { return downloads[i].roomSize; });
    downloadCount += writeDownloads(downloads, progress);
    progress.finish();
    // Only files the journal knows, unchanged here since, and removed from "meta": files the journal does not know
    // (new here, over the limit, unreadable) stay.
    for (const PathState &state : deletions) {
        if (!moved.contains(state.path) && !inTheWay.contains(state.path) &&
            trashRemotelyDeleted(state.path, *state.inputs.agreed))
            ++deletionCount;
    }
    return {downloadCount, deletionCount};
}

struct FileSyncBridge::WriteBatch {
    // One file: what its thread needs, and how it went.
    struct File {
        std::string path;
        std::optional<std::string> agreedHash;
        // The room's items the bytes were read from: the room may change before the batch is finished.
        SyncJournal::Items items;
        std::string bytes;
        std::string hash;
        std::error_code error;
        bool refused = false;
        // False for a file left when the batch was cut off.
        bool attempted = false;
    };
    std::string root;
    std::shared_ptr<EchoDampener> dampener;
    std::vector<File> files;
    std::vector<std::span<File>> folders;
    std::atomic<bool> cutOff = false;
    QFuture<void> future;

    // On a writer thread. Each write is announced to the watcher just before the file is touched.
    void write(std::span<File> group)
    {
        for (File &file : group) {
            if (cutOff.load(std::memory_order_relaxed))
                return;
            file.attempted = true;
            try {
                file.hash = FileTreeSnapshot::hashData(file.bytes);
                file.error = writeOverReplaceable(*dampener, root, file.path, file.bytes, file.hash, file.agreedHash,
                                                  file.refused);
            } catch (const std::bad_alloc &) {
                file.error = std::make_error_code(std::errc::not_enough_memory);
            } catch (const std::exception &) {
                file.error = std::make_error_code(std::errc::io_error);
            }
        }
    }
};

std::shared_ptr<FileSyncBridge::WriteBatch> FileSyncBridge::readWriteBatch(std::span<const PathState> downloads,
                                                                           ProgressReport &progress, size_t &taken)
{
    // What a batch holds is bounded: a large file or two fill one.
    constexpr std::int64_t batchBytes = 8 * 1024 * 1024;
    auto batch = std::make_shared<WriteBatch>();
    std::int64_t bytes = 0;
    for (taken = 0; taken < downloads.size() && bytes < batchBytes; ++taken) {
        const PathState &state = downloads[taken];
        progress.next();
        WriteBatch::File file;
        if (!roomBytes(state.path, true, file.bytes))
            continue;
        file.path = state.path;
        file.agreedHash = state.decision.action == SyncDecision::Action::download ? state.inputs.agreed : std::nullopt;
        file.items = roomItems(state.path);
        bytes += std::int64_t(file.bytes.size());
        batch->files.push_back(std::move(file));
    }
    if (batch->files.empty())
        return nullptr;
    batch->root = fileManager->rootURL().toLocalFile().toStdString();
    batch->dampener = fileManager->echoDampener();
    return batch;
}

void FileSyncBridge::startWriting(std::shared_ptr<WriteBatch> batch)
{
    if (!writers_) {
        writers_ = new QThreadPool(this);
        writers_->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    }
    // Files of one folder are written by one thread: creating and renaming take the folder's lock. A path that is
    // also a folder of another (a file and a folder of one name, which only a broken or hostile room holds) makes the
    // whole batch go in order on one thread, so that the first of the two wins as it would alone.
    std::vector<WriteBatch::File> &files = batch->files;
    std::unordered_set<std::string_view> folderNames;
    for (const WriteBatch::File &file : files) {
        const std::string_view path = file.path;
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            folderNames.insert(path.substr(0, slash));
    }
    const bool clash = std::ranges::any_of(
        files, [&](const WriteBatch::File &file) { return folderNames.contains(std::string_view(file.path)); });
    if (clash)
        batch->folders.push_back(std::span(files));
    for (size_t start = 0, end = 0; !clash && start < files.size(); start = end) {
        const std::string_view path = files[start].path;
        const std::string_view folder = path.substr(0, path.rfind('/') + 1);
        for (end = start + 1; end < files.size(); ++end) {
            const std::string_view next = files[end].path;
            if (next.size() <= folder.size() || !next.starts_with(folder) ||
                next.find('/', folder.size()) != std::string_view::npos)
                break;
        }
        batch->folders.push_back(std::span(files).subspan(start, end - start));
    }
    // The threads hold the batch, and only the batch: when the bridge goes first, they finish their file and free it.
    WriteBatch &threads = *batch;
    batch->future = QtConcurrent::map(writers_, threads.folders,
                                      [batch](std::span<WriteBatch::File> group) { batch->write(group); });
    writing_ = std::move(batch);
    if (!writingWatcher_) {
        writingWatcher_ = new QFutureWatcher<void>(this);
        connect(writingWatcher_, &QFutureWatcherBase::finished, this, &FileSyncBridge::writersDone);
    }
    writingWatcher_->setFuture(writing_->future);
}

bool FileSyncBridge::writersBusy() const
{
    return writing_ && !writing_->future.isFinished();
}

void FileSyncBridge::cutOffWriting()
{
    if (writing_)
        writing_->cutOff = true;
}

FileSyncBridge::WritingFinished FileSyncBridge::finishWriting()
{
    const std::shared_ptr<WriteBatch> batch = std::exchange(writing_, nullptr);
    if (!batch)
        return {};
    WritingFinished finished{0, batch->files.size(), batch->cutOff};
    if (!fileManager || !syncService)
        return finished;
    int &written = finished.written;
    for (WriteBatch::File &file : batch->files) {
        if (!file.attempted)
            continue;
        if (file.refused) {
            // Something else than the agreed or the remote version is on disk: decided again, one file alone, unless
            // the pass that wanted it has ended.
            if (!batch->cutOff && writeRemoteFile(file.path, file.bytes, file.hash, file.agreedHash, &file.items))
                ++written;
            continue;
        }
        if (!file.error)
            markRemoteWrite(file.path, file.hash);
        if (finishRemoteWrite(file.path, file.hash, file.error, &file.items))
            ++written;
    }
    return finished;
}

int FileSyncBridge::writeDownloads(std::span<const PathState> downloads, ProgressReport &progress)
{
    int written = 0;
    // A few files (an edit) are written right here: handing them to a thread would only delay them.
    constexpr size_t parallelFrom = 32;
    if (downloads.size() < parallelFrom) {
        std::string bytes;
        for (const PathState &state : downloads) {
            progress.next();
            const std::optional<std::string> agreed =
                state.decision.action == SyncDecision::Action::download ? state.inputs.agreed : std::nullopt;
            if (roomBytes(state.path, true, bytes) &&
                writeRemoteFile(state.path, bytes, FileTreeSnapshot::hashData(bytes), agreed))
                ++written;
        }
        return written;
    }
    // Many files: the system calls of creating, writing and renaming a file cost more than taking its bytes out of
    // the document, so a few threads write them, a batch at a time. The records of the writes are made here when a
    // batch is done.
    constexpr size_t batchFiles = 1024;
    // A batch a pass that was cut off left to the threads is done first: no path is written by two at once.
    if (writing_) {
        writing_->future.waitForFinished();
        finishWriting();
    }
    for (size_t start = 0, taken = 0; start < downloads.size(); start += taken) {
        std::shared_ptr<WriteBatch> batch =
            readWriteBatch(downloads.subspan(start, std::min(batchFiles, downloads.size() - start)), progress, taken);
        if (!batch)
            continue;
        startWriting(std::move(batch));
        writing_->future.waitForFinished();
        written += finishWriting().written;
    }
    return written;
}

} // namespace velkari
