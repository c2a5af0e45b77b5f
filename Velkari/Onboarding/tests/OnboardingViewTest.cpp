// The first-run flow over a scripted authentication client and an on-disk store: each step's texts and buttons,
// the wait for the REST client, the reconnect step's cards and folder choices, and joining the confirmed projects.
#include "OnboardingView.h"

#include "Engine.h"
#include "EventLoopWait.h"
#include "FakeAuthClient.h"
#include "FakeFolderPicker.h"
#include "Icons.h"
#include "LoginView.h"
#include "OnboardingReconnectStep.h"
#include "OnboardingSteps.h"
#include "Project.h"
#include "ProjectFileCoordinator.h"
#include "ProjectManager.h"
#include "SyncManager.h"

#include <AccessibleNames.h>
#include <ControlInput.h>
#include <WidgetLookup.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::test;

namespace {

// Non-empty texts of every QLabel under the widget, in findChildren order.
QStringList labelTexts(const QWidget *widget)
{
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts;
}

// The owner id "user_ada" matches Ada's record below; the role defaults to "owner".
ServerProject serverProject(const QString &id, const QString &name, const QString &role = QStringLiteral("owner"))
{
    return ServerProject{id, name, QStringLiteral("user_ada"), role, std::nullopt, std::nullopt};
}

// An empty relative path gives the home directory itself.
QString home(const QString &relative = {})
{
    return relative.isEmpty() ? QDir::homePath() : QDir::homePath() + QLatin1Char('/') + relative;
}

// The id "user_ada" is the one the reconnect log prints as userId.
const AuthUserRecord ada =
    userRecord(QStringLiteral("user_ada"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"));

// The services of one installation: a store on disk, the scripted client, and a folder picker that answers for
// the person.
struct Installation {
    QTemporaryDir dir;
    FakeAuthClient client;
    Engine engine{&client};
    FakeFolderPicker picker;

    // Settings are cleared before the store opens, so a default sync folder stored by an earlier
    // test cannot change the proposed folders.
    Installation()
    {
        QSettings().clear();
        engine.openStore(dir.filePath(QStringLiteral("store.sqlite")));
        engine.wire();
    }
    ~Installation()
    {
        // shutdown runs in the destructor body, before any member is destroyed.
        engine.shutdown();
        QSettings().clear();
    }
    // Replaces the engine's folder picker with the scripted one, so every folder panel is answered
    // from picker.answers.
    Services services()
    {
        Services services = engine.services();
        services.folderPicker = &picker;
        return services;
    }
};

class OnboardingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Creates the usual folders under the home directory that the reconnect step searches.
        for (const char *folder : {"Downloads", "Documents", "Desktop", "Sync"})
            QDir().mkpath(home(QString::fromLatin1(folder)));
    }
    void TearDown() override
    {
        // The view is destroyed before the folders it showed are removed.
        view.reset();
        for (const char *folder : {"Downloads", "Documents", "Desktop", "Sync", ".ssh", "Elsewhere"})
            QDir(home(QString::fromLatin1(folder))).removeRecursively();
    }

    // The first callback records "completed" and the second "onComplete", so calls shows both the
    // order and the number of finishes.
    void makeView()
    {
        view = std::make_unique<OnboardingView>(
            app.services(), [this] { calls << QStringLiteral("completed"); },
            [this] { calls << QStringLiteral("onComplete"); });
        view->resize(900, 760);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    Installation app;
    std::unique_ptr<OnboardingView> view;
    QStringList calls;
};

} // namespace

TEST_F(OnboardingTest, WelcomeSignInAndCompletionStepsShowTheirTextsAndLeadOn)
{
    makeView();
    ASSERT_EQ(view->currentStep(), OnboardingView::Step::welcome);
    const QStringList welcome = labelTexts(view->stepWidget());
    for (const char *text : {"Welcome to Velkari", "Real-time file sync for creative collaboration.", "Sync any folder",
                             "Point at a project directory and it syncs with your team.", "Real-time collaboration",
                             "Changes merge automatically using CRDTs. No conflicts.", "Your files, your machine",
                             "Files live on disk. Use Cursor, Xcode, VS Code — any tool."})
        EXPECT_TRUE(welcome.contains(QString::fromUtf8(text))) << text;
    // The step's first child is capped at OnboardingWelcomeStep::maxWidth.
    EXPECT_LE(view->stepWidget()->findChild<QWidget *>()->maximumWidth(), OnboardingWelcomeStep::maxWidth);
    // The app's own icon, 96 points square, above the title.
    const QLabel *icon = nullptr;
    for (const QLabel *label : view->stepWidget()->findChildren<QLabel *>())
        if (label->accessibleName() == QStringLiteral("Velkari"))
            icon = label;
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), QSize(96, 96));
    // The expected image is rendered at the label's own device pixel ratio, so the comparison
    // holds on high-density screens too.
    EXPECT_EQ(icon->pixmap().toImage(), Icons::appIcon().pixmap(QSize(96, 96), icon->devicePixelRatioF()).toImage());
    // No symbol is read out by its name on any step: it has words a person needs, or none.
    EXPECT_TRUE(readsNoSymbolName(view.get()));

    QTest::mouseClick(button(view->stepWidget(), QStringLiteral("Get Started")), Qt::LeftButton);
    ASSERT_EQ(view->currentStep(), OnboardingView::Step::signIn);
    const auto *login = view->stepWidget()->findChild<LoginView *>();
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isEmbedded());
    EXPECT_TRUE(readsNoSymbolName(view.get()));

    // Skipping the sign-in goes straight to completion.
    QTest::mouseClick(button(view->stepWidget(), QStringLiteral("Skip for now")), Qt::LeftButton);
    ASSERT_EQ(view->currentStep(), OnboardingView::Step::completion);
    auto *completion = qobject_cast<OnboardingCompletionStep *>(view->stepWidget());
    ASSERT_NE(completion, nullptr);
    EXPECT_TRUE(readsNoSymbolName(view.get()));

    // The words follow whoever is signed in while the step is shown.
    const struct {
        std::optional<AuthUserRecord> user;
        const char *title;
        const char *subtitle;
    } cases[] = {
        {std::nullopt, "You're ready to go!", "You can sign in anytime from Settings to enable sync."},
        {ada, "You're all set!", "Your projects will sync across all your devices."},
        {std::nullopt, "You're ready to go!", "You can sign in anytime from Settings to enable sync."},
    };
    for (const auto &c : cases) {
        app.client.setUser(c.user);
        EXPECT_EQ(completion->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(completion->subtitle(), QString::fromUtf8(c.subtitle));
    }

    // Every press finishes again: the flag first, then the owner.
    QPushButton *open = button(completion, QStringLiteral("Open Velkari"));
    QTest::mouseClick(open, Qt::LeftButton);
    QTest::mouseClick(open, Qt::LeftButton);
    // Two presses give two complete pairs, each with "completed" before "onComplete".
    EXPECT_EQ(calls, (QStringList{"completed", "onComplete", "completed", "onComplete"}));
}

