// AuthManager and the password flows over a scripted authentication client.
#include "AuthManager.h"
#include "AccountsTestSupport.h"
#include "FakeAuthClient.h"
#include "PasswordAuthFlowManager.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

AuthClientError clientError(const char *longMessage)
{
    // Builds a 400 API error whose short text is fixed and whose long text is the argument. The
    // expectations below, such as "Server error: The service is down for maintenance.", therefore
    // show that user-facing descriptions are taken from the long message.
    return AuthClientError::api(400, QStringLiteral("some_code"), QStringLiteral("short"),
                                QString::fromUtf8(longMessage), std::nullopt);
}

// Records the order in which the manager's observable fields announce changes.
struct ChangeLog {
    // Each handler appends a fixed tag, so the list keeps the exact order of emissions. Only
    // emissions after construction are logged, which is why each test attaches the log right
    // before the action it checks.
    explicit ChangeLog(AuthManager &manager)
    {
        QObject::connect(&manager, &AuthManager::currentUserChanged, [this] { events << QStringLiteral("user"); });
        QObject::connect(&manager, &AuthManager::authStateChanged, [this] { events << QStringLiteral("state"); });
        QObject::connect(&manager, &AuthManager::isClerkReadyChanged, [this] { events << QStringLiteral("ready"); });
    }
    // Tags in emission order: "user" for currentUserChanged, "state" for authStateChanged, "ready"
    // for isClerkReadyChanged.
    QStringList events;
};

} // namespace

TEST(AuthManager, ConfigureLoadsTheClientAndPublishesTheUser)
{
    FakeAuthClient client;
    client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada")));
    // A fresh manager reports the loading state before configure has been called.
    AuthManager manager(&client);
    EXPECT_EQ(manager.authState(), AuthState::loading());
    ChangeLog log(manager);

    // configure prints its outcome to stdout. Capturing it lets the exact line be compared and
    // keeps it out of the test log.
    testing::internal::CaptureStdout();
    // run drives the asynchronous call to completion. A finished outcome with no error means
    // configure returned normally.
    const auto outcome = run(manager.configure(QStringLiteral("pk_test_key")));
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(outcome.finished && !outcome.error);
    EXPECT_EQ(client.configuredKey, QStringLiteral("pk_test_key"));
    // configure hands the client fixed settings: debug off, telemetry on, no access group or
    // proxy. The redirect URL is the callback scheme followed by "://callback".
    EXPECT_FALSE(client.configuredSettings.debugMode);
    EXPECT_TRUE(client.configuredSettings.telemetryEnabled);
    EXPECT_EQ(client.configuredSettings.keychainService, QStringLiteral("com.quorvel.Velkari"));
    EXPECT_FALSE(client.configuredSettings.keychainAccessGroup.has_value());
    EXPECT_FALSE(client.configuredSettings.proxyUrl.has_value());
    EXPECT_EQ(client.configuredSettings.redirectUrl, QStringLiteral("com.quorvel.Velkari://callback"));
    EXPECT_EQ(client.configuredSettings.callbackUrlScheme, QStringLiteral("com.quorvel.Velkari"));

    EXPECT_TRUE(manager.isClerkReady());
    ASSERT_TRUE(manager.currentUser().has_value());
    EXPECT_EQ(manager.currentUser()->username, QStringLiteral("ada@example.com"));
    EXPECT_EQ(manager.authState().kind(), AuthState::Case::authenticated);
    EXPECT_EQ(manager.authState().user()->displayName, QStringLiteral("Ada"));
    // Readiness is announced first, then the user, then the state. A listener to authStateChanged
    // therefore already sees the new user and readiness.
    EXPECT_EQ(log.events, (QStringList{"ready", "user", "state"}));
    EXPECT_EQ(output, "✅ Clerk loaded successfully\n");
}

TEST(AuthManager, ConfigureWithoutStoredSessionIsSignedOut)
{
    FakeAuthClient client;
    AuthManager manager(&client);
    testing::internal::CaptureStdout();
    run(manager.configure(QStringLiteral("pk")));
    testing::internal::GetCapturedStdout();
    // With no user in the client, a successful load still ends ready but signed out.
    EXPECT_TRUE(manager.isClerkReady());
    EXPECT_EQ(manager.authState(), AuthState::unauthenticated());
    EXPECT_FALSE(manager.currentUser().has_value());
}

