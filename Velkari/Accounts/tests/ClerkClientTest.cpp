// The authentication client's own conventions, against a scripted loopback server: native-client
// requests, form bodies, the client token's life and where it is kept, cached session tokens.
#include "ClerkClient.h"
#include "AccountsTestSupport.h"
#include "ClientTokenStore.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace velkari;
using namespace velkari::test;

namespace {

QByteArray keyFor(quint16 port)
{
    // The part after "pk_test_" is base64 of the loopback host, the port and a trailing '$'. The
    // client derives its frontend URL from it, which the first test compares with the server's
    // origin.
    return "pk_test_" + QByteArray("127.0.0.1:" + QByteArray::number(port) + "$").toBase64();
}

// Builds a three-part token with a fixed header and signature. Its payload holds only exp and a
// marker. The client reads exp to judge expiry, and the marker keeps tokens with similar expiry
// distinct.
QByteArray jwtExpiringAt(qint64 exp, const char *marker)
{
    const QByteArray payload = QJsonDocument(QJsonObject{{"exp", exp}, {"m", marker}}).toJson(QJsonDocument::Compact);
    return "eyJhbGciOiJSUzI1NiJ9." + payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) +
           ".c2ln";
}

// Wraps a sessions array in a client object. lastActive becomes a quoted id, or JSON null when it
// is null.
QByteArray clientJson(const QByteArray &sessions, const char *lastActive)
{
    return R"({"object":"client","id":"client_1","sessions":)" + sessions + R"(,"last_active_session_id":)" +
           (lastActive ? "\"" + QByteArray(lastActive) + "\"" : QByteArray("null")) + "}";
}

const QByteArray adaSession =
    R"([{"id":"sess_1","status":"active","user":{"object":"user","id":"user_1","first_name":"Ada","last_name":null,
        "username":null,"primary_email_address_id":"idn_1","created_at":1700000000000,
        "email_addresses":[{"id":"idn_0","email_address":"old@example.com"},
                           {"id":"idn_1","email_address":"ada@example.com"}]}}])";

struct ClientFixture {
    QTemporaryDir dir;
    ScriptedHttpServer server;
    ClerkClient client;
    // Fake time in seconds, read by the client through setClock. Tests advance it to age cached
    // session tokens.
    qint64 now = 1'800'000'000;

    ClientFixture()
    {
        // The store lives in a temporary directory with the secret store off, so the token always
        // lands in the file tokenFile names.
        auto store = std::make_unique<ClientTokenStore>(QStringLiteral("VelkariTests"), dir.path());
        store->setSecretStoreEnabled(false);
        client.setTokenStore(std::move(store));
        client.setClock([this] { return now; });
        client.configure(QString::fromLatin1(keyFor(server.port())), AuthClientSettings{});
    }
    QString tokenFile() const { return dir.filePath(QStringLiteral("client-token")); }
};

} // namespace

TEST(ClerkClient, SpeaksAsANativeClientWithExactFormBodies)
{
    ClientFixture f;
    EXPECT_EQ(f.client.frontendApiUrl(), QUrl(f.server.origin()));
    // This answer's Authorization header becomes the client token sent with every later request.
    f.server.enqueue(200, R"({"response":{"id":"sia_1","status":"needs_first_factor"},"client":null})",
                     {"Authorization: client-token-1"});
    f.server.enqueue(200, R"({"response":{"id":"sia_1","status":"needs_second_factor"},"client":null})");

    const auto started = run(f.client.createSignIn(QStringLiteral("ada+test@example.com")));
    ASSERT_TRUE(started.value.has_value());
    EXPECT_EQ(started.value->status, QStringLiteral("needs_first_factor"));
    // Contains '&', '=', '+', a space and a non-ASCII letter, all of which must survive form
    // encoding.
    const QString password = QStringLiteral("p&ss=w+rd %é");
    const auto attempted = run(f.client.attemptPasswordFirstFactor(*started.value, password));
    ASSERT_TRUE(attempted.value.has_value());
    EXPECT_EQ(attempted.value->status, QStringLiteral("needs_second_factor"));

    ASSERT_EQ(f.server.requests().size(), 2);
    const RecordedRequest &first = f.server.requests()[0];
    EXPECT_EQ(first.method, "POST");
    // Every request path carries _is_native=true.
    EXPECT_EQ(first.target, "/v1/client/sign_ins?_is_native=true");
    EXPECT_EQ(first.header("Accept"), "application/json");
    EXPECT_EQ(first.header("clerk-api-version"), "2026-05-12");
    EXPECT_EQ(first.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(first.hasHeader("Authorization")) << "the first request establishes the client";
    // '+' and '@' in the identifier are percent-encoded.
    EXPECT_EQ(first.body, "identifier=ada%2Btest%40example.com");

    const RecordedRequest &second = f.server.requests()[1];
    EXPECT_EQ(second.target, "/v1/client/sign_ins/sia_1/attempt_first_factor?_is_native=true");
    EXPECT_EQ(second.header("Authorization"), "client-token-1") << "sent back verbatim";
    const QUrlQuery form(QString::fromLatin1(second.body));
    EXPECT_EQ(form.queryItemValue(QStringLiteral("strategy")), QStringLiteral("password"));
    EXPECT_EQ(form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded), password);
    EXPECT_FALSE(second.body.contains('+')) << "a '+' would arrive as a space";
}

