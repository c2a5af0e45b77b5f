#include "ProjectFileManager.h"

#include "SafeFileAccess.h"
#include "SecurityScope.h"
#include "Trash.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QMetaMethod>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

Q_LOGGING_CATEGORY(lcFiles, "velkari.files")

namespace velkari {

namespace {

constexpr double echoTimeToLive = 5.0;
constexpr double watcherLatency = 0.5;
// How many paths of the application's own writes are merged into the snapshot in one turn of the main thread.
constexpr size_t echoMergeSlice = 1024;

[[noreturn]] void refusePath(const QString &relativePath, const char *why, std::errc code)
{
    throw std::filesystem::filesystem_error(std::string("Refusing to delete ") + why,
                                            std::filesystem::path(relativePath.toStdString()),
                                            std::make_error_code(code));
}

// Whether a batch deletes something. (Renames are left to the merge, which tells a file moved out of the folder
// from an editor saving through a temporary file.)
bool removesAny(const std::vector<FileWatcher::Change> &changes)
{
    return std::any_of(changes.begin(), changes.end(), [](const FileWatcher::Change &change) {
        return change.kind == FileWatcher::ChangeKind::deleted;
    });
}

std::vector<std::string> pathsOf(const std::vector<FileWatcher::Change> &changes)
{
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const FileWatcher::Change &change : changes)
        paths.push_back(change.path);
    return paths;
}

// What the watcher found in the files it took for echoes: the snapshot takes it rather than reading them again.
std::unordered_map<std::string, std::string> echoHashesOf(const std::vector<FileWatcher::Change> &changes)
{
    std::unordered_map<std::string, std::string> hashes;
    hashes.reserve(changes.size());
    for (const FileWatcher::Change &change : changes) {
        if (!change.echoHash.empty() && !change.isDirectory)
            hashes.emplace(change.path, change.echoHash);
    }
    return hashes;
}

// The update of a folder's path reconciles everything below it (a new folder is walked, a gone
// one takes its entries along), and the watcher reports the contents of a new folder as well:
// without this, every file of a folder moved in would be hashed twice on the main thread.
void dropPathsCoveredByAncestors(std::vector<std::string> &paths, const std::string &root)
{
    if (paths.size() < 2)
        return;
    const std::unordered_set<std::string> reported(paths.begin(), paths.end());
    std::erase_if(paths, [&](const std::string &path) {
        for (auto slash = path.rfind('/'); slash != std::string::npos && slash > root.size();
             slash = path.rfind('/', slash - 1)) {
            if (reported.count(path.substr(0, slash)))
                return true;
        }
        return false;
    });
}

// Freeing a large folder's snapshot takes about as long as walking it did: a worker does it, not the window's thread.
// Without a running application (a program winding down) there is no worker to hand it to.
template <typename T> void releaseOffThread(T value)
{
    QThreadPool *pool = QCoreApplication::instance() ? QThreadPool::globalInstance() : nullptr;
    if (!pool)
        return;
    pool->start([held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); });
}

} // namespace

// Reads the batches one after the other, in the order they were handed over, on the thread pool. It keeps the rules a
// batch is read with: a batch that names the ignore file loads them anew for itself and the batches after it.
struct ProjectFileManager::BatchReader {
    std::mutex lock;
    std::shared_ptr<const SyncIgnore> rules;
    std::deque<std::function<void(BatchReader &)>> jobs;
    bool running = false;

    std::shared_ptr<const SyncIgnore> currentRules()
    {
        const std::lock_guard guard(lock);
        return rules;
    }
    void setRules(std::shared_ptr<const SyncIgnore> loaded)
    {
        const std::lock_guard guard(lock);
        rules = std::move(loaded);
    }