TEST(AuthManager, AFailedLoadBecomesAnErrorStateWithoutThrowing)
{
    FakeAuthClient client;
    client.loadError = AuthClientError::network(QStringLiteral("Connection refused"));
    AuthManager manager(&client);

    testing::internal::CaptureStdout();
    // A failed load is caught inside configure, so the awaitable still finishes without error.
    const auto outcome = run(manager.configure(QStringLiteral("pk")));
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(outcome.finished && !outcome.error);
    EXPECT_FALSE(manager.isClerkReady());
    // The state carries a fixed generic message, while the client's diagnostic text goes only to
    // stdout.
    EXPECT_EQ(manager.authState(), AuthState::error(QStringLiteral("Failed to initialize authentication")));
    EXPECT_EQ(output, "❌ Failed to load Clerk: ClerkNetworkError(message: \"Connection refused\")\n");
}

TEST(AuthManager, EqualStatesAreStoredSilentlyWhileTheUserIsAlwaysAnnounced)
{
    FakeAuthClient client;
    client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada")));
    AuthManager manager(&client);
    // refreshAuthState reads the client's current user synchronously. The log is attached
    // afterwards, so only changes from here on are seen.
    manager.refreshAuthState();
    ChangeLog log(manager);

    // Same id and email with a new display name. The missing "state" event shows the new
    // authenticated state compares equal to the stored one. It is stored anyway, and
    // currentUserChanged fires regardless.
    client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com"), QStringLiteral("Augusta")));
    manager.refreshAuthState();
    EXPECT_EQ(log.events, QStringList{"user"});
    EXPECT_EQ(manager.authState().user()->displayName, QStringLiteral("Augusta")) << "the new value is stored";

    // Dropping the user yields an unequal state, so both signals fire, user first.
    client.setUser(std::nullopt);
    manager.refreshAuthState();
    EXPECT_EQ(log.events, (QStringList{"user", "user", "state"}));
    EXPECT_EQ(manager.authState(), AuthState::unauthenticated());
}

TEST(AuthManager, SignOutPassesThroughLoading)
{
    FakeAuthClient client;
    client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    AuthManager manager(&client);
    manager.refreshAuthState();
    QList<AuthState::Case> states;
    // Records the state kind at each authStateChanged, so transitions through intermediate states
    // become visible.
    QObject::connect(&manager, &AuthManager::authStateChanged, [&] { states << manager.authState().kind(); });

    const auto outcome = run(manager.signOut());
    ASSERT_TRUE(outcome.finished && !outcome.error);
    EXPECT_FALSE(client.signOutSessionId.has_value()) << "no session is named";
    // Exactly two transitions: loading while the client call runs, then unauthenticated.
    EXPECT_EQ(states, (QList<AuthState::Case>{AuthState::Case::loading, AuthState::Case::unauthenticated}));
    EXPECT_FALSE(manager.currentUser().has_value());
}

TEST(AuthManager, AFailedSignOutStillForgetsTheSessionHereAndThrowsAServerError)
{
    FakeAuthClient client;
    client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    // The fake client fails the sign-out call with an API error.
    client.signOutError = clientError("The service is down for maintenance.");
    AuthManager manager(&client);
    manager.refreshAuthState();

    const auto outcome = run(manager.signOut());
    // The failure still reaches the caller, wrapped as serverError. Its description prefixes
    // "Server error: " to the long message, while the state holds the bare long message.
    const auto error = outcome.errorAs<AuthError>();
    ASSERT_TRUE(error.has_value()) << "the caller learns that the service was not told";
    EXPECT_EQ(error->kind(), AuthError::Kind::serverError);
    EXPECT_EQ(error->errorDescription(), QStringLiteral("Server error: The service is down for maintenance."));
    EXPECT_EQ(manager.authState(), AuthState::error(QStringLiteral("The service is down for maintenance.")));
    // The local session and user are dropped even though the service call failed.
    EXPECT_TRUE(client.forgotLocalSession) << "a session kept here would sign the user in again at the next start";
    EXPECT_FALSE(client.currentUser().has_value());
    EXPECT_FALSE(manager.currentUser().has_value());
}

TEST(AuthManager, OnlyAnUnreachableServiceCountsAsUnreachable)
{
    // Only a network failure sets isServerUnreachable. An error answer and a configuration error
    // give an error state just the same, but without that flag.
    const struct {
        const char *name;
        AuthClientError error;
        bool unreachable;
    } cases[] = {
        {"network", AuthClientError::network(QStringLiteral("Connection refused")), true},
        {"answer", clientError("The publishable key is unknown."), false},
        {"configuration", AuthClientError::configuration(QStringLiteral("Not configured")), false},
    };
    for (const auto &c : cases) {
        FakeAuthClient client;
        client.loadError = c.error;
        AuthManager manager(&client);
        testing::internal::CaptureStdout();
        run(manager.configure(QStringLiteral("pk")));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(manager.isServerUnreachable(), c.unreachable) << c.name;
        EXPECT_EQ(manager.authState().kind(), AuthState::Case::error) << c.name;

        // configure may be called again on the same manager. A later success clears both the
        // unreachable flag and the error state.
        client.loadError.reset();
        testing::internal::CaptureStdout();
        run(manager.configure(QStringLiteral("pk")));
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(manager.isServerUnreachable()) << c.name << ": a later success clears it";
        EXPECT_EQ(manager.authState(), AuthState::unauthenticated()) << c.name;
    }
}

