/*
 * Tests run a ProjectFileManager over a temporary project folder through its public calls alone.
 * The fixture builds a fresh manager per test, gathers every reported diff and root change through
 * its callbacks, and points HOME and XDG_DATA_HOME into the temporary folder so that the Trash
 * lands there too. A test either lets the real watcher deliver events and waits on a sentinel
 * file, or stops the watcher and hands a batch over through handleChanges, then drains the thread
 * pool and the event loop. SecurityScope's per-folder count shows whether starts and stops were
 * paired, and the refusal switch is reset after every test.
 */
#include "ProjectFileManager.h"
#include "SecurityScope.h"
#include "Trash.h"

#include <TestFiles.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using velkari::FileMetadata;
using velkari::FileTreeSnapshot;
using velkari::FileWatcher;
using velkari::ProjectFileManager;
namespace SecurityScope = velkari::SecurityScope;
using velkari::test::writeFile;

namespace {

// Only an upper bound: each qWaitFor returns as soon as its condition holds, so this length is
// only reached when a test fails.
constexpr int timeoutMs = 20000;

// Keeps the diff's own order, so a whole list can be compared with EXPECT_EQ; tests that cannot
// rely on that order sort the result first.
std::vector<std::string> pathsOf(const std::vector<FileMetadata> &files)
{
    std::vector<std::string> out;
    for (const FileMetadata &file : files)
        out.push_back(file.relativePath);
    return out;
}

// A project folder with a manager over it, every reported diff collected. HOME and
// XDG_DATA_HOME point into the temporary folder, whose data folder does not exist yet.
class ProjectFileManagerTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    fs::path root;
    std::unique_ptr<ProjectFileManager> manager;
    std::vector<FileTreeSnapshot::Diff> diffs;
    int rootChanges = 0;
    // Read when the fixture is constructed, before SetUp overwrites them, so that TearDown can put
    // the caller's values back.
    QByteArray savedHome = qgetenv("HOME");
    QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");

    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        root = fs::path(temp.path().toStdString()) / "project";
        fs::create_directories(root);
        // The "home" folder is never created here: DeleteFileMovesToTheTrash asserts that the data
        // folder is missing before its first move.
        qputenv("HOME", (temp.path() + "/home").toUtf8());
        qputenv("XDG_DATA_HOME", (temp.path() + "/home/.local/share").toUtf8());
        // The manager is made only after the environment is redirected, so anything it reads from
        // that environment sees the temporary folders.
        manager = makeManager();
    }

    void TearDown() override
    {
        // The manager goes first, so that its teardown still runs under the test's environment and
        // scope settings.
        manager.reset();
        qputenv("HOME", savedHome);
        qputenv("XDG_DATA_HOME", savedDataHome);
        // The refusal switch is global and outlives the test, so it is turned off here to keep a
        // refusal test from leaking into the next one.
        SecurityScope::setRefusesForTesting(false);
    }

    std::unique_ptr<ProjectFileManager> makeManager()
    {
        auto made = std::make_unique<ProjectFileManager>(QUuid::createUuid(),
                                                         QUrl::fromLocalFile(QString::fromStdString(root.string())));
        // Both callbacks capture this; that holds because the manager never outlives the fixture,
        // being reset in TearDown or earlier.
        made->setOnFileTreeChanged([this](const FileTreeSnapshot::Diff &diff) { diffs.push_back(diff); });
        made->setOnRootChanged([this] { ++rootChanges; });
        return made;
    }

    // Blocks on the startWatching task, which completes only after the first scan, so the snapshot
    // and its counts can be checked straight after start().
    void start() { QCoro::waitFor(manager->startWatching()); }

    // Absolute paths are what echoDampener()->record, its entries and handleChanges are given,
    // while the snapshot and the diffs use paths relative to the root.
    std::string abs(const std::string &relative) const { return (root / relative).string(); }

    // Searches every diff gathered so far, of any kind, so once a name has been reported this
    // stays true for the rest of the test.
    bool reported(const std::string &relative)
    {
        for (const auto &diff : diffs) {
            for (const auto &list : {diff.added, diff.modified})
                for (const FileMetadata &file : list)
                    if (file.relativePath == relative)
                        return true;
            for (const std::string &path : diff.deleted)
                if (path == relative)
                    return true;
        }
        return false;
    }

    // The counts the manager keeps for its users are the ones of the snapshot it holds, however that was reached.
    void expectCountsOfSnapshot() const
    {
        EXPECT_EQ(manager->fileCount(), manager->snapshot().fileCount());
        EXPECT_EQ(manager->totalSize(), manager->snapshot().totalSize());
    }

    // Batches handed over directly are read on a worker and merged from the event loop: once the workers are idle
    // and the loop has run, every one of them is in.
    void mergeHandedBatches()
    {
        // The order matters: events processed before the pool is idle could miss results that a
        // worker posts afterwards.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    // Events are delivered in order: once a later sentinel is reported, every earlier event is in.
    void settle(const std::string &name)
    {
        // The sentinel's content is its own name. Because reported searches all past diffs, each
        // test uses a sentinel name only once; a repeated one would be found at once in older
        // diffs.
        writeFile(root / name, name);
        // An ASSERT inside a helper returns from the helper only, so the test goes on after a
        // timeout, with the failure recorded.
        ASSERT_TRUE(QTest::qWaitFor([&] { return reported(name); }, timeoutMs)) << name << " never reported";
    }
};

} // namespace