    static void post(const std::shared_ptr<BatchReader> &reader, std::function<void(BatchReader &)> job)
    {
        QThreadPool *pool = QCoreApplication::instance() ? QThreadPool::globalInstance() : nullptr;
        if (!pool) {
            job(*reader);
            return;
        }
        {
            const std::lock_guard guard(reader->lock);
            reader->jobs.push_back(std::move(job));
            if (reader->running)
                return;
            reader->running = true;
        }
        pool->start([reader] {
            for (;;) {
                std::function<void(BatchReader &)> next;
                {
                    const std::lock_guard guard(reader->lock);
                    if (reader->jobs.empty()) {
                        reader->running = false;
                        return;
                    }
                    next = std::move(reader->jobs.front());
                    reader->jobs.pop_front();
                }
                next(*reader);
            }
        });
    }
};

ProjectFileManager::ProjectFileManager(const QUuid &projectID, const QUrl &rootURL, QObject *parent)
    : QObject(parent), m_projectID(projectID), m_rootURL(rootURL),
      m_syncIgnore(std::make_shared<const SyncIgnore>(std::vector<std::string>{})),
      m_echoDampener(std::make_shared<EchoDampener>(echoTimeToLive)), m_reader(std::make_shared<BatchReader>()),
      m_readDelivery(std::make_shared<Delivery>())
{
    m_reader->setRules(m_syncIgnore);
    m_readDelivery->target = this;
    m_settleTimer.setSingleShot(true);
    connect(&m_settleTimer, &QTimer::timeout, this, &ProjectFileManager::deletionsSettle);
}

ProjectFileManager::~ProjectFileManager()
{
    // The watcher's thread and the batch reader post to this object: their deliveries are closed before anything
    // else goes.
    {
        const std::lock_guard guard(m_readDelivery->lock);
        m_readDelivery->target = nullptr;
    }
    retireWatcher();
    releaseOffThread(std::exchange(m_snapshot, std::make_shared<FileTreeSnapshot>()));
}

std::string ProjectFileManager::rootPath() const
{
    return FileTreeSnapshot::standardizedPath(m_rootURL.toLocalFile().toStdString());
}

std::string ProjectFileManager::syncIgnorePath() const
{
    return FileTreeSnapshot::standardizedPath(rootPath() + "/.syncignore");
}

void ProjectFileManager::loadRules()
{
    m_syncIgnore = std::make_shared<const SyncIgnore>(SyncIgnore::fromFile(std::filesystem::path(syncIgnorePath())));
    m_reader->setRules(m_syncIgnore);
    emit syncIgnoreChanged();
}

QCoro::Task<void> ProjectFileManager::startWatching()
{
    if (m_isWatching)
        co_return;
    // A start that is still scanning already holds the scope; entering twice would leak one.
    if (!m_isAccessingSecurityScope && SecurityScope::startAccessing(m_rootURL))
        setAccessingSecurityScope(true);
    loadRules();

    m_rootIdentity = identityOf(rootPath());
    m_rootLossReported = false;
    // What the first passes find missing (the folder scanned while it was being deleted) waits as deletions do.
    m_deletionsSeen = false;
    m_settleTimer.start(settleMilliseconds());

    // The watcher runs before the scan so that an edit made while the folder is being hashed is
    // not lost: its batches wait until the scan is installed and are then applied on top. Both run
    // on a worker thread: setting the watches over a large tree would hold up the window.
    m_scanInFlight = true;
    startWatcher();

    QPointer<ProjectFileManager> self(this);
    QFuture<Scanned> scan = scanInBackground(m_watcher, m_watcherStart);
    co_await QFuture<void>(scan);
    // Moved out, not copied: a copy of a large folder's snapshot, and its later destruction, would hold up the
    // window for as long as the walk took on its worker.
    Scanned scanned = scan.takeResult();
    if (!self) {
        releaseOffThread(std::move(scanned));
        co_return;
    }
    m_scanInFlight = false;
    setSnapshot(std::move(scanned.snapshot), scanned.counts);
    applyHeldBatches();
    if (m_rescanRequested) {
        m_rescanRequested = false;
        rescan();
    }
    // Stopped while the scan ran: the snapshot is kept, but nothing is being watched.
    if (m_watcher) {
        setWatching(true);
        if (!m_settleTimer.isActive() || !m_deletionsSeen)
            m_settleTimer.start(settleMilliseconds());
    }
}

