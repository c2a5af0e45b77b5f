#include "RoomTestSupport.h"

#include <LocalServer.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QTest>
#include <QWebSocket>
#include <RoomSocket.h>

#include <gtest/gtest.h>

#include <map>

using namespace velkari;
using namespace velkari::test;

namespace {

bool isConnected(const SyncService &s)
{
    return s.connectionStatus().isConnected();
}

// The latest state per client id that a room client reported through onAwarenessUpdated.
struct PeerStates {
    std::map<quint32, std::string> byClient;
    void attach(SyncService &service)
    {
        service.onAwarenessUpdated = [this](const std::vector<AwarenessEntry> &entries) {
            for (const AwarenessEntry &e : entries)
                byClient[e.clientID] = e.stateJSON;
        };
    }
    std::string of(quint32 id) const
    {
        const auto it = byClient.find(id);
        return it == byClient.end() ? std::string() : it->second;
    }
};

class LocalServerRoom : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    LocalServer server;
};

} // namespace

TEST_F(LocalServerRoom, TwoClientsSyncDocumentAndPresence)
{
    const QString room = QStringLiteral("project-0a1b2c3d");
    const QString userA = QStringLiteral(R"({"id":"user_a","name":"Ann","initials":"AN"})");
    const QString userB = QStringLiteral(R"({"id":"user_b","name":"Bo","initials":"BO"})");

    SyncService a(room, server.wsUrl());
    SyncService b(room, server.wsUrl());
    a.authTokenProvider = fixedToken(server.memberToken(QStringLiteral("a@example.com"), room));
    b.authTokenProvider = fixedToken(server.memberToken(QStringLiteral("b@example.com"), room));
    a.onConnected = [&] { a.setLocalAwareness(userA); };
    b.onConnected = [&] { b.setLocalAwareness(userB, 1765540000.5); };
    PeerStates seenByA, seenByB;
    seenByA.attach(a);
    seenByB.attach(b);
    int updatesAtB = 0;
    b.onRemoteDocumentUpdated = [&] { ++updatesAtB; };

    // A holds a file before it meets the room: the server's step 1 must get it back in A's step 2.
    a.document().setMapValue("meta", "offline.txt", "{\"size\":1}");
    a.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(a); })) << a.connectionStatus().logText().toStdString();
    ASSERT_TRUE(waitFor([&] {
        SyncDocument onServer;
        onServer.applyUpdate(bytesOf(server.roomDocument(room)));
        return onServer.mapValue("meta", "offline.txt").has_value();
    }));

    // B joins and gets A's file through its own step 1, and each sees the other's presence.
    b.connect();
    ASSERT_TRUE(waitFor([&] { return b.document().mapValue("meta", "offline.txt").has_value(); }));
    EXPECT_GE(updatesAtB, 1);
    ASSERT_TRUE(waitFor([&] { return !seenByA.of(b.clientID()).empty() && !seenByB.of(a.clientID()).empty(); }));
    EXPECT_EQ(seenByB.of(a.clientID()), R"({"user":{"id":"user_a","name":"Ann","initials":"AN"}})");
    EXPECT_EQ(seenByA.of(b.clientID()),
              R"({"user":{"id":"user_b","name":"Bo","initials":"BO"},"lastEditAt":1765540000})");

    // A live edit travels as an update.
    const auto before = a.document().encodeStateVector();
    a.document().setMapValue("content", "live.txt", "hello");
    a.syncProtocol().sendUpdate(before);
    ASSERT_TRUE(
        waitFor([&] { return b.document().mapValue("content", "live.txt") == std::optional<std::string>("hello"); }));

    // An update that reaches the room from elsewhere reaches both.
    SyncDocument third;
    third.setMapValue("content", "third.txt", "3");
    server.injectUpdate(room, toQByteArray(third.encodeStateAsUpdate()));
    ASSERT_TRUE(waitFor([&] {
        return a.document().mapValue("content", "third.txt").has_value() &&
               b.document().mapValue("content", "third.txt").has_value();
    }));

    // B leaves: A sees B's state become null.
    b.disconnect();
    ASSERT_TRUE(waitFor([&] { return seenByA.of(b.clientID()) == "null"; }));
    EXPECT_TRUE(isConnected(a));
    a.disconnect();
}