TEST_F(OnboardingTest, ASignInWithoutARestClientWaitsForOneAndOnlyThenGivesUp)
{
    // The static wait is shortened to 200 ms so that giving up falls well inside the 5000 ms poll,
    // and restored at the end.
    const auto savedWait = OnboardingView::apiClientWait;
    OnboardingView::apiClientWait = std::chrono::milliseconds(200);
    makeView();
    QTest::mouseClick(button(view->stepWidget(), QStringLiteral("Get Started")), Qt::LeftButton);
    // Signed in but with no REST client: the step stays on sign-in for the wait, then moves to
    // completion.
    app.client.setUser(ada);
    // Still waiting for the client the shell is about to make.
    EXPECT_EQ(view->currentStep(), OnboardingView::Step::signIn);
    EXPECT_TRUE(runEventsUntil([&] { return view->currentStep() == OnboardingView::Step::completion; }, 5000));
    OnboardingView::apiClientWait = savedWait;
}

TEST_F(OnboardingTest, TheReconnectCardsProposeSafeFreeFoldersAndSayFoundOrNew)
{
    // Film exists in the default folder, Score in Documents, and Sketches in both Desktop and
    // Downloads, where Downloads must win.
    QDir().mkpath(home(QStringLiteral("Sync/Film")));
    QDir().mkpath(home(QStringLiteral("Documents/Score")));
    QDir().mkpath(home(QStringLiteral("Desktop/Sketches")));
    QDir().mkpath(home(QStringLiteral("Downloads/Sketches")));
    QDir().mkpath(home(QStringLiteral(".ssh")));
    // The safe name comes from the same function the step uses, so the test checks only that it
    // stays under ~/Sync.
    const QString hostileName = ProjectManager::safeFolderName(QStringLiteral("../.ssh"), QStringLiteral("p-evil"));

    // Only the exact role "owner" shows "Owner": "member", "Owner" and an empty role all show
    // "Member".
    const QList<ServerProject> projects = {
        serverProject(QStringLiteral("p-film"), QStringLiteral("Film")),
        serverProject(QStringLiteral("p-score"), QStringLiteral("Score"), QStringLiteral("member")),
        serverProject(QStringLiteral("p-sketch"), QStringLiteral("Sketches"), QStringLiteral("Owner")),
        serverProject(QStringLiteral("p-new"), QStringLiteral("New One"), QString()),
        serverProject(QStringLiteral("p-evil"), QStringLiteral("../.ssh")),
        serverProject(QStringLiteral("p-film2"), QStringLiteral("Film")),
    };
    OnboardingReconnectStep step(app.services(), projects, home(QStringLiteral("Sync")), nullptr, nullptr);
    step.resize(700, 900);
    // Scanning is still pending after construction and done once the step has been shown and
    // exposed.
    EXPECT_TRUE(step.isScanning());
    step.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&step));
    EXPECT_FALSE(step.isScanning());
    EXPECT_EQ(step.headerText(), QStringLiteral("We found 6 projects on your account."));
    EXPECT_EQ(step.syncFolderText(), QStringLiteral("~/Sync"));

    // One entry per card in server order; "Use Default" appears only on cards whose folder was
    // found.
    const struct {
        const char *case_;
        QString folder;
        const char *role;
        bool useDefault;
    } expected[] = {
        {"found in the default folder", QStringLiteral("Found: ~/Sync/Film"), "Owner", true},
        {"found in Documents", QStringLiteral("Found: ~/Documents/Score"), "Member", true},
        {"Downloads before Desktop", QStringLiteral("Found: ~/Downloads/Sketches"), "Member", true},
        {"nowhere yet", QStringLiteral("New: ~/Sync/New One"), "Member", false},
        {"a hostile name stays inside the default folder", QStringLiteral("New: ~/Sync/") + hostileName, "Owner",
         false},
        {"the same name twice gets a numbered folder", QStringLiteral("New: ~/Sync/Film 2"), "Owner", false},
    };
    ASSERT_EQ(step.cards().size(), qsizetype(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        SCOPED_TRACE(expected[i].case_);
        const ProjectReconnectCard *card = step.cards().at(i);
        EXPECT_EQ(card->folderText(), expected[i].folder);
        EXPECT_TRUE(labelTexts(card).contains(QString::fromLatin1(expected[i].role)));
        EXPECT_EQ(card->useDefaultButton() != nullptr, expected[i].useDefault);
        // Every card starts selected.
        EXPECT_TRUE(card->checkBox()->isChecked());
    }
    EXPECT_TRUE(step.confirmButton()->isEnabled());
    EXPECT_TRUE(readsNoSymbolName(&step)) << "no symbol is read out by its name";

    // One project takes the singular "project".
    OnboardingReconnectStep single(app.services(), {projects.first()}, home(QStringLiteral("Sync")), nullptr, nullptr);
    EXPECT_EQ(single.headerText(), QStringLiteral("We found 1 project on your account."));
}