TEST_F(ProjectFileManagerTest, StartAndStopPairTheScopeAndScanTheFolder)
{
    // The node_modules file is skipped by default, which leaves 2 files and 1 + 2 = 3 bytes.
    writeFile(root / "a.txt", "a");
    writeFile(root / "src" / "b.txt", "bb");
    writeFile(root / "node_modules" / "dep.js", "ignored by default");
    const QUrl url = manager->rootURL();

    start();
    EXPECT_TRUE(manager->isWatching());
    EXPECT_TRUE(manager->isAccessingSecurityScope());
    EXPECT_NE(manager->watcher(), nullptr);
    EXPECT_EQ(manager->snapshot().fileCount(), 2);
    EXPECT_EQ(manager->snapshot().totalSize(), 3);
    EXPECT_EQ(manager->fileCount(), 2);
    EXPECT_EQ(manager->totalSize(), 3);

    // A second start while already watching must neither enter the scope again nor rescan, so the
    // count stays at 1.
    start(); // already watching: no second scope, no reload
    EXPECT_EQ(SecurityScope::accessCount(url), 1);

    manager->stopWatching();
    manager->stopWatching();
    EXPECT_FALSE(manager->isWatching());
    EXPECT_FALSE(manager->isAccessingSecurityScope());
    EXPECT_EQ(manager->watcher(), nullptr);
    EXPECT_EQ(SecurityScope::accessCount(url), 0);
    EXPECT_EQ(manager->snapshot().fileCount(), 2) << "stopping keeps the snapshot";

    // A manager that never started must accept stopWatching and still report that it is not
    // watching.
    ProjectFileManager neverStarted(QUuid::createUuid(), url);
    neverStarted.stopWatching();
    EXPECT_FALSE(neverStarted.isWatching());
}

TEST_F(ProjectFileManagerTest, RefusedScopeStillScansAndWatches)
{
    // Set before start, so the manager's only try at entering the scope is refused; the count at
    // the end must still be 0, never below.
    SecurityScope::setRefusesForTesting(true);
    writeFile(root / "a.txt", "a");
    start();
    EXPECT_TRUE(manager->isWatching());
    EXPECT_FALSE(manager->isAccessingSecurityScope());
    EXPECT_EQ(manager->snapshot().fileCount(), 1);
    writeFile(root / "a.txt", "changed");
    EXPECT_TRUE(QTest::qWaitFor([&] { return reported("a.txt"); }, timeoutMs));
    manager->stopWatching();
    EXPECT_EQ(SecurityScope::accessCount(manager->rootURL()), 0);
}