QFuture<ProjectFileManager::Scanned> ProjectFileManager::scanInBackground(std::shared_ptr<FileWatcher> watcher,
                                                                          std::shared_ptr<WatcherStart> start) const
{
    // The rules are immutable and shared, so the scan can read them while the main thread goes on.
    return QtConcurrent::run([root = rootPath(), rules = m_syncIgnore, watcher, start] {
        if (watcher && start) {
            const std::lock_guard guard(start->lock);
            if (!start->withdrawn)
                watcher->start();
        }
        Scanned scanned;
        scanned.snapshot = std::make_shared<FileTreeSnapshot>(FileTreeSnapshot::scan(root, *rules));
        scanned.counts = {scanned.snapshot->fileCount(), scanned.snapshot->totalSize()};
        return scanned;
    });
}

void ProjectFileManager::startWatcher()
{
    auto delivery = std::make_shared<Delivery>();
    delivery->target = this;
    // The callbacks run on the watcher's thread and only post to this object, through the delivery: Qt drops what is
    // still queued once the object is gone, and the delivery is closed before that.
    auto post = [delivery](auto call) {
        const std::lock_guard guard(delivery->lock);
        if (ProjectFileManager *self = delivery->target)
            QMetaObject::invokeMethod(
                self, [self, call = std::move(call)]() mutable { call(self); }, Qt::QueuedConnection);
    };
    auto watcher = std::make_unique<FileWatcher>(
        rootPath(), watcherLatency, m_echoDampener,
        [post] {
            post([](ProjectFileManager *self) {
                // The folder going is the last of its deletion: what waits for the deletions waits from here on.
                self->noteDeletions();
                self->afterPendingBatches([self] {
                    if (self->m_onRootChanged)
                        self->m_onRootChanged();
                });
            });
        },
        // The lists are made here and handed on to the reader, which frees them: a batch of a large project's paths
        // is neither copied nor freed on the main thread.
        [post](const std::vector<FileWatcher::Change> &changes) {
            post([paths = pathsOf(changes), removing = removesAny(changes)](ProjectFileManager *self) mutable {
                // Known before the batch is read: what the bridge would do meanwhile waits from now on.
                if (removing)
                    self->noteDeletions();
                self->applyBatch(std::move(paths), false);
            });
        });
    watcher->setOnEchoSuppressed([post](const std::vector<FileWatcher::Change> &changes) {
        post([paths = pathsOf(changes), hashes = echoHashesOf(changes)](ProjectFileManager *self) mutable {
            self->applyBatch(std::move(paths), true, std::move(hashes));
        });
    });
    watcher->setOnRescanNeeded([post] { post([](ProjectFileManager *self) { self->rescan(); }); });
    watcher->setOnWarning(
        [](const std::string &line) { qCWarning(lcFiles).noquote() << QString::fromStdString(line); });
    m_watcher = std::move(watcher);
    m_watcherStart = std::make_shared<WatcherStart>();
    m_delivery = std::move(delivery);
    emit watcherChanged();
}

void ProjectFileManager::retireWatcher()
{
    if (m_delivery) {
        const std::lock_guard guard(m_delivery->lock);
        m_delivery->target = nullptr;
    }
    m_delivery.reset();
    if (!m_watcher)
        return;
    // Removing the watches of a large tree, and waiting for a start under way on the scan's worker, would hold up
    // the window; nothing of it concerns this object any more.
    auto retire = [watcher = std::exchange(m_watcher, {}), start = std::exchange(m_watcherStart, {})] {
        if (start) {
            const std::lock_guard guard(start->lock);
            start->withdrawn = true;
        }
        watcher->stop();
    };
    QThreadPool *pool = QCoreApplication::instance() ? QThreadPool::globalInstance() : nullptr;
    if (pool)
        pool->start(std::move(retire));
    else
        retire();
}