TEST_F(OnboardingTest, TheCardsAndTheSyncFolderRowChangeTheRows)
{
    QDir().mkpath(home(QStringLiteral("Sync/Film")));
    QDir().mkpath(home(QStringLiteral("Elsewhere/Chosen")));
    // Collects whatever the step hands to its continue callback; it stays empty because nothing is
    // confirmed in this test.
    QList<QList<ReconnectProject>> continued;
    OnboardingReconnectStep step(
        app.services(),
        {serverProject(QStringLiteral("p-film"), QStringLiteral("Film")),
         serverProject(QStringLiteral("p-score"), QStringLiteral("Score"))},
        home(QStringLiteral("Sync")), [&](QList<ReconnectProject> rows) { continued << rows; }, nullptr);
    step.resize(700, 700);
    step.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&step));

    // A card's own folder: an existing one is found, and "Use Default" goes back to a new one in the default.
    app.picker.answers = {home(QStringLiteral("Elsewhere/Chosen"))};
    QTest::mouseClick(step.cards().at(1)->changeButton(), Qt::LeftButton);
    ASSERT_EQ(app.picker.folderRequests.size(), 1);
    EXPECT_EQ(app.picker.folderRequests.last().title, QStringLiteral("Choose Folder for \"Score\""));
    EXPECT_EQ(step.cards().at(1)->folderText(), QStringLiteral("Found: ~/Elsewhere/Chosen"));
    ASSERT_NE(step.cards().at(1)->useDefaultButton(), nullptr);
    QTest::mouseClick(step.cards().at(1)->useDefaultButton(), Qt::LeftButton);
    EXPECT_EQ(step.cards().at(1)->folderText(), QStringLiteral("New: ~/Sync/Score"));
    EXPECT_EQ(step.cards().at(1)->useDefaultButton(), nullptr);

    // A folder another row already uses is refused, and nothing can be confirmed until it is mended.
    app.picker.answers = {home(QStringLiteral("Sync/Film"))};
    QTest::mouseClick(step.cards().at(1)->changeButton(), Qt::LeftButton);
    EXPECT_EQ(step.cards().at(1)->folderText(), QStringLiteral("New: ~/Sync/Score"));
    EXPECT_EQ(step.cards().at(1)->problemText(), QStringLiteral("This folder is also chosen for \"Film\"."));
    EXPECT_FALSE(step.confirmButton()->isEnabled());
    // A folder that does not exist yet is offered as a new one.
    app.picker.answers = {home(QStringLiteral("Elsewhere/Score here"))};
    QTest::mouseClick(step.cards().at(1)->changeButton(), Qt::LeftButton);
    EXPECT_EQ(step.cards().at(1)->folderText(), QStringLiteral("New: ~/Elsewhere/Score here"));
    EXPECT_TRUE(step.cards().at(1)->problemText().isEmpty());
    EXPECT_TRUE(step.confirmButton()->isEnabled());
    // The queued answer was used up, so this press gets no folder.
    QTest::mouseClick(step.cards().at(1)->changeButton(), Qt::LeftButton);
    app.picker.answers = {home(QStringLiteral("Sync/Score"))};
    // Choosing the folder the default would give, ~/Sync/Score, makes the row new again, so it
    // moves with the default below.
    QTest::mouseClick(step.cards().at(1)->changeButton(), Qt::LeftButton);

    // A new default folder moves the new rows and is stored; a found row keeps its folder; a cancel changes nothing.
    const QString before = step.currentDefaultFolder();
    QTest::mouseClick(button(&step, QStringLiteral("Change")), Qt::LeftButton);
    EXPECT_EQ(step.currentDefaultFolder(), before);
    app.picker.answers = {home(QStringLiteral("Elsewhere"))};
    QTest::mouseClick(button(&step, QStringLiteral("Change")), Qt::LeftButton);
    EXPECT_EQ(app.picker.folderRequests.last().title, QStringLiteral("Choose Default Sync Folder"));
    EXPECT_EQ(step.syncFolderText(), QStringLiteral("~/Elsewhere"));
    EXPECT_EQ(step.cards().at(0)->folderText(), QStringLiteral("Found: ~/Sync/Film"));
    EXPECT_EQ(step.cards().at(1)->folderText(), QStringLiteral("New: ~/Elsewhere/Score"));
    // The new default is also stored in the project manager.
    EXPECT_EQ(app.engine.projectManager().defaultSyncFolderURL().toLocalFile(), home(QStringLiteral("Elsewhere")));

    // Deselecting every card dims them and leaves nothing to confirm.
    for (int i = 0; i < 2; ++i)
        QTest::mouseClick(step.cards().at(i)->checkBox(), Qt::LeftButton, {},
                          QPoint(4, step.cards().at(i)->checkBox()->height() / 2));
    EXPECT_FALSE(step.confirmButton()->isEnabled());
    for (const ProjectReconnectCard *card : step.cards()) {
        const auto *effect = qobject_cast<QGraphicsOpacityEffect *>(card->graphicsEffect());
        ASSERT_NE(effect, nullptr);
        // A deselected card is drawn at half opacity.
        EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
    }
    EXPECT_TRUE(continued.isEmpty());
}

