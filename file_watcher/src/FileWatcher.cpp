#include "file_watcher/FileWatcher.h"

#include <file_tree/FileTreeSnapshot.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkari {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What one path went through within a batch; the kind is decided from all of it at delivery.
constexpr unsigned removedBit = 1, renamedBit = 2, createdBit = 4, modifiedBit = 8, directoryBit = 16;

constexpr uint32_t eventMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// Links below the root are never followed; the root itself may be reached through one.
constexpr uint32_t treeMask = eventMask | IN_DONT_FOLLOW;
constexpr uint32_t rootMask = eventMask | IN_MOVE_SELF | IN_DELETE_SELF;
// Above the root only a move or deletion of the folder itself matters.
constexpr uint32_t ancestorMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

std::string normalizedRoot(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string childPath(const std::string &dir, const char *name)
{
    return dir == "/" ? dir + name : dir + "/" + name;
}

bool isHiddenName(const char *name)
{
    return name[0] == '.';
}

FileWatcher::ChangeKind kindOf(unsigned bits)
{
    if (bits & removedBit)
        return FileWatcher::ChangeKind::deleted;
    if (bits & renamedBit)
        return FileWatcher::ChangeKind::renamed;
    if (bits & createdBit)
        return FileWatcher::ChangeKind::created;
    return FileWatcher::ChangeKind::modified;
}

// What a polled folder held at its last listing, enough to tell an edit without reading files.
struct EntryState {
    bool isDirectory = false;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const EntryState &) const = default;
};
using Listing = std::map<std::string, EntryState>;

