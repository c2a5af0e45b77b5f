#include "SyncTestSupport.h"

#include <FileContentCoding.h>
#include <FileSyncBridge.h>
#include <ProjectFileManager.h>
#include <SavedClientID.h>
#include <SyncJournal.h>
#include <file_tree/FileTreeSnapshot.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

using namespace velkari;
using namespace velkari::testing;

namespace {

// A clock the test moves by hand; timers run 100 times faster than nominal.
struct ManualClock {
    QDateTime at = QDateTime::fromMSecsSinceEpoch(1'765'000'000'000, Qt::UTC);
    void advance(double seconds) { at = at.addMSecs(qint64(seconds * 1000)); }
};

SyncManager::Tuning fastTuning(ManualClock *clock)
{
    SyncManager::Tuning tuning;
    tuning.timeScale = 0.01;
    if (clock)
        tuning.now = [clock] { return clock->at; };
    tuning.serviceTuning.timeScale = 0.05;
    return tuning;
}

AwarenessEntry entry(quint32 clientID, const std::string &state)
{
    return AwarenessEntry{clientID, 1, state};
}

Collaborator *collaboratorNamed(Project *project, const QString &name)
{
    for (Collaborator *c : project->collaborators())
        if (c->displayName() == name)
            return c;
    return nullptr;
}

const QUuid someProject = QUuid::fromString(QStringLiteral("{6f1c2b9e-0d4a-4c8e-9b1a-2f3e4d5c6b7a}"));

} // namespace

// ---- Health ----

TEST(SyncHealth, FollowsTheRoomConnection)
{
    Project project(QStringLiteral("p"), QStringLiteral("/p"), std::nullopt, QString());
    const QDateTime synced = QDateTime::currentDateTimeUtc();
    const struct {
        ConnectionStatus status;
        std::optional<QDateTime> lastSyncedAt;
        SyncHealth health;
    } cases[] = {
        {ConnectionStatus::connected(), std::nullopt, SyncHealth::waiting},
        {ConnectionStatus::connected(), synced, SyncHealth::upToDate},
        {ConnectionStatus::connecting(), std::nullopt, SyncHealth::connecting},
        {ConnectionStatus::connecting(), synced, SyncHealth::connecting},
        {ConnectionStatus::disconnected(), synced, SyncHealth::disconnected},
        {ConnectionStatus::error(QStringLiteral("Auth required")), std::nullopt, SyncHealth::disconnected},
        {ConnectionStatus::error(QString()), synced, SyncHealth::disconnected},
    };
    for (const auto &c : cases) {
        project.setLastSyncedAt(c.lastSyncedAt);
        EXPECT_EQ(healthByConnection(project, c.status), c.health) << c.status.logText().toStdString();
    }
}

// ---- Syncing display ----

class SyncingDisplay : public ::testing::Test
{
protected:
    ManualClock clock;
    SyncManager sync{fastTuning(&clock)};
    bool idle() const
    {
        return !sync.syncingProjects().contains(someProject) && !sync.syncingStartTimes().contains(someProject) &&
               !sync.syncingTimers().contains(someProject);
    }
};

TEST_F(SyncingDisplay, ShortPassIsShownForOneSecondFromItsStart)
{
    sync.markSyncStarted(someProject);
    EXPECT_TRUE(sync.syncingProjects().contains(someProject));
    clock.advance(0.3);
    sync.markSyncEnded(someProject);

    ASSERT_TRUE(sync.syncingTimers().contains(someProject));
    EXPECT_EQ(sync.syncingTimers().at(someProject)->interval(), 7); // 0.7 s at a hundredth of the time
    EXPECT_TRUE(sync.syncingProjects().contains(someProject));
    EXPECT_TRUE(sync.syncingStartTimes().contains(someProject));
    EXPECT_TRUE(waitUntil([&] { return idle(); }));
}

TEST_F(SyncingDisplay, LongPassEndsAtOnceWithoutTimer)
{
    sync.markSyncStarted(someProject);
    clock.advance(1.5);
    sync.markSyncEnded(someProject);
    EXPECT_TRUE(idle());
}

TEST_F(SyncingDisplay, NewPassWhileEndingCancelsTheTimerAndMeasuresFromItsOwnStart)
{
    sync.markSyncStarted(someProject);
    clock.advance(0.5);
    sync.markSyncEnded(someProject);
    ASSERT_TRUE(sync.syncingTimers().contains(someProject));

    clock.advance(0.4);
    sync.markSyncStarted(someProject);
    EXPECT_FALSE(sync.syncingTimers().contains(someProject));
    EXPECT_EQ(sync.syncingStartTimes().at(someProject), clock.at);
    // Well past the first timer's due time, the second pass is still shown.
    drainEvents();
    QTest::qWait(30);
    EXPECT_TRUE(sync.syncingProjects().contains(someProject));

    clock.advance(0.2);
    sync.markSyncEnded(someProject);
    ASSERT_TRUE(sync.syncingTimers().contains(someProject));
    EXPECT_EQ(sync.syncingTimers().at(someProject)->interval(), 8);
    EXPECT_TRUE(waitUntil([&] { return idle(); }));
}

TEST_F(SyncingDisplay, PassStartedAfterTheTimerFiredKeepsItsDisplay)
{
    sync.markSyncStarted(someProject);
    clock.advance(0.3);
    sync.markSyncEnded(someProject);
    QTimer *timer = sync.syncingTimers().at(someProject);
    // The timer fires; before the task it posted has run, a new pass begins.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
    sync.markSyncStarted(someProject);
    drainEvents();
    EXPECT_TRUE(sync.syncingProjects().contains(someProject));
    EXPECT_EQ(sync.syncingStartTimes().at(someProject), clock.at);
}

TEST_F(SyncingDisplay, EndWithoutStartOnlyClearsTheFlag)
{
    sync.markSyncStarted(someProject);
    clock.advance(0.2);
    sync.markSyncEnded(someProject);
    // A stray end for another project touches nothing of this one.
    const QUuid other = QUuid::createUuid();
    sync.markSyncEnded(other);
    EXPECT_TRUE(sync.syncingTimers().contains(someProject));
    EXPECT_FALSE(sync.syncingProjects().contains(other));
}

// ---- Presence values ----

class PresenceAndCollaborators : public ::testing::Test
{
protected:
    ManualClock clock;
    SyncWorld world{fastTuning(&clock)};
};

TEST_F(PresenceAndCollaborators, LocalUserObject)
{
    EXPECT_EQ(world.sync.localAwarenessJSON(), QStringLiteral(R"({"name":"Anonymous","initials":"??"})"));

    world.auth.signIn(makeUser(QStringLiteral("user_1"), QStringLiteral("ann@example.com"), std::nullopt));
    EXPECT_EQ(world.sync.localAwarenessJSON(),
              QStringLiteral(R"({"id":"user_1","name":"ann@example.com","initials":"AN"})"));

    const QString tricky = QStringLiteral("Zoë \"Z\" back\\slash\ttab");
    world.auth.signIn(makeUser(QStringLiteral("user_2"), QStringLiteral("z@example.com"), tricky));
    const QString json = world.sync.localAwarenessJSON();
    const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
    EXPECT_EQ(object.value(QStringLiteral("name")).toString(), tricky);
    EXPECT_EQ(object.value(QStringLiteral("initials")).toString(), QStringLiteral("Z\""));
    EXPECT_TRUE(json.startsWith(QStringLiteral(R"({"id":"user_2","name":"Zoë \"Z\")")));
}

