// The settings screen over a scripted authentication client, an on-disk store and a throwaway home: the account
// card, the sign-in sheet, launch at login, the default sync folder, and the account deletion's failures.
#include "SettingsView.h"

#include "AppConfig.h"
#include "Engine.h"
#include "EventLoopWait.h"
#include "FakeAuthClient.h"
#include "FakeFolderPicker.h"
#include "LaunchAtLogin.h"
#include "LoginView.h"
#include "ProjectManager.h"
#include "VelkariAPIClient.h"

#include <AccessibleNames.h>
#include <DestructiveKeys.h>
#include <WidgetLookup.h>

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// Gives an absolute path under the real home directory. For example, "Downloads" becomes the home
// path plus "/Downloads". Tests create folders there that show with a leading "~".
QString home(const QString &relative)
{
    return QDir::homePath() + QLatin1Char('/') + relative;
}

// Every record has the id "user_1". Only the name fields that are passed in are set, so each case
// picks which of first name, last name, user name and e-mail exist.
AuthUserRecord person(std::optional<QString> first, std::optional<QString> last, std::optional<QString> username,
                      std::optional<QString> email)
{
    AuthUserRecord record;
    record.id = QStringLiteral("user_1");
    record.firstName = std::move(first);
    record.lastName = std::move(last);
    record.username = std::move(username);
    record.primaryEmailAddress = std::move(email);
    return record;
}

// Members are destroyed in reverse order: the view, then the picker, the engine, the client and
// the directory. So the engine never outlives the auth client it was built with, and the store's
// directory outlives the engine.
class SettingsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Clears stored settings so that a sync folder or other value from an earlier test cannot
        // leak into this one.
        QSettings().clear();
        // The default sync folder is ~/Downloads, and the tests expect it to be shown that way.
        QDir().mkpath(home(QStringLiteral("Downloads")));
        // The store is opened in the temporary directory and wired before any view takes the
        // engine's services.
        engine.openStore(dir.filePath(QStringLiteral("store.sqlite")));
        engine.wire();
    }
    void TearDown() override
    {
        // The view goes before the engine shuts down, so it stops using the services first.
        view.reset();
        engine.shutdown();
        // Settings and the autostart entry live outside the temporary directory, so they are
        // removed by hand.
        QSettings().clear();
        QFile::remove(LaunchAtLogin::autostartEntryPath());
    }

    void makeView()
    {
        // Copies the engine's services and swaps in the fake picker, so every folder choice is
        // scripted through `picker.answers`.
        Services services = engine.services();
        services.folderPicker = &picker;
        view = std::make_unique<SettingsView>(services);
        // A fixed size keeps layout checks, such as the title position test, stable.
        view->resize(640, 760);
        view->show();
        // Visibility checks only mean something once the window is really exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Confirms the deletion in its alert and waits until it has run to its end.
    void confirmDeletion()
    {
        QTest::mouseClick(view->deleteButton(), Qt::LeftButton);
        ASSERT_NE(view->deleteConfirmation(), nullptr);
        // The title and the exact warning text are checked before the destructive button is
        // pressed.
        EXPECT_EQ(view->deleteConfirmation()->windowTitle(), QStringLiteral("Delete Account"));
        EXPECT_EQ(view->deleteConfirmation()->text(),
                  QStringLiteral("This will permanently delete your account, all your projects, and remove you from "
                                 "shared projects. This action cannot be undone."));
        QTest::mouseClick(button(view->deleteConfirmation(), QStringLiteral("Delete Account")), Qt::LeftButton);
    }

    QTemporaryDir dir;
    FakeAuthClient client;
    Engine engine{&client};
    FakeFolderPicker picker;
    std::unique_ptr<SettingsView> view;
};

} // namespace