TEST(AuthManager, GetToken)
{
    FakeAuthClient client;
    AuthManager manager(&client);

    // Without a signed-in user, getToken fails with notAuthenticated and never asks the client, as
    // tokenRequests stays 0.
    auto noSession = run(manager.getToken()).errorAs<AuthError>();
    ASSERT_TRUE(noSession.has_value());
    EXPECT_EQ(noSession->kind(), AuthError::Kind::notAuthenticated);
    EXPECT_EQ(noSession->errorDescription(), QStringLiteral("You must be signed in to perform this action"));
    EXPECT_EQ(client.tokenRequests, 0);

    client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    manager.refreshAuthState();
    // Snapshot taken so the end of the test can show that token calls never touch the auth state.
    const AuthState before = manager.authState();

    // The manager asks for tokens with no template, a 10-second expiration buffer and the cache
    // allowed.
    client.tokenResult = std::optional<QString>(QStringLiteral("jwt-1"));
    const auto token = run(manager.getToken());
    ASSERT_TRUE(token.value.has_value());
    EXPECT_EQ(*token.value, QStringLiteral("jwt-1"));
    ASSERT_TRUE(client.tokenOptions.has_value());
    EXPECT_FALSE(client.tokenOptions->templateName.has_value());
    EXPECT_EQ(client.tokenOptions->expirationBufferSeconds, 10);
    EXPECT_FALSE(client.tokenOptions->skipCache);

    // When the client has no token, the result is a serverError. Its text puts "Failed to get auth
    // token: " before the not-authenticated message.
    client.tokenResult = std::optional<QString>();
    const auto none = run(manager.getToken()).errorAs<AuthError>();
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->errorDescription(),
              QStringLiteral("Server error: Failed to get auth token: You must be signed in to perform this action"));

    // A client error is wrapped the same way, using its long message.
    client.tokenResult = clientError("Session is no longer active.");
    const auto failed = run(manager.getToken()).errorAs<AuthError>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->errorDescription(),
              QStringLiteral("Server error: Failed to get auth token: Session is no longer active."));
    EXPECT_EQ(manager.authState(), before) << "token failures leave the state alone";
    EXPECT_TRUE(manager.currentUser().has_value());
}

// --- Password flows -------------------------------------------------------------------------------------

namespace {

struct FlowFixture {
    FakeAuthClient client;
    PasswordAuthFlowManager flow{&client};
    QList<std::pair<bool, std::optional<QString>>> busyStates;

    FlowFixture()
    {
        // Shortens how long sign-up waits for a user to appear. The 10 ms delayed user in the
        // sign-up test falls inside these 50 ms.
        flow.setSignUpGracePeriod(std::chrono::milliseconds(50));
        flow.setEmail(QStringLiteral("ada@example.com"));
        flow.setPassword(QStringLiteral("correct horse"));
        // Each isLoading or error change appends a (loading, error) snapshot. This records the
        // relative order of the two signals.
        QObject::connect(&flow, &PasswordAuthFlowManager::isLoadingChanged, [this] {
            busyStates.append({flow.isLoading(), flow.error()});
        });
        QObject::connect(&flow, &PasswordAuthFlowManager::errorChanged, [this] {
            busyStates.append({flow.isLoading(), flow.error()});
        });
    }

    // Every flow must finish without throwing and end idle. Failure shows only through the
    // returned boolean and error(), and a missing value counts as false.
    template <typename F> std::pair<bool, std::string> runFlow(F start)
    {
        testing::internal::CaptureStdout();
        const auto outcome = run(start());
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(outcome.finished && !outcome.error);
        EXPECT_FALSE(flow.isLoading());
        return {outcome.value.value_or(false), output};
    }
    std::pair<bool, std::string> signIn()
    {
        return runFlow([this] { return flow.signIn(); });
    }
    std::pair<bool, std::string> signUp()
    {
        return runFlow([this] { return flow.signUp(&client); });
    }
};

// Builds a sign-up answer with a fixed id. The optional created session and user, and the
// missing-field list, drive the incomplete-status cases.
SignUpAttempt signUpAttempt(const char *status, std::optional<QString> sessionId = {},
                            std::optional<AuthUserRecord> sessionUser = {}, QStringList missing = {})
{
    SignUpAttempt attempt;
    attempt.id = QStringLiteral("sua_1");
    attempt.status = QString::fromLatin1(status);
    attempt.createdSessionId = std::move(sessionId);
    attempt.createdSessionUser = std::move(sessionUser);
    attempt.missingFields = std::move(missing);
    return attempt;
}

} // namespace