// Lists a folder. Without `withState` only the directory flag is filled, from the entry type
// where the file system gives one, which spares a stat per entry when watches are added.
bool listDirectory(const std::string &dir, Listing &out, bool withState = true)
{
    DIR *handle = opendir(dir.c_str());
    if (!handle)
        return false;
    out.clear();
    while (dirent *entry = readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        EntryState state;
        if (!withState && entry->d_type != DT_UNKNOWN) {
            state.isDirectory = entry->d_type == DT_DIR;
            out.emplace(entry->d_name, state);
            continue;
        }
        struct stat info {
        };
        if (fstatat(dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        state.isDirectory = S_ISDIR(info.st_mode);
        state.inode = info.st_ino;
        state.size = info.st_size;
        state.modifiedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        state.changedNs = int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
        out.emplace(entry->d_name, state);
    }
    closedir(handle);
    return true;
}

// What the path holds now, in the terms the writers record: the content hash of a regular file, "" when nothing is
// there (a deletion). Anything else, or a file that cannot be read, gets a value no record ever holds.
std::string currentContentHash(const std::string &path)
{
    static const std::string unmatchable = "\x01not a readable file";
    struct stat info {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::string() : unmatchable;
    if (!S_ISREG(info.st_mode))
        return unmatchable;
    std::error_code error;
    return FileTreeSnapshot::hashFile(path, error).value_or(unmatchable);
}

} // namespace

struct FileWatcher::Stream {
    // Copies of the watcher's settings, so the thread never needs the watcher itself: a callback
    // may destroy the watcher, and the thread then winds down on its own.
    std::string rootPath;
    double latency = 0.5;
    double pollInterval = 5.0;
    std::size_t watchLimit = SIZE_MAX;
    std::shared_ptr<EchoDampener> echoDampener;
    RootChangedCallback onRootChanged;
    ChangeCallback onChange;
    ChangeCallback onEchoSuppressed;
    RescanCallback onRescanNeeded;
    WarningCallback onWarning;

    int inotifyFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Everything below belongs to the thread once it runs (start() fills it before).
    struct Watch {
        std::string path;
        bool isAncestor = false;
    };
    std::unordered_map<int, Watch> watches;
    std::map<std::string, int> watchByPath; // ordered, so a subtree is one range
    int rootWatch = -1;
    // The watched folder, so a move can be told from a folder that is still in place.
    dev_t rootDevice = 0;
    ino_t rootInode = 0;
    // The watches follow the folder's inode, not its path: once it has left its path (moved,
    // deleted, or an ancestor moved), its events name paths where nothing of it is any more.
    bool rootDetached = false;

    struct Pending {
        unsigned bits = 0;
        bool writeOpen = false;
        bool deferred = false;
    };
    std::vector<std::string> order;
    std::unordered_map<std::string, Pending> pending;
    std::size_t openWrites = 0;
    bool rootChanged = false;
    bool rescanNeeded = false;
    SteadyClock::time_point firstPendingAt;
    SteadyClock::time_point lastDeliveryAt = SteadyClock::time_point::min();
    // Batches delivered at once since the last quiet period began. A save through a temporary file
    // renamed over the original comes as two bursts a moment apart; the second goes at once too,
    // and only what follows them gathers for the latency.
    static constexpr int quickBatches = 2;
    int quickDelivered = 0;

    std::map<std::string, Listing> polled; // folders that could not get a watch
    SteadyClock::time_point nextPollAt = SteadyClock::time_point::max();
    bool warnedNoWatches = false;

    ~Stream()
    {
        if (inotifyFd >= 0)
            close(inotifyFd);
        if (wakeFd >= 0)
            close(wakeFd);
    }

    bool hasPending() const { return !order.empty() || rootChanged || rescanNeeded; }

    void markPending()
    {
        if (!hasPending())
            firstPendingAt = SteadyClock::now();
    }

    void queue(const std::string &path, unsigned bits, uint32_t mask = 0)
    {
        markPending();
        auto [it, inserted] = pending.try_emplace(path);
        if (inserted)
            order.push_back(path);
        Pending &entry = it->second;
        entry.bits |= bits;
        // A write shows as create/modify ... close-write; holding the quiet-period batch until
        // the close keeps the whole write in one batch and one echo test.
        const bool opens = (mask & IN_MODIFY) || ((mask & IN_CREATE) && !(mask & IN_ISDIR));
        const bool closes = mask & (IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM);
        if (opens && !entry.writeOpen) {
            entry.writeOpen = true;
            ++openWrites;
        } else if (closes && entry.writeOpen) {
            entry.writeOpen = false;
            --openWrites;
        }
    }

    // Returns false when the folder has to be polled instead (watch limit reached).
    bool addWatch(const std::string &path, uint32_t mask, bool isAncestor, int *watchOut = nullptr)
    {
        int wd = -1;
        if (inotifyFd < 0) {
            errno = EMFILE;
        } else if (!isAncestor && watchByPath.size() >= watchLimit && !watchByPath.count(path)) {
            errno = ENOSPC;
        } else {
            wd = inotify_add_watch(inotifyFd, path.c_str(), mask);
        }
        if (wd < 0) {
            if (isAncestor)
                return true;
            if (errno == ENOSPC || errno == ENOMEM || inotifyFd < 0) {
                warnNoWatches(path);
                return false;
            }
            // Gone already, or unreadable: its parent reports what happens to it.
            if (watchOut)
                *watchOut = -1;
            return true;
        }
        auto old = watches.find(wd);
        if (old != watches.end() && !old->second.isAncestor)
            watchByPath.erase(old->second.path);
        watches[wd] = Watch{path, isAncestor};
        if (!isAncestor)
            watchByPath[path] = wd;
        if (watchOut)
            *watchOut = wd;
        return true;
    }

    void warnNoWatches(const std::string &path)
    {
        if (warnedNoWatches)
            return;
        warnedNoWatches = true;
        std::ostringstream message;
        message << "File watcher: "
                << (inotifyFd < 0 ? "no inotify instance left (fs.inotify.max_user_instances)"
                                  : "no more inotify watches (fs.inotify.max_user_watches)")
                << "; folders from " << path << " on are rescanned every " << pollInterval << " s instead of watched";
        if (onWarning)
            onWarning(message.str());
        else
            std::cerr << message.str() << std::endl;
    }

    // Watches `top` and every folder below it (hidden folders are never synced, so they get no
    // watch of their own). With `report`, everything found is queued as created: that closes the
    // race of items made in a new folder before its watch existed.
    void watchTree(const std::string &top, bool report, bool polling = false)
    {
        std::vector<std::pair<std::string, bool>> stack{{top, polling}};
        while (!stack.empty()) {
            auto [dir, poll] = std::move(stack.back());
            stack.pop_back();
            if (!poll &&
                !addWatch(dir, dir == rootPath ? rootMask : treeMask, false, dir == rootPath ? &rootWatch : nullptr))
                poll = true;
            Listing listing;
            if (!listDirectory(dir, listing, poll))
                continue;
            for (const auto &[name, state] : listing) {
                const std::string path = childPath(dir, name.c_str());
                if (report)
                    queue(path, createdBit | (state.isDirectory ? directoryBit : 0));
                if (state.isDirectory && !isHiddenName(name.c_str()))
                    stack.emplace_back(path, poll);
            }
            if (poll) {
                polled[dir] = std::move(listing);
                if (nextPollAt == SteadyClock::time_point::max())
                    nextPollAt = SteadyClock::now() + toDuration(pollInterval);
            }
        }
    }

    // Forgets `top` and everything below it. Siblings such as "top.old" sort between "top" and
    // "top/", so the folder itself and its subtree are two separate ranges.
    void unwatchTree(const std::string &top)
    {
        const std::string prefix = top + "/";
        auto underTop = [&](const std::string &path) { return path.compare(0, prefix.size(), prefix) == 0; };
        auto removeWatch = [&](std::map<std::string, int>::iterator it) {
            inotify_rm_watch(inotifyFd, it->second);
            watches.erase(it->second);
            return watchByPath.erase(it);
        };
        if (auto it = watchByPath.find(top); it != watchByPath.end())
            removeWatch(it);
        for (auto it = watchByPath.lower_bound(prefix); it != watchByPath.end() && underTop(it->first);)
            it = removeWatch(it);
        polled.erase(top);
        for (auto it = polled.lower_bound(prefix); it != polled.end() && underTop(it->first);)
            it = polled.erase(it);
    }

    bool rootIsInPlace() const
    {
        struct stat info {
        };
        return stat(rootPath.c_str(), &info) == 0 && info.st_dev == rootDevice && info.st_ino == rootInode;
    }

    // After a move or deletion of the root or of an ancestor, or a poll that saw one.
    void checkRootPlacement()
    {
        const bool inPlace = rootIsInPlace();
        if (!inPlace) {
            rootDetached = true;
            return;
        }
        if (!rootDetached)
            return;
        // Back at its path: nothing of what happened while it was away was reported.
        rootDetached = false;
        rescanNeeded = true;
        watchTree(rootPath, false);
    }

    static SteadyClock::duration toDuration(double seconds)
    {
        return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    }

    void handleEvent(const inotify_event &event)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            markPending();
            // The lost events may include a move of the folder itself (away, or back): a rescan
            // of a path where the folder no longer is would find nothing and report every file
            // deleted.
            const bool wasDetached = std::exchange(rootDetached, !rootIsInPlace());
            if (wasDetached != rootDetached)
                rootChanged = true;
            if (rootDetached)
                return;
            // Lost events may include new folders: watch whatever is there now, and let the owner
            // compare the whole folder with what it knows.
            rescanNeeded = true;
            watchTree(rootPath, false);
            return;
        }
        auto it = watches.find(event.wd);
        if (it == watches.end())
            return;
        if (event.mask & IN_IGNORED) {
            if (!it->second.isAncestor) {
                auto byPath = watchByPath.find(it->second.path);
                if (byPath != watchByPath.end() && byPath->second == event.wd)
                    watchByPath.erase(byPath);
            }
            if (event.wd == rootWatch)
                rootWatch = -1;
            watches.erase(it);
            return;
        }
        if (it->second.isAncestor || event.wd == rootWatch) {
            if (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) {
                markPending();
                rootChanged = true;
                checkRootPlacement();
                return;
            }
            if (it->second.isAncestor)
                return;
        }
        if (rootDetached)
            return;
        if (event.len == 0 || event.name[0] == '\0')
            return; // about the watched folder itself; its parent reports it
        const std::string path = childPath(it->second.path, event.name);
        unsigned bits = 0;
        if (event.mask & IN_DELETE)
            bits |= removedBit;
        if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO))
            bits |= renamedBit;
        if (event.mask & IN_CREATE)
            bits |= createdBit;
        if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB))
            bits |= modifiedBit;
        if (!bits)
            return;
        const bool isDirectory = event.mask & IN_ISDIR;
        if (isDirectory)
            bits |= directoryBit;
        queue(path, bits, event.mask);
        if (!isDirectory)
            return;
        if (event.mask & (IN_MOVED_FROM | IN_DELETE))
            unwatchTree(path);
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !isHiddenName(event.name)) {
            unwatchTree(path); // a folder moved over a stale one
            watchTree(path, true);
        }
    }

    void readEvents()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t count = read(inotifyFd, buffer, sizeof buffer);
            if (count <= 0)
                return; // EAGAIN: drained
            for (ssize_t offset = 0; offset < count;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                handleEvent(*event);
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    void pollFolders()
    {
        // Without a watch of its own, only a look at its path tells that the folder has moved.
        if (rootWatch < 0 && rootIsInPlace() == rootDetached) {
            markPending();
            rootChanged = true;
            checkRootPlacement();
        }
        if (rootDetached) {
            // Listing the old paths would report whatever now stands there.
            nextPollAt = SteadyClock::now() + toDuration(pollInterval);
            return;
        }
        std::vector<std::string> dirs;
        dirs.reserve(polled.size());
        for (const auto &item : polled)
            dirs.push_back(item.first);
        for (const std::string &dir : dirs) {
            auto it = polled.find(dir);
            if (it == polled.end())
                continue; // dropped with a vanished parent
            Listing now;
            if (!listDirectory(dir, now)) {
                unwatchTree(dir);
                continue;
            }
            Listing before = std::move(it->second);
            it->second = now;
            for (const auto &[name, state] : now) {
                const std::string path = childPath(dir, name.c_str());
                const unsigned dirBit = state.isDirectory ? directoryBit : 0;
                auto old = before.find(name);
                if (old == before.end()) {
                    queue(path, createdBit | dirBit);
                    if (state.isDirectory && !isHiddenName(name.c_str()))
                        watchTree(path, true, true);
                } else if (old->second.isDirectory != state.isDirectory || old->second.inode != state.inode) {
                    queue(path, renamedBit | dirBit);
                    if (old->second.isDirectory)
                        unwatchTree(path);
                    if (state.isDirectory && !isHiddenName(name.c_str()))
                        watchTree(path, true, true);
                } else if (!state.isDirectory && !(old->second == state)) {
                    queue(path, modifiedBit);
                }
            }
            for (const auto &[name, state] : before) {
                if (now.count(name))
                    continue;
                const std::string path = childPath(dir, name.c_str());
                queue(path, removedBit | (state.isDirectory ? directoryBit : 0));
                if (state.isDirectory)
                    unwatchTree(path);
            }
        }
        nextPollAt = polled.empty() ? SteadyClock::time_point::max() : SteadyClock::now() + toDuration(pollInterval);
    }

    bool isQuiet() const
    {
        return lastDeliveryAt == SteadyClock::time_point::min() || firstPendingAt >= lastDeliveryAt + toDuration(latency);
    }

    // When the pending batch is due, and whether it is a quiet-period batch that waited for
    // writes to close.
    std::pair<SteadyClock::time_point, bool> deliveryDeadline() const
    {
        if (!hasPending())
            return {SteadyClock::time_point::max(), false};
        const auto latencyDuration = toDuration(latency);
        // A burst with a write still open gathers as before, so the write is tested once, whole.
        if (!isQuiet() && (quickDelivered >= quickBatches || openWrites))
            return {lastDeliveryAt + latencyDuration, false};
        if (openWrites)
            return {firstPendingAt + latencyDuration, true};
        return {firstPendingAt, false};
    }

    // `mayDefer` is false when the quiet-period batch already waited out the latency for its
    // open writes.
    void deliver(bool mayDefer)
    {
        const auto now = SteadyClock::now();
        quickDelivered = isQuiet() ? 1 : quickDelivered + 1;
        std::vector<Change> changes;
        std::vector<Change> suppressed;
        std::vector<std::string> kept;
        changes.reserve(order.size());
        for (std::string &path : order) {
            Pending &entry = pending[path];
            // A write still in progress goes to the next batch whole (once), rather than half
            // here and half there past its one echo test.
            if (entry.writeOpen && mayDefer && !entry.deferred) {
                entry.deferred = true;
                kept.push_back(std::move(path));
                continue;
            }
            Change change{path, kindOf(entry.bits), bool(entry.bits & directoryBit)};
            pending.erase(path);
            // Only the application's own write is an echo: a save that followed it within the batch leaves other
            // bytes on disk and is the user's edit, so the record decides by content, not by path alone.
            std::string hash;
            if (echoDampener && echoDampener->hasRecord(change.path) &&
                echoDampener->shouldSuppress(change.path, hash = currentContentHash(change.path))) {
                change.echoHash = std::move(hash);
                suppressed.push_back(std::move(change));
            } else {
                changes.push_back(std::move(change));
            }
        }
        const bool rootWasChanged = std::exchange(rootChanged, false);
        const bool mustRescan = std::exchange(rescanNeeded, false);
        order = std::move(kept);
        openWrites = order.size();
        lastDeliveryAt = now;
        firstPendingAt = now;

        if (rootWasChanged && onRootChanged && !stopping)
            onRootChanged();
        if (!suppressed.empty() && onEchoSuppressed && !stopping)
            onEchoSuppressed(suppressed);
        if (!changes.empty() && onChange && !stopping)
            onChange(changes);
        if (mustRescan && onRescanNeeded && !stopping)
            onRescanNeeded();
    }

    void run()
    {
        while (!stopping) {
            const auto deadline = std::min(deliveryDeadline().first, nextPollAt);
            int timeoutMs = -1;
            if (deadline != SteadyClock::time_point::max()) {
                const auto left = deadline - SteadyClock::now();
                timeoutMs = left <= SteadyClock::duration::zero()
                                ? 0
                                : int(std::ceil(std::chrono::duration<double, std::milli>(left).count()));
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
            const int ready = ::poll(fds, inotifyFd >= 0 ? 2 : 1, timeoutMs);
            if (stopping)
                break;
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0 && (fds[1].revents & POLLIN))
                readEvents();
            const auto now = SteadyClock::now();
            if (now >= nextPollAt)
                pollFolders();
            if (const auto [due, waitedForWrites] = deliveryDeadline(); SteadyClock::now() >= due)
                deliver(!waitedForWrites);
        }
    }
};

