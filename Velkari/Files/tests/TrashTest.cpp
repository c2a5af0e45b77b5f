#include "Trash.h"

#include <TestFiles.h>
#include <utf8/Utf8.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using velkari::moveFileToTrash;
using velkari::trashEntryName;
using velkari::test::readFile;
using velkari::test::writeFile;

namespace {

// A name of exactly `bytes` bytes: `unit` repeated, then filled up with 'x', then `extension`.
std::string nameOf(std::size_t bytes, const std::string &unit, const std::string &extension)
{
    std::string name;
    while (name.size() + unit.size() + extension.size() <= bytes)
        name += unit;
    name.append(bytes - name.size() - extension.size(), 'x');
    return name + extension;
}

// A project folder and a home Trash of its own: HOME and XDG_DATA_HOME point into a temporary folder.
class TrashTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    fs::path root = fs::path(temp.path().toStdString()) / "project";
    QByteArray savedHome = qgetenv("HOME");
    QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");

    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        fs::create_directories(root);
        qputenv("HOME", (temp.path() + "/home").toUtf8());
        qputenv("XDG_DATA_HOME", (temp.path() + "/home/.local/share").toUtf8());
    }

    void TearDown() override
    {
        qputenv("HOME", savedHome);
        qputenv("XDG_DATA_HOME", savedDataHome);
    }

    static fs::path trash() { return velkari::homeTrashPath().toStdString(); }

    static std::set<std::string> namesIn(const fs::path &folder)
    {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto &entry : fs::directory_iterator(folder, ignored))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// The Path= line of an information file, percent-decoded.
std::optional<std::string> infoPath(const fs::path &infoFile)
{
    const std::optional<std::string> text = readFile(infoFile);
    if (!text || !text->starts_with("[Trash Info]\n"))
        return std::nullopt;
    const std::size_t start = text->find("\nPath=");
    if (start == std::string::npos)
        return std::nullopt;
    const std::size_t end = text->find('\n', start + 1);
    const QByteArray encoded = QByteArray::fromStdString(text->substr(start + 6, end - start - 6));
    return QByteArray::fromPercentEncoding(encoded).toStdString();
}

} // namespace

// Names up to the longest a file system allows: the item and its information file (the name plus ".trashinfo") must
// both fit, so a name over 245 bytes is cut, between characters, keeping its extension, while the information file
// keeps the whole original path. The same name trashed again gets an entry of its own each time.
TEST_F(TrashTest, AnyLegalNameGoesToTheTrashAndKeepsItsPath)
{
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string smile = "\xF0\x9F\x98\x80"; // 4 bytes
    struct Case {
        const char *label;
        std::string name;
        std::string extension; // what the name in the Trash ends with
    } cases[] = {
        {"ascii-245", nameOf(245, "a", ".txt"), ".txt"},
        {"ascii-246", nameOf(246, "a", ".txt"), ".txt"},
        {"ascii-255", nameOf(255, "a", ".txt"), ".txt"},
        {"ascii-255-no-extension", nameOf(255, "a", ""), ""},
        // Cuts at 245 - 3 bytes fall inside a 3-byte character, then inside a 4-byte one.
        {"utf8-246-euro", nameOf(246, euro, ".md"), ".md"},
        {"utf8-255-euro", nameOf(255, euro, ".md"), ".md"},
        {"utf8-255-smile", "abc" + nameOf(252, smile, ".md"), ".md"},
        {"utf8-255-accent", "ab" + nameOf(253, "\xC3\xA9", ".txt"), ".txt"},
        // An extension that leaves the stem no room is cut with it.
        {"long-extension", "a." + std::string(253, 'e'), ""},
        // Unicode in the extension, not in the stem.
        {"utf8-extension", nameOf(255, "n", ".\xC3\xA9t\xC3\xA9"), ".\xC3\xA9t\xC3\xA9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_LE(c.name.size(), 255u);
        ASSERT_TRUE(velkari::utf8::isValid(c.name));
        std::set<std::string> entries;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const fs::path file = root / "docs" / c.name;
            const std::string content = std::string(c.label) + " " + std::to_string(round);
            writeFile(file, content);

            const fs::path trashed = moveFileToTrash(QString::fromStdString(file.string())).toStdString();

            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(trashed.parent_path(), trash() / "files");
            EXPECT_EQ(readFile(trashed), content);
            const std::string name = trashed.filename().string();
            EXPECT_LE(name.size() + std::string(".trashinfo").size(), 255u) << name;
            EXPECT_TRUE(velkari::utf8::isValid(name)) << name;
            EXPECT_TRUE(name.ends_with(c.extension)) << name;
            if (round == 0 && c.name.size() <= 245) {
                EXPECT_EQ(name, c.name);
            }
            EXPECT_EQ(infoPath(trash() / "info" / (name + ".trashinfo")), file.string());
            EXPECT_TRUE(entries.insert(name).second) << "trashed twice as " << name;
        }
    }
    // Every item has its information file and nothing else is there.
    std::set<std::string> items;
    for (const std::string &name : namesIn(trash() / "files"))
        items.insert(name + ".trashinfo");
    EXPECT_EQ(items, namesIn(trash() / "info"));
    EXPECT_EQ(items.size(), std::size(cases) * 3);
}

