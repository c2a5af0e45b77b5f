// The application object with a scripted authentication client: which page each authentication state leads to,
// what a sign-in starts and a sign-out stops, and the faults around them (an unreachable server, a failed
// sign-out, an unreadable store, links that arrive early).
#include "VelkariApp.h"
#include "AccountsTestSupport.h"
#include "EventLoopWait.h"
#include "FakeAuthClient.h"
#include "InviteHandler.h"
#include "LoadingPage.h"
#include "MainWindow.h"

#include <AddProjectSheet.h>
#include <LoginView.h>
#include <MainContentView.h>
#include <PasswordAuthFlowManager.h>
#include <PrimaryButton.h>
#include <ProjectDetailView.h>
#include <ProjectListModel.h>
#include <RemoveProjectSheet.h>
#include <SidebarSelection.h>
#include <SidebarView.h>

#include <Project.h>
#include <VelkariAPIClient.h>

#include <MiniPlayerWindowController.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// Gives the class name of the page the main window shows, such as "velkari::LoadingPage", or an
// empty string when there is no page.
const char *pageName(VelkariApp &app)
{
    QWidget *page = app.mainWindow()->page();
    return page ? page->metaObject()->className() : "";
}

// Each test gets a temporary folder for the store, a scripted authentication client, and an app
// built by makeApp() but not yet started. Output printed during startAndLoad() is gathered into
// output.
class AppTest : public testing::Test
{
protected:
    // Settings are shared by every test in the process, so each test starts from empty settings.
    void SetUp() override { QSettings().clear(); }
    void TearDown() override
    {
        // A server session still waiting for its answer would never end once the app is gone.
        if (app) {
            testing::internal::CaptureStdout();
            runEventsUntil([&] { return app->engine().runningServerSessions() == 0; }, 10000);
            // So would a project's room asking for its token as it starts.
            runEventsUntil([&] { return client.tokenRequestsInFlight == 0; }, 10000);
            testing::internal::GetCapturedStdout();
        }
        // The app goes before the settings are cleared, so nothing it writes while shutting down
        // is left for the next test.
        app.reset();
        QSettings().clear();
    }

    void makeApp(bool onboardingCompleted)
    {
        // The onboarding flag is written before the app is constructed, so it is already set when
        // the app is created.
        QSettings().setValue(QLatin1String(VelkariApp::hasCompletedOnboardingKey), onboardingCompleted);
        VelkariApp::Options options;
        options.storePath = storePath();
        options.authClient = &client;
        // Short retry delays of 20 ms at first and at most 40 ms let the unreachable-server test
        // see several reloads well within its 5-second wait.
        options.firstRetryMs = 20;
        options.maxRetryMs = 40;
        // Constructed only; start() is left to startAndLoad(), so tests can add projects or hand
        // over links first.
        app = std::make_unique<VelkariApp>(options);
        // Nothing answers on the discard port: the server session fails at once, as offline.
        app->engine().makeAPIClient = [](AuthManager *auth) {
            return std::make_shared<VelkariAPIClient>(QStringLiteral("http://127.0.0.1:9"), auth);
        };
    }

    void startAndLoad()
    {
        testing::internal::CaptureStdout();
        app->start();
        // Waits up to 5 seconds for the auth state to leave loading, whatever it becomes: signed
        // in, signed out or failed.
        const bool loaded = runEventsUntil(
            [&] { return app->engine().authManager().authState().kind() != AuthState::Case::loading; }, 5000);
        output += testing::internal::GetCapturedStdout();
        // Output is collected before the assertion, so a timeout does not leave stdout captured.
        ASSERT_TRUE(loaded);
    }

    // Builds a project named name whose folder lies under the test folder, with a websocket
    // address on the same unreachable port. A null userId makes an unowned project, which whoever
    // signs in takes over.
    Project *addProject(const QString &name, std::optional<QString> userId)
    {
        auto *project = new Project(name, dir.filePath(name), std::nullopt, QStringLiteral("ws://127.0.0.1:9"));
        project->setUserId(std::move(userId));
        // Inserted directly into the container's main context, bypassing the project manager; this
        // works before or after start.
        app->engine().container()->mainContext()->insert(project);
        return project;
    }

    QString storePath() const { return dir.filePath(QStringLiteral("store.sqlite")); }

    QTemporaryDir dir;
    FakeAuthClient client;
    std::unique_ptr<VelkariApp> app;
    std::string output;
};

