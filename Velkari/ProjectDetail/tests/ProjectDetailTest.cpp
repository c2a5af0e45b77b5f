// The project detail on the offscreen platform over a temporary store and real folders: what it shows for a
// project and its room, the collaborators drawn from presence, the copy and invite actions, relinking a folder, and
// removing a collaborator against the local server.
#include "CollaboratorEntries.h"
#include "CollaboratorsCard.h"
#include "CopyConfirmation.h"
#include "InviteSheet.h"
#include "MainContentView.h"
#include "ProjectDetailView.h"
#include "SyncTestSupport.h"

#include <WindowServicesFixture.h>

#include <AccessibleNames.h>
#include <AppConfig.h>
#include <CloseButton.h>
#include <ConnectionStatusBadge.h>
#include <ControlInput.h>
#include <DestructiveKeys.h>
#include <FakeFolderPicker.h>
#include <InviteLink.h>
#include <ProjectFileManager.h>
#include <RemoveProjectSheet.h>
#include <TextFields.h>
#include <Theme.h>
#include <VelkariAPIClient.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

using namespace velkari;
using velkari::test::expectReturnCancels;
using velkari::testing::deadServer;
using velkari::testing::waitUntil;
using Entry = CollaboratorEntries::Entry;

namespace {

// Builds a peer as the room would report it, with initials taken from the name. Leaving lastEditAt
// empty gives a peer that never edited, and the lists below read such a peer as "connected" rather
// than "active".
PresencePeer makePeer(quint32 clientID, const QString &name, std::optional<QString> userID,
                      std::optional<QDateTime> lastEditAt = std::nullopt)
{
    PresencePeer peer;
    peer.clientID = clientID;
    peer.displayName = name;
    peer.initials = initialsOf(name);
    peer.userID = std::move(userID);
    peer.lastEditAt = std::move(lastEditAt);
    return peer;
}

// What one row says, for comparing whole lists at once.
QString describe(const Entry &entry, const QDateTime &now)
{
    // Indexed by the presence's integer value, so these words follow the enum's values in
    // declaration order. The expected lists in the tests are written in them.
    static const char *const presences[] = {"active", "connected", "offline"};
    // Only the detail part of the status line is used, such as "Edited 2 min ago" or "Last seen 2
    // hr ago". When it is empty, no space is appended.
    const auto line = CollaboratorEntries::statusLine(entry.presence, entry.editedAt, entry.lastSeenAt, now);
    // A row reads name, presence word, optional detail, and a trailing "x" when it can be removed.
    // Grace's row below, matched to a peer that edited 125 seconds before now, becomes "Grace
    // active Edited 2 min ago x".
    QString text = entry.name + QStringLiteral(" ") + QLatin1String(presences[int(entry.presence)]);
    if (!line.detail.isEmpty())
        text += QStringLiteral(" ") + line.detail;
    if (entry.removable)
        text += QStringLiteral(" x");
    return text;
}

// Keeps the entries' order, so comparing two of these lists also checks the order in which the
// rows come.
QStringList describe(const QList<Entry> &entries, const QDateTime &now)
{
    QStringList texts;
    for (const Entry &entry : entries)
        texts << describe(entry, now);
    return texts;
}

// Fixture for tests that put a whole page on screen. It supplies the services, the world of
// projects and folders, the folder picker, the local server and the REST client slot that the
// tests use.
class Detail : public test::WindowServicesFixture
{
protected:
    Detail() : WindowServicesFixture(QStringLiteral("Ada"), false) {}

    // The view is given only the project's id and finds the record through the services itself.
    // That is why removing the record, or signing in as someone else, turns a shown page into
    // "Project Not Found". Showing it matters because the page's clock timer starts only once it
    // is shown.
    std::unique_ptr<ProjectDetailView> show(Project *project)
    {
        auto view = std::make_unique<ProjectDetailView>(services, nullptr, project->id());
        view->resize(760, 900);
        view->show();
        return view;
    }

    // A project of the signed-in person in a room of the test's server, with sync off until the page turns it on.
    Project *liveProject()
    {
        // The server must run before the project is made, since the project takes the server's
        // websocket address.
        startServer();
        Project *project = world.addProject(QStringLiteral("Live"), server.wsUrl(), {{"notes.txt", "hello"}});
        // The page does not find a project owned by anyone but the signed-in person, so the owner
        // is set to the current user.
        project->setUserId(world.auth.currentUser()->id);
        // Off, so that each test decides when the room connects, through the switch or through
        // startSync.
        project->setAutoSyncEnabled(false);
        return project;
    }
};

} // namespace

TEST(CollaboratorEntries, ListsTheUserTheRecordsAndTheUnmatchedPeersInTheirOrder)
{
    // A fixed moment, so every relative time below is computed against the same now; for example,
    // 7200 seconds before it reads "2 hr ago".
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    // Parent of every record made in this test, so they are all freed when it ends.
    QObject owner;
    // The second argument is what a record is matched on against the user. "Me By Mail" carries
    // the user's address and "Me By Id" the user's id, and both are folded into the user's own row
    // rather than listed.
    const auto record = [&](const QString &name, std::optional<QString> email, bool connected = false,
                            std::optional<QDateTime> lastSeen = std::nullopt) {
        auto *c = new Collaborator(name, std::move(email), &owner);
        c->setIsConnected(connected);
        c->setLastSeenAt(lastSeen);
        return c;
    };
    const VelkariUser ada = velkari::testing::makeUser(QStringLiteral("user_ada"), QStringLiteral("ada@example.com"),
                                                       QStringLiteral("Ada Lovelace"));

    // Nobody signed in, nothing known: an empty list (the card shows its empty state).
    CollaboratorEntries::Sources sources;
    sources.now = now;
    EXPECT_TRUE(CollaboratorEntries::entries(sources).isEmpty());

    // Signed in: the own row alone, "Online" only while the room is connected.
    sources.user = ada;
    EXPECT_EQ(describe(CollaboratorEntries::entries(sources), now), QStringList{"Ada Lovelace offline"});
    // ownConnected stays true for the rest of this test, including the signed-out case at the end.
    sources.ownConnected = true;
    EXPECT_EQ(describe(CollaboratorEntries::entries(sources), now), QStringList{"Ada Lovelace connected"});

    // Records come first, in the order given here. "Ada Lovelace" has no id, so matching the
    // user's display name alone does not fold it into the own row. It is listed as an offline
    // record and, lacking an id, is removable by the owner.
    sources.records = {
        record(QStringLiteral("Me By Mail"), QStringLiteral("ada@example.com")),
        record(QStringLiteral("Me By Id"), QStringLiteral("user_ada")),
        record(QStringLiteral("Ada Lovelace"), std::nullopt),
        record(QStringLiteral("Grace"), QStringLiteral("user_grace")),
        record(QStringLiteral("Linus"), QStringLiteral("user_linus"), true),
        record(QStringLiteral("Ken"), QStringLiteral("user_ken"), false, now.addSecs(-7200)),
        record(QStringLiteral("Dennis"), QStringLiteral("user_dennis")),
    };
    // Peers that match no record follow the records in this list's order, not in client id order.
    // Yan edited 899 seconds ago and is still active ("14 min"); Xu, at exactly 900, is only
    // connected. "Removed" is left out through the removed set, and "Ada elsewhere" because its
    // user id is the signed-in user's.
    sources.peers = {
        makePeer(7, QStringLiteral("Zed"), QStringLiteral("user_zed"), now.addSecs(-10)),
        // Matches Grace by name only: her row shows this peer's presence and edit time.
        makePeer(3, QStringLiteral("Grace"), QStringLiteral("user_other"), now.addSecs(-125)),
        makePeer(9, QStringLiteral("Yan"), QStringLiteral("user_yan"), now.addSecs(-899)),
        makePeer(4, QStringLiteral("Xu"), QStringLiteral("user_xu"), now.addSecs(-900)),
        makePeer(5, QStringLiteral("Wim"), std::nullopt),
        makePeer(6, QStringLiteral("Removed"), QStringLiteral("user_gone")),
        makePeer(8, QStringLiteral("Ada elsewhere"), QStringLiteral("user_ada")),
    };
    // Ids listed here are dropped from the peers, as for members already removed from the project.
    sources.removed = {QStringLiteral("user_gone")};
    sources.isOwner = true;
    sources.canReachServer = true;
    // Every row with a user id shows "x" here, because the owner can reach the server. Wim, a peer
    // without an id, never does.
    EXPECT_EQ(describe(CollaboratorEntries::entries(sources), now),
              (QStringList{"Ada Lovelace connected", "Ada Lovelace offline x", "Grace active Edited 2 min ago x",
                           "Linus connected x", "Ken offline Last seen 2 hr ago x", "Dennis offline x",
                           "Zed active Edited 10 sec ago x", "Yan active Edited 14 min ago x", "Xu connected x",
                           "Wim connected"}))
        << "idle from 900 seconds on; a peer without a user id can never be removed, a record without one that left "
           "can";

    // Removal needs the owner, and a REST client for anyone the server knows; a record without a user id whose person
    // is gone exists only here, and its owner removes it here.
    for (const auto &[isOwner, canReachServer] : {std::pair{false, true}, std::pair{true, false}}) {
        // The expected flag short-circuits on the kind, so entry.record is only read for
        // collaborator rows. A non-owner removes nobody; an owner without a server removes only
        // records with no id, which here is the "Ada Lovelace" record.
        sources.isOwner = isOwner;
        sources.canReachServer = canReachServer;
        for (const Entry &entry : CollaboratorEntries::entries(sources))
            EXPECT_EQ(entry.removable, isOwner && entry.kind == Entry::Kind::collaborator && !entry.record->email())
                << entry.name.toStdString();
    }
    // One without a user id whose person is still in the room would come straight back.
    sources.isOwner = true;
    // The peer Wim, also without an id, matches this record by name, so his row becomes the
    // record's kind. The loop above left canReachServer false, and isOwner has just been set back
    // to true.
    sources.records.append(record(QStringLiteral("Wim"), std::nullopt));
    for (const Entry &entry : CollaboratorEntries::entries(sources))
        if (entry.name == QStringLiteral("Wim")) {
            EXPECT_EQ(entry.kind, Entry::Kind::collaborator);
            EXPECT_FALSE(entry.removable);
        }

    // Signed out, a peer without a user id counts as the (absent) user and is left out.
    sources.user.reset();
    sources.records.clear();
    sources.peers = {makePeer(5, QStringLiteral("Wim"), std::nullopt), makePeer(2, QStringLiteral("Eve"), "user_eve")};
    EXPECT_EQ(describe(CollaboratorEntries::entries(sources), now), QStringList{"Eve connected"});

    const struct {
        const char *username;
        std::optional<QString> displayName;
        const char *initials;
    } initials[] = {
        {"ada@example.com", QStringLiteral("Ada Lovelace"), "AL"},
        {"ada@example.com", QStringLiteral("  ada   byron king "), "AB"},
        {"ada@example.com", QStringLiteral("élodie"), "ÉL"},
        {"ada@example.com", QStringLiteral("Z"), "Z"},
        {"ada@example.com", std::nullopt, "AD"},
    };
    for (const auto &c : initials) {
        // Each case starts from the same user and changes only the two name fields, so the id and
        // the email play no part in the result.
        VelkariUser user = ada;
        user.username = QString::fromUtf8(c.username);
        user.displayName = c.displayName;
        EXPECT_EQ(CollaboratorEntries::ownInitials(user), QString::fromUtf8(c.initials));
    }
}

