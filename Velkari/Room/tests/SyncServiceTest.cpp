#include "RoomTestSupport.h"

#include <WebSocketDelegate.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QTest>
#include <QWebSocket>
#include <RoomSocket.h>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

using Kind = ConnectionStatus::Kind;

// Every delay a hundred times shorter: the back-off runs 20, 40, 80, 160 and 320 ms, the stable timer 50 ms.
constexpr double fast = 0.01;

bool isConnected(const SyncService &s)
{
    return s.connectionStatus().kind == Kind::connected;
}

struct Fixture {
    ScriptedRoomServer server;
    LogCapture log;
};

} // namespace

TEST(RoomURL, BuildsOnlySafeURLs)
{
    struct Case {
        const char *server;
        const char *room;
        const char *expected; // empty: refused
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8787", "project-0a1b2c3d", "ws://127.0.0.1:8787/parties/sync-room/project-0a1b2c3d"},
        {"ws://localhost:1", "A_b-9", "ws://localhost:1/parties/sync-room/A_b-9"},
        {"ws://[::1]:9", "r", "ws://[::1]:9/parties/sync-room/r"},
        {"wss://sync.example.com", "r", "wss://sync.example.com/parties/sync-room/r"},
        {"wss://sync.example.com/base/", "r", "wss://sync.example.com/base/parties/sync-room/r"},
        // The bearer token must not cross the network in clear text.
        {"ws://sync.example.com", "r", ""},
        {"ws://10.0.0.1:8787", "r", ""},
        {"http://127.0.0.1:8787", "r", ""},
        {"https://sync.example.com", "r", ""},
        {"wss://sync.example.com?x=1", "r", ""},
        {"wss://sync.example.com#f", "r", ""},
        {"wss://user:pw@sync.example.com", "r", ""},
        {"not a url", "r", ""},
        {"", "r", ""},
        // Room ids come from invite links: nothing but [A-Za-z0-9_-]{1,128} may reach the path.
        {"wss://sync.example.com", "", ""},
        {"wss://sync.example.com", "a/b", ""},
        {"wss://sync.example.com", "../admin", ""},
        {"wss://sync.example.com", "a?token=x", ""},
        {"wss://sync.example.com", "a#b", ""},
        {"wss://sync.example.com", "a%2Fb", ""},
        {"wss://sync.example.com", "a b", ""},
        {"wss://sync.example.com", "caf\xc3\xa9", ""},
        {"wss://sync.example.com", "line\nbreak", ""},
        {"wss://sync.example.com", "room\n", ""},
    };
    for (const Case &c : cases) {
        const auto url = SyncService::roomURL(QString::fromUtf8(c.server), QString::fromUtf8(c.room));
        if (*c.expected) {
            ASSERT_TRUE(url.has_value()) << c.server << " " << c.room;
            EXPECT_EQ(url->toString(QUrl::FullyEncoded).toStdString(), c.expected);
        } else {
            EXPECT_FALSE(url.has_value()) << c.server << " " << c.room << " -> " << url->toString().toStdString();
        }
    }
    EXPECT_TRUE(SyncService::isValidRoomName(QString(128, QLatin1Char('a'))));
    EXPECT_FALSE(SyncService::isValidRoomName(QString(129, QLatin1Char('a'))));
    EXPECT_FALSE(SyncService::isValidRoomName(QStringLiteral("room\n")));
}

TEST(SyncService, NewClientIsIdle)
{
    LogCapture log;
    SyncService service(QStringLiteral("room"), QStringLiteral("ws://127.0.0.1:1"));
    // Without a socket a frame is dropped quietly.
    service.sendMessage(Data{0, 2, 0});
    EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
    EXPECT_GE(service.clientID(), 1u);
    EXPECT_LE(service.clientID(), 4294967294u);
    EXPECT_EQ(service.awarenessClock(), 0u);
    EXPECT_EQ(service.reconnectAttempts(), 0);
    EXPECT_FALSE(service.isApplyingRemote());
    EXPECT_FALSE(service.currentAwarenessJSON().has_value());
    EXPECT_EQ(service.webSocket(), nullptr);
    EXPECT_EQ(service.wsDelegate(), nullptr);
    EXPECT_TRUE(log.lines().isEmpty()) << log.dump().toStdString();
}

TEST(SyncService, InvalidURLStopsWithoutSocketOrRetry)
{
    LogCapture log;
    ScriptedRoomServer server;
    for (const QString &room : {QStringLiteral("../x?y"), QString()}) {
        SyncService service(room, server.url(), {fast});
        service.connect();
        EXPECT_EQ(service.connectionStatus(), ConnectionStatus::error(QStringLiteral("Invalid URL")));
        EXPECT_EQ(service.webSocket(), nullptr);
        EXPECT_FALSE(service.isReconnectScheduled());
    }
    SyncService plain(QStringLiteral("room"), QStringLiteral("ws://sync.example.com"), {fast});
    plain.connect();
    EXPECT_EQ(plain.connectionStatus(), ConnectionStatus::error(QStringLiteral("Invalid URL")));
    // Credentials in the address are refused, and never logged.
    SyncService withPassword(QStringLiteral("room"), QStringLiteral("wss://ann:s3cret@sync.example.com"), {fast});
    withPassword.connect();
    EXPECT_EQ(withPassword.connectionStatus(), ConnectionStatus::error(QStringLiteral("Invalid URL")));
    EXPECT_TRUE(log.contains(QStringLiteral("Invalid URL: wss://sync.example.com/parties/sync-room/room")))
        << log.dump().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("s3cret")));
    EXPECT_EQ(log.count(QStringLiteral("Invalid URL: ")), 4) << log.dump().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Connecting to")));
    EXPECT_EQ(server.tcpConnectionCount(), 0);
}

