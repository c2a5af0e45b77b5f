// The server requests that follow a local change: what is kept when the server cannot be told, and what the next
// server session sends, against a scripted loopback server.
#include "ServerRequestQueue.h"
#include "AccountsTestSupport.h"
#include "AuthManager.h"
#include "FakeAuthClient.h"
#include "VelkariAPIClient.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;
using Request = ServerRequestQueue::Request;
using Kind = ServerRequestQueue::Request::Kind;

namespace {

// Shared fixture: the persisted queue is cleared before and after each test so no test sees
// requests left by another. The fake auth client is given a signed-in user_ada and a token result.
class QueueTest : public ::testing::Test
{
protected:
    QueueTest()
    {
        // The queue is stored in QSettings under settingsKey, so requests left from an earlier run
        // would otherwise appear in pending().
        QSettings().remove(QLatin1String(ServerRequestQueue::settingsKey));
        authClient.setUser(userRecord(QStringLiteral("user_ada"), QStringLiteral("ada@example.com")));
        authClient.tokenResult = std::optional<QString>(QStringLiteral("jwt-1"));
    }
    ~QueueTest() override { QSettings().remove(QLatin1String(ServerRequestQueue::settingsKey)); }

    // Each call makes a fresh API client for the given origin, backed by the fixture's auth
    // manager. The tests pass a loopback discard port as the origin to act as being offline.
    std::shared_ptr<VelkariAPIClient> client(const QString &origin)
    {
        return std::make_shared<VelkariAPIClient>(origin, &authManager);
    }
    // The method and target of each request the scripted server received, in arrival order, for
    // example "DELETE /api/projects/project-aaaa1111".
    QList<QByteArray> targets() const
    {
        QList<QByteArray> list;
        for (const auto &request : server.requests())
            list << request.method + ' ' + request.target;
        return list;
    }

    // authClient is declared before authManager, which is built from its address, so it is
    // constructed first.
    FakeAuthClient authClient;
    AuthManager authManager{&authClient};
    ScriptedHttpServer server;
    ServerRequestQueue queue;
};

// One request of each kind except join, all for the same user, reused across tests and compared by
// value with pending().
const Request deleteAlbum{Kind::deleteProject, QStringLiteral("project-aaaa1111"), QStringLiteral("Album"),
                          QStringLiteral("user_ada")};
const Request leaveScore{Kind::leaveProject, QStringLiteral("project-bbbb2222"), QStringLiteral("Score"),
                         QStringLiteral("user_ada")};
const Request createFilm{Kind::createProject, QStringLiteral("project-cccc3333"), QStringLiteral("Film"),
                         QStringLiteral("user_ada")};

} // namespace

TEST_F(QueueTest, ARequestTheServerDidNotTakeIsToldAndKeptAcrossRestarts)
{
    QSignalSpy failed(&queue, &ServerRequestQueue::failed);
    // A single scripted 500 response makes the first send fail at the server.
    server.enqueue(500, R"({"error":"boom"})");
    // run drives the coroutine to its end; finished says it ended, and value holds whether the
    // server took the request, false here.
    const auto sent = run(queue.send(client(server.origin()), deleteAlbum));
    ASSERT_TRUE(sent.finished);
    EXPECT_FALSE(*sent.value);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(),
              QStringLiteral("\"Album\" was removed here, but the server could not be told to delete it. Velkari "
                             "will try again at the next sign-in."));

    // Offline (nothing listens on the discard port), and without any client at all (before the session exists).
    ASSERT_TRUE(run(queue.send(client(QStringLiteral("http://127.0.0.1:9")), leaveScore)).finished);
    // A null client stands for no session yet; the request is still kept and failed is still
    // emitted, bringing the count to three.
    ASSERT_TRUE(run(queue.send(nullptr, createFilm)).finished);
    EXPECT_EQ(failed.count(), 3);
    // Another queue (the next start of the application) reads the same requests, in order, each once.
    ASSERT_TRUE(run(queue.send(nullptr, createFilm)).finished);
    // A new queue reads the persisted requests back from QSettings, which is how pending work
    // survives a restart.
    ServerRequestQueue later;
    EXPECT_EQ(later.pending(), (QList<Request>{deleteAlbum, leaveScore, createFilm}));
}