// Two accounts, used to check that one person's projects and pages never reach the next.
const AuthUserRecord ada =
    userRecord(QStringLiteral("user_ada"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"));
const AuthUserRecord bob =
    userRecord(QStringLiteral("user_bob"), QStringLiteral("bob@example.com"), QStringLiteral("Bob"));

} // namespace

TEST_F(AppTest, TheStartLeadsToThePageOfTheStoredSessionAndOnboarding)
{
    // Each row gives a stored session, the onboarding flag and an optional load error, with the
    // route and page expected once loading ends. A null page only rules out the onboarding page.
    const struct {
        const char *name;
        bool storedSession;
        bool onboardingCompleted;
        std::optional<AuthClientError> loadError;
        AppRoute route;
        const char *page;
    } cases[] = {
        {"first launch", false, false, std::nullopt, AppRoute::signIn, "velkari::OnboardingView"},
        {"signed out after onboarding", false, true, std::nullopt, AppRoute::signIn, nullptr},
        {"later launch", true, true, std::nullopt, AppRoute::main, "velkari::MainContentView"},
        // Never left on the busy indicator: the first-run flow carries on with the user signed in.
        {"stored session, onboarding unfinished", true, false, std::nullopt, AppRoute::signIn,
         "velkari::OnboardingView"},
        {"the service refuses", true, true,
         AuthClientError::api(400, QStringLiteral("bad_key"), QStringLiteral("Bad key"), std::nullopt, std::nullopt),
         AppRoute::signIn, nullptr},
    };
    // Each case builds a fresh app from the same client. The app is reset at the end of the loop,
    // so the next case starts again on the loading page.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        client.setUser(c.storedSession ? std::optional(ada) : std::nullopt);
        client.loadError = c.loadError;
        makeApp(c.onboardingCompleted);
        // Before start() the route is loading and the loading page is shown, whatever the stored
        // state.
        EXPECT_EQ(app->route(), AppRoute::loading);
        EXPECT_STREQ(pageName(*app), "velkari::LoadingPage");
        startAndLoad();
        EXPECT_EQ(app->route(), c.route);
        if (c.page)
            EXPECT_STREQ(pageName(*app), c.page);
        else
            EXPECT_STRNE(pageName(*app), "velkari::OnboardingView");
        EXPECT_EQ(app->mainWindow()->windowTitle(), QStringLiteral("Velkari"));
        // Server sessions get the chance to finish before the app is dropped, as TearDown does.
        runEventsUntil([&] { return app->engine().runningServerSessions() == 0; }, 10000);
        app.reset();
    }
}

TEST_F(AppTest, SignInStartsTheUsersWorkAndSignOutStopsItAll)
{
    client.setUser(std::nullopt);
    makeApp(true);
    // Four projects: Ada's own, two with no owner, and Bob's.
    Project *mine = addProject(QStringLiteral("Film"), QStringLiteral("user_ada"));
    Project *unowned1 = addProject(QStringLiteral("Album"), std::nullopt);
    Project *unowned2 = addProject(QStringLiteral("Score"), std::nullopt);
    Project *theirs = addProject(QStringLiteral("Secret"), QStringLiteral("user_bob"));
    startAndLoad();
    ASSERT_EQ(app->route(), AppRoute::signIn);
    Engine &engine = app->engine();
    QSignalSpy routes(app.get(), &VelkariApp::routeChanged);

    // Signing in as the sign-in view does.
    client.setUser(ada);
    testing::internal::CaptureStdout();
    // refreshAuthState reads the client's user again; the route switches to main within this call,
    // before any room has started.
    engine.authManager().refreshAuthState();
    EXPECT_EQ(app->route(), AppRoute::main) << "at once, before any room started";
    EXPECT_EQ(engine.projectManager().currentUserId(), QStringLiteral("user_ada"));
    // The unowned projects are given to whoever signs in; Bob's keeps its owner.
    EXPECT_EQ(unowned1->userId(), QStringLiteral("user_ada"));
    EXPECT_EQ(unowned2->userId(), QStringLiteral("user_ada"));
    EXPECT_EQ(theirs->userId(), QStringLiteral("user_bob"));
    // Ada sees her own project and the two she took over, in the order Album, Film, Score, but not
    // Bob's.
    EXPECT_EQ(engine.projectManager().projects(), (QList<Project *>{unowned1, mine, unowned2}));
    // All three rooms are only queued at this point; the wait below sees them start one by one.
    EXPECT_EQ(engine.syncManager().pendingStartCount(), 3) << "the rooms start one after another, later";
    EXPECT_TRUE(runEventsUntil([&] { return engine.syncManager().services().size() == 3; }, 5000));
    EXPECT_TRUE(engine.apiClient().current());
    testing::internal::GetCapturedStdout();

    // Loading on the way to signed out changes nothing; signed out stops everything.
    client.setUser(std::nullopt);
    auto *content = qobject_cast<MainContentView *>(app->mainWindow()->page());
    ASSERT_NE(content, nullptr);
    // The sidebar shows the same three projects, in the same order, before the sign-out.
    EXPECT_EQ(content->sidebar()->model()->projects(), (QList<Project *>{unowned1, mine, unowned2}));
    testing::internal::CaptureStdout();
    // run drives the sign-out to its end; finished reports that it completed.
    const auto signOut = run(app->signOut());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(signOut.finished);
    EXPECT_EQ(app->route(), AppRoute::signIn);
    EXPECT_TRUE(engine.syncManager().services().empty());
    EXPECT_EQ(engine.syncManager().pendingStartCount(), 0);
    EXPECT_TRUE(engine.fileCoordinator().fileManagers().empty());
    EXPECT_FALSE(engine.projectManager().currentUserId().has_value());
    EXPECT_FALSE(engine.apiClient().current());
    // Exactly two route changes: into main at sign-in and back to signIn at sign-out.
    EXPECT_EQ(routes.count(), 2);
    EXPECT_EQ(app->mainWindow()->notice(), QString()) << "the service was told";

    // Somebody else signs in: only their projects and the unowned ones are visible.
    client.setUser(bob);
    testing::internal::CaptureStdout();
    engine.authManager().refreshAuthState();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(app->route(), AppRoute::main);
    // Bob sees only Secret: Album and Score now belong to Ada and are hidden from him.
    EXPECT_EQ(engine.projectManager().projects(), (QList<Project *>{theirs}));
}

