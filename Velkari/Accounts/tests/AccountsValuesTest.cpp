// Texts, equality and decoding rules of the accounts types, without any network.
#include "APIError.h"
#include "APIModels.h"
#include "AuthManager.h"
#include "PublishableKey.h"
#include "VelkariAPIClient.h"

#include <gtest/gtest.h>

using namespace velkari;

namespace {

// One row of the service-error table: the fields mirror the arguments of AuthClientError::api,
// plus a label for failure messages and the friendly text the row must produce.
struct ServiceErrorCase {
    const char *name;
    int status;
    const char *code;
    const char *message;
    const char *longMessage; // nullptr: none
    const char *paramName;   // nullptr: none
    const char *expected;
};

// Turns a row into an API error; a null longMessage or paramName becomes std::nullopt, so rows can
// leave either out the way the 400 and 404 rows do.
AuthClientError serviceError(const ServiceErrorCase &c)
{
    // Wrapping the text in std::optional gives each conditional a type that std::nullopt converts
    // to; a bare QString on one side and std::nullopt on the other would not compile.
    return AuthClientError::api(c.status, QString::fromUtf8(c.code), QString::fromUtf8(c.message),
                                c.longMessage ? std::optional(QString::fromUtf8(c.longMessage)) : std::nullopt,
                                c.paramName ? std::optional(QString::fromUtf8(c.paramName)) : std::nullopt);
}

} // namespace

// Feeds realistic failures from the sign-in and sign-up flows through friendlyErrorMessage, and
// checks both the text the user sees and that the raw error is logged to stdout first.
TEST(FriendlyErrorMessage, ServiceErrorsOfTheSignInAndSignUpFlows)
{
    // The two form_param_format_invalid rows share a code and short message yet expect different
    // texts, so the mapping also reads the parameter or long message; the breached-password row
    // expects its long message back word for word.
    const ServiceErrorCase cases[] = {
        {"wrong password", 422, "form_password_incorrect", "Password is incorrect. Try again, or use another method.",
         "Password is incorrect. Try again, or use another method.", "password",
         "Incorrect password. Please try again."},
        // The code spelled out as words meets rule 2 before "not_found" (rule 9) can call it an expired session.
        {"unknown e-mail", 422, "form_identifier_not_found", "Couldn't find your account.",
         "Couldn't find your account.", "identifier", "No account found with that email."},
        {"taken e-mail", 422, "form_identifier_exists", "That email address is taken. Please try another.",
         "That email address is taken. Please try another.", "email_address",
         "An account with that email already exists."},
        {"short password", 422, "form_password_length_too_short", "Passwords must be 8 characters or more.",
         "Passwords must be 8 characters or more.", "password", "Password is too short. Use at least 8 characters."},
        {"malformed e-mail", 422, "form_param_format_invalid", "is invalid",
         "email_address must be a valid email address.", "email_address", "Please enter a valid email address."},
        {"malformed identifier", 422, "form_param_format_invalid", "is invalid", "identifier is invalid.", "identifier",
         "No account found with that email."},
        {"already signed in", 400, "session_exists", "You're already signed in.", nullptr, nullptr,
         "An account with this email already exists."},
        {"expired sign-in", 404, "resource_not_found", "Resource not found", nullptr, nullptr,
         "Session expired. Please start again."},
        {"breached password", 422, "form_password_pwned", "Password has been found in an online data breach.",
         "This password has been found as part of a breach. Please use a different one.", "password",
         "This password has been found as part of a breach. Please use a different one."},
    };
    // Each case starts its own capture, so a log line from one case cannot satisfy the check on
    // another.
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        const QString message = AuthManager::friendlyErrorMessage(serviceError(c));
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(message.toStdString(), c.expected) << c.name;
        // rfind with position 0 only matches at the start, so comparing its result to 0 is a
        // starts-with test on the captured output.
        EXPECT_EQ(output.rfind("🔍 [ClerkError] Raw error: ClerkAPIError(", 0), 0u) << c.name << ": " << output;
    }
}

