// The journal's files: what earlier versions wrote reads back, a failed write is made good by the next save, the
// whole journal written by the writing thread from its own copy says what the journal says, and a journal set aside
// keeps everything it held.
#include "SyncJournal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velkari::FolderIdentity;
using velkari::SyncJournal;

class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("velkari-journal-test-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TemporaryFolder()
    {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

void writeFile(const fs::path &file, const std::string &text)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using Items = std::map<std::string, SyncJournal::Items>;

Items itemsOf(const SyncJournal &journal)
{
    Items items;
    for (const auto &entry : journal.entries())
        items[entry.first] = journal.items(entry.first);
    return items;
}

void expectSame(const SyncJournal &read, const SyncJournal &live)
{
    EXPECT_EQ(read.entries(), live.entries());
    EXPECT_EQ(itemsOf(read), itemsOf(live));
    EXPECT_EQ(read.folder(), live.folder());
    EXPECT_EQ(read.roomState(), live.roomState());
    EXPECT_EQ(read.deletedEntries().inOrder(), live.deletedEntries().inOrder());
}

// A journal and its log as the first versions with a log wrote them, with a removal, a path set twice, a version
// whose items are unknown, and a log line cut short by the end of the program.
TEST(SyncJournal, ReadsWhatEarlierVersionsWroteAndGoesOnFromIt)
{
    TemporaryFolder temp;
    const fs::path file = temp.path() / "p.json";
    writeFile(file, R"({"files":{"a.txt":"ha","b/c.txt":"hc","d.txt":"hd"},"folder":{"device":2049,"inode":77,)"
                    R"("path":"/home/someone/Project"},"generation":1234567890123,"items":{"a.txt":{"content":)"
                    R"([4000000000,18],"meta":[4000000000,17]},"b/c.txt":{},"d.txt":{"meta":[5,1]}},"version":1})");
    writeFile(file.string() + ".log", "{\"generation\":1234567890123}\n"
                                      "{\"hash\":null,\"path\":\"a.txt\"}\n"
                                      "{\"hash\":\"he\",\"items\":{\"meta\":[6,2]},\"path\":\"e.txt\"}\n"
                                      "{\"hash\":\"he2\",\"items\":{},\"path\":\"e.txt\"}\n"
                                      "{\"hash\":\"hd2\",\"items\":{\"content\":[6,3]},\"path\":\"d.txt\"}\n"
                                      "{\"hash\":\"torn\",\"pa");
    const std::map<std::string, std::string> expected = {{"b/c.txt", "hc"}, {"d.txt", "hd2"}, {"e.txt", "he2"}};
    {
        SyncJournal journal(file);
        EXPECT_EQ(journal.entries(), expected);
        EXPECT_EQ(journal.folder(), (FolderIdentity{"/home/someone/Project", 2049, 77, std::nullopt, 0}));
        EXPECT_EQ(journal.items("d.txt"), (SyncJournal::Items{std::nullopt, ycrdt::ItemID{6, 3}}));
        EXPECT_EQ(journal.items("e.txt"), SyncJournal::Items{});
        EXPECT_EQ(journal.items("b/c.txt"), SyncJournal::Items{});

        // What comes after the torn line is not appended to it: the next save writes the whole journal again.
        journal.set("f.txt", "hf", {ycrdt::ItemID{7, 1}, std::nullopt});
        ASSERT_TRUE(journal.save());
        expectSame(SyncJournal(file), journal);
        // Read as the earlier versions read it: every entry is in the journal file itself.
        const nlohmann::json written = nlohmann::json::parse(readFile(file));
        EXPECT_EQ(written["version"], 1);
        EXPECT_EQ((written["files"].get<std::map<std::string, std::string>>()), journal.entries());
        EXPECT_EQ(written["folder"]["path"], "/home/someone/Project");

        // Later saves go to the log again, and read back with it.
        const std::string whole = readFile(file);
        journal.remove("b/c.txt");
        journal.set("g.txt", "hg");
        ASSERT_TRUE(journal.save());
        EXPECT_EQ(readFile(file), whole);
        expectSame(SyncJournal(file), journal);
    }
}

// A background write that fails (the disk refuses it) shows at the next save, which writes everything again, also
// what the failed write had been handed; until then the files on disk still read back as a journal that was saved.
TEST(SyncJournal, AFailedWriteIsMadeGoodByTheNextSave)
{
    struct Case {
        const char *name;
        const char *blocked; // made a folder, where the write needs a file
        int changes;         // after a journal of 2,000 entries was written
        bool wholeWriteWorks;
    };
    for (const Case &c :
         {Case{"appending to the log", ".log", 10, true}, Case{"writing the whole journal", ".tmp", 3000, false}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        const fs::path file = temp.path() / "p.json";
        SyncJournal journal(file);
        for (int i = 0; i < 2000; ++i)
            journal.set("f" + std::to_string(i), "h" + std::to_string(i), {ycrdt::ItemID{1, std::uint64_t(i)}, {}});
        ASSERT_TRUE(journal.save());
        const std::map<std::string, std::string> saved = journal.entries();

        const fs::path blocked = file.string() + c.blocked;
        fs::remove(blocked);
        fs::create_directories(blocked / "x");
        for (int i = 0; i < c.changes; ++i) {
            if (i % 3 == 0)
                journal.remove("f" + std::to_string(i));
            else
                journal.set("f" + std::to_string(i), "g" + std::to_string(i), {{}, ycrdt::ItemID{2, std::uint64_t(i)}});
        }
        journal.saveInBackground();
        // Waits for the background write, and writes everything, which works while only the log is blocked.
        EXPECT_EQ(journal.save(), c.wholeWriteWorks);
        if (c.wholeWriteWorks) {
            expectSame(SyncJournal(file), journal);
        } else {
            EXPECT_EQ(SyncJournal(file).entries(), saved);
        }

        fs::remove_all(blocked);
        ASSERT_TRUE(journal.save()); // nothing changed since, and still written
        expectSame(SyncJournal(file), journal);
        ASSERT_TRUE(journal.save());
    }
}

// The writing thread's copy of the journal, from which it writes the whole journal, takes every change in the order
// it was made: the same path set, removed and set again between two saves, saves of any size, written at once or in
// the background, the log starting over after each full write; whatever was last written reads back as the journal.
TEST(SyncJournal, EveryFullWriteSaysWhatTheJournalSays)
{
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TemporaryFolder temp;
        const fs::path file = temp.path() / "p.json";
        std::mt19937 random(seed);
        SyncJournal journal(file);
        journal.bindToFolder(FolderIdentity::of(temp.path()));
        int fullWrites = 0;
        std::string lastWhole = readFile(file);
        for (int round = 0; round < 60; ++round) {
            const int changes = int(random() % (round % 7 == 0 ? 3000 : 200)) + 1;
            for (int i = 0; i < changes; ++i) {
                const std::string path = "d" + std::to_string(random() % 8) + "/f" + std::to_string(random() % 400);
                if (random() % 8 == 0) {
                    journal.remove(path);
                } else if (random() % 7 == 0) {
                    journal.removeDeleted(path, ycrdt::ItemID{random() % 3, random() % 1000});
                } else {
                    const std::uint64_t version = random();
                    journal.set(path, std::to_string(version),
                                random() % 2 ? SyncJournal::Items{ycrdt::ItemID{3, version}, std::nullopt}
                                             : SyncJournal::Items{});
                }
            }
            // What the room held grows with some writers and is older than known for others (left as it was).
            journal.noteRoomState({{random() % 5, random() % 5000}, {random() % 5, random() % 5000}});
            if (round % 3 == 2) {
                ASSERT_TRUE(journal.save());
                expectSame(SyncJournal(file), journal);
                const std::string whole = readFile(file);
                fullWrites += whole != lastWhole;
                lastWhole = whole;
            } else {
                journal.saveInBackground();
            }
        }
        EXPECT_GE(fullWrites, 3); // the log started over a few times on the way
    }
}

// A journal remembers the room entries whose deletion it agreed on up to a bound, forgetting the oldest first and a
// path's entry as soon as the path has an agreed version again; what it remembers reads back in the same order.
TEST(SyncJournal, OnlyTheLatestDeletionsAreRemembered)
{
    TemporaryFolder temp;
    const fs::path file = temp.path() / "p.json";
    SyncJournal journal(file);
    journal.bindToFolder(FolderIdentity::of(temp.path()));
    const std::size_t count = SyncJournal::maxDeleted + 1;
    for (std::size_t i = 0; i < count; ++i)
        journal.removeDeleted("f" + std::to_string(i), ycrdt::ItemID{7, i});
    journal.set("f" + std::to_string(count - 2), "h");
    const auto kept = journal.deletedEntries().inOrder();
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), SyncJournal::maxDeleted);
    EXPECT_GE(kept.size(), SyncJournal::maxDeleted / 2);
    EXPECT_EQ(kept.back(), std::make_pair("f" + std::to_string(count - 1), ycrdt::ItemID{7, count - 1}));
    EXPECT_FALSE(journal.deletedEntry("f" + std::to_string(count - 2)));
    EXPECT_FALSE(journal.deletedEntry("f0"));
    ASSERT_TRUE(journal.save());
    EXPECT_EQ(SyncJournal(file).deletedEntries().inOrder(), kept);
}