// Presence comes from the room: while this application is not connected to it (the server is gone, or its sync is
// off), neither a record's connected flag nor the last peers heard make anybody present.
TEST(CollaboratorEntries, NobodyIsPresentWhileTheOwnConnectionIsDown)
{
    // The same fixed now as the test above, so 10 seconds reads "10 sec ago" and 7200 seconds
    // reads "2 hr ago".
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    QObject owner;
    const auto record = [&](const QString &name, bool connected, std::optional<QDateTime> lastSeen) {
        // Records get "user_" plus the lowercased name as their second argument, so Grace's record
        // and the peer announcing "user_grace" match by id here.
        auto *c = new Collaborator(name, QStringLiteral("user_") + name.toLower(), &owner);
        c->setIsConnected(connected);
        c->setLastSeenAt(lastSeen);
        return c;
    };
    CollaboratorEntries::Sources sources;
    sources.now = now;
    sources.user = velkari::testing::makeUser(QStringLiteral("user_ada"), QStringLiteral("ada@example.com"),
                                              QStringLiteral("Ada Lovelace"));
    // Linus is flagged connected without a last-seen time, Grace is flagged connected with one,
    // and Ken is offline with one. Together they show which source each row's words come from as
    // the own connection changes.
    sources.records = {record(QStringLiteral("Linus"), true, std::nullopt),
                       record(QStringLiteral("Grace"), true, now.addSecs(-7200)),
                       record(QStringLiteral("Ken"), false, now.addSecs(-7200))};
    sources.peers = {makePeer(3, QStringLiteral("Grace"), QStringLiteral("user_grace"), now.addSecs(-10)),
                     makePeer(7, QStringLiteral("Zed"), QStringLiteral("user_zed"))};

    // While connected, Grace's row takes the peer's edit time, and Zed, a peer without edits,
    // reads "connected". While disconnected, the records' flags are ignored: Grace falls back to
    // her record's last-seen time, Linus has no detail to show, and Zed is dropped because no
    // peers are listed.
    const struct {
        bool ownConnected;
        QStringList rows;
    } cases[] = {
        {true,
         {"Ada Lovelace connected", "Linus connected", "Grace active Edited 10 sec ago",
          "Ken offline Last seen 2 hr ago", "Zed connected"}},
        {false,
         {"Ada Lovelace offline", "Linus offline", "Grace offline Last seen 2 hr ago",
          "Ken offline Last seen 2 hr ago"}},
    };
    for (const auto &c : cases) {
        sources.ownConnected = c.ownConnected;
        EXPECT_EQ(describe(CollaboratorEntries::entries(sources), now), c.rows) << "connected: " << c.ownConnected;
    }
}

TEST(CopyConfirmation, ConfirmsForTwoSecondsAfterTheFirstOfTwoCopies)
{
    // A clock the test moves: resets run when their moment is reached.
    qint64 clockMs = 0;
    // Resets waiting to run, each paired with the clock time at which it is due.
    std::vector<std::pair<qint64, std::function<void()>>> pending;
    // Runs every reset that is due by the new time, in the order scheduled. Each is moved out and
    // erased before it runs, and later ones stay pending.
    const auto advanceTo = [&](qint64 ms) {
        clockMs = ms;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->first <= clockMs) {
                auto action = std::move(it->second);
                it = pending.erase(it);
                action();
            } else {
                ++it;
            }
        }
    };
    CopyConfirmation confirmation;
    // Resets are queued on the test's clock, due msecs after the current time; the context object
    // passed in is not used here.
    confirmation.scheduler = [&](int msecs, QObject *, std::function<void()> action) {
        pending.emplace_back(clockMs + msecs, std::move(action));
    };

    // Set first, so the check below shows that the copy replaced the clipboard.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    confirmation.copy(QStringLiteral("first"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first"));
    EXPECT_TRUE(confirmation.isConfirming());
    // The copy at 0 queues a reset for 2000, the copy at 1000 one for 3000, and the copy at 2000
    // one for 4000. Each reset ends whatever confirmation is showing, so the third copy is
    // confirmed for only 1000 ms.
    advanceTo(1000);
    confirmation.copy(QStringLiteral("second"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("second"));
    advanceTo(1999);
    EXPECT_TRUE(confirmation.isConfirming());
    advanceTo(2000);
    EXPECT_FALSE(confirmation.isConfirming()) << "the second copy does not postpone the first reset";
    confirmation.copy(QStringLiteral("third"));
    advanceTo(3000);
    EXPECT_FALSE(confirmation.isConfirming()) << "the second copy's reset ends the third's confirmation early";
    advanceTo(4000);
    EXPECT_FALSE(confirmation.isConfirming());
    // All three resets ran, and none is left queued.
    EXPECT_TRUE(pending.empty());
}

TEST_F(Detail, ALongNameWrapsOntoMoreLinesInsteadOfBeingCut)
{
    // Two shapes of long name: many short words, and one 90-letter word with no place to break.
    const QString words =
        QStringLiteral("Quarterly review of the northern region's marketing campaign assets for 2026");
    const QString oneWord = QString(90, QLatin1Char('W'));
    for (const QString &name : {words, oneWord}) {
        SCOPED_TRACE(name.toStdString());
        auto view = show(world.addProject(name, deadServer));
        QCoreApplication::processEvents();
        // The title is the bold label holding the whole name; if several qualify, the last match
        // wins.
        const QLabel *title = nullptr;
        for (const QLabel *label : view->findChildren<QLabel *>())
            if (label->text() == name && label->font().bold())
                title = label;
        ASSERT_NE(title, nullptr);
        // A height of at least two lines means the name wrapped instead of being cut. Its right
        // edge, mapped into the view, must not pass the view's width.
        EXPECT_GE(title->height(), 2 * title->fontMetrics().height());
        EXPECT_LE(title->mapTo(view.get(), QPoint(title->width(), 0)).x(), view->width());
        EXPECT_EQ(view->headerName(), name);
    }
}

