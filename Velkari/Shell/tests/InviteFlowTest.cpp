// Invite links acted on by the application object, with a scripted authentication client and an unreachable server:
// the alerts, joining into the default sync folder, an invite that waits for the sign-in, a link that replaces the
// one on screen, hostile links, and joins that fail here or on the server.
#include "AccountsTestSupport.h"
#include "EventLoopWait.h"
#include "FakeAuthClient.h"
#include "InviteAlerts.h"
#include "InviteHandler.h"
#include "MainWindow.h"
#include "VelkariApp.h"

#include <InviteLink.h>
#include <ModelContext.h>
#include <Project.h>
#include <ProjectManager.h>
#include <ServerRequestQueue.h>
#include <VelkariAPIClient.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// The one account the tests sign in as; every joined project is expected to carry its id
// "user_ada" as its userId.
const AuthUserRecord ada =
    userRecord(QStringLiteral("user_ada"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"));

// Each test gets its own temporary folder, which holds the store and a "Sync" folder that start()
// makes the default sync folder. It also gets a scripted authentication client and an app built by
// start(). Whatever the app prints is collected into output, so tests can search it for exact log
// lines.
class InviteFlow : public testing::Test
{
protected:
    void SetUp() override
    {
        // Settings are shared by every test in the process, so they are emptied first. Marking
        // onboarding as complete means a signed-in start does not land on the first-run flow.
        QSettings().clear();
        QSettings().setValue(QLatin1String(VelkariApp::hasCompletedOnboardingKey), true);
        // The sync folder is created before start() points the project manager at it; joined
        // projects get their folders directly inside it.
        ASSERT_TRUE(QDir().mkpath(syncFolder()));
    }
    void TearDown() override
    {
        // This only runs when the test got far enough to build the app. Each wait is bounded at 10
        // seconds and its result is ignored, so teardown itself never fails a test.
        if (app) {
            testing::internal::CaptureStdout();
            // Lets every server session finish before the app is destroyed.
            runEventsUntil([&] { return app->engine().runningServerSessions() == 0; }, 10000);
            // A joined project's room asks for a token as it starts; the app must not go while the answer is due.
            runEventsUntil([&] { return client.tokenRequestsInFlight == 0; }, 10000);
            // What the app printed during teardown is discarded, not added to output.
            testing::internal::GetCapturedStdout();
        }
        // The app is destroyed before the settings are cleared, so nothing it writes while
        // shutting down is left for the next test; resetting a null pointer does nothing.
        app.reset();
        QSettings().clear();
    }

    void start(bool signedIn)
    {
        // signedIn decides whether the client reports Ada as the stored user or no user at all.
        // With false, the app starts signed out, and invites wait for a sign-in.
        client.setUser(signedIn ? std::optional(ada) : std::nullopt);
        VelkariApp::Options options;
        // The store lives in the per-test folder, so each test starts with an empty store.
        options.storePath = dir.filePath(QStringLiteral("store.sqlite"));
        options.authClient = &client;
        // makeAPIClient is replaced after construction but before app->start(), so every API
        // client the engine makes points at the unreachable address.
        app = std::make_unique<VelkariApp>(options);
        // Nothing answers on the discard port: every server request fails at once, as offline.
        app->engine().makeAPIClient = [](AuthManager *auth) {
            return std::make_shared<VelkariAPIClient>(QStringLiteral("http://127.0.0.1:9"), auth);
        };
        // Joined projects are expected at syncFolder()/<name>, and the tests check for exactly
        // that path.
        app->engine().projectManager().setDefaultSyncFolder(QUrl::fromLocalFile(syncFolder()));
        testing::internal::CaptureStdout();
        app->start();
        // Waits up to 5 seconds for the app to accept URLs. The capture is ended before the
        // assertion, so a timeout does not leave stdout captured.
        const bool loaded = runEventsUntil([&] { return app->isReadyForURLs(); }, 5000);
        output += testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
    }

    // The link is passed the way a launch argument would be. Whatever the app prints while
    // handling it is appended to output.
    void open(const QString &link)
    {
        testing::internal::CaptureStdout();
        app->handleLaunch({link});
        output += testing::internal::GetCapturedStdout();
    }

    // Presses a button of the open "Join Project" alert.
    void answer(const QString &button)
    {
        // joinAlert() returns null when no alert is visible, so pressing a button while nothing is
        // asked fails here.
        QMessageBox *alert = joinAlert();
        ASSERT_NE(alert, nullptr);
        QPushButton *pressed = nullptr;
        // Buttons are matched by their visible text, such as "Join" or "Cancel". If the match is
        // not a QPushButton, pressed stays null and the assertion below fails, naming the button.
        for (QAbstractButton *candidate : alert->buttons())
            if (candidate->text() == button)
                pressed = qobject_cast<QPushButton *>(candidate);
        ASSERT_NE(pressed, nullptr) << button.toStdString();
        testing::internal::CaptureStdout();
        pressed->click();
        // A join asks the server first.
        const bool answered = runEventsUntil([&] { return !app->inviteHandler()->isJoining(); }, 10000);
        output += testing::internal::GetCapturedStdout();
        ASSERT_TRUE(answered);
    }

    QMessageBox *joinAlert() const
    {
        // The alert object can outlive its showing. Only a visible one counts as open, so an
        // answered or closed alert reads as null.
        QMessageBox *alert = app->inviteAlerts()->joinAlert();
        return alert && alert->isVisible() ? alert : nullptr;
    }
    // Gives empty text when no alert is open, so tests can compare the text without checking for
    // null first.
    QString joinAlertText() const { return joinAlert() ? joinAlert()->text() : QString(); }

    // Searches the model context's projects by room id. It returns null when no project was made,
    // which is how tests see whether a join happened.
    Project *projectInRoom(const QString &roomID)
    {
        for (Project *project : app->engine().modelContext()->projects())
            if (project->roomID() == roomID)
                return project;
        return nullptr;
    }

    QString syncFolder() const { return dir.filePath(QStringLiteral("Sync")); }

    // Every path under the test's folder except the store's own files.
    QStringList everythingOnDisk() const
    {
        QStringList paths;
        // Hidden entries and subfolders are included, so a dot folder such as ".config", or
        // anything made outside the sync folder, shows up. The sorted result lets two snapshots be
        // compared with ==.
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Any file whose name begins with "store.sqlite" is left out, because the store
            // changes whenever projects are saved.
            if (!QFileInfo(path).fileName().startsWith(QLatin1String("store.sqlite")))
                paths << path;
        }
        paths.sort();
        return paths;
    }

    QTemporaryDir dir;
    // The app keeps a pointer to client through options.authClient, so client must outlive app;
    // TearDown resets app before the fixture's members are destroyed.
    FakeAuthClient client;
    std::unique_ptr<VelkariApp> app;
    std::string output;
};

} // namespace

