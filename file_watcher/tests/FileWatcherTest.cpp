/*
 * Exercises FileWatcher on real temporary folders by waiting for reports instead of sleeping.
 * WatchedFolder builds a watcher over a fresh "project" folder with an EchoDampener and routes
 * every callback into a Recorder, whose mutex and condition variable the watcher thread and the
 * test share. Each test starts the watcher, changes the disk, then waits with waitFor or
 * waitForPath until the expected report arrives or the timeout passes. settle writes a sentinel so
 * that the assertions after it see everything reported before it. Recorded batches are read only
 * with the recorder's mutex held.
 */
#include "file_watcher/FileWatcher.h"

#include <file_tree/FileTreeSnapshot.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velkari::EchoDampener;
using velkari::FileWatcher;
using Kind = FileWatcher::ChangeKind;
using velkari::FileTreeSnapshot;

namespace {

// Upper bound for every wait; a passing test stops waiting as soon as its condition holds, so only
// a failing one pays the full time.
constexpr auto timeout = 20s;

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp replaces the trailing six Xs in place, so it needs the string's own writable
        // buffer.
        std::string pattern = (fs::temp_directory_path() / "watcher-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    // Removes the whole tree, including folders the tests moved in or out of the root.
    ~TempDir() { fs::remove_all(path); }
};

void writeFile(const fs::path &path, const std::string &text)
{
    // The stream closes at the end of the function, so the content is on disk when writeFile
    // returns; trunc makes the file hold exactly `text`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Collects what a watcher reports, from its thread, and lets the test wait for it.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    // One entry per change callback, in delivery order.
    std::vector<std::vector<FileWatcher::Change>> batches;
    // Echo-suppressed changes flattened across batches; only their count and content are checked.
    std::vector<FileWatcher::Change> suppressed;
    int rootChanges = 0;
    int rescans = 0;
    // Filled without a notify: tests read warnings only after other waits have finished.
    std::vector<std::string> warnings;

    template <typename Predicate> bool waitFor(Predicate predicate)
    {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so it may call changesFor or saw; the result is
        // its last value, false meaning the timeout passed unmet.
        return changed.wait_for(lock, timeout, [&] { return predicate(); });
    }

    // Every change for `path` across all batches so far (call with the mutex held).
    std::vector<FileWatcher::Change> changesFor(const std::string &path)
    {
        std::vector<FileWatcher::Change> out;
        for (const auto &batch : batches)
            for (const auto &change : batch)
                if (change.path == path)
                    out.push_back(change);
        return out;
    }
    // Like changesFor, needs the mutex held.
    bool saw(const std::string &path) { return !changesFor(path).empty(); }
    bool waitForPath(const fs::path &path)
    {
        // Called without the lock; waitFor takes it before the predicate runs.
        return waitFor([&] { return saw(path.string()); });
    }

    // What a watcher reports, noted under the mutex and announced to waiters.
    void rootChanged()
    {
        std::lock_guard lock(mutex);
        ++rootChanges;
        changed.notify_all();
    }
    void record(const std::vector<FileWatcher::Change> &batch)
    {
        std::lock_guard lock(mutex);
        batches.push_back(batch);
        changed.notify_all();
    }
    void rescanNeeded()
    {
        std::lock_guard lock(mutex);
        ++rescans;
        changed.notify_all();
    }
};

// The kernel's inotify queue length, used to size the overflow test.
int queuedEventLimit()
{
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    // Stays 16384 when the file cannot be opened.
    int limit = 16384;
    in >> limit;
    return limit;
}

struct WatchedFolder {
    TempDir dir;
    // Declared after `dir` so dir.path exists when this initializer runs.
    fs::path root = dir.path / "project";
    std::shared_ptr<EchoDampener> dampener = std::make_shared<EchoDampener>(5.0);
    // Declared before `watcher`, so the watcher is destroyed first and its callbacks never outlive
    // the recorder.
    Recorder recorder;
    std::unique_ptr<FileWatcher> watcher;