TEST_F(Detail, TheStatusComesInOverAThirdOfASecondWhenTheHealthChanges)
{
    Project *project = world.addProject(QStringLiteral("Site"), deadServer);
    auto view = show(project);
    // Looks for a property animation parented to the label that shows the status text, and returns
    // null when no such animation is alive.
    const auto fading = [&]() -> QPropertyAnimation * {
        for (QPropertyAnimation *animation : view->findChildren<QPropertyAnimation *>()) {
            const auto *label = qobject_cast<QLabel *>(animation->parent());
            if (label && label->text() == view->figureText(ProjectDetailView::Figure::status))
                return animation;
        }
        return nullptr;
    };
    EXPECT_EQ(fading(), nullptr) << "the first value is simply shown";

    // Starting a sync pass changes the health to Syncing, which starts the fade on the status
    // label.
    world.sync.markSyncStarted(project->id());
    ASSERT_TRUE(
        waitUntil([&] { return view->figureText(ProjectDetailView::Figure::status) == QStringLiteral("Syncing..."); }));
    QPropertyAnimation *animation = fading();
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->duration(), 300);
    EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::InOutQuad);
    // The animation leaves the view's children once it has run its 300 ms.
    EXPECT_TRUE(waitUntil([&] { return fading() == nullptr; }));
    // Ends the pass so the project is left idle.
    world.sync.markSyncEnded(project->id());
}

TEST_F(Detail, ShowsItsProjectAndTurnsIntoNotFoundWhenItGoes)
{
    Project *project = world.addProject(QStringLiteral("Design Docs"), deadServer);
    // Chosen so that a thousands separator would show if the page added one.
    project->setFileCount(1234);
    project->setTotalSizeBytes(2500000);
    project->setAutoSyncEnabled(false);
    Project *other = world.addProject(QStringLiteral("Other"), deadServer);
    other->setRole(QStringLiteral("member"));

    auto view = show(project);
    EXPECT_TRUE(view->isProjectFound());
    EXPECT_EQ(view->title(), QStringLiteral("Design Docs"));
    EXPECT_EQ(view->headerName(), QStringLiteral("Design Docs"));
    EXPECT_EQ(view->headerPath(), project->folderPath());
    EXPECT_FALSE(view->folderBanner()->isVisible()) << "the bookmark resolves";
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::files), QStringLiteral("1234")) << "no grouping";
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::size), project->formattedSize());
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::lastEdited), QStringLiteral("No edits"));
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::status), QStringLiteral("Disconnected"));
    // A disconnected status uses the secondary colour of the view's own palette.
    EXPECT_EQ(view->statusColor(), Theme::color(SemanticColor::secondary, view->palette()));
    EXPECT_EQ(view->statusBadge()->status(), ConnectionStatus::disconnected());
    EXPECT_FALSE(view->syncSwitch()->isChecked());
    EXPECT_EQ(view->syncSwitch()->accessibleName(), QStringLiteral("Sync"));
    EXPECT_EQ(view->roomIDLabel()->text(), project->roomID());
    EXPECT_EQ(view->serverLabel()->text(), deadServer);
    // The project keeps its default role and is offered for deletion. "Other", given the role
    // "member", is offered for leaving instead.
    EXPECT_EQ(view->leaveOrDeleteButton()->text(), QStringLiteral("Delete Project"));
    EXPECT_EQ(view->collaboratorsCard()->copyButton()->accessibleName(), QStringLiteral("Copy Invite Link"));
    // No symbol is read out by its name: it has words a person needs, or none.
    EXPECT_TRUE(test::readsNoSymbolName(view.get()));

    // The copy button replaces the clipboard with exactly the room id.
    QGuiApplication::clipboard()->setText(QStringLiteral("old"));
    // Clicking replaces the clipboard text set just before.
    view->copyRoomIDButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), project->roomID());
    EXPECT_EQ(view->copyRoomIDButton()->accessibleName(), QStringLiteral("Copy Room ID"));

    // The page follows the record.
    project->setName(QStringLiteral("Renamed"));
    // The name and file count change on the record only; the page shows both without being made
    // again.
    project->setFileCount(0);
    EXPECT_EQ(view->headerName(), QStringLiteral("Renamed"));
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::files), QStringLiteral("0"));

    // The leave or delete button opens the removal sheet for the project's role.
    // It opens on Cancel, and Return cancels.
    view->leaveOrDeleteButton()->click();
    ASSERT_TRUE(view->removeSheet());
    // The sheet's title is built from the current name, so the rename above shows in it.
    EXPECT_EQ(view->removeSheet()->title(), RemoveProjectSheet::titleFor(QStringLiteral("Renamed"), true));
    EXPECT_TRUE(test::readsNoSymbolName(view->removeSheet()));
    // The helper presses Return on the sheet and checks that Cancel, not "Delete Project", is the
    // button taken. The project must still exist afterwards.
    expectReturnCancels(view->removeSheet(), QStringLiteral("Cancel"), QStringLiteral("Delete Project"));
    EXPECT_FALSE(project->isDeleted());
    // A second page, for the member's project, open alongside the first.
    auto memberView = show(other);
    EXPECT_EQ(memberView->leaveOrDeleteButton()->text(), QStringLiteral("Leave Project"));

    // Removing the record from the store while its page is up turns the page into the not-found
    // state at once.
    world.context()->remove(project);
    EXPECT_FALSE(view->isProjectFound());
    EXPECT_EQ(view->title(), QStringLiteral("Project Not Found"));
    EXPECT_FALSE(view->statusBadge()->isVisible()) << "no toolbar without a project";

    EXPECT_TRUE(test::readsNoSymbolName(view.get()));

    // An id that no project has gives the not-found title, even before the page is shown.
    ProjectDetailView unknown(services, nullptr, QUuid::createUuid());
    EXPECT_EQ(unknown.title(), QStringLiteral("Project Not Found"));
}

TEST_F(Detail, OnlyTheSignedInPersonsProjectsAreShownAndTheirSheetsCloseWhenTheyLeave)
{
    signIn(QStringLiteral("user_ada"));
    Project *adas = world.addProject(QStringLiteral("Ada's"), deadServer);
    adas->setUserId(QStringLiteral("user_ada"));
    Project *bobs = world.addProject(QStringLiteral("Bob's"), deadServer);
    bobs->setUserId(QStringLiteral("user_bob"));

    // Bob's project is not Ada's, so its page is not found and shows an empty header name.
    auto bobsView = show(bobs);
    EXPECT_FALSE(bobsView->isProjectFound());
    EXPECT_EQ(bobsView->title(), QStringLiteral("Project Not Found"));
    EXPECT_EQ(bobsView->headerName(), QString());

    auto adasView = show(adas);
    ASSERT_TRUE(adasView->isProjectFound());
    adasView->leaveOrDeleteButton()->click();
    // A QPointer, so the check after Bob signs in holds whether the sheet was hidden or deleted.
    const QPointer<RemoveProjectSheet> removeSheet = adasView->removeSheet();
    ASSERT_TRUE(removeSheet && removeSheet->isVisible());

    // Bob signs in while Ada's page is still up: it has nothing of hers left to show or to delete.
    signIn(QStringLiteral("user_bob"));
    // Ada's page loses its project and its open removal sheet goes away with it. Bob's page, made
    // while Ada was signed in, now finds Bob's project.
    EXPECT_FALSE(adasView->isProjectFound());
    EXPECT_FALSE(removeSheet && removeSheet->isVisible());
    EXPECT_TRUE(bobsView->isProjectFound());
    EXPECT_EQ(bobsView->headerName(), QStringLiteral("Bob's"));
}

