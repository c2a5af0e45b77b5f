#pragma once

#include <file_tree/FileTreeSnapshot.h>
#include <file_watcher/EchoDampener.h>
#include <file_watcher/FileWatcher.h>
#include <sync_ignore/SyncIgnore.h>

#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcFiles)

namespace velkari {

// Tracks one watched project folder on the main thread: its snapshot, the ignore rules in force,
// the watcher and the echo dampener the file sync bridge shares. Every non-empty diff goes to
// onFileTreeChanged; a move or deletion of the folder itself goes to onRootChanged.
// What costs as much as the folder is large (scans and their comparison, the watcher's set-up and teardown, freeing
// a replaced snapshot) runs on worker threads; the main thread only takes the results. So does the reading of each
// batch of changes (looking at, hashing and walking what it names): one worker reads the batches in the order they
// came, and the main thread merges each into the snapshot, in that order, between the scans.
class ProjectFileManager final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isWatching READ isWatching NOTIFY isWatchingChanged)
    Q_PROPERTY(bool isAccessingSecurityScope READ isAccessingSecurityScope NOTIFY isAccessingSecurityScopeChanged)
    Q_PROPERTY(QUuid projectID READ projectID CONSTANT)
    Q_PROPERTY(QUrl rootURL READ rootURL CONSTANT)

public:
    using FileTreeChangedCallback = std::function<void(const FileTreeSnapshot::Diff &)>;
    using RootChangedCallback = std::function<void()>;

    ProjectFileManager(const QUuid &projectID, const QUrl &rootURL, QObject *parent = nullptr);
    // Ends event delivery (the watcher itself winds down on a worker); the security scope, if entered, stays entered.
    ~ProjectFileManager() override;

    const FileTreeSnapshot &snapshot() const { return *m_snapshot; }
    // The snapshot's regular files and their bytes, as FileTreeSnapshot counts them. A full scan counts them on its
    // worker thread; a batch of changes adds what it changed. A large folder's snapshot takes milliseconds to walk,
    // which the window's thread must not spend on every question.
    std::int64_t fileCount() const { return counts().files; }
    std::int64_t totalSize() const { return counts().bytes; }
    bool isWatching() const { return m_isWatching; }
    const QUuid &projectID() const { return m_projectID; }
    const QUrl &rootURL() const { return m_rootURL; }
    const std::shared_ptr<const SyncIgnore> &syncIgnore() const { return m_syncIgnore; }
    FileWatcher *watcher() const { return m_watcher.get(); }
    const std::shared_ptr<EchoDampener> &echoDampener() const { return m_echoDampener; }
    bool isAccessingSecurityScope() const { return m_isAccessingSecurityScope; }

    const FileTreeChangedCallback &onFileTreeChanged() const { return m_onFileTreeChanged; }
    void setOnFileTreeChanged(FileTreeChangedCallback callback) { m_onFileTreeChanged = std::move(callback); }
    const RootChangedCallback &onRootChanged() const { return m_onRootChanged; }
    void setOnRootChanged(RootChangedCallback callback) { m_onRootChanged = std::move(callback); }

    // Enters the folder's scope, loads ".syncignore", scans the folder off the main thread and
    // watches it. Completes at once when already watching.
    QCoro::Task<void> startWatching();
    // Ends event delivery at once; the watcher's own teardown (its watches over the whole tree) runs on a worker.
    void stopWatching();

    // Moves the file at `relativePath` (which may come from a remote peer) to the Trash, after
    // recording the echo of the deletion. The path must lie strictly inside the folder: it passes
    // SafeFileAccess::pathProblem, and no symbolic link is anywhere on the way.
    // Throws std::filesystem::filesystem_error (the file system's error) otherwise or when the
    // move fails; nothing outside the folder is ever touched. Gives where the file went.
    QString deleteFile(const QString &relativePath);
    // The same for a folder, with all it holds: a file that takes the folder's place keeps what the folder held.
    QString deleteFolder(const QString &relativePath);

    // Applies one batch of watcher changes to the snapshot and reports the diff, once a worker has read the files
    // (after the batches before it and before those after it).
    void handleChanges(const std::vector<FileWatcher::Change> &changes);

    // Deleting a folder deletes its files first, the folder itself last: a deletion is known to be the user's only
    // once the deleting has stopped for a while and the folder is still there, as the same folder. Until then what
    // would follow from the deletions (removing files from the room) or write into the folder waits.
    //
    // How long after the last deletion (and after watching started) the deletions are taken as settled.
    double deletionSettleSeconds = 1.0;
    // Whether files were deleted less than deletionSettleSeconds ago (the application's own deletions aside).
    bool isSettlingDeletions() const { return m_settleTimer.isActive() && m_deletionsSeen; }
    // Whether the folder at the watched path is the one watching started on.
    bool rootInPlace() const;
    // Whether deletions reported so far may go to the room: they have settled, watching started more than
    // deletionSettleSeconds ago, and the folder is still in place.
    bool deletionsConfirmed() const { return !m_settleTimer.isActive() && rootInPlace(); }
    // Sends deletionsSettled once the deletions have settled, or deletionSettleSeconds from now when nothing is
    // settling: one who found the folder out of place waits for this to learn whether it came back.
    void awaitSettledDeletions();
    // Compares the whole folder with the snapshot and reports the difference as one diff, after the batches that
    // came before. The watcher asks for this when the kernel dropped events.
    void rescan();