TEST_F(InviteFlow, AnInviteIsAskedAboutJoinedIntoTheSyncFolderAndSyncedAndAFailedServerJoinWaits)
{
    start(true);
    // The name in the link is percent-encoded; the alert must show it decoded, as "Design Docs".
    open(QStringLiteral("velkari://join/project-1a2b3c4d?name=Design%20Docs"));
    QMessageBox *alert = joinAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Join Project"));
    EXPECT_EQ(alert->text(), QStringLiteral("Join \"Design Docs\"?"));
    // Window-modal and parented to the main window: the alert blocks that window only, not the
    // whole application.
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->parentWidget(), app->mainWindow());
    // Asking is not joining: no project may exist until Join is pressed.
    EXPECT_EQ(projectInRoom(QStringLiteral("project-1a2b3c4d")), nullptr) << "nothing before the answer";

    answer(QStringLiteral("Join"));
    Project *project = projectInRoom(QStringLiteral("project-1a2b3c4d"));
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->name(), QStringLiteral("Design Docs"));
    // The project folder is named after the project, sits directly under the sync folder, and is
    // created by the join itself.
    EXPECT_EQ(project->folderPath(), QDir(syncFolder()).filePath(QStringLiteral("Design Docs")));
    EXPECT_TRUE(QFileInfo(project->folderPath()).isDir());
    EXPECT_EQ(project->userId(), QStringLiteral("user_ada"));
    EXPECT_EQ(project->role(), QStringLiteral("member"));
    EXPECT_FALSE(app->inviteHandler()->pendingInvite());
    Engine &engine = app->engine();
    // The sync services are keyed by project id, so count() tells whether this project's room was
    // started.
    EXPECT_TRUE(engine.syncManager().services().count(project->id())) << "the room starts at once";
    // File managers appear some time after the room starts, so the test waits for one instead of
    // checking at once.
    EXPECT_TRUE(runEventsUntil([&] { return engine.fileCoordinator().fileManagers().count(project->id()) > 0; }, 5000));
    EXPECT_NE(output.find("🔗 [Accept] Accepting invite: roomID=project-1a2b3c4d, name=Design Docs\n"),
              std::string::npos);
    // The id is printed without braces and in upper case, so the expected line builds that same
    // form from the project's QUuid.
    EXPECT_NE(output.find("✅ [Accept] Project ready: Design Docs (id=" +
                          project->id().toString(QUuid::WithoutBraces).toUpper().toStdString() +
                          ", userId=user_ada, path=" + project->folderPath().toStdString() + ")\n"),
              std::string::npos);

    // The server is unreachable: the person is told, and the join waits for the next server session.
    const ServerRequestQueue::Request join{ServerRequestQueue::Request::Kind::joinProject,
                                           QStringLiteral("project-1a2b3c4d"), QStringLiteral("Design Docs"),
                                           QStringLiteral("user_ada")};
    // The queued joinProject request holds the room, the name and the user. It stays in
    // ServerRequestQueue's pending list until a later server session sends it.
    EXPECT_TRUE(runEventsUntil([&] { return ServerRequestQueue::pending().contains(join); }, 5000));
    EXPECT_TRUE(
        runEventsUntil([&] { return app->mainWindow()->notice().contains(QLatin1String("Design Docs")); }, 5000));

    // The same link again: the project is here already; nothing is joined twice.
    open(QStringLiteral("https://127.0.0.1:8787/invite/project-1a2b3c4d?name=Design%20Docs"));
    open(QStringLiteral("velkari://join/project-1a2b3c4d?name=Design%20Docs"));
    EXPECT_EQ(joinAlert(), nullptr);
    QMessageBox *duplicate = app->inviteAlerts()->duplicateAlert();
    ASSERT_TRUE(duplicate && duplicate->isVisible());
    EXPECT_EQ(duplicate->windowTitle(), QStringLiteral("Already Connected"));
    EXPECT_EQ(duplicate->text(), QStringLiteral("You're already connected to \"Design Docs\"."));
    // Pressing the duplicate alert's first button dismisses it and clears the duplicate invite.
    duplicate->buttons().constFirst()->click();
    EXPECT_FALSE(app->inviteHandler()->duplicateInvite());
    // Still one project: neither repeated link joined anything.
    EXPECT_EQ(engine.modelContext()->projects().size(), 1);
}