TEST_F(SettingsTest, TheAccountCardShowsWhoIsSignedInAndTheDangerZoneOnlyThen)
{
    // Expected results, traced case by case. "Abc" and "Def" give "AD". "abc" alone gives "A",
    // uppercased. User name "ghi" alone gives its first two letters, "GH". With no name parts the
    // initials are "?", and the shown name falls back to the e-mail, then to "User". The second
    // line is "@" plus the user name, or empty.
    const struct {
        const char *name;
        std::optional<AuthUserRecord> user;
        const char *initials;
        const char *displayName;
        const char *userNameLine;
    } cases[] = {
        {"first and last name", person(u"Abc"_qs, u"Def"_qs, u"xyz"_qs, {}), "AD", "Abc Def", "@xyz"},
        {"first name only", person(u"abc"_qs, {}, {}, {}), "A", "abc", ""},
        {"user name only", person({}, {}, u"ghi"_qs, {}), "GH", "ghi", "@ghi"},
        {"e-mail only", person({}, {}, {}, u"ann@example.com"_qs), "?", "ann@example.com", ""},
        {"nothing at all", person({}, {}, {}, {}), "?", "User", ""},
    };
    makeView();
    // Before anyone signs in, only the sign-in button shows and the danger zone stays hidden.
    EXPECT_FALSE(view->showsSignedInAccount());
    EXPECT_TRUE(view->signInButton()->isVisible());
    EXPECT_FALSE(view->dangerZone()->isVisible());
    // The person symbol beside "Not signed in" only decorates it: no name of its own is read out.
    EXPECT_TRUE(velkari::test::readsNoSymbolName(view.get()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below run without waiting for events, so the view has to follow a change of
        // user at once.
        client.setUser(c.user);
        EXPECT_TRUE(view->showsSignedInAccount());
        EXPECT_EQ(view->accountInitials(), QString::fromUtf8(c.initials));
        EXPECT_EQ(view->accountName(), QString::fromUtf8(c.displayName));
        EXPECT_EQ(view->accountUserNameLine(), QString::fromUtf8(c.userNameLine));
        EXPECT_TRUE(view->signOutButton()->isVisible());
        EXPECT_TRUE(view->dangerZone()->isVisible());
    }
    client.setUser(std::nullopt);
    EXPECT_FALSE(view->showsSignedInAccount());
    EXPECT_FALSE(view->dangerZone()->isVisible());
    // The server new projects get, shown as it is.
    bool shown = false;
    // Scans every label, because the server URL has no accessor of its own.
    for (const QLabel *label : view->findChildren<QLabel *>())
        shown = shown || label->text() == AppConfig::current().defaultServerURL();
    EXPECT_TRUE(shown);
}

TEST_F(SettingsTest, ThePageShowsItsTitleAboveEverythingElse)
{
    makeView();
    const QLabel *top = nullptr;
    // Maps each label's origin into the view's coordinates. The loop keeps the visible, non-empty
    // label with the smallest y.
    const auto y = [this](const QWidget *widget) { return widget->mapTo(view.get(), QPoint()).y(); };
    for (const QLabel *label : view->findChildren<QLabel *>())
        if (label->isVisibleTo(view.get()) && !label->text().isEmpty() && (!top || y(label) < y(top)))
            top = label;
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(), QStringLiteral("Settings"));
}

TEST_F(SettingsTest, SignInOpensTheSignInSheetWithItsCloseButton)
{
    makeView();
    QTest::mouseClick(view->signInButton(), Qt::LeftButton);
    ASSERT_NE(view->loginSheet(), nullptr);
    const auto *login = view->loginSheet()->findChild<LoginView *>();
    ASSERT_NE(login, nullptr);
    // Inside the sheet the login view runs in its standalone form, which has its own close button.
    EXPECT_FALSE(login->isEmbedded());
    // The sheet's own close button ends it.
    QMetaObject::invokeMethod(const_cast<LoginView *>(login), "dismissed");
    // The sheet can go away only after events run, so this waits instead of checking at once.
    EXPECT_TRUE(runEventsUntil([&] { return view->loginSheet() == nullptr; }, 5000));
}

TEST_F(SettingsTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry)
{
    makeView();
    const QString entry = LaunchAtLogin::autostartEntryPath();
    EXPECT_FALSE(view->launchAtLoginSwitch()->isChecked());
    // Each click toggles the switch and writes or removes the entry file straight away.
    QTest::mouseClick(view->launchAtLoginSwitch(), Qt::LeftButton);
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
    QTest::mouseClick(view->launchAtLoginSwitch(), Qt::LeftButton);
    EXPECT_FALSE(QFile::exists(entry));

    // The autostart folder cannot be made: the error is printed and the switch shows what is really set.
    const QString autostart = QFileInfo(entry).path();
    // A plain file takes the autostart folder's place, so the folder cannot be created when the
    // switch turns on.
    QDir(autostart).removeRecursively();
    QFile blocker(autostart);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    testing::internal::CaptureStdout();
    QTest::mouseClick(view->launchAtLoginSwitch(), Qt::LeftButton);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Launch at login error: ", 0), 0u) << printed;
    // The failed write leaves both the switch and the stored state off.
    EXPECT_FALSE(view->launchAtLoginSwitch()->isChecked());
    EXPECT_FALSE(view->launchAtLogin());
    // Removes the blocking file so that later tests and TearDown can use the folder again.
    QFile::remove(autostart);
}