// Calls the two-string overload directly: the first string is matched against the rules, the
// second is the fallback text; mixed-case inputs such as "Password is weak" show that matching
// ignores case.
TEST(FriendlyErrorMessage, RulesApplyInOrderToTheLowerCasedDescription)
{
    struct Case {
        const char *diagnostic;
        const char *localized;
        const char *expected;
    } cases[] = {
        {"password too short and weak", "x", "Password is too short. Use at least 8 characters."},
        {"Password is weak", "x", "Password is too weak. Try a stronger one."},
        {"identifier email invalid", "x", "No account found with that email."},
        {"username taken", "x", "An account with that email already exists."},
        {"Keep these Separate", "x", "Too many attempts. Please wait and try again."},
        {"Request Limit", "x", "Too many attempts. Please wait and try again."},
        {"Already Signed", "x", "An account with this email already exists."},
        {"email is invalid", "x", "Please enter a valid email address."},
        {"session notfound", "x", "Session expired. Please start again."},
        {"Request Timed Out", "x", "Network error. Check your connection and try again."},
        {"device offline", "x", "Network error. Check your connection and try again."},
        // No rule holds: the localized text when it says something else.
        {"mystery", "Nice try.", "Nice try."},
        {"mystery", "mystery", "Something went wrong. Please try again."},
        {"mystery", "The operation couldn’t be completed.", "Something went wrong. Please try again."},
        {"mystery", "The Operation Couldn't be completed.", "The Operation Couldn't be completed."},
    };
    // Captured once around the whole loop only to keep the log lines out of the test output; the
    // text is thrown away at 331.
    testing::internal::CaptureStdout();
    for (const auto &c : cases) {
        EXPECT_EQ(AuthManager::friendlyErrorMessage(QString::fromUtf8(c.diagnostic), QString::fromUtf8(c.localized))
                      .toStdString(),
                  c.expected)
            << c.diagnostic;
    }
    testing::internal::GetCapturedStdout();
}

// A transport failure reads as the network message even though its own text, "Connection refused",
// matches none of the wording rules above.
TEST(FriendlyErrorMessage, TransportFailuresReadAsNetworkErrors)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(AuthManager::friendlyErrorMessage(AuthClientError::network(QStringLiteral("Connection refused"))),
              QStringLiteral("Network error. Check your connection and try again."));
    testing::internal::GetCapturedStdout();
}

// The description texts are part of the behaviour the user sees, so each is pinned exactly.
TEST(AuthTypes, ErrorDescriptions)
{
    EXPECT_EQ(AuthError::serverError(QStringLiteral("boom")).errorDescription(), QStringLiteral("Server error: boom"));
    EXPECT_EQ(AuthError::notAuthenticated().errorDescription(),
              QStringLiteral("You must be signed in to perform this action"));
    EXPECT_EQ(AuthError::invalidCredentials().errorDescription(), QStringLiteral("Invalid username or password"));
    EXPECT_EQ(AuthError::networkError().errorDescription(), QStringLiteral("Network connection error"));

    EXPECT_EQ(APIError::httpError(503).errorDescription(), QStringLiteral("HTTP error 503"));
    // A server error with a message shows the message alone and drops its code; without one (354)
    // it falls back to the fixed "Server error".
    EXPECT_EQ(
        APIError::serverError(404, QStringLiteral("not_found"), QStringLiteral("No such project")).errorDescription(),
        QStringLiteral("No such project"));
    EXPECT_EQ(APIError::serverError(500, QStringLiteral("internal"), std::nullopt).errorDescription(),
              QStringLiteral("Server error"));
    EXPECT_EQ(APIError::notAuthenticated().errorDescription(), QStringLiteral("Not authenticated"));
    EXPECT_EQ(APIError::invalidResponse().errorDescription(), QStringLiteral("Invalid server response"));
}