// Paths that JSON must escape read back from the whole journal and from the log; one that is not even UTF-8 costs
// only its own entry, never the journal.
TEST(SyncJournal, PathsThatNeedEscapingReadBack)
{
    TemporaryFolder temp;
    const fs::path file = temp.path() / "p.json";
    const std::vector<std::string> paths = {
        "a \"quoted\" name.txt", "back\\slash/x",         "tab\there", "line\nbreak",
        "\x01control",           "ünïcödé/файл 文件.txt", "plain.txt"};
    const std::string notUTF8 = "bad \xff\xfe name.txt";
    SyncJournal journal(file);
    for (const bool wholeJournal : {true, false}) {
        SCOPED_TRACE(wholeJournal ? "the whole journal" : "the log");
        for (const std::string &path : paths)
            journal.set(path, path + (wholeJournal ? " h1" : " h2"), {ycrdt::ItemID{1, 2}, std::nullopt});
        journal.set(notUTF8, wholeJournal ? "h1" : "h2");
        const fs::file_time_type before = fs::exists(file) ? fs::last_write_time(file) : fs::file_time_type::min();
        ASSERT_TRUE(journal.save());
        EXPECT_EQ(fs::last_write_time(file) != before, wholeJournal);
        const SyncJournal read(file);
        for (const std::string &path : paths) {
            EXPECT_EQ(read.hash(path), journal.hash(path)) << path;
            EXPECT_EQ(read.items(path), journal.items(path)) << path;
        }
        EXPECT_EQ(read.entries().size(), journal.entries().size());
    }
}

