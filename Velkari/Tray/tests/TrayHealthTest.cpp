// The mini status panel says what the project detail says about a project's health, against the local server.
#include "MenuBarView.h"
#include "MiniPlayerView.h"
#include "SyncTestSupport.h"

#include <ConnectionStatusBadge.h>
#include <FileSyncBridge.h>
#include <ProjectFileManager.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace velkari;
using namespace velkari::testing;

namespace {

SyncManager::Tuning fastTuning()
{
    SyncManager::Tuning tuning;
    tuning.timeScale = 0.01;
    tuning.serviceTuning.timeScale = 0.05;
    return tuning;
}

Services servicesOf(SyncWorld &world)
{
    Services services;
    services.modelContext = world.context();
    services.projectManager = &world.projectManager;
    services.syncManager = &world.sync;
    services.authManager = &world.auth;
    services.fileCoordinator = &world.coordinator;
    return services;
}

// The one row's status, or an empty text while the panel lists no single row.
QString shownStatus(const MiniPlayerView &view)
{
    return view.rows().size() == 1 ? view.rows().first()->statusLine()->label() : QString();
}

} // namespace

// Neither a write that fails in the folder, a file left out of the room nor the folder going away changes anything the
// panel used to follow (rooms, syncing, presence, the project's fields): only the project's health and its list of
// files left out say so.
TEST(MiniPlayerViewHealth, AFailedWriteAFileLeftOutAndAVanishedFolderChangeThePanelsRow)
{
    test::LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    SyncWorld mine{fastTuning()};
    SyncWorld theirs{fastTuning()};
    for (auto [world, email] : {std::pair{&mine, "a@example.com"}, std::pair{&theirs, "b@example.com"}}) {
        world->auth.signIn(makeUser(QString::fromLatin1(email), QString::fromLatin1(email), std::nullopt));
        const QString token = server.sessionToken(QString::fromLatin1(email));
        ASSERT_FALSE(token.isEmpty());
        world->auth.tokenSource = [token] { return token; };
        world->joinRoom = [&server = server, token](const QString &room) { EXPECT_TRUE(server.joinRoom(room, token)); };
    }
    Project *project = mine.addProject(QStringLiteral("Album"), server.wsUrl(), {{QStringLiteral("a.txt"), "a"}});
    Project *their = theirs.addProject(QStringLiteral("Album"), server.wsUrl(), {}, project->roomID());
    // A link where the room's folder "docs" goes: nothing is written through it into the folder it points at.
    QTemporaryDir outside;
    std::filesystem::create_directory_symlink(outside.path().toStdString(),
                                              (project->folderPath() + QStringLiteral("/docs")).toStdString());

    MiniPlayerView view({}, 146);
    view.bindServices(servicesOf(mine));
    MenuBarView popup;
    popup.bindServices(servicesOf(mine));
    for (auto [world, p] : {std::pair{&mine, project}, std::pair{&theirs, their}}) {
        world->coordinator.startWatching(p);
        ASSERT_TRUE(waitUntil([&] {
            ProjectFileManager *manager = world->coordinator.fileManager(p->id());
            return manager && manager->isWatching();
        }));
        world->sync.startSync(p);
    }
    ASSERT_TRUE(waitUntil([&] { return shownStatus(view) == QStringLiteral("Up to Date"); }))
        << shownStatus(view).toStdString();
    ASSERT_TRUE(mine.sync.bridge(project->id()));
    mine.sync.bridge(project->id())->retryInterval = std::chrono::milliseconds(50);

    // A file over the limit: the row is marked, and what is synced stays up to date.
    const auto marker = [&] {
        return view.rows().size() == 1 && view.rows().first()->notSyncedMarker()
                   ? view.rows().first()->notSyncedMarker()->toolTip()
                   : QString();
    };
    const QString big = project->folderPath() + QStringLiteral("/big.bin");
    writeSparseFile(big.toStdString(), std::uintmax_t(FileSyncBridge::maxFileSyncSize) + 1);
    ASSERT_TRUE(waitUntil([&] {
        return marker() == QStringLiteral("1 file is larger than 24 MB and is not synced: big.bin");
    })) << marker().toStdString();
    ASSERT_TRUE(waitUntil([&] { return shownStatus(view) == QStringLiteral("Up to Date"); }));
    ASSERT_TRUE(waitUntil([&] { return popup.rows().size() == 1 && popup.rows().first()->notSyncedMarker(); }));
    std::filesystem::remove(big.toStdString());
    ASSERT_TRUE(waitUntil([&] { return marker().isEmpty() && !popup.rows().first()->notSyncedMarker(); }));

    writeFile(their->folderPath() + QStringLiteral("/docs/notes.txt"), "through the link?");
    ASSERT_TRUE(waitUntil([&] { return shownStatus(view) == QStringLiteral("1 Failed to Sync"); }))
        << shownStatus(view).toStdString();

    std::filesystem::remove((project->folderPath() + QStringLiteral("/docs")).toStdString());
    ASSERT_TRUE(waitUntil([&] { return shownStatus(view) == QStringLiteral("Up to Date"); }))
        << shownStatus(view).toStdString();
    EXPECT_EQ(readFile(project->folderPath() + QStringLiteral("/docs/notes.txt")), "through the link?");
    EXPECT_TRUE(QDir(outside.path()).isEmpty());

    ASSERT_TRUE(QDir(project->folderPath()).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return shownStatus(view) == QStringLiteral("Folder Missing"); }))
        << shownStatus(view).toStdString();
    EXPECT_EQ(shownStatus(view), Theme::healthStyle(mine.sync.health(project)).label);
    ASSERT_TRUE(
        waitUntil([&] { return popup.rows().first()->badge()->caption() == QStringLiteral("Folder Missing"); }));
}
