// Real peers (velkari-peer processes) syncing real folders through the local server, plus JavaScript clients of
// the same room. Waits are on conditions with generous limits; how fast things go is measured in bench/sync.

#include "LocalServer.h"
#include "PeerHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace velkari::e2e;
using velkari::test::LocalServer;

namespace {

constexpr qint64 uploadLimit = 25'165'824;
constexpr int propagationTimeoutMs = 30000;

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(generator.generate());
    // Never valid UTF-8, so the file travels as base64.
    if (size > 0)
        bytes[0] = char(0xFF);
    return bytes;
}

class SyncEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (nodeExecutable().isEmpty())
            GTEST_SKIP() << "node is not installed";
        ASSERT_TRUE(base_.isValid());
        ASSERT_TRUE(server_.start()) << server_.lastError().toStdString();
        room_ = QStringLiteral("project-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    }

    // Every peer stops cleanly on SIGTERM; in a sanitizer build this is also where its reports surface.
    void TearDown() override
    {
        for (const auto &peer : peers_) {
            if (!peer->process().isRunning() && peer->process().exitCode() == -1 && peer->process().events().isEmpty())
                continue; // never started
            EXPECT_TRUE(peer->stop()) << peer->spec().key.toStdString();
            // Programs read the peer's standard output as events: nothing else may appear there.
            EXPECT_EQ(peer->process().strayOutput(), QStringList()) << peer->spec().key.toStdString();
            EXPECT_EQ(peer->process().exitCode(), 0) << peer->spec().key.toStdString() << "\n"
                                                     << peer->process().recentOutput().toStdString();
        }
    }

    Peer &addPeer(const QString &key, const QString &displayName)
    {
        peers_.push_back(std::make_unique<Peer>(
            PeerSpec{key, displayName, key + QStringLiteral("@example.com"), QStringLiteral("pw-") + key + "-2026"},
            base_.path()));
        return *peers_.back();
    }

    // A peer that ended on its own, with the status its test checked: left out of the clean stop at the end.
    void forget(Peer &peer)
    {
        std::erase_if(peers_, [&](const std::unique_ptr<Peer> &p) { return p.get() == &peer; });
    }

    void startPeer(Peer &peer, int timeoutMs = 60000)
    {
        ASSERT_TRUE(peer.start(server_.wsUrl(), server_.publishableKey(), room_));
        ASSERT_TRUE(peer.waitForInitialSync(timeoutMs)) << peer.process().recentOutput().toStdString();
    }

    // Waits until the folder holds exactly `expected` (hidden files aside).
    ::testing::AssertionResult reaches(Peer &peer, const QMap<QString, QByteArray> &expected,
                                       int timeoutMs = propagationTimeoutMs)
    {
        if (waitUntil([&] { return readTree(peer.folder()) == expected; }, timeoutMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << peer.spec().key.toStdString() << ": "
                                             << treeDifference(expected, readTree(peer.folder())).toStdString() << "\n"
                                             << peer.process().recentOutput().toStdString();
    }

    // A change on `from` that must reach `to`: once it has, everything `from` did before it has been handled too.
    void barrier(Peer &from, Peer &to, const QString &name, int timeoutMs = propagationTimeoutMs)
    {
        ASSERT_TRUE(saveFile(from.path(name), name.toUtf8()));
        ASSERT_TRUE(waitUntil([&] { return readFile(to.path(name)) == name.toUtf8(); }, timeoutMs))
            << to.process().recentOutput().toStdString();
    }

    QMap<QString, QMap<QString, int>> writers()
    {
        QString error;
        auto result = roomWriters(server_.httpUrl(), room_, &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return result;
    }

    // The one client id that wrote `key`, which must have been written by one client only.
    static QString soleWriter(const QMap<QString, QMap<QString, int>> &writers, const QString &key)
    {
        const auto counts = writers.value(key);
        return counts.size() == 1 ? counts.firstKey() : QString();
    }

    // The files the server stored the room in.
    QStringList roomFiles() const
    {
        return QDir(server_.dataDir() + QStringLiteral("/rooms"))
            .entryList({room_ + QStringLiteral(".*")}, QDir::Files);
    }

    // Stops the server, keeps a copy of the room as it stored it in `backup` and starts it again at the same address.
    void backUpRoom(const QTemporaryDir &backup)
    {
        const QStringList samePort = {QStringLiteral("--port"), QString::number(server_.port())};
        server_.stop();
        const QDir rooms(server_.dataDir() + QStringLiteral("/rooms"));
        ASSERT_FALSE(roomFiles().isEmpty());
        for (const QString &name : roomFiles())
            ASSERT_TRUE(QFile::copy(rooms.filePath(name), backup.filePath(name)));
        ASSERT_TRUE(server_.start(samePort)) << server_.lastError().toStdString();
    }

    // Puts the room back as `backup` holds it, the server stopped meanwhile: what came after the copy is lost.
    void putRoomBack(const QTemporaryDir &backup)
    {
        const QStringList samePort = {QStringLiteral("--port"), QString::number(server_.port())};
        server_.stop();
        const QDir rooms(server_.dataDir() + QStringLiteral("/rooms"));
        for (const QString &name : roomFiles())
            ASSERT_TRUE(QFile::remove(rooms.filePath(name)));
        for (const QString &name : QDir(backup.path()).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(backup.filePath(name), rooms.filePath(name)));
        ASSERT_TRUE(server_.start(samePort)) << server_.lastError().toStdString();
    }

    // How many values the room's writers wrote under a "meta" key, all of them together.
    int writesOf(const QString &key)
    {
        int total = 0;
        for (const int count : roomWriters(server_.httpUrl(), room_).value(key))
            total += count;
        return total;
    }

    QTemporaryDir base_;
    LocalServer server_;
    QString room_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

// Whether the peer reported a conflict on the path in its output.
bool hasConflict(Peer &peer, const QString &path)
{
    return peer.process().waitForEvent(
        [&](const QJsonObject &event) {
            return event.value(QLatin1String("event")).toString() == QLatin1String("conflict") &&
                   event.value(QLatin1String("path")).toString() == path;
        },
        propagationTimeoutMs);
}

// Files and removals the peer has sent, from its "Pushed N updates, M removals" lines.
int pushedChanges(Peer &peer)
{
    static const QRegularExpression pushed(QStringLiteral("Pushed (\\d+) updates, (\\d+) removals"));
    int total = 0;
    for (const QString &line : peer.process().logLines()) {
        const QRegularExpressionMatch match = pushed.match(line);
        if (match.hasMatch())
            total += match.captured(1).toInt() + match.captured(2).toInt();
    }
    return total;
}

// The files a first folder offers, and the ones that must stay home.
struct FirstFolder {
    QMap<QString, QByteArray> synced;
    QMap<QString, QByteArray> local;

    static FirstFolder make()
    {
        FirstFolder folder;
        folder.synced = {
            {"readme.md", "# Project\n\nplain text, ünïcödé\n"},
            {"empty.txt", ""},
            {"assets/logo.bin", randomBytes(70'000, 7)},
            {"docs/a/b/deep.txt", "three levels down"},
            {"looks-encoded.txt", "base64:aGVsbG8="},
        };
        folder.local = {
            {".env", "SECRET=1"},
            {".hidden/inside.txt", "hidden folder"},
            {"docs/.draft.md", "hidden file in a folder"},
            {"node_modules/dep/index.js", "ignored by default"},
            {"build/out.o", "ignored by default"},
            {".syncignore", "*.log\n"},
            {"debug.log", "ignored by the folder's rule"},
        };
        return folder;
    }

    void writeInto(const QString &root) const
    {
        for (auto it = synced.begin(); it != synced.end(); ++it)
            writeFile(root + "/" + it.key(), it.value());
        for (auto it = local.begin(); it != local.end(); ++it)
            writeFile(root + "/" + it.key(), it.value());
    }
};

TEST_F(SyncEndToEnd, NewRoomTakesTheFirstFolderAndAnEmptyPeerReceivesItByteForByte)
{
    const FirstFolder first = FirstFolder::make();
    Peer &alice = addPeer("alice", "Alice");
    first.writeInto(alice.folder());
    startPeer(alice);

    const auto uploaded = writers();
    EXPECT_EQ(QStringList(uploaded.keys()), QStringList(first.synced.keys()));

    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    EXPECT_TRUE(reaches(bob, first.synced));
    // Nothing hidden or ignored travelled.
    EXPECT_EQ(readTree(bob.folder(), true), first.synced);

    // Nothing bob wrote while receiving was sent back: every file still has alice as its only writer.
    barrier(bob, alice, "after-receive.txt");
    const auto after = writers();
    const QString aliceID = soleWriter(after, "readme.md");
    ASSERT_FALSE(aliceID.isEmpty());
    for (const QString &key : first.synced.keys())
        EXPECT_EQ(after.value(key), (QMap<QString, int>{{aliceID, 1}})) << key.toStdString();

    // Alice's own hidden and ignored files are untouched, and nobody trashed anything.
    EXPECT_EQ(readTree(alice.folder(), true), [&] {
        auto all = first.synced;
        all.insert(first.local);
        all.insert("after-receive.txt", "after-receive.txt");
        return all;
    }());
    EXPECT_TRUE(alice.trashedContents().isEmpty());
    EXPECT_TRUE(bob.trashedContents().isEmpty());
}

TEST_F(SyncEndToEnd, SecondPeerWithItsOwnFilesMergesAndLosesNothing)
{
    const qint64 hourAgo = QDateTime::currentSecsSinceEpoch() - 3600;
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("same.txt"), "same on both");
    writeFile(alice.path("older-at-bob.txt"), "alice's newer text");
    writeFile(alice.path("newer-at-bob.txt"), "alice's older text");
    setModifiedTime(alice.path("newer-at-bob.txt"), hourAgo);
    writeFile(alice.path("alice-only.txt"), "only alice");
    startPeer(alice);

    Peer &bob = addPeer("bob", "Bob");
    writeFile(bob.path("same.txt"), "same on both");
    writeFile(bob.path("older-at-bob.txt"), "bob's older text");
    setModifiedTime(bob.path("older-at-bob.txt"), hourAgo);
    writeFile(bob.path("newer-at-bob.txt"), "bob's newer text");
    writeFile(bob.path("sub/bob-only.txt"), "only bob");
    startPeer(bob);

    const QMap<QString, QByteArray> merged = {
        {"same.txt", "same on both"},
        {"older-at-bob.txt", "alice's newer text"},
        {"newer-at-bob.txt", "bob's newer text"},
        {"alice-only.txt", "only alice"},
        {"sub/bob-only.txt", "only bob"},
    };
    EXPECT_TRUE(reaches(bob, merged));
    EXPECT_TRUE(reaches(alice, merged));

    // Bob's older version lost to alice's, so it went to his Trash rather than being overwritten; nothing else of
    // his was removed. Alice's older version lost to bob's newer one, which was written without knowing it: bob
    // keeps a copy of it, and alice, seeing a concurrent write, keeps her own.
    QList<QByteArray> bobs = bob.trashedContents();
    std::sort(bobs.begin(), bobs.end());
    EXPECT_EQ(bobs, (QList<QByteArray>{"alice's older text", "bob's older text"}));
    EXPECT_TRUE(waitUntil([&] { return alice.trashedContents() == QList<QByteArray>{"alice's older text"}; },
                          propagationTimeoutMs));
    EXPECT_TRUE(hasConflict(alice, "newer-at-bob.txt"));
}

TEST_F(SyncEndToEnd, EditsCreationsAndDeletionsTravelBothWaysWithoutEcho)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("alice-edits.txt"), "version 1");
    writeFile(alice.path("bob-deletes.txt"), "doomed");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    QMap<QString, QByteArray> expected = {{"alice-edits.txt", "version 1"}, {"bob-deletes.txt", "doomed"}};
    ASSERT_TRUE(reaches(bob, expected));

    ASSERT_TRUE(saveFile(alice.path("alice-edits.txt"), "version 2 from alice"));
    expected["alice-edits.txt"] = "version 2 from alice";
    EXPECT_TRUE(reaches(bob, expected));

    ASSERT_TRUE(saveFile(bob.path("new/dir/bob-made.txt"), "made by bob"));
    expected["new/dir/bob-made.txt"] = "made by bob";
    EXPECT_TRUE(reaches(alice, expected));

    ASSERT_TRUE(QFile::remove(bob.path("bob-deletes.txt")));
    expected.remove("bob-deletes.txt");
    EXPECT_TRUE(reaches(alice, expected));

    ASSERT_TRUE(saveFile(alice.path("alice-made.bin"), randomBytes(5000, 3)));
    expected["alice-made.bin"] = randomBytes(5000, 3);
    EXPECT_TRUE(reaches(bob, expected));

    ASSERT_TRUE(QFile::remove(alice.path("alice-made.bin")));
    expected.remove("alice-made.bin");
    EXPECT_TRUE(reaches(bob, expected));

    // Let each side finish whatever its last remote write may still cause, then read who wrote what.
    barrier(alice, bob, "end-a.txt");
    barrier(bob, alice, "end-b.txt");
    expected["end-a.txt"] = "end-a.txt";
    expected["end-b.txt"] = "end-b.txt";
    EXPECT_TRUE(reaches(alice, expected));
    EXPECT_TRUE(reaches(bob, expected));

    const auto room = writers();
    const QString aliceID = soleWriter(room, "end-a.txt");
    const QString bobID = soleWriter(room, "end-b.txt");
    ASSERT_FALSE(aliceID.isEmpty());
    ASSERT_FALSE(bobID.isEmpty());
    ASSERT_NE(aliceID, bobID);
    EXPECT_EQ(soleWriter(room, "alice-edits.txt"), aliceID) << "bob echoed alice's edit";
    EXPECT_EQ(soleWriter(room, "new/dir/bob-made.txt"), bobID) << "alice echoed bob's file";
    EXPECT_EQ(soleWriter(room, "alice-made.bin"), aliceID) << "bob echoed alice's file";
    // A remote deletion goes to the Trash of the peer that had the file.
    EXPECT_EQ(alice.trashedContents(), QList<QByteArray>{"doomed"});
    EXPECT_EQ(bob.trashedContents(), QList<QByteArray>{randomBytes(5000, 3)});
}

TEST_F(SyncEndToEnd, EditsMadeWhileCutOffSurviveTheReconnect)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("shared.txt"), "before the cut");
    writeFile(alice.path("alice-offline.txt"), "before the cut");
    writeFile(alice.path("untouched.txt"), "untouched");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    QMap<QString, QByteArray> expected = {
        {"shared.txt", "before the cut"}, {"alice-offline.txt", "before the cut"}, {"untouched.txt", "untouched"}};
    ASSERT_TRUE(reaches(bob, expected));
    ASSERT_TRUE(bob.waitForHealth("upToDate"));

    // Keep both out of the room while they edit.
    ASSERT_TRUE(server_.refuseUpgrades(1000, 503));
    ASSERT_TRUE(server_.closeRoom(room_));
    ASSERT_TRUE(waitUntil([&] { return bob.health() != "upToDate" && alice.health() != "upToDate"; }))
        << bob.process().recentOutput().toStdString();

    const int bobChanges = bob.process().countLog("[FileCoordinator]");
    const int aliceChanges = alice.process().countLog("[FileCoordinator]");
    ASSERT_TRUE(saveFile(bob.path("shared.txt"), "edited by bob while offline"));
    ASSERT_TRUE(saveFile(bob.path("bob-offline-new.txt"), "created offline"));
    ASSERT_TRUE(saveFile(alice.path("alice-offline.txt"), "edited by alice while offline"));
    ASSERT_TRUE(waitUntil([&] { return bob.process().countLog("[FileCoordinator]") >= bobChanges + 1; }));
    ASSERT_TRUE(waitUntil([&] { return alice.process().countLog("[FileCoordinator]") > aliceChanges; }));

    ASSERT_TRUE(server_.refuseUpgrades(0, 503));
    expected["shared.txt"] = "edited by bob while offline";
    expected["bob-offline-new.txt"] = "created offline";
    expected["alice-offline.txt"] = "edited by alice while offline";
    EXPECT_TRUE(reaches(alice, expected, 60000));
    EXPECT_TRUE(reaches(bob, expected, 60000));
    EXPECT_TRUE(alice.trashedContents().isEmpty());
    EXPECT_TRUE(bob.trashedContents().isEmpty());
}

TEST_F(SyncEndToEnd, ARestartedPeerCatchesUpWithWhatChangedWhileItWasStopped)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("keep.txt"), "keep");
    writeFile(alice.path("alice-deletes.txt"), "deleted while bob is away");
    writeFile(alice.path("alice-edits.txt"), "first");
    writeFile(alice.path("bob-edits.txt"), "first");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    QMap<QString, QByteArray> expected = {{"keep.txt", "keep"},
                                          {"alice-deletes.txt", "deleted while bob is away"},
                                          {"alice-edits.txt", "first"},
                                          {"bob-edits.txt", "first"}};
    ASSERT_TRUE(reaches(bob, expected));
    ASSERT_TRUE(bob.waitForHealth("upToDate"));
    ASSERT_TRUE(bob.stop());

    const int pushes = pushedChanges(alice);
    ASSERT_TRUE(QFile::remove(alice.path("alice-deletes.txt")));
    ASSERT_TRUE(saveFile(alice.path("alice-edits.txt"), "second, by alice"));
    ASSERT_TRUE(waitUntil([&] { return pushedChanges(alice) >= pushes + 2; }))
        << alice.process().recentOutput().toStdString();
    ASSERT_TRUE(saveFile(bob.path("bob-edits.txt"), "second, by bob while stopped"));
    ASSERT_TRUE(saveFile(bob.path("bob-new.txt"), "made while stopped"));

    // Same data folder: the store, the journal and the session come back.
    startPeer(bob);
    EXPECT_TRUE(bob.process().countLog("Attempting sign-in") == 0) << "the session was not kept";
    expected.remove("alice-deletes.txt");
    expected["alice-edits.txt"] = "second, by alice";
    expected["bob-edits.txt"] = "second, by bob while stopped";
    expected["bob-new.txt"] = "made while stopped";
    EXPECT_TRUE(reaches(bob, expected));
    EXPECT_TRUE(reaches(alice, expected));
    // The file alice deleted was unchanged at bob's: it went to his Trash.
    EXPECT_EQ(bob.trashedContents(), QList<QByteArray>{"deleted while bob is away"});
}

