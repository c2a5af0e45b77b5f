// Accounts end to end against the local development server: the password flows and their messages, the
// auth state machine, session tokens, and every REST operation.
#include "AccountsTestSupport.h"
#include "AuthManager.h"
#include "ClerkClient.h"
#include "ClientTokenStore.h"
#include "LocalServerSuite.h"
#include "PasswordAuthFlowManager.h"
#include "VelkariAPIClient.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// The suite's server, for the helpers below.
LocalServer *const &server = LocalServerSuite::server;

// The caller's tag plus 12 hex digits of a fresh UUID, so reruns against the same server never
// meet an address an earlier run registered.
QString uniqueEmail(const char *who)
{
    return QStringLiteral("%1-%2@example.com")
        .arg(QLatin1String(who), QUuid::createUuid().toString(QUuid::Id128).left(12));
}

// "project-" plus 8 hex digits, which always passes isSafePathSegment.
QString uniqueRoom()
{
    return QStringLiteral("project-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
}

// One installation of the app: its authentication client (with a token folder of its own), its
// AuthManager and, once signed in, its REST client. Requests are counted by path.
struct Installation {
    // Holds this installation's token files. A second Installation pointed at this path reads the
    // same stored session.
    QTemporaryDir tokenDir;
    QNetworkAccessManager network;
    // Built on this installation's own network manager, so the finished hook below counts every
    // request it makes.
    ClerkClient clerk{nullptr, &network};
    AuthManager auth{&clerk};
    std::unique_ptr<VelkariAPIClient> api;
    // The URL path of each finished reply, appended by the connection set up in the constructor.
    QStringList paths;
    // Seconds added to the client's clock, letting a test move time forward without waiting.
    qint64 clockOffset = 0;

    explicit Installation(const QString &tokenFolder = {})
    {
        // A given folder takes the place of this installation's own one. The secret store is
        // turned off so the client token stays in that folder, where tests read it back.
        auto store = std::make_unique<ClientTokenStore>(QStringLiteral("VelkariTests"),
                                                        tokenFolder.isEmpty() ? tokenDir.path() : tokenFolder);
        store->setSecretStoreEnabled(false);
        clerk.setTokenStore(std::move(store));
        clerk.setClock([this] { return QDateTime::currentSecsSinceEpoch() + clockOffset; });
        QObject::connect(&network, &QNetworkAccessManager::finished,
                         [this](QNetworkReply *reply) { paths << reply->url().path(); });
        clerk.configure(server->publishableKey(), AuthClientSettings{});
    }

    bool configure()
    {
        // The configure log lines are captured and thrown away so they do not clutter the test
        // output.
        testing::internal::CaptureStdout();
        const auto outcome = run(auth.configure(server->publishableKey()));
        testing::internal::GetCapturedStdout();
        // True only if the coroutine finished, threw nothing, and AuthManager reports the client
        // ready.
        return outcome.finished && !outcome.error && auth.isClerkReady();
    }

    // Signs in through the password flow, as the login view does.
    bool signIn(const QString &email, const QString &password = QStringLiteral("password123"))
    {
        PasswordAuthFlowManager flow(&clerk);
        flow.setEmail(email);
        flow.setPassword(password);
        testing::internal::CaptureStdout();
        // An empty value means the flow threw or did not finish, and counts as a failed sign-in.
        const bool ok = run(flow.signIn()).value.value_or(false);
        testing::internal::GetCapturedStdout();
        if (!ok)
            return false;
        // The auth state is refreshed before the REST client is built, and each successful sign-in
        // replaces the client.
        auth.refreshAuthState();
        api = std::make_unique<VelkariAPIClient>(server->httpUrl(), &auth);
        return auth.authState().isAuthenticated();
    }

    QString userId() const { return auth.currentUser() ? auth.currentUser()->id : QString(); }
    // Counts by suffix, so "/tokens" matches every token request whatever session path precedes
    // it.
    int count(const QString &suffix) const
    {
        return int(std::count_if(paths.begin(), paths.end(), [&](const QString &p) { return p.endsWith(suffix); }));
    }
};

} // namespace

class AccountsServer : public LocalServerSuite
{
};

