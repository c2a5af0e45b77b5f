#include "BridgeTestSupport.h"
#include "FileContentCoding.h"

#include <LocalServer.h>
#include <RoomSocket.h>
#include <sync_ignore/SyncIgnore.h>

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <set>
#include <span>

#include <sys/mount.h>

#include <cstring>

using namespace velkari;
using namespace velkari::test;

namespace {

std::string metaJSON(const std::string &path, const std::string &bytes, std::int64_t modifiedMillis)
{
    FileMetadata metadata;
    metadata.relativePath = path;
    metadata.contentHash = FileTreeSnapshot::hashData(bytes);
    metadata.size = static_cast<std::int64_t>(bytes.size());
    metadata.modifiedDate = FileMetadata::Time(std::chrono::milliseconds(modifiedMillis));
    return metadata.toJSON();
}

void putRemote(SyncDocument &document, const std::string &path, const std::string &bytes,
               std::int64_t modifiedMillis = 1'000'000)
{
    document.applyBatch("meta", "content",
                        {{path, metaJSON(path, bytes, modifiedMillis), FileContentCoding::encode(bytes)}}, {});
}

void setMillis(const fs::path &file, std::int64_t millis)
{
    const auto time =
        std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
    fs::last_write_time(file, time);
}

std::optional<std::string> remoteContent(SyncDocument &document, const std::string &path)
{
    const auto value = document.mapValue("content", path);
    return value ? FileContentCoding::decode(*value) : std::nullopt;
}

FileMetadata localMeta(const std::string &path, const std::string &bytes)
{
    FileMetadata metadata;
    metadata.relativePath = path;
    metadata.contentHash = FileTreeSnapshot::hashData(bytes);
    metadata.size = static_cast<std::int64_t>(bytes.size());
    metadata.modifiedDate = std::chrono::system_clock::now();
    return metadata;
}

// The changes the watcher reports for the folder that the bridge's markers of its own writes do not cover: each
// would travel back to the room as a local change.
struct UnmarkedChanges {
    explicit UnmarkedChanges(Peer &peer)
    {
        peer.manager->setOnFileTreeChanged([this, &peer](const FileTreeSnapshot::Diff &diff) {
            for (const auto *list : {&diff.added, &diff.modified}) {
                for (const FileMetadata &file : *list) {
                    const auto marker = peer.bridge->remoteWriteInProgress.find(file.relativePath);
                    if (marker == peer.bridge->remoteWriteInProgress.end() ||
                        marker->second.contentHash != file.contentHash ||
                        marker->second.expiry <= std::chrono::steady_clock::now())
                        paths.push_back(file.relativePath);
                }
            }
            paths.insert(paths.end(), diff.deleted.begin(), diff.deleted.end());
        });
    }
    std::vector<std::string> paths;
};

// The contents of everything in the test's Trash.
std::multiset<std::string> trashedContents()
{
    std::multiset<std::string> contents;
    const fs::path files = fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "files";
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(files, error)) {
        if (const auto bytes = readFile(entry.path()))
            contents.insert(*bytes);
    }
    return contents;
}

// What the server's copy of the room holds for a path.
std::optional<std::string> roomContent(test::LocalServer &server, const QString &room, const std::string &path)
{
    const QByteArray update = server.roomDocument(room);
    SyncDocument document;
    document.applyUpdate(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(update.constData()), size_t(update.size())));
    return remoteContent(document, path);
}

// The content of a file moved to the test's Trash, by its name there.
std::optional<std::string> trashed(const std::string &name)
{
    return readFile(fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "files" / name);
}

// Where a file in the test's Trash came from, by its name there: its information file's path, percent-decoded.
std::string trashedFrom(const std::string &name)
{
    const std::string info =
        readFile(fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "info" / (name + ".trashinfo"))
            .value_or("");
    const std::size_t start = info.find("\nPath=");
    if (start == std::string::npos)
        return {};
    const std::size_t end = info.find('\n', start + 1);
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(info.substr(start + 6, end - start - 6)))
        .toStdString();
}

} // namespace

TEST(FileContentCoding, TextStaysTextAndEverythingElseTravelsAsBase64)
{
    struct Case {
        std::string bytes;
        std::string stored;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"\xFF\xFE", "base64://4="},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xC0\x80", "base64:wIA="},               // overlong NUL is not text
        {"\xED\xA0\x80", "base64:7aCA"},           // a lone surrogate is not text
        {"base64:abc", "base64:YmFzZTY0OmFiYw=="}, // would otherwise read back as base64
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xFB\xFF\xBF", "base64:+/+/"},
        {std::string("\xFF\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F", 13), "base64:/wAQgxBRhyCSizDTjw=="},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FileContentCoding::encode(c.bytes), c.stored);
        EXPECT_EQ(FileContentCoding::decode(c.stored), c.bytes);
    }
    std::string everyByte;
    for (int i = 0; i < 3 * 256; ++i)
        everyByte += char((i * 7) & 0xFF);
    EXPECT_EQ(FileContentCoding::decode(FileContentCoding::encode(everyByte)), everyByte);
    for (const char *bad :
         {"base64:!!!!", "base64:YWJj\n", "base64:YW=j", "base64:YWJ", "base64: YWJj", "base64:====", "base64:YQ=A"})
        EXPECT_FALSE(FileContentCoding::decode(bad)) << bad;
}

