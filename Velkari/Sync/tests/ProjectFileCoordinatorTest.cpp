#include "SyncTestSupport.h"

#include <ScanGate.h>

#include <FileSyncBridge.h>
#include <ProjectFileManager.h>

#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::testing;
using velkari::test::ScanGate;

namespace {

// Runs a start to its end in the background and says when it has finished.
QCoro::Task<> startWatching(ProjectFileCoordinator *coordinator, Project *project, bool *done)
{
    co_await coordinator->startWatching(project);
    *done = true;
}

QCoro::Task<> startWatchingAll(ProjectFileCoordinator *coordinator, QList<Project *> projects, bool *done)
{
    co_await coordinator->startWatchingAll(projects);
    *done = true;
}

const std::string arrow = " \u2192 ";

class Coordinator : public ::testing::Test
{
protected:
    Coordinator()
    {
        world.coordinator.clock = [this] { return clockNow; };
        world.coordinator.folderReturnCheckSeconds = 0.02;
    }

    void watch(Project *project)
    {
        bool done = false;
        startWatching(&world.coordinator, project, &done);
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }

    QDateTime clockNow = QDateTime::fromMSecsSinceEpoch(1'765'000'000'000, Qt::UTC);
    SyncWorld world{[] {
        SyncManager::Tuning tuning;
        tuning.timeScale = 0.01;
        tuning.serviceTuning.timeScale = 0.05;
        return tuning;
    }()};
};

} // namespace

TEST_F(Coordinator, BookmarkThatDoesNotResolveWatchesNothing)
{
    Project *project = world.addProject(QStringLiteral("alpha"), deadServer);
    ProjectFileCoordinator unwired;
    {
        CoutCapture out;
        bool done = false;
        startWatching(&unwired, project, &done);
        EXPECT_TRUE(done);
        EXPECT_EQ(out.text(), "[FileCoordinator] Could not resolve bookmark for alpha\n");
    }
    EXPECT_TRUE(unwired.fileManagers().empty());

    project->setBookmarkData(std::nullopt);
    CoutCapture out;
    watch(project);
    EXPECT_EQ(out.text(), "[FileCoordinator] Could not resolve bookmark for alpha\n");
    EXPECT_TRUE(world.coordinator.fileManagers().empty());
}

TEST_F(Coordinator, MovedFolderPathIsCorrectedAndSavedBeforeWatching)
{
    Project *project = world.addProject(QStringLiteral("beta"), deadServer, {{QStringLiteral("a.txt"), "aaa"}});
    const QString real = project->folderPath();
    project->setFolderPath(QStringLiteral("/gone/beta"));
    world.context()->save();

    CoutCapture out;
    bool done = false;
    startWatching(&world.coordinator, project, &done);
    // Before the scan has finished: the path is corrected and saved, and the manager is already in the table.
    EXPECT_EQ(out.text(), "[FileCoordinator] Path updated for beta: /gone/beta" + arrow + real.toStdString() + "\n");
    EXPECT_EQ(project->folderPath(), real);
    EXPECT_EQ(project->updatedAt(), clockNow);
    EXPECT_FALSE(world.context()->hasChanges());
    ASSERT_TRUE(world.coordinator.fileManager(project->id()));
    EXPECT_EQ(world.coordinator.fileManager(project->id())->rootURL(), QUrl::fromLocalFile(real));
    ASSERT_TRUE(waitUntil([&] { return done; }));

    EXPECT_TRUE(world.coordinator.fileManager(project->id())->isWatching());
    EXPECT_EQ(project->fileCount(), 1);
    EXPECT_EQ(project->totalSizeBytes(), 3);

    // Already watched: nothing at all, even with the folder recorded elsewhere again.
    ProjectFileManager *manager = world.coordinator.fileManager(project->id());
    project->setFolderPath(QStringLiteral("/gone/again"));
    CoutCapture second;
    watch(project);
    EXPECT_EQ(second.text(), "");
    EXPECT_EQ(world.coordinator.fileManager(project->id()), manager);
}