TEST_F(PresenceAndCollaborators, ParsePeerReadsWhatItCanAndFallsBack)
{
    struct Case {
        const char *state;
        QString name;
        QString initials;
        std::optional<QString> userID;
        std::optional<qint64> lastEditMs;
    };
    const std::vector<Case> cases = {
        {"not json", QStringLiteral("Unknown"), QStringLiteral("??"), {}, {}},
        {"[1,2]", QStringLiteral("Unknown"), QStringLiteral("??"), {}, {}},
        {R"({"user":"x"})", QStringLiteral("Unknown"), QStringLiteral("??"), {}, {}},
        {R"({"user":{"id":"u1"}})", QStringLiteral("Unknown"), QStringLiteral("UN"), QStringLiteral("u1"), {}},
        {R"({"user":{"name":"Bo Ek","initials":"zz"},"lastEditAt":0})",
         QStringLiteral("Bo Ek"),
         QStringLiteral("zz"),
         {},
         0},
        {R"({"user":{"name":"bo","id":7},"lastEditAt":1765000000.25})",
         QStringLiteral("bo"),
         QStringLiteral("BO"),
         {},
         1'765'000'000'250},
        {R"({"user":{"name":"Cy"},"lastEditAt":"soon"})", QStringLiteral("Cy"), QStringLiteral("CY"), {}, {}},
        {R"({"user":{"name":"Cy","lastEditAt":5}})", QStringLiteral("Cy"), QStringLiteral("CY"), {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        const PresencePeer peer = world.sync.parsePeer(42, QString::fromUtf8(c.state));
        EXPECT_EQ(peer.clientID, 42u);
        EXPECT_EQ(peer.displayName, c.name);
        EXPECT_EQ(peer.initials, c.initials);
        EXPECT_EQ(peer.userID, c.userID);
        EXPECT_EQ(peer.lastUpdatedAt, clock.at);
        if (c.lastEditMs) {
            ASSERT_TRUE(peer.lastEditAt);
            EXPECT_EQ(peer.lastEditAt->toMSecsSinceEpoch(), *c.lastEditMs);
            EXPECT_EQ(peer.lastEditAt->timeSpec(), Qt::UTC);
        } else {
            EXPECT_FALSE(peer.lastEditAt);
        }
    }
}

TEST_F(PresenceAndCollaborators, AwarenessMakesAndMarksCollaborators)
{
    world.auth.signIn(makeUser(QStringLiteral("user_me"), QStringLiteral("me@example.com"), QStringLiteral("Me")));
    Project *project = world.addProject(QStringLiteral("p"), QStringLiteral("ws://127.0.0.1:9"));
    const QUuid id = project->id();
    auto *known = new Collaborator(QStringLiteral("Dana"), QStringLiteral("user_d"));
    project->appendCollaborator(known);
    world.sync.markMemberRemoved(id, QStringLiteral("user_gone"));

    world.sync.handleAwareness(
        {
            entry(1, "garbage"),
            entry(2, "also garbage"),                                       // shares the "Unknown" record
            entry(3, R"({"user":{"id":"user_new","name":"Dana"}})"),        // same name: updates Dana
            entry(4, R"({"user":{"id":"user_me","name":"Me on laptop"}})"), // the signed-in user elsewhere
            entry(5, R"({"user":{"id":"user_gone","name":"Gone"}})"),       // removed member
            entry(6, R"({"user":{"id":"user_e","name":"Eve"}})"),
        },
        id);

    EXPECT_EQ(world.sync.presencePeers().at(id).size(), 6);
    QStringList names;
    for (Collaborator *c : project->collaborators())
        names << c->displayName();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Dana"), QStringLiteral("Unknown"), QStringLiteral("Eve")}));
    EXPECT_EQ(known->email(), QStringLiteral("user_d"));
    EXPECT_TRUE(known->isConnected());
    EXPECT_EQ(known->lastSeenAt(), clock.at);
    EXPECT_FALSE(collaboratorNamed(project, QStringLiteral("Unknown"))->email());
    EXPECT_EQ(collaboratorNamed(project, QStringLiteral("Eve"))->email(), QStringLiteral("user_e"));
    EXPECT_TRUE(known->modelContext() && collaboratorNamed(project, QStringLiteral("Eve"))->modelContext());

    // A client that was never seen leaves: nothing changes. A known one leaves: its record goes offline.
    clock.advance(30);
    world.sync.handleAwareness({entry(99, "null")}, id);
    EXPECT_TRUE(collaboratorNamed(project, QStringLiteral("Eve"))->isConnected());
    world.sync.handleAwareness({entry(6, "null")}, id);
    Collaborator *eve = collaboratorNamed(project, QStringLiteral("Eve"));
    EXPECT_FALSE(eve->isConnected());
    EXPECT_EQ(eve->lastSeenAt(), clock.at);
    EXPECT_FALSE(world.sync.presencePeers().at(id).contains(6));
}

TEST_F(PresenceAndCollaborators, PeersWithoutRoomClientAreEmpty)
{
    world.sync.handleAwareness({entry(1, R"({"user":{"name":"A"},"lastEditAt":1})")}, someProject);
    EXPECT_EQ(world.sync.presencePeers().at(someProject).size(), 1);
    EXPECT_TRUE(world.sync.peers(someProject).isEmpty());
}

// ---- Journals ----

// A project synced for a while has a journal entry for every file. A large journal is read on a worker and the bridge
// made afterwards: a reading that finishes after its room client or its folder's watching was replaced makes nothing,
// and the one bridge made in the end is on the running ones and shares the project's one journal, as read.
TEST(Journals, ALargeJournalIsReadOnAWorkerAndOnlyWhatStillRunsGetsABridge)
{
    const struct {
        const char *name;
        std::function<void(SyncWorld &, Project *)> replace;
    } cases[] = {
        {"room client restarted",
         [](SyncWorld &world, Project *project) {
             world.sync.stopSync(project);
             world.sync.startSync(project);
         }},
        {"watching restarted",
         [](SyncWorld &world, Project *project) {
             world.coordinator.stopWatching(project);
             world.coordinator.startWatching(project);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyncWorld world{fastTuning(nullptr)};
        Project *project = world.addProject(QStringLiteral("p"), deadServer, {{QStringLiteral("a.txt"), "a"}});
        const QUuid id = project->id();
        const std::filesystem::path location = FileSyncBridge::journalLocation(id);
        std::size_t entries = 0;
        {
            SyncJournal journal(location);
            journal.bindToFolder(FolderIdentity::of(project->folderPath().toStdString()));
            for (; entries < 20000; ++entries)
                journal.set("takes/take" + std::to_string(entries) + ".wav", std::string(64, 'a'));
            ASSERT_TRUE(journal.save());
        }
        ASSERT_GE(std::filesystem::file_size(location) + std::filesystem::file_size(location.string() + ".log"),
                  SyncManager::journalReadOffThreadBytes);

        auto watching = [&] {
            ProjectFileManager *manager = world.coordinator.fileManager(id);
            return manager && manager->isWatching();
        };
        world.coordinator.startWatching(project);
        ASSERT_TRUE(waitUntil(watching));
        world.sync.startSync(project);
        EXPECT_EQ(world.sync.bridge(id), nullptr) << "made once the journal has been read";
        c.replace(world, project);
        ASSERT_TRUE(waitUntil([&] { return watching() && world.sync.bridge(id) != nullptr; }));
        FileSyncBridge *bridge = world.sync.bridge(id);
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(20); // whatever the other reading hands back comes now

        EXPECT_EQ(world.sync.bridge(id), bridge) << "the replaced one's reading must not make a second bridge";
        EXPECT_EQ(bridge->syncService, world.sync.service(id));
        EXPECT_EQ(bridge->fileManager, world.coordinator.fileManager(id));
        EXPECT_EQ(bridge->journal().entries().size(), entries);
        EXPECT_EQ(&bridge->journal(), world.sync.journal(id, project->folderPath()).get());
    }
}

// ---- Rooms on the local server ----

class Rooms : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        world.auth.signIn(makeUser(QStringLiteral("user_a"), QStringLiteral("a@example.com"), QStringLiteral("Ann")));
        token = server.sessionToken(QStringLiteral("a@example.com"));
        ASSERT_FALSE(token.isEmpty());
        world.auth.tokenSource = [this] { return token; };
        world.joinRoom = [this](const QString &room) { EXPECT_TRUE(server.joinRoom(room, token)); };
    }
    // Signs `other` in as the second member, user_b, who joins every room it opens; its session.
    test::LocalServer::Session signInSecondMember(SyncWorld &other, const QString &name)
    {
        other.auth.signIn(makeUser(QStringLiteral("user_b"), QStringLiteral("b@example.com"), name));
        const test::LocalServer::Session session = server.session(QStringLiteral("b@example.com"));
        other.auth.tokenSource = [session] { return session.jwt; };
        other.joinRoom = [this, session](const QString &room) { EXPECT_TRUE(server.joinRoom(room, session.jwt)); };
        return session;
    }
    bool connected(Project *project) const
    {
        SyncService *service = world.sync.service(project->id());
        return service && service->connectionStatus().isConnected();
    }

    test::LocalServer server;
    QString token;
    SyncWorld world{fastTuning(nullptr)};
};

TEST_F(Rooms, StartTwiceMakesOneClientAndHealthFollowsIt)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    EXPECT_TRUE(world.sync.allConnected());
    EXPECT_EQ(world.sync.health(project), SyncHealth::disconnected);

    world.sync.startSync(project);
    SyncService *first = world.sync.service(project->id());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->authTokenProvider);
    EXPECT_EQ(first->roomName(), project->roomID());
    world.sync.startSync(project);
    EXPECT_EQ(world.sync.services().size(), 1u);
    EXPECT_EQ(world.sync.service(project->id()), first);
    EXPECT_FALSE(world.sync.allConnected());
    EXPECT_EQ(world.sync.health(project), SyncHealth::connecting);

    ASSERT_TRUE(waitUntil([&] { return connected(project); }));
    EXPECT_TRUE(world.sync.allConnected());
    EXPECT_EQ(world.sync.connectedProjectIDs(), QList<QUuid>{project->id()});
    EXPECT_EQ(world.sync.health(project), SyncHealth::waiting);
    world.sync.markSyncStarted(project->id());
    EXPECT_EQ(world.sync.health(project), SyncHealth::syncing);
    project->setLastSyncedAt(QDateTime::currentDateTimeUtc());
    world.sync.finishSyncing(project->id());
    // A room without a watched folder has synced nothing, whatever the last sync time says.
    EXPECT_EQ(world.sync.health(project), SyncHealth::waiting);
}

