// Sessions of one project on the real local server, each a room client of its own as a restart of the app or of a
// peer makes it: which client id each writes under, and what the room holds afterwards.

#include "RoomTestSupport.h"

#include <LocalServer.h>
#include <SavedClientID.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace velkari;
using namespace velkari::test;

namespace {

// Waits without the polling sleep of waitFor: a thousand sessions would spend seconds in it.
bool settle(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

std::unique_ptr<SyncDocument> roomDocument(LocalServer &server, const QString &room)
{
    auto document = std::make_unique<SyncDocument>();
    document->applyUpdate(bytesOf(server.roomDocument(room)));
    return document;
}

class ClientIDSessions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(server.start()) << server.lastError().toStdString();
        token = server.memberToken(QStringLiteral("ann@example.com"), room);
        ASSERT_FALSE(token.isEmpty()) << server.lastError().toStdString();
    }

    // One session: connects, writes `key` (with `value`, else itself) once the room has answered, waits until the
    // server has stored it, stops cleanly. Gives the client id the document wrote under (0 when the session did not
    // get that far).
    quint64 session(const std::filesystem::path &file, const std::string &key, const std::string &value = {})
    {
        SyncService service(room, server.wsUrl());
        service.authTokenProvider = fixedToken(token);
        service.keepClientIDIn(file);
        service.connect();
        if (!settle([&] { return service.hasReceivedSyncStep2(); }))
            return 0;
        service.syncProtocol().sendLocalUpdate(
            service.document().applyBatch("content", "meta", {{key, value.empty() ? key : value, std::nullopt}}, {}));
        if (!settle([&] { return service.canSendLocalChanges() && !service.hasUnacknowledgedUpdates(); }))
            return 0;
        const quint64 id = service.document().clientID();
        service.disconnect();
        return id;
    }

    std::filesystem::path file(const QString &name) const { return data.filePath(name).toStdString(); }

    QTemporaryDir data;
    LocalServer server;
    const QString room = QStringLiteral("project-c11e0001");
    QString token;
};

} // namespace

// The room's clients follow devices and projects, not sessions: every session of the project writes under the one id.
TEST_F(ClientIDSessions, AThousandSessionsOfAProjectAddOneClientToTheRoom)
{
    const std::filesystem::path kept = file(QStringLiteral("journals/project.clientid.json"));
    // Another member stays in the room, as the server would otherwise put it away and open it again every session.
    SyncService other(room, server.wsUrl());
    other.authTokenProvider = fixedToken(server.memberToken(QStringLiteral("bo@example.com"), room));
    other.connect();
    ASSERT_TRUE(settle([&] { return other.hasReceivedSyncStep2(); }));

    // Each session overwrites the one entry, so that the room (which every session downloads) stays small.
    const quint64 first = session(kept, "note", "0");
    ASSERT_NE(first, 0u);
    for (int i = 1; i < 1000; ++i)
        ASSERT_EQ(session(kept, "note", std::to_string(i)), first) << "session " << i;

    const std::unique_ptr<SyncDocument> stored = roomDocument(server, room);
    EXPECT_EQ(stored->document().stateVector(), (std::map<ycrdt::ClientID, uint64_t>{{first, 1000}}));
    EXPECT_EQ(stored->mapValue("content", "note"), "999");
    EXPECT_FALSE(stored->document().hasPending());
    other.disconnect();
}