TEST_F(Coordinator, LocalChangesUpdateCountsAndAreLoggedPerKind)
{
    Project *project = world.addProject(QStringLiteral("gamma"), deadServer,
                                        {{QStringLiteral("a.txt"), "a"}, {QStringLiteral("b.txt"), "bb"}});
    watch(project);
    EXPECT_EQ(project->fileCount(), 2);
    const std::string shortID = project->id().toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();

    clockNow = clockNow.addSecs(60);
    {
        CoutCapture out;
        for (const char *name : {"n1.txt", "n2.txt", "sub/n3.txt"})
            writeFile(project->folderPath() + QLatin1Char('/') + QLatin1String(name), "12345");
        ASSERT_TRUE(waitUntil([&] { return project->fileCount() == 5; }));
        EXPECT_TRUE(out.contains("[FileCoordinator] " + shortID + ": +"));
        EXPECT_FALSE(out.contains(": -"));
    }
    EXPECT_EQ(project->totalSizeBytes(), 18);
    EXPECT_EQ(project->lastLocalEditAt(), clockNow);
    EXPECT_EQ(project->updatedAt(), clockNow);

    CoutCapture out;
    QFile::remove(project->folderPath() + QStringLiteral("/a.txt"));
    ASSERT_TRUE(waitUntil([&] { return project->fileCount() == 4; }));
    EXPECT_EQ(out.text(), "[FileCoordinator] " + shortID + ": -1 files\n");
    EXPECT_EQ(project->totalSizeBytes(), 17);

    // A file the application itself writes (one from the room) is no edit of the user, yet it is counted.
    const QDateTime lastEdit = project->lastLocalEditAt().value_or(QDateTime());
    clockNow = clockNow.addSecs(60);
    const QString fromRoom = project->folderPath() + QStringLiteral("/from-room.txt");
    writeFile(world.folders.path() + QStringLiteral("/staged.txt"), "abc");
    std::error_code error;
    const auto hash =
        FileTreeSnapshot::hashFile((world.folders.path() + QStringLiteral("/staged.txt")).toStdString(), error);
    ASSERT_TRUE(hash);
    world.coordinator.fileManager(project->id())->echoDampener()->record(fromRoom.toStdString(), *hash);
    writeFile(fromRoom, "abc");
    ASSERT_TRUE(waitUntil([&] { return project->fileCount() == 5; }));
    EXPECT_EQ(project->totalSizeBytes(), 20);
    EXPECT_EQ(project->lastLocalEditAt().value_or(QDateTime()), lastEdit) << "not the user's edit";
    EXPECT_EQ(out.text(), "[FileCoordinator] " + shortID + ": -1 files\n") << "nothing logged for it";

    // A diff for a project that is no longer watched is dropped whole.
    world.coordinator.stopWatching(project);
    CoutCapture none;
    FileTreeSnapshot::Diff diff;
    diff.deleted.push_back("b.txt");
    world.coordinator.handleFileTreeChange(project->id(), diff);
    EXPECT_EQ(none.text(), "");
}

TEST_F(Coordinator, BridgeIsMadeOnlyForARunningRoom)
{
    // No room client: no bridge.
    Project *quiet = world.addProject(QStringLiteral("quiet"), deadServer);
    watch(quiet);
    EXPECT_TRUE(world.sync.bridges().empty());

    // A room client that is not connected: the bridge is registered and wired, and no sync runs yet.
    Project *offline = world.addProject(QStringLiteral("offline"), deadServer, {{QStringLiteral("a.txt"), "a"}});
    world.sync.startSync(offline);
    watch(offline);
    FileSyncBridge *bridge = world.sync.bridge(offline->id());
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->fileManager, world.coordinator.fileManager(offline->id()));
    EXPECT_EQ(bridge->syncService, world.sync.service(offline->id()));
    EXPECT_FALSE(bridge->hasPerformedInitialSync);
    EXPECT_TRUE(bridge->onSyncCompleted);
}

TEST_F(Coordinator, ConnectedRoomGetsTheFolderAtRegistration)
{
    test::LocalServer server;
    ASSERT_TRUE(server.start());
    const QString token = server.sessionToken(QStringLiteral("c@example.com"));
    world.auth.tokenSource = [token] { return token; };
    world.joinRoom = [&](const QString &room) { EXPECT_TRUE(server.joinRoom(room, token)); };
    Project *project =
        world.addProject(QStringLiteral("delta"), server.wsUrl(), {{QStringLiteral("doc.md"), "# hello"}});
    world.sync.startSync(project);
    SyncService *service = world.sync.service(project->id());
    ASSERT_TRUE(
        waitUntil([&] { return service->connectionStatus().isConnected() && service->hasReceivedSyncStep2(); }));
    // The empty room's step 2 has passed with no bridge to hear it: only the registration can sync now.
    drainEvents();

    watch(project);
    FileSyncBridge *bridge = world.sync.bridge(project->id());
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->hasPerformedInitialSync);
    ASSERT_TRUE(waitUntil([&] { return roomMeta(server, project->roomID()).contains("doc.md"); }));
}