// A peer started again on its data folder goes on writing under the client id of its first run: the room gains a
// client per peer and project, not one per run.
TEST_F(SyncEndToEnd, APeerStartedAgainOnItsDataFolderStaysOneClientOfTheRoom)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("first.txt"), "first run");
    startPeer(alice);
    ASSERT_TRUE(alice.waitForHealth("upToDate")) << alice.process().recentOutput().toStdString();
    ASSERT_TRUE(alice.stop());

    writeFile(alice.path("while-stopped.txt"), "written while stopped");
    startPeer(alice);
    ASSERT_TRUE(saveFile(alice.path("second.txt"), "second run"));
    int clients = 0;
    QMap<QString, QMap<QString, int>> written;
    ASSERT_TRUE(waitUntil(
        [&] {
            written = roomWriters(server_.httpUrl(), room_, nullptr, &clients);
            return written.contains("second.txt");
        },
        propagationTimeoutMs))
        << alice.process().recentOutput().toStdString();
    EXPECT_EQ(clients, 1);
    for (const char *name : {"first.txt", "while-stopped.txt", "second.txt"})
        EXPECT_EQ(soleWriter(written, name).toStdString(), soleWriter(written, "first.txt").toStdString()) << name;
    EXPECT_EQ(alice.process().countLog("taken up again"), 1) << alice.process().recentOutput().toStdString();
}