TEST_F(ProjectFileManagerTest, UserEditsAreReportedAsDiffs)
{
    writeFile(root / "a.txt", "one");
    writeFile(root / "gone.txt", "bye");
    writeFile(root / "same.txt", "unchanged");
    start();

    // The file is rewritten with the same bytes: the watcher sees an event, but the content hash
    // does not change, so no diff may name it. sentinel0 makes sure that event has been handled
    // before the check.
    writeFile(root / "same.txt", "unchanged"); // reported by the watcher, no change to the snapshot
    settle("sentinel0");
    EXPECT_FALSE(reported("same.txt"));
    // The three changes may land in one diff or in several, so the lists are gathered over every
    // diff.
    writeFile(root / "a.txt", "two, longer");
    writeFile(root / "new" / "deep" / "n.txt", "new");
    fs::remove(root / "gone.txt");
    settle("sentinel");

    std::vector<std::string> added, modified, deleted;
    for (const auto &diff : diffs) {
        for (const auto &path : pathsOf(diff.added))
            added.push_back(path);
        for (const auto &path : pathsOf(diff.modified))
            modified.push_back(path);
        deleted.insert(deleted.end(), diff.deleted.begin(), diff.deleted.end());
    }
    EXPECT_EQ(modified, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(deleted, std::vector<std::string>{"gone.txt"});
    // Checked with find, not equality, since the sentinel and possibly the new folders' events
    // also add entries.
    EXPECT_NE(std::find(added.begin(), added.end(), "new/deep/n.txt"), added.end());
    EXPECT_EQ(manager->snapshot().files.at("a.txt").contentHash, FileTreeSnapshot::hashData("two, longer"));
    expectCountsOfSnapshot();
}

// A file with two names in the folder, changed through one: the watcher names that one only, and the change is
// reported for both.
TEST_F(ProjectFileManagerTest, AChangeThroughAHardLinkIsReportedForEveryName)
{
    writeFile(root / "a.txt", "one");
    fs::create_directories(root / "docs");
    fs::create_hard_link(root / "a.txt", root / "docs/b.txt");
    start();

    // The write goes through the second name only; both names share one inode, so the snapshot
    // must show the new hash under both.
    std::ofstream(root / "docs/b.txt", std::ios::binary | std::ios::trunc) << "two, through b";
    const std::string two = FileTreeSnapshot::hashData("two, through b");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reported("a.txt"); }, timeoutMs));
    EXPECT_TRUE(reported("docs/b.txt"));
    EXPECT_EQ(manager->snapshot().files.at("a.txt").contentHash, two);
    EXPECT_EQ(manager->snapshot().files.at("docs/b.txt").contentHash, two);
    expectCountsOfSnapshot();
}

TEST_F(ProjectFileManagerTest, FoldersMovedInAndOutTakeTheirWholeSubtree)
{
    const fs::path outside = fs::path(temp.path().toStdString()) / "outside";
    writeFile(outside / "x.txt", "x");
    writeFile(outside / "deep" / "y.txt", "y");
    writeFile(root / "leaving" / "z.txt", "z");
    writeFile(root / "leaving" / "deep" / "w.txt", "w");
    start();

    // Each rename is one event on the folder: the manager has to scan the subtree that came in and
    // drop every file under the one that left, giving 2 moved-in files plus the sentinel, 3 in
    // all.
    fs::rename(outside, root / "in");
    fs::rename(root / "leaving", fs::path(temp.path().toStdString()) / "gone");
    settle("sentinel");

    std::vector<std::string> added, deleted;
    for (const auto &diff : diffs) {
        for (const auto &path : pathsOf(diff.added))
            added.push_back(path);
        deleted.insert(deleted.end(), diff.deleted.begin(), diff.deleted.end());
    }
    std::sort(added.begin(), added.end());
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(added, (std::vector<std::string>{"in/deep/y.txt", "in/x.txt", "sentinel"}));
    EXPECT_EQ(deleted, (std::vector<std::string>{"leaving/deep/w.txt", "leaving/z.txt"}));
    EXPECT_EQ(manager->snapshot().fileCount(), 3);
    expectCountsOfSnapshot();
}