// A journal set aside (the project's folder moved) is kept beside the file with its log, and reads back whole, also
// when a save of it was still being written.
TEST(SyncJournal, ASetAsideJournalReadsBackWhole)
{
    TemporaryFolder temp;
    const fs::path file = temp.path() / "journals" / "p.json";
    fs::create_directories(temp.path() / "one");
    fs::create_directories(temp.path() / "two");
    std::map<std::string, std::string> expected;
    {
        SyncJournal journal(file);
        journal.bindToFolder(FolderIdentity::of(temp.path() / "one"));
        // Written whole by the second save, and the changes after it held only by the log.
        for (int i = 0; i < 3000; ++i) {
            journal.set("f" + std::to_string(i), "h" + std::to_string(i));
            if (i == 1500) {
                ASSERT_TRUE(journal.save());
            }
        }
        ASSERT_TRUE(journal.save());
        for (int i = 0; i < 10; ++i)
            journal.set("f" + std::to_string(i), "changed");
        ASSERT_TRUE(journal.save());
        ASSERT_TRUE(fs::exists(file.string() + ".log"));
        journal.remove("f10");
        expected = journal.entries();
        journal.saveInBackground();
        EXPECT_FALSE(journal.bindToFolder(FolderIdentity::of(temp.path() / "two")));
        EXPECT_TRUE(journal.entries().empty());
        journal.set("new.txt", "hn");
    }
    const SyncJournal setAside(file.string() + ".set-aside");
    EXPECT_EQ(setAside.entries(), expected);
    EXPECT_EQ(setAside.folder(), FolderIdentity::of(temp.path() / "one"));
    const SyncJournal current(file);
    EXPECT_EQ(current.entries(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(current.folder(), FolderIdentity::of(temp.path() / "two"));
}

} // namespace
