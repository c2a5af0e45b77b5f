// The engine against the local server: the server session's reconciliation of roles, registrations and removals,
// what a sign-out cancels of a sign-in still under way, and a sign-out the server never hears of.
#include "AccountsTestSupport.h"
#include "Engine.h"
#include "EventLoopWait.h"
#include "LocalServerSuite.h"

#include <ClerkClient.h>
#include <ClientTokenStore.h>
#include <PasswordAuthFlowManager.h>
#include <Project.h>
#include <ServerRequestQueue.h>
#include <VelkariAPIClient.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// The suite's server, for the helpers below.
LocalServer *const &server = LocalServerSuite::server;

// Gives the prefix, a dash and the first eight hex digits of a new UUID, so each run's users,
// rooms and projects are new to the shared server and cannot collide with an earlier run's.
QString unique(const char *prefix)
{
    return QStringLiteral("%1-%2").arg(QLatin1String(prefix), QUuid::createUuid().toString(QUuid::Id128).left(8));
}

// One installation signed in to the local server: its own token folder, authentication client and engine, with
// an in-memory store.
struct Installation {
    QTemporaryDir home;
    // Declared before the engine on purpose: members are built in declaration order, and the
    // engine is handed this client's address when it is constructed.
    ClerkClient clerk;
    Engine engine{&clerk};
    // Each installation gets its own address, so two installations in one test are two different
    // people on the server.
    QString email = unique("user") + QStringLiteral("@example.com");

    Installation()
    {
        // With the secret store off, the tokens go to the store's fallback file inside this
        // temporary folder, as the last test checks; nothing outlives the test.
        auto store = std::make_unique<ClientTokenStore>(QStringLiteral("VelkariShellTests"), home.path());
        store->setSecretStoreEnabled(false);
        clerk.setTokenStore(std::move(store));
        engine.openStore(home.filePath(QStringLiteral("store.sqlite")));
        engine.wire();
        // The engine builds its API clients through this hook, which is pointed at the suite
        // server's HTTP address.
        engine.makeAPIClient = [](AuthManager *auth) {
            return std::make_shared<VelkariAPIClient>(server->httpUrl(), auth);
        };
    }

    bool signIn()
    {
        // An empty user id from the server's session for this address counts as a failed sign-in
        // before any client work starts.
        if (server->session(email).userId.isEmpty())
            return false;
        // The configure call and the password flow print; the output is captured and dropped so it
        // does not reach the test log.
        testing::internal::CaptureStdout();
        run(engine.authManager().configure(server->publishableKey()));
        PasswordAuthFlowManager flow(&clerk);
        flow.setEmail(email);
        flow.setPassword(QStringLiteral("password123"));
        // An outcome that ended without a value counts as a failed sign-in, the same as a false
        // one.
        const bool ok = run(flow.signIn()).value.value_or(false);
        testing::internal::GetCapturedStdout();
        // The sign-in succeeds only when the flow says so and the refreshed state also has a
        // current user.
        engine.authManager().refreshAuthState();
        return ok && engine.authManager().currentUser();
    }
    // Dereferences unchecked: call it only after signIn returned true.
    VelkariUser user() { return *engine.authManager().currentUser(); }
    std::shared_ptr<VelkariAPIClient> api()
    {
        // A new client on each call, sharing this installation's authentication but not the
        // engine's own client.
        return std::make_shared<VelkariAPIClient>(server->httpUrl(), &engine.authManager());
    }

    Project *addProject(const QString &name, const QString &roomID, std::optional<QString> role,
                        const QString &folder = {})
    {
        // Without a folder, the project points at a path named after it inside the home folder;
        // the path is not created here.
        auto *project =
            new Project(name, folder.isEmpty() ? home.filePath(name) : folder, std::nullopt, server->wsUrl(), roomID);
        project->setRole(std::move(role));
        // Inserting into the model context is what makes the project visible to the engine's
        // project manager.
        engine.modelContext()->insert(project);
        return project;
    }

    QStringList serverProjectIDs()
    {
        QStringList ids;
        // A list request that fails yields an empty list, so every contains() check on the result
        // is then false.
        for (const ServerProject &project : run(api()->listProjects()).value.value_or(QList<ServerProject>{}))
            ids << project.id;
        return ids;
    }

