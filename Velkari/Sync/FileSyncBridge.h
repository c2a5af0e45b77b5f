#pragma once

#include "SyncJournal.h"

#include <file_tree/FileTreeSnapshot.h>

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velkari {

class ProjectFileManager;
class SyncService;

// The mirror between one project folder and its shared document: "meta" holds each file's metadata JSON and
// "content" its bytes (text, or "base64:" and base64), both keyed by the file's relative path. Main thread only.
//
// What the room may do to the folder is decided with the sync journal: for every path, the hash last known to be
// the same on both sides. A file the room deleted is trashed only when the journal knows it and it is unchanged
// locally; when only one side changed a file since the journal, that side wins; when both changed, the later
// modification wins and the local version, when it loses, goes to the Trash before it is replaced.
class FileSyncBridge : public QObject
{
    Q_OBJECT
public:
    static constexpr std::int64_t maxFileSyncSize = 25'165'824;
    // No update carries more file content than this (one larger file travels alone), so no frame exceeds what the
    // other clients of a room accept.
    static constexpr std::int64_t maxBatchContentBytes = 16 * 1024 * 1024;

    // A write or deletion the bridge is about to make because of remote data. Only the change that matches it (the
    // same content, or the deletion) is left out of the next push, and only until the echo record lapses.
    struct RemoteWrite {
        std::string contentHash; // "" for a deletion
        std::chrono::steady_clock::time_point expiry;
    };

    FileSyncBridge(const QUuid &projectID, SyncService *syncService, ProjectFileManager *fileManager,
                   std::shared_ptr<SyncJournal> journal, QObject *parent = nullptr);
    ~FileSyncBridge() override;

    // Where a project's journal is kept: the app's data folder, "journals/<project id>.json".
    static std::filesystem::path journalLocation(const QUuid &projectID);

    const QUuid projectID;
    QPointer<SyncService> syncService;
    QPointer<ProjectFileManager> fileManager;
    bool hasPerformedInitialSync = false;
    std::map<std::string, RemoteWrite> remoteWriteInProgress;
    std::function<void()> onSyncStarted;
    std::function<void()> onSyncCompleted;

    void performInitialSync();
    void pushLocalChanges(const FileTreeSnapshot::Diff &diff);
    void applyRemoteChanges();

    const SyncJournal &journal() const { return *journal_; }

private:
    enum class Winner { same, local, remote, neither };
    struct Upsert {
        std::string path;
        std::string metaJSON;
        std::string content;
    };

    // What is on disk under a path right now, which may be ahead of the snapshot (the watcher reports with a delay).
    struct OnDisk {
        bool exists = false;
        std::optional<std::string> hash; // nullopt when something exists but cannot be read as a regular file
    };

    Winner decide(const FileMetadata &local, const FileMetadata &remote) const;
    bool isSafeKey(const std::string &key);
    OnDisk onDisk(const std::string &path) const;
    // The content hash the room's document gives for a path whose content it holds.
    std::optional<std::string> roomHash(const std::string &path) const;
    std::optional<Upsert> readUpsert(const FileMetadata &metadata, bool logFailures);
    void sendBatch(std::vector<Upsert> &upserts, const std::vector<std::string> &removals);
    // Writes remote content into the folder. What is on disk is replaced only when it is the remote content itself
    // or `agreedHash` (the journal's version); anything else goes to the Trash first.
    bool writeRemoteFile(const std::string &path, const std::string &bytes, const std::string &remoteHash,
                         const std::optional<std::string> &agreedHash, bool logFailures);
    // Trashes a file the room deleted, provided the disk still holds the version both sides agreed on; a file
    // edited since is kept and sent again. True when the file was trashed.
    bool trashRemotelyDeleted(const std::string &path, const std::string &agreedHash);
    bool trashLocalFile(const std::string &path, const char *reason);
    void markRemoteWrite(const std::string &path, const std::string &hash);
    bool consumeRemoteWrite(const std::string &path, const std::string &hash);
    std::string absolutePath(const std::string &relativePath) const;
    void schedulePendingPush();

    std::shared_ptr<SyncJournal> journal_;
    std::set<std::string> refusedKeys_;
    // Local changes that met a remote pass in progress, or that a remote pass found unsent: pushed after it.
    std::set<std::string> pendingUpserts_;
    std::set<std::string> pendingRemovals_;
    bool pushScheduled_ = false;
    // Whether the current connection has had its initial sync. Before it the document is not yet the room's
    // (or not yet reconciled with the folder), and a push could replace a collaborator's newer version in the
    // room without the conflict rules ever seeing it; such pushes wait for the initial sync.
    bool syncedThisConnection_ = false;
};

} // namespace velkari