TEST_F(SettingsTest, TheDefaultSyncFolderCanBeChangedAndReset)
{
    // The folder is created because the home-relative case expects it to be stored and shown as
    // "~/Work".
    QDir().mkpath(home(QStringLiteral("Work")));
    QTemporaryDir outside;
    makeView();
    EXPECT_EQ(view->syncFolderPath(), QStringLiteral("~/Downloads"));
    EXPECT_FALSE(view->resetFolderButton()->isVisible());

    QTest::mouseClick(view->changeFolderButton(), Qt::LeftButton);
    // The picker had no answer queued, so the request counts as a cancelled panel.
    ASSERT_EQ(picker.folderRequests.size(), 1);
    EXPECT_EQ(picker.folderRequests.first().title, QStringLiteral("Choose Default Sync Folder"));
    EXPECT_EQ(view->syncFolderPath(), QStringLiteral("~/Downloads")) << "a cancelled panel changes nothing";

    const struct {
        const char *name;
        QString chosen;
        QString shown;
    } cases[] = {
        {"inside the home folder", home(QStringLiteral("Work")), QStringLiteral("~/Work")},
        {"outside it", outside.path(), outside.path()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One answer per click. A path under home shows as "~/…", and a path outside it shows in
        // full.
        picker.answers = {c.chosen};
        QTest::mouseClick(view->changeFolderButton(), Qt::LeftButton);
        EXPECT_EQ(view->syncFolderPath(), c.shown);
        EXPECT_TRUE(view->resetFolderButton()->isVisible());
    }

    // A folder that cannot be stored keeps the one before.
    picker.answers = {home(QStringLiteral("Missing/Folder"))};
    testing::internal::CaptureStdout();
    // ~/Missing/Folder is never created, so storing it fails and the last good choice, the outside
    // folder, stays.
    QTest::mouseClick(view->changeFolderButton(), Qt::LeftButton);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Failed to set sync folder: ", 0), 0u) << printed;
    EXPECT_EQ(view->syncFolderPath(), outside.path());

    // A reset removes the stored key rather than writing ~/Downloads, and hides the reset button
    // again.
    QTest::mouseClick(view->resetFolderButton(), Qt::LeftButton);
    EXPECT_EQ(view->syncFolderPath(), QStringLiteral("~/Downloads"));
    EXPECT_FALSE(view->resetFolderButton()->isVisible());
    EXPECT_FALSE(QSettings().contains(QLatin1String(ProjectManager::defaultSyncFolderKey)));
}

TEST_F(SettingsTest, ADeletionThatCannotRunOrFailsSaysSoAndLeavesTheAccount)
{
    // Signed in and given a token, so the only failures left come from the REST client.
    client.setUser(person(u"Ann"_qs, {}, {}, u"ann@example.com"_qs));
    client.tokenResult = std::optional<QString>(QStringLiteral("token"));
    makeView();

    // Cancelled, by its button or by Return (the alert opens on Cancel): nothing happens.
    for (const bool byReturn : {false, true}) {
        // Both paths must close the alert without starting a deletion. The Return path also checks
        // that Cancel, not Delete Account, is the default button.
        SCOPED_TRACE(byReturn ? "Return" : "Cancel");
        QTest::mouseClick(view->deleteButton(), Qt::LeftButton);
        if (byReturn)
            expectReturnCancels(view->deleteConfirmation(), QStringLiteral("Cancel"), QStringLiteral("Delete Account"));
        else
            QTest::mouseClick(button(view->deleteConfirmation(), QStringLiteral("Cancel")), Qt::LeftButton);
        // The alert closes only after events run.
        ASSERT_TRUE(runEventsUntil([&] { return view->deleteConfirmation() == nullptr; }, 5000));
        EXPECT_FALSE(view->deleteError().has_value());
        EXPECT_FALSE(view->isDeletingAccount());
    }

    const struct {
        const char *name;
        std::shared_ptr<VelkariAPIClient> restClient;
        const char *messageStart;
    } cases[] = {
        {"no REST client yet", nullptr, "Failed to delete account: Velkari is not connected to the server yet."},
        // Nothing answers on the discard port.
        {"the server cannot be reached",
         std::make_shared<VelkariAPIClient>(QStringLiteral("http://127.0.0.1:9"), &engine.authManager()),
         "Failed to delete account: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case installs its own REST client, or none, before confirming.
        engine.apiClient().set(c.restClient);
        confirmDeletion();
        // Allows up to 10 s for the connection failure to come back.
        ASSERT_TRUE(runEventsUntil([&] { return view->deleteFailedAlert() != nullptr; }, 10000));
        EXPECT_EQ(view->deleteFailedAlert()->windowTitle(), QStringLiteral("Delete Failed"));
        EXPECT_TRUE(view->deleteFailedAlert()->text().startsWith(QString::fromUtf8(c.messageStart)))
            << view->deleteFailedAlert()->text().toStdString();
        EXPECT_FALSE(view->isDeletingAccount());
        EXPECT_TRUE(view->deleteButton()->isEnabled());
        EXPECT_EQ(view->deleteButton()->text(), QStringLiteral("Delete Account..."));
        // A failed deletion leaves the user signed in and the button ready for another try.
        EXPECT_TRUE(client.currentUser().has_value()) << "still signed in";
        // OK clears the error at once. The alert itself goes only after events run.
        QTest::mouseClick(button(view->deleteFailedAlert(), QStringLiteral("OK")), Qt::LeftButton);
        EXPECT_FALSE(view->deleteError().has_value());
        ASSERT_TRUE(runEventsUntil([&] { return view->deleteFailedAlert() == nullptr; }, 5000));
    }
}

TEST_F(SettingsTest, TheDangerZonesAlertsCloseWithTheAccountTheyWereFor)
{
    client.setUser(person(u"Ann"_qs, {}, {}, u"ann@example.com"_qs));
    makeView();

    // A failure on screen (no REST client yet) is gone once somebody else is signed in.
    confirmDeletion();
    // `QPointer` reads null once the alert is deleted, so the checks below are valid whether it
    // was hidden or destroyed.
    const QPointer<QMessageBox> failed = view->deleteFailedAlert();
    ASSERT_TRUE(failed && failed->isVisible());
    AuthUserRecord bob = person(u"Bob"_qs, {}, {}, u"bob@example.com"_qs);
    // A different id makes this a different account, not the same user refreshed.
    bob.id = QStringLiteral("user_2");
    client.setUser(bob);
    EXPECT_FALSE(failed && failed->isVisible());
    EXPECT_FALSE(view->deleteError().has_value());

    // A confirmation still open when its account signs out closes, and no deletion starts from it.
    ASSERT_TRUE(runEventsUntil([&] { return view->deleteConfirmation() == nullptr; }, 5000));
    QTest::mouseClick(view->deleteButton(), Qt::LeftButton);
    const QPointer<QMessageBox> confirmation = view->deleteConfirmation();
    ASSERT_TRUE(confirmation && confirmation->isVisible());
    // Signing out while the confirmation is open must close it without the deletion running.
    client.setUser(std::nullopt);
    EXPECT_FALSE(confirmation && confirmation->isVisible());
    EXPECT_FALSE(view->isDeletingAccount());
    EXPECT_EQ(view->deleteFailedAlert(), nullptr);
}

TEST_F(SettingsTest, AFailedSignOutStillSignsOutHereAndSaysSo)
{
    client.setUser(person(u"Ann"_qs, {}, {}, u"ann@example.com"_qs));
    // The server side of the sign-out fails, yet the local sign-out must still happen.
    client.signOutError = AuthClientError::network(QStringLiteral("offline"));
    makeView();
    QSignalSpy notices(view.get(), &SettingsView::notice);
    testing::internal::CaptureStdout();
    QTest::mouseClick(view->signOutButton(), Qt::LeftButton);
    // Exactly one notice is expected, explaining that only the local sign-out happened.
    ASSERT_TRUE(runEventsUntil([&] { return notices.count() == 1; }, 5000));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Sign out error: ", 0), 0u) << printed;
    EXPECT_TRUE(notices.first().first().toString().startsWith(
        QStringLiteral("Signed out on this computer, but the server could not be told: ")));
    // The user is gone locally despite the failed call.
    EXPECT_FALSE(client.currentUser().has_value());
    EXPECT_FALSE(view->showsSignedInAccount());
}