TEST_F(ProjectFileManagerTest, OwnWritesAreLearnedButNotReportedAndTheNextUserEditIs)
{
    writeFile(root / "doc.md", "v1");
    writeFile(root / "old.md", "old");
    start();

    // What the file sync bridge does with a remote update, and a remote deletion.
    manager->echoDampener()->record(abs("doc.md"), FileTreeSnapshot::hashData("v2 from the room"));
    writeFile(root / "doc.md", "v2 from the room");
    // deleteFile records its own echo (as DeleteFileMovesToTheTrash checks), so the deletion is
    // not reported either.
    manager->deleteFile("old.md");
    settle("sentinel1");
    EXPECT_FALSE(reported("doc.md"));
    EXPECT_FALSE(reported("old.md"));
    EXPECT_EQ(manager->snapshot().files.at("doc.md").contentHash, FileTreeSnapshot::hashData("v2 from the room"));
    EXPECT_FALSE(manager->snapshot().files.count("old.md"));

    // This write has no record, so it must be reported, and as the newest modification.
    writeFile(root / "doc.md", "v3 by the user");
    EXPECT_TRUE(QTest::qWaitFor([&] { return reported("doc.md"); }, timeoutMs));
    ASSERT_FALSE(diffs.back().modified.empty());
    EXPECT_EQ(diffs.back().modified.front().contentHash, FileTreeSnapshot::hashData("v3 by the user"));
}

TEST_F(ProjectFileManagerTest, AWholeProjectOfOwnWritesIsLearnedWholeAndNoneOfItIsReported)
{
    std::filesystem::create_directories(root / "room");
    start();
    // More of the application's own writes than one turn merges: the room's files written into an empty folder.
    constexpr int count = 2500;
    std::int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = "room/f" + std::to_string(i) + ".txt";
        const std::string content = "from the room " + std::to_string(i);
        manager->echoDampener()->record(abs(name), FileTreeSnapshot::hashData(content));
        writeFile(root / name, content);
        bytes += std::int64_t(content.size());
    }
    settle("sentinel");
    EXPECT_EQ(manager->fileCount(), count + 1);
    EXPECT_EQ(manager->totalSize(), bytes + std::int64_t(std::string("sentinel").size()));
    expectCountsOfSnapshot();
    for (const auto &diff : diffs) {
        for (const auto &list : {diff.added, diff.modified})
            for (const FileMetadata &file : list)
                EXPECT_EQ(file.relativePath, "sentinel") << "an own write was reported";
    }
    EXPECT_EQ(manager->snapshot().files.at("room/f2499.txt").contentHash,
              FileTreeSnapshot::hashData("from the room 2499"));
}

TEST_F(ProjectFileManagerTest, IgnoreFileEditsApplyFromTheNextBatch)
{
    writeFile(root / "keep.log", "already tracked");
    start();
    ASSERT_TRUE(manager->snapshot().files.count("keep.log"));

    // sentinel1 proves the batch holding the rules edit has been merged before the files that the
    // new rules cover are written.
    writeFile(root / ".syncignore", "*.log\n");
    settle("sentinel1");
    writeFile(root / "new.log", "ignored now");
    writeFile(root / "keep.log", "edited");
    settle("sentinel2");
    EXPECT_FALSE(manager->snapshot().files.count("new.log"));
    EXPECT_FALSE(manager->snapshot().files.count("keep.log")) << "an ignored path leaves when it turns up";
    EXPECT_FALSE(manager->snapshot().files.count(".syncignore"));
    EXPECT_TRUE(manager->syncIgnore()->isIgnored("x.log", false));

    // Only the root's own ignore file reloads the rules.
    const auto rules = manager->syncIgnore();
    for (const char *path : {"sub/.syncignore", "x.syncignore"}) {
        writeFile(root / path, "*.md\n");
        // The batch is handed over by hand, with an absolute path, since the file is not the
        // root's own ignore file and must not reload the rules.
        manager->handleChanges({{abs(path), FileWatcher::ChangeKind::modified, false}});
        mergeHandedBatches();
        EXPECT_EQ(manager->syncIgnore(), rules) << path;
    }
}