TEST(SyncService, OpensWithBearerTokenSendsStepOneThenOwnerAwareness)
{
    Fixture f;
    const QString token = QStringLiteral("tok_ABCDEFGHIJKLMNOPQRSTUVWXYZ_secret");
    SyncService service(QStringLiteral("room-1"), f.server.url());
    service.authTokenProvider = fixedToken(token);
    QStringList events;
    QObject::connect(&service, &SyncService::connectionStatusChanged,
                     [&](const ConnectionStatus &s) { events.append(s.logText()); });
    service.onConnected = [&] {
        events.append(QStringLiteral("onConnected"));
        service.setLocalAwareness(QStringLiteral("{\"id\":\"u1\",\"name\":\"Ann\",\"initials\":\"AN\"}"));
    };
    service.connect();
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    ASSERT_TRUE(waitFor([&] { return f.server.last().binaryFrames.size() >= 2; }));

    auto &c = f.server.last();
    EXPECT_EQ(c.authorization, "Bearer " + token.toUtf8());
    EXPECT_EQ(c.path, QStringLiteral("/parties/sync-room/room-1"));
    EXPECT_EQ(events, QStringList({"connecting", "connected", "onConnected"}));
    // Step 1 with the (empty) document's state vector comes first, the owner's awareness state after it.
    EXPECT_EQ(c.binaryFrames[0], QByteArray::fromHex("00000100"));
    const auto entries = awarenessEntries(c.binaryFrames);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].clientID, service.clientID());
    EXPECT_EQ(entries[0].clock, 1u);
    EXPECT_EQ(entries[0].stateJSON, R"({"user":{"id":"u1","name":"Ann","initials":"AN"}})");

    EXPECT_EQ(f.log.count(QStringLiteral("connect() skipped — already connecting")), 1);
    EXPECT_TRUE(f.log.contains(QStringLiteral("[room-1] Connecting to ws://127.0.0.1:")));
    EXPECT_TRUE(f.log.contains(QStringLiteral("(attempt 1/5)")));
    EXPECT_TRUE(f.log.contains(QStringLiteral("[room-1] Auth token acquired (%1 characters)").arg(token.size())));
    EXPECT_TRUE(f.log.contains(QStringLiteral("[room-1] WebSocket opened")));
    // Not a single character of the credential reaches the log.
    EXPECT_FALSE(f.log.dump().contains(token.left(8))) << f.log.dump().toStdString();
    service.disconnect();
}

TEST(SyncService, HandsFramesToTheProtocolAndReportsAfterwards)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url());
    int documentReports = 0;
    std::vector<AwarenessEntry> seen;
    service.onRemoteDocumentUpdated = [&] { ++documentReports; };
    service.onAwarenessUpdated = [&](const std::vector<AwarenessEntry> &entries) {
        seen.insert(seen.end(), entries.begin(), entries.end());
    };
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    EXPECT_TRUE(f.log.contains(QStringLiteral("No auth token provider — connecting without auth")));
    EXPECT_TRUE(f.server.last().authorization.isEmpty());

    // A peer's document: one map entry, sent as an update.
    SyncDocument peer;
    peer.setMapValue("meta", "a.txt", "{}");
    const Data update = peer.encodeStateAsUpdate();
    auto *socket = f.server.last().socket.data();

    socket->sendBinaryMessage(toQByteArray(YjsMessageCoding::encodeUpdate(update)));
    socket->sendBinaryMessage(toQByteArray(YjsMessageCoding::encodeAwareness(7, 3, R"({"user":{"name":"P"}})")));
    // The server's own step 1: the client answers with step 2 holding what it has.
    socket->sendBinaryMessage(toQByteArray(YjsMessageCoding::encodeSyncStep1(Data{0})));
    ASSERT_TRUE(
        waitFor([&] { return documentReports == 1 && seen.size() == 1 && f.server.last().binaryFrames.size() >= 2; }));

    EXPECT_EQ(service.document().mapValue("meta", "a.txt"), std::optional<std::string>("{}"));
    EXPECT_EQ(seen[0], (AwarenessEntry{7, 3, R"({"user":{"name":"P"}})"}));
    const IncomingMessage reply = decodeFrame(f.server.last().binaryFrames[1]);
    ASSERT_EQ(reply.kind, IncomingMessage::Kind::syncStep2);
    SyncDocument check;
    check.applyUpdate(reply.payload);
    EXPECT_EQ(check.mapValue("meta", "a.txt"), std::optional<std::string>("{}"));
    service.disconnect();
}

TEST(SyncService, RefusedUpgradesBackOffAndGiveUpAfterFiveReconnects)
{
    Fixture f;
    f.server.refuseUpgrades(100, 401);
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.authTokenProvider = fixedToken(QStringLiteral("t"));
    QStringList trail;
    QObject::connect(&service, &SyncService::connectionStatusChanged,
                     [&](const ConnectionStatus &s) { trail.append(s.logText()); });
    service.connect();
    ASSERT_TRUE(waitFor([&] { return service.connectionStatus().isError(); }, 20000)) << f.log.dump().toStdString();

    EXPECT_EQ(service.connectionStatus(),
              ConnectionStatus::error(QStringLiteral("Connection failed after 5 attempts")));
    EXPECT_EQ(f.server.refusedCount(), 6);
    QStringList connects, reconnects;
    for (const QString &line : f.log.matching(QStringLiteral("Connecting to")))
        connects.append(line.mid(line.indexOf(QStringLiteral("(attempt"))));
    for (const QString &line : f.log.matching(QStringLiteral("Reconnecting in")))
        reconnects.append(line.mid(line.indexOf(QStringLiteral("Reconnecting"))));
    EXPECT_EQ(connects, QStringList({"(attempt 1/5)", "(attempt 2/5)", "(attempt 3/5)", "(attempt 4/5)",
                                     "(attempt 5/5)", "(attempt 6/5)"}));
    EXPECT_EQ(reconnects, QStringList({"Reconnecting in 2.0s (attempt 1/5)", "Reconnecting in 4.0s (attempt 2/5)",
                                       "Reconnecting in 8.0s (attempt 3/5)", "Reconnecting in 16.0s (attempt 4/5)",
                                       "Reconnecting in 32.0s (attempt 5/5)"}));
    EXPECT_EQ(f.log.count(QStringLiteral("[room] HTTP upgrade rejected — status 401")), 6);
    EXPECT_EQ(f.log.count(QStringLiteral("[room] Transport error: ")), 6);
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed (no close code, no reason) — was connecting")), 6);
    EXPECT_EQ(f.log.count(QStringLiteral("[room] Giving up after 5 attempts")), 1);
    // Observers see the drop to disconnected and then the error.
    ASSERT_GE(trail.size(), 2);
    EXPECT_EQ(trail.mid(trail.size() - 2),
              QStringList({"disconnected", "error(\"Connection failed after 5 attempts\")"}));
    EXPECT_FALSE(service.isReconnectScheduled());
    EXPECT_TRUE(service.isRetryAfterGivingUpScheduled());
    EXPECT_EQ(service.reconnectAttempts(), 5);

    service.disconnect();
    EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
    EXPECT_EQ(service.reconnectAttempts(), 0);
    EXPECT_EQ(service.webSocket(), nullptr);
    EXPECT_FALSE(service.isRetryAfterGivingUpScheduled());
}