    // Runs a whole server session for the visible projects and gives back what it printed.
    std::string serverSession(const QList<QUuid> &ids)
    {
        testing::internal::CaptureStdout();
        // Passes the current sign-in generation, so the session is not treated as left over from
        // an earlier sign-in.
        run(engine.startServerSession(user(), ids, engine.signInGeneration()));
        return testing::internal::GetCapturedStdout();
    }
};

QList<QUuid> idsOf(const QList<Project *> &projects)
{
    QList<QUuid> ids;
    for (Project *project : projects)
        ids << project->id();
    return ids;
}

} // namespace

class EngineServer : public LocalServerSuite
{
};

TEST_F(EngineServer, BackfillBringsRolesInLineRegistersOwnProjectsAndDropsLostMemberships)
{
    Installation ada;
    Installation bob;
    ASSERT_TRUE(ada.signIn());
    ASSERT_TRUE(bob.signIn());

    // On the server: one project of Ada's, one of Bob's that Ada joined, and one of Bob's that she left.
    const QString adas = unique("project"), joined = unique("project"), left = unique("project");
    ASSERT_TRUE(run(ada.api()->createProject(adas, QStringLiteral("Album"))).finished);
    ASSERT_TRUE(run(bob.api()->createProject(joined, QStringLiteral("Score"))).finished);
    ASSERT_TRUE(run(ada.api()->joinProject(joined)).finished);

    // Each case is one local project of Ada's: the server room it points at, its role before the
    // session, and what the record and the server should hold afterwards.
    const struct {
        const char *name;
        QString room;
        std::optional<QString> localRole;
        std::optional<QString> roleAfter; // absent: the record is gone
        bool onServerAfter;
    } cases[] = {
        {"listed as owner, no local role", adas, std::nullopt, QStringLiteral("owner"), true},
        {"listed as member, local owner", joined, QStringLiteral("owner"), QStringLiteral("member"), true},
        {"own project the server lacks", unique("project"), QStringLiteral("owner"), QStringLiteral("owner"), true},
        {"no role, the server lacks it", unique("project"), std::nullopt, std::nullopt, true},
        {"membership the server no longer lists", left, QStringLiteral("member"), std::nullopt, false},
    };
    QDir().mkpath(ada.home.filePath(QStringLiteral("Folders")));
    QList<QPointer<Project>> projects;
    for (const auto &c : cases)
        projects << ada.addProject(QString::fromLatin1(c.name), c.room, c.localRole);
    // The last case is the lost membership; its folder is created so the test can show that the
    // cleanup leaves it on disk.
    const QString leftFolder = projects.last()->folderPath();
    QDir().mkpath(leftFolder);

    // Recorded before the session, in the order the application uses before starting the signed-in
    // work.
    ada.engine.recordSignIn(ada.user());
    const std::string printed = ada.serverSession(idsOf(ada.engine.projectManager().projects()));

    const QStringList onServer = ada.serverProjectIDs();
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onServer.contains(c.room), c.onServerAfter);
        // This case is registered on the server (onServerAfter is true) but keeps no local role,
        // so the role check below does not apply to it.
        if (c.name == std::string("no role, the server lacks it")) {
            ASSERT_TRUE(projects[i]);
            EXPECT_FALSE(projects[i]->role().has_value()) << "registering does not change the record";
            continue;
        }
        if (c.roleAfter) {
            ASSERT_TRUE(projects[i] && !projects[i]->isDeleted());
            EXPECT_EQ(projects[i]->role(), c.roleAfter);
        } else {
            // An absent role means the local record itself must be gone from the project manager.
            EXPECT_EQ(ada.engine.projectManager().fetchProject(projects[i]->id()), nullptr);
        }
    }
    // Exactly one backfill line, for the one removal; the project's name in it is the case's name,
    // because addProject used that as the name.
    EXPECT_EQ(printed, "[Backfill] Project membership the server no longer lists no longer on server — user was "
                       "removed, cleaning up locally\n");
    EXPECT_TRUE(QDir(leftFolder).exists()) << "the folder stays on disk";
}