TEST_F(InviteFlow, ALinkWhileTheAlertIsOpenReplacesItAndJoinJoinsWhatTheAlertNames)
{
    start(true);
    open(QStringLiteral("velkari://join/project-aaaa1111?name=Film"));
    QMessageBox *first = joinAlert();
    ASSERT_NE(first, nullptr);
    // A second link while the first alert is visible reuses that same alert with new text. The
    // first invite is dropped, not queued behind the second.
    open(QStringLiteral("velkari://join/project-bbbb2222?name=Score"));
    EXPECT_EQ(joinAlert(), first) << "one alert, not two";
    EXPECT_EQ(joinAlertText(), QStringLiteral("Join \"Score\"?"));

    answer(QStringLiteral("Join"));
    EXPECT_NE(projectInRoom(QStringLiteral("project-bbbb2222")), nullptr);
    // Film, the invite that was replaced, was never joined.
    EXPECT_EQ(projectInRoom(QStringLiteral("project-aaaa1111")), nullptr);

    // "Cancel", or closing the alert any other way, joins nothing.
    open(QStringLiteral("velkari://join/project-cccc3333?name=Album"));
    // Cancel goes through the same helper, so the wait for isJoining() to turn false must still
    // end within 10 seconds.
    answer(QStringLiteral("Cancel"));
    open(QStringLiteral("velkari://join/project-dddd4444?name=Notes"));
    ASSERT_NE(joinAlert(), nullptr);
    // Closing without pressing a button is the other way of dismissing the alert; the pending
    // invite is cleared either way.
    joinAlert()->close();
    EXPECT_FALSE(app->inviteHandler()->pendingInvite());
    // Only Score, joined earlier, exists: neither Album nor Notes made a project.
    EXPECT_EQ(app->engine().modelContext()->projects().size(), 1);

    // An answer for an invite that is no longer the one waiting joins nothing.
    open(QStringLiteral("velkari://join/project-eeee5555?name=Drafts"));
    // An answer is sent directly for Film while Drafts is the invite waiting. The handler joins
    // nothing for it, and the Drafts alert stays open with its text.
    app->inviteHandler()->acceptPendingInvite(Invite{QStringLiteral("project-aaaa1111"), QStringLiteral("Film")});
    EXPECT_EQ(projectInRoom(QStringLiteral("project-aaaa1111")), nullptr);
    EXPECT_EQ(joinAlertText(), QStringLiteral("Join \"Drafts\"?"));
}

