#include "file_tree/FileTreeSnapshot.h"
#include "sync_ignore/SyncIgnore.h"

#include "TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace velkari {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::TempFolder;
namespace fs = std::filesystem;

std::vector<std::string> keys(const FileTreeSnapshot &snapshot)
{
    std::vector<std::string> out;
    for (const auto &[key, entry] : snapshot.files)
        out.push_back(key);
    return out;
}

std::vector<std::string> paths(const std::vector<FileMetadata> &entries)
{
    std::vector<std::string> out;
    for (const auto &entry : entries)
        out.push_back(entry.relativePath);
    return out;
}

void setModificationTime(const std::string &file, std::time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class Snapshot : public testing::Test
{
protected:
    FileTreeSnapshot::Diff update(FileTreeSnapshot &snapshot, std::vector<std::string> relativePaths,
                                  const SyncIgnore &ignore = SyncIgnore())
    {
        for (auto &path : relativePaths)
            path = folder / path;
        return snapshot.update(relativePaths, folder.path(), ignore);
    }

    TempFolder folder;
};

TEST_F(Snapshot, EmptyHiddenAndIgnoredFoldersScanToNothing)
{
    EXPECT_THAT(keys(FileTreeSnapshot::scan(folder.path(), SyncIgnore())), IsEmpty());
    folder.write(".hidden", "x");
    folder.write(".git/config", "x");
    folder.write("node_modules/a/index.js", "x");
    folder.write("sub/.DS_Store", "x");
    fs::create_directories(folder.path() / "empty/deeper");
    const auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    EXPECT_THAT(keys(snapshot), IsEmpty());
    EXPECT_EQ(snapshot.fileCount(), 0);
    EXPECT_EQ(snapshot.totalSize(), 0);
    EXPECT_THAT(keys(FileTreeSnapshot::scan(folder / "missing", SyncIgnore())), IsEmpty());
}

TEST_F(Snapshot, ScanRecordsRegularFilesWithHashSizeAndTime)
{
    const auto readme = folder.write("README.md", "hello");
    folder.write("src/deep/main.c", "int main;");
    folder.write("src/.cache/x", "hidden");
    setModificationTime(readme, 1700000000);
    const auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    EXPECT_THAT(keys(snapshot), ElementsAre("README.md", "src/deep/main.c"));
    EXPECT_EQ(snapshot.files.at("README.md"),
              (FileMetadata{"README.md", FileTreeSnapshot::hashData("hello"), 5,
                            FileMetadata::Time(std::chrono::seconds(1700000000)), false}));
    EXPECT_EQ(snapshot.fileCount(), 2);
    EXPECT_EQ(snapshot.totalSize(), 14);
    // A relative root names the same folder.
    const auto cwd = fs::current_path();
    fs::current_path(folder.path().parent_path());
    EXPECT_EQ(FileTreeSnapshot::scan(folder.path().filename(), SyncIgnore()), snapshot);
    fs::current_path(cwd);
}

// The files of a scan are hashed on several threads, a folder's files in groups: each entry still carries its own
// file's hash and size, in folders larger than a group, in folders left and re-entered around their subfolders and
// in folders whose descriptors the walk has closed and reused, and for the same name in neighbouring folders.
TEST_F(Snapshot, ScanGivesEveryFileItsOwnHashAcrossFoldersOfAnySize)
{
    std::map<std::string, std::string> written;
    const auto add = [&](const std::string &path) {
        const std::string bytes = "content of " + path + std::string(path.size() * 37 % 5000, '.');
        folder.write(path, bytes);
        written[path] = bytes;
    };
    for (int i = 0; i < 150; ++i)
        add("big/f" + std::to_string(i));
    for (int sub = 0; sub < 12; ++sub)
        for (int i = 0; i < 1 + sub * 7; ++i)
            add("big/sub" + std::to_string(sub) + "/g" + std::to_string(i));
    for (int i = 0; i < 5; ++i)
        add("top" + std::to_string(i));

    const FileTreeSnapshot snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());

    ASSERT_EQ(snapshot.files.size(), written.size());
    for (const auto &[path, bytes] : written) {
        SCOPED_TRACE(path);
        const auto entry = snapshot.files.find(path);
        ASSERT_NE(entry, snapshot.files.end());
        EXPECT_EQ(entry->second.relativePath, path);
        EXPECT_EQ(entry->second.contentHash, FileTreeSnapshot::hashData(bytes));
        EXPECT_EQ(entry->second.size, std::int64_t(bytes.size()));
    }

    // Nothing but folders whose names differ in their first letter, holding the same short names.
    TempFolder pairs;
    for (const char *path : {"a1/x", "b1/x", "c1/x", "a1/y", "b1/y"})
        pairs.write(path, path);
    const FileTreeSnapshot paired = FileTreeSnapshot::scan(pairs.path(), SyncIgnore());
    ASSERT_EQ(paired.files.size(), 5u);
    for (const auto &[path, entry] : paired.files)
        EXPECT_EQ(entry.contentHash, FileTreeSnapshot::hashData(path)) << path;
}