TEST_F(OnboardingTest, ACardsCheckBoxAnswersThePointerTheKeysAndAScreenReaderAndStaysInPlace)
{
    OnboardingReconnectStep step(
        app.services(),
        {serverProject(QStringLiteral("p-film"), QStringLiteral("Film")),
         serverProject(QStringLiteral("p-score"), QStringLiteral("Score"))},
        home(QStringLiteral("Sync")), [](QList<ReconnectProject>) {}, nullptr);
    step.resize(700, 700);
    step.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&step));
    // Each input must untick the box and tick it again on the same widget, with the other row
    // keeping confirm enabled throughout.
    for (const Input input : allInputs) {
        SCOPED_TRACE(inputName(input));
        QCheckBox *box = step.cards().at(0)->checkBox();
        ASSERT_TRUE(box->isChecked());
        press(box, input);
        EXPECT_FALSE(step.projects().at(0).isSelected);
        EXPECT_FALSE(box->isChecked());
        EXPECT_TRUE(step.confirmButton()->isEnabled()) << "the other row is still selected";
        // The box just used is still the card's, so the same key or action ticks it again.
        ASSERT_EQ(step.cards().at(0)->checkBox(), box);
        press(box, input);
        EXPECT_TRUE(step.projects().at(0).isSelected);
        EXPECT_TRUE(box->isChecked());
        EXPECT_EQ(step.cards().at(0)->graphicsEffect(), nullptr) << "a selected card is not dimmed";
    }
    // Deselecting both rows, by key and by accessible action, leaves nothing to confirm.
    press(step.cards().at(0)->checkBox(), Input::keyboard);
    press(step.cards().at(1)->checkBox(), Input::accessibleAction);
    EXPECT_FALSE(step.confirmButton()->isEnabled()) << "nothing left to confirm";
}