TEST_F(Detail, AFolderThatMovedIsRelinkedAndSyncedThereButNeverToAnotherProjectsFolder)
{
    Project *project = world.addProject(QStringLiteral("Album"), deadServer, {{"a.txt", "a"}});
    Project *neighbour = world.addProject(QStringLiteral("Score"), deadServer);
    // Kept to show that each refused relink leaves the path as it was.
    const QString oldPath = project->folderPath();
    // The folder is gone where it was (a copy lives elsewhere), so its bookmark no longer resolves.
    const QString moved = world.folders.path() + QStringLiteral("/Moved Album");
    // Both sides of a move: the old folder is removed, and a folder with the same file is written
    // under the shared folders root.
    ASSERT_TRUE(QDir(oldPath).removeRecursively());
    velkari::testing::writeFile(moved + QStringLiteral("/a.txt"), "a");

    auto view = show(project);
    // The bookmark fails to resolve, so the banner shows and the folder counts as inaccessible.
    EXPECT_TRUE(view->folderBanner()->isVisible());
    EXPECT_FALSE(view->folderAccessible());
    EXPECT_EQ(view->reconnectButton()->accessibleName(), QStringLiteral("Reconnect..."));

    // Cancelling changes nothing; the panel names the project.
    view->reconnectButton()->click();
    // The picker got one request and had no answer to give; the banner stays, as for a cancel.
    ASSERT_EQ(picker.folderRequests.size(), 1);
    EXPECT_EQ(picker.folderRequests.first().title, QStringLiteral("Reconnect Project Folder"));
    EXPECT_EQ(picker.folderRequests.first().message, QStringLiteral("Select the new location for \"Album\""));
    EXPECT_TRUE(view->folderBanner()->isVisible());

    // Another project's folder, one inside it or one around it is refused with the reason, and nothing changes.
    QDir().mkpath(neighbour->folderPath() + QStringLiteral("/inner"));
    // The shared folders root holds Score's folder, so picking it is refused as containing that
    // project. Each refusal names the other project in its reason.
    const struct {
        QString folder;
        QString error;
    } refused[] = {
        {neighbour->folderPath(), QStringLiteral("This folder is already the project \"Score\".")},
        {neighbour->folderPath() + QStringLiteral("/inner"),
         QStringLiteral("This folder is inside the project \"Score\".")},
        {world.folders.path(), QStringLiteral("This folder contains the project \"Score\".")},
    };
    for (const auto &c : refused) {
        // One answer per click: the picker hands back this folder for the next request.
        picker.answers = {c.folder};
        view->reconnectButton()->click();
        EXPECT_EQ(view->folderBannerError(), c.error);
        EXPECT_TRUE(view->folderBanner()->isVisible());
        EXPECT_EQ(project->folderPath(), oldPath);
    }

    // The moved folder: the banner goes, the header shows it, and watching and the room start on it.
    picker.answers = {moved};
    view->reconnectButton()->click();
    EXPECT_FALSE(view->folderBanner()->isVisible());
    EXPECT_EQ(project->folderPath(), moved);
    EXPECT_EQ(view->headerPath(), moved);
    // The sync service exists right after the click, but its bridge comes up later, hence the
    // wait.
    EXPECT_TRUE(world.sync.service(project->id()));
    ASSERT_TRUE(waitUntil([&] { return world.sync.bridge(project->id()) != nullptr; }));
    ASSERT_TRUE(world.coordinator.fileManager(project->id()));
    EXPECT_EQ(world.coordinator.fileManager(project->id())->rootURL().toLocalFile(), moved);
    // The file count is taken again from the new folder, which holds just a.txt.
    EXPECT_EQ(project->fileCount(), 1);
}

// Files the room does not get are named in a notice for as long as they are left out, every one in full on hover.
// A folder deleted while the page is on screen is shown gone at once: the banner names the folder the project last
// had (here where it moved to), the status and the badge say the folder is missing, and no count of it is shown.
TEST_F(Detail, FilesLeftOutAndAFolderGoneShowWhileThePageIsOnScreen)
{
    namespace fs = std::filesystem;
    // The coordinator checks for a returned folder every 20 ms, so the last step, where the folder
    // is made again, is seen quickly.
    world.coordinator.folderReturnCheckSeconds = 0.02;
    Project *project = world.addProject(QStringLiteral("Big"), deadServer, {{"a.txt", "a"}});
    // Watching and syncing start before the page is shown, so the notice and the banner below
    // follow live events rather than the first layout.
    world.coordinator.startWatching(project);
    ASSERT_TRUE(waitUntil([&] {
        ProjectFileManager *manager = world.coordinator.fileManager(project->id());
        return manager && manager->isWatching();
    }));
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return world.sync.bridge(project->id()); }));
    auto view = show(project);
    EXPECT_FALSE(view->notSyncedNotice()->isVisible());
    EXPECT_EQ(view->notSyncedText(), QString());

    // Sparse files reach the sizes below without writing their bytes.
    const auto sparse = [&](const char *name, std::uintmax_t size) {
        velkari::testing::writeSparseFile(
            (project->folderPath() + QLatin1Char('/') + QLatin1String(name)).toStdString(), size);
    };
    // 30,000,000 bytes is over the limit. It shows as "30.0 MB" in the tooltip, at a million bytes
    // to the megabyte.
    sparse("big.bin", 30'000'000);
    ASSERT_TRUE(waitUntil([&] {
        return view->notSyncedText() == QStringLiteral("1 file is larger than 24 MB and is not synced: big.bin");
    })) << view->notSyncedText().toStdString();
    EXPECT_TRUE(view->notSyncedNotice()->isVisible());
    EXPECT_EQ(view->notSyncedNotice()->toolTip(), QStringLiteral("big.bin (30.0 MB)"));
    EXPECT_GT(view->notSyncedNotice()->y(), view->folderBanner()->y()) << "below where the folder banner goes";
    EXPECT_TRUE(test::readsNoSymbolName(view.get())) << "no symbol is read out by its name";
    // With four files left out, the text names the first three and counts the rest as "1 more".
    // The tooltip still lists each file on its own line.
    for (const char *name : {"c.bin", "d.bin", "e.bin"})
        sparse(name, 26'000'000);
    ASSERT_TRUE(waitUntil([&] {
        return view->notSyncedText() ==
               QStringLiteral("4 files are larger than 24 MB and are not synced: big.bin, c.bin, d.bin and 1 more");
    })) << view->notSyncedText().toStdString();
    EXPECT_TRUE(view->notSyncedNotice()->toolTip().endsWith(QStringLiteral("\ne.bin (26.0 MB)")));
    // Deleting three files and shrinking the last one below the limit empties the list, and the
    // notice hides.
    for (const char *name : {"big.bin", "c.bin", "d.bin"})
        fs::remove((project->folderPath() + QLatin1Char('/') + QLatin1String(name)).toStdString());
    velkari::testing::writeFile(project->folderPath() + QStringLiteral("/e.bin"), "fits now");
    ASSERT_TRUE(waitUntil([&] { return !view->notSyncedNotice()->isVisible(); }));

    // Names the room cannot carry, one of bytes that are not UTF-8, are said as well, readably, until renamed.
    const std::string folder = project->folderPath().toStdString() + '/';
    // Two names the room cannot carry. The second is shown with the replacement character U+FFFD
    // where its odd byte was.
    velkari::testing::writeFile(folder + "a\\b.txt", "back");
    velkari::testing::writeFile(folder + "caf\xE9.txt", "latin-1");
    ASSERT_TRUE(waitUntil([&] {
        return view->notSyncedText() ==
               QStringLiteral("2 files have names that cannot be synced: a\\b.txt, caf\uFFFD.txt");
    })) << view->notSyncedText().toStdString();
    EXPECT_TRUE(view->notSyncedNotice()->isVisible());
    EXPECT_EQ(view->notSyncedNotice()->toolTip(),
              QStringLiteral("a\\b.txt (name cannot be synced)\ncaf\uFFFD.txt (name cannot be synced)"));
    // Renaming both to plain names clears the notice. Deleting them afterwards leaves a.txt and
    // e.bin, the two files counted after the move.
    fs::rename(folder + "a\\b.txt", folder + "a-b.txt");
    fs::rename(folder + "caf\xE9.txt", folder + "cafe.txt");
    ASSERT_TRUE(waitUntil([&] { return !view->notSyncedNotice()->isVisible(); }));
    fs::remove(folder + "a-b.txt");
    fs::remove(folder + "cafe.txt");

    // Moved, followed there, then deleted.
    const QString moved = project->folderPath() + QStringLiteral(".moved");
    // The folder is renamed on disk, outside the app, so the coordinator has to find the new path
    // and watch it there.
    ASSERT_TRUE(QDir().rename(project->folderPath(), moved));
    ASSERT_TRUE(waitUntil([&] {
        ProjectFileManager *manager = world.coordinator.fileManager(project->id());
        return project->folderPath() == moved && manager && manager->isWatching();
    }));
    // A followed move needs no reconnect, so the banner stays hidden, and the count of a.txt and
    // e.bin is 2.
    EXPECT_FALSE(view->folderBanner()->isVisible());
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::files), QStringLiteral("2"));
    // The moved folder is deleted while the page is up.
    ASSERT_TRUE(QDir(moved).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return view->folderBanner()->isVisible(); }));
    EXPECT_FALSE(view->folderAccessible());
    EXPECT_EQ(view->folderBannerPath(), moved);
    EXPECT_TRUE(view->reconnectButton()->isVisible());
    EXPECT_TRUE(test::readsNoSymbolName(view.get()));
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::status), QStringLiteral("Folder Missing"));
    EXPECT_EQ(view->statusColor(), Theme::color(SemanticColor::orange, view->palette()));
    EXPECT_EQ(view->statusBadge()->caption(), QStringLiteral("Folder Missing"));
    EXPECT_EQ(view->statusBadge()->accessibleName(), QStringLiteral("Folder Missing"));
    // The counts of a missing folder show as an em dash instead of numbers.
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::files), QStringLiteral("\u2014"));
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::size), QStringLiteral("\u2014"));
    // The not-synced notice hides as well, since no files are left to name.
    EXPECT_FALSE(view->notSyncedNotice()->isVisible());

    // Made again where it was last: picked up, and the page shows it there.
    QDir().mkpath(moved);
    ASSERT_TRUE(waitUntil([&] { return !view->folderBanner()->isVisible(); }));
    EXPECT_TRUE(view->folderAccessible());
    EXPECT_NE(view->figureText(ProjectDetailView::Figure::status), QStringLiteral("Folder Missing"));
    // The badge also leaves its folder-missing state.
    EXPECT_FALSE(view->statusBadge()->isFolderMissing());
}