TEST_F(Snapshot, ScanNeverEntersIgnoredDirectoriesButAnUpdateJudgesEachPath)
{
    const SyncIgnore ignore({"cache/", "!cache/keep.txt"});
    folder.write("cache/keep.txt", "k");
    folder.write("a.txt", "a");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), ignore);
    EXPECT_THAT(keys(snapshot), ElementsAre("a.txt"));
    EXPECT_THAT(paths(update(snapshot, {"cache/keep.txt"}, ignore).added), ElementsAre("cache/keep.txt"));
}

// Links are never followed: a link to a file outside the folder must not become a synced file.
TEST_F(Snapshot, SymbolicLinksAreNeverRecorded)
{
    TempFolder outside;
    const auto secret = outside.write("secret.txt", "secret");
    outside.write("dir/inner.txt", "inner");
    folder.write("real.txt", "real");
    fs::create_symlink(secret, folder.path() / "to-secret.txt");
    fs::create_symlink(folder / "real.txt", folder.path() / "to-real.txt");
    fs::create_directory_symlink(outside / "dir", folder.path() / "linked-dir");
    fs::create_symlink(folder / "nowhere", folder.path() / "dangling");

    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    EXPECT_THAT(keys(snapshot), ElementsAre("real.txt"));
    const auto diff =
        update(snapshot, {"to-secret.txt", "to-real.txt", "linked-dir", "linked-dir/inner.txt", "dangling"});
    EXPECT_TRUE(diff.isEmpty());
    EXPECT_THAT(keys(snapshot), ElementsAre("real.txt"));

    // A recorded file replaced by a link leaves the snapshot.
    fs::remove(folder.path() / "real.txt");
    fs::create_symlink(secret, folder.path() / "real.txt");
    EXPECT_THAT(update(snapshot, {"real.txt"}).deleted, ElementsAre("real.txt"));
    EXPECT_THAT(keys(snapshot), IsEmpty());
}

TEST_F(Snapshot, UpdateReportsAddedModifiedAndDeleted)
{
    folder.write("keep.txt", "same");
    folder.write("edit.txt", "old");
    folder.write("gone.txt", "bye");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());

    folder.write("edit.txt", "new content");
    folder.write("new.txt", "hi");
    fs::remove(folder.path() / "gone.txt");
    const auto diff = update(snapshot, {"edit.txt", "new.txt", "gone.txt", "never-there.txt"});
    EXPECT_THAT(paths(diff.added), ElementsAre("new.txt"));
    EXPECT_THAT(paths(diff.modified), ElementsAre("edit.txt"));
    EXPECT_EQ(diff.modified[0].contentHash, FileTreeSnapshot::hashData("new content"));
    EXPECT_EQ(diff.modified[0].size, 11);
    EXPECT_THAT(diff.deleted, ElementsAre("gone.txt"));
    EXPECT_EQ(snapshot, FileTreeSnapshot::scan(folder.path(), SyncIgnore()));

    // The same path twice: the second visit finds the first one's entry; a second removal reports nothing.
    fs::remove(folder.path() / "new.txt");
    folder.write("twice.txt", "t");
    const auto repeated = update(snapshot, {"twice.txt", "twice.txt", "new.txt", "new.txt"});
    EXPECT_THAT(paths(repeated.added), ElementsAre("twice.txt"));
    EXPECT_THAT(repeated.deleted, ElementsAre("new.txt"));
}