// While the server refuses what a peer sends, the peer says so once per refused connection, keeps its health at
// "error" and reports nothing synced, however its connections come and go; once a connection has what it sent
// acknowledged it is synced and in sync again.
TEST_F(SyncEndToEnd, ChangesTheServerRefusesAreSaidAsRefusedUntilItTakesThemAgain)
{
    Peer &alice = addPeer("alice", "Alice");
    startPeer(alice);
    ASSERT_TRUE(alice.waitForHealth("upToDate")) << alice.process().recentOutput().toStdString();
    const QString reason = QStringLiteral("Too many clients in the room (more than 200000)");
    // The update, and then the next connection's catch-up, are refused; the connection after that is not.
    ASSERT_TRUE(server_.refuseChanges(2, 1008, reason));
    const qsizetype before = alice.process().events().size();
    ASSERT_TRUE(saveFile(alice.path("refused.txt"), "refused twice"));
    ASSERT_TRUE(waitUntil([&] { return writers().contains("refused.txt"); }, propagationTimeoutMs))
        << alice.process().recentOutput().toStdString();
    ASSERT_TRUE(waitUntil([&] {
        const QList<QJsonObject> since = alice.process().events().mid(before);
        return std::any_of(since.begin(), since.end(),
                           [](const QJsonObject &e) { return e.value("event") == "inSync"; });
    })) << alice.process().recentOutput().toStdString();

    const QList<QJsonObject> events = alice.process().events().mid(before);
    QList<qsizetype> errors;
    for (qsizetype i = 0; i < events.size(); ++i)
        if (events[i].value("event") == "error")
            errors.append(i);
    ASSERT_EQ(errors.size(), 2) << alice.process().recentOutput().toStdString();
    for (const qsizetype i : errors)
        EXPECT_EQ(events[i].value("message").toString(),
                  QStringLiteral("The server refused this project's changes: ") + reason);
    // From the first refusal to the second, across a whole refused connection: the error state and nothing else.
    for (qsizetype i = errors[0] + 1; i < errors[1]; ++i) {
        const QString name = events[i].value("event").toString();
        EXPECT_TRUE(name != "synced" && name != "inSync" && (name != "health" || events[i].value("value") == "error"))
            << QJsonDocument(events[i]).toJson().toStdString();
    }
    const QList<QJsonObject> after = events.mid(errors[1]);
    EXPECT_TRUE(
        std::any_of(after.begin(), after.end(), [](const QJsonObject &e) { return e.value("event") == "synced"; }));
    EXPECT_TRUE(alice.waitForHealth("upToDate")) << alice.process().recentOutput().toStdString();
}