    // The latency is handed to the watcher unchanged; tests pass longer ones to keep changes in
    // one batch.
    explicit WatchedFolder(double latency = 0.5)
    {
        fs::create_directories(root);
        watcher = std::make_unique<FileWatcher>(
            root.string(), latency, dampener, [this] { recorder.rootChanged(); },
            [this](const std::vector<FileWatcher::Change> &batch) { recorder.record(batch); });
        // Appends the whole batch under the mutex and wakes waiters, like Recorder's own methods.
        watcher->setOnEchoSuppressed([this](const std::vector<FileWatcher::Change> &batch) {
            std::lock_guard lock(recorder.mutex);
            recorder.suppressed.insert(recorder.suppressed.end(), batch.begin(), batch.end());
            recorder.changed.notify_all();
        });
        watcher->setOnRescanNeeded([this] { recorder.rescanNeeded(); });
        watcher->setOnWarning([this](const std::string &line) {
            std::lock_guard lock(recorder.mutex);
            recorder.warnings.push_back(line);
        });
    }

    // Events arrive in order, so once a later sentinel file is reported every event of what came
    // before it has been delivered too.
    void settle(const std::string &name = "sentinel")
    {
        const fs::path sentinel = root / name;
        writeFile(sentinel, "s");
        // A failed ASSERT here returns from settle only; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(recorder.waitForPath(sentinel)) << "sentinel never reported";
    }
};

} // namespace

// start and stop may each be called twice in a row, and stop before any start; a root that does
// not exist leaves the watcher not running.
TEST(FileWatcher, Lifecycle)
{
    WatchedFolder folder;
    EXPECT_FALSE(folder.watcher->isRunning());
    folder.watcher->stop(); // harmless before any start
    folder.watcher->start();
    folder.watcher->start();
    EXPECT_TRUE(folder.watcher->isRunning());
    folder.watcher->stop();
    folder.watcher->stop();
    EXPECT_FALSE(folder.watcher->isRunning());

    // A fresh start reports what happens from then on.
    folder.watcher->start();
    writeFile(folder.root / "after.txt", "x");
    EXPECT_TRUE(folder.recorder.waitForPath(folder.root / "after.txt"));

    // Null dampener and null root callback are accepted.
    FileWatcher missing("/nonexistent/velkari-folder", 0.5, nullptr, nullptr, [](const auto &) {});
    missing.start();
    EXPECT_FALSE(missing.isRunning());
}

// The file exists before start, so a rewrite must come out as exactly one modified change even
// though truncating and writing touch it more than once.
TEST(FileWatcher, OneWriteIsOneModifiedChange)
{
    WatchedFolder folder;
    const fs::path file = folder.root / "a.txt";
    writeFile(file, "one");
    folder.watcher->start();

    writeFile(file, "two, written in several events");
    ASSERT_TRUE(folder.recorder.waitForPath(file));
    // Waiting for the sentinel ensures no second report for a.txt is still on its way before the
    // count is checked.
    folder.settle();
    std::lock_guard lock(folder.recorder.mutex);
    EXPECT_EQ(folder.recorder.changesFor(file.string()),
              (std::vector<FileWatcher::Change>{{file.string(), Kind::modified, false}}));
}