TEST_F(Rooms, WithoutAuthManagerTheClientHasNoTokenProvider)
{
    SyncManager bare;
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    bare.startSync(project);
    ASSERT_TRUE(bare.service(project->id()));
    EXPECT_FALSE(bare.service(project->id())->authTokenProvider);
    bare.stopAll();
}

TEST_F(Rooms, StopSyncClearsTheProjectButKeepsCollaboratorsAndRemovedMembers)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    const QUuid id = project->id();
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return connected(project); }));
    world.sync.handleAwareness({entry(7, R"({"user":{"id":"user_b","name":"Bo"}})")}, id);
    world.sync.markMemberRemoved(id, QStringLiteral("user_x"));
    world.sync.markSyncStarted(id);
    world.sync.markSyncEnded(id);
    ASSERT_TRUE(world.sync.syncingTimers().contains(id));
    QPointer<QTimer> timer = world.sync.syncingTimers().at(id);

    world.sync.stopSync(project);
    EXPECT_FALSE(world.sync.service(id));
    EXPECT_FALSE(world.sync.presencePeers().contains(id));
    EXPECT_FALSE(world.sync.syncingProjects().contains(id));
    EXPECT_FALSE(world.sync.syncingStartTimes().contains(id));
    EXPECT_FALSE(world.sync.syncingTimers().contains(id));
    EXPECT_TRUE(!timer || !timer->isActive());
    // Kept, but nobody can tell any more whether Bo is there.
    EXPECT_FALSE(collaboratorNamed(project, QStringLiteral("Bo"))->isConnected());
    EXPECT_TRUE(world.sync.removedMembers().at(id).contains(QStringLiteral("user_x")));

    // Stopping a project that does not sync changes nothing.
    world.sync.stopSync(project);
    EXPECT_TRUE(world.sync.services().empty());
}

TEST_F(Rooms, StaggeredStartsSkipManualProjectsAndAreCancelledByStop)
{
    Project *a = world.addProject(QStringLiteral("a"), server.wsUrl());
    Project *b = world.addProject(QStringLiteral("b"), server.wsUrl());
    Project *c = world.addProject(QStringLiteral("c"), server.wsUrl());
    b->setAutoSyncEnabled(false);

    world.sync.startAllAutoSync({a, b, c});
    EXPECT_TRUE(world.sync.services().empty()); // even the first start comes later
    EXPECT_EQ(world.sync.pendingStartCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return world.sync.services().size() == 2; }));
    EXPECT_TRUE(world.sync.service(a->id()) && world.sync.service(c->id()));
    EXPECT_FALSE(world.sync.service(b->id()));

    // Sign-out right after sign-in: nothing scheduled may start afterwards.
    world.sync.stopAll();
    SyncManager slow(SyncManager::Tuning{});
    slow.setAuthManager(&world.auth);
    slow.startAllAutoSync({a, c});
    EXPECT_EQ(slow.pendingStartCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return slow.service(a->id()) != nullptr; })); // the first start (0 ms) has run
    slow.stopSync(c);
    EXPECT_EQ(slow.pendingStartCount(), 0);
    QTest::qWait(150);
    EXPECT_FALSE(slow.service(c->id()));
    slow.stopAll();

    slow.startAllAutoSync({a, c});
    slow.stopAll();
    QTest::qWait(150);
    EXPECT_TRUE(slow.services().empty());
}

TEST_F(Rooms, AStartScheduledForOneUserNeverRunsForTheNext)
{
    Project *a = world.addProject(QStringLiteral("a"), server.wsUrl());
    Project *c = world.addProject(QStringLiteral("c"), server.wsUrl());
    SyncManager slow(SyncManager::Tuning{});
    slow.setAuthManager(&world.auth);
    slow.startAllAutoSync({a, c});
    ASSERT_TRUE(waitUntil([&] { return slow.service(a->id()) != nullptr; }));
    world.auth.signIn(makeUser(QStringLiteral("user_other"), QStringLiteral("o@example.com"), std::nullopt));
    QTest::qWait(150);
    EXPECT_FALSE(slow.service(c->id()));
    slow.stopAll();
}