TEST_F(InviteFlow, AnInviteThatArrivesSignedOutWaitsForTheSignIn)
{
    start(false);
    // While signed out, no alert is shown and no project is made; the invite is held until someone
    // signs in.
    open(QStringLiteral("velkari://join/project-1a2b3c4d?name=Film"));
    EXPECT_EQ(joinAlert(), nullptr);
    EXPECT_TRUE(app->engine().modelContext()->projects().isEmpty());
    // A second link while signed out replaces the held invite.
    open(QStringLiteral("velkari://join/project-5e6f7a8b?name=Score"));

    // Signing in: the client now reports Ada, and refreshAuthState makes the auth manager read
    // that. The held invite is then asked about straight away.
    client.setUser(ada);
    testing::internal::CaptureStdout();
    app->engine().authManager().refreshAuthState();
    output += testing::internal::GetCapturedStdout();
    EXPECT_EQ(joinAlertText(), QStringLiteral("Join \"Score\"?")) << "the later link replaced the earlier";
    answer(QStringLiteral("Join"));
    Project *project = projectInRoom(QStringLiteral("project-5e6f7a8b"));
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->userId(), QStringLiteral("user_ada"));
    // Only Score was joined; the earlier Film link left nothing behind.
    EXPECT_EQ(app->engine().modelContext()->projects().size(), 1);
}