// An outage that outlasts the back-off does not end syncing for the rest of the run: single attempts go on at a
// slow pace under the give-up status, and one comes at once when the network is reachable again.
TEST(SyncService, AfterGivingUpTheRoomIsTriedAgainSlowlyAndWhenTheNetworkReturns)
{
    struct Case {
        const char *name;
        bool networkReturns;
    };
    for (const Case &c : {Case{"slow retries", false}, Case{"network returns", true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Six refusals to give up; with the slow retries, one more fails before the server takes the room back.
        f.server.refuseUpgrades(c.networkReturns ? 6 : 7, 503);
        // The slow retry is made much slower than the back-off here, so only the network report can be quick.
        SyncService service(QStringLiteral("room"), f.server.url(), {c.networkReturns ? 1.0 : fast});
        if (c.networkReturns)
            service.handleNetworkReachable(); // nothing to retry yet: changes nothing
        EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
        if (c.networkReturns) {
            // Drive the back-off by hand: each report of a reachable network cuts the wait short.
            service.connect();
            ASSERT_TRUE(waitFor(
                [&] {
                    if (service.isReconnectScheduled())
                        service.handleNetworkReachable();
                    return service.connectionStatus().isError();
                },
                20000))
                << f.log.dump().toStdString();
            ASSERT_TRUE(service.isRetryAfterGivingUpScheduled());
            service.handleNetworkReachable();
            EXPECT_EQ(service.connectionStatus(), ConnectionStatus::connecting());
            ASSERT_TRUE(waitFor([&] { return isConnected(service); }, 5000)) << f.log.dump().toStdString();
            EXPECT_EQ(f.log.count(QStringLiteral("[room] Giving up after 5 attempts")), 1);
        } else {
            service.connect();
            ASSERT_TRUE(waitFor([&] { return service.connectionStatus().isError(); }, 20000))
                << f.log.dump().toStdString();
            EXPECT_EQ(service.connectionStatus(),
                      ConnectionStatus::error(QStringLiteral("Connection failed after 5 attempts")));
            ASSERT_TRUE(waitFor([&] { return isConnected(service); }, 20000)) << f.log.dump().toStdString();
            // The seventh attempt failed and gave up again at once; the eighth got through.
            EXPECT_EQ(f.server.refusedCount(), 7);
            EXPECT_EQ(f.log.count(QStringLiteral("[room] Giving up after 5 attempts")), 2);
            EXPECT_EQ(f.log.count(QStringLiteral("[room] Trying again in ")), 2);
            // A connection that lasts starts the next series of back-offs from the beginning.
            ASSERT_TRUE(waitFor([&] { return service.reconnectAttempts() == 0; }));
        }
        EXPECT_FALSE(service.isRetryAfterGivingUpScheduled());
        service.disconnect();
    }
}

TEST(SyncService, ConnectionThatLastedResetsTheCounterAndQuickDropsDoNot)
{
    Fixture f;
    // A tenth of real time: back-off 200 ms, 400 ms, ...; the stable timer 500 ms.
    SyncService service(QStringLiteral("room"), f.server.url(), {0.1});
    int closeRightAway = 2;
    f.server.onConnection = [&](ScriptedRoomServer::Connection &c) {
        if (closeRightAway-- > 0)
            c.socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("bye"));
    };
    service.connect();
    // Two connections dropped well within the stable period, then one that stays.
    ASSERT_TRUE(waitFor([&] { return f.log.contains(QStringLiteral("Connection stable")); }, 20000))
        << f.log.dump().toStdString();
    EXPECT_EQ(f.log.count(QStringLiteral("Reconnecting in 2.0s (attempt 1/5)")), 1);
    EXPECT_EQ(f.log.count(QStringLiteral("Reconnecting in 4.0s (attempt 2/5)")), 1);
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed (code=1000, bye) — was connected")), 2);
    EXPECT_EQ(service.reconnectAttempts(), 0);

    f.server.last().socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("later"));
    ASSERT_TRUE(waitFor([&] { return f.log.count(QStringLiteral("Reconnecting in")) == 3; }));
    EXPECT_TRUE(f.log.lines().last().contains(QStringLiteral("Reconnecting in 2.0s (attempt 1/5)")))
        << f.log.dump().toStdString();
    service.disconnect();
}

TEST(SyncService, DroppedConnectionIsHandledOnceAndReconnects)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    service.setLocalAwareness(QStringLiteral("{}"));
    ASSERT_TRUE(service.isAwarenessTimerActive());

    // A drop makes Qt report an error and then the disconnect: the first is handled, the second is a debug line.
    f.server.last().socket->abort();
    ASSERT_TRUE(waitFor([&] { return f.log.contains(QStringLiteral("Reconnecting in")); }));
    ASSERT_TRUE(waitFor([&] { return f.log.contains(QStringLiteral("handleClosed() ignored — already")); }));
    EXPECT_EQ(f.log.count(QStringLiteral("Transport error: ")), 1);
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed (no close code, no reason) — was connected")), 1);
    EXPECT_EQ(f.log.count(QStringLiteral("Reconnecting in 2.0s (attempt 1/5)")), 1);
    // The close stopped the timers and forgot the awareness state.
    EXPECT_FALSE(service.currentAwarenessJSON().has_value());
    EXPECT_FALSE(service.isAwarenessTimerActive());
    EXPECT_FALSE(service.isPingTimerActive());
    EXPECT_FALSE(service.isStableConnectionTimerActive());

    // The reconnect opens again and sends step 1 again, but no awareness until the owner sets one.
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && f.server.connections().size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return !f.server.last().binaryFrames.empty(); }));
    EXPECT_EQ(decodeFrame(f.server.last().binaryFrames[0]).kind, IncomingMessage::Kind::syncStep1);
    EXPECT_TRUE(awarenessEntries(f.server.last().binaryFrames).empty());
    service.disconnect();
}

// A server that refuses what the client sent closes with 1007 (unreadable) or 1008 (a limit): the room says why and
// cannot sync, and since the same data would be refused again, the back-off grows even across connections that
// lasted, up to giving up with the same reason.
TEST(SyncService, RefusalByTheServerIsAnErrorWithItsReasonAndBacksOff)
{
    for (const int code : {1007, 1008}) {
        Fixture f;
        // A tenth of real time: back-off 200 ms, 400 ms, ...; the stable timer 500 ms.
        SyncService service(QStringLiteral("room"), f.server.url(), {0.1});
        const QString reason = QStringLiteral("Unreadable sync message <b>");
        const QString shown = QStringLiteral("The server refused this project's changes: ") + reason;
        std::vector<ConnectionStatus> statuses;
        QObject::connect(&service, &SyncService::connectionStatusChanged,
                         [&] { statuses.push_back(service.connectionStatus()); });
        f.server.onConnection = [&](ScriptedRoomServer::Connection &c) {
            // Refused once the connection has lasted past the stable timer.
            QPointer<QWebSocket> socket = c.socket;
            QTimer::singleShot(700, socket,
                               [socket, code, reason] { socket->close(QWebSocketProtocol::CloseCode(code), reason); });
        };
        service.connect();
        ASSERT_TRUE(
            waitFor([&] { return f.log.contains(QStringLiteral("Reconnecting in 8.0s (attempt 3/5)")); }, 20000))
            << f.log.dump().toStdString();
        EXPECT_EQ(f.log.count(QStringLiteral("Reconnecting in 2.0s (attempt 1/5)")), 1) << f.log.dump().toStdString();
        EXPECT_EQ(f.log.count(QStringLiteral("Reconnecting in 4.0s (attempt 2/5)")), 1) << f.log.dump().toStdString();
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), ConnectionStatus::error(shown)), statuses.end());
        EXPECT_EQ(std::find(statuses.begin(), statuses.end(), ConnectionStatus::disconnected()), statuses.end());
        service.disconnect();
        EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
    }
}