// Authenticated states are equal when the user ids match, even if username and display name
// differ; grace shares ada's username and display name but has another id, so the states differ.
TEST(AuthTypes, StateEquality)
{
    VelkariUser ada{QStringLiteral("user_1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"), {}};
    VelkariUser renamed = ada;
    renamed.username = QStringLiteral("other");
    renamed.displayName.reset();
    VelkariUser grace{QStringLiteral("user_2"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"), {}};

    EXPECT_EQ(AuthState::authenticated(ada), AuthState::authenticated(renamed));
    EXPECT_NE(AuthState::authenticated(ada), AuthState::authenticated(grace));
    EXPECT_EQ(AuthState::error(QStringLiteral("a")), AuthState::error(QStringLiteral("a")));
    EXPECT_NE(AuthState::error(QStringLiteral("a")), AuthState::error(QStringLiteral("b")));
    EXPECT_EQ(AuthState::loading(), AuthState::loading());
    EXPECT_NE(AuthState::loading(), AuthState::unauthenticated());
    // An error state with an empty message is still not the unauthenticated state, so the kind of
    // state is compared as well as the text.
    EXPECT_NE(AuthState::error(QString()), AuthState::unauthenticated());
}

// Username takes the primary e-mail first, then the username, else stays empty; display name takes
// the first name, then the e-mail; lastName is set in every row yet never shows up in the display
// name.
TEST(AuthTypes, UserFromServiceRecord)
{
    // A fixed UTC instant makes createdAt compare exactly, both straight from the record and after
    // the JSON round trip.
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    struct Case {
        const char *name;
        std::optional<QString> firstName, username, email;
        QString expectedUsername;
        std::optional<QString> expectedDisplayName;
    } cases[] = {
        {"all", QStringLiteral("Ada"), QStringLiteral("ada"), QStringLiteral("ada@example.com"),
         QStringLiteral("ada@example.com"), QStringLiteral("Ada")},
        {"no e-mail", QStringLiteral("Ada"), QStringLiteral("ada"), std::nullopt, QStringLiteral("ada"),
         QStringLiteral("Ada")},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, QString(), std::nullopt},
        {"e-mail only", std::nullopt, std::nullopt, QStringLiteral("ada@example.com"),
         QStringLiteral("ada@example.com"), QStringLiteral("ada@example.com")},
    };
    for (const auto &c : cases) {
        AuthUserRecord record;
        record.id = QStringLiteral("user_1");
        record.firstName = c.firstName;
        record.lastName = QStringLiteral("Lovelace");
        record.username = c.username;
        record.primaryEmailAddress = c.email;
        record.createdAt = created;
        const VelkariUser user = VelkariUser::fromRecord(record);
        EXPECT_EQ(user.id, QStringLiteral("user_1")) << c.name;
        EXPECT_EQ(user.username, c.expectedUsername) << c.name;
        EXPECT_EQ(user.displayName, c.expectedDisplayName) << c.name;
        EXPECT_EQ(user.createdAt, created) << c.name;

        // Serialising and parsing again must give back an equal user for every row, including the
        // one with empty fields.
        const auto back = VelkariUser::fromJson(user.toJson());
        ASSERT_TRUE(back.has_value()) << c.name;
        EXPECT_EQ(*back, user) << c.name;
        // An absent display name is left out of the JSON rather than written as null.
        EXPECT_EQ(user.toJson().contains(QStringLiteral("displayName")), c.expectedDisplayName.has_value());
    }
}

// Each key is a prefix followed by an encoded body; the expected origins show loopback hosts
// getting http and other hosts https. A body without a single closing "$", a non-publishable
// prefix, a host carrying a path, bad characters or an empty key are all refused.
TEST(PublishableKey, FrontendApiOrigin)
{
    struct Case {
        const char *key;
        const char *expected; // nullptr: refused
    } cases[] = {
        {"pk_test_ZXhhbXBsZS5hY2NvdW50cy5kZXYk", "https://example.accounts.dev"},
        {"pk_live_ZXhhbXBsZS5hY2NvdW50cy5kZXYk", "https://example.accounts.dev"},
        {"pk_test_MTI3LjAuMC4xOjg3ODck", "http://127.0.0.1:8787"},
        {"pk_test_bG9jYWxob3N0OjkwMDAk", "http://localhost:9000"},                      // localhost:9000$
        {"pk_test_Y2xlcmsuZXhhbXBsZS5jb206ODQ0MyQ=", "https://clerk.example.com:8443"}, // padded
        {"pk_test_ZXhhbXBsZS5hY2NvdW50cy5kZXY", nullptr},                               // no "$"
        {"pk_test_ZXhhbXBsZSRleGFtcGxlJA", nullptr},                                    // example$example$
        {"pk_test_JA", nullptr},                                                        // "$" alone
        {"sk_test_ZXhhbXBsZS5hY2NvdW50cy5kZXYk", nullptr},                              // not a publishable key
        {"pk_test_ZXZpbC5jb20vcGF0aEB4JA", nullptr},                                    // evil.com/path@x$
        {"pk_test_!!!", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const auto url = frontendApiUrlFromPublishableKey(QString::fromLatin1(c.key));
        if (c.expected) {
            ASSERT_TRUE(url.has_value()) << c.key;
            EXPECT_EQ(url->toString().toStdString(), c.expected) << c.key;
        } else {
            // value_or(QUrl()) lets a wrongly accepted key print the URL it produced instead of
            // dereferencing an empty optional.
            EXPECT_FALSE(url.has_value()) << c.key << " gave " << url.value_or(QUrl()).toString().toStdString();
        }
    }
}

// Accepted segments use only ASCII letters, digits, "-" and "_"; dots, slashes, query and fragment
// marks, spaces, percent escapes, non-ASCII letters and control characters are refused, and length
// is capped at 128 inclusive.
TEST(PublishableKey, PathSegments)
{
    for (const char *good : {"project-0a1b2c3d", "user_2abcDEF", "A", "me"})
        EXPECT_TRUE(isSafePathSegment(QString::fromLatin1(good))) << good;
    for (const char *bad : {"", "..", "a/b", "../../users/me", "id?x=1", "id#x", "a b", "a%2F", "a.b", "ü", "id\n"})
        EXPECT_FALSE(isSafePathSegment(QString::fromUtf8(bad))) << bad;
    EXPECT_TRUE(isSafePathSegment(QString(128, QLatin1Char('a'))));
    EXPECT_FALSE(isSafePathSegment(QString(129, QLatin1Char('a'))));

    // projectPath puts the checked id between the fixed prefix and the given suffix; with the id
    // that fails the check (456) it throws InvalidRequestError instead of building a path.
    EXPECT_EQ(VelkariAPIClient::projectPath(QStringLiteral("project-1234abcd"), QStringLiteral("/join")),
              QStringLiteral("/api/projects/project-1234abcd/join"));
    EXPECT_THROW(VelkariAPIClient::projectPath(QStringLiteral("../users/me")), InvalidRequestError);
}

// Any 2xx status is accepted whatever the body holds. Outside 2xx the result is serverError only
// for a JSON object whose "error" is a string and whose "message" is a string, null or missing;
// everything else is httpError, and a missing status is invalidResponse.
TEST(RestDecoding, ValidateResponse)
{
    struct Case {
        std::optional<int> status;
        const char *body;
        std::optional<APIError::Kind> expected; // none: accepted
        const char *description;
    } cases[] = {
        {200, "", std::nullopt, ""},
        {204, "<html>", std::nullopt, ""},
        {299, "{\"error\":\"x\"}", std::nullopt, ""},
        {199, "", APIError::Kind::httpError, "HTTP error 199"},
        {300, "", APIError::Kind::httpError, "HTTP error 300"},
        {304, "", APIError::Kind::httpError, "HTTP error 304"},
        {404, R"({"error":"not_found","message":"Project not found"})", APIError::Kind::serverError,
         "Project not found"},
        {403, R"({"error":"forbidden"})", APIError::Kind::serverError, "Server error"},
        {403, R"({"error":"forbidden","message":null})", APIError::Kind::serverError, "Server error"},
        {502, "", APIError::Kind::httpError, "HTTP error 502"},
        {502, "<html><body>Bad gateway</body></html>", APIError::Kind::httpError, "HTTP error 502"},
        {500, R"({"message":"no error key"})", APIError::Kind::httpError, "HTTP error 500"},
        {500, R"({"error":42})", APIError::Kind::httpError, "HTTP error 500"},
        {500, R"({"error":"x","message":7})", APIError::Kind::httpError, "HTTP error 500"},
        {500, R"(["error"])", APIError::Kind::httpError, "HTTP error 500"},
        {std::nullopt, "{}", APIError::Kind::invalidResponse, "Invalid server response"},
    };
    for (const auto &c : cases) {
        // The label stands in -1 for a missing status so every row still prints a readable tag.
        const std::string label = std::to_string(c.status.value_or(-1)) + " " + c.body;
        try {
            VelkariAPIClient::validateResponse(c.status, QByteArray(c.body));
            EXPECT_FALSE(c.expected.has_value()) << label << " was accepted";
        } catch (const APIError &error) {
            ASSERT_TRUE(c.expected.has_value()) << label << " was refused";
            EXPECT_EQ(error.kind(), *c.expected) << label;
            EXPECT_EQ(error.errorDescription().toStdString(), c.description) << label;
            // The status is only compared when the row has one; the invalidResponse row has none
            // to check.
            if (c.status) {
                EXPECT_EQ(error.status(), *c.status) << label;
            }
        }
    }
}

// Decoding ignores unknown keys such as "extra", treats a null or missing optional field as
// absent, and keeps timestamps as plain strings.
TEST(RestDecoding, Records)
{
    const auto profile = UserResponse::decode(
        R"({"user":{"id":"user_1","username":"ada@example.com","display_name":null,"created_at":"2026-01-01",
            "updated_at":"2026-01-02","extra":1}})");
    EXPECT_EQ(profile.user.id, QStringLiteral("user_1"));
    EXPECT_FALSE(profile.user.displayName.has_value());
    EXPECT_EQ(profile.user.updatedAt, QStringLiteral("2026-01-02"));

    const auto list = ProjectListResponse::decode(
        R"({"projects":[{"id":"project-1","name":"One","created_by":"user_1","role":"owner",
                         "created_at":"t1","updated_at":null},
                        {"id":"project-2","name":"Two","created_by":"user_2","role":"member"}]})");
    ASSERT_EQ(list.projects.size(), 2);
    EXPECT_EQ(list.projects[0].createdAt, QStringLiteral("t1"));
    EXPECT_FALSE(list.projects[0].updatedAt.has_value());
    EXPECT_EQ(list.projects[1].role, QStringLiteral("member"));
    EXPECT_FALSE(list.projects[1].createdAt.has_value());
    EXPECT_TRUE(ProjectListResponse::decode(R"({"projects":[]})").projects.isEmpty());

    const auto created =
        ProjectResponse::decode(R"({"project":{"id":"project-1","name":"One","created_by":"user_1","role":"owner"}})");
    EXPECT_EQ(created.project.name, QStringLiteral("One"));

    // Each bad record names the dotted path of the first offending field that DecodingError
    // reports; text that is not JSON at all reports an empty path.
    struct Bad {
        const char *json;
        const char *path;
    } bad[] = {
        {R"({})", "user"},
        {R"({"user":{"id":"u","username":"n","updated_at":"t"}})", "user.created_at"},
        {R"({"user":{"id":"u","username":null,"created_at":"t","updated_at":"t"}})", "user.username"},
        {R"({"user":{"id":5,"username":"n","created_at":"t","updated_at":"t"}})", "user.id"},
        {R"({"user":{"id":"u","username":"n","display_name":3,"created_at":"t","updated_at":"t"}})",
         "user.display_name"},
        {"not json", ""},
    };
    for (const auto &b : bad) {
        try {
            UserResponse::decode(b.json);
            ADD_FAILURE() << b.json << " decoded";
        } catch (const DecodingError &error) {
            EXPECT_EQ(error.path().toStdString(), b.path) << b.json;
        }
    }
    // A single bad element fails the whole list: the second project lacks created_by, the next
    // lacks role, then a wrongly typed created_at and a string in place of an object.
    const char *badLists[] = {
        R"({})",
        R"({"projects":null})",
        R"({"projects":[{"id":"p","name":"n","created_by":"u","role":"owner"},{"id":"q","name":"n","role":"x"}]})",
        R"({"projects":[{"id":"p","name":"n","created_by":"u"}]})",
        R"({"projects":[{"id":"p","name":"n","created_by":"u","role":"owner","created_at":5}]})",
        R"({"projects":["p"]})",
    };
    for (const char *json : badLists)
        EXPECT_THROW(ProjectListResponse::decode(json), DecodingError) << json;
    EXPECT_THROW(ProjectResponse::decode(R"({"project":null})"), DecodingError);
}