TEST(TrashEntryName, CutsBetweenCharactersAndKeepsTheExtensionWhereItFits)
{
    struct Case {
        std::string name;
        int attempt;
        std::size_t maxBytes;
        std::string expected;
    } cases[] = {
        {"notes.txt", 0, 245, "notes.txt"},
        {"notes.txt", 1, 245, "notes.2.txt"},
        {"Makefile", 2, 245, "Makefile.3"},
        {".hidden", 1, 245, ".hidden.2"},
        {"abcdef.txt", 0, 8, "abcd.txt"},
        {"abcdef.txt", 1, 10, "abcd.2.txt"},
        {"ab\xE2\x82\xAC.txt", 0, 8, "ab.txt"},           // the cut falls inside the euro sign
        {"a\xC3\xA9\xC3\xA9.txt", 0, 8, "a\xC3\xA9.txt"}, // ... between two accented letters
        {"a\xF0\x9F\x98\x80.txt", 0, 8, "a.txt"},         // ... inside a 4-byte character
        {"abcdef.longext", 0, 11, "abcdef.long"},         // no room for the extension: cut with the stem
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.attempt));
        EXPECT_EQ(trashEntryName(c.name, c.attempt, c.maxBytes), c.expected);
    }
}

// A move that cannot be made fails with the file system's error at once and leaves the file where it was, with no
// information file left behind; a Trash whose names are all taken ends the tries with an error of its own.
TEST_F(TrashTest, AMoveThatCannotBeMadeFailsAndLeavesTheFileInPlace)
{
    const std::string name = nameOf(255, "\xC3\xA9", ".txt");
    const fs::path file = root / name;
    struct Case {
        const char *label;
        std::function<void()> put;
        std::error_code error;
    } cases[] = {
        {"files-is-a-file",
         [] {
             fs::create_directories(trash() / "info");
             writeFile(trash() / "files", "not a folder");
         },
         std::make_error_code(std::errc::not_a_directory)},
        {"files-is-a-link",
         [] {
             // Never followed: the items would end up outside the Trash.
             fs::create_directories(trash() / "info");
             fs::create_directories(trash().parent_path() / "elsewhere");
             fs::create_directory_symlink(trash().parent_path() / "elsewhere", trash() / "files");
         },
         std::make_error_code(std::errc::not_a_directory)},
        {"info-is-a-file",
         [] {
             fs::create_directories(trash() / "files");
             writeFile(trash() / "info", "not a folder");
         },
         std::make_error_code(std::errc::not_a_directory)},
        {"every-name-taken",
         [&] {
             fs::create_directories(trash() / "files");
             fs::create_directories(trash() / "info");
             const fs::path info = trash() / "info";
             for (int attempt = 0; attempt < velkari::trashNameTries; ++attempt)
                 std::ofstream(info / (trashEntryName(name, attempt, 245) + ".trashinfo"));
         },
         velkari::trashNamesTakenError()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(trash());
        c.put();
        const std::set<std::string> infoBefore = namesIn(trash() / "info");
        writeFile(file, "stays");
        try {
            moveFileToTrash(QString::fromStdString(file.string()));
            ADD_FAILURE() << "moved";
        } catch (const fs::filesystem_error &error) {
            EXPECT_EQ(error.code(), c.error) << error.what();
        }
        EXPECT_EQ(readFile(file), "stays");
        EXPECT_EQ(namesIn(trash() / "info"), infoBefore);
    }

    // A missing file is the file system's error too.
    fs::remove_all(trash());
    try {
        moveFileToTrash(QString::fromStdString((root / "missing.txt").string()));
        ADD_FAILURE() << "moved";
    } catch (const fs::filesystem_error &error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

// A file on another file system goes to the Trash at that file system's top, where a rename can take it, its path
// there relative to the top; where no such Trash can be made the move fails (a rename cannot cross file systems) and
// leaves the file in place. Mounting needs root; elsewhere the test is skipped.
TEST_F(TrashTest, AFileOnAnotherFileSystemGoesToTheTrashAtItsTop)
{
    const fs::path top = fs::path(temp.path().toStdString()) / "mounted";
    fs::create_directories(top);
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path top;
        ~Unmount() { ::umount2(top.c_str(), MNT_DETACH); }
    } unmount{top};
    const std::string name = nameOf(255, "\xE2\x82\xAC", ".md");
    const fs::path file = top / "docs" / name;
    writeFile(file, "on the other file system");

    const fs::path trashed = moveFileToTrash(QString::fromStdString(file.string())).toStdString();

    const fs::path topTrash = top / (".Trash-" + std::to_string(::getuid()));
    EXPECT_EQ(trashed.parent_path(), topTrash / "files");
    EXPECT_EQ(readFile(trashed), "on the other file system");
    EXPECT_EQ(infoPath(topTrash / "info" / (trashed.filename().string() + ".trashinfo")), "docs/" + name);
    EXPECT_EQ(fs::status(topTrash).permissions(), fs::perms::owner_all);

    fs::remove_all(topTrash);
    writeFile(topTrash, "no Trash can be made here");
    writeFile(file, "stays");
    try {
        moveFileToTrash(QString::fromStdString(file.string()));
        ADD_FAILURE() << "moved";
    } catch (const fs::filesystem_error &error) {
        EXPECT_EQ(error.code(), std::errc::cross_device_link) << error.what();
    }
    EXPECT_EQ(readFile(file), "stays");
    EXPECT_EQ(namesIn(trash() / "info"), std::set<std::string>{});
}