TEST_F(InviteFlow, HostileLinksAreRefusedOrStayInsideTheSyncFolder)
{
    start(true);
    const QStringList before = everythingOnDisk();
    // The expected notice is taken from the invalidRoomID error's own description, so the test
    // follows any change of wording.
    const QString refused = InviteLinkError(InviteLinkError::invalidRoomID).description();
    // The room ids contain an encoded slash, a bare "..", an encoded absolute path, an encoded NUL
    // and an encoded newline. Each is refused before any alert appears.
    for (const char *link : {"velkari://join/..%2Fx?name=../x", "velkari://join/..?name=x", "velkari://join/%2Ftmp%2Fx",
                             "velkari://join/a%00b", "velkari://join/room%0Aline"}) {
        SCOPED_TRACE(link);
        // The notice is emptied before each link, so the check below sees this link's notice and
        // not one left over from the previous link.
        app->mainWindow()->setNotice({});
        open(QString::fromLatin1(link));
        EXPECT_EQ(joinAlert(), nullptr);
        EXPECT_EQ(app->mainWindow()->notice(), refused);
    }
    // The refused links created nothing on disk.
    EXPECT_EQ(everythingOnDisk(), before);
    EXPECT_TRUE(app->engine().modelContext()->projects().isEmpty());

    // A name only ever gives one folder directly inside the sync folder, shown as the text it is.
    const struct {
        const char *room;
        QString name;
    } names[] = {
        {"project-00000001", QStringLiteral("../x")},
        {"project-00000002", QStringLiteral("../../../../etc")},
        {"project-00000003", QStringLiteral("/tmp/owned")},
        {"project-00000004", QStringLiteral("..")},
        {"project-00000005", QStringLiteral(".config")},
        {"project-00000006", QStringLiteral("<b>bold</b> & <a href='x'>link</a>")},
    };
    // Each name is percent-encoded into the link, so the app receives the slashes, dots and markup
    // exactly as written.
    for (const auto &c : names) {
        SCOPED_TRACE(c.name.toStdString());
        open(QStringLiteral("velkari://join/%1?name=%2")
                 .arg(QLatin1String(c.room), QString::fromLatin1(QUrl::toPercentEncoding(c.name))));
        ASSERT_NE(joinAlert(), nullptr);
        // Plain-text format means the markup in the last name is shown as text and not rendered.
        EXPECT_EQ(joinAlert()->textFormat(), Qt::PlainText);
        EXPECT_EQ(joinAlertText(), QStringLiteral("Join \"%1\"?").arg(c.name));
        answer(QStringLiteral("Join"));
        Project *project = projectInRoom(QString::fromLatin1(c.room));
        ASSERT_NE(project, nullptr);
        EXPECT_EQ(project->name(), c.name);
        const QFileInfo folder(project->folderPath());
        // The folder's parent must be the sync folder itself, so names like "../x", "/tmp/owned"
        // or ".." still give one folder directly inside it.
        EXPECT_EQ(folder.absolutePath(), syncFolder());
        // No folder name starts with a dot, so names like ".config" or ".." never yield a hidden
        // folder.
        EXPECT_FALSE(folder.fileName().startsWith(QLatin1Char('.')));
        EXPECT_TRUE(folder.isDir());
    }
    // Removing every earlier path from the new snapshot leaves only the paths the joins added, and
    // each of them must lie under the sync folder.
    QStringList added = everythingOnDisk();
    for (const QString &path : before)
        added.removeOne(path);
    for (const QString &path : std::as_const(added))
        EXPECT_TRUE(path.startsWith(syncFolder() + QLatin1Char('/'))) << path.toStdString();
}

TEST_F(InviteFlow, AJoinThatFailsHereIsShownAndLeavesNothing)
{
    start(true);
    // No sync folder chosen, and where the Downloads folder would be there is a file: no project folder can be
    // made.
    QSettings().remove(QLatin1String(ProjectManager::defaultSyncFolderKey));
    // Downloads is emptied, then replaced by an empty file of the same name, so no folder can be
    // created under that path.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    ASSERT_TRUE(QDir(downloads).removeRecursively());
    QFile file(downloads);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The guard removes the file when the test's scope ends, including when an assertion returns
    // early.
    const auto removeFile = qScopeGuard([&] { QFile::remove(downloads); });

    open(QStringLiteral("velkari://join/project-1a2b3c4d?name=Film"));
    // The helper still waits for isJoining() to turn false, which shows the failed attempt has
    // finished.
    answer(QStringLiteral("Join"));
    EXPECT_EQ(projectInRoom(QStringLiteral("project-1a2b3c4d")), nullptr);
    EXPECT_TRUE(app->mainWindow()->notice().startsWith(QLatin1String("Could not join \"Film\": ")))
        << app->mainWindow()->notice().toStdString();
    EXPECT_NE(output.find("❌ [Accept] Failed to join project: "), std::string::npos);
    // No request is queued for the server.
    EXPECT_TRUE(ServerRequestQueue::pending().isEmpty()) << "the server is not told of a join that did not happen";
    // The failed invite is not kept to be asked again.
    EXPECT_FALSE(app->inviteHandler()->pendingInvite());
}
