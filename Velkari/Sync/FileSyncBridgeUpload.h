#pragma once

#include "FileSyncBridge.h"

#include <document_bridge/SyncDocument.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace velkari {

// One upload of files into the room, sent a batch at a time by run(). Between two batches it stops, for the next
// turn of the event loop or for the socket to drain, and is run again later, from the main thread's event loop:
// everything else the bridge does goes on meanwhile, so a file the room changed since the upload started (the
// bridge tells it, see noteRoomChanges) is left out of the batches that follow.
class FileSyncBridge::Upload
{
public:
    using Options = UploadOptions;

    Upload(FileSyncBridge &bridge, std::vector<FileMetadata> files, std::vector<std::string> removals,
           UploadOptions options, std::function<void()> onReaderReady = {});
    ~Upload();
    Upload(const Upload &) = delete;
    Upload &operator=(const Upload &) = delete;

    // Sends one update; true when every file has gone, false when more are to go (run again in a later turn of the
    // event loop, once the socket can take more). The removals go with the first update. When it stopped because
    // the reader had nothing ready, waitingForReader() is true and `onReaderReady` is called, on the reader's thread,
    // once it has.
    bool run();
    bool waitingForReader() const { return waitingForReader_; }
    // The list of files, taken once run() has returned true (it is not read any more).
    std::vector<FileMetadata> takeFiles() { return std::move(files_); }

    // The room changed these paths (by map) since the upload started.
    void noteRoomChanges(const std::map<std::string, std::set<std::string>> &changes);

    // What was sent so far, in order.
    std::vector<Sent> sent;
    size_t filesLeft() const { return files_.size() - next_ + chunk_.size(); }

private:
    struct Entry {
        SyncDocument::Upsert upsert;
        std::string contentHash;
    };
    struct Read {
        std::optional<Upsert> upsert;
        ReadFailure failure;
    };

    class ReadAhead;

    Read readAt(size_t index, std::int64_t &contentBytes);
    void send();

    FileSyncBridge &bridge_;
    std::vector<FileMetadata> files_;
    const std::vector<std::string> removals_;
    const UploadOptions options_;
    const std::filesystem::path root_;
    std::unordered_set<std::string> roomChanged_;
    // Every file is read into the same buffer: a large upload does not ask the system for fresh memory per file.
    std::string bytes_;
    std::unique_ptr<ReadAhead> readAhead_;
    ProgressReport progress_;
    size_t next_ = 0;
    std::vector<Entry> chunk_;
    std::int64_t chunkBytes_ = 0;
    bool removalsPending_ = false;
    bool sentAnything_ = false;
    bool waitingForReader_ = false;
};

} // namespace velkari