void ProjectFileManager::stopWatching()
{
    m_settleTimer.stop();
    m_deletionsSeen = false;
    if (m_watcher) {
        retireWatcher();
        emit watcherChanged();
    }
    setWatching(false);
    if (m_isAccessingSecurityScope) {
        SecurityScope::stopAccessing(m_rootURL);
        setAccessingSecurityScope(false);
    }
}

void ProjectFileManager::handleChanges(const std::vector<FileWatcher::Change> &changes)
{
    if (removesAny(changes))
        noteDeletions();
    applyBatch(pathsOf(changes), false);
}

int ProjectFileManager::settleMilliseconds() const
{
    return int(std::max(0.0, deletionSettleSeconds) * 1000.0);
}

bool ProjectFileManager::rootInPlace() const
{
    return m_rootIdentity && identityOf(rootPath()) == m_rootIdentity;
}

void ProjectFileManager::noteDeletions()
{
    m_deletionsSeen = true;
    m_settleTimer.start(settleMilliseconds());
}

void ProjectFileManager::awaitSettledDeletions()
{
    // A manager that stopped watching settles nothing: its folder is watched anew, or not at all.
    if (m_isWatching && !m_settleTimer.isActive())
        m_settleTimer.start(settleMilliseconds());
}

void ProjectFileManager::deletionsSettle()
{
    m_deletionsSeen = false;
    const bool lost = m_isWatching && !rootInPlace();
    emit deletionsSettled();
    // The watcher reports a folder deleted or moved as well, but a folder replaced by another at its path may look
    // like no change of the root to it.
    if (lost && !m_rootLossReported) {
        m_rootLossReported = true;
        afterPendingBatches([this] {
            if (m_onRootChanged)
                m_onRootChanged();
        });
    }
}