TEST(ClerkClient, ServiceErrorsCarryCodeTextsAndParameter)
{
    ClientFixture f;
    f.server.enqueue(422, R"({"errors":[{"code":"form_password_incorrect","message":"Password is incorrect.",
        "long_message":"Password is incorrect. Try again.","meta":{"param_name":"password"}}],"clerk_trace_id":"t"})");
    SignInAttempt attempt{QStringLiteral("sia_1"), QStringLiteral("needs_first_factor"), {}};
    // Parses the service's errors array into status, code, parameter name and both messages.
    const auto error =
        run(f.client.attemptPasswordFirstFactor(attempt, QStringLiteral("x"))).errorAs<AuthClientError>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->httpStatus(), 422);
    EXPECT_EQ(error->code(), QStringLiteral("form_password_incorrect"));
    EXPECT_EQ(error->paramName(), QStringLiteral("password"));
    // The localized description is the long message. The diagnostic form spells the code out with
    // spaces and quotes each text.
    EXPECT_EQ(error->localizedDescription(), QStringLiteral("Password is incorrect. Try again."));
    EXPECT_EQ(error->diagnosticDescription(),
              QStringLiteral("ClerkAPIError(status: 422, code: form_password_incorrect (form password incorrect), "
                             "message: \"Password is incorrect.\", longMessage: \"Password is incorrect. Try again.\", "
                             "paramName: \"password\")"));

    // A hostile id from an answer never becomes part of a path.
    SignInAttempt hostile{QStringLiteral("../sessions"), QStringLiteral("needs_first_factor"), {}};
    // An id that would change the request path fails before any request, so the server still
    // counts one.
    EXPECT_TRUE(run(f.client.attemptPasswordFirstFactor(hostile, QStringLiteral("x"))).errorAs<AuthClientError>());
    EXPECT_EQ(f.server.requests().size(), 1);

    // The server is destroyed at once, leaving a port with nothing listening; loading against it
    // fails as a network error.
    quint16 port = 0;
    {
        ScriptedHttpServer gone;
        port = gone.port();
    }
    ClerkClient offline;
    offline.configure(QString::fromLatin1(keyFor(port)), AuthClientSettings{});
    const auto down = run(offline.load()).errorAs<AuthClientError>();
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->kind(), AuthClientError::Kind::network);

    // An answer whose connection drops in the middle of its body is a network failure as well.
    ClientFixture cut;
    // The header promises 100 bytes, but the connection closes after a partial body.
    cut.server.setDefaultAnswer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                                "Connection: close\r\n\r\n{\"response\":");
    const auto dropped = run(cut.client.load()).errorAs<AuthClientError>();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->kind(), AuthClientError::Kind::network);

    ClerkClient misconfigured;
    // This key yields a configuration error rather than a network one.
    misconfigured.configure(QStringLiteral("pk_test_bm90IGEga2V5"), AuthClientSettings{});
    EXPECT_EQ(run(misconfigured.load()).errorAs<AuthClientError>()->kind(), AuthClientError::Kind::configuration);
}