TEST(SyncJournal, SurvivesARestartAndIgnoresAnUnreadableFile)
{
    QTemporaryDir temp;
    const fs::path file = fs::path(temp.path().toStdString()) / "journals" / "p.json";
    {
        SyncJournal journal(file);
        journal.set("a.txt", "h1");
        journal.set("b/c.txt", "h2");
        journal.remove("a.txt");
        ASSERT_TRUE(journal.save());
    }
    {
        SyncJournal journal(file);
        journal.set("d.txt", "h3", {ycrdt::ItemID{4'000'000'000, 17}, ycrdt::ItemID{4'000'000'000, 18}});
        ASSERT_TRUE(journal.save());
    }
    SyncJournal reopened(file);
    EXPECT_EQ(reopened.entries(), (std::map<std::string, std::string>{{"b/c.txt", "h2"}, {"d.txt", "h3"}}));
    EXPECT_EQ(reopened.items("d.txt").meta, (ycrdt::ItemID{4'000'000'000, 17}));
    EXPECT_EQ(reopened.items("d.txt").content, (ycrdt::ItemID{4'000'000'000, 18}));
    EXPECT_FALSE(reopened.items("b/c.txt").meta);
    // A new version without items forgets the old version's.
    reopened.set("d.txt", "h4");
    EXPECT_FALSE(reopened.items("d.txt").meta);
    writeFile(file, "{not json");
    EXPECT_TRUE(SyncJournal(file).entries().empty());
}

// Saves append what changed to a log beside the journal, and the whole journal is written again once the log has
// grown as large; a restart reads both, also where the saves were written on a thread of their own one after the
// other. A line cut short by the end of the program, and a log an earlier full write left behind, change nothing.
TEST(SyncJournal, SavesAppendWhatChangedAndARestartReadsItBack)
{
    for (const bool inBackground : {false, true}) {
        SCOPED_TRACE(inBackground ? "saved in the background" : "saved at once");
        QTemporaryDir temp;
        const fs::path file = fs::path(temp.path().toStdString()) / "p.json";
        const fs::path log = file.string() + ".log";
        std::map<std::string, std::string> expected;
        {
            SyncJournal journal(file);
            for (int i = 0; i < 3000; ++i) {
                const std::string path = "f" + std::to_string(i % 700) + ".txt";
                const std::string hash = "h" + std::to_string(i);
                journal.set(path, hash, {ycrdt::ItemID{7, std::uint64_t(i)}, std::nullopt});
                expected[path] = hash;
                if (i % 5 == 4) {
                    journal.remove(path);
                    expected.erase(path);
                }
                if (inBackground)
                    journal.saveInBackground();
                else
                    ASSERT_TRUE(journal.save());
            }
        }
        ASSERT_TRUE(fs::exists(log));
        EXPECT_LT(fs::file_size(log), fs::file_size(file) * 4); // the whole journal was written again on the way
        {
            const SyncJournal reopened(file);
            EXPECT_EQ(reopened.entries(), expected);
            EXPECT_EQ(reopened.items("f698.txt").meta, (ycrdt::ItemID{7, 2798}));
        }

        const std::string saved = readFile(log).value();
        writeFile(log, saved + R"({"path":"f1.txt","hash":"torn)");
        EXPECT_EQ(SyncJournal(file).entries(), expected);

        // A full write followed by a crash before the next append: the old log is not replayed over the new journal.
        {
            SyncJournal journal(file);
            journal.bindToFolder(FolderIdentity::of(temp.path().toStdString()));
        }
        writeFile(log, saved);
        EXPECT_TRUE(SyncJournal(file).entries().empty());
    }
}

// Entries recorded in one folder are kept only for that very folder, across restarts.
TEST(SyncJournal, EntriesAreKeptOnlyForTheFolderTheyWereRecordedIn)
{
    QTemporaryDir temp;
    const fs::path base = temp.path().toStdString();
    const fs::path file = base / "journals" / "p.json";
    fs::create_directories(base / "one");
    fs::create_directories(base / "two");
    auto recordIn = [&](const fs::path &folder) {
        SyncJournal journal(file);
        journal.bindToFolder(FolderIdentity::of(folder));
        journal.set("a.txt", "h1");
        ASSERT_TRUE(journal.save());
    };
    struct Case {
        const char *name;
        std::function<void()> arrange; // after the entries were recorded in "one"
        fs::path usedWith;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the same folder after a restart", [] {}, base / "one", true},
        {"the same folder reached by another spelling", [] {}, base / "two" / ".." / "one", true},
        {"another folder", [] {}, base / "two", false},
        {"a folder made again at the same path",
         [&] {
             fs::remove_all(base / "one");
             fs::create_directories(base / "one");
         },
         base / "one", false},
        {"a journal that never said which folder it was for",
         [&] { writeFile(file, R"({"version":1,"files":{"a.txt":"h1"}})"); }, base / "one", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        fs::remove(file.string() + ".set-aside");
        recordIn(base / "one");
        c.arrange();
        SyncJournal journal(file);
        EXPECT_EQ(journal.bindToFolder(FolderIdentity::of(c.usedWith)), c.kept);
        EXPECT_EQ(journal.entries().empty(), !c.kept);
        // What was set aside is kept beside the journal, and the fresh journal belongs to the folder now in use.
        EXPECT_EQ(fs::exists(file.string() + ".set-aside"), !c.kept);
        EXPECT_EQ(SyncJournal(file).entries().empty(), !c.kept);
        EXPECT_EQ(SyncJournal(file).folder(), FolderIdentity::of(c.usedWith));
    }
}

class BridgeTest : public ::testing::Test
{
protected:
    TemporaryHome home;
    fs::path base = home.path() / "peers";
};

TEST_F(BridgeTest, NewRoomReceivesEveryLocalFileAndNothingIsDeleted)
{
    Peer peer(base / "a");
    writeFile(peer.path("a.txt"), "alpha");
    writeFile(peer.path("docs/b.bin"), std::string("\xFF\xFE\x00", 3));
    writeFile(peer.path("empty.txt"), "");
    writeFile(peer.path(".hidden"), "secret");
    writeFile(peer.path("back\\slash.txt"), "a name other clients would read as two folders");
    ASSERT_TRUE(peer.start());

    testing::internal::CaptureStdout();
    peer.bridge->performInitialSync();
    const std::string out = testing::internal::GetCapturedStdout();

    const auto meta = peer.document().mapEntries("meta");
    EXPECT_EQ(meta.size(), 3u);
    EXPECT_EQ(remoteContent(peer.document(), "docs/b.bin"), std::string("\xFF\xFE\x00", 3));
    EXPECT_EQ(peer.document().mapValue("content", "empty.txt"), "");
    EXPECT_FALSE(peer.document().mapValue("meta", ".hidden"));
    EXPECT_NE(out.find("[FileSyncBridge] Initial sync: uploaded 3 files"), std::string::npos) << out;
    // The name with a backslash is no file of the room's: it is said to stay home instead.
    EXPECT_NE(out.find("Skipping Phase 3 deletion of 3 local-only files \u2014 remote room is new"), std::string::npos);
    EXPECT_FALSE(peer.document().mapValue("meta", "back\\slash.txt"));
    ASSERT_TRUE(waitFor([&] { return !peer.bridge->notSyncedFiles().isEmpty(); }));
    EXPECT_EQ(peer.bridge->notSyncedFiles().first().path, QStringLiteral("back\\slash.txt"));
    EXPECT_TRUE(trashedNames().empty());
    EXPECT_TRUE(peer.bridge->hasPerformedInitialSync);
    EXPECT_FALSE(peer.service->isApplyingRemote());
    EXPECT_EQ(peer.journal->hash("a.txt"), FileTreeSnapshot::hashData("alpha"));
}

TEST_F(BridgeTest, EmptyFolderJoiningARoomGetsEveryFile)
{
    Peer peer(base / "b");
    putRemote(peer.document(), "docs/a/b.txt", "nested");
    putRemote(peer.document(), "empty.txt", "");
    putRemote(peer.document(), "bin", "\xFF\xFE");
    peer.document().applyBatch("meta", "content", {{"no-content.txt", metaJSON("no-content.txt", "x", 1), {}}}, {});
    ASSERT_TRUE(peer.start());
    // The bridge's own writes never go back to the room. The watcher drops most of their events as echoes; what it
    // reports anyway (a new folder, with the file written into it) is left out by the bridge's marker for that very
    // content.
    UnmarkedChanges unmarked(peer);

    peer.bridge->performInitialSync();

    EXPECT_EQ(readFile(peer.path("docs/a/b.txt")), "nested");
    EXPECT_EQ(readFile(peer.path("empty.txt")), "");
    EXPECT_EQ(readFile(peer.path("bin")), "\xFF\xFE");
    EXPECT_FALSE(fs::exists(peer.path("no-content.txt")));
    ASSERT_TRUE(waitFor([&] { return peer.manager->snapshot().files.size() == 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(unmarked.paths, std::vector<std::string>{});
}

TEST_F(BridgeTest, RoomDeletionTrashesOnlyFilesTheJournalKnowsUnchanged)
{
    Peer peer(base / "c");
    writeFile(peer.path("gone.txt"), "synced before");
    writeFile(peer.path("edited.txt"), "changed since");
    writeFile(peer.path("fresh.txt"), "never synced");
    // Sent by an earlier run whose connection ended before the update reached the room: the room never had it.
    writeFile(peer.path("cut-off.txt"), "sent, never arrived");
    for (const char *path : {"gone.txt", "edited.txt"})
        putRemote(peer.document(), path, "synced before");
    peer.document().applyBatch("meta", "content", {}, {"gone.txt", "edited.txt"});
    peer.journal->set("gone.txt", FileTreeSnapshot::hashData("synced before"));
    peer.journal->set("edited.txt", FileTreeSnapshot::hashData("synced before"));
    peer.journal->set("cut-off.txt", FileTreeSnapshot::hashData("sent, never arrived"));
    putRemote(peer.document(), "keep.txt", "room file");
    ASSERT_TRUE(peer.start());

    peer.bridge->performInitialSync();

    EXPECT_FALSE(fs::exists(peer.path("gone.txt")));
    EXPECT_EQ(trashedNames(), std::vector<std::string>{"gone.txt"});
    EXPECT_EQ(readFile(peer.path("edited.txt")), "changed since");
    EXPECT_EQ(remoteContent(peer.document(), "edited.txt"), "changed since");
    EXPECT_EQ(remoteContent(peer.document(), "fresh.txt"), "never synced");
    EXPECT_EQ(readFile(peer.path("cut-off.txt")), "sent, never arrived");
    EXPECT_EQ(remoteContent(peer.document(), "cut-off.txt"), "sent, never arrived");
    EXPECT_EQ(readFile(peer.path("keep.txt")), "room file");
    EXPECT_FALSE(peer.journal->knows("gone.txt"));

    // Later passes tell the two apart the same way.
    writeFile(peer.path("late.txt"), "sent, never arrived either");
    writeFile(peer.path("removed.txt"), "synced too");
    putRemote(peer.document(), "removed.txt", "synced too");
    peer.document().applyBatch("meta", "content", {}, {"removed.txt"});
    peer.journal->set("late.txt", FileTreeSnapshot::hashData("sent, never arrived either"));
    peer.journal->set("removed.txt", FileTreeSnapshot::hashData("synced too"));
    ASSERT_TRUE(waitFor([&] {
        return peer.manager->snapshot().files.contains("removed.txt") &&
               peer.manager->snapshot().files.contains("late.txt");
    }));
    peer.bridge->applyRemoteChanges();
    EXPECT_EQ(readFile(peer.path("late.txt")), "sent, never arrived either");
    EXPECT_FALSE(fs::exists(peer.path("removed.txt")));
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"gone.txt", "removed.txt"}));

    // A room without any entry is never taken for one that deleted everything: the known file goes up again.
    Peer second(base / "c2");
    writeFile(second.path("known.txt"), "synced before");
    second.journal->set("known.txt", FileTreeSnapshot::hashData("synced before"));
    ASSERT_TRUE(second.start());
    second.bridge->performInitialSync();
    EXPECT_EQ(readFile(second.path("known.txt")), "synced before");
    EXPECT_EQ(remoteContent(second.document(), "known.txt"), "synced before");
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"gone.txt", "removed.txt"}));
}

TEST_F(BridgeTest, ConflictsFollowTheJournalThenTheLaterModification)
{
    enum class Expect { localKept, remoteWritten, localTrashedRemoteWritten, localKeptRoomTrashed, untouched };
    struct Case {
        const char *name;
        std::optional<std::string> journal; // content both sides last agreed on
        std::int64_t localMillis;
        std::int64_t remoteMillis;
        Expect expect;
    } cases[] = {
        {"only-local-changed", "remote", 1'000'000, 9'000'000, Expect::localKept},
        {"only-remote-changed", "local", 9'000'000, 1'000'000, Expect::remoteWritten},
        {"both-changed-remote-later", "base", 1'000'000, 9'000'000, Expect::localTrashedRemoteWritten},
        // The later local version wins, written as concurrent with the room's (whose writer did not know it);
        // the room's version is kept in the Trash.
        {"both-changed-local-later", "base", 9'000'000, 1'000'000, Expect::localKeptRoomTrashed},
        {"both-changed-same-time", "base", 5'000'000, 5'000'000, Expect::untouched},
        {"unknown-remote-later", std::nullopt, 1'000'000, 9'000'000, Expect::localTrashedRemoteWritten},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path peerRoot = base / c.name;
        Peer peer(peerRoot);
        writeFile(peer.path("f.txt"), "local");
        setMillis(peer.path("f.txt"), c.localMillis);
        if (c.journal)
            peer.journal->set("f.txt", FileTreeSnapshot::hashData(*c.journal));
        putRemote(peer.document(), "f.txt", "remote", c.remoteMillis);
        ASSERT_TRUE(peer.start());
        const auto trashedBefore = trashedNames().size();

        peer.bridge->performInitialSync();

        const bool trashed = trashedNames().size() == trashedBefore + 1;
        switch (c.expect) {
        case Expect::localKept:
            EXPECT_EQ(readFile(peer.path("f.txt")), "local");
            EXPECT_EQ(remoteContent(peer.document(), "f.txt"), "local");
            EXPECT_FALSE(trashed);
            break;
        case Expect::remoteWritten:
            EXPECT_EQ(readFile(peer.path("f.txt")), "remote");
            EXPECT_FALSE(trashed);
            break;
        case Expect::localTrashedRemoteWritten:
            EXPECT_EQ(readFile(peer.path("f.txt")), "remote");
            EXPECT_TRUE(trashed);
            break;
        case Expect::localKeptRoomTrashed:
            EXPECT_EQ(readFile(peer.path("f.txt")), "local");
            EXPECT_EQ(remoteContent(peer.document(), "f.txt"), "local");
            EXPECT_TRUE(trashed);
            EXPECT_TRUE(trashedContents().contains("remote"));
            break;
        case Expect::untouched:
            EXPECT_EQ(readFile(peer.path("f.txt")), "local");
            EXPECT_EQ(remoteContent(peer.document(), "f.txt"), "remote");
            EXPECT_FALSE(trashed);
            break;
        }
    }
}

TEST_F(BridgeTest, HostileKeysChangeNothingOutsideTheFolder)
{
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    Peer peer(base / "h");
    fs::create_directory_symlink(outside, peer.path("link"));
    fs::create_symlink(outside / "target.txt", peer.path("note.txt"));
    ASSERT_TRUE(peer.start());
    const std::string absolute = (outside / "abs.txt").string();
    for (const std::string &key :
         {std::string("../escape.txt"), absolute, std::string("a/../../x.txt"), std::string(".git/config"),
          std::string("link/evil.txt"), std::string("note.txt"), std::string("ok.txt")})
        putRemote(peer.document(), key, "payload");

    testing::internal::CaptureStdout();
    peer.bridge->performInitialSync();
    peer.bridge->applyRemoteChanges();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(readFile(peer.path("ok.txt")), "payload");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(base / "escape.txt"));
    EXPECT_FALSE(fs::exists(peer.path(".git")));
    // A local link in the place of a file is neither followed nor replaced.
    EXPECT_TRUE(fs::is_symlink(peer.path("note.txt")));
    // Each refused key is reported once, not once per pass.
    ASSERT_NE(out.find("Refusing path \"../escape.txt\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Refusing path \"../escape.txt\""), out.rfind("Refusing path \"../escape.txt\""));
}

TEST_F(BridgeTest, RemoteChangesDeleteOnlyWhatTheRoomDeletedAndKeepUnsentWork)
{
    Peer peer(base / "r");
    writeFile(peer.path("shared.txt"), "v1");
    writeFile(peer.path("doomed.txt"), "bye");
    ASSERT_TRUE(peer.start());
    peer.bridge->performInitialSync();

    // Meanwhile: a new local file and a local edit the room has not seen, and the room changes and deletes.
    writeFile(peer.path("new-here.txt"), "mine");
    writeFile(peer.path("shared.txt"), "my edit");
    ASSERT_TRUE(waitFor([&] {
        const auto &files = peer.manager->snapshot().files;
        const auto shared = files.find("shared.txt");
        return files.contains("new-here.txt") && shared != files.end() &&
               shared->second.contentHash == FileTreeSnapshot::hashData("my edit");
    }));
    putRemote(peer.document(), "shared.txt", "their edit", 9'000'000'000'000);
    peer.document().applyBatch("meta", "content", {}, {"doomed.txt"});

    peer.bridge->applyRemoteChanges();

    EXPECT_FALSE(fs::exists(peer.path("doomed.txt")));
    EXPECT_EQ(readFile(peer.path("new-here.txt")), "mine");
    EXPECT_EQ(readFile(peer.path("shared.txt")), "their edit");
    // The overwritten local edit is kept in the Trash, next to the deleted file.
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"doomed.txt", "shared.txt"}));
}

TEST_F(BridgeTest, LargeUploadsAreSplitAndTheSizeLimitHolds)
{
    Peer peer(base / "big");
    constexpr std::int64_t mib = 1024 * 1024;
    writeFile(peer.path("big1.txt"), std::string(10 * mib, 'a'));
    writeFile(peer.path("big2.txt"), std::string(10 * mib, 'b'));
    writeFile(peer.path("limit.txt"), std::string(FileSyncBridge::maxFileSyncSize, 'c'));
    writeFile(peer.path("over.txt"), std::string(FileSyncBridge::maxFileSyncSize + 1, 'd'));
    writeFile(peer.path("grows.txt"), "small when scanned");
    ASSERT_TRUE(peer.start());
    // Grown past the limit after the scan; the snapshot has not seen it yet.
    writeFile(peer.path("grows.txt"), std::string(FileSyncBridge::maxFileSyncSize + 1, 'e'));
    std::vector<size_t> messageSizes;
    peer.service->syncProtocol().onSendMessage = [&](const Data &message) { messageSizes.push_back(message.size()); };

    peer.bridge->performInitialSync();
    // One update per turn of the event loop: the window's thread answers between them.
    EXPECT_EQ(messageSizes.size(), 1u);
    ASSERT_TRUE(waitFor([&] { return !peer.bridge->isUploading(); }));

    // 10 + 10 MiB would pass the batch limit, so each file travels in an update of its own; the file at the limit
    // is sent alone and the ones over it (one grown past it since the scan) not at all.
    ASSERT_EQ(messageSizes.size(), 3u);
    for (size_t size : messageSizes)
        EXPECT_LE(static_cast<std::int64_t>(size), FileSyncBridge::maxFileSyncSize + mib);
    EXPECT_EQ(peer.document().mapValue("content", "limit.txt")->size(), size_t(FileSyncBridge::maxFileSyncSize));
    EXPECT_FALSE(peer.document().mapValue("meta", "over.txt"));
    EXPECT_TRUE(fs::exists(peer.path("over.txt")));
    EXPECT_FALSE(peer.document().mapValue("meta", "grows.txt"));
    EXPECT_EQ(fs::file_size(peer.path("grows.txt")), size_t(FileSyncBridge::maxFileSyncSize + 1));
    // Both are said to stay out of the room, the one that grew since the scan included.
    ASSERT_TRUE(waitFor([&] { return peer.bridge->notSyncedFiles().size() == 2; }));
    for (const NotSyncedFile &file : peer.bridge->notSyncedFiles()) {
        EXPECT_EQ(file.reason, NotSyncedFile::Reason::tooLarge);
        EXPECT_EQ(file.size, FileSyncBridge::maxFileSyncSize + 1);
    }
    EXPECT_EQ(peer.bridge->notSyncedFiles().first().path, QStringLiteral("grows.txt"));
}