signals:
    void snapshotChanged();
    // Sent with snapshotChanged after a watcher batch: the paths (relative to the folder) whose entries it may have
    // changed, those it named and those it added, changed or removed. When the whole snapshot is replaced,
    // snapshotReplaced is sent instead.
    void snapshotEntriesUpdated(const std::vector<std::string> &relativePaths);
    void snapshotReplaced();
    void isWatchingChanged();
    void syncIgnoreChanged();
    void watcherChanged();
    void isAccessingSecurityScopeChanged();
    // The deletions settled: deletionsConfirmed() tells whether they may go. A folder found out of place then is
    // reported through onRootChanged as well.
    void deletionsSettled();

private:
    QString moveToTrash(const QString &relativePath, bool folder);
    // A batch that arrived while a full scan was running; applied once the scan is installed.
    struct HeldBatch {
        std::vector<std::string> paths;
        bool isEcho = false;
    };

    struct Counts {
        std::int64_t files = 0;
        std::int64_t bytes = 0;
    };

    // A full scan and its counts.
    struct Scanned {
        std::shared_ptr<FileTreeSnapshot> snapshot;
        Counts counts;
    };

    // A rescan compared with the snapshot it is to replace, on the worker: what changed (less the echoes), and the
    // new snapshot, or none when the snapshot is kept (the folder is gone).
    struct Rescanned {
        std::shared_ptr<FileTreeSnapshot> snapshot;
        Counts counts;
        FileTreeSnapshot::Diff diff;
    };

    // A batch read on the worker, for the main thread to merge.
    struct ReadBatch {
        std::vector<std::string> paths; // those named, less those a folder named with them covers
        bool isEcho = false;
        // One of the slices a large batch is merged in, not its last: the batch is not merged yet.
        bool partOnly = false;
        // Set when the folder itself was gone or replaced before or while the batch was read: nothing is merged.
        bool rootMoved = false;
        // The rules the batch loaded, when it named the ignore file.
        std::shared_ptr<const SyncIgnore> rules;
        FileTreeSnapshot::Examined examined;
    };
    struct BatchReader;

    // Where the watcher's thread posts its batches. Closed (no target) before the watcher is let go, so nothing is
    // posted to a manager that stopped or is gone while the watcher winds down on a worker.
    struct Delivery {
        std::mutex lock;
        ProjectFileManager *target = nullptr;
    };

    // Whether the watcher's start, which runs on a worker thread, may still happen; the manager withdraws it under
    // the lock before stopping the watcher, so no start can come after a stop.
    struct WatcherStart {
        std::mutex lock;
        bool withdrawn = false;
    };

    void startWatcher();
    // Closes the watcher's delivery and hands the watcher to a worker, which withdraws its start and stops it.
    void retireWatcher();
    // The scan on a worker thread; `watcher`, when given, is started there first (its watches cover the whole tree,
    // which takes a while in a large folder), so a change during the scan is still seen.
    QFuture<Scanned> scanInBackground(std::shared_ptr<FileWatcher> watcher, std::shared_ptr<WatcherStart> start) const;
    // The rescan's scan and its comparison with the snapshot, both on a worker.
    QFuture<Rescanned> rescanInBackground() const;
    // Hands the batch to the reader, or holds it back while a scan is in flight or due. `knownHashes`: see
    // FileTreeSnapshot::update. A batch held back during a scan reads its files again.
    void applyBatch(std::vector<std::string> paths, bool isEcho,
                    std::unordered_map<std::string, std::string> knownHashes = {});
    void mergeBatch(ReadBatch batch);
    // Runs `action` once every batch handed to the reader so far has been merged: what the watcher reported after a
    // batch (the folder's own move, lost events) is dealt with after it.
    void afterPendingBatches(std::function<void()> action);
    void installRescan(Rescanned rescanned);
    void applyHeldBatches();
    // `counts` are the new snapshot's, when known; otherwise they are counted when next asked for.
    void setSnapshot(std::shared_ptr<FileTreeSnapshot> snapshot, std::optional<Counts> counts);
    const Counts &counts() const;
    void setWatching(bool watching);
    // Files are being deleted (or the folder itself is going): the settling starts over.
    void noteDeletions();
    void deletionsSettle();
    int settleMilliseconds() const;
    void setAccessingSecurityScope(bool accessing);
    std::string rootPath() const;
    std::string syncIgnorePath() const;
    void loadRules();

    // Never null. Shared with a rescan's worker, which compares it with what it found: it is not changed in place
    // while a scan is in flight (batches are held back then), only replaced.
    std::shared_ptr<FileTreeSnapshot> m_snapshot = std::make_shared<FileTreeSnapshot>();
    mutable std::optional<Counts> m_counts = Counts{};
    bool m_isWatching = false;
    FileTreeChangedCallback m_onFileTreeChanged;
    RootChangedCallback m_onRootChanged;
    const QUuid m_projectID;
    const QUrl m_rootURL;
    std::shared_ptr<const SyncIgnore> m_syncIgnore;
    std::shared_ptr<FileWatcher> m_watcher;
    std::shared_ptr<WatcherStart> m_watcherStart;
    std::shared_ptr<Delivery> m_delivery;
    const std::shared_ptr<EchoDampener> m_echoDampener;
    bool m_isAccessingSecurityScope = false;

    // The watched folder's identity, taken when watching starts: device, inode and, where the file system keeps
    // it, birth time (a folder made right after the old one was deleted may get its inode number). A batch is merged
    // only when the folder at rootPath() was this one before and after it was read.
    struct RootIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t birthSeconds = 0;
        std::uint32_t birthNanoseconds = 0;
        bool operator==(const RootIdentity &) const = default;
    };
    static std::optional<RootIdentity> identityOf(const std::string &path);
    std::optional<RootIdentity> m_rootIdentity;
    // Runs for deletionSettleSeconds after watching starts and after each deletion.
    QTimer m_settleTimer;
    bool m_deletionsSeen = false;
    bool m_rootLossReported = false;
    bool m_scanInFlight = false;
    bool m_rescanRequested = false;
    // A rescan waits for the batches being read to be merged; batches that come meanwhile are held back for it.
    bool m_rescanDeferred = false;
    std::vector<HeldBatch> m_heldBatches;
    // Batches read during a scan, which go before those that came during it.
    std::size_t m_heldReadBatches = 0;
    const std::shared_ptr<BatchReader> m_reader;
    // Where the reader posts what it read; closed when the manager goes.
    const std::shared_ptr<Delivery> m_readDelivery;
    std::uint64_t m_batchesSent = 0;
    std::uint64_t m_batchesMerged = 0;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> m_afterBatches;
};

} // namespace velkari