TEST_F(LocalServerRoom, DroppedRoomReconnectsAndResyncs)
{
    const QString room = QStringLiteral("project-00000001");
    // Half of real time: the reconnect waits a second, long enough to change the room meanwhile.
    SyncService a(room, server.wsUrl(), {0.5});
    a.authTokenProvider = fixedToken(server.memberToken(QStringLiteral("a@example.com"), room));
    int opened = 0;
    int synced = 0;
    a.onConnected = [&] { ++opened; };
    QObject::connect(&a, &SyncService::syncStep2Received, [&] { ++synced; });
    a.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(a); }));
    // Connected is not yet synced: the room's step 2 marks the document complete, once per connection.
    ASSERT_TRUE(waitFor([&] { return synced == 1; }));
    EXPECT_TRUE(a.hasReceivedSyncStep2());

    // While A is away the room changes; the reconnect's step 1 brings the change in.
    LogCapture log;
    server.closeRoom(room);
    ASSERT_TRUE(waitFor([&] { return log.contains(QStringLiteral("Reconnecting in 2.0s (attempt 1/5)")); }));
    EXPECT_FALSE(a.hasReceivedSyncStep2());
    SyncDocument other;
    other.setMapValue("meta", "while-away.txt", "{}");
    server.injectUpdate(room, toQByteArray(other.encodeStateAsUpdate()));
    ASSERT_TRUE(waitFor([&] { return opened == 2 && a.document().mapValue("meta", "while-away.txt").has_value(); }));
    ASSERT_TRUE(waitFor([&] { return synced == 2; }));
    a.disconnect();
}

// A sender that goes on only while the socket has room (and waits for it to drain otherwise) holds a bounded part of
// its updates in the socket's buffer however far it outruns the server; when the connection drops meanwhile, what
// did not arrive goes with the next connection's sync.
TEST_F(LocalServerRoom, ASenderThatHoldsBackForAFullBufferOutrunsTheServerBoundedlyAndADropLosesNothing)
{
    const QString room = QStringLiteral("project-00000002");
    SyncService::Tuning tuning{0.5};
    tuning.maxUnsentBytes = 256 * 1024;
    SyncService a(room, server.wsUrl(), tuning);
    a.authTokenProvider = fixedToken(server.memberToken(QStringLiteral("a@example.com"), room));
    int drained = 0;
    QObject::connect(&a, &SyncService::sendBufferDrained, [&] { ++drained; });
    a.connect();
    ASSERT_TRUE(waitFor([&] { return a.hasReceivedSyncStep2(); }));

    const int batches = 20;
    const int filesPerBatch = 10;
    const qint64 batchBytes = filesPerBatch * 200000;
    for (int batch = 0; batch < batches; ++batch) {
        if (batch == batches / 2)
            ASSERT_TRUE(server.closeRoom(room));
        if (!a.canSendMore()) {
            const int before = drained;
            ASSERT_TRUE(waitFor([&] { return drained > before; }, 30000)) << "batch " << batch;
            ASSERT_TRUE(a.canSendMore());
        }
        std::vector<SyncDocument::Upsert> upserts;
        for (int file = 0; file < filesPerBatch; ++file) {
            const std::string key = "f" + std::to_string(batch) + "-" + std::to_string(file);
            upserts.push_back({key, "{}", std::string(200000, char('a' + file))});
        }
        a.syncProtocol().sendLocalUpdate(a.document().applyBatch("meta", "content", std::move(upserts), {}));
        if (a.webSocket())
            EXPECT_LE(a.webSocket()->bytesToWrite(), tuning.maxUnsentBytes + batchBytes + 4096)
                << "after batch " << batch;
    }

    ASSERT_TRUE(waitFor(
        [&] {
            SyncDocument onServer;
            onServer.applyUpdate(bytesOf(server.roomDocument(room)));
            return onServer.mapEntries("content").size() == size_t(batches * filesPerBatch);
        },
        60000));
    a.disconnect();
}