// A refusal is the room's state from the refused connection until one on which what was sent is acknowledged: the
// reconnects in between are connecting and connected underneath but shown as the refusal, which is said once per
// refused connection. A connection that merely drops does not end it; a stop does.
TEST(SyncService, ARefusalLastsAcrossReconnectsUntilWhatWasSentIsAcknowledged)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    const QString reason = QStringLiteral("Too many clients in the room (more than 200000)");
    const QString shown = QStringLiteral("The server refused this project's changes: ") + reason;
    QStringList said;
    QObject::connect(&service, &SyncService::changesRefused, [&](const QString &message) { said.append(message); });
    // What the room shows, with whether the connection underneath is up.
    std::vector<std::pair<ConnectionStatus, bool>> seen;
    const auto record = [&] { seen.emplace_back(service.shownStatus(), isConnected(service)); };
    QObject::connect(&service, &SyncService::connectionStatusChanged, record);
    QObject::connect(&service, &SyncService::refusalChanged, record);
    // Connections 1 and 2 are refused, 3 drops, 4 lasts.
    f.server.onConnection = [&](ScriptedRoomServer::Connection &c) {
        QPointer<QWebSocket> socket = c.socket;
        const size_t n = f.server.connections().size();
        QTimer::singleShot(10, socket, [socket, n, reason] {
            if (n <= 2)
                socket->close(QWebSocketProtocol::CloseCode(1008), reason);
            else if (n == 3)
                socket->abort();
        });
    };
    service.connect();
    ASSERT_TRUE(waitFor([&] { return f.server.connections().size() == 4 && isConnected(service); }, 20000))
        << f.log.dump().toStdString();
    EXPECT_EQ(said, QStringList({shown, shown}));
    EXPECT_EQ(service.refusal(), shown);
    const auto refused = std::find_if(seen.begin(), seen.end(), [&](const auto &s) { return s.first.isError(); });
    ASSERT_NE(refused, seen.end());
    EXPECT_TRUE(std::any_of(refused, seen.end(), [](const auto &s) { return s.second; })) << "reconnected meanwhile";
    for (auto it = refused; it != seen.end(); ++it)
        EXPECT_EQ(it->first, ConnectionStatus::error(shown)) << it->first.logText().toStdString();

    // An update sent on this connection is acknowledged: the server takes this side's changes again.
    service.sendMessage(Data{0, 2, 2, 0, 0});
    ASSERT_TRUE(service.hasUnacknowledgedUpdates());
    EXPECT_TRUE(service.refusal());
    f.server.last().socket->sendBinaryMessage(QByteArray("\x00\x02\x02\x00\x00", 5));
    ASSERT_TRUE(waitFor([&] { return !service.refusal(); }));
    EXPECT_EQ(service.shownStatus(), ConnectionStatus::connected());
    EXPECT_EQ(said.size(), 2);

    // Refused again, then stopped: nothing of the refusal stays.
    f.server.last().socket->close(QWebSocketProtocol::CloseCode(1008), reason);
    ASSERT_TRUE(waitFor([&] { return service.refusal().has_value(); }));
    service.disconnect();
    EXPECT_FALSE(service.refusal());
    EXPECT_EQ(service.shownStatus(), ConnectionStatus::disconnected());
}

TEST(SyncService, CloseThenErrorOfOneSocketIsHandledOnce)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service); }));
    // The two reports of one failure, as the socket layer can deliver them back to back.
    WebSocketDelegate *delegate = service.wsDelegate();
    delegate->onClose(1000, QStringLiteral("done"));
    delegate->onError(QStringLiteral("connection reset"));
    ASSERT_TRUE(waitFor([&] { return f.log.contains(QStringLiteral("handleClosed() ignored")); }));
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed (code=1000, done) — was connected")), 1);
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed")), 1);
    EXPECT_EQ(f.log.count(QStringLiteral("handleClosed() ignored — already disconnected")), 1);
    EXPECT_EQ(f.log.count(QStringLiteral("Reconnecting in")), 1);
    service.disconnect();
}

TEST(SyncService, EventsOfAReplacedSocketAreIgnored)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service); }));
    const WebSocketDelegate::CloseCallback oldClose = service.wsDelegate()->onClose;
    const WebSocketDelegate::OpenCallback oldOpen = service.wsDelegate()->onOpen;
    f.server.last().socket->close();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && f.server.connections().size() == 2; }));
    RoomSocket *current = service.webSocket();

    // A late close of the first socket must not end the second connection.
    oldClose(1006, std::nullopt);
    oldOpen();
    ASSERT_TRUE(waitFor([&] { return f.log.count(QStringLiteral("belongs to a replaced socket")) == 2; }));
    EXPECT_TRUE(isConnected(service));
    EXPECT_EQ(service.webSocket(), current);
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed")), 1);
    service.disconnect();
}

TEST(SyncService, ReportOfACancelledSocketDoesNotEndTheNextAttempt)
{
    Fixture f;
    TokenGate gate;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.authTokenProvider = gate.provider(QStringLiteral("token"));
    service.connect();
    gate.release();
    ASSERT_TRUE(waitFor([&] { return isConnected(service); }));

    // A close report of the first socket is still queued when the owner starts over; the new attempt is waiting
    // for its token, so no newer socket exists yet to tell the report apart from.
    service.wsDelegate()->onClose(1006, std::nullopt);
    service.disconnect();
    service.connect();
    ASSERT_EQ(gate.asked, 2);
    ASSERT_TRUE(waitFor([&] {
        return f.log.contains(QStringLiteral("belongs to a replaced socket")) ||
               f.log.contains(QStringLiteral("WebSocket closed"));
    }));
    EXPECT_EQ(service.connectionStatus(), ConnectionStatus::connecting());
    EXPECT_FALSE(service.isReconnectScheduled());
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed")), 0) << f.log.dump().toStdString();

    gate.release();
    ASSERT_TRUE(waitFor([&] { return isConnected(service); }));
    EXPECT_EQ(service.reconnectAttempts(), 0);
    service.disconnect();
}