// Two copies of one data folder writing with one client id, as a disk cloned whole and started beside its original
// does: each writes at the same clocks of the id without having seen the other's. The server takes the first and
// refuses the second, whose copy says so and starts afresh under an id of its own: both edits end in every folder,
// and stay after both start again.
TEST_F(SyncEndToEnd, TwoCopiesWritingWithOneClientIdBothKeepTheirEdits)
{
    const QString shared = QStringLiteral("3141592653");
    const QMap<QString, QString> forced = {{QStringLiteral("VELKARI_TEST_FORCE_CLIENT_ID"), shared}};
    Peer &original = addPeer("alice", "Alice");
    Peer &copy = addPeer("bob", "Bob");
    writeFile(original.path("base.txt"), "shared");
    ASSERT_TRUE(original.start(server_.wsUrl(), server_.publishableKey(), room_, forced));
    ASSERT_TRUE(original.waitForInitialSync()) << original.process().recentOutput().toStdString();
    ASSERT_TRUE(copy.start(server_.wsUrl(), server_.publishableKey(), room_, forced));
    ASSERT_TRUE(copy.waitForInitialSync()) << copy.process().recentOutput().toStdString();
    QMap<QString, QByteArray> expected = {{"base.txt", "shared"}};
    ASSERT_TRUE(reaches(copy, expected));
    for (Peer *peer : {&original, &copy})
        ASSERT_TRUE(peer->waitForHealth("upToDate")) << peer->process().recentOutput().toStdString();
    EXPECT_EQ(soleWriter(writers(), "base.txt"), shared);

    // Both write while the server is held still: neither sees the other's change before sending its own.
    const int originalPushed = pushedChanges(original);
    const int copyPushed = pushedChanges(copy);
    ASSERT_TRUE(server_.pause());
    ASSERT_TRUE(saveFile(original.path("orig.txt"), "the original's"));
    ASSERT_TRUE(saveFile(copy.path("clone.txt"), "the copy's"));
    const bool bothSent =
        waitUntil([&] { return pushedChanges(original) > originalPushed && pushedChanges(copy) > copyPushed; }, 20000);
    ASSERT_TRUE(server_.resume());
    ASSERT_TRUE(bothSent) << original.process().recentOutput().toStdString()
                          << copy.process().recentOutput().toStdString();

    expected["orig.txt"] = "the original's";
    expected["clone.txt"] = "the copy's";
    EXPECT_TRUE(reaches(original, expected));
    EXPECT_TRUE(reaches(copy, expected));
    // The one the server refused said so, in its words.
    const QString refusal =
        QStringLiteral("The server refused this project's changes: Client id %1 is written by another copy")
            .arg(shared);
    const auto saidRefused = [&](Peer &peer) {
        const QList<QJsonObject> errors = peer.process().eventsOf(QStringLiteral("error"));
        return std::any_of(errors.begin(), errors.end(),
                           [&](const QJsonObject &e) { return e.value("message").toString() == refusal; });
    };
    EXPECT_NE(saidRefused(original), saidRefused(copy));
    const auto afterwards = writers();
    EXPECT_FALSE(soleWriter(afterwards, "orig.txt").isEmpty());
    EXPECT_FALSE(soleWriter(afterwards, "clone.txt").isEmpty());
    EXPECT_NE(soleWriter(afterwards, "orig.txt"), soleWriter(afterwards, "clone.txt"));
    for (Peer *peer : {&original, &copy})
        EXPECT_TRUE(peer->waitForHealth("upToDate")) << peer->process().recentOutput().toStdString();

    // Started again (on their own ids), both keep both.
    for (Peer *peer : {&original, &copy}) {
        ASSERT_TRUE(peer->stop());
        startPeer(*peer);
    }
    barrier(original, copy, "after-restart.txt");
    expected["after-restart.txt"] = "after-restart.txt";
    EXPECT_TRUE(reaches(original, expected));
    EXPECT_TRUE(reaches(copy, expected));
    EXPECT_TRUE(original.trashedContents().isEmpty());
    EXPECT_TRUE(copy.trashedContents().isEmpty());
}

// Files over the limit stay home, and so do names the room cannot carry; the peer says so: one event per file (per
// folder of such a name), with its size and reason, and one when it no longer is left out. What is synced is still
// reported up to date.
TEST_F(SyncEndToEnd, FilesAtTheUploadLimitTravelAndLargerOnesStayHome)
{
    Peer &alice = addPeer("alice", "Alice");
    const QByteArray atLimit = randomBytes(uploadLimit, 11);
    const QByteArray overLimit = randomBytes(uploadLimit + 1, 12);
    writeFile(alice.path("at-limit.bin"), atLimit);
    writeFile(alice.path("over-limit.bin"), overLimit);
    writeFile(alice.path("small.txt"), "small");
    writeFile(alice.path("a\\b.txt"), "back");
    // Bytes that are not UTF-8 have no QString: the folder is made with its bytes.
    const std::string notUtf8 = alice.path("bad").toStdString() + "\xFF";
    ASSERT_EQ(::mkdir(notUtf8.c_str(), 0755), 0);
    {
        const int fd = ::open((notUtf8 + "/x.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "in", 2), 2);
        ::close(fd);
    }
    // Hashing and encoding 48 MiB takes a while in a sanitizer build.
    const int slow = 240000;
    startPeer(alice, slow);

    const auto eventsAbout = [&](const char *kind, const QString &path) {
        QList<QJsonObject> found;
        for (const QJsonObject &event : alice.process().eventsOf(QLatin1String(kind)))
            if (event.value(QLatin1String("path")).toString() == path)
                found << event;
        return found;
    };
    const auto leftOut = [&](const QString &path, qint64 size, const char *reason = "tooLarge") {
        return alice.process().waitForEvent([&](const QJsonObject &event) {
            return event == QJsonObject{{"event", "notSynced"}, {"path", path}, {"size", size}, {"reason", reason}};
        });
    };
    const QString backslash = QStringLiteral("a\\b.txt");
    const QString notUtf8Shown = QStringLiteral("bad\uFFFD/");
    const struct LeftOut {
        QString path;
        qint64 size;
        const char *reason;
    } leftOutAtStart[] = {
        {QStringLiteral("over-limit.bin"), uploadLimit + 1, "tooLarge"},
        {backslash, 4, "unsupportedName"},
        {notUtf8Shown, 0, "unsupportedName"},
    };
    for (const LeftOut &file : leftOutAtStart)
        EXPECT_TRUE(leftOut(file.path, file.size, file.reason))
            << file.path.toStdString() << alice.process().recentOutput().toStdString();
    EXPECT_TRUE(alice.process().waitForEvent([](const QJsonObject &event) {
        return event.value(QLatin1String("event")) == QLatin1String("health") &&
               event.value(QLatin1String("value")) == QLatin1String("upToDate");
    })) << "what is synced is up to date";

    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob, slow);
    EXPECT_TRUE(reaches(bob, {{"at-limit.bin", atLimit}, {"small.txt", "small"}}, slow));
    EXPECT_EQ(QStringList(writers().keys()), (QStringList{"at-limit.bin", "small.txt"}));
    EXPECT_TRUE(bob.process().eventsOf(QStringLiteral("notSynced")).isEmpty());

    // Growing past the limit later stops the file from travelling; the copy elsewhere stays as it was.
    QByteArray grown = atLimit;
    grown.append('!');
    ASSERT_TRUE(saveFile(alice.path("at-limit.bin"), grown));
    barrier(alice, bob, "after-growth.txt", slow);
    EXPECT_EQ(readFile(bob.path("at-limit.bin")), atLimit);
    EXPECT_EQ(readFile(alice.path("over-limit.bin")), overLimit);
    EXPECT_TRUE(alice.trashedContents().isEmpty());
    EXPECT_TRUE(leftOut(QStringLiteral("at-limit.bin"), uploadLimit + 1));

    // Back under the limit or renamed to names the room carries: said once, and the file travels; deleted: said once
    // too.
    ASSERT_TRUE(saveFile(alice.path("over-limit.bin"), "fits now"));
    ASSERT_EQ(::rename(alice.path(backslash).toStdString().c_str(), alice.path("a-b.txt").toStdString().c_str()), 0);
    ASSERT_EQ(::rename(notUtf8.c_str(), alice.path("bad").toStdString().c_str()), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            return readFile(bob.path("over-limit.bin")) == "fits now" && readFile(bob.path("a-b.txt")) == "back" &&
                   readFile(bob.path("bad/x.txt")) == "in";
        },
        slow));
    ASSERT_TRUE(QFile::remove(alice.path("at-limit.bin")));
    ASSERT_TRUE(waitUntil([&] { return !eventsAbout("notSyncedCleared", QStringLiteral("at-limit.bin")).isEmpty(); }));
    for (const QString path :
         {QStringLiteral("over-limit.bin"), QStringLiteral("at-limit.bin"), backslash, notUtf8Shown}) {
        EXPECT_EQ(eventsAbout("notSynced", path).size(), 1) << path.toStdString();
        EXPECT_EQ(eventsAbout("notSyncedCleared", path),
                  (QList<QJsonObject>{{{"event", "notSyncedCleared"}, {"path", path}}}))
            << path.toStdString();
    }
}