TEST_F(Detail, TurningSyncOnWatchesTheFolderAndConnectsUntilUpToDateAndOffStopsTheRoom)
{
    Project *project = liveProject();
    auto view = show(project);
    EXPECT_FALSE(view->syncSwitch()->isChecked());
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::status), QStringLiteral("Disconnected"));

    // One click turns sync on, and the watcher and the room service exist as soon as it returns;
    // only the status needs waiting for.
    view->syncSwitch()->click();
    EXPECT_TRUE(project->autoSyncEnabled());
    EXPECT_TRUE(world.coordinator.fileManager(project->id())) << "the folder is watched";
    EXPECT_TRUE(world.sync.service(project->id())) << "the room connects";
    ASSERT_TRUE(
        waitUntil([&] { return view->figureText(ProjectDetailView::Figure::status) == QStringLiteral("Up to Date"); }));
    EXPECT_EQ(view->statusColor(), Theme::color(SemanticColor::green, view->palette()));
    EXPECT_TRUE(view->statusBadge()->status().isConnected());
    // Checks in the server's room that notes.txt was written exactly once.
    EXPECT_EQ(velkari::testing::roomMeta(server, project->roomID()).count("notes.txt"), 1u)
        << "the folder's file reached the room";

    // Turning sync off takes effect at once: there is no service, and the status and badge read
    // disconnected without any wait.
    view->syncSwitch()->click();
    EXPECT_FALSE(project->autoSyncEnabled());
    EXPECT_FALSE(world.sync.service(project->id()));
    EXPECT_EQ(view->statusBadge()->status(), ConnectionStatus::disconnected());
    EXPECT_EQ(view->figureText(ProjectDetailView::Figure::status), QStringLiteral("Disconnected"));

    // On again: the folder is still watched, and the room comes back up to date over it.
    view->syncSwitch()->click();
    ASSERT_TRUE(
        waitUntil([&] { return view->figureText(ProjectDetailView::Figure::status) == QStringLiteral("Up to Date"); }));
}

// The status's colour is the one of the state shown, whichever state came before it: "Disconnected" is grey after
// "Up to Date" and after "Syncing..." alike, not a faded version of the colour before.
TEST_F(Detail, EveryStatusTakesItsOwnColourWhateverCameBefore)
{
    // A live project, so that the switch steps connect to the running server.
    Project *project = liveProject();
    auto view = show(project);
    const QUuid id = project->id();
    // Each step acts, waits for its label, then checks the colour. The steps run in order, so each
    // one starts from the state the one before left.
    const struct {
        const char *step;
        std::function<void()> act;
        QString label;
        SemanticColor color;
    } steps[] = {
        {"sync on", [&] { view->syncSwitch()->click(); }, QStringLiteral("Up to Date"), SemanticColor::green},
        {"sync off", [&] { view->syncSwitch()->click(); }, QStringLiteral("Disconnected"), SemanticColor::secondary},
        {"a pass starts", [&] { world.sync.markSyncStarted(id); }, QStringLiteral("Syncing..."), SemanticColor::blue},
        {"the pass ends", [&] { world.sync.finishSyncing(id); }, QStringLiteral("Disconnected"),
         SemanticColor::secondary},
        {"sync on again", [&] { view->syncSwitch()->click(); }, QStringLiteral("Up to Date"), SemanticColor::green},
        {"the server drops the room",
         [&] {
             // Set before the room is closed, so that the client is refused when it tries to
             // connect again and the status settles on Disconnected.
             ASSERT_TRUE(server.refuseUpgrades(1000, 503));
             ASSERT_TRUE(server.closeRoom(project->roomID()));
         },
         QStringLiteral("Disconnected"), SemanticColor::secondary},
    };
    for (const auto &step : steps) {
        step.act();
        ASSERT_TRUE(waitUntil([&] { return view->figureText(ProjectDetailView::Figure::status) == step.label; }))
            << step.step;
        EXPECT_EQ(view->statusColor(), Theme::color(step.color, view->palette())) << step.step;
    }
    // Turns the refusal off before the test ends.
    ASSERT_TRUE(server.refuseUpgrades(0));
}

TEST_F(Detail, ARefusalInTheServersWordsWrapsInItsColumnAndTheOtherFiguresKeepTheirRoom)
{
    Project *project = liveProject();
    auto view = show(project);
    // The page is up to date first, so the refusal below comes from a change made in a connected
    // room.
    view->syncSwitch()->click();
    ASSERT_TRUE(
        waitUntil([&] { return view->figureText(ProjectDetailView::Figure::status) == QStringLiteral("Up to Date"); }));

    const QString reason = QStringLiteral("Deletions name too many clients the room lacks (more than 10000)");
    // The server will refuse changes with this reason, and writing a file gives it a change to
    // refuse.
    ASSERT_TRUE(server.refuseChanges(1000, 1008, reason));
    velkari::testing::writeFile(project->folderPath() + QStringLiteral("/more.txt"), "more");
    const QString said = QStringLiteral("The server refused this project's changes: ") + reason;
    // Allows up to 20 s, since the refusal comes only after the new file has been picked up and
    // sent.
    ASSERT_TRUE(waitUntil([&] { return view->figureText(ProjectDetailView::Figure::status) == said; }, 20000))
        << view->figureText(ProjectDetailView::Figure::status).toStdString();
    // Lets the layout settle before the boxes are measured.
    QCoreApplication::processEvents();

    // Each figure's box, left to right: apart from one another, and inside the view.
    std::vector<QRect> boxes;
    // Each value label is found by its text among the visible labels. Its parent widget is the
    // figure's box, which is mapped into the view's coordinates.
    for (const auto figure : {ProjectDetailView::Figure::files, ProjectDetailView::Figure::size,
                              ProjectDetailView::Figure::lastEdited, ProjectDetailView::Figure::status}) {
        const QLabel *value = nullptr;
        for (const QLabel *label : view->findChildren<QLabel *>())
            if (label->isVisible() && label->text() == view->figureText(figure))
                value = label;
        ASSERT_NE(value, nullptr) << view->figureText(figure).toStdString();
        const QWidget *box = value->parentWidget();
        boxes.emplace_back(box->mapTo(view.get(), QPoint(0, 0)), box->size());
    }
    // Neighbouring boxes keep at least 24 pixels between them, so the long status wraps in its own
    // column instead of pushing the other figures together.
    for (std::size_t i = 1; i < boxes.size(); ++i)
        EXPECT_GE(boxes[i].left() - boxes[i - 1].right(), 24) << "figure " << i << " crowds the one before it";
    EXPECT_LE(boxes.back().right(), view->width());
    // Turns the refusal off before the test ends.
    ASSERT_TRUE(server.refuseChanges(0, 1008, reason));
}