// A room ahead of what this computer saved it wrote means another copy of the data may be writing with the id; one
// behind means the server lost some of it, which other peers may still hold. Either way the session writes under a
// fresh id, chosen before it sends anything and kept from then on, and no clock of the old id is written twice.
TEST_F(ClientIDSessions, ARoomAheadOrBehindOfWhatThisComputerWroteGetsAFreshIdThatIsKept)
{
    const std::filesystem::path kept = file(QStringLiteral("journals/project.clientid.json"));

    // Ahead: the data folder was copied (or put back from a backup) and the copy wrote with the id.
    {
        const quint64 mine = session(kept, "ahead-1");
        ASSERT_NE(mine, 0u);
        SyncDocument copy;
        copy.applyUpdate(bytesOf(server.roomDocument(room)));
        ASSERT_TRUE(copy.setClientID(mine));
        ASSERT_TRUE(server.injectUpdate(
            room, toQByteArray(copy.applyBatch("content", "meta", {{"copy-1", "copy-1", std::nullopt}}, {}))));

        LogCapture log;
        const quint64 fresh = session(kept, "ahead-2");
        EXPECT_NE(fresh, mine);
        EXPECT_TRUE(log.contains(QStringLiteral("New client id %1: the room holds more of %2").arg(fresh).arg(mine)))
            << log.dump().toStdString();
        // The copy goes on writing with its id, at the clock only it writes.
        ASSERT_TRUE(server.injectUpdate(
            room, toQByteArray(copy.applyBatch("content", "meta", {{"copy-2", "copy-2", std::nullopt}}, {}))));
        const std::unique_ptr<SyncDocument> stored = roomDocument(server, room);
        EXPECT_FALSE(stored->document().hasPending());
        // Of the id, the room holds the copy's writes and nothing else.
        EXPECT_EQ(stored->nextClock(mine), copy.nextClock(mine));
        for (const char *key : {"ahead-1", "copy-1", "ahead-2", "copy-2"})
            EXPECT_EQ(stored->mapValue("content", key), key);
        EXPECT_EQ(session(kept, "ahead-3"), fresh);
    }

    // Behind: the server lost the last session's write after another peer had it.
    {
        const quint64 mine = session(kept, "behind-1");
        ASSERT_NE(mine, 0u);
        const QDir rooms(server.dataDir() + QStringLiteral("/rooms"));
        const QStringList roomFiles = rooms.entryList({room + QStringLiteral(".*")}, QDir::Files);
        ASSERT_FALSE(roomFiles.isEmpty());
        QTemporaryDir backup;
        // The same address after each restart: it is the project's server.
        const QStringList samePort = {QStringLiteral("--port"), QString::number(server.port())};
        server.stop();
        for (const QString &name : roomFiles)
            ASSERT_TRUE(QFile::copy(rooms.filePath(name), backup.filePath(name)));
        ASSERT_TRUE(server.start(samePort)) << server.lastError().toStdString();

        ASSERT_EQ(session(kept, "behind-2"), mine);
        const std::unique_ptr<SyncDocument> otherPeer = roomDocument(server, room);
        server.stop();
        for (const QString &name : rooms.entryList({room + QStringLiteral(".*")}, QDir::Files))
            ASSERT_TRUE(QFile::remove(rooms.filePath(name)));
        for (const QString &name : roomFiles)
            ASSERT_TRUE(QFile::copy(backup.filePath(name), rooms.filePath(name)));
        ASSERT_TRUE(server.start(samePort)) << server.lastError().toStdString();
        const uint64_t lostFrom = roomDocument(server, room)->nextClock(mine);
        ASSERT_LT(lostFrom, otherPeer->nextClock(mine));

        LogCapture log;
        const quint64 fresh = session(kept, "behind-3");
        EXPECT_NE(fresh, mine);
        EXPECT_TRUE(log.contains(QStringLiteral("New client id %1: the room holds less of %2").arg(fresh).arg(mine)))
            << log.dump().toStdString();
        EXPECT_EQ(roomDocument(server, room)->nextClock(mine), lostFrom);
        // The peer that kept the lost write takes in the new one.
        otherPeer->applyUpdate(bytesOf(server.roomDocument(room)));
        EXPECT_FALSE(otherPeer->document().hasPending());
        for (const char *key : {"behind-1", "behind-2", "behind-3"})
            EXPECT_EQ(otherPeer->mapValue("content", key), key);
        EXPECT_EQ(session(kept, "behind-4"), fresh);
    }
}