TEST_F(SyncEndToEnd, HostileKeysFromARawPeerChangeNothingOutsideTheFolder)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("keep.txt"), "keep");
    writeFile(alice.path(".git/config"), "[core]\n\trepositoryformatversion = 0\n");
    const QString outside = base_.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, alice.path("link")));
    ASSERT_TRUE(writeFile(outside + "/target.txt", "outside the folder"));
    ASSERT_TRUE(QFile::link(outside + "/target.txt", alice.path("file-link")));
    const bool tmpXExisted = QFileInfo::exists("/tmp/x");
    startPeer(alice);

    const QString token = server_.sessionToken("mallory@example.com");
    ASSERT_FALSE(token.isEmpty());
    const QJsonArray entries{
        QJsonArray{"../x", "escaped"},
        QJsonArray{"/tmp/x", "absolute"},
        QJsonArray{outside + "/absolute.txt", "absolute"},
        QJsonArray{"a/../../x", "escaped"},
        QJsonArray{"sub/./../../x", "escaped"},
        QJsonArray{".git/config", "[core]\n\thooksPath = /tmp/evil\n"},
        QJsonArray{"link/through-link.txt", "through the link"},
        QJsonArray{"file-link", "written over the link's target"},
        QJsonArray{"back\\slash.txt", "backslash"},
        QJsonArray{"ok.txt", "a fair file"},
    };
    LineProcess mallory;
    ASSERT_TRUE(
        mallory.start(nodeExecutable(), {roomClientScript(), "raw", server_.httpUrl(), room_, token,
                                         QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))}));
    ASSERT_TRUE(mallory.waitForEvent([](const QJsonObject &e) { return e.value("event").toString() == "sent"; }))
        << mallory.recentOutput().toStdString();

    // The fair file of the same update arrives; by then every other key of it has been judged.
    ASSERT_TRUE(waitUntil([&] { return readFile(alice.path("ok.txt")) == "a fair file"; }, propagationTimeoutMs))
        << alice.process().recentOutput().toStdString();
    const QString aliceHome = QFileInfo(alice.folder()).absolutePath();
    EXPECT_FALSE(QFileInfo::exists(aliceHome + "/x"));
    EXPECT_FALSE(QFileInfo::exists(base_.path() + "/x"));
    EXPECT_EQ(QFileInfo::exists("/tmp/x"), tmpXExisted);
    const auto outsideNow = [&] { return QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); };
    EXPECT_EQ(outsideNow(), QStringList{"target.txt"});
    EXPECT_EQ(readFile(outside + "/target.txt"), "outside the folder");
    EXPECT_EQ(readFile(alice.path(".git/config")), "[core]\n\trepositoryformatversion = 0\n");
    EXPECT_TRUE(QFileInfo(alice.path("link")).isSymLink());
    // Whether the link at "file-link" is replaced by a file of that name or left alone, its target is not touched.
    auto aliceTree = readTree(alice.folder());
    aliceTree.remove("file-link");
    EXPECT_EQ(aliceTree, (QMap<QString, QByteArray>{{"keep.txt", "keep"}, {"ok.txt", "a fair file"}}));
    EXPECT_TRUE(alice.trashedContents().isEmpty());

    // The peer carries on syncing. Where no link is in the way the key is an ordinary path.
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    EXPECT_TRUE(reaches(bob, {{"keep.txt", "keep"},
                              {"ok.txt", "a fair file"},
                              {"link/through-link.txt", "through the link"},
                              {"file-link", "written over the link's target"}}));
    EXPECT_EQ(outsideNow(), QStringList{"target.txt"});
    EXPECT_EQ(readFile(outside + "/target.txt"), "outside the folder");
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(bob.folder()).absolutePath() + "/x"));
}

TEST_F(SyncEndToEnd, AJavaScriptClientSeesTheFilesAndChangesTheFolder)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("hello.txt"), "hello from disk");
    writeFile(alice.path("docs/guide.md"), "# guide");
    startPeer(alice);

    LineProcess web;
    ASSERT_TRUE(web.start(nodeExecutable(), {roomClientScript(), "js", server_.httpUrl(), room_,
                                             server_.sessionToken("web@example.com")}));
    const auto filesAre = [&](const QJsonObject &files) {
        return [&web, files] {
            const auto events = web.eventsOf("files");
            return !events.isEmpty() && events.last().value("files").toObject() == files;
        };
    };
    EXPECT_TRUE(waitUntil(filesAre({{"hello.txt", "hello from disk"}, {"docs/guide.md", "# guide"}})))
        << web.recentOutput().toStdString();

    web.write(R"({"op":"set","path":"from-web.txt","content":"typed in a browser"})");
    web.write(R"({"op":"set","path":"web/nested/note.txt","content":"nested"})");
    EXPECT_TRUE(reaches(alice, {{"hello.txt", "hello from disk"},
                                {"docs/guide.md", "# guide"},
                                {"from-web.txt", "typed in a browser"},
                                {"web/nested/note.txt", "nested"}}));

    // Once alice's own later edit is in the room, her folder tracking has caught up with the files she received.
    ASSERT_TRUE(saveFile(alice.path("docs/guide.md"), "# guide, edited on disk"));
    EXPECT_TRUE(waitUntil(filesAre({{"hello.txt", "hello from disk"},
                                    {"docs/guide.md", "# guide, edited on disk"},
                                    {"from-web.txt", "typed in a browser"},
                                    {"web/nested/note.txt", "nested"}})))
        << web.recentOutput().toStdString();

    web.write(R"({"op":"delete","path":"from-web.txt"})");
    web.write(R"({"op":"delete","path":"hello.txt"})");
    EXPECT_TRUE(reaches(alice, {{"docs/guide.md", "# guide, edited on disk"}, {"web/nested/note.txt", "nested"}}));

    ASSERT_TRUE(saveFile(alice.path("docs/guide.md"), "# guide, third version"));
    EXPECT_TRUE(waitUntil(filesAre({{"docs/guide.md", "# guide, third version"}, {"web/nested/note.txt", "nested"}})))
        << web.recentOutput().toStdString();
    EXPECT_EQ(alice.trashedContents().size(), 2);
}