TEST(FileWatcher, KindsWithinOneBatchMergeByPriority)
{
    // A long latency keeps everything after the first two (immediately delivered) batches together.
    WatchedFolder folder(3.0);
    const fs::path permissions = folder.root / "mode.sh";
    writeFile(permissions, "#!/bin/sh");
    folder.watcher->start();
    // Two primers use up the immediately delivered batches, so every step below lands in one long
    // batch.
    folder.settle("primer");
    folder.settle("second primer");

    const fs::path gone = folder.root / "gone.txt";
    const fs::path moved = folder.root / "moved.txt";
    const fs::path made = folder.root / "made.txt";
    const fs::path dir = folder.root / "dir";
    writeFile(gone, "x");
    fs::remove(gone);
    writeFile(folder.root / "tmp.txt", "y");
    // tmp.txt appears and leaves within the batch and is not checked.
    fs::rename(folder.root / "tmp.txt", moved);
    writeFile(made, "z");
    fs::create_directory(dir);
    fs::permissions(permissions, fs::perms::owner_exec, fs::perm_options::add);
    folder.settle();

    std::lock_guard lock(folder.recorder.mutex);
    // Each path must come out as exactly one change: created-then-removed merges to deleted, the
    // rename target to renamed, a permission change to modified, and only the folder has the
    // directory flag set.
    const std::pair<fs::path, FileWatcher::Change> expected[] = {
        {gone, {gone.string(), Kind::deleted, false}},
        {moved, {moved.string(), Kind::renamed, false}},
        {made, {made.string(), Kind::created, false}},
        {dir, {dir.string(), Kind::created, true}},
        {permissions, {permissions.string(), Kind::modified, false}},
    };
    for (const auto &[path, change] : expected)
        EXPECT_EQ(folder.recorder.changesFor(path.string()), std::vector{change}) << path;
}

TEST(FileWatcher, ASaveThroughARenamedTemporaryFileIsNotHeldForTheLatency)
{
    // Editors save by writing a temporary file and renaming it over the original: two bursts a moment apart. The
    // second must not wait for the (here very long) latency.
    WatchedFolder folder(600.0);
    const fs::path file = folder.root / "notes.txt";
    writeFile(file, "draft");
    folder.watcher->start();

    const fs::path temporary = folder.root / ".notes.txt.tmp";
    writeFile(temporary, "saved");
    // Waiting here makes the rename fall in a later burst than the temporary's write.
    ASSERT_TRUE(folder.recorder.waitForPath(temporary));
    fs::rename(temporary, file);
    // With a 600 s latency this passes within the timeout only if the rename's batch goes out
    // early.
    EXPECT_TRUE(folder.recorder.waitForPath(file));
}

TEST(FileWatcher, ReportsFilesMadeInsideJustCreatedFolders)
{
    WatchedFolder folder;
    folder.watcher->start();
    // Made faster than the watcher can add watches for the new folders.
    const fs::path deep = folder.root / "a" / "b" / "c";
    // Three levels made in one call, then a file at the bottom, before any watch on them could
    // exist.
    fs::create_directories(deep);
    writeFile(deep / "f.txt", "x");
    EXPECT_TRUE(folder.recorder.waitForPath(deep / "f.txt"));

    // And the new folders are watched from then on.
    writeFile(deep / "later.txt", "y");
    EXPECT_TRUE(folder.recorder.waitForPath(deep / "later.txt"));
}

TEST(FileWatcher, FoldersMovedInAreWatchedAndMovedOutAreNot)
{
    WatchedFolder folder;
    const fs::path outside = folder.dir.path / "outside";
    fs::create_directories(outside / "sub");
    writeFile(outside / "sub" / "x.txt", "x");
    fs::create_directories(folder.root / "leaving" / "sub");
    // Shares the "leaving" prefix, so it checks that the moved-out subtree is told apart from a
    // sibling whose name starts the same.
    fs::create_directories(folder.root / "leaving.old"); // sorts between "leaving" and "leaving/sub"
    folder.watcher->start();

    fs::rename(outside, folder.root / "in");
    // x.txt existed before the move, so it is reported only if the moved-in tree is walked.
    EXPECT_TRUE(folder.recorder.waitForPath(folder.root / "in" / "sub" / "x.txt"));
    writeFile(folder.root / "in" / "sub" / "y.txt", "y");
    EXPECT_TRUE(folder.recorder.waitForPath(folder.root / "in" / "sub" / "y.txt"));

    const fs::path away = folder.dir.path / "away";
    fs::rename(folder.root / "leaving", away);
    // Written under the moved-out tree, now outside the root.
    writeFile(away / "stray.txt", "s");
    writeFile(away / "sub" / "stray.txt", "s");
    folder.settle();
    std::lock_guard lock(folder.recorder.mutex);
    // The move out itself is reported under its old path inside the root.
    EXPECT_TRUE(folder.recorder.saw((folder.root / "leaving").string()));
    EXPECT_FALSE(folder.recorder.saw((folder.root / "leaving" / "stray.txt").string()));
    EXPECT_FALSE(folder.recorder.saw((folder.root / "leaving" / "sub" / "stray.txt").string()));
}

