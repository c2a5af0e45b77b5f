// Deleting the account against the local server: the account is gone there, and a sign-out that fails afterwards
// is still reported as a deletion.
#include "SettingsView.h"

#include "AccountsTestSupport.h"
#include "Engine.h"
#include "EventLoopWait.h"
#include "FakeAuthClient.h"
#include "LocalServer.h"
#include "VelkariAPIClient.h"

#include <WidgetLookup.h>

#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

// Runs a full account deletion through the settings screen against a local server, once with a
// working sign-out and once with one that fails. Each case creates a fresh user on the server and
// signs the fake client in with that session's token. It then builds an engine on a temporary
// store and points its REST client at the server. It clicks through the confirmation and waits
// until nobody is signed in. It checks that no failure is shown, that a failing sign-out prints
// its error and posts one notice, that the view resets for the next user, and that the old token
// no longer lists projects.
TEST(SettingsServer, DeletingTheAccountRemovesItOnTheServerEvenWhenTheSignOutFails)
{
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();

    const struct {
        const char *name;
        bool signOutFails;
    } cases[] = {{"the sign-out works", false}, {"the sign-out fails", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A random eight-character suffix gives each case, and each run, its own address, so no
        // run reuses an account that an earlier case deleted.
        const QString email =
            QStringLiteral("del-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        const LocalServer::Session session = server.session(email);
        ASSERT_FALSE(session.jwt.isEmpty());

        QTemporaryDir dir;
        FakeAuthClient client;
        client.setUser(userRecord(session.userId, email, QStringLiteral("Del")));
        client.tokenResult = std::optional<QString>(session.jwt);
        if (c.signOutFails)
            client.signOutError = AuthClientError::network(QStringLiteral("offline"));
        Engine engine(&client);
        engine.openStore(dir.filePath(QStringLiteral("store.sqlite")));
        engine.wire();
        // The REST client gets its token through the engine's auth manager, so the request goes
        // out with the JWT of the session just made.
        const auto rest = std::make_shared<VelkariAPIClient>(server.httpUrl(), &engine.authManager());
        engine.apiClient().set(rest);

        SettingsView view(engine.services());
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QSignalSpy notices(&view, &SettingsView::notice);
        // Output is captured before the click so that the sign-out error printed during the
        // deletion ends up in `printed`.
        testing::internal::CaptureStdout();
        QTest::mouseClick(view.deleteButton(), Qt::LeftButton);
        ASSERT_NE(view.deleteConfirmation(), nullptr);
        QTest::mouseClick(button(view.deleteConfirmation(), QStringLiteral("Delete Account")), Qt::LeftButton);
        EXPECT_TRUE(view.isDeletingAccount());
        // Being signed out marks the end of the deletion. The 20 s bound leaves room for the
        // server round trip.
        ASSERT_TRUE(runEventsUntil([&] { return !client.currentUser().has_value(); }, 20000));
        // With a working sign-out, zero notices holds at once. With a failing one, this waits up
        // to 5 s for the single notice.
        ASSERT_TRUE(runEventsUntil([&] { return notices.count() == (c.signOutFails ? 1 : 0); }, 5000));
        const std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(view.deleteFailedAlert(), nullptr) << "a deletion, not a failure";
        EXPECT_FALSE(view.deleteError().has_value());
        EXPECT_FALSE(view.dangerZone()->isVisible());
        if (c.signOutFails) {
            // `rfind(prefix, 0) == 0` holds only when the output starts with the prefix.
            EXPECT_EQ(printed.rfind("Sign out error: ", 0), 0u) << printed;
            EXPECT_TRUE(notices.first().first().toString().startsWith(QStringLiteral("Your account was deleted.")));
        }
        // Whoever signs in next in this window finds the danger zone at its start, not a deletion under way.
        client.setUser(
            userRecord(QStringLiteral("user_next"), QStringLiteral("next@example.com"), QStringLiteral("Next")));
        // Setting a new user alone must bring the danger zone back and reset the delete button,
        // with no events run in between.
        EXPECT_TRUE(view.dangerZone()->isVisible());
        EXPECT_FALSE(view.isDeletingAccount());
        EXPECT_TRUE(view.deleteButton()->isEnabled());
        EXPECT_EQ(view.deleteButton()->text(), QStringLiteral("Delete Account..."));

        // The old token died with the account.
        const auto listed = run(rest->listProjects());
        // The request finishes with an error: the server no longer accepts the deleted account's
        // token.
        EXPECT_TRUE(listed.finished);
        EXPECT_TRUE(listed.error != nullptr);
        // Stops work and saves the store while the temporary directory, declared before the
        // engine, still exists.
        engine.shutdown();
    }
}