TEST_F(EngineServer, BackfillSkipsAProjectRemovedWhileTheListWasFetched)
{
    Installation ada;
    ASSERT_TRUE(ada.signIn());
    Project *kept = ada.addProject(QStringLiteral("Kept"), unique("project"), QStringLiteral("owner"));
    Project *removed = ada.addProject(QStringLiteral("Removed"), unique("project"), QStringLiteral("owner"));
    const QString removedRoom = removed->roomID();
    ada.engine.recordSignIn(ada.user());
    const QList<QUuid> ids = idsOf(ada.engine.projectManager().projects());

    testing::internal::CaptureStdout();
    // Started but not yet run to its end, so the removal below comes while the session is still
    // under way.
    auto session = ada.engine.startServerSession(ada.user(), ids, ada.engine.signInGeneration());
    // The person removes the project while the session waits for the server.
    ada.engine.removeProjectLocally(removed);
    const auto outcome = run(std::move(session));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.finished);

    const QStringList onServer = ada.serverProjectIDs();
    EXPECT_TRUE(onServer.contains(kept->roomID()));
    // The session must notice the removal and not register the project, even though its id was in
    // the list it was given.
    EXPECT_FALSE(onServer.contains(removedRoom)) << "a removed project is not registered again";
}

TEST_F(EngineServer, AJoinTheServerDidNotTakeIsSentAtTheNextSessionAndNotUndoneByTheBackfill)
{
    // Clears any queued requests kept in the settings by earlier runs, so only this test's join is
    // pending.
    QSettings().remove(QLatin1String(ServerRequestQueue::settingsKey));
    Installation ada;
    Installation bob;
    ASSERT_TRUE(ada.signIn());
    ASSERT_TRUE(bob.signIn());
    const QString room = unique("project");
    ASSERT_TRUE(run(ada.api()->createProject(room, QStringLiteral("Score"))).finished);

    // Bob joined here while the server could not be reached: the join is kept for later.
    Project *joined = bob.addProject(QStringLiteral("Score"), room, QStringLiteral("member"));
    ServerRequestQueue queue;
    const ServerRequestQueue::Request join{ServerRequestQueue::Request::Kind::joinProject, room,
                                           QStringLiteral("Score"), bob.user().id};
    // A client aimed at an address where the send fails, so the join is kept in the queue for a
    // later attempt.
    const auto offline =
        std::make_shared<VelkariAPIClient>(QStringLiteral("http://127.0.0.1:9"), &bob.engine.authManager());
    // value_or(true) makes a send that ended without a value fail the assertion too: the send has
    // to report false.
    ASSERT_FALSE(run(queue.send(offline, join)).value.value_or(true));

    // The next sign-in: the backfill finds the project missing from Bob's list and keeps it, since the join is still
    // to be sent; the retry sends it.
    bob.engine.recordSignIn(bob.user());
    const std::string printed = bob.serverSession(idsOf(bob.engine.projectManager().projects()));
    // No backfill line means the session did not treat Bob's unlisted project as a lost membership
    // while its join was still queued.
    EXPECT_EQ(printed.find("[Backfill]"), std::string::npos) << printed;
    ASSERT_NE(bob.engine.projectManager().fetchProject(joined->id()), nullptr);
    // Sending the queued join with a working client empties the queue and puts Bob on the
    // project's member list.
    ASSERT_TRUE(run(queue.retryPending(bob.api(), bob.user().id)).finished);
    EXPECT_TRUE(queue.pending().isEmpty());
    EXPECT_TRUE(bob.serverProjectIDs().contains(room));

    // And the session after that finds the membership on the server.
    EXPECT_EQ(bob.serverSession(idsOf(bob.engine.projectManager().projects())).find("[Backfill]"), std::string::npos);
    EXPECT_NE(bob.engine.projectManager().fetchProject(joined->id()), nullptr);
}