TEST_F(ProjectFileManagerTest, RescanAfterLostEventsReportsOneDiffWithoutEchoes)
{
    writeFile(root / "a.txt", "a");
    writeFile(root / "b.txt", "b");
    writeFile(root / "app.txt", "app v1");
    writeFile(root / "x.log", "tracked until the rules change");
    start();

    // Changes the watcher never sees, as when the kernel's queue overflowed.
    manager->watcher()->stop();
    writeFile(root / "a.txt", "a edited");
    fs::remove(root / "b.txt");
    writeFile(root / "sub" / "c.txt", "c");
    writeFile(root / ".syncignore", "*.log\n");
    manager->echoDampener()->record(abs("app.txt"), FileTreeSnapshot::hashData("app v2"));
    writeFile(root / "app.txt", "app v2");

    // The one diff must reflect every lost change at once: the new rules drop x.log, and app.txt
    // is left out because its new hash matches a recorded echo.
    manager->rescan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !diffs.empty(); }, timeoutMs));
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(pathsOf(diffs[0].added), std::vector<std::string>{"sub/c.txt"});
    EXPECT_EQ(pathsOf(diffs[0].modified), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(diffs[0].deleted, (std::vector<std::string>{"b.txt", "x.log"})) << "the lost rules edit counts too";
    EXPECT_TRUE(manager->syncIgnore()->isIgnored("y.log", false));
    EXPECT_EQ(manager->snapshot().files.at("app.txt").contentHash, FileTreeSnapshot::hashData("app v2"));
    expectCountsOfSnapshot();

    // A folder that has gone scans as empty, which must not read as every file deleted.
    const FileTreeSnapshot before = manager->snapshot();
    // After the rename the rescan finds nothing at the root. snapshotChanged is awaited so that
    // the rescan has ended, and the snapshot must be left as it was, with no second diff.
    fs::rename(root, root.parent_path() / "moved");
    QSignalSpy installed(manager.get(), &ProjectFileManager::snapshotChanged);
    manager->rescan();
    ASSERT_TRUE(installed.wait(timeoutMs));
    EXPECT_EQ(diffs.size(), 1u);
    EXPECT_EQ(manager->snapshot(), before);
    expectCountsOfSnapshot();
}

TEST_F(ProjectFileManagerTest, BatchesArrivingDuringARescanAreAppliedAfterIt)
{
    writeFile(root / "a.txt", "a");
    start();
    manager->watcher()->stop();

    // The watcher is stopped, so the only batch is the one handed over below while the rescan may
    // still be running; the file must end up counted once across all diffs.
    manager->rescan();
    // Whether or not the running scan sees this file, it must be reported once, not lost.
    writeFile(root / "during.txt", "d");
    manager->handleChanges({{abs("during.txt"), FileWatcher::ChangeKind::created, false}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return reported("during.txt"); }, timeoutMs));
    int times = 0;
    for (const auto &diff : diffs)
        times += int(std::count_if(diff.added.begin(), diff.added.end(),
                                   [](const FileMetadata &file) { return file.relativePath == "during.txt"; }));
    EXPECT_EQ(times, 1);
    EXPECT_TRUE(manager->snapshot().files.count("during.txt"));
}