FileWatcher::FileWatcher(std::string rootPath, double latency, std::shared_ptr<EchoDampener> echoDampener,
                         RootChangedCallback onRootChanged, ChangeCallback onChange)
    : m_rootPath(std::move(rootPath)), m_latency(latency), m_echoDampener(std::move(echoDampener)),
      m_onRootChanged(std::move(onRootChanged)), m_onChange(std::move(onChange))
{
}

FileWatcher::~FileWatcher()
{
    stop();
}

void FileWatcher::setOnEchoSuppressed(ChangeCallback callback)
{
    std::lock_guard guard(m_streamLock);
    m_onEchoSuppressed = std::move(callback);
}

void FileWatcher::setOnRescanNeeded(RescanCallback callback)
{
    std::lock_guard guard(m_streamLock);
    m_onRescanNeeded = std::move(callback);
}

void FileWatcher::setOnWarning(WarningCallback callback)
{
    std::lock_guard guard(m_streamLock);
    m_onWarning = std::move(callback);
}

void FileWatcher::setPollInterval(double seconds)
{
    std::lock_guard guard(m_streamLock);
    m_pollInterval = seconds;
}

void FileWatcher::setWatchLimitForTesting(std::size_t limit)
{
    std::lock_guard guard(m_streamLock);
    m_watchLimit = limit;
}

