// The REST client against a scripted loopback server: exact requests, failure texts, and the requests it
// must refuse to send.
#include "AccountsTestSupport.h"
#include "AuthManager.h"
#include "FakeAuthClient.h"
#include "VelkariAPIClient.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// Members are built in declaration order, and each later one takes the address or origin of an
// earlier one: the manager wraps the fake client, and the REST client wraps the manager and the
// server's origin. Destruction runs in reverse, so the REST client goes before the objects it
// points at.
struct RestFixture {
    FakeAuthClient authClient;
    AuthManager authManager{&authClient};
    ScriptedHttpServer server;
    VelkariAPIClient client{server.origin(), &authManager};

    RestFixture()
    {
        // Starts each test signed in with a ready token so that requests get past authentication;
        // tests that need a signed-out user or a failing token change these after construction.
        authClient.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
        authClient.tokenResult = std::optional<QString>(QStringLiteral("jwt-1"));
    }

    // Uses EXPECT rather than ASSERT so that a wrong count is reported and the last request is
    // still returned for the header checks that follow.
    const RecordedRequest &only() const
    {
        EXPECT_EQ(server.requests().size(), 1);
        return server.requests().last();
    }
};

// Comparing parsed objects ignores key order and whitespace; a body that is not a JSON object
// parses to an empty object, so the comparison fails instead of crashing.
QJsonObject jsonOf(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

TEST(RestClient, PostRequestsCarryExactlyTheirJsonBodies)
{
    RestFixture f;
    f.server.enqueue(200, R"({"project":{"id":"project-1234abcd","name":"Score","created_by":"user_2","role":"member",
                                         "created_at":"2026-01-01T00:00:00Z"}})");
    const auto joined = run(f.client.joinProject(QStringLiteral("project-1234abcd")));
    ASSERT_TRUE(joined.value.has_value());
    EXPECT_EQ(joined.value->name, QStringLiteral("Score"));
    {
        const RecordedRequest &r = f.only();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/projects/project-1234abcd/join");
        // A join sends an empty JSON object with a JSON Content-Type even though it has nothing to
        // carry, and no Accept header.
        EXPECT_EQ(r.body, "{}");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization"), "Bearer jwt-1");
        EXPECT_FALSE(r.hasHeader("Accept"));
    }

    f.server.enqueue(201, R"({"project":{"id":"project-1","name":"Notes","created_by":"user_1","role":"owner",
                                         "created_at":"2026-01-01T00:00:00Z"}})");
    // The name holds quotes, so a body that spliced text in without escaping would fail to parse
    // and not match.
    const auto created = run(f.client.createProject(QStringLiteral("project-1"), QStringLiteral("Notes \"2\"")));
    ASSERT_TRUE(created.value.has_value());
    EXPECT_EQ(created.value->role, QStringLiteral("owner"));
    EXPECT_EQ(f.server.requests().last().target, "/api/projects");
    EXPECT_EQ(jsonOf(f.server.requests().last().body), (QJsonObject{{"id", "project-1"}, {"name", "Notes \"2\""}}));

    f.server.enqueue(200, R"({"user":{"id":"user_1","username":"ada@example.com","created_at":"t","updated_at":"t"}})");
    // With no display name the body still carries displayName, filled with the username; the
    // answer has no display_name, so the decoded user has none.
    const auto profile = run(f.client.updateProfile(QStringLiteral("ada@example.com"), std::nullopt));
    ASSERT_TRUE(profile.value.has_value());
    EXPECT_FALSE(profile.value->displayName.has_value());
    EXPECT_EQ(f.server.requests().last().target, "/api/users/me");
    EXPECT_EQ(jsonOf(f.server.requests().last().body),
              (QJsonObject{{"username", "ada@example.com"}, {"displayName", "ada@example.com"}}));

    f.server.enqueue(
        200, R"({"user":{"id":"user_1","username":"ada","display_name":"Ada","created_at":"t","updated_at":"t"}})");
    const auto named = run(f.client.updateProfile(QStringLiteral("ada"), QStringLiteral("Ada")));
    ASSERT_TRUE(named.value.has_value());
    EXPECT_EQ(named.value->displayName, QStringLiteral("Ada"));
    EXPECT_EQ(jsonOf(f.server.requests().last().body), (QJsonObject{{"username", "ada"}, {"displayName", "Ada"}}));
}