TEST_F(Rooms, PresenceBetweenTwoManagersAndOwnClientLeftOut)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    SyncWorld other{fastTuning(nullptr)};
    signInSecondMember(other, QStringLiteral("Bo Ek"));
    Project *theirs = other.addProject(QStringLiteral("p"), server.wsUrl(), {}, project->roomID());

    // Presence flows once a bridge is wired, which needs the folders watched.
    world.coordinator.startWatching(project);
    other.coordinator.startWatching(theirs);
    ASSERT_TRUE(waitUntil([&] {
        return world.coordinator.fileManagers().size() == 1 && other.coordinator.fileManagers().size() == 1 &&
               world.coordinator.fileManager(project->id())->isWatching() &&
               other.coordinator.fileManager(theirs->id())->isWatching();
    }));
    world.sync.startSync(project);
    other.sync.startSync(theirs);

    ASSERT_TRUE(waitUntil([&] {
        const QList<PresencePeer> peers = world.sync.peers(project->id());
        return peers.size() == 1 && peers.front().displayName == QStringLiteral("Bo Ek");
    }));
    const PresencePeer bo = world.sync.peers(project->id()).front();
    EXPECT_EQ(bo.initials, QStringLiteral("BE"));
    EXPECT_EQ(bo.userID, QStringLiteral("user_b"));
    ASSERT_TRUE(waitUntil([&] { return collaboratorNamed(project, QStringLiteral("Bo Ek")) != nullptr; }));
    EXPECT_TRUE(collaboratorNamed(project, QStringLiteral("Bo Ek"))->isConnected());
    // The own client may be in the map, but never among the peers.
    ASSERT_TRUE(waitUntil(
        [&] { return world.sync.peers(theirs->id()).isEmpty() && other.sync.peers(theirs->id()).size() == 1; }));

    other.sync.stopSync(theirs);
    ASSERT_TRUE(waitUntil([&] { return world.sync.peers(project->id()).isEmpty(); }));
    EXPECT_FALSE(collaboratorNamed(project, QStringLiteral("Bo Ek"))->isConnected());
}

TEST_F(Rooms, AMemberRemovedFromTheProjectIsToldSyncsNoMoreAndKeepsItsFolder)
{
    Project *project = world.addProject(QStringLiteral("Score"), server.wsUrl(), {{QStringLiteral("a.txt"), "one"}});
    SyncWorld other{fastTuning(nullptr)};
    const test::LocalServer::Session bo = signInSecondMember(other, QStringLiteral("Bo"));
    Project *theirs = other.addProject(QStringLiteral("Score"), server.wsUrl(), {}, project->roomID());
    QList<std::pair<QUuid, QString>> told;
    QObject::connect(&other.sync, &SyncManager::membershipEnded, [&](const QUuid &id, const QString &message) {
        told.append({id, message});
    });

    for (auto [w, p] : {std::pair{&world, project}, std::pair{&other, theirs}}) {
        w->coordinator.startWatching(p);
        w->sync.startSync(p);
    }
    const QString theirFile = theirs->folderPath() + QStringLiteral("/a.txt");
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(theirFile); }));

    ASSERT_TRUE(server.removeMember(project->roomID(), token, bo.userId)) << server.lastError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told, (QList<std::pair<QUuid, QString>>{{theirs->id(), QStringLiteral("You were removed from Score")}}));
    EXPECT_EQ(other.sync.service(theirs->id()), nullptr) << "its room stopped";
    EXPECT_FALSE(other.coordinator.fileManagers().count(theirs->id()) &&
                 other.coordinator.fileManager(theirs->id())->isWatching());
    EXPECT_TRUE(QFile::exists(theirFile)) << "its folder stays";
    // What the owner's side does next no longer reaches it.
    writeFile(project->folderPath() + QStringLiteral("/b.txt"), "two");
    ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));
    EXPECT_FALSE(QFile::exists(theirs->folderPath() + QStringLiteral("/b.txt")));
    EXPECT_FALSE(theirs->isDeleted());
}

// Who is in a room is known only while connected to it: a connection the server drops, or a sync switched off,
// leaves nobody present and the records of those who were offline, seen last then; the next connection brings
// them back.
TEST_F(Rooms, PresenceEndsWithTheOwnConnectionAndComesBackWithTheNext)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    const QUuid id = project->id();
    SyncWorld other{fastTuning(nullptr)};
    signInSecondMember(other, QStringLiteral("Bo"));
    Project *theirs = other.addProject(QStringLiteral("p"), server.wsUrl(), {}, project->roomID());
    // Presence flows once a bridge is wired, which needs the folders watched.
    world.coordinator.startWatching(project);
    other.coordinator.startWatching(theirs);
    ASSERT_TRUE(waitUntil([&] {
        return world.coordinator.fileManager(id)->isWatching() &&
               other.coordinator.fileManager(theirs->id())->isWatching();
    }));
    world.sync.startSync(project);
    other.sync.startSync(theirs);
    const auto boPresent = [&] {
        const QList<PresencePeer> peers = world.sync.peers(id);
        Collaborator *bo = collaboratorNamed(project, QStringLiteral("Bo"));
        return peers.size() == 1 && peers.front().displayName == QStringLiteral("Bo") && bo && bo->isConnected();
    };
    ASSERT_TRUE(waitUntil(boPresent));

    const QDateTime beforeDrop = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(server.refuseUpgrades(1000, 503));
    ASSERT_TRUE(server.closeRoom(project->roomID()));
    ASSERT_TRUE(waitUntil([&] { return !connected(project); }));
    EXPECT_TRUE(world.sync.peers(id).isEmpty());
    EXPECT_FALSE(world.sync.presencePeers().contains(id));
    Collaborator *bo = collaboratorNamed(project, QStringLiteral("Bo"));
    EXPECT_FALSE(bo->isConnected());
    ASSERT_TRUE(bo->lastSeenAt());
    EXPECT_GE(*bo->lastSeenAt(), beforeDrop);
    // A state the socket read before the end must not bring Bo back while the room stays unreachable.
    world.sync.handleAwareness({entry(4242, R"({"user":{"id":"user_b","name":"Bo"}})")}, id);
    EXPECT_TRUE(world.sync.peers(id).isEmpty());
    EXPECT_FALSE(bo->isConnected());

    ASSERT_TRUE(server.refuseUpgrades(0));
    ASSERT_TRUE(waitUntil(boPresent, 30000)) << "the next connection's awareness brings Bo back";

    // Switching the sync off ends the connection as well.
    world.sync.stopSync(project);
    EXPECT_TRUE(world.sync.peers(id).isEmpty());
    EXPECT_FALSE(bo->isConnected());
    other.sync.stopAll();
}

TEST_F(Rooms, IdlePeersComeLast)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return connected(project); }));
    const qint64 nowSeconds = QDateTime::currentSecsSinceEpoch();
    auto state = [](const char *name, std::optional<qint64> editedAt) {
        std::string text = std::string(R"({"user":{"name":")") + name + R"("}})";
        if (editedAt)
            text.insert(text.size() - 1, ",\"lastEditAt\":" + std::to_string(*editedAt));
        return text;
    };
    world.sync.handleAwareness({entry(1, state("never", {})), entry(2, state("ten", nowSeconds - 10)),
                                entry(3, state("old", nowSeconds - 900)), entry(4, state("fresh", nowSeconds - 899))},
                               project->id());
    const QList<PresencePeer> peers = world.sync.peers(project->id());
    ASSERT_EQ(peers.size(), 4);
    QSet<QString> firstTwo{peers[0].displayName, peers[1].displayName};
    EXPECT_EQ(firstTwo, (QSet<QString>{QStringLiteral("ten"), QStringLiteral("fresh")}));
}

TEST_F(Rooms, AStoppedRoomClientLivesOnlyAsLongAsItsBridge)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl(), {{QStringLiteral("a.txt"), "a"}});
    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id())->isWatching(); }));
    world.sync.startSync(project);
    std::weak_ptr<SyncService> service = world.sync.services().at(project->id());
    std::shared_ptr<FileSyncBridge> bridge = world.sync.bridges().at(project->id());
    ASSERT_TRUE(bridge);

    world.sync.stopSync(project);
    EXPECT_FALSE(service.expired()); // the bridge's completion callback holds it
    bridge.reset();
    EXPECT_TRUE(service.expired());
}