TEST_F(Detail, DurationsCountOnWhileShownAndTheirTimerStopsWhenHidden)
{
    Project *project = world.addProject(QStringLiteral("Album"), deadServer);
    // A clock the test moves: the edit reads "59 sec" and turns "1 min" when the page's timer next fires.
    const QDateTime edited = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    // 59,900 ms after the edit reads "59 sec", so the page rounds down.
    QDateTime clockTime = edited.addMSecs(59900);
    project->setLastLocalEditAt(edited);
    ProjectDetailView view(services, nullptr, project->id());
    // The page reads time only through this hook, so the test moves time by hand.
    view.clock = [&clockTime] { return clockTime; };
    EXPECT_FALSE(view.clockTimer()->isActive()) << "nothing runs before the page is shown";
    view.show();
    EXPECT_EQ(view.figureText(ProjectDetailView::Figure::lastEdited), QStringLiteral("59 sec"));
    ASSERT_TRUE(view.clockTimer()->isActive());
    EXPECT_EQ(view.clockTimer()->interval(), 100) << "it wakes when the text would change";
    // Exactly 60 s after the edit, the figure must read "1 min" once the timer has run.
    clockTime = edited.addSecs(60);
    EXPECT_TRUE(waitUntil(
        [&] { return view.figureText(ProjectDetailView::Figure::lastEdited) == QStringLiteral("1 min"); }, 5000));
    EXPECT_TRUE(view.clockTimer()->isActive()) << "and keeps counting";
    view.hide();
    // Hiding stops the timer, so a hidden page does no work.
    EXPECT_FALSE(view.clockTimer()->isActive());
}

TEST_F(Detail, TheInviteSheetCopiesTheLinkAndSendsItOnlyThroughTheMailProgram)
{
    // The room id is given so that the expected link can be written out.
    Project *project =
        world.addProject(QStringLiteral("Design Docs"), deadServer, {}, QStringLiteral("project-1a2b3c4d"));
    const QString link =
        inviteWebLink(AppConfig::current().webHost, QStringLiteral("project-1a2b3c4d"), QStringLiteral("Design Docs"));
    // The space in the name is percent-encoded in the query.
    EXPECT_TRUE(link.endsWith(QStringLiteral("/invite/project-1a2b3c4d?name=Design%20Docs")));

    auto view = show(project);
    // The desktop answers later, as its launcher does once it has ended.
    QList<QUrl> opened;
    std::function<void(bool)> answer;
    // Records each URL and keeps its completion, so the test decides when and how the desktop
    // answers.
    view->openUrl = [&](const QUrl &url, std::function<void(bool)> done) {
        opened.append(url);
        answer = std::move(done);
    };
    // The card's copy button and the sheet's copy the same link.
    view->collaboratorsCard()->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    // The button text changes to confirm the copy, and its accessible name follows.
    EXPECT_EQ(view->collaboratorsCard()->copyButton()->text(), QStringLiteral("Link Copied!"));
    EXPECT_EQ(view->collaboratorsCard()->copyButton()->accessibleName(), QStringLiteral("Link Copied!"));

    view->collaboratorsCard()->inviteButton()->click();
    InviteSheet *sheet = view->inviteSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->size(), QSize(480, 320));
    EXPECT_TRUE(test::readsNoSymbolName(sheet)) << "no symbol is read out by its name";
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    EXPECT_EQ(QApplication::focusWidget(), sheet->emailField()->lineEdit()) << "it opens in the address field";
    // Cleared, so that the sheet's own copy is what puts the link back.
    QGuiApplication::clipboard()->clear();
    sheet->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(sheet->copyButton()->text(), QStringLiteral("Link Copied!"));

    // Empty text, spaces, and a tab with a no-break space all count as blank, so sending stays
    // off.
    for (const QString blank : {QString(), QStringLiteral("   "), QStringLiteral("\t \u00A0")}) {
        sheet->emailField()->setText(blank);
        EXPECT_FALSE(sheet->sendButton()->isEnabled()) << blank.toStdString();
    }

    // An address without "@" is refused before anything is handed over.
    sheet->emailField()->setText(QStringLiteral("grace"));
    sheet->sendButton()->click();
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->errorMessage().contains(QLatin1Char('@'))) << sheet->errorMessage().toStdString();

    // Without a mail program the sheet says so and stays, with the link still to copy.
    sheet->emailField()->setText(QStringLiteral("  grace@example.com\t"));
    // Typing a new address clears the earlier "@" error.
    EXPECT_TRUE(sheet->errorMessage().isEmpty()) << "a new address starts without the old message";
    ASSERT_TRUE(sheet->sendButton()->isEnabled());
    // Return in the address field sends. The mail link gets the address trimmed of its spaces and
    // tab.
    QTest::keyClick(sheet->emailField()->lineEdit(), Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.last(), inviteMailtoURL(QStringLiteral("grace@example.com"), QStringLiteral("Design Docs"), link));
    EXPECT_EQ(opened.last().scheme(), QStringLiteral("mailto"));
    // While a send is in progress, a second press hands nothing over.
    EXPECT_TRUE(sheet->isSending());
    sheet->sendButton()->click();
    EXPECT_EQ(opened.size(), 1) << "one message at a time";
    // The stored completion is taken out before it is called, so a later send can store its own
    // and this one cannot run twice.
    std::exchange(answer, {})(false);
    EXPECT_FALSE(sheet->isSending());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->errorMessage().startsWith(QStringLiteral("No mail program could be opened")));

    // Another try after the failure opens a second mail link.
    sheet->sendButton()->click();
    ASSERT_EQ(opened.size(), 2);
    EXPECT_TRUE(sheet->isVisible()) << "nothing closes before the mail program took the message";
    std::exchange(answer, {})(true);
    // The sheet goes away only after the completion reports success.
    EXPECT_TRUE(waitUntil([&] { return !view->inviteSheet(); })) << "the sheet closes after handing the message over";

    // An answer that comes after the sheet was closed finds nothing to change.
    view->showInviteSheet();
    view->inviteSheet()->emailField()->setText(QStringLiteral("grace@example.com"));
    view->inviteSheet()->sendButton()->click();
    ASSERT_TRUE(answer);
    view->inviteSheet()->reject();
    EXPECT_TRUE(waitUntil([&] { return !view->inviteSheet(); }));
    std::exchange(answer, {})(false);

    // Escape closes a fresh sheet like its close button.
    view->showInviteSheet();
    ASSERT_TRUE(view->inviteSheet());
    // The address field starts empty, so the new sheet did not keep the earlier text.
    EXPECT_TRUE(view->inviteSheet()->emailField()->text().isEmpty());
    QTest::keyClick(view->inviteSheet(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !view->inviteSheet(); }));
}

namespace {

// Announces peers in the project's room as the room client would.
void announce(SyncManager &sync, const QUuid &projectID, quint32 clientID, const QString &name,
              std::optional<QString> userID, std::optional<QDateTime> lastEditAt = std::nullopt)
{
    // The user object carries the name and, when given, the id; a peer without an id announces
    // only a name.
    QJsonObject user{{QStringLiteral("name"), name}};
    if (userID)
        user.insert(QStringLiteral("id"), *userID);
    QJsonObject state{{QStringLiteral("user"), user}};
    if (lastEditAt)
        state.insert(QStringLiteral("lastEditAt"), double(lastEditAt->toMSecsSinceEpoch()) / 1000.0);
    // Goes through the sync manager's awareness handler for the given project.
    sync.handleAwareness(
        {AwarenessEntry{clientID, 1, QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString()}}, projectID);
}

QStringList rowNames(CollaboratorsCard *card)
{
    QStringList names;
    // Each row becomes its texts joined with "|", for example "Ada|(You)|Online".
    for (QWidget *row : card->rows())
        names << CollaboratorsCard::rowTexts(row).join(QLatin1Char('|'));
    return names;
}

QStringList removeButtons(CollaboratorsCard *card)
{
    QStringList names;
    // Rows without a remove button add nothing, so the list holds only the names of people who can
    // be removed.
    for (QWidget *row : card->rows())
        if (QAbstractButton *button = CollaboratorsCard::removeButton(row))
            names << button->accessibleName();
    return names;
}

} // namespace