TEST_F(Snapshot, SavingTheSameBytesReportsNothingButRefreshesTheEntry)
{
    const auto file = folder.write("a.txt", "same");
    setModificationTime(file, 1600000000);
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    folder.write("a.txt", "same");
    setModificationTime(file, 1700000000);
    EXPECT_TRUE(update(snapshot, {"a.txt"}).isEmpty());
    EXPECT_EQ(snapshot.files.at("a.txt").modifiedDate, FileMetadata::Time(std::chrono::seconds(1700000000)));
}

// A file stamped beyond the years the clock holds gets the latest time held, never an overflowed one, and its entry
// still has a JSON form that reads back.
TEST_F(Snapshot, FarFutureModificationTimeIsHeldAtTheLatestTime)
{
    const auto file = folder.write("future.txt", "x");
    setModificationTime(file, 10413792000); // 2300-01-01
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    EXPECT_EQ(snapshot.files.at("future.txt").modifiedDate, FileMetadata::Time::max());
    EXPECT_TRUE(FileMetadata::fromJSON(snapshot.files.at("future.txt").toJSON()));
}

// Root reads everything whatever the permissions, so as root a permission scenario runs in a child that has dropped
// to an unprivileged user; the child's exit code carries the result.
void expectAsUnprivilegedUser(const fs::path &root, bool (*scenario)(const fs::path &))
{
    if (::geteuid() != 0) {
        EXPECT_TRUE(scenario(root));
        return;
    }
    fs::permissions(root, fs::perms::all);
    EXPECT_EXIT(
        {
            const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
            std::_Exit(dropped && scenario(root) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

bool unreadableFileScenario(const fs::path &root)
{
    const auto file = (root / "a.txt").native();
    std::ofstream(file) << "bytes";
    const SyncIgnore ignore;
    auto snapshot = FileTreeSnapshot::scan(root, ignore);
    const std::vector<std::string> batch = {file};
    fs::permissions(file, fs::perms::none);
    const auto locked = snapshot.update(batch, root, ignore);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto readable = snapshot.update(batch, root, ignore);
    return snapshot.files.size() == 1 && locked.modified.size() == 1 && locked.modified[0].contentHash.empty() &&
           locked.modified[0].size == 5 && readable.modified.size() == 1 &&
           readable.modified[0].contentHash == FileTreeSnapshot::hashData("bytes");
}

TEST_F(Snapshot, UnreadableFileIsModifiedWithTheEmptyHash)
{
    expectAsUnprivilegedUser(folder.path(), unreadableFileScenario);
}

// A folder that cannot be read is no proof that its files are gone: their entries stay rather than being reported
// deleted to every peer.
bool unreadableFolderScenario(const fs::path &root)
{
    fs::create_directories(root / "docs/locked");
    fs::create_directories(root / "docs/listonly");
    std::ofstream((root / "docs/a.md").native()) << "a";
    std::ofstream((root / "docs/locked/b.md").native()) << "b";
    std::ofstream((root / "docs/listonly/c.md").native()) << "c";
    const SyncIgnore ignore;
    auto snapshot = FileTreeSnapshot::scan(root, ignore);
    fs::permissions(root / "docs/locked", fs::perms::none);
    // Names can be listed but not looked at: still no proof that anything is gone.
    fs::permissions(root / "docs/listonly", fs::perms::owner_read);
    const std::vector<std::string> batch = {(root / "docs").native(), (root / "docs/locked").native(),
                                            (root / "docs/locked/b.md").native(), (root / "docs/listonly").native(),
                                            (root / "docs/listonly/c.md").native()};
    const auto diff = snapshot.update(batch, root, ignore);
    // A full rescan names what it could not read, and the entries below it are taken over from before.
    std::vector<std::string> unreadable;
    auto rescanned = FileTreeSnapshot::scan(root, ignore, unreadable);
    const bool lackedBefore = !rescanned.files.contains("docs/locked/b.md");
    rescanned.keepEntriesBelow(snapshot, unreadable);
    std::sort(unreadable.begin(), unreadable.end());
    fs::permissions(root / "docs/locked", fs::perms::owner_all);
    fs::permissions(root / "docs/listonly", fs::perms::owner_all);
    // A whole project folder unreadable: everything is kept.
    const auto docs = FileTreeSnapshot::scan(root / "docs", ignore);
    fs::permissions(root / "docs", fs::perms::none);
    std::vector<std::string> rootUnreadable;
    auto lockedRoot = FileTreeSnapshot::scan(root / "docs", ignore, rootUnreadable);
    const bool lockedRootEmpty = lockedRoot.files.empty();
    lockedRoot.keepEntriesBelow(docs, rootUnreadable);
    fs::permissions(root / "docs", fs::perms::owner_all);
    return diff.isEmpty() && snapshot.files.size() == 3 && snapshot.files.contains("docs/locked/b.md") &&
           snapshot.files.contains("docs/listonly/c.md") && lackedBefore &&
           unreadable == std::vector<std::string>{"docs/listonly/", "docs/locked/"} && rescanned == snapshot &&
           rootUnreadable == std::vector<std::string>{""} && lockedRootEmpty && docs.files.size() == 3 &&
           lockedRoot == docs;
}

TEST_F(Snapshot, UnreadableFolderKeepsItsEntries)
{
    expectAsUnprivilegedUser(folder.path(), unreadableFolderScenario);
}

TEST_F(Snapshot, HiddenAndIgnoredPaths)
{
    folder.write("app.log", "log");
    folder.write(".git/index", "idx");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    snapshot.files[".git/index"] = FileMetadata{".git/index", "h", 3, {}, false};
    ASSERT_THAT(keys(snapshot), ElementsAre(".git/index", "app.log"));

    // Hidden paths are left alone even when an entry exists; an ignored path with an entry is removed although
    // the file is still there, and one without an entry reports nothing.
    const SyncIgnore ignoreLogs({"*.log"});
    folder.write("other.log", "x");
    const auto diff = update(snapshot, {".git/index", "app.log", "other.log"}, ignoreLogs);
    EXPECT_THAT(diff.deleted, ElementsAre("app.log"));
    EXPECT_THAT(diff.added, IsEmpty());
    EXPECT_THAT(keys(snapshot), ElementsAre(".git/index"));
}

TEST_F(Snapshot, DeletedFolderTakesEveryEntryBelowIt)
{
    folder.write("docs/a.md", "a");
    folder.write("docs/sub/b.md", "b");
    folder.write("docs-old/c.md", "c"); // shares the text prefix, not the folder
    folder.write("docs.md", "d");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    fs::remove_all(folder.path() / "docs");
    const auto diff = update(snapshot, {"docs"});
    EXPECT_THAT(diff.deleted, UnorderedElementsAre("docs/a.md", "docs/sub/b.md"));
    EXPECT_THAT(keys(snapshot), ElementsAre("docs-old/c.md", "docs.md"));
}

TEST_F(Snapshot, MovedInFolderIsScannedUnderTheRules)
{
    TempFolder elsewhere;
    elsewhere.write("incoming/a.txt", "a");
    elsewhere.write("incoming/deep/b.txt", "b");
    elsewhere.write("incoming/.hidden/c.txt", "c");
    elsewhere.write("incoming/node_modules/d.js", "d");
    elsewhere.write("incoming/x.log", "x");
    folder.write("incoming-not/e.txt", "e");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    fs::rename(elsewhere.path() / "incoming", folder.path() / "incoming");

    const SyncIgnore ignore({"*.log"});
    const auto diff = update(snapshot, {"incoming"}, ignore);
    EXPECT_THAT(paths(diff.added), UnorderedElementsAre("incoming/a.txt", "incoming/deep/b.txt"));
    EXPECT_THAT(diff.deleted, IsEmpty());
    // A directory path again with nothing changed below it reports nothing.
    EXPECT_TRUE(update(snapshot, {"incoming"}, ignore).isEmpty());

    // Nor is a folder walked that appears inside an ignored one, as a scan would never enter it, even when a
    // negation rule spares a file in it; that file's own path is judged by itself.
    const SyncIgnore spareOne({"!build/out/keep.txt"});
    folder.write("build/out/keep.txt", "k");
    EXPECT_TRUE(update(snapshot, {"build/out"}, spareOne).isEmpty());
    EXPECT_THAT(paths(update(snapshot, {"build/out/keep.txt"}, spareOne).added), ElementsAre("build/out/keep.txt"));
}

TEST_F(Snapshot, FolderRenamedWithinTheRoot)
{
    folder.write("old/a.txt", "a");
    folder.write("old/keep/b.txt", "b");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    fs::rename(folder.path() / "old", folder.path() / "new");
    const auto diff = update(snapshot, {"old", "new"});
    EXPECT_THAT(diff.deleted, UnorderedElementsAre("old/a.txt", "old/keep/b.txt"));
    EXPECT_THAT(paths(diff.added), UnorderedElementsAre("new/a.txt", "new/keep/b.txt"));
    EXPECT_EQ(snapshot, FileTreeSnapshot::scan(folder.path(), SyncIgnore()));
}

TEST_F(Snapshot, FileAndFolderReplacingEachOther)
{
    folder.write("x", "file");
    folder.write("y/inner.txt", "inner");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), SyncIgnore());
    fs::remove(folder.path() / "x");
    fs::remove_all(folder.path() / "y");
    folder.write("x/inside.txt", "now a folder");
    folder.write("y", "now a file");
    const auto diff = update(snapshot, {"x", "y"});
    EXPECT_THAT(diff.deleted, ElementsAre("x", "y/inner.txt"));
    EXPECT_THAT(paths(diff.added), ElementsAre("x/inside.txt", "y"));
    EXPECT_EQ(snapshot, FileTreeSnapshot::scan(folder.path(), SyncIgnore()));

    // A folder that becomes ignored leaves with everything in it.
    EXPECT_THAT(update(snapshot, {"x"}, SyncIgnore({"x/"})).deleted, ElementsAre("x/inside.txt"));
}

TEST_F(Snapshot, PathsOutsideTheRootAreDropped)
{
    TempFolder parent;
    const fs::path root = parent.path() / "proj";
    const auto inside = parent.write("proj/in.txt", "in");
    parent.write("project2/x.txt", "x");
    parent.write("pro/y.txt", "y");
    FileTreeSnapshot snapshot;
    const std::vector<std::string> batch = {
        parent / "project2/x.txt",
        parent / "pro/y.txt",
        parent / "proj/../project2/x.txt",
        "relative/in.txt",
        "/",
        (root / "./sub/../in.txt").native(),
        root.native(),
    };
    const auto diff = snapshot.update(batch, root, SyncIgnore());
    EXPECT_THAT(paths(diff.added), ElementsAre("in.txt"));
    EXPECT_THAT(keys(snapshot), ElementsAre("in.txt"));
}

std::vector<std::string> unsupportedKeys(const FileTreeSnapshot &snapshot)
{
    std::vector<std::string> out;
    for (const auto &[key, entry] : snapshot.unsupportedNames)
        out.push_back(key + (entry.isDirectory ? "/" : ""));
    return out;
}

// A name the room cannot carry is noted and never recorded as a file; a folder of such a name is not entered, its
// one entry standing for all it holds. Hidden and ignored ones stay silent. Changes keep the notes as a scan has them.
TEST_F(Snapshot, NamesTheRoomCannotCarryAreNotedOnceEach)
{
    const SyncIgnore ignore({"*.log"});
    folder.write("ok.txt", "ok");
    folder.write("a\\b.txt", "back");
    folder.write("caf\xE9.txt", "latin-1"); // not UTF-8
    folder.write("bad\xFF/inside.txt", "in");
    folder.write("bad\xFF/deeper/more.txt", "more");
    folder.write("docs\\old/x.md", "x");
    folder.write(".hid\\den", "h");
    folder.write("skip\xFF.log", "l");
    fs::create_symlink("ok.txt", folder.path() / "link\\name");
    auto snapshot = FileTreeSnapshot::scan(folder.path(), ignore);
    EXPECT_THAT(keys(snapshot), ElementsAre("ok.txt"));
    EXPECT_THAT(unsupportedKeys(snapshot), ElementsAre("a\\b.txt", "bad\xFF/", "caf\xE9.txt", "docs\\old/"));
    EXPECT_EQ(snapshot.unsupportedNames.at("a\\b.txt").size, 4);
    EXPECT_EQ(snapshot.unsupportedNames.at("bad\xFF").size, 0);
    EXPECT_EQ(snapshot.fileCount(), 1);

    // A file written inside a folder of such a name changes nothing that is synced.
    folder.write("bad\xFF/new.txt", "new");
    EXPECT_TRUE(update(snapshot, {"bad\xFF/new.txt", "bad\xFF/deeper"}, ignore).isEmpty());
    // Renamed to names the room carries: the files arrive and the notes leave.
    fs::rename(folder.path() / "a\\b.txt", folder.path() / "a-b.txt");
    fs::rename(folder.path() / "bad\xFF", folder.path() / "good");
    auto diff = update(snapshot, {"a\\b.txt", "a-b.txt", "bad\xFF", "good"}, ignore);
    EXPECT_THAT(paths(diff.added),
                UnorderedElementsAre("a-b.txt", "good/inside.txt", "good/deeper/more.txt", "good/new.txt"));
    EXPECT_THAT(unsupportedKeys(snapshot), ElementsAre("caf\xE9.txt", "docs\\old/"));
    // And the other way: a synced file renamed to such a name leaves the files for the notes; one removed is gone.
    fs::rename(folder.path() / "ok.txt", folder.path() / "o\\k.txt");
    fs::remove(folder.path() / "caf\xE9.txt");
    diff = update(snapshot, {"ok.txt", "o\\k.txt", "caf\xE9.txt"}, ignore);
    EXPECT_THAT(diff.deleted, ElementsAre("ok.txt"));
    EXPECT_THAT(unsupportedKeys(snapshot), ElementsAre("docs\\old/", "o\\k.txt"));
    // A folder moved in is walked for them too.
    TempFolder elsewhere;
    elsewhere.write("incoming/fine.txt", "f");
    elsewhere.write("incoming/x\xFE.txt", "x");
    fs::rename(elsewhere.path() / "incoming", folder.path() / "incoming");
    EXPECT_THAT(paths(update(snapshot, {"incoming"}, ignore).added), ElementsAre("incoming/fine.txt"));
    EXPECT_EQ(snapshot, FileTreeSnapshot::scan(folder.path(), ignore));
    // A folder that leaves takes the notes below it.
    fs::remove_all(folder.path() / "incoming");
    update(snapshot, {"incoming"}, ignore);
    EXPECT_THAT(unsupportedKeys(snapshot), ElementsAre("docs\\old/", "o\\k.txt"));
}

// The watcher reports a change written through one name of a file only for that name: the snapshot reads the file's
// other names too, those it holds with another content, and only those.
TEST_F(Snapshot, AChangeThroughOneNameOfAFileReachesItsOtherNames)
{
    const auto write = [&](const std::string &path, const std::string &bytes) {
        // Rewritten in place, as an editor that keeps the file does: every name sees it.
        std::ofstream(folder / path, std::ios::binary | std::ios::trunc) << bytes;
    };
    folder.write("a.txt", "one");
    folder.write("sub/other.txt", "other");
    fs::create_directories(folder.path() / "docs");
    fs::create_hard_link(folder.path() / "a.txt", folder.path() / "docs/b.txt");
    fs::create_hard_link(folder.path() / "a.txt", folder.path() / "sub/.c.txt"); // hidden: never synced
    fs::create_hard_link(folder.path() / "a.txt", folder.path() / "skip.log");   // ignored
    const SyncIgnore ignore({"*.log"});
    auto snapshot = FileTreeSnapshot::scan(folder.path(), ignore);
    ASSERT_THAT(keys(snapshot), ElementsAre("a.txt", "docs/b.txt", "sub/other.txt"));

    write("docs/b.txt", "two, through b");
    auto diff = update(snapshot, {"docs/b.txt"}, ignore);
    EXPECT_THAT(paths(diff.modified), UnorderedElementsAre("docs/b.txt", "a.txt"));
    EXPECT_EQ(snapshot.files.at("a.txt").contentHash, FileTreeSnapshot::hashData("two, through b"));
    EXPECT_EQ(snapshot, FileTreeSnapshot::scan(folder.path(), ignore));
    // Both names named at once are read once each.
    write("a.txt", "three");
    diff = update(snapshot, {"a.txt", "docs/b.txt"}, ignore);
    EXPECT_THAT(paths(diff.modified), UnorderedElementsAre("a.txt", "docs/b.txt"));

    // A name moved away within the folder is followed there; once a name is gone, its file has one name less.
    fs::rename(folder.path() / "docs", folder.path() / "papers");
    update(snapshot, {"docs", "papers"}, ignore);
    write("a.txt", "four");
    EXPECT_THAT(paths(update(snapshot, {"a.txt"}, ignore).modified), UnorderedElementsAre("a.txt", "papers/b.txt"));
    fs::remove(folder.path() / "papers/b.txt");
    update(snapshot, {"papers/b.txt"}, ignore);
    write("a.txt", "five");
    EXPECT_THAT(paths(update(snapshot, {"a.txt"}, ignore).modified), ElementsAre("a.txt"));
    EXPECT_EQ(snapshot, FileTreeSnapshot::scan(folder.path(), ignore));
    // A file of one name tells of nothing else.
    write("sub/other.txt", "changed");
    EXPECT_THAT(paths(update(snapshot, {"sub/other.txt"}, ignore).modified), ElementsAre("sub/other.txt"));
}

// Which names are left out of the room: those it cannot carry, and nothing a user would take for an ordinary name.
TEST(SnapshotPaths, NamesTheRoomCannotCarry)
{
    const struct Case {
        std::string name;
        bool leftOut;
    } cases[] = {
        {"report.txt", false},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80.md", false}, // UTF-8 accents and emoji
        {"a:b*c?\"<>|", false},                     // reserved elsewhere, yet the room's keys carry them
        {"with space and 'quotes'", false},
        {"a\\b", true}, // a path separator on other systems
        {"\\", true},
        {"caf\xE9", true},          // Latin-1
        {"\xFF", true},             // never in UTF-8
        {"\xC3\x28", true},         // a lead byte without its continuation
        {"\xC0\xAF", true},         // an overlong "/"
        {"\xED\xA0\x80", true},     // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", true}, // beyond U+10FFFF
    };
    for (const Case &c : cases)
        EXPECT_EQ(FileTreeSnapshot::isUnsupportedName(c.name), c.leftOut) << c.name;
}

TEST(SnapshotPaths, RelativePathsStopAtAComponentBoundary)
{
    struct Case {
        const char *path, *root;
        std::optional<std::string> relative;
    } cases[] = {
        {"/a/proj/x", "/a/proj", "x"},
        {"/a/proj/x/", "/a/proj/", "x"},
        {"/a/proj//x/./y", "/a/proj", "x/y"},
        {"/a/proj/x/../y", "/a/proj", "y"},
        {"/a/proj", "/a/proj", ""},
        {"/a/project2/x", "/a/proj", std::nullopt},
        {"/a/pro", "/a/proj", std::nullopt},
        {"/a/proj/../project2", "/a/proj", std::nullopt},
        {"a/proj/x", "/a/proj", std::nullopt},
        {"/x/y", "/", "x/y"},
        {"/a/proj/x", "/a/./b/../proj", "x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FileTreeSnapshot::relativePath(c.path, c.root), c.relative) << c.path << " in " << c.root;
}

TEST(SnapshotPaths, HiddenComponents)
{
    for (const char *hidden : {".git", ".git/index", "a/.b/c", "a//.b", "a/.."})
        EXPECT_TRUE(FileTreeSnapshot::containsHiddenComponent(hidden)) << hidden;
    for (const char *visible : {"", "a", "a/b.c", "a./b", "a//b/"})
        EXPECT_FALSE(FileTreeSnapshot::containsHiddenComponent(visible)) << visible;
}

TEST(SnapshotDiff, ComparesByContentHash)
{
    const auto entry = [](const char *path, const char *hash, int seconds) {
        return FileMetadata{path, hash, 1, FileMetadata::Time(std::chrono::seconds(seconds)), false};
    };
    FileTreeSnapshot older, newer;
    older.files = {{"same", entry("same", "h1", 1)},
                   {"touched", entry("touched", "h2", 1)},
                   {"edited", entry("edited", "h3", 1)},
                   {"removed", entry("removed", "h4", 1)}};
    newer.files = {{"same", entry("same", "h1", 1)},
                   {"touched", entry("touched", "h2", 99)},
                   {"edited", entry("edited", "h3b", 1)},
                   {"created", entry("created", "h5", 1)}};
    EXPECT_TRUE(FileTreeSnapshot::diff(older, older).isEmpty());
    const auto diff = FileTreeSnapshot::diff(older, newer);
    EXPECT_THAT(paths(diff.added), ElementsAre("created"));
    EXPECT_THAT(paths(diff.modified), ElementsAre("edited"));
    EXPECT_EQ(diff.modified[0].contentHash, "h3b");
    EXPECT_THAT(diff.deleted, ElementsAre("removed"));
}

// The watcher hands over what it found in the files it took for the echo of the application's own write: those
// files are taken as it says, with their size and time from the disk, and the others are read.
TEST_F(Snapshot, AnUpdateTakesTheHashesItIsGivenForTheFilesItNames)
{
    folder.write("read.txt", "read here");
    folder.write("given.txt", "given");
    const std::unordered_map<std::string, std::string> known = {{folder / "given.txt", "what the watcher found"},
                                                                {folder / "absent.txt", "never there"}};
    FileTreeSnapshot snapshot;
    const std::vector<std::string> batch = {folder / "read.txt", folder / "given.txt", folder / "absent.txt"};
    const auto diff = snapshot.update(batch, folder.path(), SyncIgnore(), &known);
    EXPECT_EQ(diff.added.size(), 2u);
    ASSERT_TRUE(snapshot.files.contains("read.txt"));
    ASSERT_TRUE(snapshot.files.contains("given.txt"));
    EXPECT_EQ(snapshot.files.at("read.txt").contentHash, FileTreeSnapshot::hashData("read here"));
    EXPECT_EQ(snapshot.files.at("given.txt").contentHash, "what the watcher found");
    EXPECT_EQ(snapshot.files.at("given.txt").size, 5);
    EXPECT_FALSE(snapshot.files.contains("absent.txt"));
}

} // namespace
} // namespace velkari