TEST(RestClient, GetAndDeleteCarryOnlyTheBearerToken)
{
    RestFixture f;
    f.server.enqueue(200, R"({"projects":[{"id":"project-2","name":"B","created_by":"u2","role":"member"},
                                         {"id":"project-1","name":"A","created_by":"u1","role":"owner"}]})");
    const auto list = run(f.client.listProjects());
    ASSERT_TRUE(list.value.has_value());
    ASSERT_EQ(list.value->size(), 2);
    // The list keeps the order the server gave, project-2 first, with no sorting.
    EXPECT_EQ(list.value->at(0).id, QStringLiteral("project-2")) << "the server's order";

    // Success whatever the body, including none and non-JSON.
    f.server.enqueue(204, "");
    // Any body counts as success on a 2xx status: an empty 204, HTML on 200, and 299 at the top of
    // the range.
    ASSERT_FALSE(run(f.client.leaveProject(QStringLiteral("project-1"))).error);
    f.server.enqueue(200, "<html>ok</html>");
    ASSERT_FALSE(run(f.client.removeMember(QStringLiteral("project-1"), QStringLiteral("user_2"))).error);
    f.server.enqueue(299, "");
    ASSERT_FALSE(run(f.client.deleteProject(QStringLiteral("project-1"))).error);
    f.server.enqueue(200, "bye");
    // The generic delete hands back the raw body bytes.
    const auto deleted = run(f.client.performDelete(QStringLiteral("/api/users/me")));
    EXPECT_EQ(deleted.value, QByteArray("bye"));

    // Leaving a project is expected to be a DELETE of the caller's own membership, members/me.
    const QList<std::pair<QByteArray, QByteArray>> expected{
        {"GET", "/api/projects"},
        {"DELETE", "/api/projects/project-1/members/me"},
        {"DELETE", "/api/projects/project-1/members/user_2"},
        {"DELETE", "/api/projects/project-1"},
        {"DELETE", "/api/users/me"},
    };
    ASSERT_EQ(f.server.requests().size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const RecordedRequest &r = f.server.requests()[i];
        EXPECT_EQ(std::make_pair(r.method, r.target), expected[i]);
        // No body means no Content-Type, yet every GET and DELETE still carries the bearer token.
        EXPECT_FALSE(r.hasHeader("Content-Type")) << r.target.toStdString();
        EXPECT_TRUE(r.body.isEmpty()) << r.target.toStdString();
        EXPECT_EQ(r.header("Authorization"), "Bearer jwt-1");
    }
}

TEST(RestClient, FailedAnswersBecomeTypedErrors)
{
    RestFixture f;
    // An error status with a JSON body becomes an APIError whose error and description come from
    // the body's error and message fields.
    f.server.enqueue(404, R"({"error":"not_found","message":"Project not found"})");
    auto notFound =
        run(f.client.removeMember(QStringLiteral("project-1"), QStringLiteral("user_2"))).errorAs<APIError>();
    ASSERT_TRUE(notFound.has_value());
    EXPECT_EQ(notFound->kind(), APIError::Kind::serverError);
    EXPECT_EQ(notFound->status(), 404);
    EXPECT_EQ(notFound->error(), QStringLiteral("not_found"));
    EXPECT_EQ(notFound->errorDescription(), QStringLiteral("Project not found"));

    // When the error body is not JSON the description falls back to the status, "HTTP error 502".
    f.server.enqueue(ScriptedHttpServer::answer(502, "<html>Bad gateway</html>", {}, "text/html"));
    auto gateway = run(f.client.listProjects()).errorAs<APIError>();
    ASSERT_TRUE(gateway.has_value());
    EXPECT_EQ(gateway->errorDescription(), QStringLiteral("HTTP error 502"));

    // This project lacks created_by, so the whole decode fails with a DecodingError instead of
    // returning a shorter list; created_at can be missing, as the listing in the previous test
    // shows.
    f.server.enqueue(200, R"({"projects":[{"id":"p","name":"n","role":"owner"}]})");
    const auto partial = run(f.client.listProjects());
    EXPECT_TRUE(partial.errorAs<DecodingError>().has_value()) << "no partial list";

    // Qt sends a request again a few times when an answer is unreadable, so the server keeps saying it.
    f.server.setDefaultAnswer("this is not HTTP at all\r\n\r\n");
    const auto garbage = run(f.client.deleteProject(QStringLiteral("project-1")));
    // Qt gives up on such a connection as closed by the peer: a transport failure, never a success.
    EXPECT_TRUE(garbage.errorAs<NetworkError>().has_value());
}