TEST_F(Detail, TheCardListsPresenceAsPlainTextAndOffersRemovalOnlyWhereItCanWork)
{
    Project *project = world.addProject(QStringLiteral("Album"), deadServer);
    auto view = show(project);
    CollaboratorsCard *card = view->collaboratorsCard();
    // Before anyone signs in, the card shows its empty state.
    ASSERT_TRUE(card->emptyState());
    EXPECT_EQ(CollaboratorsCard::rowTexts(card->emptyState()),
              QStringList{"No collaborators yet. Invite someone to get started."});

    signIn();
    EXPECT_EQ(rowNames(card), QStringList{"Ada|(You)"});
    // A single row has no divider. There is one between each pair of rows, as the four rows and
    // three dividers below show.
    EXPECT_EQ(card->dividerCount(), 0);

    // Until the room is connected nobody is known to be there, and what it seems to say is not heard.
    world.sync.startSync(project);
    announce(world.sync, project->id(), 11, QStringLiteral("Mallory"), QStringLiteral("user_mallory"));
    EXPECT_EQ(rowNames(card), QStringList{"Ada|(You)"});
    // Sync is stopped, the REST client is cleared, the person joins the room on the running server
    // with the fixture's token, and sync then starts there.
    world.sync.stopSync(project);
    startServer();
    apiClient.set(nullptr);
    ASSERT_TRUE(server.joinRoom(project->roomID(), token)) << server.lastError().toStdString();
    project->setServerURL(server.wsUrl());
    world.sync.startSync(project);
    // The own row shows "Online" once the room is connected.
    ASSERT_TRUE(waitUntil([&] { return rowNames(card) == QStringList{"Ada|(You)|Online"}; }));

    // Peers as they arrive in the room: a hostile name stays plain text; the room order is kept.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    announce(world.sync, project->id(), 11, QStringLiteral("<b>Mallory</b>"), QStringLiteral("user_mallory"),
             now.addSecs(-10));
    announce(world.sync, project->id(), 12, QStringLiteral("Anon"), std::nullopt);
    announce(world.sync, project->id(), 13, QStringLiteral("Grace"), QStringLiteral("user_grace"));
    // The HTML name appears literally. Mallory, who edited 10 seconds ago, reads as active, with a
    // separator dot before the edit time, and the rows keep the order of announcement.
    EXPECT_EQ(rowNames(card), (QStringList{"Ada|(You)|Online", "<b>Mallory</b>|Active now|\u00B7|Edited 10 sec ago",
                                           "Anon|Online", "Grace|Online"}));
    EXPECT_EQ(card->dividerCount(), 3);
    // Every label with text is plain text, so no name is read as markup.
    for (QLabel *label : card->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();

    // No REST client: nobody can be removed. With one, only people with a user id; a member removes nobody.
    EXPECT_TRUE(removeButtons(card).isEmpty());
    // Any REST client enables removal for rows with a user id; the own row and Anon get no button.
    apiClient.set(std::make_shared<VelkariAPIClient>(QStringLiteral("http://127.0.0.1:9"), &world.auth));
    EXPECT_EQ(removeButtons(card), (QStringList{"Remove <b>Mallory</b>", "Remove Grace"}));
    {
        // A keyboard user sees which cross the space bar would press.
        QAbstractButton *cross = CollaboratorsCard::removeButton(card->rows().at(3));
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // Compares the button's rendering before and after it takes keyboard focus; an identical
        // image means focus is not drawn.
        const QImage unfocused = cross->grab().toImage();
        cross->setFocus(Qt::TabFocusReason);
        EXPECT_NE(cross->grab().toImage(), unfocused) << "no focus shown";
    }
    // A member cannot remove anyone. The role is then cleared, which brings the buttons back for
    // the steps below.
    project->setRole(QStringLiteral("member"));
    EXPECT_TRUE(removeButtons(card).isEmpty());
    project->setRole(std::nullopt);

    // Pressing remove and cancelling with Escape or with Return (the alert opens on Cancel): the record stays,
    // nothing is removed.
    const qsizetype records = project->collaborators().size();
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        SCOPED_TRACE(key == Qt::Key_Escape ? "Escape" : "Return");
        CollaboratorsCard::removeButton(card->rows().at(3))->click();
        QMessageBox *alert = view->removeCollaboratorAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Remove Collaborator"));
        EXPECT_EQ(alert->text(), QStringLiteral("Are you sure you want to remove Grace from this project?"));
        EXPECT_EQ(view->collaboratorToRemove()->displayName(), QStringLiteral("Grace"));
        // Return is checked with the helper, which also checks that the alert's default is Cancel
        // rather than Remove.
        if (key == Qt::Key_Return)
            expectReturnCancels(alert, QStringLiteral("Cancel"), QStringLiteral("Remove"));
        else
            QTest::keyClick(alert, key);
        // The alert goes away and the pending person is cleared. The records are unchanged, and no
        // member is marked removed.
        EXPECT_TRUE(waitUntil([&] { return !view->removeCollaboratorAlert(); }));
        EXPECT_EQ(view->collaboratorToRemove(), nullptr);
        EXPECT_EQ(project->collaborators().size(), records);
        EXPECT_TRUE(world.sync.removedMembers().empty());
    }

    // The server drops the room: nobody is shown present any more, the user included.
    ASSERT_TRUE(server.refuseUpgrades(1000, 503));
    ASSERT_TRUE(server.closeRoom(project->roomID()));
    ASSERT_TRUE(waitUntil([&] { return !rowNames(card).join(QLatin1Char('\n')).contains(QStringLiteral("Online")); }));
    for (const QString &row : rowNames(card))
        EXPECT_FALSE(row.contains(QStringLiteral("Active now"))) << row.toStdString();
    EXPECT_EQ(rowNames(card).size(), 4) << "the records stay";
    // Connections are accepted again before the test ends.
    ASSERT_TRUE(server.refuseUpgrades(0));
}

