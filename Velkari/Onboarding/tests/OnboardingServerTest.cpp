// A returning user on a new computer, against the local server: the account holds two projects, one of whose
// folders is already here. The flow waits for the REST client the shell makes after the sign-in, shows "Found" and
// "New:", and confirming joins both with their server roles and syncs them.
#include "OnboardingView.h"

#include "AccountsTestSupport.h"
#include "Engine.h"
#include "EventLoopWait.h"
#include "FakeAuthClient.h"
#include "FakeFolderPicker.h"
#include "LocalServer.h"
#include "OnboardingReconnectStep.h"
#include "Project.h"
#include "ProjectManager.h"
#include "SyncManager.h"
#include "VelkariAPIClient.h"

#include <WidgetLookup.h>

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// A prefix plus the first 8 characters of a new UUID's 128-bit id, for example "bob-" followed by
// 8 hex digits, so names from earlier runs against the same server do not collide.
QString unique(const char *prefix)
{
    return QStringLiteral("%1-%2").arg(QLatin1String(prefix), QUuid::createUuid().toString(QUuid::Id128).left(8));
}

// One person's authentication, scripted to hand out the server's real token.
struct Account {
    FakeAuthClient client;
    AuthManager auth{&client};
    AuthUserRecord record;

    // Asks the server for a session for this email and scripts the client to return its JWT, so
    // requests made through auth act as that user; the display name is the email's local part.
    Account(LocalServer &server, const QString &email)
    {
        const LocalServer::Session session = server.session(email);
        client.tokenResult = std::optional<QString>(session.jwt);
        record = userRecord(session.userId, email, email.section(QLatin1Char('@'), 0, 0));
        client.setUser(record);
    }
    // Each call makes a new REST client pointed at the server's HTTP address, taking its tokens
    // through auth.
    std::shared_ptr<VelkariAPIClient> api(LocalServer &server)
    {
        return std::make_shared<VelkariAPIClient>(server.httpUrl(), &auth);
    }
};

} // namespace