TEST(PasswordAuthFlow, SignInCompletes)
{
    FlowFixture f;
    // An earlier message is set and the record cleared, so only the flow's own changes are
    // captured.
    f.flow.setError(QStringLiteral("old message"));
    f.busyStates.clear();
    // Two steps: starting sign-in asks for a first factor, and the password attempt completes.
    f.client.signInResult = SignInAttempt{QStringLiteral("sia_1"), QStringLiteral("needs_first_factor"), {}};
    f.client.firstFactorResult = SignInAttempt{QStringLiteral("sia_1"), QStringLiteral("complete"), {}};

    const auto [ok, output] = f.signIn();
    EXPECT_TRUE(ok);
    // The fake records the email, then the attempt id returned by the first step, then the
    // password. This shows the second call is built on the first call's answer.
    EXPECT_EQ(f.client.signInArguments, (QStringList{"ada@example.com", "sia_1", "correct horse"}));
    EXPECT_FALSE(f.flow.error().has_value());
    // Busy first, then the old message cleared, then idle.
    using State = std::pair<bool, std::optional<QString>>;
    EXPECT_EQ(f.busyStates,
              (QList<State>{{true, QStringLiteral("old message")}, {true, std::nullopt}, {false, std::nullopt}}));
    // Only two lines are logged. The email appears in them, the password does not.
    EXPECT_EQ(output, "🔐 [PasswordAuth] Attempting sign-in for: ada@example.com\n"
                      "✅ [PasswordAuth] Sign-in successful\n");
}

TEST(PasswordAuthFlow, SignInIncompleteOrFailing)
{
    {
        FlowFixture f;
        // signInResult keeps the fake's default. A needs_second_factor status is treated as
        // incomplete and logged in lowerCamelCase.
        f.client.firstFactorResult = SignInAttempt{QStringLiteral("sia_1"), QStringLiteral("needs_second_factor"), {}};
        const auto [ok, output] = f.signIn();
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.flow.error(), QStringLiteral("Sign-in incomplete. Please try again."));
        EXPECT_NE(output.find("⚠️ [PasswordAuth] Sign-in incomplete: needsSecondFactor\n"), std::string::npos);
    }
    {
        FlowFixture f;
        // An incorrect-password API error on the password parameter is turned into a fixed
        // friendly message.
        f.client.firstFactorResult =
            AuthClientError::api(422, QStringLiteral("form_password_incorrect"),
                                 QStringLiteral("Password is incorrect."), std::nullopt, QStringLiteral("password"));
        const auto [ok, output] = f.signIn();
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.flow.error(), QStringLiteral("Incorrect password. Please try again."));
        EXPECT_NE(output.find("❌ [PasswordAuth] Sign-in error: ClerkAPIError(status: 422"), std::string::npos);
        EXPECT_NE(output.find("🔍 [ClerkError] Raw error: "), std::string::npos);
        EXPECT_EQ(output.find("correct horse"), std::string::npos) << "the password never reaches a line";
        // The message is in place before the form becomes active again.
        ASSERT_EQ(f.busyStates.size(), 3);
        // Snapshots: busy with no error, then busy with the new message, then idle.
        EXPECT_EQ(f.busyStates[1],
                  std::make_pair(true, std::optional(QStringLiteral("Incorrect password. Please try again."))));
        EXPECT_FALSE(f.busyStates[2].first);
    }
    // Underscore-separated words are joined in lowerCamelCase; a single word is returned
    // unchanged.
    EXPECT_EQ(PasswordAuthFlowManager::lowerCamelCase(QStringLiteral("needs_client_trust")),
              QStringLiteral("needsClientTrust"));
    EXPECT_EQ(PasswordAuthFlowManager::lowerCamelCase(QStringLiteral("unknown")), QStringLiteral("unknown"));
}

