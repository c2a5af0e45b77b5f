// Paths that change kind (a file becomes a folder, or the reverse, or something that is no file), and a file and a
// folder of one name made on two sides while they were apart: two bridges and the local server.
#include "BridgeTestSupport.h"
#include "FileContentCoding.h"

#include <LocalServer.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <sys/stat.h>

using namespace velkari;
using namespace velkari::test;

namespace {

using Files = std::map<std::string, std::string>;

// The regular files below a folder, hidden ones aside: what a peer shows of the project.
Files regularFiles(const fs::path &root)
{
    Files files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().filename().string().starts_with('.')) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink())
            files[fs::relative(it->path(), root).string()] = readFile(it->path()).value_or("?");
    }
    return files;
}

// What the server's copy of the room holds.
Files roomFiles(LocalServer &server, const QString &room)
{
    const QByteArray update = server.roomDocument(room);
    SyncDocument document;
    document.applyUpdate(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(update.constData()), size_t(update.size())));
    Files files;
    for (const auto &entry : document.mapEntries("meta")) {
        const auto content = document.mapValue("content", entry.first);
        files[entry.first] = content ? FileContentCoding::decode(*content).value_or("?") : "?";
    }
    return files;
}

fs::path trashFolder()
{
    return fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash";
}

// The contents of every regular file in the Trash, those of trashed folders included.
std::multiset<std::string> trashedContents()
{
    std::multiset<std::string> contents;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(trashFolder() / "files", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file())
            contents.insert(readFile(it->path()).value_or("?"));
    }
    return contents;
}

// What a bridge reported.
struct Reports {
    explicit Reports(FileSyncBridge &bridge)
    {
        QObject::connect(&bridge, &FileSyncBridge::conflictDetected, &context,
                         [this](const QString &path, const QString &keptAt) {
                             conflicts.push_back(path.toStdString());
                             EXPECT_TRUE(fs::exists(keptAt.toStdString())) << keptAt.toStdString();
                         });
        QObject::connect(&bridge, &FileSyncBridge::writeFailed, &context,
                         [this](const QString &path, const QString &reason) {
                             failures.push_back(path.toStdString() + ": " + reason.toStdString());
                         });
    }
    std::vector<std::string> conflicts;
    std::vector<std::string> failures;
    QObject context; // ends the connections with the reports
};

// Writes a text file into the room's document, as a peer's upload would.
void putRoomFile(SyncDocument &document, const std::string &path, const std::string &text)
{
    FileMetadata metadata;
    metadata.relativePath = path;
    metadata.contentHash = FileTreeSnapshot::hashData(text);
    metadata.size = std::int64_t(text.size());
    document.applyBatch("meta", "content", {{path, metadata.toJSON(), FileContentCoding::encode(text)}}, {});
}

void makeFifo(const fs::path &path)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

class KindsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.lastError().toStdString();
        token = server.sessionToken(QStringLiteral("kinds@example.com"));
        ASSERT_FALSE(token.isEmpty());
    }

    // A peer of `room`, started, connected and through its initial sync.
    std::unique_ptr<Peer> join(const fs::path &root, const QString &room)
    {
        auto peer = std::make_unique<Peer>(root, room, server.wsUrl());
        if (!peer->start())
            return nullptr;
        reports.push_back(std::make_unique<Reports>(*peer->bridge));
        EXPECT_TRUE(server.joinRoom(room, token)) << server.lastError().toStdString();
        peer->wireToRoom(token);
        if (!waitFor([&] {
                return peer->service->connectionStatus().isConnected() && peer->bridge->hasPerformedInitialSync &&
                       !peer->service->isApplyingRemote();
            }))
            return nullptr;
        return peer;
    }

    // Whether the peer shows `expected`, has nothing left to send and no failed operation.
    static bool settled(Peer &peer, const Files &expected)
    {
        return regularFiles(peer.root) == expected && peer.bridge->failedOperationCount() == 0 &&
               !peer.bridge->hasUnsentChanges() && !peer.bridge->isUploading();
    }

    // Waits until the room and every peer hold `expected`, with nothing failed or pending; says what differs if not.
    ::testing::AssertionResult allReach(std::initializer_list<Peer *> peers, const QString &room, const Files &expected)
    {
        const bool reached = waitFor(
            [&] {
                return roomFiles(server, room) == expected &&
                       std::ranges::all_of(peers, [&](Peer *peer) { return settled(*peer, expected); });
            },
            15000);
        if (reached)
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        failure << "room: " << testing::PrintToString(roomFiles(server, room));
        for (Peer *peer : peers)
            failure << "\n"
                    << peer->root.filename() << ": " << testing::PrintToString(regularFiles(peer->root)) << " failed "
                    << peer->bridge->failedOperationCount() << " unsent " << peer->bridge->hasUnsentChanges();
        return failure;
    }

    std::vector<std::string> allConflicts() const
    {
        std::vector<std::string> all;
        for (const auto &report : reports)
            all.insert(all.end(), report->conflicts.begin(), report->conflicts.end());
        return all;
    }
    std::vector<std::string> allFailures() const
    {
        std::vector<std::string> all;
        for (const auto &report : reports)
            all.insert(all.end(), report->failures.begin(), report->failures.end());
        return all;
    }

    TemporaryHome home;
    fs::path base = home.path() / "peers";
    LocalServer server;
    QString token;
    std::vector<std::unique_ptr<Reports>> reports;
};

} // namespace