TEST(FileWatcher, EchoSuppressesTheOwnWriteOnlyAndIsReportedAside)
{
    WatchedFolder folder;
    const fs::path file = folder.root / "doc.md";
    writeFile(file, "v1");
    folder.watcher->start();

    // Recording the hash before the write marks exactly this content as the application's own.
    folder.dampener->record(file.string(), FileTreeSnapshot::hashData("v2 from a collaborator"));
    writeFile(file, "v2 from a collaborator");
    ASSERT_TRUE(folder.recorder.waitFor([&] { return !folder.recorder.suppressed.empty(); }));
    folder.settle("sentinel1");
    {
        std::lock_guard lock(folder.recorder.mutex);
        EXPECT_FALSE(folder.recorder.saw(file.string()));
        // It carries the content it was taken for, which the snapshot takes instead of reading the file again.
        EXPECT_EQ(folder.recorder.suppressed,
                  (std::vector<FileWatcher::Change>{
                      {file.string(), Kind::modified, false, FileTreeSnapshot::hashData("v2 from a collaborator")}}));
    }
    // The matched entry is used up, so the user's later write is not taken for an echo.
    EXPECT_TRUE(folder.dampener->entries().empty());

    writeFile(file, "v3 by the user");
    ASSERT_TRUE(folder.recorder.waitForPath(file));
    std::lock_guard lock(folder.recorder.mutex);
    // Still one: the user's write was reported normally, not suppressed.
    EXPECT_EQ(folder.recorder.suppressed.size(), 1u);
}