TEST_F(ProjectFileManagerTest, MovingTheRootReportsRootChangedOnly)
{
    writeFile(root / "a.txt", "a");
    writeFile(root / "b.txt", "b");
    start();
    // Each move of the root counts once, giving 1 after moving it away and 2 after moving it back.
    // Edits made in between are only learned once the root is back.
    const fs::path moved = root.parent_path() / "moved";
    fs::rename(root, moved);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rootChanges > 0; }, timeoutMs));

    // Edits where the folder now is must not be read at its old path, where every file looks
    // deleted; once it is back, a rescan learns them.
    writeFile(moved / "a.txt", "edited while away");
    fs::remove(moved / "b.txt");
    fs::rename(moved, root);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rootChanges == 2; }, timeoutMs));
    settle("sentinel");

    EXPECT_EQ(rootChanges, 2);
    std::vector<std::string> modified, deleted;
    for (const auto &diff : diffs) {
        for (const auto &path : pathsOf(diff.modified))
            modified.push_back(path);
        deleted.insert(deleted.end(), diff.deleted.begin(), diff.deleted.end());
    }
    EXPECT_EQ(modified, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(deleted, std::vector<std::string>{"b.txt"});
    EXPECT_EQ(manager->snapshot().files.at("a.txt").contentHash, FileTreeSnapshot::hashData("edited while away"));
}