// One peer replaces a synced file by a folder, a folder by a file, or a file by a FIFO. The room loses what went
// (never both kinds at once), the other peer makes the same change, and what it replaces goes to its Trash: a folder
// being replaced keeps there what the room never had (a hidden file), with the conflict reported.
TEST_F(KindsTest, APathThatChangesKindChangesOnEveryPeer)
{
    struct Case {
        const char *name;
        Files initial;
        std::function<void(const fs::path &b)> prepareB;
        // On peer a; the watcher reports the deletion before what takes its place.
        std::function<void(Peer &a)> change;
        Files expected;
        std::multiset<std::string> trashed;
        std::vector<std::string> conflicts;
    } cases[] = {
        {"file to folder",
         {{"y", "file y"}, {"keep.txt", "k"}},
         {},
         [](Peer &a) {
             fs::remove(a.path("y"));
             ASSERT_TRUE(waitFor([&] { return a.bridge->hasUnsentChanges(); }));
             writeFile(a.path("y/f"), "in the folder");
         },
         {{"y/f", "in the folder"}, {"keep.txt", "k"}},
         {"file y"},
         {}},
        {"folder to file",
         {{"z/in", "inside"}, {"keep.txt", "k"}},
         [](const fs::path &b) { writeFile(b / "z" / ".notes", "only b has it"); },
         [](Peer &a) {
             fs::remove_all(a.path("z"));
             ASSERT_TRUE(waitFor([&] { return a.bridge->hasUnsentChanges(); }));
             writeFile(a.path("z"), "now a file");
         },
         {{"z", "now a file"}, {"keep.txt", "k"}},
         {"inside", "only b has it"},
         {"z"}},
        {"file to FIFO",
         {{"w", "file w"}, {"keep.txt", "k"}},
         {},
         [](Peer &a) {
             fs::remove(a.path("w"));
             makeFifo(a.path("w"));
         },
         {{"keep.txt", "k"}},
         {"file w"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString room = QStringLiteral("kinds-") + QString::fromLatin1(c.name).replace(' ', '-');
        const fs::path aRoot = base / c.name / "a";
        const fs::path bRoot = base / c.name / "b";
        for (const auto &[path, bytes] : c.initial)
            writeFile(aRoot / path, bytes);
        auto a = join(aRoot, room);
        ASSERT_TRUE(a);
        auto b = join(bRoot, room);
        ASSERT_TRUE(b);
        ASSERT_TRUE(allReach({a.get(), b.get()}, room, c.initial));
        if (c.prepareB)
            c.prepareB(bRoot);
        fs::remove_all(trashFolder());
        reports.clear();
        reports.push_back(std::make_unique<Reports>(*a->bridge));
        reports.push_back(std::make_unique<Reports>(*b->bridge));

        c.change(*a);
        ASSERT_FALSE(HasFatalFailure());

        EXPECT_TRUE(allReach({a.get(), b.get()}, room, c.expected));
        EXPECT_EQ(trashedContents(), c.trashed);
        EXPECT_EQ(allConflicts(), c.conflicts);
        EXPECT_EQ(allFailures(), std::vector<std::string>{});
        // A peer that joins now meets a room it can write.
        auto newcomer = join(base / c.name / "c", room);
        ASSERT_TRUE(newcomer);
        EXPECT_TRUE(allReach({newcomer.get()}, room, c.expected));
        EXPECT_EQ(allFailures(), std::vector<std::string>{});
    }
}

// An edit arrives where the peer has a FIFO: it cannot be written, which is a failed write (counted, reported, tried
// again), never a peer that says it is up to date. Once the FIFO goes, the edit is written.
TEST_F(KindsTest, AFifoInTheWayOfAnEditIsAFailedWriteUntilItGoes)
{
    Peer peer(base / "p");
    ASSERT_TRUE(peer.start());
    peer.bridge->retryInterval = std::chrono::milliseconds(20);
    putRoomFile(peer.document(), "v", "one");
    peer.bridge->performInitialSync();
    ASSERT_EQ(readFile(peer.path("v")), "one");
    Reports reported(*peer.bridge);
    fs::remove(peer.path("v"));
    makeFifo(peer.path("v"));
    putRoomFile(peer.document(), "v", "two");

    peer.bridge->applyRemoteChanges();
    EXPECT_EQ(peer.bridge->failedOperationCount(), 1);
    ASSERT_EQ(reported.failures.size(), 1u);
    EXPECT_TRUE(reported.failures[0].starts_with("v: ")) << reported.failures[0];
    peer.bridge->applyRemoteChanges();
    EXPECT_EQ(reported.failures.size(), 1u); // reported once while it lasts

    fs::remove(peer.path("v"));
    ASSERT_TRUE(waitFor([&] { return peer.bridge->failedOperationCount() == 0; }));
    EXPECT_EQ(readFile(peer.path("v")), "two");
}

// Two peers apart: one makes a file `x`, the other a folder `x/`. Whichever reached the room first, and also where the
// file had been synced and the side whose file loses edited it meanwhile, the folder wins on both peers, the file's
// last version is kept in a Trash with the conflict reported, the room holds no file `x`, nothing fails, and a
// newcomer joins the same folder.
TEST_F(KindsTest, AFileAndAFolderOfOneNameMadeApartEndWithTheFolderAndTheFileKept)
{
    struct Case {
        const char *name;
        Files initial;
        bool awayIsA; // which peer is apart; the other is online
        std::function<void(const fs::path &away)> offline;
        std::function<void(const fs::path &online)> online;
        Files onlineInRoom; // what the room holds once the online change is in
        std::string keptVersion;
    } cases[] = {
        {"file first",
         {{"keep.txt", "k"}},
         false,
         [](const fs::path &b) { writeFile(b / "x" / "g", "in the folder"); },
         [](const fs::path &a) { writeFile(a / "x", "file x"); },
         {{"keep.txt", "k"}, {"x", "file x"}},
         "file x"},
        {"folder first",
         {{"keep.txt", "k"}},
         true,
         [](const fs::path &a) { writeFile(a / "x", "file x"); },
         [](const fs::path &b) { writeFile(b / "x" / "g", "in the folder"); },
         {{"keep.txt", "k"}, {"x/g", "in the folder"}},
         "file x"},
        {"file edited online while the folder was made apart",
         {{"keep.txt", "k"}, {"x", "file x"}},
         false,
         [](const fs::path &b) {
             fs::remove(b / "x");
             writeFile(b / "x" / "g", "in the folder");
         },
         [](const fs::path &a) { writeFile(a / "x", "file x edited"); },
         {{"keep.txt", "k"}, {"x", "file x edited"}},
         "file x edited"},
        {"file edited apart while the folder was made online",
         {{"keep.txt", "k"}, {"x", "file x"}},
         true,
         [](const fs::path &a) { writeFile(a / "x", "file x edited"); },
         [](const fs::path &b) {
             fs::remove(b / "x");
             writeFile(b / "x" / "g", "in the folder");
         },
         {{"keep.txt", "k"}, {"x/g", "in the folder"}},
         "file x edited"},
    };
    const Files expected = {{"keep.txt", "k"}, {"x/g", "in the folder"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString room = QStringLiteral("clash-") + QString::number(&c - cases);
        const fs::path aRoot = base / ("clash" + std::to_string(&c - cases)) / "a";
        const fs::path bRoot = aRoot.parent_path() / "b";
        for (const auto &[path, bytes] : c.initial)
            writeFile(aRoot / path, bytes);
        auto a = join(aRoot, room);
        ASSERT_TRUE(a);
        auto b = join(bRoot, room);
        ASSERT_TRUE(b);
        ASSERT_TRUE(allReach({a.get(), b.get()}, room, c.initial));
        // The watchers have reported the peers' own writes before anyone changes the folder.
        ASSERT_TRUE(waitFor([&] {
            return std::ranges::all_of(std::initializer_list<Peer *>{a.get(), b.get()}, [&](Peer *peer) {
                const auto &files = peer->manager->snapshot().files;
                return files.size() == c.initial.size() &&
                       std::ranges::all_of(c.initial, [&](const auto &entry) { return files.contains(entry.first); });
            });
        }));
        reports.clear();
        fs::remove_all(trashFolder());

        std::unique_ptr<Peer> &away = c.awayIsA ? a : b;
        const fs::path awayRoot = away->root;
        const fs::path onlineRoot = c.awayIsA ? bRoot : aRoot;
        away.reset(); // its journal stays
        c.offline(awayRoot);
        c.online(onlineRoot);
        ASSERT_TRUE(waitFor([&] { return roomFiles(server, room) == c.onlineInRoom; }))
            << testing::PrintToString(roomFiles(server, room));
        Peer &onlinePeer = c.awayIsA ? *b : *a;
        reports.push_back(std::make_unique<Reports>(*onlinePeer.bridge));
        away = join(awayRoot, room);
        ASSERT_TRUE(away);

        EXPECT_TRUE(allReach({a.get(), b.get()}, room, expected));
        EXPECT_TRUE(trashedContents().contains(c.keptVersion)) << testing::PrintToString(trashedContents());
        const std::vector<std::string> conflicts = allConflicts();
        EXPECT_FALSE(conflicts.empty());
        EXPECT_TRUE(std::ranges::all_of(conflicts, [](const std::string &path) { return path == "x"; }))
            << testing::PrintToString(conflicts);
        EXPECT_EQ(allFailures(), std::vector<std::string>{});
        auto newcomer = join(aRoot.parent_path() / "c", room);
        ASSERT_TRUE(newcomer);
        EXPECT_TRUE(allReach({newcomer.get()}, room, expected));
        EXPECT_EQ(allFailures(), std::vector<std::string>{});
    }
}