TEST(SyncService, TextFrameIsLoggedAndIgnored)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url());
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    const QString text = QString(100, QLatin1Char('a')) + QString(50, QLatin1Char('b'));
    f.server.last().socket->sendTextMessage(text);
    f.server.last().socket->sendTextMessage(QStringLiteral("forged\n[room] WebSocket opened"));
    // The cut counts characters as a reader sees them: the 100th may be an accented letter or an emoji that
    // takes several code units.
    const QString accented = QString(99, QLatin1Char('c')) + QStringLiteral("e\u0301");
    const QString emoji = QString(99, QLatin1Char('d')) + QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
    f.server.last().socket->sendTextMessage(accented + QStringLiteral("tail"));
    f.server.last().socket->sendTextMessage(emoji + QStringLiteral("tail"));
    ASSERT_TRUE(waitFor([&] { return f.log.count(QStringLiteral("Received unexpected text message")) == 4; }));
    const QStringList lines = f.log.matching(QStringLiteral("Received unexpected text message"));
    EXPECT_TRUE(
        lines[0].endsWith(QStringLiteral("Received unexpected text message: ") + QString(100, QLatin1Char('a'))));
    // A line break from the peer cannot start a line of its own.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("forged?[room] WebSocket opened")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(": ") + accented)) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(": ") + emoji)) << lines[3].toStdString();
    EXPECT_TRUE(isConnected(service));
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed")), 0);
    service.disconnect();
}

TEST(SyncService, OversizeFrameFailsTheConnectionAndReconnects)
{
    Fixture f;
    {
        SyncService defaults(QStringLiteral("room"), f.server.url());
        defaults.connect();
        ASSERT_TRUE(waitFor([&] { return isConnected(defaults); }));
        // The room comes in pieces: messages up to the bound both sides accept.
        EXPECT_EQ(defaults.webSocket()->maxAllowedIncomingMessageSize(), quint64(64) * 1024 * 1024);
        EXPECT_EQ(defaults.webSocket()->maxAllowedIncomingFrameSize(), quint64(64) * 1024 * 1024);
        defaults.disconnect();
    }
    SyncService service(QStringLiteral("room"), f.server.url(), {fast, SyncService::handshakeTimeout, 4096});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && f.server.connections().size() == 2; }));
    // A frame just under the limit passes; one over it ends the connection.
    f.server.last().socket->sendBinaryMessage(QByteArray(4000, '\x05'));
    f.server.last().socket->sendBinaryMessage(QByteArray(5000, '\x05'));
    ASSERT_TRUE(waitFor([&] { return f.log.contains(QStringLiteral("Reconnecting in 2.0s (attempt 1/5)")); }))
        << f.log.dump().toStdString();
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket closed (code=1009")), 1) << f.log.dump().toStdString();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && f.server.connections().size() == 3; }));
    service.disconnect();
}

TEST(SyncService, SilentServerHitsTheHandshakeTimeout)
{
    Fixture f;
    f.server.setSilent(true);
    SyncService service(QStringLiteral("room"), f.server.url(), {fast, 0.06});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return f.log.contains(QStringLiteral("Reconnecting in")); }));
    EXPECT_TRUE(f.log.contains(QStringLiteral("Transport error: The opening handshake timed out")));
    service.disconnect();
}

// A large update is handed to the socket at once but leaves it only as fast as the network takes it; until then the
// client says so, and says when it has gone.
TEST(SyncService, FramesStillInTheSocketBufferAreReportedUntilTheyHaveLeft)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service); })) << f.log.dump().toStdString();
    ASSERT_TRUE(waitFor([&] { return !service.hasUnsentFrames(); }));
    int changes = 0;
    QObject::connect(&service, &SyncService::hasUnsentFramesChanged, [&] { ++changes; });

    // Far more than the kernel takes in one go.
    service.sendMessage(Data(8 * 1024 * 1024, 0x7f));
    EXPECT_TRUE(service.hasUnsentFrames());
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(waitFor([&] { return !service.hasUnsentFrames(); }, 30000));
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(isConnected(service));
    service.disconnect();
}

// Sending returns at once however much waits in the socket; a sender learns from canSendMore() when to hold back
// and from sendBufferDrained() when to go on, also when the socket it waited for went away.
TEST(SyncService, AFullSendBufferHoldsSendersBackUntilItHasDrained)
{
    Fixture f;
    SyncService::Tuning tuning{fast};
    tuning.maxUnsentBytes = 1024 * 1024;
    SyncService service(QStringLiteral("room"), f.server.url(), tuning);
    EXPECT_TRUE(service.canSendMore()) << "no socket: nothing holds a sender back";
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !service.hasUnsentFrames(); }))
        << f.log.dump().toStdString();
    std::vector<qint64> leftAtDrained;
    QObject::connect(&service, &SyncService::sendBufferDrained,
                     [&] { leftAtDrained.push_back(service.webSocket() ? service.webSocket()->bytesToWrite() : -1); });

    // Far more than the kernel takes in one go.
    service.sendMessage(Data(32 * 1024 * 1024, 0x7f));
    EXPECT_FALSE(service.canSendMore());
    EXPECT_TRUE(leftAtDrained.empty());
    ASSERT_TRUE(waitFor([&] { return !leftAtDrained.empty(); }, 30000));
    EXPECT_LE(leftAtDrained[0], tuning.maxUnsentBytes / 4);
    EXPECT_TRUE(service.canSendMore());
    ASSERT_TRUE(waitFor([&] { return !service.hasUnsentFrames(); }, 30000));
    EXPECT_EQ(leftAtDrained.size(), 1u) << "once per filling, not once per write";

    // Filled some other way than through sendMessage: a sender told "no" still hears when to go on.
    service.webSocket()->sendBinaryMessage(QByteArray(32 * 1024 * 1024, 0x7e));
    ASSERT_FALSE(service.canSendMore());
    ASSERT_TRUE(waitFor([&] { return leftAtDrained.size() == 2; }, 30000));
    EXPECT_LE(leftAtDrained[1], tuning.maxUnsentBytes / 4);
    ASSERT_TRUE(waitFor([&] { return !service.hasUnsentFrames(); }, 30000));
    ASSERT_TRUE(waitFor([&] {
        return !f.server.last().binaryFrames.empty() &&
               f.server.last().binaryFrames.back() == QByteArray(32 * 1024 * 1024, 0x7e);
    }));

    // A socket that goes away while full wakes its waiter too, or the waiter would wait for good.
    service.sendMessage(Data(32 * 1024 * 1024, 0x7f));
    ASSERT_FALSE(service.canSendMore());
    service.disconnect();
    ASSERT_EQ(leftAtDrained.size(), 3u);
    EXPECT_EQ(leftAtDrained[2], -1);
    EXPECT_TRUE(service.canSendMore());
}