TEST_F(SyncEndToEnd, ARemoteDeletionRightAfterARemoteWriteRemovesTheFile)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("base.txt"), "base");
    startPeer(alice);
    LineProcess web;
    ASSERT_TRUE(web.start(nodeExecutable(), {roomClientScript(), "js", server_.httpUrl(), room_,
                                             server_.sessionToken("web@example.com")}));
    ASSERT_TRUE(web.waitForEvent([](const QJsonObject &e) { return e.value("event").toString() == "synced"; }));
    for (int round = 0; round < 5; ++round) {
        const QString name = QStringLiteral("short-lived-%1.txt").arg(round);
        web.write(QStringLiteral(R"({"op":"set","path":"%1","content":"brief"})").arg(name).toUtf8());
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(alice.path(name)); }))
            << alice.process().recentOutput().toStdString();
        web.write(QStringLiteral(R"({"op":"delete","path":"%1"})").arg(name).toUtf8());
    }
    EXPECT_TRUE(reaches(alice, {{"base.txt", "base"}}));
}

TEST_F(SyncEndToEnd, PeersSeeEachOthersNamesAndInitialsAndTheLeave)
{
    Peer &alice = addPeer("alice", "Alice Smith");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    Peer &carol = addPeer("carol", "Carol Ann Jones");
    startPeer(carol);

    const auto sees = [](Peer &peer, QList<QPair<QString, QString>> expected) {
        return waitUntil([&] {
            QList<QPair<QString, QString>> seen;
            for (const QJsonObject &p : peer.lastPeers())
                seen.append({p.value("name").toString(), p.value("initials").toString()});
            return seen == expected;
        });
    };
    // Each peer's own output tells whom it announced itself to and when.
    const auto outputs = [&] {
        return "alice:\n" + alice.process().recentOutput().toStdString() + "\nbob:\n" +
               bob.process().recentOutput().toStdString() + "\ncarol:\n" + carol.process().recentOutput().toStdString();
    };
    EXPECT_TRUE(sees(alice, {{"Bob", "BO"}, {"Carol Ann Jones", "CA"}})) << outputs();
    EXPECT_TRUE(sees(bob, {{"Alice Smith", "AS"}, {"Carol Ann Jones", "CA"}})) << outputs();
    EXPECT_TRUE(sees(carol, {{"Alice Smith", "AS"}, {"Bob", "BO"}})) << outputs();

    ASSERT_TRUE(bob.stop());
    EXPECT_TRUE(sees(alice, {{"Carol Ann Jones", "CA"}})) << alice.process().recentOutput().toStdString();
    EXPECT_TRUE(sees(carol, {{"Alice Smith", "AS"}}));
}

TEST_F(SyncEndToEnd, PeersAreMembersOfTheProjectAndARemovedOneStopsWithTheReasonAndKeepsItsFiles)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("notes.txt"), "shared");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    ASSERT_TRUE(reaches(bob, {{"notes.txt", "shared"}}));
    const auto userOf = [](Peer &peer) {
        return peer.process().eventsOf(QStringLiteral("ready")).constFirst().value("userId").toString();
    };
    const QString bobId = userOf(bob);
    // The first peer made the project on the server, the second joined it.
    ASSERT_EQ(server_.members(room_), (QStringList{userOf(alice), bobId}));

    ASSERT_TRUE(server_.removeMember(room_, server_.sessionToken("alice@example.com"), bobId))
        << server_.lastError().toStdString();
    ASSERT_TRUE(bob.process().waitForExit(30000)) << bob.process().recentOutput().toStdString();
    EXPECT_EQ(bob.process().exitCode(), 5);
    const QList<QJsonObject> errors = bob.process().eventsOf(QStringLiteral("error"));
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_EQ(errors.constLast().value("message").toString(), QStringLiteral("You were removed from ") + room_);
    EXPECT_EQ(readTree(bob.folder()), (QMap<QString, QByteArray>{{"notes.txt", "shared"}})) << "its files stay";

    // Started again, it is refused at once for the same reason.
    ASSERT_TRUE(bob.start(server_.wsUrl(), server_.publishableKey(), room_));
    ASSERT_TRUE(bob.process().waitForExit(30000)) << bob.process().recentOutput().toStdString();
    EXPECT_EQ(bob.process().exitCode(), 5);
    forget(bob);
}

} // namespace

// Two people save the same file at about the same time. Both folders end with the same version, and the other one is
// in its writer's Trash, reported as a conflict there, whichever order the saves and their updates took.
TEST_F(SyncEndToEnd, SavesAtTheSameTimeKeepBothVersions)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("readme.txt"), "base\n");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    ASSERT_TRUE(reaches(bob, {{"readme.txt", "base\n"}}));

    // Both peers are held while the two saves are made: otherwise a slow turn of this process between them can let
    // Alice's version reach Bob's disk first, and Bob's save would then be an ordinary later edit of it.
    const auto hold = [&](int signal) {
        for (Peer *peer : {&alice, &bob})
            ::kill(pid_t(peer->process().processId()), signal);
    };
    hold(SIGSTOP);
    const bool saved = saveFile(alice.path("readme.txt"), "A version\n");
    const bool savedToo = saveFile(bob.path("readme.txt"), "B version\n");
    hold(SIGCONT);
    ASSERT_TRUE(saved && savedToo);
    ASSERT_TRUE(waitUntil(
        [&] {
            const QByteArray kept = readFile(alice.path("readme.txt"));
            return (kept == "A version\n" || kept == "B version\n") && readFile(bob.path("readme.txt")) == kept;
        },
        propagationTimeoutMs))
        << alice.process().recentOutput().toStdString() << bob.process().recentOutput().toStdString();
    const bool aliceWon = readFile(alice.path("readme.txt")) == "A version\n";
    Peer &loser = aliceWon ? bob : alice;
    const QByteArray lost = aliceWon ? "B version\n" : "A version\n";
    EXPECT_TRUE(waitUntil([&] { return loser.trashedContents().contains(lost); }, propagationTimeoutMs))
        << alice.process().recentOutput().toStdString() << bob.process().recentOutput().toStdString();
    EXPECT_TRUE(hasConflict(loser, "readme.txt"));
}

// A peer edits a file while it is not running; another edits it meanwhile. When the first comes back its later edit
// wins, and the version it replaces is kept twice: in the returning peer's Trash, and in the Trash of the peer that
// wrote it, which sees a write that did not know its version.
TEST_F(SyncEndToEnd, AnEditMadeWhileAwayKeepsTheOnlineEditToo)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("readme.txt"), "base\n");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    ASSERT_TRUE(reaches(bob, {{"readme.txt", "base\n"}}));
    ASSERT_TRUE(bob.stop());

    ASSERT_TRUE(saveFile(alice.path("readme.txt"), "A online\n"));
    ASSERT_TRUE(alice.process().waitForLog(QStringLiteral("[FileSyncBridge] Pushed 1 updates"), propagationTimeoutMs));
    writeFile(bob.path("readme.txt"), "B offline\n");
    ASSERT_TRUE(setModifiedTime(bob.path("readme.txt"), QDateTime::currentSecsSinceEpoch() + 3600));
    startPeer(bob);

    const QMap<QString, QByteArray> expected = {{"readme.txt", "B offline\n"}};
    EXPECT_TRUE(reaches(bob, expected));
    EXPECT_TRUE(reaches(alice, expected));
    EXPECT_TRUE(
        waitUntil([&] { return alice.trashedContents() == QList<QByteArray>{"A online\n"}; }, propagationTimeoutMs));
    EXPECT_EQ(bob.trashedContents(), QList<QByteArray>{"A online\n"});
    EXPECT_TRUE(hasConflict(alice, "readme.txt"));
    EXPECT_TRUE(hasConflict(bob, "readme.txt"));
}