TEST(OnboardingServer, AReturningUserReconnectsAFoundAndANewProjectAndBothSync)
{
    LocalServer server;
    // On failure the server's last error is printed with the assertion.
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    // Joined projects take the application's sync server: here, the local one.
    qputenv("VELKARI_SYNC_SERVER", server.wsUrl().toUtf8());
    // Clears stored settings so that values left by earlier runs cannot change the flow.
    QSettings().clear();

    Account bob(server, unique("bob") + QStringLiteral("@example.com"));
    const QString adaEmail = unique("ada") + QStringLiteral("@example.com");
    const QString film = unique("project"), score = unique("project");
    {
        Account ada(server, adaEmail);
        ASSERT_TRUE(run(ada.api(server)->createProject(film, QStringLiteral("Film"))).value);
        ASSERT_TRUE(run(bob.api(server)->createProject(score, QStringLiteral("Score"))).value);
        ASSERT_TRUE(run(ada.api(server)->joinProject(score)).value);
    }
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    // Film's folder exists in advance, so its card says "Found" and Score's says "New".
    ASSERT_TRUE(QDir().mkpath(downloads + QStringLiteral("/Film")));

    // The new computer: an empty store and nobody signed in.
    QTemporaryDir dir;
    FakeAuthClient client;
    // The new computer's client already hands out Ada's token, but no user is set until the
    // sign-in below.
    client.tokenResult = std::optional<QString>(server.session(adaEmail).jwt);
    Engine engine(&client);
    engine.openStore(dir.filePath(QStringLiteral("store.sqlite")));
    engine.wire();
    FakeFolderPicker picker;
    Services services = engine.services();
    services.folderPicker = &picker;
    // Null callbacks: the test reads the outcome from the view and the engine.
    OnboardingView view(services, nullptr, nullptr);
    view.resize(900, 760);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    QTest::mouseClick(button(view.stepWidget(), QStringLiteral("Get Started")), Qt::LeftButton);
    ASSERT_EQ(view.currentStep(), OnboardingView::Step::signIn);
    const AuthUserRecord ada = userRecord(server.session(adaEmail).userId, adaEmail, QStringLiteral("Ada"));
    // The client reports Ada and the engine records the sign-in, but no REST client exists yet.
    client.setUser(ada);
    engine.recordSignIn(VelkariUser::fromRecord(ada));
    // The shell makes the REST client a moment later; the flow waits for it rather than skip the step.
    EXPECT_EQ(view.currentStep(), OnboardingView::Step::signIn);
    // Supplying the REST client lets the flow fetch the projects; reaching the reconnect step is
    // given up to 20 s.
    engine.apiClient().set(std::make_shared<VelkariAPIClient>(server.httpUrl(), &engine.authManager()));
    ASSERT_TRUE(runEventsUntil([&] { return view.currentStep() == OnboardingView::Step::reconnect; }, 20000));

    auto *step = qobject_cast<OnboardingReconnectStep *>(view.stepWidget());
    ASSERT_NE(step, nullptr);
    ASSERT_TRUE(runEventsUntil([&] { return !step->isScanning(); }, 5000));
    EXPECT_EQ(step->headerText(), QStringLiteral("We found 2 projects on your account."));
    QMap<QString, QString> folders, roles;
    // Keys each card by its checkbox's accessible name, the project's name; the role is read from
    // the label named "roleLabel".
    for (const ProjectReconnectCard *card : step->cards()) {
        const QString name = card->checkBox()->accessibleName();
        folders[name] = card->folderText();
        for (const QLabel *label : card->findChildren<QLabel *>())
            if (label->objectName() == QLatin1String("roleLabel"))
                roles[name] = label->text();
    }
    EXPECT_EQ(folders.value(QStringLiteral("Film")), QStringLiteral("Found: ~/Downloads/Film"));
    EXPECT_EQ(folders.value(QStringLiteral("Score")), QStringLiteral("New: ~/Downloads/Score"));
    EXPECT_EQ(roles.value(QStringLiteral("Film")), QStringLiteral("Owner"));
    EXPECT_EQ(roles.value(QStringLiteral("Score")), QStringLiteral("Member"));

    // Stdout is captured around the click to check the printed summary; right after the click the
    // view is already on completion, so the reconnect has finished by then.
    testing::internal::CaptureStdout();
    QTest::mouseClick(step->confirmButton(), Qt::LeftButton);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("📊 [Reconnect] Done: 2 succeeded, 0 failed"), std::string::npos) << printed;
    EXPECT_EQ(view.currentStep(), OnboardingView::Step::completion);
    EXPECT_TRUE(view.reconnectFailures().isEmpty());

    QMap<QString, Project *> joined;
    // Keyed by roomID, which is the server's project id created above.
    for (Project *project : engine.projectManager().allProjects())
        joined[project->roomID()] = project;
    ASSERT_TRUE(joined.contains(film) && joined.contains(score));
    EXPECT_EQ(joined[film]->folderPath(), downloads + QStringLiteral("/Film"));
    EXPECT_EQ(joined[score]->folderPath(), downloads + QStringLiteral("/Score"));
    // Score's new folder has been created on disk.
    EXPECT_TRUE(QDir(downloads + QStringLiteral("/Score")).exists());
    EXPECT_EQ(joined[film]->role(), QStringLiteral("owner"));
    EXPECT_EQ(joined[score]->role(), QStringLiteral("member"));
    // One sync service for each joined project, and both must connect to the local server within
    // 20 s.
    EXPECT_EQ(engine.syncManager().services().size(), 2u);
    EXPECT_TRUE(runEventsUntil([&] { return engine.syncManager().allConnected(); }, 20000));

    engine.shutdown();
    qunsetenv("VELKARI_SYNC_SERVER");
    QDir(downloads).removeRecursively();
}