namespace {

// The sync steps 2 and updates among frames, in order.
std::vector<IncomingMessage> syncWrites(const std::vector<QByteArray> &frames)
{
    std::vector<IncomingMessage> out;
    for (const QByteArray &frame : frames) {
        IncomingMessage message = decodeFrame(frame);
        if (message.kind == IncomingMessage::Kind::syncStep2 || message.kind == IncomingMessage::Kind::syncUpdate)
            out.push_back(std::move(message));
    }
    return out;
}

const QByteArray acknowledgement = QByteArray::fromHex("0002020000");

} // namespace

// The answer to the server's step 1 goes in bounded pieces, updates first and the step 2 last, handed to the socket
// only as it drains; this side's own changes wait for its end. A connection that ends half-way drops its catch-up;
// the next connection's starts over.
TEST(SyncService, TheCatchUpGoesInPiecesAsTheSocketDrainsWithStep2Last)
{
    Fixture f;
    SyncService::Tuning tuning{fast};
    tuning.maxUnsentBytes = 1024 * 1024;
    tuning.pieceBytes = 512 * 1024;
    SyncService service(QStringLiteral("room"), f.server.url(), tuning);
    // More than the system's buffers of a loopback connection hold (its receive buffer grows up to 32 MiB here), so
    // that the catch-up has to wait for the socket however fast the server reads.
    const size_t valueBytes = 300 * 1024;
    std::vector<SyncDocument::Upsert> upserts;
    for (int k = 0; k < 200; ++k)
        upserts.push_back({"f" + std::to_string(k), "{}", std::string(valueBytes, char('a' + k % 26))});
    service.document().applyBatch("meta", "content", std::move(upserts), {});

    f.server.onConnection = [](ScriptedRoomServer::Connection &c) {
        c.socket->sendBinaryMessage(toQByteArray(YjsMessageCoding::encodeSyncStep1(Data{0x00})));
    };
    // The first time the full buffer drains, half-way through, the server drops the connection.
    bool pausedHalfWay = false;
    std::optional<bool> catchingUpOnceClosed;
    // This side's own changes wait until the whole answer is out.
    int localChangesAllowedWhileCatchingUp = 0;
    int catchUpsSent = 0;
    QObject::connect(&service, &SyncService::catchUpSent, [&] { ++catchUpsSent; });
    QObject::connect(&service, &SyncService::sendBufferDrained, [&] {
        if (service.syncProtocol().isCatchingUp() && service.canSendLocalChanges())
            ++localChangesAllowedWhileCatchingUp;
        if (!pausedHalfWay && service.syncProtocol().isCatchingUp() && f.server.connections().size() == 1) {
            pausedHalfWay = true;
            f.server.last().socket->abort();
        }
    });
    QObject::connect(&service, &SyncService::connectionStatusChanged, [&](const ConnectionStatus &status) {
        if (status.kind == Kind::disconnected && !catchingUpOnceClosed)
            catchingUpOnceClosed = service.syncProtocol().isCatchingUp();
    });
    service.connect();
    ASSERT_TRUE(waitFor(
        [&] {
            return f.server.connections().size() == 2 && !syncWrites(f.server.last().binaryFrames).empty() &&
                   syncWrites(f.server.last().binaryFrames).back().kind == IncomingMessage::Kind::syncStep2;
        },
        120000))
        << f.log.dump().toStdString();
    ASSERT_TRUE(pausedHalfWay) << "the catch-up never waited for the socket";
    EXPECT_EQ(catchingUpOnceClosed, std::optional<bool>(false));
    EXPECT_EQ(localChangesAllowedWhileCatchingUp, 0);
    ASSERT_TRUE(waitFor([&] { return catchUpsSent == 1; }));
    EXPECT_TRUE(service.canSendLocalChanges());
    for (const IncomingMessage &message : syncWrites(f.server.connections()[0]->binaryFrames))
        EXPECT_EQ(message.kind, IncomingMessage::Kind::syncUpdate) << "the dropped connection never got its step 2";

    const std::vector<IncomingMessage> writes = syncWrites(f.server.last().binaryFrames);
    SyncDocument onServer;
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].kind,
                  i + 1 < writes.size() ? IncomingMessage::Kind::syncUpdate : IncomingMessage::Kind::syncStep2);
        EXPECT_LT(writes[i].payload.size(), tuning.pieceBytes + valueBytes + 1024) << "message " << i;
        onServer.applyUpdate(writes[i].payload);
    }
    EXPECT_GT(writes.size(), 10u);
    EXPECT_EQ(onServer.encodeStateAsUpdate(), service.document().encodeStateAsUpdate());
    service.disconnect();
}

// Every step 2 and update sent waits for the server's acknowledgement (an empty update), one each, in order; what
// the server acknowledges never reaches the document, an acknowledgement too many is logged and ignored, and a new
// connection starts from none.
TEST(SyncService, AcknowledgementsClearTheUnacknowledgedCountInOrder)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    int documentReports = 0;
    service.onRemoteDocumentUpdated = [&] { ++documentReports; };
    std::vector<bool> changes;
    QObject::connect(&service, &SyncService::hasUnacknowledgedUpdatesChanged,
                     [&] { changes.push_back(service.hasUnacknowledgedUpdates()); });
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    EXPECT_FALSE(service.hasUnacknowledgedUpdates());

    for (int k = 0; k < 3; ++k)
        service.syncProtocol().sendLocalUpdate(
            service.document().applyBatch("meta", "content", {{"f" + std::to_string(k), "{}", "x"}}, {}));
    service.setLocalAwareness(QStringLiteral("{}"));
    service.syncProtocol().sendSyncStep1();
    // The server's step 1: its answer (one small step 2) is a write of its own.
    f.server.last().socket->sendBinaryMessage(toQByteArray(YjsMessageCoding::encodeSyncStep1(Data{0x00})));
    ASSERT_TRUE(waitFor([&] { return service.unacknowledgedUpdates() == 4; }));
    EXPECT_EQ(changes, std::vector<bool>{true});

    struct Step {
        int acknowledgements;
        qint64 left;
    };
    for (const Step step : {Step{1, 3}, Step{2, 1}, Step{1, 0}, Step{1, 0}}) {
        for (int k = 0; k < step.acknowledgements; ++k)
            f.server.last().socket->sendBinaryMessage(acknowledgement);
        ASSERT_TRUE(waitFor([&] { return service.unacknowledgedUpdates() == step.left; }));
    }
    ASSERT_TRUE(waitFor([&] { return f.log.contains(QStringLiteral("nothing left to acknowledge — ignored")); }));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(documentReports, 0);

    service.syncProtocol().sendLocalUpdate(service.document().applyBatch("meta", "content", {{"g", "{}", "y"}}, {}));
    EXPECT_TRUE(service.hasUnacknowledgedUpdates());
    f.server.last().socket->abort();
    ASSERT_TRUE(waitFor([&] { return !isConnected(service); }));
    EXPECT_FALSE(service.hasUnacknowledgedUpdates()) << "a new connection's catch-up sends again what is missing";
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
    service.disconnect();
}

