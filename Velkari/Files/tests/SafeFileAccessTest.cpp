/*
 * Tests SafeFileAccess: which relative keys it refuses, and how its writes, reads and hashes treat
 * symbolic links, folders and missing paths. The file-system tests build a "project" root beside
 * an "outside" folder in a temporary directory, plant links from the root to the outside, and then
 * check that nothing outside changed. A write's result tests true when the write fails, and a hash
 * reports failure through a non-empty error code. Several tests finish by walking the root to
 * check that no name containing ".velkari-" is left behind.
 */
#include "SafeFileAccess.h"

#include <TestFiles.h>
#include <file_tree/FileTreeSnapshot.h>
#include <sync_ignore/SyncIgnore.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace velkari;
using namespace velkari::test;
namespace fs = std::filesystem;

// keyProblem's result tests true for a refused key. The refused keys cover empty, absolute and
// parent-reaching paths, "." and empty segments, a trailing slash, hidden names, backslashes, a
// name that the default-constructed SyncIgnore excludes, and a name that is not valid UTF-8.
TEST(SafeFileAccess, KeysFromOtherPeopleMustStayInsideTheFolder)
{
    const SyncIgnore rules;
    for (const char *bad : {"", "/tmp/x", "../x", "a/../../x", "a/./b", "a//b", "a/", ".git/config", "a/.hidden",
                            "a\\..\\x", "node_modules/x/index.js", "\xFF.txt"})
        EXPECT_TRUE(SafeFileAccess::keyProblem(bad, rules)) << bad;
    // The string is built with an explicit length of 3 because a plain C string would end at the
    // embedded NUL and test only "a".
    EXPECT_TRUE(SafeFileAccess::keyProblem(std::string("a\0b", 3), rules));
    // Multi-byte UTF-8 names and names with spaces must pass.
    for (const char *good : {"a.txt", "docs/a/b.txt", "caf\xC3\xA9/x y.md"})
        EXPECT_FALSE(SafeFileAccess::keyProblem(good, rules)) << good;
    // A rule passed to SyncIgnore makes keys under that folder refused too.
    EXPECT_TRUE(SafeFileAccess::keyProblem("build/out.o", SyncIgnore({"build/"})));
}