// The port comes from a server that has already been destroyed, so nothing listens there and the
// connection is refused.
TEST(RestClient, AClosedPortIsATransportError)
{
    quint16 closedPort = 0;
    {
        ScriptedHttpServer gone;
        closedPort = gone.port();
    }
    // Built by hand rather than with RestFixture because the origin has to be the closed port.
    FakeAuthClient authClient;
    authClient.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    authClient.tokenResult = std::optional<QString>(QStringLiteral("jwt-1"));
    AuthManager authManager(&authClient);
    VelkariAPIClient client(QStringLiteral("http://127.0.0.1:%1").arg(closedPort), &authManager);
    const auto outcome = run(client.listProjects());
    const auto error = outcome.errorAs<NetworkError>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), QNetworkReply::ConnectionRefusedError);
    EXPECT_FALSE(outcome.errorAs<APIError>().has_value());
}

// Neither a signed-out user nor a failing token fetch may lead to a request; the connection count
// of zero proves nothing reached the server.
TEST(RestClient, AFailingTokenSendsNothing)
{
    RestFixture f;
    f.authClient.setUser(std::nullopt);
    const auto signedOut = run(f.client.joinProject(QStringLiteral("project-1"))).errorAs<AuthError>();
    ASSERT_TRUE(signedOut.has_value());
    EXPECT_EQ(signedOut->kind(), AuthError::Kind::notAuthenticated);

    f.authClient.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    // The fake throws this error from its token request, which surfaces as an AuthError of kind
    // serverError.
    f.authClient.tokenResult = AuthClientError::network(QStringLiteral("offline"));
    const auto failed = run(f.client.listProjects()).errorAs<AuthError>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind(), AuthError::Kind::serverError);

    EXPECT_EQ(f.server.connectionCount(), 0);
}

TEST(RestClient, IdsThatAreNotPlainSegmentsAreRefusedBeforeAnything)
{
    RestFixture f;
    // Each of these would otherwise reach DELETE /api/users/me or another endpoint.
    const QStringList hostile{QStringLiteral("../../users/me"), QStringLiteral("x/../../users/me#"),
                              QStringLiteral("project-1/members/me?"), QStringLiteral("%2e%2e"), QString()};
    // The list covers parent-directory steps, query and fragment characters, percent-encoded dots
    // and the empty string; removeMember is checked with the bad value as the member id.
    for (const QString &id : hostile) {
        EXPECT_TRUE(run(f.client.leaveProject(id)).errorAs<InvalidRequestError>().has_value()) << id.toStdString();
        EXPECT_TRUE(run(f.client.deleteProject(id)).errorAs<InvalidRequestError>().has_value()) << id.toStdString();
        EXPECT_TRUE(run(f.client.joinProject(id)).errorAs<InvalidRequestError>().has_value()) << id.toStdString();
        EXPECT_TRUE(run(f.client.removeMember(QStringLiteral("project-1"), id)).errorAs<InvalidRequestError>())
            << id.toStdString();
    }
    // A zero token count shows the ids are checked before the token is even fetched.
    EXPECT_EQ(f.authClient.tokenRequests, 0) << "no token is even fetched";
    EXPECT_EQ(f.server.connectionCount(), 0);
}

// Plain http is refused unless the host is loopback, as is any scheme other than http or https and
// a URL with no host; each is refused before a token is fetched.
TEST(RestClient, BearerTokensStayOnEncryptedOrLocalConnections)
{
    FakeAuthClient authClient;
    authClient.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    authClient.tokenResult = std::optional<QString>(QStringLiteral("jwt-1"));
    AuthManager authManager(&authClient);
    for (const char *base : {"http://sync.example.com", "ws://127.0.0.1:8787", "ftp://127.0.0.1", "http://"}) {
        VelkariAPIClient client(QString::fromLatin1(base), &authManager);
        EXPECT_TRUE(run(client.listProjects()).errorAs<InvalidRequestError>().has_value()) << base;
    }
    EXPECT_EQ(authClient.tokenRequests, 0);

    // A redirect to another origin is not followed, so the token does not travel there.
    RestFixture f;
    // A second server on another port stands in for a foreign origin: the 307 points there with a
    // different host name and port.
    ScriptedHttpServer elsewhere;
    f.server.enqueue(ScriptedHttpServer::answer(
        307, "", {"Location: http://localhost:" + QByteArray::number(elsewhere.port()) + "/api/projects"}));
    const auto outcome = run(f.client.listProjects());
    // The redirect is not followed, so the request ends in an error and the other server never
    // sees a connection.
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(elsewhere.connectionCount(), 0);
}