TEST_F(Detail, RemovingACollaboratorAsksTheServerFirstAndKeepsTheRecordWhenItRefuses)
{
    startServer();
    // The projects are made on the server below, each by its own owner.
    world.joinRoom = {};
    const QString ada = world.auth.currentUser()->id;
    // Bob is a member of Ada's project on the server; Carol owns her own project.
    const auto bob = server.session(QStringLiteral("bob@example.com"));
    const auto carol = server.session(QStringLiteral("carol@example.com"));
    velkari::testing::TestAuthManager bobAuth, carolAuth;
    bobAuth.tokenSource = [&] { return bob.jwt; };
    carolAuth.tokenSource = [&] { return carol.jwt; };
    // Both projects belong to Ada locally, but on the server Carol owns hers, which is what makes
    // the server refuse Ada's removal later.
    Project *mine = world.addProject(QStringLiteral("Mine"), server.wsUrl());
    Project *carols = world.addProject(QStringLiteral("Carol's"), server.wsUrl());
    mine->setUserId(ada);
    carols->setUserId(ada);
    VelkariAPIClient bobClient(server.httpUrl(), &bobAuth);
    VelkariAPIClient carolClient(server.httpUrl(), &carolAuth);
    bool done = false;
    // The coroutine lambda captures nothing and takes everything as parameters. Parameters are
    // copied into the coroutine frame and outlive this statement, while captures would live in the
    // temporary lambda object. The calls run in order: Ada creates, Bob joins, Carol creates.
    [](std::shared_ptr<VelkariAPIClient> adaClient, VelkariAPIClient *bobClient, VelkariAPIClient *carolClient,
       QString mineID, QString carolsID, bool *finished) -> QCoro::Task<> {
        co_await adaClient->createProject(mineID, QStringLiteral("Mine"));
        co_await bobClient->joinProject(mineID);
        co_await carolClient->createProject(carolsID, QStringLiteral("Carol's"));
        *finished = true;
    }(apiClient.current(), &bobClient, &carolClient, mine->roomID(), carols->roomID(), &done);
    // Waits for the coroutine's flag, since the coroutine finishes on the event loop.
    ASSERT_TRUE(waitUntil([&] { return done; }));

    // The second argument is the record's user id here.
    const auto addRecord = [](Project *project, const QString &name, const QString &userID) {
        auto *record = new Collaborator(name, userID);
        project->appendCollaborator(record);
        return record;
    };
    Collaborator *bobRecord = addRecord(mine, QStringLiteral("Bob"), bob.userId);
    // An id the server has no member for.
    addRecord(mine, QStringLiteral("Ghost"), QStringLiteral("user_ghost"));
    Collaborator *dave = addRecord(carols, QStringLiteral("Dave"), QStringLiteral("user_dave"));

    auto view = show(mine);
    // Sync is on, so the card lists the records along with their presence.
    world.sync.startSync(mine);
    // A member the server knows, and one it does not (404): both leave the project here and stay out of presence.
    for (const QString name : {QStringLiteral("Bob"), QStringLiteral("Ghost")}) {
        // Rows are looked up by name on each pass, since the first removal changes the list.
        const auto rows = view->collaboratorsCard()->rows();
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](QWidget *r) { return CollaboratorsCard::rowTexts(r).first() == name; });
        ASSERT_NE(row, rows.end());
        // The click opens the alert, and pressing its "Remove" button confirms.
        CollaboratorsCard::removeButton(*row)->click();
        ASSERT_TRUE(view->removeCollaboratorAlert());
        const auto buttons = view->removeCollaboratorAlert()->buttons();
        const auto remove = std::find_if(buttons.begin(), buttons.end(),
                                         [](QAbstractButton *b) { return b->text() == QStringLiteral("Remove"); });
        ASSERT_NE(remove, buttons.end());
        (*remove)->click();
    }
    // The server is asked first, so this waits until both records are gone.
    ASSERT_TRUE(waitUntil([&] { return mine->collaborators().isEmpty(); }));
    EXPECT_TRUE(bobRecord->isDeleted());
    EXPECT_EQ(server.members(mine->roomID()), QStringList{ada}) << "Bob's membership ended on the server";
    // Both ids are remembered as removed for this project, including the one the server did not
    // know.
    EXPECT_EQ(world.sync.removedMembers().at(mine->id()), (QSet<QString>{bob.userId, QStringLiteral("user_ghost")}));
    EXPECT_FALSE(view->errorAlert());
    // Bob announcing himself again adds no row, because his id is in the removed set.
    announce(world.sync, mine->id(), 21, QStringLiteral("Bob"), bob.userId);
    ASSERT_EQ(view->collaboratorsCard()->rows().size(), 1) << "a removed member stays out";
    // Only the name and "(You)" are compared, since the third text depends on the room's
    // connection.
    EXPECT_EQ(CollaboratorsCard::rowTexts(view->collaboratorsCard()->rows().first()).mid(0, 2),
              (QStringList{"Ada", "(You)"}));

    // The server refuses (not the owner there): the record stays and the error names the server's reason.
    auto carolsView = show(carols);
    // Called directly, without the alert, to reach the server request.
    carolsView->removeCollaborator(dave);
    ASSERT_TRUE(waitUntil([&] { return carolsView->errorAlert() != nullptr; }));
    EXPECT_EQ(carolsView->errorAlert()->windowTitle(), QStringLiteral("Error"));
    // The message pairs the person's name with the reason the server gave.
    EXPECT_EQ(carolsView->errorAlert()->text(),
              QStringLiteral("Failed to remove Dave: Only the project owner can remove members"));
    EXPECT_FALSE(dave->isDeleted());
    EXPECT_EQ(carols->collaborators().size(), 1);

    // Without a REST client nothing is removed, and the person is told why.
    carolsView->errorAlert()->accept();
    apiClient.set(nullptr);
    carolsView->removeCollaborator(dave);
    ASSERT_TRUE(waitUntil([&] { return carolsView->errorAlert() != nullptr; }));
    EXPECT_EQ(carolsView->errorAlert()->text(), QStringLiteral("Failed to remove Dave: Not authenticated"));
    EXPECT_FALSE(dave->isDeleted());

    // A record without a user id whose person left exists only here: its owner removes it here, with no server.
    carolsView->errorAlert()->accept();
    // Appended after the page is up, so the row appears through the card's update, hence the wait
    // for its button.
    auto *wanderer = new Collaborator(QStringLiteral("Wanderer"), std::nullopt);
    carols->appendCollaborator(wanderer);
    QAbstractButton *removeWanderer = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *row : carolsView->collaboratorsCard()->rows())
            if (CollaboratorsCard::rowTexts(row).first() == QStringLiteral("Wanderer"))
                removeWanderer = CollaboratorsCard::removeButton(row);
        return removeWanderer != nullptr;
    }));
    removeWanderer->click();
    ASSERT_TRUE(carolsView->removeCollaboratorAlert());
    // Presses the alert's Remove button, as a person would.
    for (QAbstractButton *button : carolsView->removeCollaboratorAlert()->buttons())
        if (button->text() == QStringLiteral("Remove")) {
            button->click();
            break;
        }
    ASSERT_TRUE(waitUntil([&] { return wanderer->isDeleted(); }));
    // Only the record made here is gone, and Dave stays.
    EXPECT_EQ(carols->collaborators(), QList<Collaborator *>{dave});
    EXPECT_FALSE(carolsView->errorAlert() && carolsView->errorAlert()->isVisible());
    // A record without an id is removed locally, so nothing is added to the removed set for this
    // project.
    EXPECT_FALSE(world.sync.removedMembers().contains(carols->id()));
}

TEST_F(Detail, TheSyncSwitchAndTheRemoveButtonsAnswerThePointerTheKeysAndAScreenReader)
{
    Project *project = world.addProject(QStringLiteral("Album"), deadServer);
    // Off, so that the first press of each input turns sync on.
    project->setAutoSyncEnabled(false);
    signIn();
    // A REST client, so that rows with a user id get remove buttons.
    apiClient.set(std::make_shared<VelkariAPIClient>(QStringLiteral("http://127.0.0.1:9"), &world.auth));
    auto view = show(project);
    CollaboratorsCard *card = view->collaboratorsCard();

    // Each input kind presses the switch twice, on and then off, and the room starts and stops
    // with it.
    for (const test::Input input : test::allInputs) {
        SCOPED_TRACE(test::inputName(input));
        test::press(view->syncSwitch(), input);
        EXPECT_TRUE(project->autoSyncEnabled());
        EXPECT_TRUE(view->syncSwitch()->isChecked());
        EXPECT_TRUE(world.sync.service(project->id())) << "the room connects";
        test::press(view->syncSwitch(), input);
        EXPECT_FALSE(project->autoSyncEnabled());
        EXPECT_FALSE(view->syncSwitch()->isChecked());
        EXPECT_FALSE(world.sync.service(project->id())) << "the room stops";
    }
    // The flag set elsewhere shows on the switch; showing it starts nothing.
    project->setAutoSyncEnabled(true);
    EXPECT_TRUE(view->syncSwitch()->isChecked());
    EXPECT_FALSE(world.sync.service(project->id()));

    // Peers are heard only in a connected room.
    startServer();
    // Joined with the fixture's token so the room accepts the client; the wait below lasts until
    // the badge reports connected.
    ASSERT_TRUE(server.joinRoom(project->roomID(), token)) << server.lastError().toStdString();
    project->setServerURL(server.wsUrl());
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return view->statusBadge()->status().isConnected(); }));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Client ids start at 21 and grow by one per input, each with a matching user id, so every
    // pass adds a new peer.
    quint32 client = 20;
    for (const test::Input input : test::allInputs) {
        SCOPED_TRACE(test::inputName(input));
        const QString name = QStringLiteral("Peer ") + QLatin1String(test::inputName(input));
        const QString userID = QStringLiteral("user_%1").arg(++client);
        // The row widgets from before the newcomer arrives; all of them must still be there
        // afterwards.
        const QList<QWidget *> earlier = card->rows();
        announce(world.sync, project->id(), client, name, userID, now.addSecs(-9));
        for (QWidget *kept : earlier)
            EXPECT_TRUE(card->rows().contains(kept)) << "a newcomer built the other rows again";
        // The newcomer's row is last, since peers follow in announcement order.
        QWidget *row = card->rows().last();
        const QList<QWidget *> before = card->rows();
        ASSERT_EQ(CollaboratorsCard::rowTexts(row).first(), name);

        // The edit time moves on while the press is on its way: the row is changed in place and the press lands.
        bool sameRows = false;
        // Fires at the next event processing, which may happen inside the press itself. It
        // announces a newer edit time for the same peer and checks that the row list was not
        // replaced.
        QTimer::singleShot(0, view.get(), [&] {
            announce(world.sync, project->id(), client, name, userID, now.addSecs(-8));
            sameRows = card->rows() == before;
        });
        test::press(CollaboratorsCard::removeButton(row), input);
        // Runs the queued announcement in case the press did not process events.
        QTest::qWait(0);
        EXPECT_TRUE(sameRows) << "a refresh built rows again";
        ASSERT_TRUE(waitUntil([&] { return view->removeCollaboratorAlert() != nullptr; })) << "the press was lost";
        // The alert is for the peer whose row was pressed, even though that row changed in place.
        EXPECT_EQ(view->collaboratorToRemove()->displayName(), name);
        // Escape closes the alert, so the next input starts without one.
        QTest::keyClick(view->removeCollaboratorAlert(), Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return !view->removeCollaboratorAlert(); }));
    }
}