TEST_F(EngineServer, ASignOutStopsWhatTheSignInStarted)
{
    Installation ada;
    ASSERT_TRUE(ada.signIn());
    const QString lostRoom = unique("project"), ownRoom = unique("project");
    QList<Project *> projects;
    for (const QString &name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
        const QString folder = ada.home.filePath(QStringLiteral("folders/") + name);
        ASSERT_TRUE(QDir().mkpath(folder));
        // Three real folders: A gets its own room, B a member role in a room the server lacks, C
        // stays as created.
        projects << ada.engine.projectManager().createProject(QUrl::fromLocalFile(folder));
    }
    projects[0]->setRoomID(ownRoom);
    projects[1]->setRole(QStringLiteral("member"));
    projects[1]->setRoomID(lostRoom);

    testing::internal::CaptureStdout();
    const VelkariUser user = ada.user();
    QSignalSpy finished(&ada.engine, &Engine::serverSessionFinished);
    QSignalSpy watched(&ada.engine, &Engine::watchingFinished);
    ada.engine.recordSignIn(user);
    // The sign-out follows at once, before the server session or the watchers can finish.
    ada.engine.startSignedInWork(user);
    ada.engine.endSession();
    // Waits, up to 10000, for both the server session and the watchers to report they finished; a
    // hang fails the test instead of blocking it.
    const bool ended = runEventsUntil([&] { return finished.count() == 1 && watched.count() == 1; }, 10000);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);

    EXPECT_TRUE(ada.engine.fileCoordinator().fileManagers().empty()) << "no watcher started for a signed-out user";
    EXPECT_TRUE(ada.engine.syncManager().services().empty());
    EXPECT_FALSE(ada.engine.apiClient().current());
    // B's room is missing on the server, which would make a finished backfill remove it; it is
    // still there.
    EXPECT_NE(ada.engine.projectManager().fetchProject(projects[1]->id()), nullptr)
        << "the backfill of the old sign-in removes nothing";
    EXPECT_FALSE(ada.serverProjectIDs().contains(ownRoom)) << "nor registers anything";
    EXPECT_EQ(printed.find("[Backfill]"), std::string::npos) << printed;
}

TEST_F(EngineServer, ASignOutTheServerNeverHearsOfStillEndsTheSessionHere)
{
    // A server of this test's own, so stopping it leaves the suite's server running for the other
    // tests.
    LocalServer own;
    ASSERT_TRUE(own.start()) << own.lastError().toStdString();
    QTemporaryDir tokens;
    const QString email = unique("user") + QStringLiteral("@example.com");
    ASSERT_FALSE(own.session(email).userId.isEmpty());
    auto makeClient = [&](ClerkClient &clerk) {
        auto store = std::make_unique<ClientTokenStore>(QStringLiteral("VelkariShellTests"), tokens.path());
        store->setSecretStoreEnabled(false);
        clerk.setTokenStore(std::move(store));
    };
    // Kept so the restart below can listen on the same port the tokens and the key were issued
    // against.
    const quint16 port = own.port();
    QString tokenFile;
    {
        ClerkClient clerk;
        makeClient(clerk);
        AuthManager auth(&clerk);
        testing::internal::CaptureStdout();
        run(auth.configure(own.publishableKey()));
        PasswordAuthFlowManager flow(&clerk);
        flow.setEmail(email);
        flow.setPassword(QStringLiteral("password123"));
        ASSERT_TRUE(run(flow.signIn()).value.value_or(false));
        auth.refreshAuthState();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(auth.authState().isAuthenticated());
        tokenFile = ClientTokenStore(QStringLiteral("VelkariShellTests"), tokens.path()).fallbackFilePath();
        ASSERT_TRUE(QFile::exists(tokenFile));

        // The server is stopped after the sign-in, so the sign-out request cannot reach it.
        own.stop();
        const auto outcome = run(auth.signOut());
        EXPECT_TRUE(outcome.errorAs<AuthError>().has_value()) << "the caller learns the server was not told";
        EXPECT_FALSE(clerk.currentUser().has_value());
        // The session is still forgotten here: no current user and no token file left in the
        // folder.
        EXPECT_FALSE(QFile::exists(tokenFile));
    }

    // The next start, with the server back, finds nobody signed in.
    ASSERT_TRUE(own.start({QStringLiteral("--port"), QString::number(port)})) << own.lastError().toStdString();
    ClerkClient clerk;
    makeClient(clerk);
    AuthManager auth(&clerk);
    testing::internal::CaptureStdout();
    run(auth.configure(own.publishableKey()));
    testing::internal::GetCapturedStdout();
    // Configuring against the restarted server with the same token folder finds no stored session
    // and ends unauthenticated.
    EXPECT_EQ(auth.authState(), AuthState::unauthenticated());
}