TEST_F(LocalServerRoom, RefusedUpgradesAndBadTokensEndInTheGiveUpError)
{
    LogCapture log;
    {
        const QString room = QStringLiteral("project-00000002");
        SyncService a(room, server.wsUrl(), {0.01});
        a.authTokenProvider = fixedToken(server.memberToken(QStringLiteral("a@example.com"), room));
        server.refuseUpgrades(6, 401);
        a.connect();
        ASSERT_TRUE(waitFor([&] { return a.connectionStatus().isError(); }, 20000));
        EXPECT_EQ(a.connectionStatus(), ConnectionStatus::error(QStringLiteral("Connection failed after 5 attempts")));
        EXPECT_EQ(log.count(QStringLiteral("HTTP upgrade rejected — status 401")), 6);
        a.disconnect();
    }
    {
        // The server checks the bearer token: a forged one never gets in.
        SyncService forged(QStringLiteral("project-00000002"), server.wsUrl(), {0.01});
        forged.authTokenProvider = fixedToken(QStringLiteral("not-a-session-token"));
        forged.connect();
        ASSERT_TRUE(waitFor([&] { return forged.connectionStatus().isError(); }, 20000));
        EXPECT_EQ(forged.connectionStatus(),
                  ConnectionStatus::error(QStringLiteral("Connection failed after 5 attempts")));
        forged.disconnect();
    }
}

TEST_F(LocalServerRoom, AMemberRemovedOrNeverAdmittedStopsForGoodWhileAProjectNotYetOnTheServerIsTriedAgain)
{
    const QString room = QStringLiteral("project-0000a0a0");
    const LocalServer::Session owner = server.memberSession(QStringLiteral("owner@example.com"), room);
    const LocalServer::Session member = server.memberSession(QStringLiteral("member@example.com"), room);
    const LocalServer::Session stranger = server.session(QStringLiteral("stranger@example.com"));
    ASSERT_FALSE(owner.jwt.isEmpty() || member.jwt.isEmpty() || stranger.jwt.isEmpty())
        << server.lastError().toStdString();
    const ConnectionStatus removed = ConnectionStatus::error(QStringLiteral("Removed from project"));

    // Removed while connected: dropped at once, and nothing is tried again.
    {
        SyncService a(room, server.wsUrl(), {0.01});
        a.authTokenProvider = fixedToken(member.jwt);
        int ended = 0;
        QObject::connect(&a, &SyncService::membershipEnded, [&] { ++ended; });
        a.connect();
        ASSERT_TRUE(waitFor([&] { return a.hasReceivedSyncStep2(); }, 10000));
        ASSERT_TRUE(server.removeMember(room, owner.jwt, member.userId)) << server.lastError().toStdString();
        ASSERT_TRUE(waitFor([&] { return a.connectionStatus() == removed; }, 10000))
            << a.connectionStatus().logText().toStdString();
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(a.isReconnectScheduled() || a.isRetryAfterGivingUpScheduled());
    }
    // Not a member (any more, or ever): refused at the upgrade, and the same.
    for (const QString &jwt : {member.jwt, stranger.jwt}) {
        SyncService a(room, server.wsUrl(), {0.01});
        a.authTokenProvider = fixedToken(jwt);
        int ended = 0;
        QObject::connect(&a, &SyncService::membershipEnded, [&] { ++ended; });
        a.connect();
        ASSERT_TRUE(waitFor([&] { return a.connectionStatus().isError(); }, 10000));
        EXPECT_EQ(a.connectionStatus(), removed);
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(a.isReconnectScheduled() || a.isRetryAfterGivingUpScheduled());
    }
    // A project whose creation has not reached the server yet: the room keeps trying, and gets in once it has.
    {
        const QString early = QStringLiteral("project-0000b0b0");
        SyncService a(early, server.wsUrl(), {0.05});
        a.authTokenProvider = fixedToken(owner.jwt);
        a.connect();
        ASSERT_TRUE(waitFor([&] { return a.reconnectAttempts() >= 2; }, 10000));
        EXPECT_FALSE(a.connectionStatus().isError());
        ASSERT_TRUE(server.joinRoom(early, owner.jwt));
        EXPECT_TRUE(waitFor([&] { return a.hasReceivedSyncStep2(); }, 20000));
    }
}
