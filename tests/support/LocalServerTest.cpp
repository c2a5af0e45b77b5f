/*
 * Checks the local server harness against a real server: the start-up values, session tokens, and
 * room behaviour over a WebSocket, including closing, refused upgrades, and documents that survive
 * a restart.
 */
#include "LocalServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QWebSocket>
#include <gtest/gtest.h>

using velkari::test::LocalServer;

namespace {

// Runs the event loop until `done` holds or 10 s pass.
template <typename Predicate> bool waitUntil(Predicate done)
{
    QElapsedTimer timer;
    timer.start();
    // Polls in 20 ms slices. done() is checked once more after the loop, so the result shows the
    // final state even when time ran out.
    while (!done() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// A Yjs v1 update from client 42 that sets "a.txt" to "hello" in the map "content".
const QByteArray kUpdate = QByteArray::fromHex("01012a00280107636f6e74656e7405612e74787401770568656c6c6f00");

} // namespace

TEST(LocalServer, StartsAndHandsOutSessionTokens)
{
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.httpUrl(), QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    EXPECT_EQ(server.wsUrl(), QStringLiteral("ws://127.0.0.1:%1").arg(server.port()));

    const QByteArray keyBody = server.publishableKey().mid(8).toLatin1();
    EXPECT_TRUE(server.publishableKey().startsWith(QStringLiteral("pk_test_")));
    EXPECT_EQ(QByteArray::fromBase64(keyBody), QStringLiteral("127.0.0.1:%1$").arg(server.port()).toLatin1());

    const LocalServer::Session first = server.session(QStringLiteral("ann@example.com"));
    // A JWT has three dot-separated parts, so exactly two dots.
    EXPECT_EQ(first.jwt.count(QLatin1Char('.')), 2) << server.lastError().toStdString();
    EXPECT_TRUE(first.userId.startsWith(QStringLiteral("user_")));
    // Asking again with the same address must give the same user, not create a second one.
    EXPECT_EQ(server.session(QStringLiteral("ann@example.com")).userId, first.userId);
    // A malformed address makes the hook fail, and session() returns empty.
    EXPECT_TRUE(server.sessionToken(QStringLiteral("not an address")).isEmpty());
}

TEST(LocalServer, RoomsAcceptTokensKeepInjectedUpdatesAcrossRestarts)
{
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const QString room = QStringLiteral("project-0a1b2c3d");
    // The update goes in over HTTP before any client connects; the document read back must hold
    // the bytes of "hello".
    ASSERT_TRUE(server.injectUpdate(room, kUpdate)) << server.lastError().toStdString();
    EXPECT_TRUE(server.roomDocument(room).contains("hello"));

    // A socket with a token receives the server's sync step 1 first (message 0, sync step 1 = 0).
    QWebSocket socket;
    QByteArray firstMessage;
    // Only the first binary message is kept; later ones are ignored.
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [&](const QByteArray &message) {
        if (firstMessage.isEmpty())
            firstMessage = message;
    });
    QNetworkRequest request(QUrl(server.wsUrl() + QStringLiteral("/parties/sync-room/") + room));
    // A member token is needed because rooms admit only members of their project. This call
    // creates the project for bo's user.
    const QString token = server.memberToken(QStringLiteral("bo@example.com"), room);
    ASSERT_FALSE(token.isEmpty()) << server.lastError().toStdString();
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    socket.open(request);
    ASSERT_TRUE(waitUntil([&] { return !firstMessage.isEmpty(); })) << server.log().toStdString();
    EXPECT_EQ(firstMessage.left(2), QByteArray::fromHex("0000"));

    ASSERT_TRUE(server.closeRoom(room));
    // Closing the room must drop the connected socket.
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));

    // Exactly the next upgrade is refused with 503; the same request is reused so only the refusal
    // differs.
    ASSERT_TRUE(server.refuseUpgrades(1, 503));
    QWebSocket refused;
    bool failed = false;
    QObject::connect(&refused, &QWebSocket::disconnected, [&] { failed = true; });
    refused.open(request);
    ASSERT_TRUE(waitUntil([&] { return failed; }));
    EXPECT_TRUE(refused.errorString().contains(QStringLiteral("503"))) << refused.errorString().toStdString();

    // Stopping and starting reuses the data folder, so the injected content must still be in the
    // room.
    server.stop();
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    EXPECT_TRUE(server.roomDocument(room).contains("hello"));
}