// Files of the longest names a file system allows go to the Trash like any other, though the Trash must cut its own
// name for them: a file deleted at the other peer and the version an edit made while away replaces. Both peers carry
// on, leave nothing behind in the folder, and stop when asked (see TearDown).
TEST_F(SyncEndToEnd, FilesOfTheLongestNamesGoToTheTrash)
{
    const QString edited = QString(84, QChar(0x20AC)) + QStringLiteral(".md"); // 255 bytes of UTF-8
    const QString deleted = QString(251, QLatin1Char('d')) + QStringLiteral(".txt");
    ASSERT_EQ(edited.toUtf8().size(), 255);
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path(edited), "base\n");
    writeFile(alice.path(deleted), "deleted by alice");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    ASSERT_TRUE(reaches(bob, {{edited, "base\n"}, {deleted, "deleted by alice"}}));
    ASSERT_TRUE(bob.stop());

    const int pushes = pushedChanges(alice);
    // Written in place: an editor's save through a temporary name beside the file would need a longer name.
    ASSERT_TRUE(writeFile(alice.path(edited), "A online\n"));
    ASSERT_TRUE(QFile::remove(alice.path(deleted)));
    ASSERT_TRUE(waitUntil([&] { return pushedChanges(alice) >= pushes + 2; }))
        << alice.process().recentOutput().toStdString();
    writeFile(bob.path(edited), "B offline\n");
    ASSERT_TRUE(setModifiedTime(bob.path(edited), QDateTime::currentSecsSinceEpoch() + 3600));
    startPeer(bob);

    const QMap<QString, QByteArray> expected = {{edited, "B offline\n"}};
    EXPECT_TRUE(reaches(bob, expected));
    EXPECT_TRUE(reaches(alice, expected));
    EXPECT_TRUE(
        waitUntil([&] { return alice.trashedContents() == QList<QByteArray>{"A online\n"}; }, propagationTimeoutMs));
    QList<QByteArray> bobTrashed = bob.trashedContents();
    std::sort(bobTrashed.begin(), bobTrashed.end());
    EXPECT_EQ(bobTrashed, (QList<QByteArray>{"A online\n", "deleted by alice"}));
    EXPECT_TRUE(hasConflict(alice, edited));
    EXPECT_TRUE(hasConflict(bob, edited));
    EXPECT_TRUE(bob.waitForHealth("upToDate")) << bob.process().recentOutput().toStdString();
    for (Peer *peer : {&alice, &bob})
        EXPECT_EQ(QDir(peer->folder()).entryList({QStringLiteral(".velkari-*")}, QDir::AllEntries | QDir::Hidden),
                  QStringList());
}

// A peer's project folder deleted while it syncs takes nothing out of the room: the other peer keeps every file, and
// the peer says why it stops and exits with an error. Made again, the folder gets the room's files back.
TEST_F(SyncEndToEnd, DeletingAPeersProjectFolderKeepsEveryFileInTheRoom)
{
    constexpr int slowMs = 120000;
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 3000; ++i)
        files.insert(QStringLiteral("part%1/file%2.txt").arg(i % 30).arg(i), QByteArray::number(i));
    Peer &alice = addPeer("alice", "Alice");
    for (auto it = files.begin(); it != files.end(); ++it)
        ASSERT_TRUE(writeFile(alice.path(it.key()), it.value()));
    startPeer(alice, slowMs);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob, slowMs);
    ASSERT_TRUE(reaches(bob, files, slowMs));

    ASSERT_TRUE(QDir(alice.folder()).removeRecursively());
    ASSERT_TRUE(alice.process().waitForExit(propagationTimeoutMs)) << alice.process().recentOutput().toStdString();
    EXPECT_EQ(alice.process().exitCode(), 66);
    EXPECT_EQ(alice.process().eventsOf(QStringLiteral("error")).size(), 1)
        << alice.process().recentOutput().toStdString();
    EXPECT_EQ(alice.process().strayOutput(), QStringList());
    EXPECT_EQ(pushedChanges(alice), 0) << alice.process().recentOutput().toStdString();

    // The room still holds every file: a folder made anew fetches them all, and bob, once he has everything alice
    // sent after it, still has them too.
    ASSERT_TRUE(QDir().mkpath(alice.folder()));
    startPeer(alice, slowMs);
    EXPECT_TRUE(reaches(alice, files, slowMs));
    barrier(alice, bob, "after.txt");
    files.insert("after.txt", "after.txt");
    EXPECT_TRUE(reaches(bob, files));
}

