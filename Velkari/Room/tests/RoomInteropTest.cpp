/*
 * Checks the client's wire frames against a Yjs peer. A scripted server records the binary frames
 * of one session, and each frame is written to its own file. A Node script run from the source
 * tree then decodes that folder and prints a JSON array with one object per frame. The test checks
 * frame 0 as sync step 1, frames 1 and 2 as this client's awareness state at clocks 1 and 2, and
 * frame 3 as its removal.
 */
#include "RoomTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

// The frames the client puts on the wire must read, in a Yjs peer, as step 1 and as the awareness states the
// sync manager's peers expect: {"user":{...}} with "lastEditAt" beside "user", then the client leaving.
TEST(RoomInterop, ClientFramesDecodeWithYProtocols)
{
    ScriptedRoomServer server;
    SyncService service(QStringLiteral("room"), server.url());
    // The name holds escaped quotes, so the decoded state shows that the JSON survives encoding
    // unchanged.
    const QString user = QStringLiteral(R"({"id":"user_1","name":"Ann \"Q\" Lee","initials":"AL"})");
    service.onConnected = [&] { service.setLocalAwareness(user); };
    service.connect();
    // These two frames are step 1 and the awareness sent from onConnected; waiting for both fixes
    // the order the later checks index by.
    ASSERT_TRUE(waitFor([&] { return !server.connections().empty() && server.last().binaryFrames.size() == 2; }));
    // Passing a time adds lastEditAt: 1765540000.75 must come back as the whole second 1765540000,
    // at clock 2.
    service.setLocalAwareness(user, 1765540000.75);
    // Leaving sends the fourth frame, the awareness update that removes this client.
    service.disconnect();
    ASSERT_TRUE(waitFor([&] { return server.last().disconnected; }));
    const std::vector<QByteArray> frames = server.last().binaryFrames;
    ASSERT_EQ(frames.size(), 4u);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (size_t i = 0; i < frames.size(); ++i) {
        // Files are named frame-0.bin to frame-3.bin by capture order; the script is given only
        // the folder.
        QFile file(dir.filePath(QStringLiteral("frame-%1.bin").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(frames[i]);
    }
    const QString source = qEnvironmentVariable("VELKARI_SOURCE_DIR");
    QProcess node;
    node.setWorkingDirectory(source);
    node.start(QStringLiteral("node"),
               {QDir(source).filePath(QStringLiteral("Velkari/Room/tests/decode_room_frames.mjs")), dir.path()});
    ASSERT_TRUE(node.waitForFinished(30000));
    ASSERT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
    const QJsonArray decoded = QJsonDocument::fromJson(node.readAllStandardOutput()).array();
    ASSERT_EQ(decoded.size(), 4);

    const QJsonObject step1 = decoded[0].toObject();
    EXPECT_EQ(step1[QStringLiteral("type")].toString(), QStringLiteral("sync"));
    EXPECT_EQ(step1[QStringLiteral("subtype")].toInt(), 0); // messageYjsSyncStep1, answered with a step 2
    EXPECT_GT(step1[QStringLiteral("replyBytes")].toInt(), 0);
    EXPECT_FALSE(step1[QStringLiteral("rest")].toBool());

    // The decoded states are keyed by the client id written as a decimal string.
    const QString id = QString::number(service.clientID());
    const QJsonObject expectedUser = QJsonDocument::fromJson(user.toUtf8()).object();
    const QJsonObject first = decoded[1].toObject()[QStringLiteral("states")].toObject()[id].toObject();
    EXPECT_EQ(first[QStringLiteral("clock")].toInt(), 1);
    EXPECT_EQ(first[QStringLiteral("state")].toObject(), (QJsonObject{{QStringLiteral("user"), expectedUser}}));

    const QJsonObject second = decoded[2].toObject()[QStringLiteral("states")].toObject()[id].toObject();
    EXPECT_EQ(second[QStringLiteral("clock")].toInt(), 2);
    EXPECT_EQ(second[QStringLiteral("state")].toObject(),
              (QJsonObject{{QStringLiteral("user"), expectedUser}, {QStringLiteral("lastEditAt"), 1765540000}}));

    const QJsonObject leaving = decoded[3].toObject();
    EXPECT_FALSE(leaving[QStringLiteral("states")].toObject().contains(id));
    // JSON numbers are doubles, so the removed id is compared as one.
    EXPECT_EQ(leaving[QStringLiteral("change")].toObject()[QStringLiteral("removed")].toArray(),
              (QJsonArray{double(service.clientID())}));
}