TEST(ClerkClient, ClientTokenFollowsTheAnswersAndLivesInAPrivateFile)
{
    ClientFixture f;
    // Surrounding spaces in the header value are trimmed, so the stored token is "token-A".
    f.server.enqueue(200, "{}", {"Authorization:   token-A  "});
    f.server.enqueue(200, "{}"); // header absent: keep
    f.server.enqueue(200, "{}", {"Authorization: token-B"});
    // (An empty header would clear the token, but Qt drops empty header fields before anyone sees them.)
    f.server.enqueue(200, "{}");
    f.server.enqueue(200, "{}");

    // load sends two requests, the environment and then the client. The first goes out before any
    // token is known.
    ASSERT_FALSE(run(f.client.load()).error); // environment + client
    QFileInfo file(f.tokenFile());
    ASSERT_TRUE(file.exists());
    // No group or other permission bits are set; the stat check confirms the mode is exactly 0600.
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    struct stat info {
    };
    ASSERT_EQ(::stat(QFile::encodeName(f.tokenFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The answer {} carries no sign-in, so this fails; its header counts all the same.
    EXPECT_TRUE(run(f.client.createSignIn(QStringLiteral("a@b.co"))).errorAs<AuthClientError>().has_value());
    ASSERT_FALSE(run(f.client.load()).error);

    const auto &requests = f.server.requests();
    ASSERT_EQ(requests.size(), 5);
    // Requests two and three still carry token-A because the second answer had no header. The
    // sign-in answer's token-B is used from the fourth request on.
    EXPECT_EQ(requests[1].header("Authorization"), "token-A");
    EXPECT_EQ(requests[2].header("Authorization"), "token-A");
    EXPECT_EQ(requests[3].header("Authorization"), "token-B");
    EXPECT_EQ(requests[4].header("Authorization"), "token-B");
    QFile stored(f.tokenFile());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The file holds only the latest token, with no extra bytes.
    EXPECT_EQ(stored.readAll(), "token-B");
}

TEST(ClerkClient, StoredClientTokenIsUsedByTheNextRun)
{
    QTemporaryDir dir;
    ScriptedHttpServer server;
    {
        // A separate store writes the token and goes out of scope. A new store over the same
        // directory must find it, as a later run would.
        ClientTokenStore store(QStringLiteral("VelkariTests"), dir.path());
        store.setSecretStoreEnabled(false);
        ASSERT_TRUE(run(store.write(QStringLiteral("remembered"))).value.value_or(false));
    }
    ClerkClient client;
    auto store = std::make_unique<ClientTokenStore>(QStringLiteral("VelkariTests"), dir.path());
    store->setSecretStoreEnabled(false);
    client.setTokenStore(std::move(store));
    client.configure(QString::fromLatin1(keyFor(server.port())), AuthClientSettings{});
    server.enqueue(200, "{}");
    server.enqueue(200, R"({"response":)" + clientJson(adaSession, "sess_1") + "}");
    // Attached before load, so the single announcement of the loaded user is counted.
    QSignalSpy changed(&client, &AuthClient::currentUserChanged);
    ASSERT_FALSE(run(client.load()).error);
    // The remembered token goes out on the very first request, the environment one.
    EXPECT_EQ(server.requests()[0].header("Authorization"), "remembered");
    EXPECT_EQ(server.requests()[0].target, "/v1/environment?_is_native=true");
    EXPECT_EQ(server.requests()[1].target, "/v1/client?_is_native=true");

    const auto user = client.currentUser();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->id, QStringLiteral("user_1"));
    EXPECT_EQ(user->primaryEmailAddress, QStringLiteral("ada@example.com"));
    EXPECT_FALSE(user->lastName.has_value());
    EXPECT_EQ(user->createdAt.toMSecsSinceEpoch(), 1700000000000);
    EXPECT_EQ(changed.count(), 1);
}

TEST(ClerkClient, SessionTokensAreReusedUntilCloseToExpiry)
{
    ClientFixture f;
    f.server.enqueue(200, "{}");
    f.server.enqueue(200, R"({"response":)" + clientJson(adaSession, "sess_1") + "}");
    ASSERT_FALSE(run(f.client.load()).error);
    const auto session = f.client.currentSession();
    ASSERT_TRUE(session.has_value());

    // Two answers queued: tokens expiring 60 and 100 seconds from now.
    f.server.enqueue(200, R"({"object":"token","jwt":")" + jwtExpiringAt(f.now + 60, "first") + "\"}");
    f.server.enqueue(200, R"({"object":"token","jwt":")" + jwtExpiringAt(f.now + 100, "second") + "\"}");
    const SessionTokenOptions options;
    const auto first = run(f.client.sessionToken(*session, options));
    ASSERT_TRUE(first.value && first.value->has_value());
    EXPECT_EQ(f.server.requests().last().target, "/v1/client/sessions/sess_1/tokens?_is_native=true");

    // With default options, a cached token is reused while more than 10 seconds remain. At +49,
    // 60−49 = 11 left, so no request is made. At +50, 10 are left and a new token is fetched.
    f.now += 49; // 11 s left: still good
    EXPECT_EQ(run(f.client.sessionToken(*session, options)).value, first.value);
    EXPECT_EQ(f.server.requests().size(), 3);

    f.now += 1; // 10 s left: fetched again
    const auto second = run(f.client.sessionToken(*session, options));
    ASSERT_TRUE(second.value && second.value->has_value());
    EXPECT_NE(*second.value, *first.value);
    EXPECT_EQ(f.server.requests().size(), 4);

    SessionTokenOptions fresh;
    // skipCache forces a request. A null jwt gives an engaged outer optional holding an empty
    // token.
    fresh.skipCache = true;
    f.server.enqueue(200, R"({"object":"token","jwt":null})");
    EXPECT_EQ(run(f.client.sessionToken(*session, fresh)).value, std::make_optional(std::optional<QString>()));

    // After signing out no cached token of the old session is handed out.
    f.server.enqueue(200, R"({"response":null,"client":)" + clientJson("[]", nullptr) + "}");
    ASSERT_FALSE(run(f.client.signOut(std::nullopt)).error);
    EXPECT_EQ(f.server.requests().last().method, "DELETE");
    EXPECT_EQ(f.server.requests().last().target, "/v1/client/sessions?_is_native=true");
    EXPECT_FALSE(f.client.currentUser().has_value());
    // The second token still had 50 seconds left, yet a request is made and fails with 401.
    // Sign-out therefore dropped the cached tokens.
    f.server.enqueue(401, R"({"errors":[{"code":"authentication_invalid","message":"Unauthorized"}]})");
    EXPECT_TRUE(run(f.client.sessionToken(*session, options)).errorAs<AuthClientError>().has_value());
}