void FileWatcher::start()
{
    std::lock_guard guard(m_streamLock);
    if (m_stream)
        return;
    auto stream = std::make_shared<Stream>();
    stream->rootPath = normalizedRoot(m_rootPath);
    stream->latency = m_latency;
    stream->pollInterval = m_pollInterval;
    stream->watchLimit = m_watchLimit;
    stream->echoDampener = m_echoDampener;
    stream->onRootChanged = m_onRootChanged;
    stream->onChange = m_onChange;
    stream->onEchoSuppressed = m_onEchoSuppressed;
    stream->onRescanNeeded = m_onRescanNeeded;
    stream->onWarning = m_onWarning;

    stream->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stream->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without an inotify instance (the per-user limit is small) the whole tree is polled.
    if (stream->wakeFd < 0)
        return; // no stream: the watcher stays idle
    struct stat rootInfo {
    };
    if (stat(stream->rootPath.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode))
        return;
    stream->rootDevice = rootInfo.st_dev;
    stream->rootInode = rootInfo.st_ino;

    // Watches exist before start() returns, so every change from now on is seen.
    stream->watchTree(stream->rootPath, false);
    for (std::string ancestor = stream->rootPath; ancestor.size() > 1;) {
        const auto slash = ancestor.rfind('/');
        ancestor.resize(slash == 0 ? 1 : slash);
        stream->addWatch(ancestor, ancestorMask, true);
    }

    stream->thread = std::thread([stream] {
        pthread_setname_np(pthread_self(), "filewatcher");
        stream->run();
    });
    m_stream = std::move(stream);
}

void FileWatcher::stop()
{
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard guard(m_streamLock);
        if (!m_stream)
            return;
        stream = std::move(m_stream);
        stream->stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] auto written = write(stream->wakeFd, &one, sizeof one);
    }
    // Joined outside the lock: a callback that is finishing may still ask isRunning().
    if (stream->thread.get_id() == std::this_thread::get_id())
        stream->thread.detach(); // stopped from a callback: the thread ends after it returns
    else if (stream->thread.joinable())
        stream->thread.join();
}

bool FileWatcher::isRunning() const
{
    std::lock_guard guard(m_streamLock);
    return m_stream != nullptr;
}

} // namespace velkari