TEST_F(Rooms, RegisterBridgeWithoutRoomStoresItUnwired)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    auto bridge = std::make_shared<FileSyncBridge>(project->id(), nullptr, nullptr, nullptr);
    world.sync.registerBridge(bridge, project->id());
    EXPECT_EQ(world.sync.bridge(project->id()), bridge.get());
    EXPECT_FALSE(bridge->onSyncStarted);

    // Without a watched folder, starting the room makes no new bridge.
    world.sync.startSync(project);
    EXPECT_EQ(world.sync.bridge(project->id()), bridge.get());
    EXPECT_FALSE(world.sync.service(project->id())->onRemoteDocumentUpdated);
}

// What a bridge reports reaches the windows through the manager, with the project it concerns, once even when the
// same bridge is handed over again.
TEST_F(Rooms, ABridgesConflictsAndFailedWritesAreForwardedOnceWithTheProject)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    auto bridge = std::make_shared<FileSyncBridge>(project->id(), nullptr, nullptr, nullptr);
    world.sync.registerBridge(bridge, project->id());
    world.sync.registerBridge(bridge, project->id());
    std::vector<std::tuple<QUuid, QString, QString>> reports;
    QObject::connect(&world.sync, &SyncManager::conflictDetected,
                     [&](const QUuid &id, const QString &path) { reports.emplace_back(id, path, QString()); });
    QObject::connect(
        &world.sync, &SyncManager::writeFailed,
        [&](const QUuid &id, const QString &path, const QString &reason) { reports.emplace_back(id, path, reason); });
    emit bridge->conflictDetected(QStringLiteral("a.txt"), QStringLiteral("/trash/a.txt"));
    emit bridge->writeFailed(QStringLiteral("b.txt"), QStringLiteral("No space left on device"));
    EXPECT_EQ(reports, (std::vector<std::tuple<QUuid, QString, QString>>{
                           {project->id(), QStringLiteral("a.txt"), QString()},
                           {project->id(), QStringLiteral("b.txt"), QStringLiteral("No space left on device")}}));
}

// The whole road: the folder reaches a new room, the awareness state carries the edit time after a pass, and an
// edit made while the room was unreachable is uploaded when the connection comes back.
TEST_F(Rooms, FolderReachesRoomAndOfflineEditSurvivesReconnect)
{
    CoutCapture out;
    Project *project =
        world.addProject(QStringLiteral("p"), server.wsUrl(),
                         {{QStringLiteral("a.txt"), "alpha"}, {QStringLiteral("dir/b.bin"), "\x01\x02"}});
    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id())->isWatching(); }));
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return roomMeta(server, project->roomID()).size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return project->lastSyncedAt().has_value(); }));
    SyncService *service = world.sync.service(project->id());
    ASSERT_TRUE(waitUntil([&] {
        return service->currentAwarenessJSON() &&
               service->currentAwarenessJSON()->contains(QStringLiteral("\"lastEditAt\""));
    }));
    EXPECT_TRUE(service->currentAwarenessJSON()->contains(QStringLiteral(R"("id":"user_a","name":"Ann")")));

    // Cut the room off and keep it off for a while: the local edit cannot be pushed now.
    ASSERT_TRUE(server.refuseUpgrades(3, 503));
    ASSERT_TRUE(server.closeRoom(project->roomID()));
    ASSERT_TRUE(waitUntil([&] { return !service->connectionStatus().isConnected(); }));
    const std::optional<QDateTime> editBefore = project->lastLocalEditAt();
    writeFile(project->folderPath() + QStringLiteral("/offline.txt"), "written offline");
    ASSERT_TRUE(waitUntil([&] { return project->lastLocalEditAt() != editBefore; }));

    ASSERT_TRUE(waitUntil([&] { return roomMeta(server, project->roomID()).contains("offline.txt"); }, 30000));
    EXPECT_TRUE(service->connectionStatus().isConnected());
    // The new connection reconciled the folder with the room all over again.
    const std::string log = out.text();
    const std::string done = "Initial sync complete for project";
    std::size_t passes = 0;
    for (std::size_t at = log.find(done); at != std::string::npos; at = log.find(done, at + 1))
        ++passes;
    EXPECT_EQ(passes, 2u);
}

// Updates that reach a connection before the room's sync step 2 stay in the document; the initial sync runs once the
// whole room is there, and sees them.
TEST_F(Rooms, NothingIsAppliedBeforeTheRoomsSyncStep2)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl(), {{QStringLiteral("local.txt"), "mine"}});
    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id())->isWatching(); }));

    ASSERT_TRUE(server.delayStep2(1500));
    world.sync.startSync(project);
    SyncService *service = world.sync.service(project->id());
    ASSERT_TRUE(waitUntil([&] { return service->connectionStatus().isConnected(); }));
    ASSERT_FALSE(service->hasReceivedSyncStep2());

    FileMetadata metadata;
    metadata.relativePath = "remote.txt";
    metadata.contentHash = FileTreeSnapshot::hashData("theirs");
    metadata.size = 6;
    metadata.modifiedDate = std::chrono::system_clock::now();
    SyncDocument other;
    other.setMapValue("meta", "remote.txt", metadata.toJSON());
    other.setMapValue("content", "remote.txt", FileContentCoding::encode("theirs"));
    const Data update = other.encodeStateAsUpdate();
    ASSERT_TRUE(server.injectUpdate(
        project->roomID(), QByteArray(reinterpret_cast<const char *>(update.data()), qsizetype(update.size()))));
    ASSERT_TRUE(waitUntil([&] { return service->document().mapValue("meta", "remote.txt").has_value(); }));
    drainEvents();
    if (!service->hasReceivedSyncStep2()) {
        EXPECT_FALSE(world.sync.bridge(project->id())->hasPerformedInitialSync);
        EXPECT_FALSE(QFile::exists(project->folderPath() + QStringLiteral("/remote.txt")));
    }

    ASSERT_TRUE(waitUntil([&] { return QFile::exists(project->folderPath() + QStringLiteral("/remote.txt")); }));
    EXPECT_EQ(readFile(project->folderPath() + QStringLiteral("/remote.txt")), QByteArray("theirs"));
    ASSERT_TRUE(waitUntil([&] { return roomMeta(server, project->roomID()).contains("local.txt"); }));
}