// One account through its whole life: sign-up, restoring the session in a second run, sign-out,
// and signing in again.
TEST_F(AccountsServer, SignUpSignOutAndSignInAgain)
{
    Installation app;
    ASSERT_TRUE(app.configure());
    EXPECT_EQ(app.auth.authState(), AuthState::unauthenticated());

    const QString email = uniqueEmail("ada");
    PasswordAuthFlowManager flow(&app.clerk);
    flow.setEmail(email);
    flow.setFirstName(QStringLiteral("Ada"));
    flow.setLastName(QStringLiteral("Lovelace"));
    flow.setPassword(QStringLiteral("analytical engine"));
    testing::internal::CaptureStdout();
    const bool signedUp = run(flow.signUp(&app.clerk)).value.value_or(false);
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(signedUp) << output << flow.error().value_or(QString()).toStdString();
    // The password is an uncommon phrase, so any log line that echoed it would be found.
    EXPECT_EQ(output.find("analytical engine"), std::string::npos) << "no password in any line";

    app.auth.refreshAuthState();
    ASSERT_TRUE(app.auth.authState().isAuthenticated());
    const VelkariUser user = *app.auth.currentUser();
    EXPECT_TRUE(user.id.startsWith(QStringLiteral("user_")));
    // The username is expected to be the address lowercased, and the display name the first name.
    EXPECT_EQ(user.username, email.toLower());
    EXPECT_EQ(user.displayName, QStringLiteral("Ada"));

    // A second run of the app finds the stored session through the client token.
    {
        // Shares the token folder and sits in its own scope, so this second run is gone before
        // sign-out begins.
        Installation again(app.tokenDir.path());
        ASSERT_TRUE(again.configure());
        ASSERT_TRUE(again.auth.authState().isAuthenticated());
        EXPECT_EQ(again.userId(), user.id);
    }

    QList<AuthState::Case> states;
    // Connected only now, so it records the sign-out transitions alone: loading, then
    // unauthenticated.
    QObject::connect(&app.auth, &AuthManager::authStateChanged, [&] { states << app.auth.authState().kind(); });
    ASSERT_FALSE(run(app.auth.signOut()).error);
    EXPECT_EQ(states, (QList<AuthState::Case>{AuthState::Case::loading, AuthState::Case::unauthenticated}));
    EXPECT_FALSE(app.clerk.currentUser().has_value());
    EXPECT_EQ(run(app.auth.getToken()).errorAs<AuthError>()->kind(), AuthError::Kind::notAuthenticated);

    ASSERT_TRUE(app.signIn(email, QStringLiteral("analytical engine")));
    EXPECT_EQ(app.userId(), user.id);
}