TEST_F(QueueTest, TheNextSessionSendsTheUsersRequestsUntilTheServerTakesThemOrSaysTheyAreSettled)
{
    const Request bobsDeletion{Kind::deleteProject, QStringLiteral("project-dddd4444"), QStringLiteral("Bob's"),
                               QStringLiteral("user_bob")};
    // All four requests go through a null client, so each one is only stored.
    for (const Request &request : {deleteAlbum, leaveScore, createFilm, bobsDeletion})
        ASSERT_TRUE(run(queue.send(nullptr, request)).finished);

    // The deletion finds the project gone (settled), the leave fails again, the registration is taken.
    server.enqueue(404, R"({"error":"not_found"})");
    server.enqueue(503, R"({"error":"busy"})");
    server.enqueue(201, R"({"project":{"id":"project-cccc3333","name":"Film","created_by":"user_ada",)"
                        R"("role":"owner","created_at":"2026-12-12T10:00:00Z"}})");
    // Only user_ada's requests are sent, in the order they were queued; bobsDeletion is not sent.
    ASSERT_TRUE(run(queue.retryPending(client(server.origin()), QStringLiteral("user_ada"))).finished);
    EXPECT_EQ(targets(), (QList<QByteArray>{"DELETE /api/projects/project-aaaa1111",
                                            "DELETE /api/projects/project-bbbb2222/members/me", "POST /api/projects"}));
    // The 404 counts as settled and the 201 as taken, so both leave the queue, while the leave
    // that got 503 stays for the next session.
    EXPECT_EQ(queue.pending(), (QList<Request>{leaveScore, bobsDeletion})) << "another user's request waits for them";

    // The session after that: the leave goes through and nothing is left for Ada.
    server.enqueue(200, "");
    ASSERT_TRUE(run(queue.retryPending(client(server.origin()), QStringLiteral("user_ada"))).finished);
    EXPECT_EQ(queue.pending(), (QList<Request>{bobsDeletion}));
}

TEST_F(QueueTest, RemovingAProjectTheServerNeverHeardOfDropsItsRegistrationInstead)
{
    ASSERT_TRUE(run(queue.send(nullptr, createFilm)).finished);
    const Request deleteFilm{Kind::deleteProject, createFilm.projectId, createFilm.name, createFilm.userId};
    // Queuing the deletion of a project whose creation is still waiting drops the creation and
    // does not keep the deletion, so nothing is left to send.
    ASSERT_TRUE(run(queue.send(nullptr, deleteFilm)).finished);
    EXPECT_TRUE(queue.pending().isEmpty());
}

TEST_F(QueueTest, AJoinTheServerDidNotTakeIsSentAtTheNextSessionOrDroppedByALeave)
{
    const Request joinDraft{Kind::joinProject, QStringLiteral("project-eeee5555"), QStringLiteral("Draft & Notes"),
                            QStringLiteral("user_ada")};
    QSignalSpy failed(&queue, &ServerRequestQueue::failed);
    // Nothing listens on the discard port on loopback, so the join fails as if offline and failed
    // is emitted.
    ASSERT_TRUE(run(queue.send(client(QStringLiteral("http://127.0.0.1:9")), joinDraft)).finished);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(),
              QStringLiteral("You joined \"Draft & Notes\" on this computer, but the server could not be told. "
                             "Velkari will try again at the next sign-in."));
    // A fresh queue shows that the join was persisted.
    EXPECT_EQ(ServerRequestQueue().pending(), QList<Request>{joinDraft});

    server.enqueue(200, R"({"project":{"id":"project-eeee5555","name":"Draft & Notes","created_by":"user_bob",)"
                        R"("role":"member","created_at":"2026-12-12T10:00:00Z"}})");
    ASSERT_TRUE(run(queue.retryPending(client(server.origin()), QStringLiteral("user_ada"))).finished);
    // The retry posts the join to the project's join endpoint, and the 200 response takes it off
    // the queue.
    EXPECT_EQ(targets(), QList<QByteArray>{"POST /api/projects/project-eeee5555/join"});
    EXPECT_TRUE(queue.pending().isEmpty());

    // Leaving before the server ever heard of the membership: neither request is left to send.
    ASSERT_TRUE(run(queue.send(nullptr, joinDraft)).finished);
    const Request leaveDraft{Kind::leaveProject, joinDraft.projectId, joinDraft.name, joinDraft.userId};
    // As with create and delete, a leave queued after a join that is still waiting cancels both.
    ASSERT_TRUE(run(queue.send(nullptr, leaveDraft)).finished);
    EXPECT_TRUE(queue.pending().isEmpty());
}