TEST_F(ProjectFileManagerTest, DeleteFileMovesToTheTrash)
{
    writeFile(root / "docs" / "a.md", "to be trashed");
    // The home Trash has to be made from nothing, data folder included, by the first move to the
    // Trash.
    ASSERT_FALSE(QDir(velkari::homeTrashPath()).exists()) << "the data folder must not exist beforehand";

    manager->deleteFile("docs/a.md"); // works without watching too
    EXPECT_FALSE(fs::exists(root / "docs" / "a.md"));
    const QString trash = velkari::homeTrashPath();
    // Proves that the Trash path followed the redirected XDG_DATA_HOME into the temporary folder.
    EXPECT_TRUE(QString(trash).startsWith(temp.path()));
    // The first name tried is the file's own, so the item keeps "a.md" and its information file is
    // "a.md.trashinfo".
    EXPECT_TRUE(QFile::exists(trash + "/files/a.md"));
    EXPECT_TRUE(QFile::exists(trash + "/info/a.md.trashinfo"));
    EXPECT_TRUE(manager->echoDampener()->entries().count(abs("docs/a.md")));

    // A missing file fails with the file system's error, the echo recorded all the same.
    try {
        manager->deleteFile("docs/missing.md");
        FAIL() << "no error";
    } catch (const fs::filesystem_error &error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_TRUE(manager->echoDampener()->entries().count(abs("docs/missing.md")));
}

TEST_F(ProjectFileManagerTest, DeleteFileRefusesPathsOutsideTheFolder)
{
    const fs::path outside = fs::path(temp.path().toStdString()) / "outside";
    writeFile(outside / "secret.txt", "keep me");
    writeFile(root / "docs" / "a.md", "a");
    writeFile(root / ".git" / "config", "hidden");
    fs::create_directory_symlink(outside, root / "linkdir");
    fs::create_symlink(outside / "secret.txt", root / "linkfile");
    fs::create_directories(root / "folder");

    // Each of these must throw before anything is recorded or moved: escapes, absolute and empty
    // paths, non-canonical spellings, hidden segments, symbolic links, a folder, and a path below
    // a file.
    const char *hostile[] = {
        "",
        "/etc/passwd",
        "../outside/secret.txt",
        "docs/../../outside/secret.txt",
        "docs//a.md",
        "./docs/a.md",
        "docs/a.md/",
        ".git/config",
        "docs/.a.md",
        "linkdir/secret.txt",
        "linkfile",
        "folder",
        "docs/a.md/x",
    };
    for (const char *path : hostile) {
        SCOPED_TRACE(path);
        EXPECT_THROW(manager->deleteFile(QString::fromUtf8(path)), fs::filesystem_error);
    }
    EXPECT_TRUE(manager->echoDampener()->entries().empty()) << "a refused path records nothing";
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
    EXPECT_TRUE(fs::exists(root / "docs" / "a.md"));
    EXPECT_TRUE(fs::exists(root / ".git" / "config"));
    EXPECT_TRUE(fs::is_symlink(root / "linkfile"));
    EXPECT_TRUE(fs::is_directory(root / "folder"));
    EXPECT_TRUE(QDir(velkari::homeTrashPath() + "/files").isEmpty()) << "nothing was trashed";
}

TEST_F(ProjectFileManagerTest, DroppingAWatchingManagerEndsDelivery)
{
    start();
    // Any diff delivered after the manager is dropped would hit this callback and fail the test.
    manager->setOnFileTreeChanged([](const FileTreeSnapshot::Diff &) { FAIL() << "delivered after destruction"; });
    writeFile(root / "late.txt", "x");
    manager.reset();
    // Dropping a manager that is still watching does not leave the scope, so the test leaves it
    // here to hand the next test a count of 0.
    EXPECT_EQ(SecurityScope::accessCount(QUrl::fromLocalFile(QString::fromStdString(root.string()))), 1)
        << "the scope stays entered";
    SecurityScope::stopAccessing(QUrl::fromLocalFile(QString::fromStdString(root.string())));
    QTest::qWait(50); // let anything already queued run (it must be dropped)
}

// The scans, the watcher's start and its teardown run on workers: a manager stopped or dropped meanwhile gets nothing
// back from them, and nothing it stopped keeps watching.
TEST_F(ProjectFileManagerTest, WorkStillRunningWhenTheManagerStopsOrGoesBringsNothingBack)
{
    writeFile(root / "a.txt", "a");
    enum class Case { droppedDuringRescan, stoppedDuringFirstScan, droppedDuringFirstScan };
    for (const Case which : {Case::droppedDuringRescan, Case::stoppedDuringFirstScan, Case::droppedDuringFirstScan}) {
        SCOPED_TRACE(int(which));
        // Assigning a new manager destroys the previous one, including the one SetUp made on the
        // first round.
        manager = makeManager();
        diffs.clear();
        if (which == Case::droppedDuringRescan) {
            start();
            writeFile(root / "lost.txt", "found by the rescan only");
            manager->rescan();
        } else {
            // Not awaited, so the first scan is still running when the manager is stopped or
            // dropped below.
            manager->startWatching();
        }
        writeFile(root / "late.txt", "after the stop");
        if (which == Case::stoppedDuringFirstScan) {
            manager->stopWatching();
            EXPECT_EQ(manager->watcher(), nullptr);
        } else {
            manager.reset();
        }
        // Once the pool is idle and queued events have had time to run, anything the workers
        // handed back would have been delivered.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(50); // what the workers handed back, and any batch of the watcher, would be delivered by now
        EXPECT_TRUE(diffs.empty());
        if (manager) {
            EXPECT_FALSE(manager->isWatching()) << "a stopped manager must not start watching when its scan ends";
            EXPECT_EQ(manager->watcher(), nullptr);
            manager.reset();
        }
        // Both files are removed so that every round's scan starts from a.txt alone.
        fs::remove(root / "lost.txt");
        fs::remove(root / "late.txt");
    }
}

// A folder being deleted (or replaced by another one at its path) reports its files vanishing before the folder
// itself goes: none of that is the user deleting files.
TEST_F(ProjectFileManagerTest, FilesVanishingWithTheFolderItselfAreNotReportedAsDeletions)
{
    for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "folder made again" : "folder deleted");
        fs::create_directories(root);
        writeFile(root / "a.txt", "a");
        manager = makeManager();
        diffs.clear();
        start();
        // The batch is handed over as the watcher would have, once the folder is already gone.
        manager->watcher()->stop();
        fs::remove_all(root);
        if (madeAgain)
            fs::create_directories(root);
        manager->handleChanges({{abs("a.txt"), FileWatcher::ChangeKind::deleted, false}});
        mergeHandedBatches();
        EXPECT_TRUE(diffs.empty());
        EXPECT_TRUE(manager->snapshot().files.contains("a.txt"));
        // Stopped before the next round, whose makeManager replaces this manager.
        manager->stopWatching();
    }
}