TEST_F(AccountsServer, RealServiceErrorsBecomeFriendlyMessages)
{
    const QString existing = uniqueEmail("grace");
    // The server helper must give a session for this address, and the cases below treat it as an
    // existing account with password123.
    ASSERT_FALSE(server->sessionToken(existing).isEmpty());

    struct Case {
        const char *name;
        bool signUp;
        QString email;
        QString password;
        const char *expected;
    } cases[] = {
        {"wrong password", false, existing, QStringLiteral("not the password"),
         "Incorrect password. Please try again."},
        {"unknown e-mail", false, uniqueEmail("nobody"), QStringLiteral("password123"),
         "No account found with that email."},
        {"taken e-mail", true, existing, QStringLiteral("password123"), "An account with that email already exists."},
        {"short password", true, uniqueEmail("short"), QStringLiteral("1234567"),
         "Password is too short. Use at least 8 characters."},
        {"malformed e-mail", true, QStringLiteral("not-an-address"), QStringLiteral("password123"),
         "Please enter a valid email address."},
    };
    // Each case gets a fresh Installation, so no session or message carries over from the case
    // before.
    for (const Case &c : cases) {
        Installation app;
        PasswordAuthFlowManager flow(&app.clerk);
        flow.setEmail(c.email);
        flow.setPassword(c.password);
        testing::internal::CaptureStdout();
        const auto outcome = c.signUp ? run(flow.signUp(&app.clerk)) : run(flow.signIn());
        const std::string output = testing::internal::GetCapturedStdout();
        // value_or(true) makes a flow that threw or never finished fail this check too; the flow
        // must return false.
        EXPECT_FALSE(outcome.value.value_or(true)) << c.name;
        EXPECT_EQ(flow.error().value_or(QString()).toStdString(), c.expected) << c.name << "\n" << output;
        EXPECT_FALSE(flow.isLoading());
        EXPECT_EQ(output.find(c.password.toStdString()), std::string::npos) << c.name << ": password in a line";
    }

    // Signing in twice on one client: the service says the user is already signed in.
    Installation app;
    // The first sign-in goes through the helper; the second, below, reuses the same client while
    // it is still signed in.
    ASSERT_TRUE(app.signIn(existing));
    PasswordAuthFlowManager flow(&app.clerk);
    flow.setEmail(existing);
    flow.setPassword(QStringLiteral("password123"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(run(flow.signIn()).value.value_or(true));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(flow.error(), QStringLiteral("An account with this email already exists."));
}

// A flow whose address gains an account from another installation between finding none and signing up: two runs
// signing up the same new address at once.
class OvertakenFlow : public PasswordAuthFlowManager
{
public:
    // With no rival password, no rival runs and this flow behaves as the plain one.
    OvertakenFlow(AuthClient *client, std::optional<QString> rivalPassword)
        : PasswordAuthFlowManager(client), rivalPassword_(std::move(rivalPassword))
    {
    }

    // Completes a whole sign-up from another installation for the same address before the real one
    // starts, so the real one finds the address already taken.
    QCoro::Task<bool> signUp(AuthClient *client) override
    {
        if (rivalPassword_) {
            PasswordAuthFlowManager rivalFlow(&rival.clerk);
            rivalFlow.setEmail(email());
            rivalFlow.setPassword(*rivalPassword_);
            rivalSignedUp = co_await rivalFlow.signUp(&rival.clerk);
        }
        co_return co_await PasswordAuthFlowManager::signUp(client);
    }

    // Owned by the flow, so the rival's session stays alive for the user-id comparison after the
    // run.
    Installation rival;
    bool rivalSignedUp = false;

private:
    std::optional<QString> rivalPassword_;
};

TEST_F(AccountsServer, ASignUpOvertakenByAnotherSignsInToTheAccountItMade)
{
    const QString password = QStringLiteral("password123");
    struct Case {
        const char *name;
        std::optional<QString> rivalPassword; // none: nobody else signs up
        bool signedIn;
        std::optional<QString> error;
    } cases[] = {
        {"nobody else", std::nullopt, true, std::nullopt},
        {"another run, the same password", password, true, std::nullopt},
        {"another run, another password", QStringLiteral("someone else's password"), false,
         QStringLiteral("Incorrect password. Please try again.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Installation app;
        ASSERT_TRUE(app.configure());
        OvertakenFlow flow(&app.clerk, c.rivalPassword);
        flow.setEmail(uniqueEmail("race"));
        flow.setPassword(password);
        testing::internal::CaptureStdout();
        // The login view's order: a sign-in first finds no account, then the sign-up is tried.
        EXPECT_FALSE(run(flow.signIn()).value.value_or(true));
        EXPECT_EQ(flow.error(), QStringLiteral("No account found with that email."));
        // With the same rival password, signUp fails with accountExists and signIn succeeds. With
        // another password, signIn fails as a wrong password would.
        const bool ok = run(flow.signUpOrSignIn(&app.clerk)).value.value_or(false);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.signedIn) << output;
        EXPECT_EQ(flow.error(), c.error) << output;
        EXPECT_FALSE(flow.isLoading());
        // The rival's sign-up must succeed whenever it runs; otherwise the case would not test a
        // race.
        EXPECT_EQ(flow.rivalSignedUp, c.rivalPassword.has_value());
        app.auth.refreshAuthState();
        EXPECT_EQ(app.auth.authState().isAuthenticated(), c.signedIn);
        if (c.rivalPassword && c.signedIn) {
            flow.rival.auth.refreshAuthState();
            // Equal user ids show that one account exists, created by the rival run.
            EXPECT_EQ(app.userId(), flow.rival.userId()) << "one account, made by the other run";
        }
    }
}

TEST_F(AccountsServer, AFailedLoadIsAnErrorState)
{
    // A server is opened and closed at once to get a port that had a listener a moment ago and has
    // none now.
    quint16 closedPort = 0;
    {
        ScriptedHttpServer gone;
        closedPort = gone.port();
    }
    ClerkClient clerk;
    AuthManager auth(&clerk);
    testing::internal::CaptureStdout();
    const auto outcome = run(auth.configure(
        QString::fromLatin1("pk_test_" + QByteArray("127.0.0.1:" + QByteArray::number(closedPort) + "$").toBase64())));
    const std::string output = testing::internal::GetCapturedStdout();
    // configure itself completes without throwing; the failure appears only as the error state.
    EXPECT_TRUE(outcome.finished && !outcome.error);
    EXPECT_EQ(auth.authState(), AuthState::error(QStringLiteral("Failed to initialize authentication")));
    EXPECT_FALSE(auth.isClerkReady());
    // rfind from position 0 returning 0 means the output begins with this line.
    EXPECT_EQ(output.rfind("❌ Failed to load Clerk: ClerkNetworkError(", 0), 0u) << output;
}

TEST_F(AccountsServer, SessionTokensAreReusedWhileValidAndFetchedNearExpiry)
{
    const QString email = uniqueEmail("token");
    ASSERT_FALSE(server->sessionToken(email).isEmpty());
    Installation app;
    ASSERT_TRUE(app.configure());
    ASSERT_TRUE(app.signIn(email));

    const auto first = run(app.auth.getToken());
    ASSERT_TRUE(first.value.has_value());
    // The number of token requests after the first fetch; the reuse check compares against it.
    const int fetched = app.count(QStringLiteral("/tokens"));
    const auto second = run(app.auth.getToken());
    EXPECT_EQ(second.value, first.value);
    EXPECT_EQ(app.count(QStringLiteral("/tokens")), fetched) << "a valid token is reused";

    app.clockOffset = 55; // the 60-second token now has under 10 seconds left
    const auto renewed = run(app.auth.getToken());
    ASSERT_TRUE(renewed.value.has_value());
    EXPECT_EQ(app.count(QStringLiteral("/tokens")), fetched + 1);

    // The renewed token is one the server accepts.
    const auto projects = run(app.api->listProjects());
    EXPECT_FALSE(projects.error);
}

TEST_F(AccountsServer, EveryRestOperation)
{
    const QString ownerEmail = uniqueEmail("owner");
    const QString memberEmail = uniqueEmail("member");
    ASSERT_FALSE(server->sessionToken(ownerEmail).isEmpty());
    ASSERT_FALSE(server->sessionToken(memberEmail).isEmpty());
    Installation owner;
    Installation member;
    ASSERT_TRUE(owner.signIn(ownerEmail));
    ASSERT_TRUE(member.signIn(memberEmail));

    const auto profile = run(owner.api->updateProfile(ownerEmail, std::nullopt));
    ASSERT_TRUE(profile.value.has_value());
    EXPECT_EQ(profile.value->id, owner.userId());
    EXPECT_EQ(profile.value->displayName, ownerEmail) << "the username stands in for a missing display name";
    const auto named = run(owner.api->updateProfile(ownerEmail, QStringLiteral("Owner")));
    ASSERT_TRUE(named.value.has_value());
    EXPECT_EQ(named.value->displayName, QStringLiteral("Owner"));

    const QString room = uniqueRoom();
    const auto created = run(owner.api->createProject(room, QStringLiteral("Shared notes")));
    ASSERT_TRUE(created.value.has_value());
    EXPECT_EQ(created.value->id, room);
    EXPECT_EQ(created.value->role, QStringLiteral("owner"));
    EXPECT_EQ(created.value->createdBy, owner.userId());

    ASSERT_FALSE(run(member.api->joinProject(room)).error);
    const auto memberList = run(member.api->listProjects());
    ASSERT_TRUE(memberList.value.has_value());
    // A fresh member sees exactly the one project it joined, with its own role.
    ASSERT_EQ(memberList.value->size(), 1);
    EXPECT_EQ(memberList.value->first().role, QStringLiteral("member"));
    EXPECT_EQ(memberList.value->first().name, QStringLiteral("Shared notes"));

    // Failures and their texts.
    const auto notOwner = run(member.api->deleteProject(room)).errorAs<APIError>();
    ASSERT_TRUE(notOwner.has_value());
    EXPECT_EQ(notOwner->kind(), APIError::Kind::serverError);
    EXPECT_EQ(notOwner->status(), 403);
    EXPECT_EQ(notOwner->errorDescription(), QStringLiteral("Only the project owner can delete the project"));
    const auto unknown = run(member.api->joinProject(uniqueRoom())).errorAs<APIError>();
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->status(), 404);
    EXPECT_EQ(unknown->errorDescription(), QStringLiteral("Project not found"));

    ASSERT_FALSE(run(owner.api->removeMember(room, member.userId())).error);
    // Removing the same member twice gives 404 the second time.
    const auto gone = run(owner.api->removeMember(room, member.userId())).errorAs<APIError>();
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->status(), 404) << "a member already gone";
    EXPECT_TRUE(run(member.api->listProjects()).value->isEmpty());

    // The member rejoins here so that leaving can be tested separately from removal.
    ASSERT_FALSE(run(member.api->joinProject(room)).error);
    ASSERT_FALSE(run(member.api->leaveProject(room)).error);
    EXPECT_TRUE(run(member.api->listProjects()).value->isEmpty());

    ASSERT_FALSE(run(owner.api->deleteProject(room)).error);
    EXPECT_TRUE(run(owner.api->listProjects()).value->isEmpty());

    // Account deletion; the account's session token is refused afterwards.
    ASSERT_FALSE(run(member.api->performDelete(QStringLiteral("/api/users/me"))).error);
    const auto afterwards = run(member.api->listProjects());
    const auto refused = afterwards.errorAs<APIError>();
    const auto noToken = afterwards.errorAs<AuthError>();
    // Either the server refuses the old session with 401, or the client no longer has a token to
    // send.
    EXPECT_TRUE((refused && refused->status() == 401) || noToken.has_value());
}

TEST_F(AccountsServer, NoSecretReachesAnOutputLine)
{
    const QString email = uniqueEmail("quiet");
    ASSERT_FALSE(server->sessionToken(email).isEmpty());
    Installation app;
    PasswordAuthFlowManager flow(&app.clerk);
    flow.setEmail(email);

    // Capture starts before configure, so every line from loading through sign-out is searched for
    // secrets.
    testing::internal::CaptureStdout();
    run(app.auth.configure(server->publishableKey()));
    // A wrong password goes first so that the failure path's logging is searched as well.
    flow.setPassword(QStringLiteral("wrong password here"));
    run(flow.signIn());
    flow.setPassword(QStringLiteral("password123"));
    const bool signedIn = run(flow.signIn()).value.value_or(false);
    app.auth.refreshAuthState();
    const auto token = run(app.auth.getToken());
    VelkariAPIClient api(server->httpUrl(), &app.auth);
    run(api.listProjects());
    // The stored client token is read from disk so that the search covers its exact text.
    QFile clientToken(QDir(app.tokenDir.path()).filePath(QStringLiteral("client-token")));
    const bool tokenStored = clientToken.open(QIODevice::ReadOnly);
    const QByteArray storedToken = clientToken.readAll();
    run(app.auth.signOut());
    const std::string output = testing::internal::GetCapturedStdout();

    // The assertions come after the capture has ended, so a failing ASSERT cannot return while
    // stdout is still captured.
    ASSERT_TRUE(signedIn);
    ASSERT_TRUE(token.value.has_value());
    ASSERT_TRUE(tokenStored && !storedToken.isEmpty());
    EXPECT_EQ(output.find("wrong password here"), std::string::npos);
    EXPECT_EQ(output.find("password123"), std::string::npos);
    EXPECT_EQ(output.find(token.value->toStdString()), std::string::npos);
    EXPECT_EQ(output.find(storedToken.toStdString()), std::string::npos);
    EXPECT_EQ(output.find("Bearer"), std::string::npos);
    // Shows that lines were actually captured, so the absence checks above are not passing over
    // empty output.
    EXPECT_NE(output.find("🔐 [PasswordAuth] Attempting sign-in for: "), std::string::npos) << "lines were written";
}