std::optional<ProjectFileManager::RootIdentity> ProjectFileManager::identityOf(const std::string &path)
{
    struct statx info {
    };
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return std::nullopt;
    RootIdentity identity{std::uint64_t(makedev(info.stx_dev_major, info.stx_dev_minor)), info.stx_ino};
    if (info.stx_mask & STATX_BTIME) {
        identity.birthSeconds = info.stx_btime.tv_sec;
        identity.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    return identity;
}

void ProjectFileManager::applyBatch(std::vector<std::string> paths, bool isEcho,
                                    std::unordered_map<std::string, std::string> knownHashes)
{
    if (m_scanInFlight || m_rescanDeferred) {
        m_heldBatches.push_back({std::move(paths), isEcho});
        return;
    }
    ++m_batchesSent;
    // Looking at, hashing and walking what the batch names costs as much as the batch is large, and a new folder as
    // much as it holds: the worker does it, against no snapshot, and the main thread merges what it read.
    BatchReader::post(m_reader, [delivery = m_readDelivery, root = rootPath(), ignoreFile = syncIgnorePath(),
                                 identity = m_rootIdentity, paths = std::move(paths), isEcho,
                                 knownHashes = std::move(knownHashes)](BatchReader &reader) mutable {
        {
            const std::lock_guard guard(delivery->lock);
            if (!delivery->target)
                return;
        }
        const auto inPlace = [&] { return identity && identityOf(root) == identity; };
        const auto deliver = [&delivery](ReadBatch read) {
            const std::lock_guard guard(delivery->lock);
            if (ProjectFileManager *self = delivery->target)
                QMetaObject::invokeMethod(
                    self, [self, read = std::move(read)]() mutable { self->mergeBatch(std::move(read)); },
                    Qt::QueuedConnection);
        };
        ReadBatch batch;
        batch.isEcho = isEcho;
        // The folder itself is being deleted or has been replaced: its files vanishing on the way are not the
        // user's deletions, and must not travel to the room as such. The change of the folder itself is reported
        // apart.
        if (!inPlace()) {
            batch.rootMoved = true;
        } else {
            std::shared_ptr<const SyncIgnore> rules = reader.currentRules();
            if (std::find(paths.begin(), paths.end(), ignoreFile) != paths.end()) {
                rules = std::make_shared<const SyncIgnore>(SyncIgnore::fromFile(std::filesystem::path(ignoreFile)));
                reader.setRules(rules);
                batch.rules = rules;
            }
            dropPathsCoveredByAncestors(paths, root);
            const auto *hashes = knownHashes.empty() ? nullptr : &knownHashes;
            // The application's own writes of a whole project come as one batch: merged a slice per turn of the
            // main thread, all but the last as parts of the batch. (The user's changes stay one batch: a move is
            // told apart from a deletion and an addition within one.)
            if (isEcho) {
                while (paths.size() > echoMergeSlice) {
                    ReadBatch part;
                    part.isEcho = true;
                    part.partOnly = true;
                    part.rules = std::exchange(batch.rules, {});
                    part.paths.assign(std::make_move_iterator(paths.end() - echoMergeSlice),
                                      std::make_move_iterator(paths.end()));
                    paths.resize(paths.size() - echoMergeSlice);
                    part.examined = FileTreeSnapshot::examine(part.paths, root, *rules, hashes);
                    part.rootMoved = !inPlace();
                    deliver(std::move(part));
                }
            }
            batch.examined = FileTreeSnapshot::examine(paths, root, *rules, hashes);
            // Gone while it was being read: what went missing meanwhile is no more the user's doing.
            batch.rootMoved = !inPlace();
        }
        batch.paths = std::move(paths);
        deliver(std::move(batch));
    });
}

void ProjectFileManager::mergeBatch(ReadBatch batch)
{
    if (!batch.partOnly)
        ++m_batchesMerged;
    // The reader already reads the batches after this one with these rules, and may have loaded newer ones since.
    if (batch.rules) {
        m_syncIgnore = std::move(batch.rules);
        emit syncIgnoreChanged();
    }
    // The folder vanishing under a batch of the user's changes is its deletion going on.
    if (batch.rootMoved && !batch.isEcho)
        noteDeletions();
    if (m_scanInFlight) {
        // Read before a scan that started since (watching again after a stop): the scan's snapshot replaces what it
        // would change, so it is read again on top of it, before the batches held back during the scan.
        m_heldBatches.insert(m_heldBatches.begin() + std::ptrdiff_t(m_heldReadBatches++),
                             {std::move(batch.paths), batch.isEcho});
    } else if (!batch.rootMoved) {
        std::int64_t bytesChange = 0;
        std::vector<std::string> updated;
        std::vector<std::string> otherNames;
        FileTreeSnapshot::Diff diff = m_snapshot->apply(std::move(batch.examined), &bytesChange, &otherNames);
        // The window starts over as the deletions are reported, which may be well after the watcher saw them.
        if (!batch.isEcho && !diff.deleted.empty())
            noteDeletions();
        if (m_counts) {
            m_counts->files += std::int64_t(diff.added.size()) - std::int64_t(diff.deleted.size());
            m_counts->bytes += bytesChange;
        }
        if (isSignalConnected(QMetaMethod::fromSignal(&ProjectFileManager::snapshotEntriesUpdated))) {
            const std::string prefix = rootPath() + '/';
            updated.reserve(batch.paths.size() + diff.added.size() + diff.modified.size() + diff.deleted.size());
            for (const std::string &path : batch.paths) {
                if (path.starts_with(prefix))
                    updated.push_back(path.substr(prefix.size()));
            }
            for (const auto *list : {&diff.added, &diff.modified}) {
                for (const FileMetadata &file : *list)
                    updated.push_back(file.relativePath);
            }
            updated.insert(updated.end(), diff.deleted.begin(), diff.deleted.end());
            emit snapshotEntriesUpdated(updated);
        }
        emit snapshotChanged();
        // The application's own writes and trash moves: the snapshot has learned them above, but
        // they are not the user's edits and must not travel back to the room.
        if (!batch.isEcho && !diff.isEmpty() && m_onFileTreeChanged)
            m_onFileTreeChanged(diff);
        // A file changed through one of its names (a hard link): the watcher saw that name only, so the others are
        // read as a batch of their own, after this one.
        if (!otherNames.empty()) {
            const std::string prefix = rootPath() + '/';
            for (std::string &name : otherNames)
                name.insert(0, prefix);
            applyBatch(std::move(otherNames), false);
        }
        // A batch of a whole project written at once holds as many entries: freed on a worker.
        (void)QtConcurrent::run(
            [diff = std::move(diff), paths = std::move(batch.paths), updated = std::move(updated)] {});
    }
    while (!m_afterBatches.empty() && m_afterBatches.front().first <= m_batchesMerged) {
        std::function<void()> action = std::move(m_afterBatches.front().second);
        m_afterBatches.pop_front();
        action();
    }
}

void ProjectFileManager::afterPendingBatches(std::function<void()> action)
{
    if (m_batchesMerged == m_batchesSent)
        action();
    else
        m_afterBatches.emplace_back(m_batchesSent, std::move(action));
}

void ProjectFileManager::applyHeldBatches()
{
    std::vector<HeldBatch> held = std::exchange(m_heldBatches, {});
    m_heldReadBatches = 0;
    for (HeldBatch &batch : held)
        applyBatch(std::move(batch.paths), batch.isEcho);
}

void ProjectFileManager::rescan()
{
    if (m_scanInFlight) {
        m_rescanRequested = true;
        return;
    }
    // The snapshot the rescan compares with must hold the batches reported before the lost events.
    if (m_batchesMerged != m_batchesSent) {
        if (!m_rescanDeferred) {
            m_rescanDeferred = true;
            afterPendingBatches([this] {
                m_rescanDeferred = false;
                rescan();
            });
        }
        return;
    }
    // The lost events may have included an edit of ".syncignore".
    loadRules();
    m_scanInFlight = true;
    // Installed from the event loop, never within this call: the scan of a folder that has gone ends at once.
    auto *pending = new QFutureWatcher<Rescanned>(this);
    connect(pending, &QFutureWatcherBase::finished, this, [this, pending] {
        pending->deleteLater();
        installRescan(pending->future().takeResult());
    });
    pending->setFuture(rescanInBackground());
}

QFuture<ProjectFileManager::Rescanned> ProjectFileManager::rescanInBackground() const
{
    // The scan and its comparison with the snapshot both run on the worker: for a large folder either would hold up
    // the window. The snapshot is shared, not copied, and not changed while the scan is in flight.
    return QtConcurrent::run(
        [root = rootPath(), rules = m_syncIgnore, current = m_snapshot, dampener = m_echoDampener] {
            Rescanned rescanned;
            std::vector<std::string> unreadable;
            auto fresh = std::make_shared<FileTreeSnapshot>(FileTreeSnapshot::scan(root, *rules, unreadable));
            // A folder moved away or deleted scans as empty: that is not every file deleted by the user (the watcher
            // reports the folder's own change separately), so the snapshot is kept. Nor are the files of a folder that
            // could not be read gone: they keep their entries.
            struct stat rootInfo {
            };
            if (::stat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode))
                return rescanned;
            if (!unreadable.empty())
                fresh->keepEntriesBelow(*current, unreadable);
            rescanned.diff = FileTreeSnapshot::diff(*current, *fresh);
            // Events of the application's own writes may have been among the dropped ones. As in the watcher, only the
            // very content the application wrote (or nothing, after its deletion) is an echo.
            auto isEcho = [&](const std::string &relativePath, const std::string &contentHash) {
                return dampener->shouldSuppress(root + "/" + relativePath, contentHash);
            };
            FileTreeSnapshot::Diff &diff = rescanned.diff;
            std::erase_if(diff.added,
                          [&](const FileMetadata &file) { return isEcho(file.relativePath, file.contentHash); });
            std::erase_if(diff.modified,
                          [&](const FileMetadata &file) { return isEcho(file.relativePath, file.contentHash); });
            std::erase_if(diff.deleted, [&](const std::string &path) { return isEcho(path, ""); });
            rescanned.counts = {fresh->fileCount(), fresh->totalSize()};
            rescanned.snapshot = std::move(fresh);
            return rescanned;
        });
}

