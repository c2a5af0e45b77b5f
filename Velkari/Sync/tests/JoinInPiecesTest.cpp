// A room that arrives in several messages before its sync step 2, and the server's acknowledgements, seen through
// the sync manager's wiring with a scripted room server: the folder is judged against the room only once the room is
// whole, and "Up to Date" waits until the server has acknowledged what was sent.
#include "SyncTestSupport.h"

#include <FileContentCoding.h>
#include <FileSyncBridge.h>
#include <ProjectFileManager.h>
#include <ScriptedRoomServer.h>
#include <SyncJournal.h>
#include <file_tree/FileTreeSnapshot.h>
#include <sync_engine/YjsMessageCoding.h>

#include <QTest>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::testing;

namespace {

QByteArray frame(const Data &message)
{
    return QByteArray(reinterpret_cast<const char *>(message.data()), qsizetype(message.size()));
}

void setFile(SyncDocument &room, const std::string &path, const QByteArray &bytes)
{
    FileMetadata metadata;
    metadata.relativePath = path;
    metadata.contentHash = FileTreeSnapshot::hashData(bytes.toStdString());
    metadata.size = uint64_t(bytes.size());
    metadata.modifiedDate = std::chrono::system_clock::now();
    room.setMapValue("meta", path, metadata.toJSON());
    room.setMapValue("content", path, FileContentCoding::encode(bytes.toStdString()));
}

// The sync steps 2 and updates a connection received from the client.
int syncWrites(const test::ScriptedRoomServer::Connection &connection)
{
    int count = 0;
    for (const QByteArray &bytes : connection.binaryFrames) {
        const auto kind =
            YjsMessageCoding::decode(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())))
                .kind;
        count += kind == IncomingMessage::Kind::syncStep2 || kind == IncomingMessage::Kind::syncUpdate;
    }
    return count;
}

SyncManager::Tuning fastTuning()
{
    SyncManager::Tuning tuning;
    tuning.timeScale = 0.01;
    tuning.serviceTuning.timeScale = 0.05;
    return tuning;
}

} // namespace

// The room's history of "shared.txt": written, removed, written again by someone who saw the removal; the folder holds
// the last version and the journal says both sides agreed on it. The first message of the room carries the removal
// but not the new version. Judged then, the file would look deleted in the room and go to the Trash; judged once the
// step 2 has made the room whole, it is in sync and stays. The room's other file arrives and the file only in the
// folder is uploaded then too, and "Up to Date" follows the server's acknowledgements.
TEST(JoinInPieces, NothingIsDecidedBeforeTheStep2AndUpToDateWaitsForTheAcknowledgements)
{
    test::ScriptedRoomServer server;
    SyncWorld world{fastTuning()};
    world.auth.signIn(makeUser(QStringLiteral("user_a"), QStringLiteral("a@example.com"), QStringLiteral("Ann")));
    world.auth.tokenSource = [] { return QStringLiteral("token"); };
    const QByteArray agreed = "the version both sides had";
    Project *project = world.addProject(QStringLiteral("p"), server.url(),
                                        {{QStringLiteral("shared.txt"), agreed}, {QStringLiteral("mine.txt"), "new"}});
    {
        SyncJournal journal(FileSyncBridge::journalLocation(project->id()));
        journal.bindToFolder(FolderIdentity::of(project->folderPath().toStdString()));
        journal.set("shared.txt", FileTreeSnapshot::hashData(agreed.toStdString()));
        ASSERT_TRUE(journal.save());
    }

    SyncDocument removedFirst;
    setFile(removedFirst, "shared.txt", "an older version");
    removedFirst.removeMapValue("meta", "shared.txt");
    removedFirst.removeMapValue("content", "shared.txt");
    setFile(removedFirst, "theirs.txt", "from the room");
    const Data removal = removedFirst.encodeStateAsUpdate();
    SyncDocument room;
    room.applyUpdate(removal);
    setFile(room, "shared.txt", agreed);

    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id())->isWatching(); }));
    world.sync.startSync(project);
    SyncService *service = world.sync.service(project->id());
    ASSERT_TRUE(waitUntil([&] { return service->connectionStatus().isConnected() && !server.connections().empty(); }));

    server.last().socket->sendBinaryMessage(frame(YjsMessageCoding::encodeUpdate(removal)));
    ASSERT_TRUE(waitUntil([&] { return service->document().mapKeyWasRemoved("meta", "shared.txt"); }));
    QTest::qWait(200);
    EXPECT_EQ(readFile(project->folderPath() + QStringLiteral("/shared.txt")), agreed);
    EXPECT_FALSE(QFile::exists(project->folderPath() + QStringLiteral("/theirs.txt")));
    EXPECT_FALSE(world.sync.bridge(project->id())->hasPerformedInitialSync);
    EXPECT_EQ(syncWrites(server.last()), 0) << "nothing is sent about the folder before the room is whole";
    EXPECT_NE(world.sync.health(project), SyncHealth::upToDate);

    server.last().socket->sendBinaryMessage(frame(YjsMessageCoding::encodeSyncStep2(room.encodeStateAsUpdate())));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(project->folderPath() + QStringLiteral("/theirs.txt")); }));
    ASSERT_TRUE(waitUntil([&] { return service->document().mapValue("meta", "mine.txt").has_value(); }));
    ASSERT_TRUE(waitUntil([&] {
        return syncWrites(server.last()) > 0 && !service->hasUnsentFrames() &&
               !world.sync.syncingProjects().contains(project->id());
    }));
    drainEvents();
    EXPECT_EQ(readFile(project->folderPath() + QStringLiteral("/shared.txt")), agreed);
    EXPECT_TRUE(service->document().mapValue("meta", "shared.txt").has_value());
    EXPECT_TRUE(service->hasUnacknowledgedUpdates());
    EXPECT_EQ(world.sync.health(project), SyncHealth::waiting) << "sent, not yet stored";

    // One acknowledgement per write, in order: the last one makes the project up to date.
    for (int k = 0; service->hasUnacknowledgedUpdates(); ++k) {
        ASSERT_LT(k, syncWrites(server.last()));
        EXPECT_NE(world.sync.health(project), SyncHealth::upToDate) << "before acknowledgement " << k;
        const qint64 left = service->unacknowledgedUpdates();
        server.last().socket->sendBinaryMessage(QByteArray::fromHex("0002020000"));
        ASSERT_TRUE(waitUntil([&] { return service->unacknowledgedUpdates() < left; }));
    }
    ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));
}