TEST_F(AppTest, TheNextPersonFindsNothingOfTheLastSessionOnAnyPage)
{
    const struct {
        const char *name;
        // How Ada's session ends before Bob's begins.
        bool signOutBetween;
    } cases[] = {{"a sign-out between", true}, {"another account reported at once", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts signed out with a fresh app, so Ada comes in through the sign-in form.
        client.setUser(std::nullopt);
        makeApp(true);
        Project *film = addProject(QStringLiteral("Film"), QStringLiteral("user_ada"));
        startAndLoad();
        // What the engine prints on the way is not what this test is about.
        const auto signInAs = [&](std::optional<AuthUserRecord> user) {
            testing::internal::CaptureStdout();
            client.setUser(std::move(user));
            app->engine().authManager().refreshAuthState();
            testing::internal::GetCapturedStdout();
        };
        // The sidebar selection key asks this provider which window has focus. It is pointed at
        // the main window here and cleared at the end of each case.
        SidebarSelectionKey::setFocusedWindowProvider([&] { return static_cast<QObject *>(app->mainWindow()); });

        // Ada fills the form, in the other mode, with a failure on screen; then she is signed in.
        auto *adaForm = app->mainWindow()->page()->findChild<LoginView *>();
        ASSERT_NE(adaForm, nullptr);
        // The form is put into a state that must not reach the next person: another mode, filled
        // fields and an error shown.
        adaForm->selectMode(LoginMode::createAccount);
        adaForm->flowManager()->setFirstName(QStringLiteral("Ada"));
        adaForm->flowManager()->setEmail(QStringLiteral("ada@example.com"));
        adaForm->flowManager()->setPassword(QStringLiteral("not her password"));
        adaForm->flowManager()->setError(QStringLiteral("Incorrect password. Please try again."));
        signInAs(ada);

        // She leaves her project selected with its removal sheet open, and the add sheet over it.
        QPointer<MainContentView> adaContent = qobject_cast<MainContentView *>(app->mainWindow()->page());
        ASSERT_TRUE(adaContent);
        adaContent->setSelection(SidebarItem::project(film->id()));
        ASSERT_NE(adaContent->projectDetail(), nullptr);
        adaContent->projectDetail()->showRemoveSheet();
        const QPointer<RemoveProjectSheet> removeSheet = adaContent->projectDetail()->removeSheet();
        adaContent->showAddProject();
        const QPointer<AddProjectSheet> addSheet = adaContent->addSheet();
        ASSERT_TRUE(removeSheet && addSheet);
        // Emitting the view's notice signal puts a notice naming Ada's project on the main window.
        emit adaContent->noticeRequested(
            QStringLiteral("\"Film\" was removed here, but the server could not be told."));
        ASSERT_FALSE(app->mainWindow()->notice().isEmpty());

        if (c.signOutBetween) {
            signInAs(std::nullopt);
            ASSERT_EQ(app->route(), AppRoute::signIn);
            // After the sign-out a form is shown again, empty and in sign-in mode, and none of its
            // submit buttons can be pressed.
            auto *form = app->mainWindow()->page()->findChild<LoginView *>();
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(form->mode(), LoginMode::signIn);
            EXPECT_EQ(form->flowManager()->firstName(), QString());
            EXPECT_EQ(form->flowManager()->email(), QString());
            EXPECT_EQ(form->flowManager()->password(), QString());
            EXPECT_FALSE(form->flowManager()->error().has_value());
            for (auto *submit : form->findChildren<PrimaryButton *>())
                EXPECT_FALSE(submit->isEnabled()) << submit->text().toStdString();
        }
        // Bob comes before the event loop has run once: nothing of Ada's pages may still be around to answer.
        signInAs(bob);
        // Bob's sign-in must take effect at once, even in the case with no sign-out in between.
        ASSERT_EQ(app->route(), AppRoute::main);
        EXPECT_FALSE(removeSheet && removeSheet->isVisible()) << "a sheet of the session closes with it";
        EXPECT_FALSE(addSheet && addSheet->isVisible());
        auto *bobContent = qobject_cast<MainContentView *>(app->mainWindow()->page());
        ASSERT_NE(bobContent, nullptr);
        // Bob gets a new content view; Ada's is not reused.
        EXPECT_NE(bobContent, adaContent.data());
        EXPECT_EQ(bobContent->selection(), std::nullopt);
        EXPECT_EQ(bobContent->detailTitle(), QStringLiteral("No Project Selected"));
        EXPECT_EQ(bobContent->addSheet(), nullptr);
        EXPECT_EQ(app->mainWindow()->notice(), QString()) << "it named Ada's project";
        // Called from the test, not from an event, the deletions wait for an explicit turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Once the deferred deletions have run, Ada's content view and both of her sheets are
        // gone.
        EXPECT_TRUE(!adaContent && !removeSheet && !addSheet);

        // "Settings..." reaches Bob's selection, although Ada's content was deleted after his was shown.
        app->mainWindow()->settingsAction()->trigger();
        EXPECT_EQ(bobContent->selection(), SidebarItem::settings());
        // No separate settings window opens, because Bob's sidebar shows the settings.
        EXPECT_EQ(app->settingsWindow(), nullptr);
        // The provider is cleared before the app is destroyed, so it never refers to a deleted
        // app.
        SidebarSelectionKey::setFocusedWindowProvider({});
        testing::internal::CaptureStdout();
        runEventsUntil([&] { return app->engine().runningServerSessions() == 0; }, 10000);
        testing::internal::GetCapturedStdout();
        app.reset();
    }
}

TEST_F(AppTest, AnUnreachableServerKeepsTheSessionAndIsTriedAgain)
{
    client.setUser(ada);
    // The stored session is for Ada, but loading it fails with a network error.
    client.loadError = AuthClientError::network(QStringLiteral("Connection refused"));
    makeApp(true);
    startAndLoad();
    EXPECT_EQ(app->route(), AppRoute::loading) << "not the sign-in form: the stored session may be fine";
    auto *loading = qobject_cast<LoadingPage *>(app->mainWindow()->page());
    ASSERT_NE(loading, nullptr);
    EXPECT_TRUE(loading->status().startsWith(QStringLiteral("Cannot reach the server at ")))
        << loading->status().toStdString();
    // Links are not taken while the app is still loading.
    EXPECT_FALSE(app->isReadyForURLs());

    // Failures keep being retried, and the first answer signs the user in.
    testing::internal::CaptureStdout();
    // client.loads counts load attempts. With retry delays of 20 to 40 ms, three attempts come
    // well within 5 seconds, and the route stays on loading all the while.
    const bool retried = runEventsUntil([&] { return client.loads >= 3; }, 5000);
    EXPECT_TRUE(retried);
    EXPECT_EQ(app->route(), AppRoute::loading);
    // With the error cleared, the next retry succeeds and signs Ada in.
    client.loadError.reset();
    const bool signedIn = runEventsUntil([&] { return app->route() == AppRoute::main; }, 5000);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(signedIn);
    // Once signed in, the loading page's status is cleared and links are accepted.
    EXPECT_EQ(loading->status(), QString());
    EXPECT_TRUE(app->isReadyForURLs());
}

TEST_F(AppTest, AFailedSignOutStillSignsOutHereAndSaysSo)
{
    client.setUser(ada);
    makeApp(true);
    startAndLoad();
    ASSERT_EQ(app->route(), AppRoute::main);
    // Only the sign-out call fails; loading the session worked.
    client.signOutError = AuthClientError::network(QStringLiteral("Connection refused"));

    testing::internal::CaptureStdout();
    run(app->signOut());
    const std::string printed = testing::internal::GetCapturedStdout();
    // The local session is forgotten even though the service could not be told.
    EXPECT_TRUE(client.forgotLocalSession);
    EXPECT_FALSE(client.currentUser().has_value());
    EXPECT_EQ(app->route(), AppRoute::signIn);
    EXPECT_FALSE(app->engine().projectManager().currentUserId().has_value());
    EXPECT_TRUE(app->mainWindow()->notice().startsWith(
        QStringLiteral("Signed out on this computer, but the server could not be told: ")))
        << app->mainWindow()->notice().toStdString();
    // The failure is also printed.
    EXPECT_NE(printed.find("Sign out error: "), std::string::npos) << printed;
}

TEST_F(AppTest, AnUnreadableStoreIsLeftAloneAndTheWindowSaysWhy)
{
    // These bytes are not a SQLite database. The file must hold exactly them after the app has
    // run.
    const QByteArray garbage("this is not a database, and it must stay exactly as it is\n");
    {
        QFile file(storePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    client.setUser(ada);
    testing::internal::CaptureStdout();
    // The store is opened while the app is constructed, so the warning is printed there and is
    // captured around makeApp.
    makeApp(true);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app->engine().storeError().has_value());
    const QString error = *app->engine().storeError();
    // The app falls back to an in-memory store, and the printed line names the same error the
    // engine reports.
    EXPECT_TRUE(app->engine().container()->isInMemory());
    EXPECT_NE(printed.find("⚠️ SQLite failed to load persistent store: " + error.toStdString() +
                           ". Using in-memory fallback."),
              std::string::npos)
        << printed;
    startAndLoad();
    EXPECT_EQ(app->route(), AppRoute::main) << "the app still runs";
    EXPECT_TRUE(app->mainWindow()->warning().contains(error)) << app->mainWindow()->warning().toStdString();
    // A project is added, so there is something that a save could write over the file.
    addProject(QStringLiteral("Film"), QStringLiteral("user_ada"));
    runEventsUntil([&] { return app->engine().runningServerSessions() == 0; }, 10000);
    // Shutting down and destroying the app give it every chance to write; the file must still hold
    // the original bytes.
    app->engine().shutdown();
    app.reset();
    QFile file(storePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), garbage);
}

TEST_F(AppTest, LinksWaitUntilTheSessionIsLoaded)
{
    client.setUser(ada);
    makeApp(true);
    // urlsPending is recorded to see when the held links are handed on.
    QSignalSpy pending(app.get(), &VelkariApp::urlsPending);
    // As some programs pass it: the space in the name not encoded.
    const QString link = QStringLiteral("velkari://join/project-1a2b3c4d?name=Film Notes");
    // A link with an unencoded space plus an argument that is not a link, handed over before
    // start().
    app->handleLaunch({link, QStringLiteral("--verbose")});
    EXPECT_FALSE(app->isReadyForURLs());
    EXPECT_EQ(pending.count(), 0);
    EXPECT_FALSE(app->inviteHandler()->pendingInvite());
    startAndLoad();
    EXPECT_TRUE(app->isReadyForURLs());
    // The signal fires once, when loading ends.
    EXPECT_EQ(pending.count(), 1);
    // Read once the session is known, and only once.
    EXPECT_EQ(app->inviteHandler()->pendingInvite(),
              (Invite{QStringLiteral("project-1a2b3c4d"), QStringLiteral("Film Notes")}));
    // The app has already taken the held URLs when it became ready, so none are left.
    EXPECT_TRUE(app->takePendingURLs().isEmpty());
}

TEST_F(AppTest, ShowWelcomeRunsTheFirstRunFlowAgain)
{
    client.setUser(ada);
    makeApp(true);
    startAndLoad();
    ASSERT_EQ(app->route(), AppRoute::main);

    // Show Welcome clears the onboarding flag and routes to signIn with the onboarding page, even
    // though Ada stays signed in.
    app->mainWindow()->showWelcomeAction()->trigger();
    EXPECT_EQ(app->route(), AppRoute::signIn);
    EXPECT_FALSE(app->hasCompletedOnboarding());
    ASSERT_STREQ(pageName(*app), "velkari::OnboardingView");
    // Signed in already: the flow asks the server for the account's projects (none reachable here) and goes on
    // to its completion step.
    QPointer<QPushButton> open;
    // Polls for a visible "Open Velkari" button. QPointer becomes null if a button found on one
    // poll is deleted before the next.
    ASSERT_TRUE(runEventsUntil(
        [&] {
            for (QPushButton *button : app->mainWindow()->page()->findChildren<QPushButton *>())
                if (button->text() == QLatin1String("Open Velkari") && button->isVisibleTo(app->mainWindow()))
                    open = button;
            return !open.isNull();
        },
        5000));
    // Clicking it completes onboarding and returns to the main route.
    QTest::mouseClick(open, Qt::LeftButton);
    EXPECT_TRUE(app->hasCompletedOnboarding());
    EXPECT_EQ(app->route(), AppRoute::main);
}

TEST_F(AppTest, TheMenuCommandsHaveTheirShortcuts)
{
    makeApp(true);
    const MainWindow *window = app->mainWindow();
    EXPECT_EQ(window->settingsAction()->text(), QStringLiteral("Settings..."));
    EXPECT_EQ(window->settingsAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(window->quitAction()->text(), QStringLiteral("Quit Velkari"));
    EXPECT_EQ(window->quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(window->showWelcomeAction()->text(), QStringLiteral("Show Welcome"));
}

TEST_F(AppTest, WithoutATrayTheWindowMenuTogglesTheMiniStatusAndClosingTheWindowQuits)
{
    makeApp(true);
    startAndLoad();
    // This test covers only the no-tray path; on a machine with a system tray it fails here
    // instead.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(app->menuBarExtra(), nullptr);
    QAction *showMini = app->showMiniStatusAction();
    ASSERT_NE(showMini, nullptr);
    EXPECT_EQ(showMini->text(), QStringLiteral("Show Mini Status"));
    EXPECT_TRUE(app->mainWindow()->windowMenu()->actions().contains(showMini));

    // Each trigger toggles the mini status: the first shows it, and the second hides it.
    showMini->trigger();
    ASSERT_NE(app->miniPlayer()->window(), nullptr);
    EXPECT_TRUE(app->miniPlayer()->isVisible());
    showMini->trigger();
    EXPECT_FALSE(app->miniPlayer()->isVisible());

    QSignalSpy quit(app->mainWindow(), &MainWindow::quitRequested);
    // With no tray, closing the main window asks the application to quit, once.
    app->mainWindow()->close();
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(AppTest, SettingsOpenInTheirOwnWindowWhileNoSidebarCanShowThem)
{
    makeApp(true);
    startAndLoad();
    // Triggered while no sidebar can show settings, so they open in a window of their own.
    app->mainWindow()->settingsAction()->trigger();
    QWidget *settings = app->settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_STREQ(settings->metaObject()->className(), "velkari::SettingsView");
    EXPECT_TRUE(settings->isVisible());
    // The command again brings the same window forward.
    app->mainWindow()->settingsAction()->trigger();
    // Triggering again returns the same window; no second one is made.
    EXPECT_EQ(app->settingsWindow(), settings);
}

TEST_F(AppTest, QuittingStopsEveryRoomAndSavesTheStore)
{
    client.setUser(ada);
    makeApp(true);
    Project *film = addProject(QStringLiteral("Film"), QStringLiteral("user_ada"));
    startAndLoad();
    // Waits until a room is running, so the quit below has one to stop.
    ASSERT_TRUE(runEventsUntil([&] { return !app->engine().syncManager().services().empty(); }, 5000));
    // An unsaved change, which quitting must write to the store.
    film->setName(QStringLiteral("Film (final)"));

    testing::internal::CaptureStdout();
    app->mainWindow()->close(); // with no tray, closing the window quits
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(app->engine().syncManager().services().empty());
    // Quitting saved the main context, so no unsaved changes remain.
    EXPECT_FALSE(app->engine().container()->mainContext()->hasChanges());
    EXPECT_FALSE(app->mainWindow()->isVisible());

    // Opening the store file again shows the new name, proving the save reached disk.
    auto reopened = ModelContainer::open(storePath());
    ASSERT_EQ(reopened->mainContext()->projects().size(), 1);
    EXPECT_EQ(reopened->mainContext()->projects().first()->name(), QStringLiteral("Film (final)"));
}