// The application records what it is about to leave on disk; whatever the user does to the path right after,
// within the same batch, must still be reported.
TEST(FileWatcher, EchoIsDecidedByTheContentLeftOnDisk)
{
    // One row per sequence; `suppressed` says whether the path must stay out of the reported
    // batches.
    struct Case {
        const char *name;
        std::string recordedHash; // what the application says it writes ("" for a deletion)
        std::function<void(const fs::path &)> act;
        bool suppressed;
    };
    const std::string remote = "the collaborator's version";
    const std::vector<Case> cases = {
        {"own write", FileTreeSnapshot::hashData(remote), [&](const fs::path &f) { writeFile(f, remote); }, true},
        {"save right after the own write", FileTreeSnapshot::hashData(remote),
         [&](const fs::path &f) {
             writeFile(f, remote);
             writeFile(f, "the user's save");
         },
         false},
        {"own deletion", "", [](const fs::path &f) { fs::remove(f); }, true},
        {"file made again right after the own deletion", "",
         [](const fs::path &f) {
             fs::remove(f);
             writeFile(f, "made again");
         },
         false},
        {"own write, then deleted by the user", FileTreeSnapshot::hashData(remote),
         [&](const fs::path &f) {
             writeFile(f, remote);
             fs::remove(f);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedFolder folder;
        const fs::path file = folder.root / "notes.txt";
        writeFile(file, "before");
        folder.watcher->start();

        // An empty hash records the coming step as a deletion.
        folder.dampener->record(file.string(), c.recordedHash);
        c.act(file);
        folder.settle();
        std::lock_guard lock(folder.recorder.mutex);
        // A path is reported exactly when the case is not an echo.
        EXPECT_EQ(folder.recorder.saw(file.string()), !c.suppressed);
        // Should the watcher catch the own step in a batch of its own, that step alone is an echo.
        if (c.suppressed) {
            EXPECT_EQ(folder.recorder.suppressed.size(), 1u);
        }
    }
}

TEST(FileWatcher, AWriteInProgressAtABatchBoundaryIsTestedOnceWhole)
{
    // A 1 s latency leaves room for another batch while big.bin is still being written.
    WatchedFolder folder(1.0);
    const fs::path file = folder.root / "big.bin";
    writeFile(file, "old");
    folder.watcher->start();
    folder.settle("primer");

    // The hash of the complete content; the first half alone does not match it.
    folder.dampener->record(file.string(), FileTreeSnapshot::hashData("first half second half"));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "first half" << std::flush;
        // Another path's batch goes out while the write is still open.
        writeFile(folder.root / "other.txt", "o");
        // other.txt's batch is delivered while big.bin holds only its first half.
        ASSERT_TRUE(folder.recorder.waitForPath(folder.root / "other.txt"));
        out << " second half";
    }
    // Only the finished content matches, and a count of one shows the partial state was neither
    // suppressed separately nor reported.
    ASSERT_TRUE(folder.recorder.waitFor([&] { return !folder.recorder.suppressed.empty(); }));
    folder.settle();
    std::lock_guard lock(folder.recorder.mutex);
    EXPECT_FALSE(folder.recorder.saw(file.string()));
    EXPECT_EQ(folder.recorder.suppressed.size(), 1u);
}

TEST(FileWatcher, RootReachedThroughASymbolicLinkIsWatched)
{
    TempDir dir;
    fs::create_directories(dir.path / "real");
    fs::create_directory_symlink(dir.path / "real", dir.path / "link");
    Recorder recorder;
    // The root is given through the link; changes are expected under the link path, not the real
    // one.
    FileWatcher watcher((dir.path / "link").string(), 0.5, nullptr, nullptr,
                        [&](const auto &batch) { recorder.record(batch); });
    watcher.start();
    writeFile(dir.path / "real" / "a.txt", "a");
    EXPECT_TRUE(recorder.waitForPath(dir.path / "link" / "a.txt"));
}

TEST(FileWatcher, RootOrAncestorMovedIsReportedOnceAndNotAsAChange)
{
    // Covers moving the root itself and moving its parent.
    for (bool moveAncestor : {false, true}) {
        SCOPED_TRACE(moveAncestor ? "ancestor moved" : "root moved");
        TempDir dir;
        const fs::path parent = dir.path / "parent";
        const fs::path root = parent / "project";
        fs::create_directories(root);
        writeFile(root / "a.txt", "a");
        Recorder recorder;
        FileWatcher watcher(
            root.string(), 0.5, nullptr, [&] { recorder.rootChanged(); },
            [&](const auto &batch) { recorder.record(batch); });
        watcher.setOnRescanNeeded([&] { recorder.rescanNeeded(); });
        watcher.start();
        const fs::path from = moveAncestor ? parent : root;
        const fs::path to = moveAncestor ? dir.path / "renamed" : parent / "renamed";
        fs::rename(from, to);
        // Exactly one root change for the move away.
        ASSERT_TRUE(recorder.waitFor([&] { return recorder.rootChanges == 1; }));

        // The watches follow the folder, but these paths no longer lead to it: reported under the
        // old path, an edit would look like a deletion there.
        const fs::path away = moveAncestor ? to / "project" : to;
        writeFile(away / "a.txt", "edited while away");
        writeFile(away / "new.txt", "n");
        fs::create_directory(away / "made-while-away");

        // Back in place: watching resumes, and only a rescan can tell what happened meanwhile.
        fs::rename(to, from);
        // The move back is a second root change and asks for one rescan.
        ASSERT_TRUE(recorder.waitFor([&] { return recorder.rootChanges == 2 && recorder.rescans == 1; }));
        writeFile(root / "made-while-away" / "sentinel", "s");
        ASSERT_TRUE(recorder.waitForPath(root / "made-while-away" / "sentinel"));
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.rootChanges, 2);
        // Only the sentinel may appear: edits made while away and the moves themselves produce no
        // change reports.
        for (const auto &batch : recorder.batches)
            for (const auto &change : batch)
                EXPECT_EQ(fs::path(change.path).filename(), "sentinel") << change.path;
    }
}