// What keeps a file of the folder from the room, from its snapshot entry alone.
TEST(NotSyncedReason, OnlyFilesOverTheLimitOrUnreadableAreLeftOut)
{
    using Reason = NotSyncedFile::Reason;
    const std::string hash = FileTreeSnapshot::hashData("x");
    const struct Case {
        const char *name;
        std::int64_t size;
        std::string hash;
        bool directory;
        std::optional<Reason> expected;
    } cases[] = {
        {"an empty file", 0, FileTreeSnapshot::hashData(""), false, std::nullopt},
        {"a file at the limit", FileSyncBridge::maxFileSyncSize, hash, false, std::nullopt},
        {"a byte over the limit", FileSyncBridge::maxFileSyncSize + 1, hash, false, Reason::tooLarge},
        {"200 MB", 200'000'000, hash, false, Reason::tooLarge},
        {"a file the scan could not read", 5, "", false, Reason::unreadable},
        {"a file over the limit the scan could not read", FileSyncBridge::maxFileSyncSize + 1, "", false,
         Reason::tooLarge},
        {"a folder", 4096, "", true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileMetadata metadata;
        metadata.relativePath = "f";
        metadata.size = c.size;
        metadata.contentHash = c.hash;
        metadata.isDirectory = c.directory;
        EXPECT_EQ(FileSyncBridge::notSyncedReason(metadata), c.expected);
    }
}

// The files the room does not get are listed as the initial sync meets them and as the folder changes: a file over
// the limit until it shrinks or goes, one that cannot be read until it can, but not one the room holds as it is.
TEST_F(BridgeTest, FilesTheRoomDoesNotGetAreListedUntilTheyFitOrGo)
{
    using Reason = NotSyncedFile::Reason;
    Peer peer(base / "left-out");
    constexpr std::int64_t over = FileSyncBridge::maxFileSyncSize + 1;
    const auto sparse = [&](const std::string &path, std::int64_t size) {
        writeSparseFile(peer.path(path), std::uintmax_t(size));
    };
    sparse("big.bin", over);
    sparse("docs/limit.bin", FileSyncBridge::maxFileSyncSize);
    sparse("held.bin", over);
    writeFile(peer.path("small.txt"), "small");
    // Another kind of client put this very version of held.bin into the room.
    peer.document().applyBatch(
        "meta", "content", {{"held.bin", metaJSON("held.bin", std::string(over, '\0'), 1'000'000), "elsewhere"}}, {});
    ASSERT_TRUE(peer.start());
    int changes = 0;
    QObject::connect(peer.bridge.get(), &FileSyncBridge::notSyncedFilesChanged, [&] { ++changes; });
    const auto listed = [&] { return peer.bridge->notSyncedFiles(); };

    peer.bridge->performInitialSync();
    ASSERT_TRUE(waitFor([&] { return changes > 0; }));
    EXPECT_EQ(listed(), (NotSyncedFiles{{QStringLiteral("big.bin"), over, Reason::tooLarge}}));
    EXPECT_EQ(changes, 1) << "one change for the whole pass";

    // Grown past the limit, shrunk below it, deleted: the list follows the watcher's reports.
    sparse("small.txt", over + 10);
    ASSERT_TRUE(waitFor([&] { return listed().size() == 2; }));
    EXPECT_EQ(listed().last(), (NotSyncedFile{QStringLiteral("small.txt"), over + 10, Reason::tooLarge}));
    writeFile(peer.path("big.bin"), "fits now");
    ASSERT_TRUE(waitFor([&] { return listed().size() == 1; }));
    EXPECT_EQ(listed().first().path, QStringLiteral("small.txt"));
    fs::remove(peer.path("small.txt"));
    ASSERT_TRUE(waitFor([&] { return listed().isEmpty(); }));

    // A file the watcher could not read comes with the empty hash; it is listed until it is read again.
    FileTreeSnapshot::Diff locked;
    locked.modified.push_back(localMeta("docs/limit.bin", "x"));
    locked.modified.back().contentHash.clear();
    peer.bridge->pushLocalChanges(locked);
    ASSERT_TRUE(waitFor([&] { return !listed().isEmpty(); }));
    EXPECT_EQ(listed(), (NotSyncedFiles{{QStringLiteral("docs/limit.bin"), 1, Reason::unreadable}}));
    locked.modified.back() = localMeta("docs/limit.bin", "x");
    peer.bridge->pushLocalChanges(locked);
    ASSERT_TRUE(waitFor([&] { return listed().isEmpty(); }));
}

// Names the room cannot carry are listed as the folder has them, the bytes that are not UTF-8 shown as U+FFFD and a
// folder of such a name once for all it holds, and leave the list when renamed; they never reach the room.
TEST_F(BridgeTest, NamesTheRoomCannotCarryAreListedUntilRenamed)
{
    using Reason = NotSyncedFile::Reason;
    Peer peer(base / "names");
    writeFile(peer.path("a\\b.txt"), "back");
    writeFile(peer.path("caf\xE9.txt"), "latin-1");
    writeFile(peer.path("bad\xFF/inside.txt"), "in");
    writeFile(peer.path("fine.txt"), "fine");
    ASSERT_TRUE(peer.start());
    const auto listed = [&] { return peer.bridge->notSyncedFiles(); };
    const auto shown = [&] {
        QStringList paths;
        for (const NotSyncedFile &file : listed())
            paths << file.path;
        return paths.join(QStringLiteral(", ")).toStdString();
    };
    const QString replaced = QStringLiteral("\uFFFD");

    peer.bridge->performInitialSync();
    const NotSyncedFiles expected{
        {QStringLiteral("a\\b.txt"), 4, Reason::unsupportedName},
        {QStringLiteral("bad") + replaced + QStringLiteral("/"), 0, Reason::unsupportedName},
        {QStringLiteral("caf") + replaced + QStringLiteral(".txt"), 7, Reason::unsupportedName}};
    ASSERT_TRUE(waitFor([&] { return listed() == expected; })) << shown();
    ASSERT_TRUE(
        waitFor([&] { return !peer.bridge->hasUnsentChanges() && peer.document().mapValue("meta", "fine.txt"); }));
    EXPECT_EQ(peer.document().mapEntries("meta").size(), 1u);

    // Renamed to names the room carries: they leave the list and go to the room.
    fs::rename(peer.path("a\\b.txt"), peer.path("a-b.txt"));
    fs::rename(peer.path("bad\xFF"), peer.path("good"));
    fs::rename(peer.path("caf\xE9.txt"), peer.path("caf\xC3\xA9.txt"));
    ASSERT_TRUE(waitFor([&] { return listed().isEmpty(); })) << shown();
    peer.bridge->performInitialSync();
    ASSERT_TRUE(waitFor([&] { return peer.document().mapEntries("meta").size() == 4; }));
    for (const char *path : {"a-b.txt", "good/inside.txt", "caf\xC3\xA9.txt"})
        EXPECT_TRUE(peer.document().mapValue("meta", path)) << path;
    // And back into the list when a synced file takes such a name.
    fs::rename(peer.path("fine.txt"), peer.path("fi\\ne.txt"));
    ASSERT_TRUE(waitFor([&] { return !listed().isEmpty(); }));
    EXPECT_EQ(listed(), (NotSyncedFiles{{QStringLiteral("fi\\ne.txt"), 4, Reason::unsupportedName}}));
}

// A long list is read ahead of the sending, on another thread: what goes out is still each file as it is when read,
// described by its own metadata, in updates under the batch limit, and recorded as agreed.
TEST_F(BridgeTest, ALongUploadSendsEachFileAsItIsWhenRead)
{
    Peer peer(base / "many");
    constexpr int count = 300;
    const auto name = [](int i) { return "d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".bin"; };
    const auto bytesOf = [](int i) { return std::string(20'000 + i, char('a' + i % 26)); };
    for (int i = 0; i < count; ++i)
        writeFile(peer.path(name(i)), bytesOf(i));
    writeFile(peer.path("d2/over.bin"), std::string(FileSyncBridge::maxFileSyncSize + 1, 'x'));
    ASSERT_TRUE(peer.start());
    // Changed, grown past the limit and deleted after the scan; the snapshot has seen none of it.
    writeFile(peer.path(name(7)), "edited after the scan");
    writeFile(peer.path(name(150)), std::string(FileSyncBridge::maxFileSyncSize + 1, 'y'));
    fs::remove(peer.path(name(299)));
    std::vector<size_t> messageSizes;
    peer.service->syncProtocol().onSendMessage = [&](const Data &message) { messageSizes.push_back(message.size()); };

    peer.bridge->performInitialSync();
    EXPECT_TRUE(peer.bridge->isUploading()) << "sent one update and goes on in a later turn of the event loop";
    ASSERT_TRUE(waitFor([&] { return !peer.bridge->isUploading(); }));

    EXPECT_GE(messageSizes.size(), 2u);
    for (size_t size : messageSizes)
        EXPECT_LE(static_cast<std::int64_t>(size), FileSyncBridge::maxBatchContentBytes + 1024 * 1024);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(name(i));
        const std::optional<std::string> meta = peer.document().mapValue("meta", name(i));
        if (i == 150 || i == 299) {
            EXPECT_FALSE(meta);
            continue;
        }
        const std::string bytes = i == 7 ? std::string("edited after the scan") : bytesOf(i);
        ASSERT_TRUE(meta);
        const std::optional<FileMetadata> metadata = FileMetadata::fromJSON(*meta);
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->relativePath, name(i));
        EXPECT_EQ(metadata->contentHash, FileTreeSnapshot::hashData(bytes));
        EXPECT_EQ(metadata->size, std::int64_t(bytes.size()));
        EXPECT_EQ(peer.document().mapValue("content", name(i)), FileContentCoding::encode(bytes));
        EXPECT_EQ(peer.journal->hash(name(i)), metadata->contentHash);
    }
    EXPECT_FALSE(peer.document().mapValue("meta", "d2/over.bin"));
}

// Each pass that moves files counts them as it goes: files and bytes done of the pass's own total, in order, ending
// with everything done. Files that need nothing count for nothing.
// The initial sync of a large folder spans several turns of the event loop. What the room changes meanwhile was
// decided from what it held before: it is decided again at the end, and the upload does not replace it unseen.
TEST_F(BridgeTest, RoomChangesDuringALongInitialSyncAreDecidedWhenItEnds)
{
    Peer peer(base / "long");
    constexpr int count = 3000;
    const auto name = [](int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < count; ++i)
        writeFile(peer.path(name(i)), "local " + std::to_string(i));
    ASSERT_TRUE(peer.start());

    peer.bridge->performInitialSync();
    ASSERT_FALSE(peer.bridge->hasPerformedInitialSync) << "decides the paths over several turns";
    SyncDocument other;
    putRemote(other, name(5), "theirs");
    putRemote(other, "room-only.txt", "from the room");
    const Data update = other.encodeStateAsUpdate();
    peer.document().applyUpdate(update);
    peer.bridge->applyRemoteUpdate(); // as the wiring does; the pass in progress meets the update when it ends
    ASSERT_TRUE(waitFor([&] { return peer.bridge->hasPerformedInitialSync && !peer.bridge->isUploading(); }));

    // One of the two versions of the path won, the same on disk and in the room; the other is in the Trash.
    const std::optional<std::string> kept = readFile(peer.path(name(5)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(remoteContent(peer.document(), name(5)), kept);
    EXPECT_EQ(trashedContents(), (std::multiset<std::string>{*kept == "theirs" ? "local 5" : "theirs"}));
    EXPECT_EQ(readFile(peer.path("room-only.txt")), "from the room");
    for (int i = 0; i < count; i += 7) {
        if (i != 5)
            EXPECT_EQ(remoteContent(peer.document(), name(i)), "local " + std::to_string(i)) << name(i);
    }
}

TEST_F(BridgeTest, PassesReportTheirProgressFileByFile)
{
    using Direction = FileSyncBridge::Progress::Direction;
    struct Step {
        Direction direction;
        std::int64_t files, filesTotal, bytes, bytesTotal;
        bool operator==(const Step &) const = default;
    };
    auto record = [](FileSyncBridge &bridge, std::vector<Step> &steps) {
        QObject::connect(&bridge, &FileSyncBridge::progressed, [&steps](const FileSyncBridge::Progress &p) {
            steps.push_back({p.direction, p.filesDone, p.filesTotal, p.bytesDone, p.bytesTotal});
        });
    };

    Peer uploader(base / "up");
    writeFile(uploader.path("a.txt"), std::string(10, 'a'));
    writeFile(uploader.path("b.txt"), std::string(20, 'b'));
    writeFile(uploader.path("c.txt"), std::string(30, 'c'));
    ASSERT_TRUE(uploader.start());
    std::vector<Step> uploads;
    record(*uploader.bridge, uploads);
    uploader.bridge->performInitialSync();
    EXPECT_EQ(uploads, (std::vector<Step>{{Direction::upload, 0, 3, 0, 60},
                                          {Direction::upload, 1, 3, 10, 60},
                                          {Direction::upload, 2, 3, 30, 60},
                                          {Direction::upload, 3, 3, 60, 60}}));

    Peer downloader(base / "down");
    writeFile(downloader.path("same.txt"), "same");
    putRemote(downloader.document(), "same.txt", "same");
    putRemote(downloader.document(), "x.txt", std::string(5, 'x'));
    putRemote(downloader.document(), "y.txt", std::string(7, 'y'));
    ASSERT_TRUE(downloader.start());
    std::vector<Step> downloads;
    record(*downloader.bridge, downloads);
    downloader.bridge->performInitialSync();
    EXPECT_EQ(downloads, (std::vector<Step>{{Direction::download, 0, 2, 0, 12},
                                            {Direction::download, 1, 2, 5, 12},
                                            {Direction::download, 2, 2, 12, 12}}));

    downloads.clear();
    putRemote(downloader.document(), "z.txt", std::string(3, 'z'));
    downloader.bridge->applyRemoteChanges();
    EXPECT_EQ(downloads, (std::vector<Step>{{Direction::download, 0, 1, 0, 3}, {Direction::download, 1, 1, 3, 3}}));
    EXPECT_EQ(readFile(downloader.path("z.txt")), "zzz");
}

// The watcher reports with a delay, so a pass may meet a snapshot that has not seen the latest save, a file just
// created or an edit of a file the room deleted. Whatever the disk holds that the room does not is kept.
TEST_F(BridgeTest, EditsTheSnapshotHasNotSeenYetAreKept)
{
    for (const bool initialSync : {false, true}) {
        SCOPED_TRACE(initialSync ? "initial sync" : "remote changes");
        TemporaryHome ownHome;
        Peer peer(ownHome.path() / "peer");
        writeFile(peer.path("shared.txt"), "v1");
        writeFile(peer.path("doomed.txt"), "bye");
        ASSERT_TRUE(peer.start());
        peer.bridge->performInitialSync();
        ASSERT_EQ(peer.journal->hash("shared.txt"), FileTreeSnapshot::hashData("v1"));

        // No event is handled from here on: the snapshot still shows v1, no new.txt and the old doomed.txt.
        writeFile(peer.path("shared.txt"), "saved just now");
        writeFile(peer.path("new.txt"), "created just now");
        writeFile(peer.path("doomed.txt"), "edited just now");
        putRemote(peer.document(), "shared.txt", "theirs", 9'000'000'000'000);
        putRemote(peer.document(), "new.txt", "their new file", 9'000'000'000'000);
        peer.document().applyBatch("meta", "content", {}, {"doomed.txt"});

        if (initialSync)
            peer.bridge->performInitialSync();
        else
            peer.bridge->applyRemoteChanges();

        EXPECT_EQ(readFile(peer.path("shared.txt")), "theirs");
        EXPECT_EQ(readFile(peer.path("new.txt")), "their new file");
        EXPECT_EQ(trashedNames(), (std::vector<std::string>{"new.txt", "shared.txt"}));
        EXPECT_EQ(trashed("shared.txt"), "saved just now");
        EXPECT_EQ(trashed("new.txt"), "created just now");
        EXPECT_EQ(readFile(peer.path("doomed.txt")), "edited just now");
    }
}

// Versions that follow each other faster than the watcher reports the bridge's own writes: each one replaces the
// last without sending it to the Trash, since the room had it.
TEST_F(BridgeTest, QuickSuccessiveRemoteVersionsReplaceEachOther)
{
    Peer peer(base / "q");
    writeFile(peer.path("f.txt"), "v1");
    ASSERT_TRUE(peer.start());
    peer.bridge->performInitialSync();
    for (const char *version : {"v2", "v3", "v4"}) {
        putRemote(peer.document(), "f.txt", version);
        peer.bridge->applyRemoteChanges();
        EXPECT_EQ(readFile(peer.path("f.txt")), version);
    }
    EXPECT_TRUE(trashedNames().empty());
}

// A folder renamed in the room arrives as deletions and creations of the same contents in one update: the files are
// moved, not trashed and written again, and the folders the deletions leave empty go, up to the project folder.
TEST_F(BridgeTest, RemoteMovesRenameFilesAndRemoveTheFoldersLeftEmpty)
{
    Peer peer(base / "m");
    writeFile(peer.path("docs/a/old.txt"), "moving");
    writeFile(peer.path("lone/deep/x.txt"), "alone");
    writeFile(peer.path("keep/y.txt"), "y");
    writeFile(peer.path("keep/z.txt"), "z");
    writeFile(peer.path("hidden/h.txt"), "h");
    writeFile(peer.path("hidden/.keep"), "");
    writeFile(peer.path("top.txt"), "top");
    ASSERT_TRUE(peer.start());
    peer.bridge->performInitialSync();

    peer.document().applyBatch("meta", "content", {{"moved/new.txt", metaJSON("moved/new.txt", "moving", 5), "moving"}},
                               {"docs/a/old.txt", "lone/deep/x.txt", "keep/y.txt", "hidden/h.txt", "top.txt"});
    peer.bridge->applyRemoteChanges();

    EXPECT_EQ(readFile(peer.path("moved/new.txt")), "moving");
    EXPECT_FALSE(fs::exists(peer.path("docs")));
    EXPECT_FALSE(fs::exists(peer.path("lone")));
    EXPECT_EQ(readFile(peer.path("keep/z.txt")), "z");
    EXPECT_TRUE(fs::exists(peer.path("hidden/.keep")));
    EXPECT_TRUE(fs::is_directory(peer.root));
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"h.txt", "top.txt", "x.txt", "y.txt"}));
    EXPECT_FALSE(peer.journal->knows("docs/a/old.txt"));
    EXPECT_EQ(peer.journal->hash("moved/new.txt"), FileTreeSnapshot::hashData("moving"));
}

namespace {

// Records what a bridge reports about failed operations.
struct FailureLog {
    explicit FailureLog(FileSyncBridge &bridge)
    {
        QObject::connect(&bridge, &FileSyncBridge::writeFailed, &context,
                         [this](const QString &path, const QString &reason) {
                             failures.emplace_back(path.toStdString(), reason.toStdString());
                         });
        QObject::connect(&bridge, &FileSyncBridge::pendingStateChanged, &context, [this, &bridge] {
            if (counts.empty() || counts.back() != bridge.failedOperationCount())
                counts.push_back(bridge.failedOperationCount());
        });
    }
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<int> counts; // each new failedOperationCount()
    QObject context;         // ends the connections with the log
};

// One failure the folder puts in the way of a download, and how it is cleared.
struct Obstacle {
    const char *name;
    const char *path;
    std::string bytes;
    std::function<void()> put;
    std::function<void()> clear;
};

// Each obstacle stops the room's file from being written: the failure is logged with its reason, reported, counted,
// and the write is tried again on a timer until it succeeds, with nothing else happening in between.
void expectRetriedUntilWritten(Peer &peer, const Obstacle &obstacle)
{
    SCOPED_TRACE(obstacle.name);
    FailureLog log(*peer.bridge);
    obstacle.put();
    putRemote(peer.document(), obstacle.path, obstacle.bytes);
    testing::internal::CaptureStdout();
    peer.bridge->applyRemoteChanges();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("[FileSyncBridge] Failed to ")), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(" ") + obstacle.path + ": "), std::string::npos) << out;
    EXPECT_EQ(peer.bridge->failedOperationCount(), 1);
    ASSERT_EQ(log.failures.size(), 1u) << log.failures.back().first << ": " << log.failures.back().second;
    EXPECT_EQ(log.failures[0].first, obstacle.path);
    EXPECT_FALSE(log.failures[0].second.empty());

    // A pass that meets the same failure again neither loses it nor reports it twice.
    peer.bridge->applyRemoteChanges();
    EXPECT_EQ(peer.bridge->failedOperationCount(), 1);
    EXPECT_EQ(log.failures.size(), 1u) << log.failures.back().first << ": " << log.failures.back().second;

    obstacle.clear();
    ASSERT_TRUE(waitFor([&] { return peer.bridge->failedOperationCount() == 0; }));
    EXPECT_EQ(readFile(peer.path(obstacle.path)), obstacle.bytes);
    EXPECT_EQ(log.counts, (std::vector<int>{1, 0}));
}

} // namespace