// The manager a start is waiting for may be stopped or replaced while the folder is scanned; that start must
// not wire a second bridge to the project's room.
TEST_F(Coordinator, StartWhoseManagerWasReplacedDuringTheScanRegistersNothing)
{
    Project *project = world.addProject(QStringLiteral("eps"), deadServer, {{QStringLiteral("a.txt"), "a"}});
    world.sync.startSync(project);
    QSignalSpy registrations(&world.sync, &SyncManager::bridgesChanged);

    bool firstDone = false;
    ScanGate gate;
    startWatching(&world.coordinator, project, &firstDone);
    std::weak_ptr<ProjectFileManager> first = world.coordinator.fileManagers().at(project->id());
    world.coordinator.stopWatching(project);
    EXPECT_FALSE(firstDone);
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    EXPECT_TRUE(world.coordinator.fileManagers().empty());
    EXPECT_EQ(registrations.count(), 0);
    EXPECT_FALSE(world.sync.bridge(project->id()));
    EXPECT_TRUE(first.expired());

    // Stopped and started again while the first scan runs: only the second manager gets a bridge.
    bool a = false, b = false;
    ScanGate secondGate;
    startWatching(&world.coordinator, project, &a);
    world.coordinator.stopAll();
    startWatching(&world.coordinator, project, &b);
    ProjectFileManager *second = world.coordinator.fileManager(project->id());
    EXPECT_FALSE(a || b);
    secondGate.open();
    ASSERT_TRUE(waitUntil([&] { return a && b; }));
    EXPECT_EQ(registrations.count(), 1);
    ASSERT_TRUE(world.sync.bridge(project->id()));
    EXPECT_EQ(world.sync.bridge(project->id())->fileManager, second);
    EXPECT_EQ(world.coordinator.fileManager(project->id()), second);
}

TEST_F(Coordinator, RoomStartedDuringTheScanGetsItsBridgeOnlyAfterIt)
{
    Project *project = world.addProject(QStringLiteral("eta"), deadServer, {{QStringLiteral("a.txt"), "a"}});
    QSignalSpy registrations(&world.sync, &SyncManager::bridgesChanged);
    bool done = false;
    {
        ScanGate gate;
        startWatching(&world.coordinator, project, &done);
        world.sync.startSync(project);
        EXPECT_FALSE(world.sync.bridge(project->id()));
    }
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(registrations.count(), 1);
    ASSERT_TRUE(world.sync.bridge(project->id()));
    EXPECT_EQ(world.sync.bridge(project->id())->fileManager, world.coordinator.fileManager(project->id()));
    EXPECT_TRUE(world.coordinator.fileManager(project->id())->isWatching());

    // A room started once the folder is watched gets its bridge at once.
    world.sync.stopSync(project);
    world.sync.startSync(project);
    EXPECT_EQ(registrations.count(), 3);
    ASSERT_TRUE(world.sync.bridge(project->id()));
    EXPECT_TRUE(world.sync.service(project->id())->onRemoteDocumentUpdated);
}

