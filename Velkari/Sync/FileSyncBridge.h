#pragma once

#include "SyncDecision.h"
#include "SyncJournal.h"

#include <NotSyncedFile.h>
#include <file_tree/FileTreeSnapshot.h>

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velkari {

class ProjectFileManager;
class SyncService;

// The mirror between one project folder and its shared document: "meta" holds each file's metadata JSON and
// "content" its bytes (text, or "base64:" and base64), both keyed by the file's relative path. Main thread only.
//
// What each path needs is decided by SyncDecision from the sync journal (for every path, the version last known to
// be the same on both sides, and the document items that held it), the local file and the room's entry; the bridge
// gathers those inputs and performs the action. A room version that replaces the agreed one is newer only when its
// writer knew the agreed item; otherwise the two are concurrent and the losing version, local or the room's, goes
// to the Trash before it is replaced, and the conflict is reported. A room whose server was put back from an older
// copy of its data holds again entries that this computer had seen replaced or deleted: the version agreed on since,
// or the deletion, is sent again as an ordinary write, with no conflict (see roomWentBack). Writes, renames and
// deletions that fail are reported, counted, and tried again with every pass and on a timer until they succeed.
//
// A file is gone when anything else takes its place (a folder, a FIFO, a file above it). A file and a folder of one
// name never both stay: the folder wins, and the file, on whichever side, is kept in the Trash like any losing
// version and removed from the room.
//
// The passes are in FileSyncBridge.cpp; what they use is in files by concern: deciding (FileSyncBridgeDecide),
// reading the room (FileSyncBridgeRoom), writing downloads (FileSyncBridgeDownload), uploading
// (FileSyncBridgeUpload), the journal with the records of the bridge's own writes (FileSyncBridgeJournal), the
// files the room does not get (FileSyncBridgeNotSynced) and paths that change kind (FileSyncBridgeKinds).
class FileSyncBridge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(velkari::NotSyncedFiles notSyncedFiles READ notSyncedFiles NOTIFY notSyncedFilesChanged)
public:
    static constexpr std::int64_t maxFileSyncSize = 25'165'824;
    // No update carries more file content than this (one larger file travels alone). Other clients of a room accept
    // frames of 16 MiB; updates stay well below, because the content of one is held several times over while it is
    // encoded and handed to the socket.
    static constexpr std::int64_t maxBatchContentBytes = 512 * 1024;
    // Nor more files than this: writing an update into the document and onto the socket happens on the window's
    // thread, one update per turn of its event loop, and costs about the same per small file as per 4 KiB of content.
    static constexpr size_t maxBatchFiles = 128;

    // A write or deletion the bridge is about to make because of remote data. Only the change that matches it (the
    // same content, or the deletion) is left out of the next push, and only until the echo record lapses.
    struct RemoteWrite {
        std::string contentHash; // "" for a deletion
        std::chrono::steady_clock::time_point expiry;
        // What the last look at the path found, which tells when to look again (see applyRemoteUpdate).
        enum class Seen {
            unsettled,       // looked at with every pass
            awaitingWatcher, // on disk, not in the snapshot yet
            agreeing,        // the snapshot holds the agreed version
        };
        Seen seen = Seen::unsettled;
        // Unless the snapshot's entry changes first, when a pass looks at the record again (max: with every pass).
        std::chrono::steady_clock::time_point lookAgainAt = std::chrono::steady_clock::time_point::max();
    };

    // How far a pass that moves files between the folder and the room has got.
    struct Progress {
        enum class Direction { upload, download };
        Direction direction = Direction::upload;
        std::int64_t filesDone = 0;
        std::int64_t filesTotal = 0;
        std::int64_t bytesDone = 0;
        std::int64_t bytesTotal = 0;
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
    std::unordered_map<std::string, RemoteWrite> remoteWriteInProgress;
    std::function<void()> onSyncStarted;
    std::function<void()> onSyncCompleted;
    // Changes made in the folder here reached the room (a push, or the upload of an initial sync): the local user
    // edited. A pass that only wrote the room's changes into the folder, or found nothing of its own to send, does
    // not call it.
    std::function<void()> onLocalChangesSent;

    void performInitialSync();
    void pushLocalChanges(const FileTreeSnapshot::Diff &diff);
    // Reconciles every path of the room, the folder and the journal.
    void applyRemoteChanges();
    // After a remote update: reconciles the paths updates changed since the last pass, with those whose write
    // failed or that the bridge wrote moments ago. Before the first initial sync, the same as applyRemoteChanges.
    void applyRemoteUpdate();

    const SyncJournal &journal() const { return *journal_; }

    // Writes, renames and deletions in the folder that failed and wait to be tried again.
    int failedOperationCount() const { return int(failed_.size()); }
    // Local changes known to the bridge that have not reached the room yet, an upload in progress included.
    bool hasUnsentChanges() const { return !pendingUpserts_.empty() || !pendingRemovals_.empty() || upload_; }
    // Whether an upload is in progress; it may be waiting for the socket to drain.
    bool isUploading() const { return upload_ != nullptr; }
    // How long after a failed operation it is tried again (also when no pass comes meanwhile).
    std::chrono::milliseconds retryInterval{10'000};
    // Whether the current connection has had its initial sync.
    bool hasSyncedThisConnection() const { return syncedThisConnection_; }

    // The folder's files that the room does not get (see NotSyncedFile), as the passes and the changes met them:
    // each file over the size limit or unreadable when it was last looked at, unless the room holds that very
    // version, and each file or folder of a name the room cannot carry (FileTreeSnapshot::unsupportedNames). A file
    // leaves the list once it fits and is readable again, is renamed to a name the room carries, or is gone.
    const NotSyncedFiles &notSyncedFiles() const { return notSyncedList_; }
    // Why a file the folder holds is kept from the room, or nothing when it can go.
    static std::optional<NotSyncedFile::Reason> notSyncedReason(const FileMetadata &local);

signals:
    // A version lost against one it did not know about; it was kept at `keptAt` (in the Trash) before being replaced.
    void conflictDetected(const QString &path, const QString &keptAt);
    // A write, rename or deletion in the folder failed; it is tried again later.
    void writeFailed(const QString &path, const QString &reason);
    // failedOperationCount() or hasUnsentChanges() changed.
    void pendingStateChanged();
    // A pass that uploads or downloads files reports before each file and once at its end (all done). It is sent
    // from inside the pass, so a listener (connected directly) sees a long pass while it runs.
    void progressed(const velkari::FileSyncBridge::Progress &progress);
    // notSyncedFiles() changed; sent once for all the changes of one turn of the event loop.
    void notSyncedFilesChanged();

private:
    struct Upsert {
        std::string path;
        std::string metaJSON;
        std::string content;
        std::string contentHash;
    };
    struct Sent {
        std::string path;
        std::string contentHash;
    };
    // Counts a pass's files for `progressed`; costs nothing when nobody listens.
    class ProgressReport
    {
    public:
        ProgressReport(FileSyncBridge &bridge, Progress::Direction direction, size_t files,
                       const std::function<std::int64_t(size_t)> &sizeOf);
        // Before each file, in the order the sizes were given.
        void next();
        void finish();

    private:
        FileSyncBridge &bridge_;
        std::function<std::int64_t(size_t)> sizeOf_;
        Progress progress_;
        bool listening_ = false;
    };

    // What is on disk under a path right now, which may be ahead of the snapshot (the watcher reports with a delay).
    struct OnDisk {
        // A file, or what may be one but cannot be looked at (no permission, a link on the way).
        bool exists = false;
        std::optional<std::string> hash; // nullopt when something exists but cannot be read as a regular file
        // What holds the path that is no file: nothing of the room's is there, yet nothing can be written before it
        // goes. A file above the path leaves it free: the path goes with that file.
        enum class Blocker { none, folder, other } blocker = Blocker::none;
    };

    // Everything a pass knows about one path, read once.
    struct PathState {
        std::string path;
        SyncDecision::Inputs inputs;
        SyncDecision::Decision decision;
        bool unreadableRoomEntry = false;
        // The size the room's "meta" entry gives, or 0.
        std::int64_t roomSize = 0;
    };

    // What a pass is to do about its paths.
    struct Plan {
        std::vector<FileMetadata> uploads;
        std::vector<FileMetadata> concurrentUploads; // see keepRoomThenUpload
        std::vector<PathState> downloads;
        std::vector<PathState> deletions;
        // Files that meet a folder of the same name (see settleFilesMeetingFolders).
        std::vector<PathState> filesMeetingFolders;
        // Visits the pass's paths below a folder (given with its trailing slash) until `visit` says true; not set
        // when the pass knows no such paths.
        std::function<void(const std::string &folder, const std::function<bool(const std::string &)> &visit)>
            visitBelow;
    };
    // Decides each of `paths` (`remote` holds the room's "meta" value and `local` the snapshot's entry of those that
    // have one) and sorts them by what they need. What needs nothing is recorded in the journal as it is; local
    // deletions the room has not had are kept in pendingRemovals_. When `meetingRoom` (the initial sync), the later
    // modification wins where both sides changed, and an empty room or an empty folder is not taken for one whose
    // files were all deleted.
    Plan decide(const std::set<std::string> &paths, const std::map<std::string, std::string> &remote,
                const std::map<std::string, FileMetadata> &local, bool meetingRoom);
    // The same for one path, into `plan`, given its room's "meta" value and snapshot entry (null where there is
    // none); `roomEmpty` and `folderEmpty` say whether the room or the folder held no file at all.
    void decideInto(Plan &plan, const std::string &path, const std::string *remoteJSON, const FileMetadata *local,
                    bool meetingRoom, bool roomEmpty, bool folderEmpty);
    // A file and a folder of one name cannot both be: where the pass holds, below a path, a file of either side that
    // stays (see fileStays), the folder wins and the file that stays under the path itself loses, whichever side it
    // is on: every peer decides the same from the room. The file's state goes to `plan`, nothing else about the
    // path is done, and true is given. A file that goes (the room or this side deleted it) meets nothing.
    bool fileMeetsFolder(Plan &plan, PathState &state);
    // Whether a file of the room or a syncable one of the folder is at `path` after the pass: not one deleted on
    // either side.
    bool fileStays(const std::string &path);
    // Adds to `paths` the paths above them that the room, the folder or the journal holds as files: a pass that
    // writes a path below a file decides that file too.
    void addFilesAbove(std::set<std::string> &paths) const;
    // Whether the removal of a folder's file where `path` goes, or of a file where its folder goes, waits to be sent:
    // `path` goes with it, or the room would hold both kinds for a while and the file would lose.
    bool waitsForRemovalOfOtherKind(const std::string &path) const;
    // Each losing file is kept, the local one in the Trash and the room's version (when it is another) copied there,
    // reported as a conflict, and removed from the room; then the folder's files can be written.
    void settleFilesMeetingFolders(const std::vector<PathState> &files);
    // The deletions whose paths a download needs: a deleted file where the download's folder goes, or one below
    // where the downloaded file goes. They are done before the downloads.
    static std::set<std::string> deletionsInTheWay(const std::vector<PathState> &deletions,
                                                   const std::vector<PathState> &downloads);
    // A download found something that is not a file at its path: a folder that holds no file of the project goes
    // to the Trash (reported like any local version replaced), anything else is a failed write. True when the path
    // is free.
    bool clearWayFor(const std::string &path, OnDisk::Blocker blocker);
    // Copies `bytes`, the room's version of `path`, into the Trash; where it went, or nullopt (reported).
    std::optional<QString> keepInTrash(const std::string &path, const std::string &bytes);
    // Writes the room's version of `downloads` and trashes the files of `deletions` (the room deleted them), or
    // renames a file where the room moved it. Gives how many files were written and deleted.
    std::pair<int, int> download(std::vector<PathState> downloads, const std::vector<PathState> &deletions);
    // The pass behind applyRemoteChanges and applyRemoteUpdate, over `paths`; `remote` holds the room's "meta"
    // value and `local` the snapshot's entry of each of them that has one.
    void remotePass(const std::set<std::string> &paths, const std::map<std::string, std::string> &remote,
                    const std::map<std::string, FileMetadata> &local);
    // applyRemoteUpdate's pass over `paths`, which the room changed.
    void remotePassOver(std::set<std::string> paths);

    // The initial sync of a large folder or room spans several turns of the event loop (see continueInitialSync).
    struct InitialSync;
    std::unique_ptr<InitialSync> initialSync_;
    // Goes on with the initial sync in progress for one turn of the event loop: decides a slice of the paths, or
    // writes a slice of the downloads, and so on; the next turn goes on from there. Meanwhile remote updates stay in
    // the document and local changes wait (see pushLocalChanges); the paths the room changed meanwhile are decided
    // again once it ends, and none of them is uploaded as decided before.
    void continueInitialSync();
    // Drops the initial sync in progress, if any (the connection ended, or a new one starts).
    void dropInitialSync();
    bool isSafeKey(const std::string &key);
    OnDisk onDisk(const std::string &path) const;
    // The decision for a path, from the journal, the local entry (the snapshot's, or the disk when the snapshot has
    // none yet) and the room's "meta" value (null when it has none).
    PathState assess(const std::string &path, const FileMetadata *local, const std::string *remoteJSON,
                     bool laterModificationWins);
    SyncJournal::Items roomItems(const std::string &path) const;
    void agree(const std::string &path, const std::string &hash);
    // The conflict's local or room version lost; kept at `keptAt`.
    void reportConflict(const std::string &path, const QString &keptAt, const char *whose);
    void reportFailure(const std::string &path, const std::string &what, const std::string &reason);
    void clearFailure(const std::string &path);
    void notePendingState();
    // The room's bytes of a path, or nullopt (logged when `logFailures`) when there are none to write.
    std::optional<std::string> roomBytes(const std::string &path, bool logFailures) const;
    // The same into `bytes`, whose storage a pass reuses from file to file; false where the above gives nullopt.
    bool roomBytes(const std::string &path, bool logFailures, std::string &bytes) const;
    // Writes the local version into the room as concurrent with the room's (which it did not know), after keeping a
    // copy of the room's version in the Trash. When the room's version still wins, the local one goes to the Trash
    // and the room's is written instead. True when the local version is the room's now.
    bool keepRoomThenUpload(const std::string &path, const FileMetadata &local);
    // Files the room deleted at one path and holds again at another with the same content: renamed, not trashed.
    std::set<std::string> moveRenamedFiles(const std::vector<PathState> &deletions,
                                           const std::vector<PathState> &downloads);
    void removeFoldersLeftEmpty(const std::string &path);
    void scheduleRetry();
    // Whether the room removed the file: its "meta" entry existed and is gone. A path the room never had is not a
    // deletion: an upload of it that was cut off with the connection before reaching the room looks the same in
    // the journal.
    bool roomRemoved(const std::string &path) const;
    // Whether the room went back for the path (see SyncDecision::Inputs::roomWentBack): its server lost the version
    // the journal agreed on, and holds (or deleted, when not `present`) an entry this computer had seen before; or it
    // holds again the very entry whose deletion both sides agreed on. Decided from what this computer had seen of the
    // room, so that a change someone made after the room went back still meets the conflict rules.
    bool roomWentBack(const std::string &path, bool present);
    // Set once a version the journal agreed on is found missing from the room: this session's document started
    // from a room that went back, and what it holds is not added to what this computer had seen of the room (a
    // path decided only later would take a change made after that for an older one).
    bool roomLostAgreed_ = false;
    // What the document holds of each writer.
    SyncJournal::RoomState documentState() const;
    // Adds `state` to what this computer has seen of the room (see SyncJournal::noteRoomState): only what every path
    // has been decided with (and carried out) since, so that what the journal agrees on is never older than it.
    void noteRoomState(const SyncJournal::RoomState &state);
    // Removes the path's journal entry once the room's entry is deleted (by either side), remembering that entry.
    void forgetDeleted(const std::string &path);
    // Whether the room's document holds these very bytes under the path, content and all.
    bool roomHolds(const std::string &path, const std::string &contentHash) const;
    // Why a file could not be read for an upload: what is worth logging, and whether the file is one the room does not
    // get (a file that vanished since it was listed is not).
    struct ReadFailure {
        std::string message;
        std::optional<NotSyncedFile::Reason> reason;
        std::int64_t size = 0;
    };
    // Reads a file below `root` as it is now and describes exactly the bytes read. `bytes` is where the file is
    // read, reused from one file to the next. Touches nothing of the bridge, so a worker thread may call it; why a
    // file could not be read goes to `failure`.
    static std::optional<Upsert> readUpsert(const std::filesystem::path &root, const FileMetadata &metadata,
                                            std::string &bytes, ReadFailure &failure);
    struct UploadOptions {
        bool logFailures = false;
        // onSyncStarted is called before anything is sent.
        bool announce = false;
        // Written as by someone who knew only the agreed version, and not recorded as agreed (see
        // keepRoomThenUpload); never stops for the socket.
        bool concurrent = false;
    };
    class Upload;
    // Reads the files in order and sends them in updates of at most maxBatchContentBytes of content each (a larger
    // file travels alone). A long list is read ahead on a worker thread while the batches before are written into
    // the document and sent, so besides the document at most a few updates' worth of content is held. Files the
    // room holds byte for byte already are not sent again. The removals go with the first update. What is written
    // into the document is recorded in the journal as agreed at once.
    // One update goes per turn of the event loop: the upload stops between two updates and goes on from the event
    // loop at once, or once the socket has drained when it holds as much as it may; `done` is called with what was
    // sent once the last update has gone (at once when everything went in one update), and never when the upload is
    // cut off. One upload runs at a time: local changes
    // that come meanwhile wait for it (see pushLocalChanges).
    void startUpload(std::vector<FileMetadata> files, std::vector<std::string> removals, UploadOptions options,
                     std::function<void(const std::vector<Sent> &)> done);
    void continueUpload();
    // Ends the upload in progress where it stands, without calling its `done` (the connection ended, or a new
    // initial sync decides every path again).
    void cutOffUpload();
    // Sends one file as a write concurrent with the room's entry (see keepRoomThenUpload), at once.
    std::optional<Sent> uploadConcurrently(const FileMetadata &file);
    std::unique_ptr<Upload> upload_;
    std::function<void(const std::vector<Sent> &)> uploadDone_;
    // Writes remote content into the folder. What is on disk is replaced only when it is the remote content itself
    // or `agreedHash` (the journal's version); anything else goes to the Trash first. The journal records `items`
    // (the room's items the bytes were read from) as agreed when given, else the room's items now.
    bool writeRemoteFile(const std::string &path, const std::string &bytes, const std::string &remoteHash,
                         const std::optional<std::string> &agreedHash, const SyncJournal::Items *items = nullptr);
    // What follows a write of remote content, done or failed: the records, the journal, the failure reported.
    bool finishRemoteWrite(const std::string &path, const std::string &remoteHash, std::error_code error,
                           const SyncJournal::Items *items = nullptr);
    // Writes the room's content of the downloads (a long list on worker threads, waited for); gives how many were
    // written. `progress` is told before each file.
    int writeDownloads(std::span<const PathState> downloads, ProgressReport &progress);
    // Downloads read out of the document and handed to the writer threads, which share nothing else with the bridge,
    // so that a batch may outlive it.
    struct WriteBatch;
    // Reads the room's content of the first downloads into a batch for the writer threads, as many as make a batch
    // (`taken` says how many); null when none could be read. `progress` is told before each file.
    std::shared_ptr<WriteBatch> readWriteBatch(std::span<const PathState> downloads, ProgressReport &progress,
                                               size_t &taken);
    // Hands a batch to the writer threads; `writing_` holds it until finishWriting. Nothing else may be written
    // meanwhile.
    void startWriting(std::shared_ptr<WriteBatch> batch);
    // Once the threads are done with `writing_`: the records of its writes, the journal, the failures.
    struct WritingFinished {
        int written = 0;
        size_t files = 0;
        // Whether the batch was cut off (its pass has ended).
        bool cutOff = false;
    };
    WritingFinished finishWriting();
    // Whether `writing_` is being written.
    bool writersBusy() const;
    // The threads leave the files of `writing_` they have not started; what they wrote is finished when they are done.
    void cutOffWriting();
    // The threads are done with `writing_`: the initial sync that waits for them goes on, and a batch that was cut
    // off is finished.
    void writersDone();
    QThreadPool *writers_ = nullptr;
    std::shared_ptr<WriteBatch> writing_;
    // Tells the initial sync in progress when the threads are done with `writing_`, or finishes a batch whose pass
    // was dropped.
    QFutureWatcher<void> *writingWatcher_ = nullptr;
    // Trashes a file the room deleted, provided the disk still holds the version both sides agreed on; a file
    // edited since is kept and sent again. True when the file was trashed.
    bool trashRemotelyDeleted(const std::string &path, const std::string &agreedHash);
    // Moves a local file to the Trash; gives where it went, or nullopt (reported) on failure.
    std::optional<QString> trashLocalFile(const std::string &path, const char *reason);
    void markRemoteWrite(const std::string &path, const std::string &hash);
    bool consumeRemoteWrite(const std::string &path, const std::string &hash);
    std::string absolutePath(const std::string &relativePath) const;
    void schedulePendingPush();
    // While the user is deleting files, or the folder is not in its place, nothing is written into it: the files may
    // be going with the folder itself. True when the caller is to wait (for afterDeletionsSettled).
    bool folderUnsettled();
    // Goes on with what waited for the deletions to settle; drops it, and the deletions, when the folder is gone or
    // another one is at its path.
    void afterDeletionsSettled();
    // What waits for the deletions to settle.
    bool remoteUpdateWaits_ = false;
    bool remoteChangesWait_ = false;
    bool initialSyncWaits_ = false;
    bool initialSyncStepWaits_ = false;

    std::shared_ptr<SyncJournal> journal_;
    // The paths of remoteWriteInProgress that the next update's pass looks at (see applyRemoteUpdate); a path whose
    // record is gone leaves when it is met.
    std::unordered_set<std::string> recordsToLook_;
    // The other records, by their lookAgainAt, earliest first. An entry whose record has another time by now is
    // passed over.
    using LookLater = std::pair<std::chrono::steady_clock::time_point, std::string>;
    struct LookLaterQueue : std::priority_queue<LookLater, std::vector<LookLater>, std::greater<>> {
        void reserve(size_t count) { c.reserve(count); }
    };
    LookLaterQueue recordsToLookLater_;
    // Makes room for the records of `count` more writes at once: growing the lists of a large download's records
    // moves all of them, in one turn.
    void reserveRecords(size_t count);
    // The snapshot's entries of these paths may have changed: their records are looked at with the next pass, started
    // at once when one of them no longer agrees with the journal.
    void lookAgainAt(const std::vector<std::string> &paths);
    void lookAgainAtNow(std::span<const std::string> paths);
    // Paths of a large batch of snapshot changes that lookAgainAt has yet to look at.
    std::vector<std::string> snapshotChanged_;
    bool lookAgainScheduled_ = false;
    // Before a pass after a remote update: adds to `paths` those of recordsToLook_ that need a look by the pass, and
    // moves the others to recordsToLookLater_ or drops them.
    void lookAtRecords(std::set<std::string> &paths);
    void lookAgainAtAll();
    // Takes the records whose time has come off recordsToLookLater_ (on a timer, not in a pass): drops those that
    // agree and have settled, and leaves the others to the next pass, which it starts: a room that stays quiet sends
    // no update to start one, and a file deleted before the watcher reported its write is noticed only there.
    void lookLater();
    void schedulePassForRecords();
    bool recordsPassScheduled_ = false;
    void scheduleLookLater();
    // Whether the snapshot and the journal say the same of a path: one hash in both, or the path in neither.
    bool snapshotAgrees(const std::string &path) const;
    // How long a record that agrees is kept once it has lapsed.
    std::chrono::steady_clock::duration settleTime() const;
    QTimer *lookLaterTimer_ = nullptr;
    std::set<std::string> refusedKeys_;
    // Local changes that met a remote pass in progress, or that a remote pass found unsent: pushed after it.
    std::set<std::string> pendingUpserts_;
    std::set<std::string> pendingRemovals_;
    bool pushScheduled_ = false;
    // Whether the current connection has had its initial sync. Before it the document is not yet the room's
    // (or not yet reconciled with the folder), and a push could replace a collaborator's newer version in the
    // room without the conflict rules ever seeing it; such pushes wait for the initial sync.
    bool syncedThisConnection_ = false;
    // Failed operations by path, with the reason.
    std::map<std::string, std::string> failed_;
    // The failures of the previous pass: one that persists is not reported again.
    std::map<std::string, std::string> failedBefore_;
    QTimer *retryTimer_ = nullptr;
    int lastFailedCount_ = 0;
    bool lastUnsent_ = false;

    // The snapshot's entry of `path` (null when it has none) was looked at: the path joins or leaves the files the
    // room does not get.
    void noteLocal(const std::string &path, const FileMetadata *local);
    // A read for an upload found the file too large or unreadable.
    void noteNotSynced(const std::string &path, std::int64_t size, NotSyncedFile::Reason reason);
    void noteNotSynced(const std::string &path, QString shown, std::int64_t size, NotSyncedFile::Reason reason);
    // The path is not (or no longer) among the files the room does not get.
    void noteSyncable(const std::string &path);
    // Drops the paths the snapshot no longer holds.
    void forgetNotSyncedGone();
    // Follows the snapshot's unsupported names; they cost nothing to follow while there are none.
    void noteUnsupportedNames();
    void publishNotSynced();
    std::map<std::string, NotSyncedFile> notSynced_;
    NotSyncedFiles notSyncedList_;
    bool notSyncedPublishScheduled_ = false;
};

} // namespace velkari