// A server put back from an older copy of its data lost what its members wrote since. A member that had replaced or
// deleted a file the room holds again sends its version or the deletion again, without a conflict and without
// touching the Trash; a change another member made in the room after it was put back still meets the conflict rule;
// a file the copy never had is simply sent again.
TEST_F(SyncEndToEnd, ARoomPutBackFromAnOlderCopyIsRepairedByItsMembers)
{
    struct Case {
        const char *name;
        bool aliceEditsAndDeletes; // a.txt edited and b.txt deleted after the copy, the room taking both
        bool aliceAddsAFile;       // c.txt made after the copy
        bool bobEditsAfterPutBack; // a.txt edited by bob in the room put back, before alice is back
        QMap<QString, QByteArray> expected;
        QList<QByteArray> aliceTrash;
        bool aliceConflict;
    };
    const Case cases[] = {
        {"edit and deletion sent again", true, false, false, {{"a.txt", "v2"}}, {}, false},
        {"another member's later edit", true, false, true, {{"a.txt", "v3 by bob"}}, {"v2"}, true},
        {"a file the copy never had", false, true, false, {{"a.txt", "v1"}, {"b.txt", "b"}, {"c.txt", "c"}}, {}, false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString n = QString::number(index++);
        room_ = QStringLiteral("put-back-%1-%2")
                    .arg(n)
                    .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        Peer &alice = addPeer("alice" + n, "Alice");
        writeFile(alice.path("a.txt"), "v1");
        writeFile(alice.path("b.txt"), "b");
        startPeer(alice);
        Peer &bob = addPeer("bob" + n, "Bob");
        startPeer(bob);
        ASSERT_TRUE(reaches(bob, {{"a.txt", "v1"}, {"b.txt", "b"}}));
        ASSERT_TRUE(bob.waitForHealth("upToDate")) << bob.process().recentOutput().toStdString();
        ASSERT_TRUE(bob.stop());

        QTemporaryDir backup;
        backUpRoom(backup);
        // The deletion goes first: once the room holds the later edit, it holds the deletion too.
        if (c.aliceEditsAndDeletes) {
            const int pushes = pushedChanges(alice);
            ASSERT_TRUE(QFile::remove(alice.path("b.txt")));
            ASSERT_TRUE(waitUntil([&] { return pushedChanges(alice) > pushes; }))
                << alice.process().recentOutput().toStdString();
            ASSERT_TRUE(saveFile(alice.path("a.txt"), "v2"));
        }
        if (c.aliceAddsAFile)
            ASSERT_TRUE(saveFile(alice.path("c.txt"), "c"));
        ASSERT_TRUE(waitUntil([&] {
            return (!c.aliceEditsAndDeletes || writesOf("a.txt") == 2) && (!c.aliceAddsAFile || writesOf("c.txt") == 1);
        })) << alice.process().recentOutput().toStdString();
        ASSERT_TRUE(alice.stop());
        putRoomBack(backup);

        startPeer(bob);
        ASSERT_TRUE(reaches(bob, {{"a.txt", "v1"}, {"b.txt", "b"}}));
        if (c.bobEditsAfterPutBack) {
            ASSERT_TRUE(saveFile(bob.path("a.txt"), "v3 by bob"));
            ASSERT_TRUE(waitUntil([&] { return writesOf("a.txt") == 2; }))
                << bob.process().recentOutput().toStdString();
        }
        startPeer(alice);
        EXPECT_TRUE(reaches(alice, c.expected));
        EXPECT_TRUE(reaches(bob, c.expected));
        Peer &carol = addPeer("carol" + n, "Carol");
        startPeer(carol);
        EXPECT_TRUE(reaches(carol, c.expected));
        ASSERT_TRUE(alice.waitForHealth("upToDate")) << alice.process().recentOutput().toStdString();
        EXPECT_EQ(alice.trashedContents(), c.aliceTrash) << alice.process().recentOutput().toStdString();
        EXPECT_EQ(alice.process().eventsOf("conflict").size(), c.aliceConflict ? 1 : 0)
            << alice.process().recentOutput().toStdString();
        EXPECT_EQ(bob.process().eventsOf("conflict").size(), 0) << bob.process().recentOutput().toStdString();
        for (Peer *peer : {&alice, &bob, &carol})
            EXPECT_TRUE(peer->stop()) << peer->spec().key.toStdString();
    }
}

// Three members; the server is put back from an older copy while one of them is held, still running with everything
// in its document, and the two others are stopped. The two come back first and find the room behind them; then the
// held one comes back and sends what the room lost. Nobody meets a conflict, no Trash changes, and a newcomer gets
// the latest versions.
TEST_F(SyncEndToEnd, ARoomPutBackIsRepairedWhenOneMemberKeptRunning)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("a.txt"), "v1");
    writeFile(alice.path("b.txt"), "b");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    Peer &carol = addPeer("carol", "Carol");
    startPeer(carol);
    for (Peer *peer : {&bob, &carol})
        ASSERT_TRUE(reaches(*peer, {{"a.txt", "v1"}, {"b.txt", "b"}}));

    QTemporaryDir backup;
    backUpRoom(backup);
    const int pushes = pushedChanges(alice);
    ASSERT_TRUE(QFile::remove(alice.path("b.txt")));
    ASSERT_TRUE(waitUntil([&] { return pushedChanges(alice) > pushes; }))
        << alice.process().recentOutput().toStdString();
    ASSERT_TRUE(saveFile(alice.path("a.txt"), "v2"));
    const QMap<QString, QByteArray> expected = {{"a.txt", "v2"}};
    for (Peer *peer : {&bob, &carol}) {
        ASSERT_TRUE(reaches(*peer, expected));
        ASSERT_TRUE(peer->waitForHealth("upToDate")) << peer->process().recentOutput().toStdString();
    }
    ASSERT_TRUE(waitUntil([&] { return writesOf("a.txt") == 2; })) << alice.process().recentOutput().toStdString();
    const QList<QByteArray> bobTrash = bob.trashedContents();
    const QList<QByteArray> carolTrash = carol.trashedContents();

    ASSERT_TRUE(alice.stop());
    ASSERT_TRUE(bob.stop());
    ::kill(pid_t(carol.process().processId()), SIGSTOP);
    putRoomBack(backup);
    startPeer(alice);
    startPeer(bob);
    EXPECT_TRUE(reaches(alice, expected));
    EXPECT_TRUE(reaches(bob, expected));
    ::kill(pid_t(carol.process().processId()), SIGCONT);
    Peer &dave = addPeer("dave", "Dave");
    startPeer(dave);
    for (Peer *peer : {&alice, &bob, &carol, &dave})
        EXPECT_TRUE(reaches(*peer, expected));
    ASSERT_TRUE(carol.waitForHealth("upToDate")) << carol.process().recentOutput().toStdString();
    for (Peer *peer : {&alice, &bob, &carol})
        EXPECT_EQ(peer->process().eventsOf("conflict").size(), 0) << peer->spec().key.toStdString() << "\n"
                                                                  << peer->process().recentOutput().toStdString();
    EXPECT_EQ(alice.trashedContents(), QList<QByteArray>());
    EXPECT_EQ(bob.trashedContents(), bobTrash);
    EXPECT_EQ(carol.trashedContents(), carolTrash);
}

// A file and a folder of one name made apart: the folder wins on both peers, the file is kept in a Trash with the
// conflict said, and both say they are up to date without a failed write. Then a folder replaced by a file travels as
// that change, the folder's file kept in the other peer's Trash, and a newcomer joins the same folder.
TEST_F(SyncEndToEnd, AFileAndAFolderOfOneNameSettleOnEveryPeer)
{
    Peer &alice = addPeer("alice", "Alice");
    writeFile(alice.path("keep.txt"), "k");
    startPeer(alice);
    Peer &bob = addPeer("bob", "Bob");
    startPeer(bob);
    ASSERT_TRUE(reaches(bob, {{"keep.txt", "k"}}));
    ASSERT_TRUE(bob.stop());

    writeFile(bob.path("x/g"), "in the folder");
    ASSERT_TRUE(saveFile(alice.path("x"), "file x"));
    ASSERT_TRUE(alice.process().waitForLog(QStringLiteral("[FileSyncBridge] Pushed 1 updates"), propagationTimeoutMs));
    startPeer(bob);

    const QMap<QString, QByteArray> folderWins = {{"keep.txt", "k"}, {"x/g", "in the folder"}};
    EXPECT_TRUE(reaches(bob, folderWins));
    EXPECT_TRUE(reaches(alice, folderWins));
    EXPECT_TRUE(hasConflict(bob, "x"));
    EXPECT_TRUE(bob.trashedContents().contains("file x"));
    EXPECT_TRUE(waitUntil([&] { return alice.trashedContents().contains("file x"); }, propagationTimeoutMs));
    for (Peer *peer : {&alice, &bob}) {
        EXPECT_TRUE(peer->waitForHealth("upToDate")) << peer->process().recentOutput().toStdString();
        EXPECT_TRUE(peer->process().eventsOf("writeFailed").isEmpty()) << peer->process().recentOutput().toStdString();
    }

    ASSERT_TRUE(QDir(alice.path("x")).removeRecursively());
    ASSERT_TRUE(saveFile(alice.path("x"), "a file again"));
    const QMap<QString, QByteArray> fileAgain = {{"keep.txt", "k"}, {"x", "a file again"}};
    EXPECT_TRUE(reaches(bob, fileAgain));
    EXPECT_TRUE(waitUntil([&] { return bob.trashedContents().contains("in the folder"); }, propagationTimeoutMs));
    Peer &carol = addPeer("carol", "Carol");
    startPeer(carol);
    EXPECT_TRUE(reaches(carol, fileAgain));
    for (Peer *peer : {&alice, &bob, &carol}) {
        EXPECT_TRUE(peer->waitForHealth("upToDate")) << peer->process().recentOutput().toStdString();
        EXPECT_TRUE(peer->process().eventsOf("writeFailed").isEmpty()) << peer->process().recentOutput().toStdString();
    }
}