TEST(FileWatcher, QueueOverflowAsksForARescanUnlessTheFolderHasGone)
{
    // Filling a longer queue would take too long, so the test is skipped.
    if (queuedEventLimit() > 200000)
        GTEST_SKIP() << "the kernel queue is too long to fill quickly";
    for (bool movedAway : {false, true}) {
        SCOPED_TRACE(movedAway ? "moved away, its own event lost" : "in place");
        WatchedFolder folder;
        Recorder &recorder = folder.recorder;
        std::mutex gate;
        // The test holds the gate, so the first batch callback blocks on it.
        std::unique_lock held(gate);
        std::atomic<bool> blocked{false};
        // Hold the watcher's thread inside a callback so the kernel queue fills up.
        FileWatcher watcher(
            folder.root.string(), 0.5, nullptr, [&] { recorder.rootChanged(); },
            [&](const auto &batch) {
                // exchange lets only the first callback block; every later one records straight
                // away.
                if (!blocked.exchange(true)) {
                    std::lock_guard wait(gate);
                }
                recorder.record(batch);
            });
        watcher.setOnRescanNeeded([&] { recorder.rescanNeeded(); });
        watcher.start();
        writeFile(folder.root / "first", "1");
        // Spins until the watcher thread is stuck inside that first callback.
        while (!blocked)
            std::this_thread::yield();
        // Two events per file, beyond the kernel's queue.
        const int files = queuedEventLimit() / 2 + 1000;
        for (int i = 0; i < files; ++i)
            writeFile(folder.root / std::to_string(i), "");
        const fs::path away = folder.dir.path / "away";
        if (movedAway)
            fs::rename(folder.root, away);
        // Releases the watcher thread, which then meets the overflowed queue.
        held.unlock();
        if (movedAway) {
            // A rescan now would find nothing where the folder was and report every file deleted.
            ASSERT_TRUE(recorder.waitFor([&] { return recorder.rootChanges == 1; }));
            fs::rename(away, folder.root);
            ASSERT_TRUE(recorder.waitFor([&] { return recorder.rootChanges == 2; }));
        }
        EXPECT_TRUE(recorder.waitFor([&] { return recorder.rescans == 1; }));
        folder.settle();
        std::lock_guard lock(recorder.mutex);
        // Exactly one rescan, even after the sentinel has been reported.
        EXPECT_EQ(recorder.rescans, 1);
    }
}

TEST(FileWatcher, FoldersBeyondTheWatchLimitArePolled)
{
    WatchedFolder folder;
    const fs::path deep = folder.root / "a" / "b";
    fs::create_directories(deep);
    writeFile(deep / "old.txt", "old");
    folder.watcher->setWatchLimitForTesting(2); // the root and a; b has to be polled
    // A short poll interval keeps the polled reports well inside the timeout.
    folder.watcher->setPollInterval(0.05);
    folder.watcher->start();

    writeFile(deep / "new.txt", "n");
    fs::remove(deep / "old.txt");
    fs::create_directory(deep / "c");
    writeFile(deep / "c" / "inner.txt", "i");
    EXPECT_TRUE(folder.recorder.waitForPath(deep / "new.txt"));
    EXPECT_TRUE(folder.recorder.waitForPath(deep / "old.txt"));
    EXPECT_TRUE(folder.recorder.waitForPath(deep / "c" / "inner.txt"));
    writeFile(deep / "new.txt", "edited, longer");
    EXPECT_TRUE(
        folder.recorder.waitFor([&] { return folder.recorder.changesFor((deep / "new.txt").string()).size() > 1; }));

    std::lock_guard lock(folder.recorder.mutex);
    // old.txt's first report is its deletion.
    EXPECT_EQ(folder.recorder.changesFor((deep / "old.txt").string()).front().kind, Kind::deleted);
    // The watch limit is warned about once, naming the kernel setting.
    ASSERT_EQ(folder.recorder.warnings.size(), 1u);
    EXPECT_NE(folder.recorder.warnings[0].find("max_user_watches"), std::string::npos);
}

