#pragma once

#include "file_watcher/EchoDampener.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkari {

// Watches one folder tree and hands batches of changed paths to its owner.
//
// On Linux the event stream is an inotify instance with a watch on every directory of the tree,
// read by the watcher's own thread: every callback runs on that thread, one
// batch at a time. The first event after a quiet period is delivered at once, and so is the next
// burst (a save through a temporary file renamed over the original comes as two); events that
// follow gather for `latency` seconds into the next batch. A batch names each path once, its events
// merged by priority (deleted, renamed, created, modified), because Linux reports one write as
// several events and an echo record must see the write once.
//
// A change is the application's own echo only when the path holds exactly what the writer recorded in the echo
// dampener (the content hash of the bytes it wrote, or nothing after a deletion).
//
// A move or deletion of the root or of a folder above it is reported through onRootChanged, never
// as a change. While the folder is not at `rootPath`, nothing in it is reported (the paths would
// name places where it no longer is); if it comes back, watching resumes and a rescan is asked for.
class FileWatcher final
{
public:
    enum class ChangeKind { created, modified, deleted, renamed };

    struct Change {
        std::string path; // absolute, as the event stream reported it
        ChangeKind kind = ChangeKind::modified;
        bool isDirectory = false;
        // For a change taken for the echo of the application's own write: the content hash the path held when it
        // was (the recorded one). Empty otherwise.
        std::string echoHash;
        bool operator==(const Change &) const = default;
    };

    using ChangeCallback = std::function<void(const std::vector<Change> &)>;
    using RootChangedCallback = std::function<void()>;
    using RescanCallback = std::function<void()>;
    using WarningCallback = std::function<void(const std::string &)>;

    FileWatcher(std::string rootPath, double latency, std::shared_ptr<EchoDampener> echoDampener,
                RootChangedCallback onRootChanged, ChangeCallback onChange);
    // Stops the stream first, so no callback runs once the watcher is gone.
    ~FileWatcher();
    FileWatcher(const FileWatcher &) = delete;
    FileWatcher &operator=(const FileWatcher &) = delete;

    const std::string &rootPath() const { return m_rootPath; }
    double latency() const { return m_latency; }
    const std::shared_ptr<EchoDampener> &echoDampener() const { return m_echoDampener; }

    // Optional hooks, read when the stream starts.
    //
    // Changes the echo test dropped, per batch: the owner still has to learn the new state of
    // those paths, it just must not treat them as the user's edits.
    void setOnEchoSuppressed(ChangeCallback callback);
    // The kernel dropped events (its queue overflowed): only a full rescan of the folder can tell
    // what changed. Called once per batch in which that happened.
    void setOnRescanNeeded(RescanCallback callback);
    // The one line the watcher has to say (the watch limit ran out). Defaults to standard error.
    void setOnWarning(WarningCallback callback);
    // How often folders that could not get a watch are listed again.
    void setPollInterval(double seconds);
    // Makes adding a watch fail as the kernel does when its watch limit is reached, once this
    // many watches are held (0: not even the root gets one).
    void setWatchLimitForTesting(std::size_t limit);

    // Begins reporting changes made from now on; does nothing while running. Safe from any thread.
    void start();
    // Ends the stream; when it returns no callback runs any more (unless called from a callback,
    // where the current callback is the last). Harmless when not running. Safe from any thread.
    void stop();
    bool isRunning() const;

private:
    struct Stream;

    const std::string m_rootPath;
    const double m_latency;
    const std::shared_ptr<EchoDampener> m_echoDampener;
    RootChangedCallback m_onRootChanged;
    ChangeCallback m_onChange;
    ChangeCallback m_onEchoSuppressed;
    RescanCallback m_onRescanNeeded;
    WarningCallback m_onWarning;
    double m_pollInterval = 5.0;
    std::size_t m_watchLimit = SIZE_MAX;

    mutable std::mutex m_streamLock;
    std::shared_ptr<Stream> m_stream;
};

} // namespace velkari