// A push announces the local user as an editor; an initial sync that only downloaded, and writing a collaborator's
// change into the folder, do not.
TEST_F(Rooms, EditTimeGoesOutAfterPushesOnly)
{
    Project *mine = world.addProject(QStringLiteral("p"), server.wsUrl(), {{QStringLiteral("a.txt"), "one"}});
    ManualClock theirClock;
    SyncWorld other{fastTuning(&theirClock)};
    signInSecondMember(other, QStringLiteral("Bo"));
    Project *theirs = other.addProject(QStringLiteral("p"), server.wsUrl(), {}, mine->roomID());

    world.coordinator.startWatching(mine);
    other.coordinator.startWatching(theirs);
    ASSERT_TRUE(waitUntil([&] {
        return world.coordinator.fileManager(mine->id())->isWatching() &&
               other.coordinator.fileManager(theirs->id())->isWatching();
    }));
    world.sync.startSync(mine);
    ASSERT_TRUE(waitUntil([&] { return roomMeta(server, mine->roomID()).contains("a.txt"); }));
    other.sync.startSync(theirs);
    const QString theirFile = theirs->folderPath() + QStringLiteral("/a.txt");
    ASSERT_TRUE(waitUntil([&] { return readFile(theirFile) == "one"; }));
    SyncService *theirService = other.sync.service(theirs->id());
    ASSERT_TRUE(
        waitUntil([&] { return theirs->lastSyncedAt() && !other.sync.syncingProjects().contains(theirs->id()); }));
    // Their side only received files: it tells the room who it is, and no edit time.
    ASSERT_TRUE(waitUntil([&] { return theirs->fileCount() == 1; })) << "the write's echo has been seen";
    drainEvents();
    const std::optional<QString> theirState = theirService->currentAwarenessJSON();
    ASSERT_TRUE(theirState);
    EXPECT_TRUE(theirState->contains(QStringLiteral(R"("name":"Bo")")));
    EXPECT_FALSE(theirState->contains(QStringLiteral("lastEditAt"))) << theirState->toStdString();
    theirClock.advance(60);

    // My push: my state carries an edit time from now on, and the other side sees me as an active editor.
    SyncService *myService = world.sync.service(mine->id());
    writeFile(mine->folderPath() + QStringLiteral("/a.txt"), "two");
    ASSERT_TRUE(waitUntil([&] { return readFile(theirFile) == "two"; }));
    ASSERT_TRUE(waitUntil([&] {
        const QList<PresencePeer> peers = other.sync.peers(theirs->id());
        return peers.size() == 1 && peers.front().lastEditAt && !peers.front().isIdle();
    }));
    EXPECT_TRUE(myService->currentAwarenessJSON()->contains(QStringLiteral("\"lastEditAt\"")));

    // Their side applied my change and ended that pass without announcing an edit of its own.
    ASSERT_TRUE(waitUntil([&] { return !other.sync.syncingProjects().contains(theirs->id()); }));
    drainEvents();
    EXPECT_EQ(theirService->currentAwarenessJSON(), theirState);
}

// "Up to Date" is a promise that the folder and the room agree right now. Every step below changes what health
// says, and each change reaches the views through healthChanged alone.
TEST_F(Rooms, UpToDateOnlyWhileThisConnectionIsReconciledAndTheFolderIsThere)
{
    world.coordinator.folderReturnCheckSeconds = 0.05;
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl(), {{QStringLiteral("a.txt"), "alpha"}});
    const QUuid id = project->id();
    std::vector<SyncHealth> seen;
    QObject listener; // ends the connection before `seen` goes
    QObject::connect(&world.sync, &SyncManager::healthChanged, &listener, [&](const QUuid &changed) {
        if (changed == id && (seen.empty() || seen.back() != world.sync.health(project)))
            seen.push_back(world.sync.health(project));
    });
    auto shown = [&] { return seen.empty() ? SyncHealth::disconnected : seen.back(); };

    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(id)->isWatching(); }));
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return shown() == SyncHealth::upToDate; }));
    EXPECT_EQ(world.sync.health(project), SyncHealth::upToDate);

    // The connection drops and comes back; until the room's state has arrived and been reconciled with the
    // folder, the earlier sync time proves nothing.
    SyncService *service = world.sync.service(id);
    ASSERT_TRUE(server.delayStep2(1500));
    ASSERT_TRUE(server.closeRoom(project->roomID()));
    ASSERT_TRUE(waitUntil([&] { return !service->connectionStatus().isConnected(); }));
    ASSERT_TRUE(waitUntil([&] { return service->connectionStatus().isConnected(); }));
    if (!service->hasReceivedSyncStep2()) {
        EXPECT_EQ(world.sync.health(project), SyncHealth::waiting);
        EXPECT_EQ(shown(), SyncHealth::waiting);
    }
    ASSERT_TRUE(waitUntil([&] { return shown() == SyncHealth::upToDate; }));
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), SyncHealth::waiting) != seen.end());

    // The folder is deleted: nothing is in sync any more, and the health says why, whatever the room's state.
    QDir(project->folderPath()).removeRecursively();
    ASSERT_TRUE(waitUntil([&] { return shown() != SyncHealth::upToDate; }));
    drainEvents();
    EXPECT_EQ(world.sync.health(project), SyncHealth::folderMissing);
    EXPECT_EQ(shown(), SyncHealth::folderMissing);
    EXPECT_TRUE(service->connectionStatus().isConnected());
    EXPECT_EQ(world.sync.failedOperationCount(id), 0);

    // Made again: it is watched and synced again, and up to date once reconciled with the room.
    QDir().mkpath(project->folderPath());
    ASSERT_TRUE(waitUntil([&] { return shown() == SyncHealth::upToDate; }));
}

// While the server refuses the project's changes nothing sent is stored: health says error above the connection's
// coming and going, the room is shown as the refusal, and no sync time is recorded, until a connection has what it
// sent acknowledged.
TEST_F(Rooms, ARefusedChangeIsAnErrorAndNotSyncedUntilTheServerTakesIt)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl(), {{QStringLiteral("a.txt"), "alpha"}});
    const QUuid id = project->id();
    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(id)->isWatching(); }));
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));

    const QString reason = QStringLiteral("Too many clients in the room (more than 200000)");
    const QString shown = QStringLiteral("The server refused this project's changes: ") + reason;
    // Health and sync times as they change, each with whether the server refuses the project's changes then.
    std::vector<std::pair<SyncHealth, bool>> healths;
    int syncedWhileRefused = 0;
    QStringList said;
    QObject listener;
    QObject::connect(&world.sync, &SyncManager::healthChanged, &listener, [&](const QUuid &changed) {
        if (changed == id)
            healths.emplace_back(world.sync.health(project), world.sync.refusal(id).has_value());
    });
    QObject::connect(project, &Project::lastSyncedAtChanged, &listener,
                     [&] { syncedWhileRefused += world.sync.refusal(id).has_value(); });
    QObject::connect(&world.sync, &SyncManager::changesRefused, &listener,
                     [&](const QUuid &changed, const QString &message) {
                         if (changed == id)
                             said.append(message);
                     });
    SyncService *service = world.sync.service(id);
    int connections = 0;
    QObject::connect(service, &SyncService::connectionStatusChanged, &listener,
                     [&](const ConnectionStatus &status) { connections += status.isConnected(); });

    // The push, and the next connection's catch-up, are refused; the connection after that is not.
    ASSERT_TRUE(server.refuseChanges(2, 1008, reason));
    writeFile(project->folderPath() + QStringLiteral("/b.txt"), "beta");
    ASSERT_TRUE(waitUntil([&] { return said.size() == 2; }, 20000));
    EXPECT_EQ(said, QStringList({shown, shown}));
    EXPECT_EQ(world.sync.health(project), SyncHealth::error);
    EXPECT_EQ(world.sync.shownStatus(id), ConnectionStatus::error(shown));
    ASSERT_TRUE(waitUntil([&] { return roomMeta(server, project->roomID()).contains("b.txt"); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));
    EXPECT_EQ(world.sync.shownStatus(id), ConnectionStatus::connected());
    EXPECT_GE(connections, 2) << "the refused reconnect was connected for a while";

    const auto refusedFrom = std::find_if(healths.begin(), healths.end(), [](const auto &h) { return h.second; });
    ASSERT_NE(refusedFrom, healths.end());
    for (auto it = refusedFrom; it != healths.end() && it->second; ++it)
        EXPECT_EQ(it->first, SyncHealth::error);
    EXPECT_EQ(syncedWhileRefused, 0);
    EXPECT_EQ(said.size(), 2);
}