// A room may arrive as several updates before its step 2: the connection counts as synced only once the step 2 has
// arrived, whatever came before it.
TEST(SyncService, ARoomInSeveralUpdatesIsSyncedOnlyWithItsStep2)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    int synced = 0;
    QObject::connect(&service, &SyncService::syncStep2Received, [&] { ++synced; });
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));

    SyncDocument room;
    for (int k = 0; k < 30; ++k)
        room.setMapValue("meta", "f" + std::to_string(k), std::string(200, 'r'));
    SyncDocument::DiffPieces pieces = room.encodeDiffPieces(Data{0x00}, 1024);
    std::vector<Data> all;
    while (std::optional<Data> piece = pieces.next())
        all.push_back(std::move(*piece));
    ASSERT_GT(all.size(), 2u);
    for (size_t i = 0; i + 1 < all.size(); ++i)
        f.server.last().socket->sendBinaryMessage(toQByteArray(YjsMessageCoding::encodeUpdate(all[i])));
    ASSERT_TRUE(waitFor([&] { return service.document().mapEntries("meta").size() > 5; }));
    QTest::qWait(50);
    EXPECT_FALSE(service.hasReceivedSyncStep2());
    EXPECT_EQ(synced, 0);

    f.server.last().socket->sendBinaryMessage(toQByteArray(YjsMessageCoding::encodeSyncStep2(all.back())));
    ASSERT_TRUE(waitFor([&] { return synced == 1; }));
    EXPECT_TRUE(service.hasReceivedSyncStep2());
    EXPECT_EQ(service.document().encodeStateAsUpdate(), room.encodeStateAsUpdate());
    service.disconnect();
}

TEST(SyncService, TimedOutHandshakeStaysOverAfterGivingUp)
{
    Fixture f;
    f.server.setSilent(true);
    SyncService service(QStringLiteral("room"), f.server.url(), {fast, 0.06});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return service.connectionStatus().isError(); }, 20000)) << f.log.dump().toStdString();
    EXPECT_EQ(f.log.count(QStringLiteral("Transport error: The opening handshake timed out")), 6);

    // The server wakes up and answers every upgrade it held, the last one included: none of them opens.
    f.server.answerHeldUpgrades();
    QTest::qWait(300);
    EXPECT_TRUE(f.server.connections().empty());
    EXPECT_FALSE(f.log.contains(QStringLiteral("handleOpened() ignored")));
    EXPECT_EQ(service.connectionStatus(),
              ConnectionStatus::error(QStringLiteral("Connection failed after 5 attempts")));
    service.disconnect();
}

TEST(SyncService, DisconnectWhileConnectedSendsNullStateThenGoingAway)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url());
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    service.setLocalAwareness(QStringLiteral("{\"name\":\"A\"}"));
    ASSERT_TRUE(waitFor([&] { return f.server.last().binaryFrames.size() == 2; }));

    service.disconnect();
    EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
    EXPECT_EQ(service.reconnectAttempts(), 0);
    EXPECT_EQ(service.webSocket(), nullptr);
    EXPECT_FALSE(service.isAwarenessTimerActive());
    EXPECT_FALSE(service.isPingTimerActive());
    EXPECT_FALSE(service.isStableConnectionTimerActive());
    EXPECT_FALSE(service.currentAwarenessJSON().has_value());
    ASSERT_TRUE(waitFor([&] { return f.server.last().disconnected; }));
    EXPECT_EQ(f.server.last().closeCodeReceived, 1001);
    const auto entries = awarenessEntries(f.server.last().binaryFrames);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (AwarenessEntry{service.clientID(), 2, "null"}));
    EXPECT_TRUE(f.log.contains(QStringLiteral("[room] Intentional disconnect (was connected)")));

    // Again, from disconnected: only the line.
    service.disconnect();
    EXPECT_TRUE(f.log.contains(QStringLiteral("[room] Intentional disconnect (was disconnected)")));
    EXPECT_EQ(service.awarenessClock(), 2u);
}

TEST(SyncService, DisconnectWhileConnectingSendsNothingAndWithdrawsTheReconnect)
{
    Fixture f;
    f.server.setSilent(true);
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return f.server.tcpConnectionCount() == 1; }));
    service.disconnect();
    EXPECT_EQ(service.awarenessClock(), 0u);
    EXPECT_TRUE(f.log.contains(QStringLiteral("Intentional disconnect (was connecting)")));

    // A reconnect that was pending when the owner let go does not bring the room back.
    f.server.setSilent(false);
    f.server.refuseUpgrades(1);
    service.connect();
    ASSERT_TRUE(waitFor([&] { return service.isReconnectScheduled(); }));
    service.disconnect();
    const int before = f.server.tcpConnectionCount();
    QTest::qWait(200);
    EXPECT_EQ(f.server.tcpConnectionCount(), before);
    EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
}

TEST(SyncService, TokenFailures)
{
    Fixture f;
    {
        // Not signed in: terminal.
        SyncService service(QStringLiteral("room"), f.server.url(), {fast});
        service.authTokenProvider = failingToken({true, QStringLiteral("Not signed in")});
        service.connect();
        ASSERT_TRUE(waitFor([&] { return service.connectionStatus().isError(); }));
        EXPECT_EQ(service.connectionStatus(), ConnectionStatus::error(QStringLiteral("Auth required")));
        EXPECT_EQ(service.reconnectAttempts(), 0);
        EXPECT_FALSE(service.isReconnectScheduled());
        EXPECT_TRUE(f.log.contains(QStringLiteral("[room] Auth token failed: Not signed in")));
    }
    {
        // Any other failure (no network while refreshing) goes through the back-off, and the next try works.
        SyncService service(QStringLiteral("room"), f.server.url(), {fast});
        int calls = 0;
        service.authTokenProvider = [&calls]() -> QCoro::Task<AuthTokenResult> {
            if (++calls == 1)
                co_return AuthTokenFailure{false, QStringLiteral("network down")};
            co_return QStringLiteral("token");
        };
        service.connect();
        ASSERT_TRUE(waitFor([&] { return isConnected(service); }));
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(f.log.contains(QStringLiteral("Auth token failed: network down")));
        EXPECT_EQ(f.log.count(QStringLiteral("Reconnecting in 2.0s (attempt 1/5)")), 1);
        service.disconnect();
    }
    {
        // A token that would break the request's header lines is never sent; like any passing failure it is
        // retried.
        SyncService service(QStringLiteral("room"), f.server.url(), {fast});
        service.authTokenProvider = fixedToken(QStringLiteral("abc\r\nX-Injected: 1"));
        const int connectionsBefore = f.server.tcpConnectionCount();
        service.connect();
        ASSERT_TRUE(waitFor([&] { return service.isReconnectScheduled(); }));
        EXPECT_EQ(f.server.tcpConnectionCount(), connectionsBefore);
        EXPECT_TRUE(f.log.contains(QStringLiteral("the token is not a single line of printable ASCII")));
        service.disconnect();
    }
    {
        // A provider that throws counts as a passing failure too.
        SyncService service(QStringLiteral("room"), f.server.url(), {fast});
        service.authTokenProvider = []() -> QCoro::Task<AuthTokenResult> {
            throw std::runtime_error("boom");
            co_return QString();
        };
        service.connect();
        ASSERT_TRUE(waitFor([&] { return service.isReconnectScheduled(); }));
        EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
        service.disconnect();
    }
}