TEST_F(OnboardingTest, AParentThatCannotBeUsedAsksForAnotherPlaceBeforeConfirming)
{
    // A regular file where the default folder's parent should be: nothing can be made under it.
    QFile blocker(home(QStringLiteral("Elsewhere")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QDir().mkpath(home(QStringLiteral("Sync/Granted")));
    // The default folder lies under ~/Elsewhere, which is a regular file, so neither row's folder
    // can be made.
    const QString unusable = home(QStringLiteral("Elsewhere/Sync"));
    QList<QList<ReconnectProject>> continued;
    OnboardingReconnectStep step(
        app.services(),
        {serverProject(QStringLiteral("p-a"), QStringLiteral("Alpha")),
         serverProject(QStringLiteral("p-b"), QStringLiteral("Beta"))},
        unusable, [&](QList<ReconnectProject> rows) { continued << rows; }, nullptr);
    step.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&step));

    // Cancelled: one panel for the shared parent, and the step stays as it was.
    QTest::mouseClick(step.confirmButton(), Qt::LeftButton);
    ASSERT_EQ(app.picker.folderRequests.size(), 1);
    const FolderPanelOptions &asked = app.picker.folderRequests.first();
    // Both rows share one parent, so a single panel is shown; it names the folder's last component
    // and starts in its parent.
    EXPECT_EQ(asked.title, QStringLiteral("Grant Folder Access"));
    EXPECT_EQ(asked.message, QStringLiteral("Select \"Sync\" to grant Velkari access to your project files."));
    EXPECT_EQ(asked.prompt, QStringLiteral("Grant Access"));
    EXPECT_EQ(asked.startDirectory, home(QStringLiteral("Elsewhere")));
    EXPECT_TRUE(continued.isEmpty());

    // The folder asked for, chosen as it is, is still unusable: the dialog says why and waits for another place.
    // There every selected row moves under its own name, and the rows are handed over.
    app.picker.answers = {unusable, home(QStringLiteral("Sync/Granted"))};
    QTest::mouseClick(step.confirmButton(), Qt::LeftButton);
    EXPECT_EQ(app.picker.refusals,
              QList<QString>{QStringLiteral("\"%1\" is a file, not a folder.").arg(home(QStringLiteral("Elsewhere")))});
    ASSERT_EQ(continued.size(), 1);
    ASSERT_EQ(continued.first().size(), 2);
    EXPECT_EQ(continued.first().at(0).resolution.path, home(QStringLiteral("Sync/Granted/Alpha")));
    EXPECT_EQ(continued.first().at(1).resolution.path, home(QStringLiteral("Sync/Granted/Beta")));
    // Removes the blocking file, which TearDown would not remove as a file.
    QFile::remove(home(QStringLiteral("Elsewhere")));
}