// The saved id names the machine and the file it was saved in: a data folder copied to another folder or machine
// is a second writer with that id, and neither copy knows of the other.
TEST_F(ClientIDSessions, ASavedIdCopiedElsewhereOrFromAnotherMachineIsNotTakenUp)
{
    const std::filesystem::path kept = file(QStringLiteral("original/project.clientid.json"));
    const quint64 mine = session(kept, "original");
    ASSERT_NE(mine, 0u);
    const SavedClientIDFile::Read saved = SavedClientIDFile(kept).read();
    ASSERT_TRUE(saved.saved);

    struct Case {
        const char *name;
        std::filesystem::path file;
        QString reason;
    };
    const std::vector<Case> cases = {
        {"copied data folder", file(QStringLiteral("copy/project.clientid.json")),
         QStringLiteral("was saved in another file")},
        {"another machine's", file(QStringLiteral("elsewhere/project.clientid.json")),
         QStringLiteral("was saved on another machine")},
        // A disk cloned whole: the same machine id and file identity, but the clone started in a boot of its own.
        {"another boot's", file(QStringLiteral("clone/project.clientid.json")),
         QStringLiteral("was saved before this computer last started")},
    };
    std::filesystem::create_directories(cases[0].file.parent_path());
    std::filesystem::copy_file(kept, cases[0].file);
    ASSERT_TRUE(SavedClientIDFile(cases[1].file, "another machine")
                    .write(saved.saved->clientID, saved.saved->nextClock, false, nullptr));
    ASSERT_TRUE(SavedClientIDFile(cases[2].file, std::nullopt, "the original's boot")
                    .write(saved.saved->clientID, saved.saved->nextClock, false, nullptr));
    for (const Case &c : cases) {
        LogCapture log;
        const quint64 id = session(c.file, c.name);
        EXPECT_NE(id, 0u) << c.name;
        EXPECT_NE(id, mine) << c.name;
        EXPECT_TRUE(log.contains(QStringLiteral("%1 %2").arg(mine).arg(c.reason)))
            << c.name << log.dump().toStdString();
    }
    // The original stays its own.
    EXPECT_EQ(session(kept, "original-again"), mine);
    EXPECT_FALSE(roomDocument(server, room)->document().hasPending());

    // A record that cannot be marked in use is not written with: the log says why, not why it could have been.
    std::filesystem::create_directories(kept.string() + ".tmp");
    std::ofstream(kept.string() + ".tmp/blocker") << "x";
    LogCapture log;
    const quint64 unmarked = session(kept, "unmarked");
    EXPECT_NE(unmarked, 0u);
    EXPECT_NE(unmarked, mine);
    EXPECT_TRUE(log.contains(QStringLiteral("New client id %1: %2 could not be marked in use (cannot create the file")
                                 .arg(unmarked)
                                 .arg(mine)))
        << log.dump().toStdString();
}

// The server refuses what a session wrote when another copy writes with its id. Named with the session's id, the
// refusal marks the record so that no later session takes the id up, clean stop or not; naming another id (or with
// other words) it is a refusal like any other.
TEST_F(ClientIDSessions, ARefusalForAnotherCopysWritesOffersTheIdToNoLaterSession)
{
    const std::filesystem::path kept = file(QStringLiteral("journals/project.clientid.json"));
    const quint64 mine = session(kept, "first");
    ASSERT_NE(mine, 0u);

    struct Case {
        const char *name;
        QString reason;
        bool refusesTheId;
    };
    const std::vector<Case> cases = {
        {"another id", QStringLiteral("Client id %1 is written by another copy").arg(mine + 1), false},
        {"other words", QStringLiteral("Client id %1 is written by another copy, twice").arg(mine), false},
        {"this id", QStringLiteral("Client id %1 is written by another copy").arg(mine), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncService service(room, server.wsUrl());
        service.authTokenProvider = fixedToken(token);
        service.keepClientIDIn(kept);
        QStringList said;
        QList<quint64> refusedIDs;
        QObject::connect(&service, &SyncService::changesRefused, [&](const QString &message) { said.append(message); });
        QObject::connect(&service, &SyncService::clientIDRefused, [&](quint64 id) { refusedIDs.append(id); });
        service.connect();
        ASSERT_TRUE(settle([&] { return service.hasReceivedSyncStep2() && service.canSendLocalChanges(); }));
        ASSERT_EQ(service.document().clientID(), mine);
        ASSERT_TRUE(server.refuseChanges(1, 1008, c.reason));
        service.syncProtocol().sendLocalUpdate(
            service.document().applyBatch("content", "meta", {{c.name, c.name, std::nullopt}}, {}));
        ASSERT_TRUE(settle([&] { return !said.isEmpty(); }));
        EXPECT_EQ(said, QStringList{QStringLiteral("The server refused this project's changes: ") + c.reason});
        EXPECT_EQ(refusedIDs, c.refusesTheId ? QList<quint64>{mine} : QList<quint64>{});
        // Sent again on the next connection, which the server takes.
        if (!c.refusesTheId)
            ASSERT_TRUE(
                settle([&] { return service.refusal() == std::nullopt && !service.hasUnacknowledgedUpdates(); }));
        service.disconnect();
        const SavedClientIDFile::Read record = SavedClientIDFile(kept).read();
        ASSERT_TRUE(record.saved);
        EXPECT_EQ(record.saved->refused, c.refusesTheId);
    }

    LogCapture log;
    const quint64 fresh = session(kept, "afterwards");
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(fresh, mine);
    EXPECT_TRUE(log.contains(
        QStringLiteral("New client id %1: the server refused what this computer wrote with %2").arg(fresh).arg(mine)))
        << log.dump().toStdString();
    EXPECT_EQ(session(kept, "again"), fresh);
}