TEST(SafeFileAccess, WritesNeverFollowSymbolicLinks)
{
    QTemporaryDir temp;
    const fs::path root = fs::path(temp.path().toStdString()) / "project";
    const fs::path outside = fs::path(temp.path().toStdString()) / "outside";
    fs::create_directories(root);
    writeFile(outside / "target.txt", "keep");
    fs::create_directory_symlink(outside, root / "dirlink");
    fs::create_symlink(outside / "target.txt", root / "filelink");

    // The write through "dirlink" must fail and must create nothing in the folder the link points
    // to.
    EXPECT_TRUE(SafeFileAccess::writeFileAtomically(root, "dirlink/new.txt", "x"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    std::string bytes;
    // Reading through a file link is refused as well, so the target's content stays unread.
    EXPECT_TRUE(SafeFileAccess::readFile(root, "filelink", bytes));

    // Replacing a link puts a plain file in its place and leaves the link's target alone.
    EXPECT_FALSE(SafeFileAccess::writeFileAtomically(root, "filelink", "new"));
    EXPECT_FALSE(fs::is_symlink(root / "filelink"));
    EXPECT_EQ(readFile(outside / "target.txt"), "keep");

    // Parent folders that do not exist yet are created on the way.
    EXPECT_FALSE(SafeFileAccess::writeFileAtomically(root, "deep/er/file.txt", "data"));
    EXPECT_EQ(readFile(root / "deep/er/file.txt"), "data");
    // A write onto an existing folder fails and leaves the folder in place.
    EXPECT_TRUE(SafeFileAccess::writeFileAtomically(root, "deep", "a folder stays a folder"));
    EXPECT_TRUE(fs::is_directory(root / "deep"));
    // Refused and successful writes alike must leave no temporary file behind.
    for (const auto &entry : fs::recursive_directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().find(".velkari-"), std::string::npos) << entry.path();
}

// A write that may only replace certain content writes where nothing is or where that content is, and leaves
// anything else as it is: another version, a link (and its target), a folder.
TEST(SafeFileAccess, AConditionalWriteReplacesOnlyAcceptedContent)
{
    QTemporaryDir temp;
    const fs::path root = fs::path(temp.path().toStdString()) / "project";
    const fs::path outside = fs::path(temp.path().toStdString()) / "outside";
    writeFile(root / "agreed.txt", "agreed");
    writeFile(root / "edited.txt", "edited here");
    writeFile(outside / "target.txt", "agreed");
    fs::create_symlink(outside / "target.txt", root / "filelink");
    fs::create_directories(root / "folder");
    // Only content whose hash equals that of "agreed" may be replaced.
    const auto accept = [](const std::string &hash) { return hash == FileTreeSnapshot::hashData("agreed"); };
    // The field `written` says whether the write should happen. When it is false, `refused` must
    // come back true.
    struct Case {
        const char *path;
        bool written;
    } cases[] = {
        {"new/missing.txt", true}, {"agreed.txt", true}, {"edited.txt", false}, {"filelink", false}, {"folder", false},
    };
    for (const Case &c : cases) {
        const bool wasLink = fs::is_symlink(root / c.path);
        bool refused = false;
        // A refusal is not a failure: the result is false in every case, and the refusal shows
        // only in `refused`.
        EXPECT_FALSE(SafeFileAccess::writeFileAtomically(root, c.path, "from the room", accept, refused)) << c.path;
        EXPECT_EQ(refused, !c.written) << c.path;
        if (c.written)
            EXPECT_EQ(readFile(root / c.path), "from the room") << c.path;
        else if (!wasLink && !fs::is_directory(root / c.path))
            EXPECT_EQ(readFile(root / c.path), "edited here") << c.path;
    }
    // The link stays even though its target holds the accepted content "agreed": the write never
    // replaces a link.
    EXPECT_TRUE(fs::is_symlink(root / "filelink"));
    EXPECT_EQ(readFile(outside / "target.txt"), "agreed");
    EXPECT_TRUE(fs::is_directory(root / "folder"));
    // The content is written before the path is looked at: a refused write leaves nothing of it behind.
    for (const auto &entry : fs::recursive_directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().find(".velkari-"), std::string::npos) << entry.path();

    // The file replaced keeps its permissions; a new one gets the usual ones.
    writeFile(root / "script.sh", "agreed");
    fs::permissions(root / "script.sh", fs::perms(0750));
    bool refused = false;
    EXPECT_FALSE(SafeFileAccess::writeFileAtomically(root, "script.sh", "from the room", accept, refused));
    EXPECT_FALSE(refused);
    // Masking with perms::all drops any bits beyond the nine permission bits before comparing.
    EXPECT_EQ(fs::status(root / "script.sh").permissions() & fs::perms::all, fs::perms(0750));
    // The new file must get the same permissions as a file made by the test helper.
    EXPECT_EQ(fs::status(root / "new/missing.txt").permissions() & fs::perms::all,
              fs::status(root / "edited.txt").permissions() & fs::perms::all);
}

// Hashing a local file reads it in pieces, with the same refusals as reading it.
TEST(SafeFileAccess, HashesWhatItWouldReadAndNothingElse)
{
    QTemporaryDir temp;
    const fs::path root = fs::path(temp.path().toStdString()) / "project";
    const fs::path outside = fs::path(temp.path().toStdString()) / "outside";
    // 3 MiB plus 5 bytes, so the data spans many pieces and the last piece is a partial one.
    std::string large(3 * 1024 * 1024 + 5, 'x');
    // A single differing byte in the data makes the hash depend on that byte's position being
    // read.
    large[12345] = 'y';
    writeFile(root / "large.bin", large);
    writeFile(root / "empty.txt", "");
    writeFile(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, root / "dirlink");
    fs::create_symlink(outside / "secret.txt", root / "filelink");
    fs::create_directories(root / "folder");
    struct Case {
        const char *path;
        std::optional<std::string> hash;
    } cases[] = {
        {"large.bin", FileTreeSnapshot::hashData(large)},
        {"empty.txt", FileTreeSnapshot::hashData("")},
        {"dirlink/secret.txt", std::nullopt},
        {"filelink", std::nullopt},
        {"folder", std::nullopt},
        {"missing.txt", std::nullopt},
    };
    for (const Case &c : cases) {
        std::string hash;
        const std::error_code error = SafeFileAccess::hashFile(root, c.path, hash);
        // The error code is empty exactly for the two plain files. A path through a directory
        // link, a file link, a folder and a missing file each fail.
        EXPECT_EQ(!error, c.hash.has_value()) << c.path;
        if (c.hash) {
            EXPECT_EQ(hash, *c.hash) << c.path;
        }
    }
}