void ProjectFileManager::installRescan(Rescanned rescanned)
{
    m_scanInFlight = false;
    if (!rescanned.snapshot || !rescanned.diff.deleted.empty())
        noteDeletions();
    if (rescanned.snapshot) {
        setSnapshot(std::move(rescanned.snapshot), rescanned.counts);
    } else {
        emit snapshotReplaced();
        emit snapshotChanged();
    }
    if (!rescanned.diff.isEmpty() && m_onFileTreeChanged)
        m_onFileTreeChanged(rescanned.diff);
    applyHeldBatches();
    if (m_rescanRequested) {
        m_rescanRequested = false;
        rescan();
    }
}

QString ProjectFileManager::deleteFile(const QString &relativePath)
{
    return moveToTrash(relativePath, false);
}

QString ProjectFileManager::deleteFolder(const QString &relativePath)
{
    return moveToTrash(relativePath, true);
}

QString ProjectFileManager::moveToTrash(const QString &relativePath, bool folder)
{
    // The path may come from a remote peer: it must name a regular file strictly inside the folder.
    if (const std::optional<std::string> problem = SafeFileAccess::pathProblem(relativePath.toStdString()))
        refusePath(relativePath, ("an unsafe path (" + *problem + ")").c_str(), std::errc::invalid_argument);
    const QStringList components = relativePath.split(u'/');

    std::string path = rootPath();
    bool missing = false;
    for (qsizetype i = 0; i < components.size(); ++i) {
        path += "/" + components[i].toStdString();
        struct stat info {
        };
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT)
                throw std::filesystem::filesystem_error("Could not move the file to the Trash", path,
                                                        std::error_code(errno, std::generic_category()));
            missing = true;
            break;
        }
        if (S_ISLNK(info.st_mode))
            refusePath(relativePath, "a path through a symbolic link", std::errc::too_many_symbolic_link_levels);
        const bool isLast = i == components.size() - 1;
        if (!isLast && !S_ISDIR(info.st_mode))
            refusePath(relativePath, "a path through something that is not a folder", std::errc::not_a_directory);
        if (isLast && !folder && !S_ISREG(info.st_mode))
            refusePath(relativePath, "something that is not a regular file", std::errc::invalid_argument);
        if (isLast && folder && !S_ISDIR(info.st_mode))
            refusePath(relativePath, "something that is not a folder", std::errc::not_a_directory);
    }

    // Recorded before the disk is touched, so the watcher can drop the deletion's event.
    const std::string absolute = rootPath() + "/" + relativePath.toStdString();
    m_echoDampener->record(absolute, "");
    if (missing)
        throw std::filesystem::filesystem_error("Could not move the file to the Trash", absolute,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    return moveFileToTrash(QString::fromStdString(absolute));
}

void ProjectFileManager::setSnapshot(std::shared_ptr<FileTreeSnapshot> snapshot, std::optional<Counts> counts)
{
    releaseOffThread(std::exchange(m_snapshot, std::move(snapshot)));
    m_counts = counts;
    emit snapshotReplaced();
    emit snapshotChanged();
}

const ProjectFileManager::Counts &ProjectFileManager::counts() const
{
    if (!m_counts)
        m_counts = Counts{m_snapshot->fileCount(), m_snapshot->totalSize()};
    return *m_counts;
}

void ProjectFileManager::setWatching(bool watching)
{
    if (m_isWatching == watching)
        return;
    m_isWatching = watching;
    emit isWatchingChanged();
}

void ProjectFileManager::setAccessingSecurityScope(bool accessing)
{
    if (m_isAccessingSecurityScope == accessing)
        return;
    m_isAccessingSecurityScope = accessing;
    emit isAccessingSecurityScopeChanged();
}

} // namespace velkari