TEST(PasswordAuthFlow, SignUpCompletesAndPassesEmptyNames)
{
    FlowFixture f;
    f.client.signUpResult = signUpAttempt("complete");
    const auto [ok, output] = f.signUp();
    EXPECT_TRUE(ok);
    // Email and password are followed by two empty strings for the name fields, which were never
    // set.
    EXPECT_EQ(f.client.signUpArguments, (QStringList{"ada@example.com", "correct horse", "", ""}));
    EXPECT_EQ(output, "🔐 [PasswordAuth] Attempting sign-up for: ada@example.com\n"
                      "✅ [PasswordAuth] Sign-up successful\n");
}

TEST(PasswordAuthFlow, IncompleteSignUpCountsOnlyForTheNewAccount)
{
    const auto ada = userRecord(QStringLiteral("user_ada"), QStringLiteral("Ada@Example.com"));
    const auto earlier = userRecord(QStringLiteral("user_old"), QStringLiteral("someone@example.com"));

    {
        SCOPED_TRACE("a created session of the new account: success at once");
        FlowFixture f;
        // Status missing_requirements with a created session whose user matches the entered email
        // counts as success with no wait.
        f.client.signUpResult = signUpAttempt("missing_requirements", QStringLiteral("sess_9"), ada);
        const auto [ok, output] = f.signUp();
        EXPECT_TRUE(ok);
        EXPECT_NE(output.find("✅ [PasswordAuth] Sign-up has session — treating as success\n"), std::string::npos);
    }
    {
        SCOPED_TRACE("the client gains the new account's user during the wait");
        FlowFixture f;
        f.client.signUpResult = signUpAttempt("missing_requirements");
        // afterSignUp schedules the user to appear 10 ms later, inside the 50 ms grace period, so
        // the wait picks it up.
        f.client.afterSignUp = [&] { QTimer::singleShot(10, [&] { f.client.setUser(ada); }); };
        const auto [ok, output] = f.signUp();
        EXPECT_TRUE(ok);
        EXPECT_NE(output.find("✅ [PasswordAuth] Sign-up completed after delay\n"), std::string::npos);
    }
    {
        SCOPED_TRACE("a user left over from an earlier session does not count");
        FlowFixture f;
        // The user already present and the session user are the earlier account, whose email
        // differs. Neither counts, and the missing fields are logged.
        f.client.setUser(earlier);
        f.client.signUpResult = signUpAttempt("missing_requirements", QStringLiteral("sess_old"), earlier,
                                              {QStringLiteral("phone_number"), QStringLiteral("username")});
        const auto [ok, output] = f.signUp();
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.flow.error(), QStringLiteral("Account creation incomplete. Please try again."));
        EXPECT_NE(output.find("⚠️ [PasswordAuth] Sign-up incomplete. Missing: [\"phone_number\", \"username\"]\n"),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("abandoned");
        FlowFixture f;
        // An abandoned status fails at once, with no log line beyond the attempt.
        f.client.signUpResult = signUpAttempt("abandoned");
        const auto [ok, output] = f.signUp();
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.flow.error(), QStringLiteral("Account creation incomplete. Please try again."));
        EXPECT_EQ(output, "🔐 [PasswordAuth] Attempting sign-up for: ada@example.com\n");
    }
    {
        SCOPED_TRACE("a failure");
        FlowFixture f;
        // An existing-identifier error on the email parameter becomes a friendly message.
        f.client.signUpResult = AuthClientError::api(422, QStringLiteral("form_identifier_exists"),
                                                     QStringLiteral("That email address is taken."), std::nullopt,
                                                     QStringLiteral("email_address"));
        const auto [ok, output] = f.signUp();
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.flow.error(), QStringLiteral("An account with that email already exists."));
        EXPECT_NE(output.find("❌ [PasswordAuth] Sign-up error: "), std::string::npos);
    }
}

TEST(PasswordAuthFlow, FieldsAnnounceOnlyChanges)
{
    FakeAuthClient client;
    PasswordAuthFlowManager flow(&client);
    QSignalSpy email(&flow, &PasswordAuthFlowManager::emailChanged);
    flow.setEmail(QStringLiteral("a@b.c"));
    // Setting the same value again emits nothing, so the spy counts one change.
    flow.setEmail(QStringLiteral("a@b.c"));
    EXPECT_EQ(email.count(), 1);
    // The spy is created after setup. Reading the accessors must not emit errorChanged.
    QSignalSpy error(&flow, &PasswordAuthFlowManager::errorChanged);
    EXPECT_FALSE(flow.error().has_value());
    EXPECT_TRUE(flow.email() == QStringLiteral("a@b.c") && flow.firstName().isEmpty() && flow.password().isEmpty());
    EXPECT_EQ(error.count(), 0);
}