TEST(RestClient, EveryRequestTimesOutAfterSixtySecondsAndFollowsOnlySameOriginRedirects)
{
    RestFixture f;
    // The recording network manager captures each QNetworkRequest built; only the request settings
    // are checked, not the outcomes.
    RecordingNetworkAccessManager network;
    VelkariAPIClient client(f.server.origin(), &f.authManager, &network);
    run(client.listProjects());
    run(client.joinProject(QStringLiteral("project-1")));
    run(client.deleteProject(QStringLiteral("project-1")));
    ASSERT_EQ(network.requests.size(), 3);
    for (const QNetworkRequest &request : network.requests) {
        // 60'000 ms is the sixty-second transfer timeout.
        EXPECT_EQ(request.transferTimeout(), 60'000);
        EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                  int(QNetworkRequest::SameOriginRedirectPolicy));
    }
}

TEST(RestClient, AnAnswerCutShortIsATransportError)
{
    // The status line arrived but the connection dropped before the whole body did: not a success, whatever
    // the status said, and not an answer of the server either.
    RestFixture f;
    // Content-Length promises 100 bytes but only 13 follow before the connection closes, and the
    // same answer is served to both calls.
    f.server.setDefaultAnswer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                              "Connection: close\r\n\r\n{\"projects\":[");
    const auto deleted = run(f.client.deleteProject(QStringLiteral("project-1")));
    ASSERT_TRUE(deleted.errorAs<NetworkError>().has_value());
    EXPECT_EQ(deleted.errorAs<NetworkError>()->code(), QNetworkReply::RemoteHostClosedError);
    // The truncated JSON is never handed to the decoder, so the listing also fails as a network
    // error.
    EXPECT_TRUE(run(f.client.listProjects()).errorAs<NetworkError>().has_value()) << "not a decoding error";
}

TEST(RestClient, ReleasingTheClientMidRequestNeitherCrashesNorStrandsTheCaller)
{
    // The shell lets go of its client at sign-out, possibly while requests are still under way.
    FakeAuthClient authClient;
    authClient.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    authClient.tokenResult = std::optional<QString>(QStringLiteral("jwt-1"));
    AuthManager authManager(&authClient);

    // A raw TCP server lets the test decide when, or whether, to answer; held records the accepted
    // socket.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket *held = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] { held = server.nextPendingConnection(); });
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    QNetworkAccessManager shared; // one that outlives the client

    {
        SCOPED_TRACE("released while the token is fetched: nothing is sent");
        // Tried once without a network manager and once with one that outlives the client;
        // releasing right away happens while the fake token request is still sleeping.
        for (QNetworkAccessManager *network : {static_cast<QNetworkAccessManager *>(nullptr), &shared}) {
            auto client = std::make_unique<VelkariAPIClient>(origin, &authManager, network);
            QCoro::Task<QList<ServerProject>> pending = client->listProjects();
            client.reset();
            const auto outcome = run(std::move(pending));
            ASSERT_TRUE(outcome.finished);
            // The caller still gets an answer, a NetworkError, and held staying null shows that no
            // connection was made.
            EXPECT_TRUE(outcome.errorAs<NetworkError>().has_value());
            EXPECT_EQ(held, nullptr);
        }
    }
    {
        SCOPED_TRACE("released while the request is on the wire: it ends as it would have");
        auto client = std::make_unique<VelkariAPIClient>(origin, &authManager);
        QCoro::Task<QList<ServerProject>> pending = client->listProjects();
        // Waits until the request's bytes reach the server, so that the release below happens with
        // the request on the wire.
        ASSERT_TRUE(waitUntil([&] { return held && held->bytesAvailable() > 0; }));
        client.reset();
        // The answer is written only after the client is gone, yet the pending task still
        // completes with the decoded empty list.
        held->write(ScriptedHttpServer::answer(200, R"({"projects":[]})"));
        held->disconnectFromHost();
        const auto outcome = run(std::move(pending));
        ASSERT_TRUE(outcome.finished);
        EXPECT_TRUE(outcome.value.has_value());
        // Runs the deferred deletions now, while the server and the authentication objects still
        // exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