TEST(SyncService, TokenArrivingAfterDisconnectOpensNothing)
{
    Fixture f;
    TokenGate gate;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.authTokenProvider = gate.provider(QStringLiteral("late"));
    service.connect();
    ASSERT_EQ(gate.asked, 1);
    service.disconnect();
    gate.release();
    QCoreApplication::processEvents();
    QTest::qWait(100);
    EXPECT_EQ(service.webSocket(), nullptr);
    EXPECT_EQ(f.server.tcpConnectionCount(), 0);
    EXPECT_EQ(service.connectionStatus(), ConnectionStatus::disconnected());
    EXPECT_TRUE(f.log.contains(QStringLiteral("Auth token answer ignored")));

    // And the client may go away while the provider is still busy.
    auto doomed = std::make_unique<SyncService>(QStringLiteral("room"), f.server.url(), SyncService::Tuning{fast});
    doomed->authTokenProvider = gate.provider(QStringLiteral("late"));
    doomed->connect();
    doomed.reset();
    gate.release();
    QTest::qWait(50);
    EXPECT_EQ(f.server.tcpConnectionCount(), 0);
}

TEST(SyncService, OpenEventOutsideConnectingIsIgnored)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url());
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    ASSERT_TRUE(waitFor([&] { return f.server.last().binaryFrames.size() == 1; }));
    service.wsDelegate()->onOpen();
    ASSERT_TRUE(waitFor([&] {
        return f.log.contains(QStringLiteral("handleOpened() ignored — status is connected, not .connecting"));
    }));
    QTest::qWait(50);
    EXPECT_EQ(f.server.last().binaryFrames.size(), 1u); // no second step 1
    EXPECT_EQ(f.log.count(QStringLiteral("WebSocket opened")), 1);
    service.disconnect();
}

TEST(Awareness, StateText)
{
    const QString user = QStringLiteral("{\"id\":\"u\",\"name\":\"N\",\"initials\":\"N\"}");
    struct Case {
        std::optional<double> editTime;
        const char *expected;
    };
    const Case cases[] = {
        {std::nullopt, R"({"user":{"id":"u","name":"N","initials":"N"}})"},
        {100.9, R"({"user":{"id":"u","name":"N","initials":"N"},"lastEditAt":100})"},
        {1765540000.0, R"({"user":{"id":"u","name":"N","initials":"N"},"lastEditAt":1765540000})"},
        {-1.5, R"({"user":{"id":"u","name":"N","initials":"N"},"lastEditAt":-1})"},
        {std::nan(""), R"({"user":{"id":"u","name":"N","initials":"N"}})"},
        {1e300, R"({"user":{"id":"u","name":"N","initials":"N"}})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SyncService::awarenessStateText(user, c.editTime).toStdString(), c.expected);
}

TEST(Awareness, ClockAndHeartbeatWhileConnected)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service) && !f.server.connections().empty(); }));
    service.setLocalAwareness(QStringLiteral("{\"name\":\"A\"}"), 100.9);
    // Heartbeats every 150 ms re-send the same state with a growing clock.
    ASSERT_TRUE(waitFor([&] { return awarenessEntries(f.server.last().binaryFrames).size() >= 3; }));
    const auto entries = awarenessEntries(f.server.last().binaryFrames);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].clock, i + 1);
        EXPECT_EQ(entries[i].clientID, service.clientID());
        EXPECT_EQ(entries[i].stateJSON, R"({"user":{"name":"A"},"lastEditAt":100})");
    }
    service.clearLocalAwareness();
    EXPECT_FALSE(service.isAwarenessTimerActive());
    EXPECT_FALSE(service.currentAwarenessJSON().has_value());
    const quint32 clock = service.awarenessClock();
    ASSERT_TRUE(waitFor([&] { return awarenessEntries(f.server.last().binaryFrames).back().stateJSON == "null"; }));
    EXPECT_EQ(awarenessEntries(f.server.last().binaryFrames).back().clock, clock);
    service.disconnect();
}

TEST(Awareness, KeptAndTickingWhileDisconnected)
{
    SyncService service(QStringLiteral("room"), QStringLiteral("ws://127.0.0.1:1"), {fast});
    // The clock moves before the state it stamps, so an observer of the state reads the state's own clock.
    QStringList changes;
    QObject::connect(&service, &SyncService::awarenessClockChanged,
                     [&] { changes.append(QStringLiteral("clock %1").arg(service.awarenessClock())); });
    QObject::connect(&service, &SyncService::currentAwarenessJSONChanged,
                     [&] { changes.append(QStringLiteral("state at %1").arg(service.awarenessClock())); });
    service.setLocalAwareness(QStringLiteral("{}"));
    EXPECT_EQ(changes, QStringList({"clock 1", "state at 1"}));
    EXPECT_EQ(service.awarenessClock(), 1u);
    EXPECT_EQ(service.currentAwarenessJSON(), std::optional<QString>(QStringLiteral("{\"user\":{}}")));
    EXPECT_TRUE(service.isAwarenessTimerActive());
    ASSERT_TRUE(waitFor([&] { return service.awarenessClock() >= 3; }));
    service.clearLocalAwareness();
    const quint32 clock = service.awarenessClock();
    QTest::qWait(400);
    EXPECT_EQ(service.awarenessClock(), clock);
}

TEST(SyncService, PingsTheServerWhileConnected)
{
    Fixture f;
    SyncService service(QStringLiteral("room"), f.server.url(), {fast});
    service.connect();
    ASSERT_TRUE(waitFor([&] { return isConnected(service); }));
    EXPECT_TRUE(service.isPingTimerActive());
    int pongs = 0;
    QObject::connect(service.webSocket(), &RoomSocket::pong, [&] { ++pongs; });
    // One ping every 250 ms.
    ASSERT_TRUE(waitFor([&] { return pongs >= 2; }));
    service.disconnect();
    EXPECT_FALSE(service.isPingTimerActive());
}