TEST_F(OnboardingTest, ConfirmedProjectsAreJoinedWithTheirServerRoleWatchedAndSynced)
{
    // Film's folder can be created, but Bad and Worse lie under the file ~/Elsewhere, so exactly
    // those two fail.
    makeView();
    // Signed in on the welcome step: nothing is fetched, the rows below are what the person confirmed.
    app.client.setUser(ada);
    app.engine.recordSignIn(VelkariUser::fromRecord(ada));
    QFile blocker(home(QStringLiteral("Elsewhere")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const QList<ReconnectProject> rows = {
        {serverProject(QStringLiteral("p-film"), QStringLiteral("Film"), QStringLiteral("owner")),
         {ProjectResolution::createNew, home(QStringLiteral("Sync/Film"))},
         true},
        {serverProject(QStringLiteral("p-bad"), QStringLiteral("Bad"), QStringLiteral("member")),
         {ProjectResolution::createNew, home(QStringLiteral("Elsewhere/Bad"))},
         true},
        {serverProject(QStringLiteral("p-worse"), QStringLiteral("Worse"), QStringLiteral("member")),
         {ProjectResolution::createNew, home(QStringLiteral("Elsewhere/Worse"))},
         true},
    };
    testing::internal::CaptureStdout();
    // Called directly with the confirmed rows, without going through the reconnect step.
    view->processReconnect(rows);
    const QString printed = QString::fromStdString(testing::internal::GetCapturedStdout());

    Project *film = nullptr;
    for (Project *project : app.engine.projectManager().allProjects())
        if (project->roomID() == QLatin1String("p-film"))
            film = project;
    ASSERT_NE(film, nullptr);
    EXPECT_EQ(film->role(), QStringLiteral("owner")) << "the server's role, not the joiner's default";
    EXPECT_TRUE(QDir(home(QStringLiteral("Sync/Film"))).exists());
    // Exactly one sync service is registered under Film's id.
    EXPECT_EQ(app.engine.syncManager().services().count(film->id()), 1u);
    // The file manager for the project appears after the call returns, so it is polled.
    EXPECT_TRUE(runEventsUntil([&] { return app.engine.fileCoordinator().fileManager(film->id()) != nullptr; }, 5000));

    const QStringList lines = printed.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Seven lines in all, with Bad's failure at index 3 and the summary last.
    ASSERT_EQ(lines.size(), 7) << printed.toStdString();
    EXPECT_EQ(lines.at(0), QStringLiteral("🔄 [Reconnect] Processing \"Film\" → ") + home(QStringLiteral("Sync/Film")));
    // The printed id is the project's UUID in upper case without braces.
    EXPECT_EQ(lines.at(1), QStringLiteral("✅ [Reconnect] \"Film\" ready (id=%1, userId=user_ada)")
                               .arg(film->id().toString(QUuid::WithoutBraces).toUpper()));
    EXPECT_TRUE(lines.at(3).startsWith(QStringLiteral("❌ [Reconnect] Failed to reconnect \"Bad\": ")));
    EXPECT_EQ(lines.at(6), QStringLiteral("📊 [Reconnect] Done: 1 succeeded, 2 failed"));

    // Failures are listed by name in row order and shown in one alert; pressing OK clears the
    // list.
    EXPECT_EQ(view->reconnectFailures(), (QStringList{"Bad", "Worse"}));
    ASSERT_NE(view->failureAlert(), nullptr);
    EXPECT_EQ(view->failureAlert()->windowTitle(), QStringLiteral("Some Projects Failed"));
    EXPECT_EQ(view->failureAlert()->text(),
              QStringLiteral("Could not reconnect: Bad, Worse. You can add them manually from the main window."));
    QTest::mouseClick(button(view->failureAlert(), QStringLiteral("OK")), Qt::LeftButton);
    EXPECT_TRUE(view->reconnectFailures().isEmpty());
    QFile::remove(home(QStringLiteral("Elsewhere")));
}

TEST_F(OnboardingTest, WithoutAProjectStoreNothingIsJoinedAndTheAlertSaysWhy)
{
    Services services = app.services();
    // Without a project store, the call prints one warning, records a single internal-error text
    // in place of any project names, and creates no folder.
    services.projectManager = nullptr;
    OnboardingView flow(services, nullptr, nullptr);
    testing::internal::CaptureStdout();
    flow.processReconnect({{serverProject(QStringLiteral("p-film"), QStringLiteral("Film")),
                            {ProjectResolution::createNew, home(QStringLiteral("Sync/Film"))},
                            true}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "⚠️ [Reconnect] projectManager is nil — cannot create projects\n");
    EXPECT_EQ(flow.reconnectFailures(), QStringList{"Internal error: project manager not available"});
    EXPECT_FALSE(QDir(home(QStringLiteral("Sync/Film"))).exists());
}