TEST_F(BridgeTest, AWriteBlockedByALinkIsReportedAndRetried)
{
    Peer peer(base / "linked");
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(peer.start());
    peer.bridge->performInitialSync();
    peer.bridge->retryInterval = std::chrono::milliseconds(20);
    expectRetriedUntilWritten(peer, {"link", "docs/f.txt", "through the link?",
                                     [&] { fs::create_directory_symlink(outside, peer.path("docs")); },
                                     [&] { fs::remove(peer.path("docs")); }});
    EXPECT_TRUE(fs::is_empty(outside));
}

// A small file system of its own (a tmpfs) for the project folder, filled up or made read-only. Mounting needs
// root; elsewhere the test is skipped.
TEST_F(BridgeTest, WritesOnAFullOrReadOnlyFileSystemAreReportedAndRetried)
{
    const fs::path root = base / "small";
    fs::create_directories(root);
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path root;
        ~Unmount() { ::umount2(root.c_str(), MNT_DETACH); }
    } unmount{root};
    auto remount = [&](unsigned long flags, const char *options) {
        ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT | flags, options), 0) << std::strerror(errno);
    };
    {
        Peer peer(root);
        ASSERT_TRUE(peer.start());
        peer.bridge->performInitialSync();
        peer.bridge->retryInterval = std::chrono::milliseconds(20);
        const Obstacle obstacles[] = {
            {"full", "big.bin", std::string(400 * 1024, 'b'), [] {}, [&] { remount(0, "size=4m"); }},
            {"read-only", "docs/ro.txt", "read-only", [&] { remount(MS_RDONLY, "size=4m"); },
             [&] { remount(0, "size=4m"); }},
        };
        for (const Obstacle &obstacle : obstacles)
            expectRetriedUntilWritten(peer, obstacle);
    }
}

class ConnectedBridgeTest : public BridgeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.lastError().toStdString();
        token = server.sessionToken(QStringLiteral("bridge@example.com"));
        ASSERT_FALSE(token.isEmpty());
    }

    // Rooms admit only members: the peer's user becomes one of its room's project, then the peer connects.
    void wire(Peer &peer)
    {
        EXPECT_TRUE(server.joinRoom(peer.service->roomName(), token)) << server.lastError().toStdString();
        peer.wireToRoom(token);
    }

    // A started peer of the room, connected and through its initial sync.
    bool join(Peer &peer)
    {
        if (!peer.start())
            return false;
        wire(peer);
        return waitFor([&] {
            return peer.service->connectionStatus().isConnected() && peer.bridge->hasPerformedInitialSync &&
                   !peer.service->isApplyingRemote();
        });
    }

    void joinWithOneFile(Peer &a, Peer &b);
    void saveConcurrently(Peer &a, Peer &b);

    test::LocalServer server;
    QString token;
    const QString room = QStringLiteral("room-bridge");
};