// Two copies of one data folder (a cloned disk) took up one client id: the other copy's writes reached the room first,
// at the clocks this copy wrote at too, and the server refuses this copy's. It says so, never writes with the id
// again, and starts afresh under a new id with its journal set aside: every file of either copy ends in the folder
// and the room, this copy's deletion comes back, and of the file both changed the later version wins with the other
// kept in the Trash.
TEST_F(Rooms, ACopyRefusedForWritingUnderAnotherCopysIdStartsAfreshAndLosesNothing)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl(),
                                        {{QStringLiteral("both.txt"), "base"}, {QStringLiteral("gone.txt"), "kept"}});
    const QUuid id = project->id();
    const QString folder = project->folderPath();
    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(id)->isWatching(); }));
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));
    const quint64 shared = world.sync.service(id)->document().clientID();

    // The other copy: the same id, from the same clock on, writing what it changed an hour ago.
    SyncDocument other;
    const QByteArray room = server.roomDocument(project->roomID());
    other.applyUpdate(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(room.constData()), size_t(room.size())));
    ASSERT_TRUE(other.setClientID(shared));
    const auto otherWrites = [&](const std::string &path, const QByteArray &bytes) {
        FileMetadata metadata;
        metadata.relativePath = path;
        metadata.contentHash = FileTreeSnapshot::hashData(bytes.toStdString());
        metadata.size = bytes.size();
        metadata.modifiedDate = std::chrono::system_clock::now() - std::chrono::hours(1);
        other.setMapValue("meta", path, metadata.toJSON());
        other.setMapValue("content", path, FileContentCoding::encode(bytes.toStdString()));
    };
    otherWrites("both.txt", "theirs");
    otherWrites("orig.txt", "the other copy's");
    const Data written = other.encodeStateAsUpdate();

    const QString reason = QStringLiteral("Client id %1 is written by another copy").arg(shared);
    QStringList said;
    QStringList conflicts;
    QObject listener;
    QObject::connect(&world.sync, &SyncManager::changesRefused, &listener,
                     [&](const QUuid &changed, const QString &message) {
                         if (changed != id)
                             return;
                         said.append(message);
                         // Between the refusal and anything else of this copy's: the other copy's writes reach the
                         // room first.
                         if (said.size() == 1)
                             EXPECT_TRUE(server.injectUpdate(project->roomID(),
                                                             QByteArray(reinterpret_cast<const char *>(written.data()),
                                                                        qsizetype(written.size()))));
                     });
    QObject::connect(&world.sync, &SyncManager::conflictDetected, &listener,
                     [&](const QUuid &, const QString &path) { conflicts.append(path); });
    ASSERT_TRUE(server.refuseChanges(1, 1008, reason));
    writeFile(folder + QStringLiteral("/both.txt"), "mine");
    writeFile(folder + QStringLiteral("/clone.txt"), "this copy's");
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/gone.txt")));

    const std::map<QString, QByteArray> expected = {{QStringLiteral("both.txt"), "mine"},
                                                    {QStringLiteral("clone.txt"), "this copy's"},
                                                    {QStringLiteral("orig.txt"), "the other copy's"}};
    // The deletion comes back when it went with what was refused, and goes to the room when the watcher reported it
    // only after the fresh start (as a loaded machine may): either way the folder and the room agree on it.
    const QString gone = folder + QStringLiteral("/gone.txt");
    const auto folderHolds = [&] {
        for (const auto &[name, bytes] : expected)
            if (readFile(folder + QLatin1Char('/') + name) != bytes)
                return false;
        return true;
    };
    const auto roomHolds = [&] {
        SyncDocument stored;
        const QByteArray bytes = server.roomDocument(project->roomID());
        stored.applyUpdate(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())));
        for (const auto &[name, content] : expected) {
            const auto value = stored.mapValue("content", name.toStdString());
            if (!value || FileContentCoding::decode(*value) != std::optional(content.toStdString()))
                return false;
        }
        const auto goneInRoom = stored.mapValue("content", "gone.txt");
        if (QFile::exists(gone)
                ? !goneInRoom || FileContentCoding::decode(*goneInRoom) != std::optional<std::string>("kept")
                : goneInRoom.has_value())
            return false;
        // Of the shared id, the room holds the other copy's writes and nothing of this copy's.
        return stored.nextClock(shared) == other.nextClock(shared);
    };
    ASSERT_TRUE(waitUntil([&] { return folderHolds() && roomHolds(); }, 30000))
        << said.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));
    EXPECT_EQ(said, QStringList{QStringLiteral("The server refused this project's changes: ") + reason});
    const quint64 fresh = world.sync.service(id)->document().clientID();
    EXPECT_NE(fresh, shared);
    // The record offers the refused id to no later session.
    const SavedClientIDFile::Read record = SavedClientIDFile(SyncManager::clientIDLocation(id)).read();
    ASSERT_TRUE(record.saved);
    EXPECT_EQ(record.saved->clientID, fresh);
    EXPECT_EQ(conflicts, QStringList{QStringLiteral("both.txt")});
    const std::filesystem::path trash =
        std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString()) /
        "Trash" / "files";
    QList<QByteArray> trashed;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(trash, error))
        trashed.append(readFile(QString::fromStdString(entry.path().string())));
    EXPECT_TRUE(trashed.contains("theirs")) << trashed.join(", ").toStdString();
    EXPECT_FALSE(trashed.contains("mine")) << trashed.join(", ").toStdString();
}

// The journal speaks about the folder it was recorded in. Given to another folder (a relink, or the project's folder
// deleted and made again), its entries would turn every file that folder lacks into a deletion in the room; instead
// that folder fetches them.
TEST_F(Rooms, AnotherFolderFetchesTheRoomsFilesInsteadOfDeletingThem)
{
    struct Case {
        const char *name;
        // Gives the project its other folder; the project is synced and watched when it is called.
        std::function<void(SyncWorld &, Project *)> change;
    };
    const std::vector<Case> cases = {
        {"relinked to another folder",
         [](SyncWorld &world, Project *project) {
             world.sync.stopSync(project);
             world.coordinator.stopWatching(project);
             const QString other = world.folders.path() + QStringLiteral("/other");
             writeFile(other + QStringLiteral("/c.txt"), "gamma");
             project->setFolderPath(other);
             project->setBookmarkData(FolderBookmark::create(other));
             world.coordinator.startWatching(project);
             ASSERT_TRUE(waitUntil([&] {
                 ProjectFileManager *manager = world.coordinator.fileManager(project->id());
                 return manager && manager->isWatching();
             }));
             world.sync.startSync(project);
         }},
        {"deleted while syncing and made again",
         [](SyncWorld &world, Project *project) {
             const QString path = project->folderPath();
             ASSERT_TRUE(QDir(path).removeRecursively());
             ASSERT_TRUE(waitUntil([&] { return !world.coordinator.fileManager(project->id()); }));
             writeFile(path + QStringLiteral("/c.txt"), "gamma");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncWorld world{fastTuning(nullptr)};
        world.coordinator.folderReturnCheckSeconds = 0.05;
        world.auth.signIn(makeUser(QStringLiteral("user_a"), QStringLiteral("a@example.com"), QStringLiteral("Ann")));
        world.auth.tokenSource = [this] { return token; };
        world.joinRoom = [this](const QString &room) { EXPECT_TRUE(server.joinRoom(room, token)); };
        Project *project = world.addProject(QStringLiteral("p"), server.wsUrl(),
                                            {{QStringLiteral("a.txt"), "alpha"}, {QStringLiteral("b.txt"), "beta"}});
        world.coordinator.startWatching(project);
        ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id())->isWatching(); }));
        world.sync.startSync(project);
        ASSERT_TRUE(waitUntil([&] { return roomMeta(server, project->roomID()).size() == 2; }));
        ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));

        c.change(world, project);
        const QString folder = project->folderPath();
        ASSERT_TRUE(waitUntil([&] {
            return readFile(folder + QStringLiteral("/a.txt")) == "alpha" &&
                   readFile(folder + QStringLiteral("/b.txt")) == "beta" &&
                   roomMeta(server, project->roomID()).contains("c.txt");
        })) << c.name;
        ASSERT_TRUE(waitUntil([&] { return world.sync.health(project) == SyncHealth::upToDate; }));
        const auto room = roomMeta(server, project->roomID());
        EXPECT_TRUE(room.contains("a.txt"));
        EXPECT_TRUE(room.contains("b.txt"));
    }
}