TEST(ClientTokenStore, KeepsTheTokenWhereverTheMachineAllows)
{
    // The production path: the secret store first, the private file where there is none (as on CI).
    QTemporaryDir dir;
    // The process id keeps the service name unique per run. With the secret store left on, a
    // fallback file exists only on machines without one, so the mode check runs only then.
    ClientTokenStore store(QStringLiteral("VelkariTests-%1").arg(QCoreApplication::applicationPid()), dir.path());
    ASSERT_TRUE(run(store.write(QStringLiteral("secret-1"))).value.value_or(false));
    EXPECT_EQ(run(store.read()).value, std::optional<std::optional<QString>>(QStringLiteral("secret-1")));
    if (QFileInfo::exists(store.fallbackFilePath())) {
        struct stat info {
        };
        ASSERT_EQ(::stat(QFile::encodeName(store.fallbackFilePath()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // clear removes the value from wherever it was kept and deletes any fallback file.
    ASSERT_FALSE(run(store.clear()).error);
    EXPECT_EQ(run(store.read()).value, std::make_optional(std::optional<QString>()));
    EXPECT_FALSE(QFileInfo::exists(store.fallbackFilePath()));
}

TEST(ClerkClient, RequestsTimeOutAfterSixtySecondsAndFollowNoRedirect)
{
    ScriptedHttpServer server;
    RecordingNetworkAccessManager network;
    // The injected recording manager keeps each outgoing QNetworkRequest for inspection.
    ClerkClient client(nullptr, &network);
    client.configure(QString::fromLatin1(keyFor(server.port())), AuthClientSettings{});
    server.enqueue(200, "{}");
    server.enqueue(200, R"({"response":null})");
    ASSERT_FALSE(run(client.load()).error);
    ASSERT_EQ(network.requests.size(), 2);
    for (const QNetworkRequest &request : network.requests) {
        // Every request has a 60 000 ms transfer timeout and the manual redirect policy, so
        // redirects are not followed.
        EXPECT_EQ(request.transferTimeout(), 60'000);
        EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                  int(QNetworkRequest::ManualRedirectPolicy));
    }
}