// A marker stands for the bridge's own write (same content) or deletion alone: the user's edit that follows it is
// pushed, the echo of the write is not.
TEST_F(ConnectedBridgeTest, RemoteWriteMarkersLeaveOutOnlyTheBridgesOwnChange)
{
    Peer a(base / "a", room, server.wsUrl());
    Peer b(base / "b", room, server.wsUrl());
    ASSERT_TRUE(join(a));
    ASSERT_TRUE(join(b));
    // b's pushes are made by hand below, with exactly the diffs its watcher could report.
    b.manager->setOnFileTreeChanged({});

    writeFile(a.path("f.txt"), "one");
    ASSERT_TRUE(waitFor([&] { return readFile(b.path("f.txt")) == "one"; }));
    testing::internal::CaptureStdout();
    b.bridge->pushLocalChanges({{}, {localMeta("f.txt", "one")}, {}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(b.bridge->remoteWriteInProgress.contains("f.txt"));

    writeFile(a.path("f.txt"), "two");
    ASSERT_TRUE(waitFor([&] { return readFile(b.path("f.txt")) == "two"; }));
    ASSERT_TRUE(b.bridge->remoteWriteInProgress.contains("f.txt"));
    writeFile(b.path("f.txt"), "three");
    testing::internal::CaptureStdout();
    b.bridge->pushLocalChanges({{}, {localMeta("f.txt", "three")}, {}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[FileSyncBridge] Pushed 1 updates, 0 removals\n");
    ASSERT_TRUE(waitFor([&] { return readFile(a.path("f.txt")) == "three"; }));

    // The deletion waits for the echo of a's write to pass, or the watcher would take it for that echo (see below).
    ASSERT_TRUE(waitFor([&] {
        const auto &files = a.manager->snapshot().files;
        return files.contains("f.txt") && files.at("f.txt").contentHash == FileTreeSnapshot::hashData("three");
    }));
    ASSERT_TRUE(fs::remove(a.path("f.txt")));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(b.path("f.txt")); }));
    testing::internal::CaptureStdout();
    b.bridge->pushLocalChanges({{}, {}, {"f.txt"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    writeFile(b.path("f.txt"), "back again");
    b.bridge->pushLocalChanges({{localMeta("f.txt", "back again")}, {}, {}});
    ASSERT_TRUE(waitFor([&] { return readFile(a.path("f.txt")) == "back again"; }));
}

// The watcher reads its reports on a worker: a deletion it found can reach the bridge after a remote pass has written
// the file again. The file is on disk, so nothing is removed from the room.
TEST_F(ConnectedBridgeTest, ADeletionReportedAfterARemoteWriteOfTheFileRemovesNothing)
{
    Peer a(base / "a", room, server.wsUrl());
    Peer b(base / "b", room, server.wsUrl());
    ASSERT_TRUE(join(a));
    ASSERT_TRUE(join(b));
    b.manager->setOnFileTreeChanged({});

    writeFile(a.path("notes.md"), "one");
    ASSERT_TRUE(waitFor([&] { return readFile(b.path("notes.md")) == "one" && b.journal->knows("notes.md"); }));
    writeFile(a.path("notes.md"), "two");
    ASSERT_TRUE(waitFor([&] { return readFile(b.path("notes.md")) == "two"; }));
    b.bridge->pushLocalChanges({{}, {}, {"notes.md"}});
    ASSERT_TRUE(waitFor([&] { return !b.bridge->hasUnsentChanges() && !b.bridge->isUploading(); }));
    // Whatever b sent reached a before the marker that follows it.
    writeFile(b.path("marker.txt"), "after");
    b.bridge->pushLocalChanges({{localMeta("marker.txt", "after")}, {}, {}});
    ASSERT_TRUE(waitFor([&] { return readFile(a.path("marker.txt")) == "after"; }));
    EXPECT_EQ(remoteContent(a.document(), "notes.md"), "two");
    EXPECT_EQ(readFile(a.path("notes.md")), "two");
    EXPECT_EQ(remoteContent(b.document(), "notes.md"), "two");
}

// The watcher drops a change that follows the bridge's own write of a file within its latency as that write's
// echo: the snapshot learns of the change but no push is made. An edit is found and sent by the next remote pass
// (only the local side differs from the journal); a deletion must be too, or the room would keep the file forever.
TEST_F(ConnectedBridgeTest, ALocalChangeTakenForAnEchoGoesOutWithTheNextPass)
{
    Peer peer(base / "p", room, server.wsUrl());
    writeFile(peer.path("deleted.txt"), "going");
    writeFile(peer.path("edited.txt"), "before");
    ASSERT_TRUE(join(peer));
    ASSERT_TRUE(waitFor([&] { return roomContent(server, room, "deleted.txt") == "going"; }));
    peer.manager->setOnFileTreeChanged({}); // every diff from here on is lost the way a dropped echo is

    ASSERT_TRUE(fs::remove(peer.path("deleted.txt")));
    writeFile(peer.path("edited.txt"), "after");
    writeFile(peer.path("created.txt"), "new");
    ASSERT_TRUE(waitFor([&] {
        const auto &files = peer.manager->snapshot().files;
        return !files.contains("deleted.txt") && files.contains("created.txt") &&
               files.at("edited.txt").contentHash == FileTreeSnapshot::hashData("after");
    }));

    peer.bridge->applyRemoteChanges();
    ASSERT_TRUE(waitFor([&] {
        return !roomContent(server, room, "deleted.txt") && roomContent(server, room, "edited.txt") == "after" &&
               roomContent(server, room, "created.txt") == "new";
    }));
    EXPECT_TRUE(trashedNames().empty());
}

// The pass that follows a remote update looks at what the update changed, and also at the files the bridge wrote
// itself, for a change the watcher took for the write's echo: it goes out with the next update about anything else.
TEST_F(ConnectedBridgeTest, AChangeTakenForTheEchoOfARemoteWriteGoesOutWithTheNextRemoteUpdate)
{
    Peer a(base / "a", room, server.wsUrl());
    Peer b(base / "b", room, server.wsUrl());
    ASSERT_TRUE(join(a));
    ASSERT_TRUE(join(b));
    b.manager->setOnFileTreeChanged({}); // from here on b's watcher takes every change for an echo

    writeFile(a.path("deleted.txt"), "written by a");
    writeFile(a.path("edited.txt"), "written by a");
    ASSERT_TRUE(waitFor([&] {
        return readFile(b.path("deleted.txt")) == "written by a" && readFile(b.path("edited.txt")) == "written by a";
    }));
    ASSERT_TRUE(fs::remove(b.path("deleted.txt")));
    writeFile(b.path("edited.txt"), "edited by b");
    ASSERT_TRUE(waitFor([&] {
        const auto &files = b.manager->snapshot().files;
        const auto edited = files.find("edited.txt");
        return !files.contains("deleted.txt") && edited != files.end() &&
               edited->second.contentHash == FileTreeSnapshot::hashData("edited by b");
    }));

    writeFile(a.path("unrelated.txt"), "a remote update about another file");
    ASSERT_TRUE(waitFor([&] {
        return readFile(b.path("unrelated.txt")) == "a remote update about another file" &&
               !roomContent(server, room, "deleted.txt") && roomContent(server, room, "edited.txt") == "edited by b";
    }));
    EXPECT_TRUE(
        waitFor([&] { return !fs::exists(a.path("deleted.txt")) && readFile(a.path("edited.txt")) == "edited by b"; }));
}

// A file the bridge wrote and the user moved away before the watcher reported the write never reaches the snapshot,
// so no diff ever names it. The disk is looked at again when the folder is or when the write's record lapses, and
// the deletion goes out even though the room stays quiet and no later update comes to start a pass.
TEST_F(ConnectedBridgeTest, AFileGoneBeforeTheWatcherSawItsWriteLeavesTheRoomWhileTheRoomIsQuiet)
{
    struct Case {
        const char *name;
        bool watchAgain; // or wait for the record to lapse
    };
    for (const Case &c : {Case{"the folder looked at again", true}, Case{"the record lapsed", false}}) {
        SCOPED_TRACE(c.name);
        const std::string name = c.watchAgain ? "rescanned" : "lapsed", file = name + ".txt";
        const QString itsRoom = room + QString::fromStdString("-" + name);
        Peer a(base / (name + "-a"), itsRoom, server.wsUrl());
        Peer b(base / (name + "-b"), itsRoom, server.wsUrl());
        ASSERT_TRUE(join(a));
        ASSERT_TRUE(join(b));
        b.manager->stopWatching(); // the moment between the write and its report, made to last

        writeFile(a.path(file), "written by a");
        ASSERT_TRUE(waitFor([&] { return readFile(b.path(file)) == "written by a"; }));
        fs::rename(b.path(file), b.path("renamed-" + file));
        ASSERT_FALSE(b.manager->snapshot().files.contains(file));
        if (c.watchAgain)
            QCoro::waitFor(b.manager->startWatching());

        EXPECT_TRUE(waitFor([&] { return !roomContent(server, itsRoom, file); }, c.watchAgain ? 3000 : 20000));
        EXPECT_TRUE(waitFor([&] { return !fs::exists(a.path(file)); }));
    }
}

// A push that meets a pass writing the document from the room is sent when the pass ends, not dropped.
TEST_F(ConnectedBridgeTest, APushDuringARemotePassGoesOutWhenItEnds)
{
    Peer peer(base / "p", room, server.wsUrl());
    ASSERT_TRUE(join(peer));
    peer.manager->setOnFileTreeChanged({});
    writeFile(peer.path("later.txt"), "made during a pass");
    ASSERT_TRUE(waitFor([&] { return peer.manager->snapshot().files.contains("later.txt"); }));

    peer.service->setIsApplyingRemote(true);
    peer.bridge->pushLocalChanges({{peer.manager->snapshot().files.at("later.txt")}, {}, {}});
    EXPECT_FALSE(peer.document().mapValue("meta", "later.txt"));
    peer.service->setIsApplyingRemote(false);

    peer.bridge->applyRemoteChanges();
    ASSERT_TRUE(waitFor([&] { return roomContent(server, room, "later.txt") == "made during a pass"; }));
}

// Until a connection's initial sync has run, the document is not the room's: a push then would replace a
// collaborator's newer version in the room without the conflict rules ever seeing it. It waits for that sync.
// A file deleted here while the room could not be told goes out as a deletion when the peer comes back, unless the
// room changed it meanwhile; a folder found empty is not taken for every file deleted.
TEST_F(ConnectedBridgeTest, DeletionsMadeWhileAwayGoOutUnlessTheRoomChangedTheFile)
{
    Peer theirs(base / "theirs", room, server.wsUrl());
    writeFile(theirs.path("kept.txt"), "kept");
    writeFile(theirs.path("gone.txt"), "agreed");
    writeFile(theirs.path("changed.txt"), "changed by them");
    ASSERT_TRUE(join(theirs));
    ASSERT_TRUE(waitFor([&] { return roomContent(server, room, "changed.txt") == "changed by them"; }));

    // Both files were in step before; then this peer deleted them while it was away.
    Peer mine(base / "mine", room, server.wsUrl());
    writeFile(mine.path("kept.txt"), "kept");
    mine.journal->set("kept.txt", FileTreeSnapshot::hashData("kept"));
    mine.journal->set("gone.txt", FileTreeSnapshot::hashData("agreed"));
    mine.journal->set("changed.txt", FileTreeSnapshot::hashData("agreed"));
    ASSERT_TRUE(join(mine));

    ASSERT_TRUE(waitFor([&] { return !roomContent(server, room, "gone.txt"); }));
    EXPECT_FALSE(fs::exists(mine.path("gone.txt")));
    EXPECT_EQ(readFile(mine.path("changed.txt")), "changed by them") << "the room's edit wins over the deletion";
    ASSERT_TRUE(waitFor([&] { return !fs::exists(theirs.path("gone.txt")); }));
    EXPECT_EQ(trashed("gone.txt"), "agreed");
    EXPECT_EQ(roomContent(server, room, "kept.txt"), "kept");

    Peer emptied(base / "emptied", room, server.wsUrl());
    emptied.journal->set("kept.txt", FileTreeSnapshot::hashData("kept"));
    emptied.journal->set("changed.txt", FileTreeSnapshot::hashData("changed by them"));
    ASSERT_TRUE(join(emptied));
    ASSERT_TRUE(waitFor([&] { return readFile(emptied.path("kept.txt")) == "kept"; }));
    EXPECT_EQ(readFile(emptied.path("changed.txt")), "changed by them");
    QCoreApplication::processEvents();
    EXPECT_EQ(roomContent(server, room, "kept.txt"), "kept");
    EXPECT_EQ(roomContent(server, room, "changed.txt"), "changed by them");
}

TEST_F(ConnectedBridgeTest, PushesWaitForTheConnectionsInitialSync)
{
    Peer theirs(base / "theirs", room, server.wsUrl());
    writeFile(theirs.path("f.txt"), "their newer version");
    setMillis(theirs.path("f.txt"), 9'000'000'000'000);
    ASSERT_TRUE(join(theirs));
    ASSERT_TRUE(waitFor([&] { return roomContent(server, room, "f.txt") == "their newer version"; }));

    Peer mine(base / "mine", room, server.wsUrl());
    writeFile(mine.path("f.txt"), "my older edit");
    setMillis(mine.path("f.txt"), 1'000'000);
    mine.journal->set("f.txt", FileTreeSnapshot::hashData("what both had"));
    ASSERT_TRUE(mine.start());
    mine.manager->setOnFileTreeChanged({});
    ASSERT_TRUE(server.delayStep2(1500));
    wire(mine);
    ASSERT_TRUE(waitFor([&] { return mine.service->connectionStatus().isConnected(); }));

    mine.bridge->pushLocalChanges({{}, {mine.manager->snapshot().files.at("f.txt")}, {}});
    EXPECT_FALSE(mine.document().mapValue("meta", "f.txt"));

    // Both sides changed f.txt; theirs is later, so it wins and mine is kept in the Trash.
    ASSERT_TRUE(waitFor([&] { return mine.bridge->hasPerformedInitialSync; }));
    ASSERT_TRUE(waitFor([&] { return readFile(mine.path("f.txt")) == "their newer version"; }));
    EXPECT_EQ(trashed("f.txt"), "my older edit");
    QCoreApplication::processEvents();
    EXPECT_EQ(roomContent(server, room, "f.txt"), "their newer version");
    EXPECT_EQ(readFile(theirs.path("f.txt")), "their newer version");
}

namespace {

// The conflicts a bridge reports, by path.
struct ConflictLog {
    explicit ConflictLog(FileSyncBridge &bridge)
    {
        QObject::connect(&bridge, &FileSyncBridge::conflictDetected, &context,
                         [this](const QString &path, const QString &keptAt) {
                             paths.push_back(path.toStdString());
                             EXPECT_TRUE(fs::exists(keptAt.toStdString())) << keptAt.toStdString();
                         });
    }
    std::vector<std::string> paths;
    QObject context; // ends the connection with the log
};

bool documentHas(SyncDocument &document, ycrdt::ItemID item)
{
    const auto state = document.document().stateVector();
    const auto it = state.find(item.client);
    return it != state.end() && it->second > item.clock;
}

} // namespace

// Two saves of one file at about the same time: each peer sends its own before it sees the other's. The room keeps
// one of them (the same everywhere); the peer whose version lost keeps it in its Trash and reports the conflict,
// although its journal says it sent that version last: the room's version was written without knowing it.
void ConnectedBridgeTest::joinWithOneFile(Peer &a, Peer &b)
{
    writeFile(a.path("readme.txt"), "base\n");
    ASSERT_TRUE(join(a));
    ASSERT_TRUE(join(b));
    ASSERT_TRUE(
        waitFor([&] { return b.manager->snapshot().files.contains("readme.txt") && b.journal->knows("readme.txt"); }));
}

void ConnectedBridgeTest::saveConcurrently(Peer &a, Peer &b)
{
    // b's updates are held back until a's update has reached b: neither write knows the other.
    SyncProtocol &bProtocol = b.service->syncProtocol();
    const auto send = bProtocol.onSendMessage;
    std::vector<Data> held;
    bProtocol.onSendMessage = [&](const Data &message) { held.push_back(message); };
    writeFile(b.path("readme.txt"), "B version\n");
    ASSERT_TRUE(waitFor([&] { return remoteContent(b.document(), "readme.txt") == "B version\n"; }));
    writeFile(a.path("readme.txt"), "A version\n");
    ASSERT_TRUE(waitFor([&] { return remoteContent(a.document(), "readme.txt") == "A version\n"; }));
    const ycrdt::ItemID aItem = *a.document().mapEntryID("meta", "readme.txt");
    ASSERT_TRUE(waitFor([&] { return documentHas(b.document(), aItem) && !b.service->isApplyingRemote(); }));
    bProtocol.onSendMessage = send;
    for (const Data &message : held)
        send(message);
}

TEST_F(ConnectedBridgeTest, ConcurrentSavesKeepTheLosingVersion)
{
    Peer a(base / "a", room, server.wsUrl());
    Peer b(base / "b", room, server.wsUrl());
    joinWithOneFile(a, b);
    ASSERT_FALSE(HasFatalFailure());
    ConflictLog aConflicts(*a.bridge);
    ConflictLog bConflicts(*b.bridge);
    saveConcurrently(a, b);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(waitFor([&] {
        const auto kept = roomContent(server, room, "readme.txt");
        return kept && readFile(a.path("readme.txt")) == kept && readFile(b.path("readme.txt")) == kept &&
               aConflicts.paths.size() + bConflicts.paths.size() == 1;
    })) << "a: "
        << readFile(a.path("readme.txt")).value_or("-") << " b: " << readFile(b.path("readme.txt")).value_or("-");
    const std::string kept = *roomContent(server, room, "readme.txt");
    const bool aWon = kept == "A version\n";
    EXPECT_EQ(trashedContents(), (std::multiset<std::string>{aWon ? "B version\n" : "A version\n"}));
    EXPECT_EQ(aWon ? bConflicts.paths : aConflicts.paths, std::vector<std::string>{"readme.txt"});
}

// The user of the peer whose version lost saves again just as that version goes to the Trash: the new save is the
// newest edit of the file, never overwritten by the room's version, and it goes out like any edit. No version is lost.
TEST_F(ConnectedBridgeTest, ASaveMadeWhileTheLosingVersionGoesToTheTrashIsKept)
{
    Peer a(base / "a", room, server.wsUrl());
    Peer b(base / "b", room, server.wsUrl());
    joinWithOneFile(a, b);
    ASSERT_FALSE(HasFatalFailure());
    // Saved as the first conflict is reported: by then the losing version is in the Trash.
    bool saved = false;
    QObject context;
    for (Peer *peer : {&a, &b})
        QObject::connect(peer->bridge.get(), &FileSyncBridge::conflictDetected, &context, [peer, &saved] {
            if (!std::exchange(saved, true))
                writeFile(peer->path("readme.txt"), "saved meanwhile\n");
        });
    saveConcurrently(a, b);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(waitFor([&] {
        const auto kept = roomContent(server, room, "readme.txt");
        return saved && kept && readFile(a.path("readme.txt")) == kept && readFile(b.path("readme.txt")) == kept &&
               (kept == "saved meanwhile\n" || trashedContents().contains("saved meanwhile\n"));
    })) << "a: "
        << readFile(a.path("readme.txt")).value_or("-") << " b: " << readFile(b.path("readme.txt")).value_or("-");
    std::multiset<std::string> everyVersion = trashedContents();
    everyVersion.insert(*roomContent(server, room, "readme.txt"));
    for (const char *version : {"A version\n", "B version\n", "saved meanwhile\n"})
        EXPECT_TRUE(everyVersion.contains(version)) << version << " was lost";
}

// A peer edits a file while away and comes back after another peer changed it too. The later edit wins, as when any
// folder meets its room, but the version it replaces is kept in the returning peer's Trash, and the peer that was
// online sees a write that did not know its own version and keeps that one too.
TEST_F(ConnectedBridgeTest, AnEditMadeWhileAwayAndAnOnlineEditAreBothKept)
{
    Peer a(base / "a", room, server.wsUrl());
    writeFile(a.path("readme.txt"), "base\n");
    ASSERT_TRUE(join(a));
    auto b = std::make_unique<Peer>(base / "b", room, server.wsUrl());
    ASSERT_TRUE(join(*b));
    ASSERT_TRUE(waitFor([&] { return b->journal->knows("readme.txt"); }));
    b.reset(); // b goes away; its journal stays

    ConflictLog aConflicts(*a.bridge);
    writeFile(a.path("readme.txt"), "A online\n");
    ASSERT_TRUE(waitFor([&] { return roomContent(server, room, "readme.txt") == "A online\n"; }));
    const auto later = std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1);
    writeFile(base / "b" / "readme.txt", "B offline\n");
    setMillis(base / "b" / "readme.txt", std::chrono::duration_cast<std::chrono::milliseconds>(later).count());

    b = std::make_unique<Peer>(base / "b", room, server.wsUrl());
    ASSERT_TRUE(b->start());
    ConflictLog bConflicts(*b->bridge);
    wire(*b);
    ASSERT_TRUE(waitFor([&] {
        return roomContent(server, room, "readme.txt") == "B offline\n" &&
               readFile(a.path("readme.txt")) == "B offline\n" && readFile(b->path("readme.txt")) == "B offline\n" &&
               aConflicts.paths.size() == 1;
    }));
    EXPECT_EQ(trashedContents(), (std::multiset<std::string>{"A online\n", "A online\n"}));
    EXPECT_EQ(aConflicts.paths, std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(bConflicts.paths, std::vector<std::string>{"readme.txt"});
}

// Names up to the longest a file system allows; over 245 bytes the Trash's entry must be cut for its information file
// (the name plus ".trashinfo") to fit. A file the room deleted and the losing version of a conflict go to the Trash
// all the same, the conflict is reported, no kept copy is left in the folder, and the room's version is written under
// the whole name. Where the Trash cannot take a file, that is reported and the file stays.
TEST_F(BridgeTest, LongNamesGoToTheTrashAndAreWrittenWhole)
{
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    for (int i = 0; i < 84; ++i)
        euros += euro;
    const std::pair<const char *, std::string> names[] = {
        {"ascii-246", std::string(242, 'd') + ".txt"},
        {"ascii-255", std::string(251, 'd') + ".txt"},
        {"utf8-255", euros + ".md"},
    };
    struct Scenario {
        const char *label;
        std::optional<std::string> local;   // on disk before the sync
        std::optional<std::string> journal; // the version both sides last agreed on
        std::optional<std::string> room;    // the room's version; nullopt: the room deleted the journal's
        std::int64_t localMillis;
        std::int64_t roomMillis;
        std::optional<std::string> trashed; // what goes to the Trash
        std::optional<std::string> after;   // on disk after the sync
        bool conflict;
    } scenarios[] = {
        {"deleted-by-room", "agreed", "agreed", std::nullopt, 1'000'000, 1'000'000, "agreed", std::nullopt, false},
        {"local-later", "local", "base", "room", 9'000'000, 1'000'000, "room", "local", true},
        {"room-later", "local", "base", "room", 1'000'000, 9'000'000, "local", "room", true},
        {"download", std::nullopt, std::nullopt, "room", 1'000'000, 1'000'000, std::nullopt, "room", false},
    };
    for (const auto &[nameLabel, name] : names) {
        ASSERT_EQ(name.size(), std::string_view(nameLabel).ends_with("246") ? 246u : 255u);
        for (const Scenario &s : scenarios) {
            const std::string label = std::string(nameLabel) + "-" + s.label;
            SCOPED_TRACE(label);
            // Each content names its case, so that what went to the Trash is told apart.
            auto content = [&](const std::optional<std::string> &what) { return what ? *what + " " + label : ""; };
            Peer peer(base / label);
            if (s.local) {
                writeFile(peer.path(name), content(s.local));
                setMillis(peer.path(name), s.localMillis);
            }
            if (s.journal)
                peer.journal->set(name, FileTreeSnapshot::hashData(content(s.journal)));
            putRemote(peer.document(), name, content(s.room ? s.room : s.journal), s.roomMillis);
            if (!s.room)
                peer.document().applyBatch("meta", "content", {}, {name});
            // A room that holds nothing is taken for a new one, whose deletions are not followed.
            putRemote(peer.document(), "other.txt", "other");
            ASSERT_TRUE(peer.start());
            ConflictLog conflicts(*peer.bridge);
            FailureLog failures(*peer.bridge);
            const std::multiset<std::string> trashedBefore = trashedContents();
            const std::vector<std::string> namesBefore = trashedNames();

            peer.bridge->performInitialSync();

            EXPECT_EQ(readFile(peer.path(name)), s.after ? std::optional(content(s.after)) : std::nullopt);
            std::multiset<std::string> trashedNow = trashedContents();
            for (const std::string &before : trashedBefore)
                trashedNow.erase(trashedNow.find(before));
            EXPECT_EQ(trashedNow,
                      s.trashed ? std::multiset<std::string>{content(s.trashed)} : std::multiset<std::string>{});
            // Either version is restored from the Trash to the file's place, the room's too, kept aside before.
            for (const std::string &trashedName : trashedNames()) {
                if (!std::binary_search(namesBefore.begin(), namesBefore.end(), trashedName))
                    EXPECT_EQ(trashedFrom(trashedName), peer.path(name).string());
            }
            EXPECT_EQ(conflicts.paths, s.conflict ? std::vector<std::string>{name} : std::vector<std::string>{});
            EXPECT_EQ(failures.failures, (std::vector<std::pair<std::string, std::string>>{}));
            EXPECT_EQ(peer.bridge->failedOperationCount(), 0);
            if (s.after)
                EXPECT_EQ(remoteContent(peer.document(), name), content(s.after));
            for (const auto &entry : fs::directory_iterator(peer.root))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".velkari-")) << entry.path();
        }
    }
    for (const std::string &trashedName : trashedNames())
        EXPECT_LE(trashedName.size() + std::string(".trashinfo").size(), 255u) << trashedName;

    // A Trash that cannot take the file: the failure is reported once and the file stays, until the Trash can take it
    // on a later try.
    const std::string &name = names[2].second;
    Peer peer(base / "trash-blocked");
    writeFile(peer.path(name), "agreed, blocked");
    peer.journal->set(name, FileTreeSnapshot::hashData("agreed, blocked"));
    putRemote(peer.document(), name, "agreed, blocked");
    peer.document().applyBatch("meta", "content", {}, {name});
    putRemote(peer.document(), "other.txt", "other");
    const fs::path info = fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "info";
    fs::rename(info, info.string() + ".aside");
    writeFile(info, "not a folder");
    ASSERT_TRUE(peer.start());
    FailureLog failures(*peer.bridge);
    peer.bridge->retryInterval = std::chrono::milliseconds(20);

    peer.bridge->performInitialSync();

    EXPECT_EQ(readFile(peer.path(name)), "agreed, blocked");
    EXPECT_EQ(peer.bridge->failedOperationCount(), 1);
    ASSERT_EQ(failures.failures.size(), 1u);
    EXPECT_EQ(failures.failures[0].first, name);
    fs::remove(info);
    fs::rename(info.string() + ".aside", info);
    ASSERT_TRUE(waitFor([&] { return peer.bridge->failedOperationCount() == 0; }));
    EXPECT_FALSE(fs::exists(peer.path(name)));
    EXPECT_TRUE(trashedContents().contains("agreed, blocked"));
    EXPECT_EQ(failures.failures.size(), 1u);
}

// A change may be listed for a file that is gone by the time it is read: moved to the Trash by the bridge itself in a
// pass the snapshot has not seen yet, or deleted right after it was saved. A file that is gone is not one that cannot
// be read; its deletion travels as a change of its own.
TEST_F(ConnectedBridgeTest, FilesGoneSinceTheyWereListedAreNotReportedAsUnreadable)
{
    Peer peer(base / "p", room, server.wsUrl());
    writeFile(peer.path("gone.txt"), "here a moment ago");
    ASSERT_TRUE(join(peer));
    peer.manager->setOnFileTreeChanged({});
    const FileMetadata listed = localMeta("gone.txt", "edited, then gone");
    ASSERT_TRUE(fs::remove(peer.path("gone.txt")));
    testing::internal::CaptureStdout();
    peer.bridge->pushLocalChanges({{}, {listed}, {}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A pass with many files to write hands them to a few threads, a pass with a few writes them itself; either way
// every file ends as one writer taking them in order would leave it: a local version nobody agreed on goes to the
// Trash first, a file and a folder of one name leave the first in place and the other reported, a link on the way
// is not followed, and none of the writes travels back as a local change.
TEST_F(BridgeTest, ManyDownloadsEndAsAFewDo)
{
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    for (const int count : {6, 1500}) {
        SCOPED_TRACE(count);
        Peer peer(base / ("many-" + std::to_string(count)));
        fs::create_directory_symlink(outside, peer.path("link"));
        ASSERT_TRUE(peer.start());
        peer.bridge->performInitialSync();
        FailureLog failures(*peer.bridge);
        ConflictLog conflicts(*peer.bridge);
        UnmarkedChanges unmarked(peer);
        const auto name = [](int i) { return "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"; };
        for (int i = 0; i < count; ++i)
            putRemote(peer.document(), name(i), "room " + std::to_string(i));
        // Files at the top, written one after another before "z", while "z/inner.txt" is in a folder of its own.
        const int atTop = std::min(count, 100);
        for (int i = 0; i < atTop; ++i)
            putRemote(peer.document(), "r" + std::to_string(i), "at the top");
        putRemote(peer.document(), "link/f.txt", "through the link?");
        putRemote(peer.document(), "z", "a file");
        putRemote(peer.document(), "z/inner.txt", "a file in a folder of that name");
        // Saved here while the room's version came, never agreed on.
        writeFile(peer.path("d1/f1.txt"), "local edit");
        const auto trashedBefore = trashedContents().size();

        testing::internal::CaptureStdout();
        peer.bridge->applyRemoteChanges();
        testing::internal::GetCapturedStdout();

        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(readFile(peer.path(name(i))), "room " + std::to_string(i)) << name(i);
            ASSERT_EQ(peer.journal->hash(name(i)), FileTreeSnapshot::hashData("room " + std::to_string(i)));
        }
        // The room's file "z" loses to the folder of that name: kept in the Trash, and out of the room.
        EXPECT_EQ(readFile(peer.path("z/inner.txt")), "a file in a folder of that name");
        EXPECT_FALSE(peer.document().mapValue("meta", "z"));
        EXPECT_EQ(conflicts.paths, (std::vector<std::string>{"z", "d1/f1.txt"}));
        EXPECT_EQ(trashedContents().size(), trashedBefore + 2);
        EXPECT_TRUE(trashedContents().contains("local edit"));
        EXPECT_TRUE(trashedContents().contains("a file"));
        std::vector<std::string> failed;
        for (const auto &failure : failures.failures)
            failed.push_back(failure.first);
        EXPECT_EQ(failed, (std::vector<std::string>{"link/f.txt"}));
        EXPECT_EQ(peer.bridge->failedOperationCount(), 1);
        EXPECT_TRUE(fs::is_empty(outside));

        ASSERT_TRUE(waitFor([&] { return peer.manager->snapshot().files.size() == size_t(count + atTop) + 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(unmarked.paths, std::vector<std::string>{});
        EXPECT_FALSE(peer.bridge->hasUnsentChanges());
    }
}

namespace {

// A TCP relay between peers and the server whose way to the server can be held shut, like a link that has stopped
// taking data, and cut.
class Relay : public QObject
{
public:
    explicit Relay(quint16 serverPort) : serverPort_(serverPort)
    {
        listener_.listen(QHostAddress::LocalHost, 0);
        connect(&listener_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *peer = listener_.nextPendingConnection())
                accept(peer);
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(listener_.serverPort()); }

    void hold() { held_ = true; }
    void release()
    {
        held_ = false;
        for (const auto &[peer, server] : links_)
            forward(peer, server);
    }
    void cut()
    {
        for (const auto &[peer, server] : links_) {
            peer->abort();
            server->abort();
        }
        links_.clear();
    }

private:
    void accept(QTcpSocket *peer)
    {
        peer->setParent(this);
        // Small buffers on the relay's side, so that a held link soon fills the peer's own socket.
        peer->setReadBufferSize(64 * 1024);
        peer->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        auto *server = new QTcpSocket(this);
        links_.emplace_back(peer, server);
        connect(server, &QTcpSocket::connected, this, [this, peer, server] { forward(peer, server); });
        connect(peer, &QTcpSocket::readyRead, this, [this, peer, server] { forward(peer, server); });
        connect(server, &QTcpSocket::readyRead, this, [server, peer] { peer->write(server->readAll()); });
        connect(peer, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
        connect(server, &QTcpSocket::disconnected, peer, &QTcpSocket::disconnectFromHost);
        server->connectToHost(QHostAddress::LocalHost, serverPort_);
    }
    void forward(QTcpSocket *peer, QTcpSocket *server)
    {
        if (!held_ && server->state() == QAbstractSocket::ConnectedState)
            server->write(peer->readAll());
    }

    const quint16 serverPort_;
    QTcpServer listener_;
    std::vector<std::pair<QTcpSocket *, QTcpSocket *>> links_;
    bool held_ = false;
};

// A peer whose upload of many files meets a link that stops taking data as soon as its initial sync starts.
struct HeldUpload {
    static constexpr int count = 64;
    static std::string name(int i) { return "up/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt"; }
    static std::string bytesOf(int i) { return std::string(512 * 1024, char('a' + i % 26)) + std::to_string(i); }
    static SyncService::Tuning tuning()
    {
        SyncService::Tuning tuning;
        tuning.maxUnsentBytes = 1024 * 1024;
        return tuning;
    }

    HeldUpload(const fs::path &root, const QString &room, test::LocalServer &server)
        : relay(server.port()), peer(root, room, relay.url(), tuning())
    {
        for (int i = 0; i < count; ++i)
            writeFile(peer.path(name(i)), bytesOf(i));
    }

    // Starts the peer and waits until its upload waits for the socket, and only the network can bring it back: the
    // socket's thread has taken every message handed to it and still holds more than a sender resumes at.
    bool startAndWaitForTheHold(const QString &token)
    {
        if (!peer.start())
            return false;
        QObject::connect(peer.bridge.get(), &FileSyncBridge::progressed, &relay,
                         [this](const FileSyncBridge::Progress &progress) { lastProgress = progress; });
        peer.bridge->onSyncStarted = [this] {
            if (!std::exchange(heldOnce, true))
                relay.hold();
        };
        peer.wireToRoom(token);
        return waitFor([&] {
            const RoomSocket *socket = peer.service->webSocket();
            return peer.bridge->isUploading() && peer.service->isWaitingForDrain() && socket &&
                   socket->bytesHandedOver() == 0;
        });
    }

    Relay relay;
    Peer peer;
    FileSyncBridge::Progress lastProgress;
    bool heldOnce = false;
};

// Every version a journal holds is the one its document holds, and every file of the document is in the journal.
void expectJournalMatchesDocument(Peer &peer)
{
    const std::map<std::string, std::string> meta = peer.document().mapEntries("meta");
    for (const auto &[path, hash] : peer.journal->entries()) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(meta.contains(path));
        EXPECT_EQ(FileMetadata::fromJSON(meta.at(path))->contentHash, hash);
    }
    for (const auto &entry : meta)
        EXPECT_TRUE(peer.journal->knows(entry.first)) << entry.first;
}

} // namespace

// An upload larger than the socket may hold stops between two updates and goes on once the socket has drained; the
// window's thread turns meanwhile. A collaborator's version of a file the upload had read but not sent yet wins (the
// upload does not send the older read over it), and local edits made meanwhile go out after it.
TEST_F(ConnectedBridgeTest, AnUploadWaitsForTheSocketWhileEverythingElseGoesOn)
{
    Peer b(base / "b", room, server.wsUrl());
    ASSERT_TRUE(join(b));
    HeldUpload held(base / "a", room, server);
    Peer &a = held.peer;
    ASSERT_TRUE(server.joinRoom(held.peer.service->roomName(), token));
    ASSERT_TRUE(held.startAndWaitForTheHold(token));

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    ASSERT_TRUE(waitFor([&] { return ticks >= 20; }));
    EXPECT_TRUE(a.bridge->isUploading());
    EXPECT_TRUE(a.bridge->hasUnsentChanges());

    // The file the upload took last was read before it stopped, and waits to be sent.
    const int waiting = int(held.lastProgress.filesDone);
    ASSERT_GT(waiting, 0);
    ASSERT_LT(waiting, HeldUpload::count - 1);
    const std::string theirs = HeldUpload::name(waiting);
    std::map<std::string, std::string> expected;
    for (int i = 0; i < HeldUpload::count; ++i)
        expected[HeldUpload::name(i)] = HeldUpload::bytesOf(i);
    expected[theirs] = "b's version";
    expected[HeldUpload::name(0)] = "edited during the upload, after it was sent";
    expected[HeldUpload::name(HeldUpload::count - 1)] = "edited during the upload, before it was read";
    std::optional<std::string> theirsWhenUploaded;
    QObject::connect(a.bridge.get(), &FileSyncBridge::progressed, &timer, [&](const FileSyncBridge::Progress &p) {
        if (p.filesDone == p.filesTotal)
            theirsWhenUploaded = remoteContent(a.document(), theirs);
    });

    writeFile(b.path(theirs), expected[theirs]);
    ASSERT_TRUE(waitFor([&] { return readFile(a.path(theirs)) == expected[theirs]; }));
    for (const int i : {0, HeldUpload::count - 1})
        writeFile(a.path(HeldUpload::name(i)), expected[HeldUpload::name(i)]);
    ASSERT_TRUE(waitFor([&] {
        const auto &files = a.manager->snapshot().files;
        const auto first = files.find(HeldUpload::name(0));
        return first != files.end() && first->second.contentHash == FileTreeSnapshot::hashData(expected[first->first]);
    }));
    // The edit waits for the upload rather than going out in a second one beside it.
    EXPECT_TRUE(a.bridge->isUploading());
    EXPECT_EQ(remoteContent(a.document(), HeldUpload::name(0)), HeldUpload::bytesOf(0));
    EXPECT_EQ(trashedContents(), std::multiset<std::string>{HeldUpload::bytesOf(waiting)});

    held.relay.release();
    const auto holdsExpected = [&](Peer &peer) {
        const auto &files = peer.manager->snapshot().files;
        return std::ranges::all_of(expected, [&](const auto &entry) {
            const auto file = files.find(entry.first);
            return file != files.end() && file->second.contentHash == FileTreeSnapshot::hashData(entry.second);
        });
    };
    ASSERT_TRUE(waitFor([&] { return holdsExpected(b) && holdsExpected(a) && !a.bridge->hasUnsentChanges(); }, 60000));
    EXPECT_EQ(theirsWhenUploaded, expected[theirs]);
    for (const auto &[path, bytes] : expected) {
        EXPECT_EQ(a.journal->hash(path), FileTreeSnapshot::hashData(bytes)) << path;
        EXPECT_EQ(readFile(b.path(path)), bytes) << path;
    }
    EXPECT_EQ(trashedContents(), std::multiset<std::string>{HeldUpload::bytesOf(waiting)});
}

// A deletion that waits for the socket removes only the version it knew: an edit the room made meanwhile, which the
// remote pass brought back to this folder, stays in the room, here and with the collaborator.
TEST_F(ConnectedBridgeTest, ADeletionWaitingForTheSocketLosesToAnEditTheRoomMadeMeanwhile)
{
    Peer b(base / "b", room, server.wsUrl());
    ASSERT_TRUE(join(b));
    Relay relay(server.port());
    Peer a(base / "a", room, relay.url(), HeldUpload::tuning());
    ASSERT_TRUE(join(a));
    writeFile(b.path("notes.md"), "agreed");
    ASSERT_TRUE(waitFor([&] { return readFile(a.path("notes.md")) == "agreed" && a.journal->knows("notes.md"); }));

    // A large file fills the held link: what this peer sends next waits for it to drain.
    relay.hold();
    writeFile(a.path("large.bin"), std::string(16 * 1024 * 1024, 'x'));
    ASSERT_TRUE(waitFor([&] { return a.journal->knows("large.bin") && !a.service->canSendMore(); }));
    fs::remove(a.path("notes.md"));
    ASSERT_TRUE(waitFor([&] { return a.bridge->isUploading(); }));
    writeFile(b.path("notes.md"), "edited by b");
    ASSERT_TRUE(waitFor([&] { return readFile(a.path("notes.md")) == "edited by b"; }));

    relay.release();
    // Whatever this peer sent reached b before the marker that follows it.
    writeFile(a.path("marker.txt"), "after");
    ASSERT_TRUE(waitFor([&] { return readFile(b.path("marker.txt")) == "after"; }, 60000));
    ASSERT_TRUE(waitFor([&] { return !a.bridge->hasUnsentChanges(); }));
    EXPECT_EQ(remoteContent(b.document(), "notes.md"), "edited by b");
    EXPECT_EQ(readFile(b.path("notes.md")), "edited by b");
    EXPECT_EQ(readFile(a.path("notes.md")), "edited by b");
    EXPECT_EQ(remoteContent(a.document(), "notes.md"), "edited by b");
}

// The same when the room's edit is already in the document but its remote pass has not run yet (the socket's thread
// delivered it while the upload was about to send): the deletion is left out, and the pass that follows brings the
// edit here. Both the deletion and a save of the same file are covered.
TEST_F(ConnectedBridgeTest, AnUploadLeavesOutWhatTheDocumentHasNewerThanItsPassKnows)
{
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "deleted here" : "saved here");
        const QString caseRoom = room + (deleted ? QStringLiteral("-d") : QStringLiteral("-s"));
        Relay relay(server.port());
        Peer a(base / (deleted ? "ad" : "as"), caseRoom, relay.url(), HeldUpload::tuning());
        ASSERT_TRUE(join(a));
        writeFile(a.path("notes.md"), "agreed");
        ASSERT_TRUE(waitFor([&] { return a.journal->knows("notes.md") && !a.bridge->hasUnsentChanges(); }));

        relay.hold();
        writeFile(a.path("large.bin"), std::string(16 * 1024 * 1024, 'x'));
        ASSERT_TRUE(waitFor([&] { return a.journal->knows("large.bin") && !a.service->canSendMore(); }));
        if (deleted)
            fs::remove(a.path("notes.md"));
        else
            writeFile(a.path("notes.md"), "saved here");
        ASSERT_TRUE(waitFor([&] { return a.bridge->isUploading(); }));

        // Someone else's edit, written as a collaborator who knew the agreed version, reaches the document alone.
        SyncDocument other;
        other.applyUpdate(a.document().encodeDiff(other.encodeStateVector()));
        putRemote(other, "notes.md", "edited elsewhere");
        a.document().applyUpdate(other.encodeDiff(a.document().encodeStateVector()));
        relay.release();
        ASSERT_TRUE(waitFor([&] { return !a.bridge->isUploading(); }, 60000));
        EXPECT_EQ(remoteContent(a.document(), "notes.md"), "edited elsewhere");

        // Its pass comes.
        a.service->onRemoteDocumentUpdated();
        ASSERT_TRUE(waitFor([&] { return !a.bridge->hasUnsentChanges(); }));
        waitFor([] { return false; }, 200);
        EXPECT_EQ(remoteContent(a.document(), "notes.md"), "edited elsewhere");
        EXPECT_EQ(readFile(a.path("notes.md")), "edited elsewhere");
        if (!deleted) {
            // The save lost to a write it never saw: kept in the Trash.
            const fs::path trash = fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "files";
            const std::vector<std::string> names = trashedNames();
            EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                                    [&](const std::string &name) { return readFile(trash / name) == "saved here"; }));
        }
    }
}

// A connection that ends while an upload waits ends the upload: the journal holds what was written into the document
// and nothing else, and the next connection's initial sync sends the rest.
TEST_F(ConnectedBridgeTest, AnUploadCutOffWithTheConnectionIsFinishedByTheNextOne)
{
    HeldUpload held(base / "a", room, server);
    Peer &a = held.peer;
    ASSERT_TRUE(server.joinRoom(held.peer.service->roomName(), token));
    ASSERT_TRUE(held.startAndWaitForTheHold(token));

    held.relay.cut();
    ASSERT_TRUE(waitFor([&] { return !a.service->connectionStatus().isConnected(); }));
    EXPECT_FALSE(a.bridge->isUploading());
    EXPECT_LT(a.journal->entries().size(), size_t(HeldUpload::count));
    expectJournalMatchesDocument(a);

    held.relay.release();
    ASSERT_TRUE(waitFor([&] { return a.bridge->hasSyncedThisConnection() && !a.bridge->hasUnsentChanges(); }, 60000));
    expectJournalMatchesDocument(a);
    EXPECT_EQ(a.journal->entries().size(), size_t(HeldUpload::count));
    Peer b(base / "b", room, server.wsUrl());
    ASSERT_TRUE(join(b));
    ASSERT_TRUE(waitFor([&] { return b.manager->snapshot().files.size() == size_t(HeldUpload::count); }, 60000));
    for (int i = 0; i < HeldUpload::count; ++i)
        EXPECT_EQ(readFile(b.path(HeldUpload::name(i))), HeldUpload::bytesOf(i)) << HeldUpload::name(i);
}

// A long initial sync hands its downloads to writer threads and goes on with the event loop while they write. What
// happens meanwhile loses nothing: a room change and a save made here while a batch is out end as they would
// between two passes, and a connection cut or a bridge destroyed mid-batch leaves only whole files, which the next
// initial sync takes for agreed rather than sending them back.
TEST_F(ConnectedBridgeTest, WhatHappensWhileDownloadsAreWrittenLosesNothing)
{
    enum class Event { roomChanges, savedHere, connectionCut, bridgeDestroyed };
    constexpr int count = 3000;
    const auto name = [](int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; };
    const auto bytesOf = [](int i) { return "room " + std::to_string(i); };
    const std::string changed = name(count - 10), added = "added meanwhile.txt", saved = name(count - 1);

    for (const Event event : {Event::roomChanges, Event::savedHere, Event::connectionCut, Event::bridgeDestroyed}) {
        const std::string label = std::to_string(int(event));
        SCOPED_TRACE(label);
        const QString eventRoom = room + QString::fromStdString(label);
        Peer a(base / ("a" + label), eventRoom, server.wsUrl());
        for (int i = 0; i < count; ++i)
            writeFile(a.path(name(i)), bytesOf(i));
        ASSERT_TRUE(join(a));
        ASSERT_TRUE(waitFor([&] { return !a.bridge->hasUnsentChanges(); }, 60000));
        std::map<std::string, std::string> expected;
        for (int i = 0; i < count; ++i)
            expected[name(i)] = bytesOf(i);

        Peer b(base / ("b" + label), eventRoom, server.wsUrl());
        ASSERT_TRUE(b.start());
        const auto trashedBefore = trashedContents();
        // Once a few batches are out: the one just read is handed to the threads when this turn ends.
        bool happened = false;
        QObject context;
        QObject::connect(b.bridge.get(), &FileSyncBridge::progressed, &context, [&](const FileSyncBridge::Progress &p) {
            if (happened || p.filesDone < 600)
                return;
            happened = true;
            EXPECT_FALSE(b.bridge->hasPerformedInitialSync);
            switch (event) {
            case Event::roomChanges:
                expected[changed] = "changed in the room";
                expected[added] = "new in the room";
                writeFile(a.path(changed), expected[changed]);
                writeFile(a.path(added), expected[added]);
                break;
            case Event::savedHere:
                // Saved before the room's version reached the disk: kept in the Trash, never overwritten.
                EXPECT_FALSE(fs::exists(b.path(saved)));
                writeFile(b.path(saved), "saved here meanwhile");
                break;
            case Event::connectionCut:
                QTimer::singleShot(0, &context, [&] { b.service->disconnect(); });
                break;
            case Event::bridgeDestroyed:
                QTimer::singleShot(0, &context, [&] {
                    b.bridge.reset();
                    // Only whole files: each is written aside and renamed into place.
                    for (int i = 0; i < count; ++i) {
                        if (const auto bytes = readFile(b.path(name(i)))) {
                            ASSERT_EQ(*bytes, bytesOf(i)) << name(i);
                        }
                    }
                    b.bridge =
                        std::make_unique<FileSyncBridge>(b.projectID, b.service.get(), b.manager.get(), b.journal);
                    b.bridge->performInitialSync();
                });
                break;
            }
        });
        wire(b);
        ASSERT_TRUE(waitFor([&] { return happened; }, 60000));
        if (event == Event::connectionCut) {
            ASSERT_TRUE(waitFor([&] { return !b.service->connectionStatus().isConnected(); }));
            b.firstUpdate = true;
            b.service->connect();
        }

        const auto holdsExpected = [&](Peer &peer) {
            const auto &files = peer.manager->snapshot().files;
            return files.size() == expected.size() && std::ranges::all_of(expected, [&](const auto &entry) {
                       const auto file = files.find(entry.first);
                       return file != files.end() &&
                              file->second.contentHash == FileTreeSnapshot::hashData(entry.second);
                   });
        };
        ASSERT_TRUE(waitFor(
            [&] {
                return b.bridge->hasSyncedThisConnection() && !b.bridge->hasUnsentChanges() && holdsExpected(a) &&
                       holdsExpected(b);
            },
            60000));
        for (const auto &[path, bytes] : expected) {
            ASSERT_EQ(readFile(b.path(path)), bytes) << path;
            ASSERT_EQ(b.journal->hash(path), FileTreeSnapshot::hashData(bytes)) << path;
        }
        auto trashed = trashedBefore;
        if (event == Event::savedHere)
            trashed.insert("saved here meanwhile");
        EXPECT_EQ(trashedContents(), trashed);
        EXPECT_EQ(b.bridge->failedOperationCount(), 0);
    }
}

// Deleting a folder deletes its files first and the folder itself last. Until the deleting has stopped for a while,
// nothing is written into the folder and nothing is removed from the room; then, with the folder still there, the
// deletions go out and the room's changes come in, and with the folder gone, neither happens.
TEST_F(ConnectedBridgeTest, DeletionsAndRemoteWritesWaitUntilTheFolderIsKnownToStay)
{
    for (const bool folderGoes : {false, true}) {
        SCOPED_TRACE(folderGoes ? "the folder is deleted" : "files are deleted");
        const std::string name = folderGoes ? "gone" : "stays";
        const QString caseRoom = room + QString::fromStdString(name);
        Peer mine(base / ("mine-" + name), caseRoom, server.wsUrl());
        Peer theirs(base / ("theirs-" + name), caseRoom, server.wsUrl());
        writeFile(mine.path("docs/a.txt"), "a");
        writeFile(mine.path("docs/b.txt"), "b");
        ASSERT_TRUE(join(mine));
        ASSERT_TRUE(join(theirs));
        ASSERT_TRUE(waitFor([&] { return readFile(theirs.path("docs/b.txt")) == "b"; }));
        ASSERT_TRUE(waitFor([&] { return mine.manager->deletionsConfirmed(); }));

        // Long enough that nothing settles by itself while the room's write comes in.
        mine.manager->deletionSettleSeconds = 600;
        ASSERT_TRUE(fs::remove(mine.path("docs/a.txt")));
        ASSERT_TRUE(waitFor([&] { return !mine.manager->snapshot().files.contains("docs/a.txt"); }));
        writeFile(theirs.path("docs/new.txt"), "new");
        ASSERT_TRUE(waitFor([&] { return remoteContent(mine.document(), "docs/new.txt") == "new"; }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(mine.manager->isSettlingDeletions());
        EXPECT_FALSE(fs::exists(mine.path("docs/new.txt")));
        EXPECT_TRUE(mine.bridge->hasUnsentChanges());
        EXPECT_EQ(roomContent(server, caseRoom, "docs/a.txt"), "a");

        mine.manager->deletionSettleSeconds = 0.2;
        if (folderGoes) {
            fs::remove_all(mine.root);
            ASSERT_TRUE(waitFor([&] { return !mine.bridge->hasUnsentChanges(); }));
            QCoreApplication::processEvents();
            EXPECT_FALSE(fs::exists(mine.root)) << "something was written where the folder was";
            EXPECT_EQ(roomContent(server, caseRoom, "docs/a.txt"), "a");
            EXPECT_EQ(roomContent(server, caseRoom, "docs/b.txt"), "b");
            EXPECT_EQ(readFile(theirs.path("docs/a.txt")), "a");
            EXPECT_EQ(readFile(theirs.path("docs/b.txt")), "b");
        } else {
            ASSERT_TRUE(fs::remove(mine.path("docs/b.txt")));
            ASSERT_TRUE(waitFor([&] {
                return !roomContent(server, caseRoom, "docs/a.txt") && !roomContent(server, caseRoom, "docs/b.txt");
            }));
            ASSERT_TRUE(waitFor([&] { return readFile(mine.path("docs/new.txt")) == "new"; }));
            ASSERT_TRUE(waitFor([&] { return !fs::exists(theirs.path("docs/a.txt")); }));
            EXPECT_FALSE(fs::exists(theirs.path("docs/b.txt")));
        }
    }
}