TEST_F(Rooms, PeersKeepTheOrderInWhichTheyArrived)
{
    Project *project = world.addProject(QStringLiteral("p"), server.wsUrl());
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return connected(project); }));
    const QUuid id = project->id();
    auto named = [](const char *name) { return std::string(R"({"user":{"name":")") + name + R"("}})"; };
    auto order = [&] {
        QStringList names;
        for (const PresencePeer &peer : world.sync.peers(id))
            names << peer.displayName;
        return names;
    };

    // Client ids in an order no hash would keep.
    world.sync.handleAwareness({entry(3000000000u, named("first")), entry(7, named("second"))}, id);
    world.sync.handleAwareness({entry(123456, named("third"))}, id);
    EXPECT_EQ(order(), (QStringList{"first", "second", "third"}));

    // A peer that changes its state keeps its place; one that leaves and comes back goes last.
    world.sync.handleAwareness({entry(7, named("second, renamed"))}, id);
    EXPECT_EQ(order(), (QStringList{"first", "second, renamed", "third"}));
    world.sync.handleAwareness({entry(3000000000u, "null")}, id);
    world.sync.handleAwareness({entry(3000000000u, named("first again"))}, id);
    EXPECT_EQ(order(), (QStringList{"second, renamed", "third", "first again"}));
}

// Deleting one's copy of a project, in whichever way, removes nothing from the room, over and over; deleting what
// the folder holds while the folder stays does.
TEST_F(Rooms, DeletingTheProjectFolderNeverDeletesItsFilesFromTheRoom)
{
    namespace fs = std::filesystem;
    enum class Outcome {
        folderLost,  // the project stops syncing, and the room keeps every file
        folderAgain, // another folder at the path: it gets the room's files
        emptied,     // the folder stays: its files leave the room
    };
    struct Case {
        const char *name;
        std::function<void(SyncWorld &, Project *)> act;
        Outcome outcome;
    };
    const auto rootOf = [](Project *project) { return fs::path(project->folderPath().toStdString()); };
    // The deleting is someone else's (a shell's rm): the application goes on meanwhile, as it does then.
    const auto meanwhile = [](std::function<void()> work) {
        QFuture<void> done = QtConcurrent::run(std::move(work));
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
    };
    const std::vector<Case> cases = {
        {"rm -rf ROOT",
         [&](SyncWorld &, Project *project) { meanwhile([root = rootOf(project)] { fs::remove_all(root); }); },
         Outcome::folderLost},
        {"mv ROOT ROOT.moved; rm -rf ROOT.moved",
         [&](SyncWorld &, Project *project) {
             meanwhile([root = rootOf(project)] {
                 fs::rename(root, root.string() + ".moved");
                 fs::remove_all(root.string() + ".moved");
             });
         },
         Outcome::folderLost},
        {"mv ROOT ROOT.moved, synced there, then rm -rf ROOT.moved",
         [&](SyncWorld &world, Project *project) {
             const fs::path root = rootOf(project);
             const QString moved = QString::fromStdString(root.string() + ".moved");
             fs::rename(root, moved.toStdString());
             ASSERT_TRUE(waitUntil([&] {
                 FileSyncBridge *bridge = world.sync.bridge(project->id());
                 return bridge && bridge->fileManager && bridge->fileManager->rootURL() == QUrl::fromLocalFile(moved) &&
                        world.sync.health(project) == SyncHealth::upToDate;
             }));
             meanwhile([moved] { fs::remove_all(moved.toStdString()); });
         },
         Outcome::folderLost},
        {"rm -rf ROOT; mkdir ROOT",
         [&](SyncWorld &, Project *project) {
             meanwhile([root = rootOf(project)] {
                 fs::remove_all(root);
                 fs::create_directory(root);
             });
         },
         Outcome::folderAgain},
        {"rm -rf ROOT/*",
         [&](SyncWorld &, Project *project) {
             meanwhile([root = rootOf(project)] {
                 for (const fs::directory_entry &entry : fs::directory_iterator(root))
                     fs::remove_all(entry.path());
             });
         },
         Outcome::emptied},
    };
    std::map<QString, QByteArray> files;
    // Enough files that deleting them takes a while, as it does in a real project.
    for (int i = 0; i < 2000; ++i)
        files[QStringLiteral("part%1/file%2.txt").arg(i % 20).arg(i)] = QByteArray::number(i);
    const auto filesIn = [](const fs::path &root) {
        size_t count = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            count += it->is_regular_file() ? 1 : 0;
        return count;
    };
    world.coordinator.folderReturnCheckSeconds = 0.05;

    int serial = 0;
    for (int round = 0; round < 4; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            // The server's tokens last a minute, and the rounds take longer than that.
            token = server.sessionToken(QStringLiteral("a@example.com"));
            Project *project = world.addProject(QStringLiteral("p%1").arg(serial++), server.wsUrl(), files);
            const QUuid id = project->id();
            int lost = 0;
            QObject listener;
            QObject::connect(&world.coordinator, &ProjectFileCoordinator::folderLost, &listener,
                             [&](const QUuid &which) { lost += which == id ? 1 : 0; });
            world.coordinator.startWatching(project);
            ASSERT_TRUE(waitUntil([&] {
                ProjectFileManager *manager = world.coordinator.fileManager(id);
                return manager && manager->isWatching();
            }));
            world.sync.startSync(project);
            ASSERT_TRUE(waitUntil([&] {
                return roomMeta(server, project->roomID()).size() == files.size() &&
                       world.sync.health(project) == SyncHealth::upToDate;
            }));

            c.act(world, project);
            SyncService *service = world.sync.service(id);
            const auto allSent = [&] { return !service->hasUnsentFrames() && !service->hasUnacknowledgedUpdates(); };
            switch (c.outcome) {
            case Outcome::folderLost:
                ASSERT_TRUE(waitUntil([&] { return lost > 0 && !world.coordinator.fileManager(id); }));
                // Said at once, and by the health, whatever the room's state.
                EXPECT_TRUE(world.coordinator.isFolderMissing(id));
                EXPECT_EQ(world.sync.health(project), SyncHealth::folderMissing);
                drainEvents();
                ASSERT_TRUE(waitUntil(allSent));
                EXPECT_EQ(roomMeta(server, project->roomID()).size(), files.size());
                break;
            case Outcome::folderAgain:
                ASSERT_TRUE(waitUntil([&] {
                    return filesIn(rootOf(project)) == files.size() &&
                           world.sync.health(project) == SyncHealth::upToDate;
                }));
                EXPECT_EQ(roomMeta(server, project->roomID()).size(), files.size());
                break;
            case Outcome::emptied:
                ASSERT_TRUE(waitUntil([&] { return roomMeta(server, project->roomID()).empty(); }));
                EXPECT_TRUE(fs::is_directory(rootOf(project)));
                EXPECT_TRUE(world.coordinator.fileManager(id));
                EXPECT_EQ(lost, 0);
                break;
            }
            world.sync.stopSync(project);
            world.coordinator.stopWatching(project);
        }
    }
}