TEST_F(Coordinator, RootFolderMovedOrDeleted)
{
    // A folder is found again by its identity, searched around its old place up to a few levels above. The test's
    // folder sits deep enough that the search never reaches the folders of other tests running at the same time,
    // one of which may have been given the deleted folder's inode number again.
    const QString oldPath = world.folders.path() + QStringLiteral("/deep/er/zeta");
    writeFile(oldPath + QStringLiteral("/a.txt"), "a");
    auto *project = new Project(QStringLiteral("zeta"), oldPath, FolderBookmark::create(oldPath), deadServer,
                                Project::generateRoomID());
    world.context()->insert(project);
    watch(project);

    // Still where it was recorded: nothing changes.
    ProjectFileManager *manager = world.coordinator.fileManager(project->id());
    {
        CoutCapture out;
        world.coordinator.handleRootMoved(project->id());
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(world.coordinator.fileManager(project->id()), manager);
    }

    const QString newPath = world.folders.path() + QStringLiteral("/deep/er/zeta renamed");
    {
        CoutCapture out;
        ASSERT_TRUE(QDir().rename(oldPath, newPath));
        // The new manager may well live at the old one's address: it is told apart by its folder.
        ASSERT_TRUE(waitUntil([&] {
            ProjectFileManager *current = world.coordinator.fileManager(project->id());
            return current && current->rootURL() == QUrl::fromLocalFile(newPath) && current->isWatching();
        }));
        EXPECT_TRUE(out.contains("[FileCoordinator] Root moved: " + oldPath.toStdString() + arrow +
                                 newPath.toStdString() + "\n"));
    }
    EXPECT_EQ(project->folderPath(), newPath);
    EXPECT_EQ(world.coordinator.fileManager(project->id())->rootURL(), QUrl::fromLocalFile(newPath));
    EXPECT_FALSE(world.context()->hasChanges());

    EXPECT_FALSE(world.coordinator.isFolderMissing(project->id()));
    CoutCapture out;
    QSignalSpy missingChanged(&world.coordinator, &ProjectFileCoordinator::folderMissingChanged);
    ASSERT_TRUE(QDir(newPath).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManagers().empty(); }));
    EXPECT_TRUE(out.contains("[FileCoordinator] Root moved but bookmark unresolvable for zeta \u2014 folder may have "
                             "been deleted\n"));
    EXPECT_EQ(project->folderPath(), newPath);
    // Missing from the moment its watching stopped, and said so.
    EXPECT_TRUE(world.coordinator.isFolderMissing(project->id()));
    ASSERT_EQ(missingChanged.count(), 1);
    EXPECT_EQ(missingChanged.first().first().toUuid(), project->id());

    // Made again at the same place: it is watched again, under a bookmark of its own.
    const QByteArray oldBookmark = *project->bookmarkData();
    writeFile(newPath + QStringLiteral("/b.txt"), "b");
    ASSERT_TRUE(waitUntil([&] {
        ProjectFileManager *current = world.coordinator.fileManager(project->id());
        return current && current->isWatching();
    }));
    EXPECT_TRUE(out.contains("[FileCoordinator] Folder is back for zeta: " + newPath.toStdString() + "\n"));
    EXPECT_FALSE(world.coordinator.isFolderMissing(project->id()));
    EXPECT_EQ(missingChanged.count(), 2);
    EXPECT_EQ(world.coordinator.fileManager(project->id())->rootURL(), QUrl::fromLocalFile(newPath));
    EXPECT_TRUE(world.coordinator.fileManager(project->id())->snapshot().files.contains("b.txt"));
    EXPECT_NE(*project->bookmarkData(), oldBookmark);
    EXPECT_EQ(FolderBookmark::resolve(*project->bookmarkData())->path, newPath);
}

// A folder deleted while the application was closed is missing from the start, as one deleted while it ran, and is
// watched once made again. A folder that is there but has no bookmark is not missing.
TEST_F(Coordinator, AFolderGoneBeforeWatchingStartsIsMissingUntilItIsMadeAgain)
{
    Project *gone = world.addProject(QStringLiteral("gone"), deadServer, {{QStringLiteral("a.txt"), "a"}});
    Project *unmarked = world.addProject(QStringLiteral("unmarked"), deadServer);
    unmarked->setBookmarkData(std::nullopt);
    ASSERT_TRUE(QDir(gone->folderPath()).removeRecursively());

    watch(gone);
    watch(unmarked);
    EXPECT_TRUE(world.coordinator.isFolderMissing(gone->id()));
    EXPECT_FALSE(world.coordinator.isFolderMissing(unmarked->id()));
    EXPECT_TRUE(world.coordinator.fileManagers().empty());

    writeFile(gone->folderPath() + QStringLiteral("/b.txt"), "b");
    ASSERT_TRUE(waitUntil([&] {
        ProjectFileManager *current = world.coordinator.fileManager(gone->id());
        return current && current->isWatching();
    }));
    EXPECT_FALSE(world.coordinator.isFolderMissing(gone->id()));
}

TEST_F(Coordinator, StartWatchingAllTakesOnlyAutomaticProjectsInTurn)
{
    Project *a = world.addProject(QStringLiteral("a"), deadServer);
    Project *b = world.addProject(QStringLiteral("b"), deadServer);
    Project *c = world.addProject(QStringLiteral("c"), deadServer);
    b->setAutoSyncEnabled(false);

    bool done = false;
    ScanGate gate;
    startWatchingAll(&world.coordinator, {a, b, c}, &done);
    // One scan at a time: the second project waits for the first.
    EXPECT_TRUE(world.coordinator.fileManager(a->id()));
    EXPECT_FALSE(world.coordinator.fileManager(c->id()));
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(world.coordinator.fileManager(c->id()));
    EXPECT_FALSE(world.coordinator.fileManager(b->id()));

    bool none = false;
    startWatchingAll(&world.coordinator, {}, &none);
    EXPECT_TRUE(none);

    world.coordinator.stopWatching(b); // not watched: nothing
    EXPECT_EQ(world.coordinator.fileManagers().size(), 2u);
    std::weak_ptr<ProjectFileManager> manager = world.coordinator.fileManagers().at(a->id());
    world.coordinator.stopAll();
    EXPECT_TRUE(world.coordinator.fileManagers().empty());
    EXPECT_TRUE(manager.expired());
    world.coordinator.stopAll();
}
