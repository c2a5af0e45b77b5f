// Invite links joined against the local server: the server's answer decides whether a project is made, and names it
// when the link does not.
#include "AccountsTestSupport.h"
#include "EventLoopWait.h"
#include "FakeAuthClient.h"
#include "InviteAlerts.h"
#include "InviteHandler.h"
#include "LocalServer.h"
#include "MainWindow.h"
#include "VelkariApp.h"

#include <ModelContext.h>
#include <Project.h>
#include <ProjectManager.h>
#include <ServerRequestQueue.h>
#include <VelkariAPIClient.h>

#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

TEST(InviteServer, AProjectTheServerDoesNotHaveIsNotMadeAndALinkWithoutANameTakesTheServersName)
{
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const LocalServer::Session owner = server.session(QStringLiteral("owner@example.com"));
    const QString shared = QStringLiteral("project-5c0e5c0e");
    ASSERT_TRUE(server.joinRoom(shared, owner.jwt, QStringLiteral("Film Score")));
    const LocalServer::Session ada = server.session(QStringLiteral("ada@example.com"));

    QTemporaryDir dir;
    QSettings().clear();
    QSettings().setValue(QLatin1String(VelkariApp::hasCompletedOnboardingKey), true);
    const QString syncFolder = dir.filePath(QStringLiteral("Sync"));
    ASSERT_TRUE(QDir().mkpath(syncFolder));
    FakeAuthClient client;
    client.setUser(userRecord(ada.userId, QStringLiteral("ada@example.com"), QStringLiteral("Ada")));
    client.tokenResult = std::optional<QString>(ada.jwt);
    VelkariApp::Options options;
    options.storePath = dir.filePath(QStringLiteral("store.sqlite"));
    options.authClient = &client;
    auto app = std::make_unique<VelkariApp>(options);
    const QString api = server.httpUrl();
    app->engine().makeAPIClient = [api](AuthManager *auth) { return std::make_shared<VelkariAPIClient>(api, auth); };
    app->engine().projectManager().setDefaultSyncFolder(QUrl::fromLocalFile(syncFolder));
    app->start();
    ASSERT_TRUE(runEventsUntil([&] { return app->isReadyForURLs() && app->engine().apiClient().current(); }, 10000));

    InviteHandler *invites = app->inviteHandler();
    const auto join = [&](const QString &link) {
        app->handleLaunch({link});
        QMessageBox *alert = app->inviteAlerts()->joinAlert();
        const QString text = alert && alert->isVisible() ? alert->text() : QString();
        if (alert)
            for (QAbstractButton *button : alert->buttons())
                if (button->text() == QStringLiteral("Join"))
                    button->click();
        EXPECT_TRUE(runEventsUntil([&] { return !invites->isJoining(); }, 10000));
        return text;
    };
    const auto projectInRoom = [&](const QString &room) -> Project * {
        for (Project *project : app->engine().modelContext()->projects())
            if (project->roomID() == room)
                return project;
        return nullptr;
    };

    // A room the server has no project for: refused with the server's reason, and nothing is made or kept to send.
    EXPECT_EQ(join(QStringLiteral("velkari://join/project-deadbeef?name=Ghost%20Room")),
              QStringLiteral("Join \"Ghost Room\"?"));
    EXPECT_EQ(projectInRoom(QStringLiteral("project-deadbeef")), nullptr);
    EXPECT_EQ(app->mainWindow()->notice(), QStringLiteral("Could not join \"Ghost Room\": Project not found"));
    EXPECT_TRUE(ServerRequestQueue::pending().isEmpty());
    EXPECT_EQ(QDir(syncFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    // An empty name: asked about without empty quotes, and named as the server names the project.
    EXPECT_EQ(join(QStringLiteral("velkari://join/project-5c0e5c0e?name=")), QStringLiteral("Join this project?"));
    Project *project = projectInRoom(shared);
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->name(), QStringLiteral("Film Score"));
    EXPECT_EQ(project->folderPath(), QDir(syncFolder).filePath(QStringLiteral("Film Score")));
    EXPECT_EQ(server.members(shared), (QStringList{owner.userId, ada.userId}));

    runEventsUntil([&] { return app->engine().runningServerSessions() == 0; }, 10000);
    // The joined project's room asks for a token as it starts; the app must not go while the answer is due.
    runEventsUntil([&] { return client.tokenRequestsInFlight == 0; }, 10000);
    app.reset();
    QSettings().clear();
}

} // namespace