TEST(FileWatcher, AnUnwatchedRootThatMovesIsReportedByThePoll)
{
    WatchedFolder folder;
    writeFile(folder.root / "a.txt", "a");
    // With no watch at all, only polling can see changes, including the root's own move.
    folder.watcher->setWatchLimitForTesting(0); // not even the folder itself gets a watch
    folder.watcher->setPollInterval(0.05);
    folder.watcher->start();
    writeFile(folder.root / "polled.txt", "p");
    ASSERT_TRUE(folder.recorder.waitForPath(folder.root / "polled.txt"));

    const fs::path moved = folder.dir.path / "moved";
    fs::rename(folder.root, moved);
    ASSERT_TRUE(folder.recorder.waitFor([&] { return folder.recorder.rootChanges == 1; }));
    writeFile(moved / "made-while-away.txt", "m");
    fs::rename(moved, folder.root);
    ASSERT_TRUE(
        folder.recorder.waitFor([&] { return folder.recorder.rootChanges == 2 && folder.recorder.rescans == 1; }));
    folder.settle();

    std::lock_guard lock(folder.recorder.mutex);
    EXPECT_EQ(folder.recorder.rootChanges, 2);
    // The polled state after the move back matches what was there, so a.txt is not reported.
    EXPECT_FALSE(folder.recorder.saw((folder.root / "a.txt").string())) << "the move itself is no change";
    EXPECT_FALSE(folder.recorder.saw((folder.root / "made-while-away.txt").string())) << "left to the rescan";
}

TEST(FileWatcher, StopIsPromptAndFinalFromAnyThread)
{
    WatchedFolder folder;
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> lateCall{false};
    // A 10 ms latency yields many small batches while the writer runs.
    auto watcher = std::make_unique<FileWatcher>(folder.root.string(), 0.01, nullptr, nullptr, [&](const auto &) {
        // Any callback that starts after stop has returned sets lateCall.
        if (stopped)
            lateCall = true;
        ++calls;
    });
    watcher->start();
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i)
            writeFile(folder.root / ("f" + std::to_string(i % 5)), std::to_string(i));
    });
    // Waits for a first batch so that stop lands while deliveries are under way.
    while (calls == 0)
        std::this_thread::yield();
    // Stopped from a third thread, neither the watcher's nor the test's.
    std::thread stopper([&] {
        watcher->stop();
        stopped = true;
    });
    stopper.join();
    writer.join();
    EXPECT_FALSE(watcher->isRunning());
    // No callback ran once stop had returned.
    EXPECT_FALSE(lateCall);

    // From inside a callback, even destroying the watcher there.
    std::promise<void> done;
    std::unique_ptr<FileWatcher> self;
    // The callback resets `self`, destroying its own watcher on the watcher's thread, then signals
    // done.
    self = std::make_unique<FileWatcher>(folder.root.string(), 0.5, nullptr, nullptr, [&](const auto &) {
        self.reset();
        done.set_value();
    });
    self->start();
    writeFile(folder.root / "trigger", "t");
    // Ready within the timeout shows the callback returned after destroying the watcher that
    // called it.
    EXPECT_EQ(done.get_future().wait_for(timeout), std::future_status::ready);
}
