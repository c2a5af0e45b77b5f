#include "FileSyncBridgeUpload.h"

#include "FileContentCoding.h"
#include "FileSyncBridgeCommon.h"
#include "SafeFileAccess.h"

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <Trash.h>

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <sync_engine/SyncProtocol.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace velkari {

using bridge::contentMap;
using bridge::log;
using bridge::metaMap;

// Reads files on a worker thread ahead of the thread that sends them, in their order: the reading, hashing and
// encoding of the next files overlaps the writing of the batches before into the document and onto the socket.
// The worker stays at most `aheadBytes` of encoded content ahead, and hands its reads over in groups: waking a
// thread costs more than reading a small file, so each side is woken only when the other had to wait for it.
class FileSyncBridge::Upload::ReadAhead
{
public:
    using ReadFile = std::function<Read(size_t, std::int64_t &)>;

    // `onReady` is called on the worker when a read is ready for a consumer that found none (see tryNext).
    ReadAhead(size_t count, std::int64_t aheadBytes, ReadFile read, std::function<void()> onReady)
        : count_(count), aheadBytes_(aheadBytes), read_(std::move(read)), onReady_(std::move(onReady))
    {
        worker_ = std::thread([this] { run(); });
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;
    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        workerWake_.notify_one();
        worker_.join();
    }

    // The next file's read, in the order of the list, or nullopt when the worker has none ready yet: the caller
    // never waits for the disk, and is told through `onReady` once there is one. Call at most `count` times in all
    // with a result. A read that threw on the worker throws here, in its place.
    std::optional<Read> tryNext()
    {
        if (position_ == taken_.size()) {
            std::unique_lock lock(mutex_);
            if (ready_.empty()) {
                if (failure_)
                    std::rethrow_exception(failure_);
                consumerParked_ = true;
                return std::nullopt;
            }
            taken_.clear();
            position_ = 0;
            std::swap(taken_, ready_);
            const bool wake = workerWaiting_;
            readyBytes_ = 0;
            lock.unlock();
            if (wake)
                workerWake_.notify_one();
        }
        return std::move(taken_[position_++]);
    }

private:
    void run()
    {
        constexpr size_t groupFiles = 256;
        constexpr std::int64_t groupBytes = 512 * 1024;
        std::vector<Read> group;
        std::int64_t bytes = 0;
        for (size_t i = 0; i < count_; ++i) {
            try {
                group.push_back(read_(i, bytes));
            } catch (...) {
                // Out of memory, most likely: what was read still goes, then the sender stops where this failed.
                std::unique_lock lock(mutex_);
                for (Read &item : group)
                    ready_.push_back(std::move(item));
                failure_ = std::current_exception();
                const bool wake = std::exchange(consumerParked_, false);
                lock.unlock();
                if (wake && onReady_)
                    onReady_();
                return;
            }
            if (group.size() < groupFiles && bytes < groupBytes && i + 1 < count_)
                continue;
            std::unique_lock lock(mutex_);
            // Held back while the sender has enough to go on; a first group always goes.
            while (!stop_ && !ready_.empty() && readyBytes_ + bytes > aheadBytes_) {
                workerWaiting_ = true;
                workerWake_.wait(lock);
            }
            workerWaiting_ = false;
            if (stop_)
                return;
            for (Read &item : group)
                ready_.push_back(std::move(item));
            readyBytes_ += bytes;
            const bool wake = std::exchange(consumerParked_, false);
            lock.unlock();
            if (wake && onReady_)
                onReady_();
            group.clear();
            bytes = 0;
        }
    }

    const size_t count_;
    const std::int64_t aheadBytes_;
    ReadFile read_;
    const std::function<void()> onReady_;
    std::mutex mutex_;
    std::condition_variable workerWake_;
    std::vector<Read> ready_;
    std::int64_t readyBytes_ = 0;
    bool workerWaiting_ = false, consumerParked_ = false, stop_ = false;
    std::exception_ptr failure_;
    std::vector<Read> taken_;
    size_t position_ = 0;
    std::thread worker_;
};

std::optional<FileSyncBridge::Upsert> FileSyncBridge::readUpsert(const std::filesystem::path &root,
                                                                 const FileMetadata &metadata, std::string &bytes,
                                                                 ReadFailure &failure)
{
    failure = {};
    // The limit holds for what is on disk now: a file may have grown past it since it was scanned.
    if (const std::error_code error =
            SafeFileAccess::readFile(root, metadata.relativePath, bytes, std::uint64_t(maxFileSyncSize))) {
        // Gone since it was listed (moved to the Trash by a pass, or deleted): not unreadable, just not there; its
        // deletion travels as a change of its own.
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
            return std::nullopt;
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(root / metadata.relativePath, sizeError);
        failure.size = sizeError ? metadata.size : std::int64_t(size);
        if (error == std::errc::file_too_large && !sizeError) {
            failure.message =
                "Skipping oversized file: " + metadata.relativePath + " (" + std::to_string(size) + " bytes)";
            failure.reason = NotSyncedFile::Reason::tooLarge;
        } else {
            failure.message = "Could not read file: " + metadata.relativePath;
            failure.reason = NotSyncedFile::Reason::unreadable;
        }
        return std::nullopt;
    }
    // The file may have changed since it was scanned: describe the bytes that are actually sent.
    FileMetadata sent = metadata;
    sent.contentHash = FileTreeSnapshot::hashData(bytes);
    sent.size = static_cast<std::int64_t>(bytes.size());
    return Upsert{metadata.relativePath, sent.toJSON(), FileContentCoding::encode(bytes), sent.contentHash};
}

FileSyncBridge::Upload::Upload(FileSyncBridge &bridge, std::vector<FileMetadata> files,
                               std::vector<std::string> removals, UploadOptions options,
                               std::function<void()> onReaderReady)
    : bridge_(bridge), files_(std::move(files)), removals_(std::move(removals)), options_(options),
      root_(bridge.fileManager->rootURL().toLocalFile().toStdString()),
      progress_(bridge, Progress::Direction::upload, files_.size(), [this](size_t i) { return files_[i].size; }),
      removalsPending_(!removals_.empty())
{
    // A large upload writes as many keys into the document: room for them is made now, while the maps are small,
    // rather than by rebuilding their tables at every step of their growth, the largest in the middle of the upload.
    if (files_.size() >= 1024 && bridge.syncService) {
        SyncDocument &document = bridge.syncService->syncProtocol().document();
        document.reserveMapKeys(metaMap, files_.size());
        document.reserveMapKeys(contentMap, files_.size());
    }
    // A few files (an edit) are read right here: starting a thread would only delay them.
    constexpr size_t readAheadFrom = 64;
    if (files_.size() >= readAheadFrom) {
        try {
            // The worker reads into bytes_, and only it does.
            readAhead_ = std::make_unique<ReadAhead>(
                files_.size(), maxBatchContentBytes, [this](size_t i, std::int64_t &bytes) { return readAt(i, bytes); },
                std::move(onReaderReady));
        } catch (const std::system_error &) {
            // No thread to be had: the files are read here, one at a time.
        }
    }
}

FileSyncBridge::Upload::~Upload() = default;

void FileSyncBridge::Upload::noteRoomChanges(const std::map<std::string, std::set<std::string>> &changes)
{
    for (const auto &[map, paths] : changes) {
        if (map == metaMap || map == contentMap)
            roomChanged_.insert(paths.begin(), paths.end());
    }
}

FileSyncBridge::Upload::Read FileSyncBridge::Upload::readAt(size_t index, std::int64_t &contentBytes)
{
    Read read;
    read.upsert = readUpsert(root_, files_[index], bytes_, read.failure);
    contentBytes += read.upsert ? std::int64_t(read.upsert->content.size()) : 0;
    return read;
}

bool FileSyncBridge::Upload::run()
{
    waitingForReader_ = false;
    while (next_ < files_.size()) {
        Read read;
        if (readAhead_) {
            std::optional<Read> ready = readAhead_->tryNext();
            if (!ready) {
                waitingForReader_ = true;
                return false;
            }
            read = std::move(*ready);
        } else {
            std::int64_t unused = 0;
            read = readAt(next_, unused);
        }
        ++next_;
        progress_.next();
        if (options_.logFailures && !read.failure.message.empty())
            log(read.failure.message);
        if (read.failure.reason)
            bridge_.noteNotSynced(files_[next_ - 1].relativePath, read.failure.size, *read.failure.reason);
        if (!read.upsert)
            continue;
        Upsert &upsert = *read.upsert;
        bridge_.noteSyncable(upsert.path);
        // The room holds these very bytes already (an earlier pass sent them, or they came from there): sending
        // them again would only grow the document.
        if (bridge_.roomHolds(upsert.path, upsert.contentHash)) {
            bridge_.agree(upsert.path, upsert.contentHash);
            continue;
        }
        const auto size = static_cast<std::int64_t>(upsert.content.size());
        const bool full =
            !chunk_.empty() && (chunkBytes_ + size > maxBatchContentBytes || chunk_.size() >= maxBatchFiles);
        if (full)
            send();
        Entry entry{{std::move(upsert.path), std::move(upsert.metaJSON), std::move(upsert.content)},
                    std::move(upsert.contentHash)};
        if (options_.concurrent) {
            // Written as by someone who knew only the agreed version: the room's writer sees a concurrent write.
            const SyncJournal::Items agreed = bridge_.journal_->items(entry.upsert.key);
            entry.upsert.concurrent = true;
            entry.upsert.firstKnown = agreed.meta;
            entry.upsert.secondKnown = agreed.content;
        }
        chunk_.push_back(std::move(entry));
        chunkBytes_ += size;
        // One update per turn of the event loop, so that the window's thread answers between two of them. Stops only
        // between two updates, holding the next update's first file and what the reader has read ahead; the rest is
        // read once the upload goes on.
        if (full && !options_.concurrent && bridge_.syncService)
            return false;
    }
    if (!chunk_.empty() || removalsPending_)
        send();
    progress_.finish();
    return true;
}

void FileSyncBridge::Upload::send()
{
    if (options_.announce && !sentAnything_ && bridge_.onSyncStarted)
        bridge_.onSyncStarted();
    sentAnything_ = true;
    // While the upload waited for the socket, the room may have written a file it holds: a remote pass then decided
    // the path with what the disk held, or will do so soon (the document has the room's update, the pass is still to
    // come). The read from before would replace the room's version as if it knew it: such a file is left out and
    // decided again after the upload.
    SyncDocument &document = bridge_.syncService->syncProtocol().document();
    const auto roomChanged = [&](const std::string &path) {
        return roomChanged_.contains(path) || document.hasRemoteChange(metaMap, path) ||
               document.hasRemoteChange(contentMap, path);
    };
    std::vector<SyncDocument::Upsert> upserts;
    upserts.reserve(chunk_.size());
    std::erase_if(chunk_, [&](const Entry &entry) {
        if (!roomChanged(entry.upsert.key))
            return false;
        bridge_.pendingUpserts_.insert(entry.upsert.key);
        return true;
    });
    // The same for a deletion: it removes only the version it knew, and the room has written another since (a
    // remote pass brings that version here). Decided again after the upload, with what the disk holds. So is a
    // deletion whose file is back on disk: a remote pass wrote it after the watcher had found it gone.
    std::vector<std::string> removals;
    if (removalsPending_) {
        for (const std::string &path : removals_) {
            if (roomChanged(path) || bridge_.onDisk(path).exists)
                bridge_.pendingRemovals_.insert(path);
            else
                removals.push_back(path);
        }
    }
    const size_t sentBefore = sent.size();
    for (Entry &entry : chunk_) {
        sent.push_back({entry.upsert.key, std::move(entry.contentHash)});
        upserts.push_back(std::move(entry.upsert));
    }
    chunk_.clear();
    chunkBytes_ = 0;
    removalsPending_ = false;
    if (upserts.empty() && removals.empty())
        return;
    SyncDocument::Data update = document.applyBatch(metaMap, contentMap, std::move(upserts), removals);
    // What is written into the document is recorded in the journal at once (its entries were just written, so
    // looking them up is cheap now): the journal never holds a version the document lacks, nor lacks one it holds,
    // whenever the upload stops or is cut off.
    if (!options_.concurrent) {
        for (size_t i = sentBefore; i < sent.size(); ++i)
            bridge_.agree(sent[i].path, sent[i].contentHash);
    }
    for (const std::string &path : removals)
        bridge_.forgetDeleted(path);
    bridge_.syncService->syncProtocol().sendLocalUpdate(std::move(update));
}

std::optional<FileSyncBridge::Sent> FileSyncBridge::uploadConcurrently(const FileMetadata &file)
{
    Upload upload(*this, {file}, {}, {.logFailures = false, .announce = false, .concurrent = true});
    upload.run();
    if (upload.sent.empty())
        return std::nullopt;
    return std::move(upload.sent.front());
}

void FileSyncBridge::startUpload(std::vector<FileMetadata> files, std::vector<std::string> removals,
                                 UploadOptions options, std::function<void(const std::vector<Sent> &)> done)
{
    cutOffUpload();
    if (files.empty() && removals.empty()) {
        done({});
        return;
    }
    // The reader's thread calls back when it has files for an upload that found none ready. The upload, and with it
    // that thread, ends before this object does, and a call still queued then is dropped with it.
    upload_ = std::make_unique<Upload>(*this, std::move(files), std::move(removals), options, [this] {
        QMetaObject::invokeMethod(this, &FileSyncBridge::continueUpload, Qt::QueuedConnection);
    });
    uploadDone_ = std::move(done);
    notePendingState();
    continueUpload();
}

void FileSyncBridge::continueUpload()
{
    if (!upload_ || !syncService || !syncService->canSendLocalChanges())
        return;
    if (!upload_->run()) {
        // Goes on in the next turn of the event loop, or once the socket has drained or the answer to the server's
        // step 1 is out (sendBufferDrained and catchUpSent bring it back), or once the reader has files ready (it
        // calls back).
        if (syncService->canSendLocalChanges() && !upload_->waitingForReader())
            QTimer::singleShot(0, this, &FileSyncBridge::continueUpload);
        return;
    }
    std::vector<Sent> sent = std::move(upload_->sent);
    std::vector<FileMetadata> files = upload_->takeFiles();
    upload_.reset();
    std::function<void(const std::vector<Sent> &)> done = std::move(uploadDone_);
    uploadDone_ = nullptr;
    done(sent);
    // A large upload's lists (100,000 paths and hashes) take the window's thread tens of milliseconds to free.
    constexpr size_t freedHereUpTo = 4096;
    if (sent.size() + files.size() > freedHereUpTo)
        (void)QtConcurrent::run([sent = std::move(sent), files = std::move(files)] {});
}

void FileSyncBridge::cutOffUpload()
{
    if (!upload_)
        return;
    // Whatever was written into the document is in the journal, and goes to the room with the next connection's
    // sync; the next initial sync finds the files that were not, and sends them.
    log("Upload stopped with " + std::to_string(upload_->filesLeft()) + " files left for the next connection");
    upload_.reset();
    uploadDone_ = nullptr;
    journal_->saveInBackground();
    notePendingState();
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
                // Restored from the Trash, it comes back to the file it is a version of, not to the folder made for it.
                const QString keptAt = moveFileToTrash(
                    QString::fromStdString((keptFolder / std::filesystem::path(path).filename()).string()),
                    QString::fromStdString(absolutePath(path)));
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

} // namespace velkari
