// The tray's popup and menu, the mini status panel and its window, on the offscreen platform.
#include "MenuBarExtra.h"
#include "MenuBarView.h"
#include "MiniPlayerView.h"
#include "MiniPlayerWindowController.h"
#include "RelativeTime.h"
#include "TrayContent.h"
#include "TrayObserver.h"
#include "TrayPlacement.h"
#include "TrayWidgets.h"

#include "EventLoopWait.h"

#include <ControlInput.h>

#include <AuthManager.h>
#include <ConnectionStatusBadge.h>
#include <ModelContext.h>
#include <PresenceAvatarStack.h>
#include <ProjectManager.h>
#include <SyncManager.h>

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace velkari;
using velkari::test::runEventsUntil;

namespace {

// A fixed UTC moment that every relative time here is measured from, so expected texts such as "5
// min ago" hold on any day.
const QDateTime now = QDateTime(QDate(2026, 12, 12), QTime(15, 0), Qt::UTC);

// Builds a panel row with a fresh id. editedSecondsAgo is subtracted from now, so a negative value
// puts the edit in the future. An absent value leaves lastLocalEditAt unset.
MiniRowData row(const QString &name, SyncHealth health = SyncHealth::upToDate,
                std::optional<qint64> editedSecondsAgo = std::nullopt, bool pinned = false,
                QList<PresencePeer> peers = {})
{
    MiniRowData data;
    data.id = QUuid::createUuid();
    data.name = name;
    data.health = health;
    if (editedSecondsAgo)
        data.lastLocalEditAt = now.addSecs(-*editedSecondsAgo);
    data.isPinned = pinned;
    data.peers = std::move(peers);
    return data;
}

// A peer whose last edit is a minute before now and whose presence was updated at now.
PresencePeer peer(quint32 clientID, const QString &name, const QString &initials)
{
    PresencePeer p;
    p.clientID = clientID;
    p.displayName = name;
    p.initials = initials;
    p.lastEditAt = now.addSecs(-60);
    p.lastUpdatedAt = now;
    return p;
}

// Rows "Project 1" to "Project count", each up to date and edited five minutes before now.
QList<MiniRowData> rowsNamed(int count)
{
    QList<MiniRowData> rows;
    for (int i = 0; i < count; ++i)
        rows.append(row(QStringLiteral("Project %1").arg(i + 1), SyncHealth::upToDate, 300));
    return rows;
}

// An authentication manager whose user the test sets.
class TestAuth : public AuthManager
{
public:
    using AuthManager::AuthManager;
    // The id doubles as the start of the username. Signing in is how these tests move from the
    // signed-out list to one user's projects.
    void signIn(const QString &id)
    {
        VelkariUser user;
        user.id = id;
        user.username = id + QStringLiteral("@example.com");
        setCurrentUser(user);
    }
};

// An in-memory store with its project manager, a sync manager without rooms and an authentication manager.
struct World {
    // The project manager shares the container's main context, and the sync manager gets the
    // authentication manager. The sync manager has no rooms, so every status here reads as
    // disconnected.
    World() : container(ModelContainer::openInMemory())
    {
        projects.setModelContext(container->mainContext());
        sync.setAuthManager(&auth);
    }

    // Each project gets a folder under /tmp named after it and a fixed local server URL. The owner
    // is stored as given: std::nullopt means no owner, while QString() is an empty owner that
    // counts as somebody else.
    Project *add(const QString &name, std::optional<QString> owner, bool pinned = false)
    {
        auto *project =
            new Project(name, QStringLiteral("/tmp/") + name, std::nullopt, QStringLiteral("ws://127.0.0.1:9"));
        project->setUserId(std::move(owner));
        project->setIsPinned(pinned);
        container->mainContext()->insert(project);
        return project;
    }

    Services services()
    {
        Services services;
        services.modelContext = container->mainContext();
        services.projectManager = &projects;
        services.syncManager = &sync;
        services.authManager = &auth;
        return services;
    }

    // The container is declared first, so it is built before the managers that use its context and
    // destroyed after them.
    std::unique_ptr<ModelContainer> container;
    ProjectManager projects;
    TestAuth auth;
    SyncManager sync;
};

// Row names in display order, for comparing with an expected list; the overload below does the
// same for the popup's rows.
QStringList names(const QList<MiniProjectRow *> &rows)
{
    QStringList list;
    for (const MiniProjectRow *r : rows)
        list << r->name();
    return list;
}

QStringList names(const QList<MenuProjectRow *> &rows)
{
    QStringList list;
    for (const MenuProjectRow *r : rows)
        list << r->name();
    return list;
}

} // namespace

// The first view, with four rows, measures what sits above and around the list: its height minus
// the 146-point scroll area. The other cases reuse that figure. With one to three rows, the view
// is that much plus its rows and 4 points above and below them. From four rows on, the list
// scrolls at exactly 146.
TEST(MiniPlayerView, ListsUpToThreeRowsAndScrollsFromTheFourthAt146)
{
    MiniPlayerView scrolling({}, MiniPlayerWindowController::maxScrollHeight);
    scrolling.setClock([] { return now; });
    scrolling.setRows(rowsNamed(4));
    ASSERT_NE(scrolling.scrollArea(), nullptr);
    const int aboveList = scrolling.height() - 146;

    struct Case {
        int rows;
        bool scrolls;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{3, false}, Case{4, true}, Case{9, true}}) {
        MiniPlayerView view({}, MiniPlayerWindowController::maxScrollHeight);
        view.setClock([] { return now; });
        view.setRows(rowsNamed(c.rows));
        // The panel stays 280 wide whatever the number of rows.
        EXPECT_EQ(view.width(), 280) << c.rows;
        EXPECT_EQ(view.rows().size(), c.rows);
        // Only zero rows shows the empty state; every other count lists rows.
        EXPECT_EQ(view.showsEmptyState(), c.rows == 0) << c.rows;
        EXPECT_EQ(view.scrollArea() != nullptr, c.scrolls) << c.rows;
        if (c.scrolls) {
            EXPECT_EQ(view.scrollArea()->height(), 146) << c.rows;
            EXPECT_EQ(view.height(), aboveList + 146) << c.rows;
        } else if (c.rows > 0) {
            // As tall as its rows, with 4 points above and below them.
            int rowsHeight = 0;
            for (const MiniProjectRow *r : view.rows())
                rowsHeight += r->sizeHint().height();
            EXPECT_EQ(view.height(), aboveList + 4 + rowsHeight + 4) << c.rows;
        }
    }
}

// The close button must call the dismiss callback exactly once for each kind of input in
// test::allInputs. The count is reset after each input, so every input is checked on its own.
TEST(MiniPlayerView, TheEmptyStateAndTheCloseButton)
{
    int dismissed = 0;
    MiniPlayerView view([&] { ++dismissed; }, 146);
    view.setRows({});
    EXPECT_TRUE(view.showsEmptyState());
    // The empty state is found by searching the child widgets for its text and for its symbol.
    const auto labels = view.findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                            [](QLabel *l) { return l->text() == QStringLiteral("No active projects"); }));
    const auto symbols = view.findChildren<SymbolView *>();
    EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(),
                            [](SymbolView *s) { return s->symbol() == QStringLiteral("moon.zzz"); }));
    EXPECT_EQ(view.closeButton()->accessibleName(), QStringLiteral("Close"));
    view.show();
    for (const test::Input input : test::allInputs) {
        test::press(view.closeButton(), input);
        EXPECT_EQ(dismissed, 1) << test::inputName(input);
        dismissed = 0;
    }
}

// Each case builds a lone row at cardWidth and checks the status text, whether it wraps, the pin
// and the avatar stack. In the last case, three peers and a pin narrow the room for text. The
// status splits onto two lines with a newline in place of the separator, the stack shows two
// avatars with one hidden, and an edit eight days ago is shown as a medium date.
TEST(MiniProjectRow, SaysTheHealthTheLastEditThePeersAndThePin)
{
    const QList<PresencePeer> three = {peer(1, QStringLiteral("Ada"), QStringLiteral("AL")),
                                       peer(2, QStringLiteral("Bob"), QStringLiteral("BK")),
                                       peer(3, QStringLiteral("Cy"), QStringLiteral("CY"))};
    // Eight days back from now, taken in local time and formatted as a medium date: the text the
    // last case expects after "Last Edit: ".
    const QString eightDaysAgo = mediumDateString(now.addDays(-8).toLocalTime().date());
    MiniRowData failing = row(QStringLiteral("Site"), SyncHealth::error, 300);
    // A failedCount of 2 makes the error health read "2 Failed to Sync", the same count the
    // project detail gives.
    failing.failedCount = 2;
    struct Case {
        const char *situation;
        MiniRowData data;
        QString status;
        bool twoLines;
        int avatars;
        std::optional<int> overflow;
        bool pin;
    };
    const Case cases[] = {
        {"edited five minutes ago", row(QStringLiteral("Site"), SyncHealth::upToDate, 300),
         QStringLiteral("Up to Date ~ Last Edit: 5 min ago"), false, 0, std::nullopt, false},
        {"two writes failed: counted as the detail counts them", failing,
         QStringLiteral("2 Failed to Sync ~ Last Edit: 5 min ago"), false, 0, std::nullopt, false},
        {"never edited here: the badge alone", row(QStringLiteral("Site"), SyncHealth::disconnected),
         QStringLiteral("Disconnected"), false, 0, std::nullopt, false},
        {"syncing, edited 25 hours ago", row(QStringLiteral("Site"), SyncHealth::syncing, 25 * 3600),
         QStringLiteral("Syncing... ~ Last Edit: 1 day ago"), false, 0, std::nullopt, false},
        {"an edit from a clock ahead of ours", row(QStringLiteral("Site"), SyncHealth::waiting, -600),
         QStringLiteral("Waiting... ~ Last Edit: just now"), false, 0, std::nullopt, false},
        {"three peers and a pin leave too little room for one line",
         row(QStringLiteral("Site"), SyncHealth::connecting, 8 * 86400, true, three),
         QStringLiteral("Connecting...\nLast Edit: ") + eightDaysAgo, true, 2, 1, true},
    };
    // The row is given now directly; only the view takes a clock.
    for (const Case &c : cases) {
        MiniProjectRow widget(c.data, now, MiniPlayerView::cardWidth);
        EXPECT_EQ(widget.name(), QStringLiteral("Site")) << c.situation;
        EXPECT_EQ(widget.statusLine()->text(), c.status) << c.situation;
        EXPECT_EQ(widget.statusLine()->isTwoLines(), c.twoLines) << c.situation;
        EXPECT_EQ(widget.showsPin(), c.pin) << c.situation;
        // The pin says something the row's words do not: a screen reader reads it as words.
        bool pinRead = false;
        // Any child whose accessible name is "Pinned" counts, so the pin is checked through what a
        // screen reader reads and not through its icon.
        for (const QWidget *child : widget.findChildren<QWidget *>())
            pinRead = pinRead || child->accessibleName() == QStringLiteral("Pinned");
        EXPECT_EQ(pinRead, c.pin) << c.situation;
        if (c.avatars == 0) {
            EXPECT_EQ(widget.avatars(), nullptr) << c.situation;
            continue;
        }
        ASSERT_NE(widget.avatars(), nullptr) << c.situation;
        EXPECT_EQ(widget.avatars()->stackLayout().avatars.size(), c.avatars) << c.situation;
        EXPECT_EQ(widget.avatars()->stackLayout().hiddenCount, c.overflow) << c.situation;
        // In the panel, avatars are 20 points across.
        EXPECT_EQ(widget.avatars()->diameter(), 20) << c.situation;
    }
}

// Only the row whose health changed starts a transition; the unchanged row does not. The
// transition must end within three seconds.
TEST(MiniPlayerView, AChangeOfHealthFadesTheLabelAcross)
{
    MiniPlayerView view({}, 146);
    view.setClock([] { return now; });
    MiniRowData site = row(QStringLiteral("Site"), SyncHealth::upToDate);
    MiniRowData other = row(QStringLiteral("Other"), SyncHealth::waiting);
    view.setRows({site, other});
    view.show();
    // Setting the first rows does not animate.
    EXPECT_FALSE(view.rows().at(0)->statusLine()->isTransitioning());

    site.health = SyncHealth::syncing;
    view.setRows({site, other});
    const MiniStatusLine *changed = view.rows().at(0)->statusLine();
    EXPECT_EQ(changed->text(), QStringLiteral("Syncing..."));
    // The text is already the new one while the fade runs.
    EXPECT_TRUE(changed->isTransitioning());
    EXPECT_FALSE(view.rows().at(1)->statusLine()->isTransitioning());
    EXPECT_TRUE(runEventsUntil([&] { return !changed->isTransitioning(); }, 3000));
}

// The name carries markup and 200 W's, and so do the peer's name and initials. The row stays
// inside the 280-point panel and the name is shown cut short. The full name stays in the tooltip
// and the accessible name. Initials of at most two characters keep the stack one avatar wide.
TEST(MiniProjectRow, TextFromOthersIsPlainAndNeverWidensThePanel)
{
    const QString longName = QStringLiteral("<b>Quarterly</b> ") + QString(200, QLatin1Char('W'));
    MiniPlayerView view({}, 146);
    view.setClock([] { return now; });
    view.setRows({row(longName, SyncHealth::upToDate, 60, false,
                      {peer(1, QStringLiteral("<img src=x>Mallory"), QStringLiteral("<i>WWWWWWWWWWWW</i>"))})});
    view.show();
    ASSERT_EQ(view.rows().size(), 1);
    MiniProjectRow *r = view.rows().first();
    EXPECT_EQ(view.width(), 280);
    // QRect::right() is left + width - 1, so 279 is the last column of a 280-wide panel.
    EXPECT_LE(r->geometry().right(), 279);
    EXPECT_EQ(r->name(), longName);
    const auto texts = r->findChildren<ElidedText *>();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_TRUE(texts.first()->shownText().endsWith(QChar(0x2026))) << texts.first()->shownText().toStdString();
    // The whole name on hover and for screen readers.
    EXPECT_EQ(r->toolTip(), longName);
    EXPECT_EQ(texts.first()->accessibleName(), longName);
    // The initials are cut to two characters and the stack keeps the width of one avatar.
    ASSERT_NE(r->avatars(), nullptr);
    EXPECT_LE(r->avatars()->stackLayout().avatars.first().initials.size(), 2);
    EXPECT_EQ(r->avatars()->width(), qRound(PresenceAvatarStack::stackWidth(1, 20)));
    EXPECT_LE(r->avatars()->geometry().right(), r->width() - MiniProjectRow::horizontalPadding);
}

// Five projects: four pinned with different owners, including no owner and an empty one, and an
// unpinned "alpha" owned by "me" that has no room.
TEST(MiniPlayerView, ListsTheUsersConnectedAndPinnedProjectsByNameAndFollowsTheStore)
{
    World world;
    world.add(QStringLiteral("beta"), QStringLiteral("me"), true);
    world.add(QStringLiteral("Zeta"), std::nullopt, true);
    world.add(QStringLiteral("Other's"), QStringLiteral("them"), true);
    world.add(QStringLiteral("Claimed by nobody known"), QString(), true);
    Project *idle = world.add(QStringLiteral("alpha"), QStringLiteral("me"), false);

    MiniPlayerView view({}, 146);
    view.bindServices(world.services());
    // Signed out: every pinned project, whoever owns it; plain string order puts capitals first.
    EXPECT_EQ(names(view.rows()), (QStringList{"Claimed by nobody known", "Other's", "Zeta", "beta"}));
    for (const MiniProjectRow *r : view.rows()) {
        EXPECT_EQ(r->statusLine()->text(), QStringLiteral("Disconnected"));
        EXPECT_EQ(r->avatars(), nullptr);
        EXPECT_TRUE(r->showsPin());
    }

    // Signed in as "me": "Other's" and the empty-owner project drop out. Zeta stays because it has
    // no owner, and beta stays as mine.
    world.auth.signIn(QStringLiteral("me"));
    // runEventsUntil spins the event loop, so the observer's zero-interval timer can fire and the
    // view can rebuild.
    ASSERT_TRUE(runEventsUntil([&] { return view.rows().size() == 2; }, 2000));
    EXPECT_EQ(names(view.rows()), (QStringList{"Zeta", "beta"}));

    // Pinning alpha is its only change, and that alone adds its row.
    idle->setIsPinned(true);
    ASSERT_TRUE(runEventsUntil([&] { return view.rows().size() == 3; }, 2000));
    EXPECT_EQ(names(view.rows()), (QStringList{"Zeta", "alpha", "beta"}));

    // Renaming to "Alpha" moves the row ahead of Zeta, since a capital A sorts before Z. The first
    // row's name therefore shows that both the rename and the new order were followed.
    idle->setName(QStringLiteral("Alpha"));
    ASSERT_TRUE(runEventsUntil([&] { return view.rows().first()->name() == QStringLiteral("Alpha"); }, 2000));
}

// A failed write, a folder gone or frames still unsent change a project's health and nothing else the popup and the
// panel read: the health signal alone redraws them, and a burst of changes redraws once.
TEST(TrayObserver, AHealthChangeAloneRedrawsAndABurstRedrawsOnce)
{
    World world;
    Project *project = world.add(QStringLiteral("Site"), std::nullopt, true);
    TrayObserver observer(world.services());
    // The spy counts changed emissions from here on.
    QSignalSpy changed(&observer, &TrayObserver::changed);

    emit world.sync.healthChanged(project->id());
    // A health change with nothing else moving yields one changed.
    ASSERT_TRUE(changed.wait(2000));

    // Three different sources within one turn: health, presence and a rename.
    emit world.sync.healthChanged(project->id());
    emit world.sync.presencePeersChanged();
    project->setName(QStringLiteral("Site 2"));
    ASSERT_TRUE(changed.wait(2000));
    // The 50 ms wait leaves time for a stray second timeout. A total of 2 shows that the burst
    // produced only one.
    QTest::qWait(50);
    EXPECT_EQ(changed.size(), 2);
}

// A project whose files are not all synced carries a marker in the panel's row and in the popup's row, its notice the
// marker's tooltip and accessible name; the popup's badge says when a project's folder is missing. The list of files
// left out changing alone redraws both.
TEST(TrayRows, MarkFilesLeftOutAndAMissingFolder)
{
    const QString notice = QStringLiteral("1 file is larger than 24 MB and is not synced: big.bin");
    MiniRowData leftOut = row(QStringLiteral("Site"), SyncHealth::upToDate, 300, true,
                              {peer(1, QStringLiteral("Ada"), QStringLiteral("AL"))});
    leftOut.notSynced = notice;
    MiniPlayerView panel({}, 146);
    panel.setClock([] { return now; });
    // The second row has no notice and must get no marker.
    panel.setRows({leftOut, row(QStringLiteral("Other"))});
    panel.show();
    const MiniProjectRow *marked = panel.rows().at(0);
    ASSERT_NE(marked->notSyncedMarker(), nullptr);
    EXPECT_EQ(marked->notSyncedMarker()->toolTip(), notice);
    EXPECT_EQ(marked->notSyncedMarker()->accessibleName(), notice);
    EXPECT_TRUE(marked->notSyncedMarker()->isVisible());
    // The marker stays inside the row's right padding.
    EXPECT_LE(marked->notSyncedMarker()->geometry().right(), marked->width() - MiniProjectRow::horizontalPadding);
    // A row can carry the marker and still read "Up to Date": the notice and the health are
    // separate.
    EXPECT_EQ(marked->statusLine()->label(), QStringLiteral("Up to Date")) << "what is synced is up to date";
    EXPECT_EQ(panel.rows().at(1)->notSyncedMarker(), nullptr);

    // A missing folder with a connected status: the badge reads "Folder Missing" instead of
    // "Connected", and there is no marker because notSynced is empty.
    MenuRowData missing;
    missing.id = QUuid::createUuid();
    missing.name = QStringLiteral("Gone");
    missing.status = ConnectionStatus::connected();
    missing.folderMissing = true;
    MenuRowData left;
    left.id = QUuid::createUuid();
    left.name = QStringLiteral("Site");
    left.status = ConnectionStatus::connected();
    left.notSynced = notice;
    MenuBarView menu;
    menu.setContent(SemanticColor::green, {missing, left});
    menu.show();
    const MenuProjectRow *gone = menu.rows().at(0);
    EXPECT_EQ(gone->badge()->caption(), QStringLiteral("Folder Missing"));
    EXPECT_EQ(gone->badge()->accessibleName(), QStringLiteral("Folder Missing"));
    EXPECT_EQ(gone->notSyncedMarker(), nullptr);
    const MenuProjectRow *site = menu.rows().at(1);
    EXPECT_EQ(site->badge()->caption(), QStringLiteral("Connected"));
    ASSERT_NE(site->notSyncedMarker(), nullptr);
    EXPECT_EQ(site->notSyncedMarker()->toolTip(), notice);
    EXPECT_EQ(site->notSyncedMarker()->accessibleName(), notice);
    EXPECT_TRUE(site->notSyncedMarker()->isVisible());
    // The marker sits fully to the left of the badge.
    EXPECT_LT(site->notSyncedMarker()->geometry().right(), site->badge()->geometry().left());

    // A separate world shows that notSyncedFilesChanged alone makes the observer emit changed.
    World world;
    Project *project = world.add(QStringLiteral("Site"), std::nullopt, true);
    TrayObserver observer(world.services());
    QSignalSpy changed(&observer, &TrayObserver::changed);
    emit world.sync.notSyncedFilesChanged(project->id());
    EXPECT_TRUE(changed.wait(2000));
}

// A fresh World's sync manager has no services, so it answers like a null one: no overall answer,
// and a disconnected room for any id.
TEST(TrayContent, OverallDotAndRoomStatusWithoutRooms)
{
    EXPECT_EQ(overallStatusColor(std::nullopt), SemanticColor::secondary);
    EXPECT_EQ(overallStatusColor(true), SemanticColor::green);
    EXPECT_EQ(overallStatusColor(false), SemanticColor::orange);
    World world;
    EXPECT_EQ(allRoomsConnected(nullptr), std::nullopt);
    EXPECT_EQ(allRoomsConnected(&world.sync), std::nullopt);
    EXPECT_EQ(roomStatus(nullptr, QUuid::createUuid()), ConnectionStatus::disconnected());
    EXPECT_EQ(roomStatus(&world.sync, QUuid::createUuid()), ConnectionStatus::disconnected());
}

// The frame starts at (984, 16) in a 1280 by 800 area with the 16-point inset. The test then walks
// the controller's lifecycle. A second show reuses the window and sends no second visibility
// signal. A close from outside keeps the window for reuse. hide drops the window, so the next show
// builds a new one back at the corner.
TEST(MiniPlayerWindowController, ShowsAFramelessNonActivatingPanelAtTheTopRight)
{
    World world;
    world.add(QStringLiteral("Site"), std::nullopt, true);
    MiniPlayerWindowController controller;
    // The provider stands in for the screen, so the expected frame is known exactly.
    controller.setAvailableGeometryProvider([] { return std::optional<QRect>(QRect(0, 0, 1280, 800)); });
    QSignalSpy visibility(&controller, &MiniPlayerWindowController::isVisibleChanged);

    controller.show(world.services());
    ASSERT_NE(controller.window(), nullptr);
    MiniPanelWindow *panel = controller.window();
    EXPECT_TRUE(controller.isVisible());
    EXPECT_EQ(visibility.count(), 1);
    const Qt::WindowFlags flags = panel->windowFlags();
    for (const Qt::WindowType flag :
         {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus})
        EXPECT_TRUE(flags.testFlag(flag)) << int(flag);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    // Only the window's width is fixed at 280; its height follows the view.
    EXPECT_EQ(panel->geometry(), QRect(984, 16, 280, controller.view()->height()));
    // The window's shape is the card's: its rounded corners are cut off, its edges kept.
    const QRegion shape = panel->mask();
    const QRect frame = panel->rect();
    for (const QPoint corner : {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight()})
        EXPECT_FALSE(shape.contains(corner)) << corner.x() << "," << corner.y();
    for (const QPoint edge : {QPoint(frame.center().x(), 0), QPoint(0, frame.center().y()),
                              QPoint(frame.right(), frame.center().y()), QPoint(frame.center().x(), frame.bottom())})
        EXPECT_TRUE(shape.contains(edge)) << edge.x() << "," << edge.y();

    // A second show brings the same panel forward.
    controller.show(world.services());
    EXPECT_EQ(controller.window(), panel);
    EXPECT_EQ(visibility.count(), 1);

    // Closed behind the controller's back: no longer visible, but the same panel comes back.
    panel->close();
    EXPECT_FALSE(controller.isVisible());
    EXPECT_EQ(controller.window(), panel);
    controller.show(world.services());
    EXPECT_EQ(controller.window(), panel);
    EXPECT_TRUE(panel->isVisible());

    // Hidden after a drag: the next panel is a new one, at the corner again.
    panel->move(100, 100);
    // Unlike a close, hide discards the window, so the dragged position is forgotten.
    controller.hide();
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_FALSE(controller.isVisible());
    controller.show(world.services());
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_EQ(controller.window()->pos(), QPoint(984, 16));

    // The panel's close button hides it.
    QTest::mouseClick(controller.view()->closeButton(), Qt::LeftButton);
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_FALSE(controller.isVisible());
}

// Leaving out only the authentication manager is enough to stop both toggle and show from creating
// a window. With the full set, toggle shows the window, then hides it and drops it.
TEST(MiniPlayerWindowController, TogglesOnlyWithAllThreeServices)
{
    World world;
    MiniPlayerWindowController controller;
    Services missing = world.services();
    missing.authManager = nullptr;
    controller.toggle(missing);
    EXPECT_FALSE(controller.isVisible());
    controller.show(missing);
    EXPECT_EQ(controller.window(), nullptr);
    controller.toggle(world.services());
    EXPECT_TRUE(controller.isVisible());
    controller.toggle(world.services());
    EXPECT_FALSE(controller.isVisible());
    EXPECT_EQ(controller.window(), nullptr);
}

// Steps run in order on one controller, each passing the connected ids before and after. The panel
// opens itself when the list goes from empty to non-empty. Another room joining does not reopen a
// panel the user closed. Every room dropping leaves an open panel open.
TEST(MiniPlayerWindowController, ShowsItselfWhenTheFirstRoomConnects)
{
    World world;
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    struct Step {
        const char *change;
        QList<QUuid> before, after;
        bool hideFirst;
        bool shown;
    };
    const Step steps[] = {
        {"the first room connects", {}, {a}, false, true},
        {"a second one connects after the panel was closed", {a}, {a, b}, true, false},
        {"every room drops", {a, b}, {}, false, false},
        {"one connects again", {}, {b}, false, true},
        {"every room drops with the panel open", {b}, {}, false, true},
    };
    MiniPlayerWindowController controller;
    for (const Step &step : steps) {
        if (step.hideFirst)
            controller.hide();
        controller.handleConnectedProjectsChange(step.before, step.after, world.services());
        EXPECT_EQ(controller.isVisible(), step.shown) << step.change;
    }
}

// Pinning two more projects grows the panel. Its top-left corner stays at (984, 43), that is 1280
// - 16 - 280 and 27 + 16, while the height follows the view, and resizeFinished is emitted at
// least once.
TEST(MiniPlayerWindowController, FollowsItsContentWithTheTopEdgeInPlace)
{
    World world;
    world.add(QStringLiteral("one"), std::nullopt, true);
    Project *two = world.add(QStringLiteral("two"), std::nullopt, false);
    Project *three = world.add(QStringLiteral("three"), std::nullopt, false);
    MiniPlayerWindowController controller;
    controller.setAvailableGeometryProvider([] { return std::optional<QRect>(QRect(0, 27, 1280, 773)); });
    controller.show(world.services());
    MiniPanelWindow *panel = controller.window();
    const QRect first = panel->geometry();
    EXPECT_EQ(first.topLeft(), QPoint(984, 43));

    QSignalSpy resized(&controller, &MiniPlayerWindowController::resizeFinished);
    two->setIsPinned(true);
    three->setIsPinned(true);
    ASSERT_TRUE(runEventsUntil([&] { return controller.view()->rows().size() == 3; }, 2000));
    // The window reaches the view's height only when its resize is done, so there is a separate,
    // longer wait after the rows appear.
    ASSERT_TRUE(runEventsUntil([&] { return panel->height() == controller.view()->height(); }, 3000));
    EXPECT_GT(panel->height(), first.height());
    EXPECT_EQ(panel->geometry().topLeft(), first.topLeft());
    EXPECT_GE(resized.count(), 1);
}

// Unlike the panel, the popup lists every visible project, pinned or not, sorted by name. With no
// rooms, every badge is disconnected and the overall dot is secondary. Signing in as "me" drops
// Theirs. A user who owns nothing still sees Alpha, which has no owner.
TEST(MenuBarView, ListsTheVisibleProjectsWithTheirRoomsAndTheCommands)
{
    World world;
    world.add(QStringLiteral("beta"), QStringLiteral("me"));
    world.add(QStringLiteral("Alpha"), std::nullopt);
    world.add(QStringLiteral("Theirs"), QStringLiteral("them"));

    MenuBarView view;
    view.bindServices(world.services());
    view.show();
    EXPECT_EQ(view.width(), 260);
    EXPECT_EQ(names(view.rows()), (QStringList{"Alpha", "Theirs", "beta"}));
    EXPECT_EQ(view.overallColor(), SemanticColor::secondary);
    for (const MenuProjectRow *r : view.rows()) {
        EXPECT_EQ(r->badge()->status(), ConnectionStatus::disconnected());
        // Without rooms, the badges show no text caption.
        EXPECT_FALSE(r->badge()->showsLabel());
    }
    world.auth.signIn(QStringLiteral("me"));
    ASSERT_TRUE(runEventsUntil([&] { return view.rows().size() == 2; }, 2000));
    EXPECT_EQ(names(view.rows()), (QStringList{"Alpha", "beta"}));
    // Rows made while the popup is open are shown.
    for (const MenuProjectRow *r : view.rows())
        EXPECT_TRUE(r->isVisible());
    world.auth.signIn(QStringLiteral("nobody-with-projects"));
    ASSERT_TRUE(runEventsUntil([&] { return view.rows().size() == 1; }, 2000));

    // setContent with no rows shows the no-projects state and lists nothing.
    MenuBarView empty;
    empty.setContent(SemanticColor::secondary, {});
    EXPECT_TRUE(empty.showsNoProjects());
    EXPECT_TRUE(empty.rows().isEmpty());

    // Pairs each command button with its title, its symbol and the view signal it must emit.
    struct Command {
        MenuBarButton *button;
        QString title;
        QString symbol;
        void (MenuBarView::*signal)();
    };
    const Command commands[] = {
        {view.openButton(), QStringLiteral("Open Velkari"), QStringLiteral("macwindow"), &MenuBarView::openRequested},
        {view.miniStatusButton(), QStringLiteral("Show Mini Status"), QStringLiteral("widget.small"),
         &MenuBarView::toggleMiniStatusRequested},
        {view.quitButton(), QStringLiteral("Quit Velkari"), QStringLiteral("power"), &MenuBarView::quitRequested},
    };
    view.show();
    view.activateWindow();
    // The view is made the active window before focus is given, so the focused and unfocused grabs
    // can differ.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    for (const Command &c : commands) {
        EXPECT_EQ(c.button->text(), c.title);
        EXPECT_EQ(c.button->symbol(), c.symbol);
        // A keyboard user sees which command the space bar would run.
        c.button->clearFocus();
        // A grab without focus and one with tab focus must differ, so the focus is visible.
        const QImage unfocused = c.button->grab().toImage();
        c.button->setFocus(Qt::TabFocusReason);
        EXPECT_NE(c.button->grab().toImage(), unfocused) << c.title.toStdString() << " shows no focus";
        // Every input method must emit the command's signal exactly once. A fresh spy per input
        // keeps the counts apart.
        for (const test::Input input : test::allInputs) {
            QSignalSpy spy(&view, c.signal);
            test::press(c.button, input);
            EXPECT_EQ(spy.count(), 1) << c.title.toStdString() << " by " << test::inputName(input);
        }
    }
}

TEST(MenuBarView, CommandsHighlightUnderThePointerAndWhilePressedRowsOnlyUnderThePointer)
{
    MenuBarView view;
    MenuRowData site;
    site.id = QUuid::createUuid();
    site.name = QStringLiteral("Site");
    site.status = ConnectionStatus::connected();
    view.setContent(SemanticColor::green, {site});
    view.show();
    MenuBarButton *button = view.openButton();
    MenuProjectRow *projectRow = view.rows().first();
    EXPECT_EQ(button->highlightOpacity(), 0.0);

    // One enter event at (5, 5) is reused for the button and for the row.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &enter);
    EXPECT_DOUBLE_EQ(button->highlightOpacity(), 0.06);
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(button->highlightOpacity(), 0.1);
    QTest::mouseRelease(button, Qt::LeftButton);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(button->highlightOpacity(), 0.0);

    QApplication::sendEvent(projectRow, &enter);
    EXPECT_DOUBLE_EQ(projectRow->highlightOpacity(), 0.06);
    QTest::mousePress(projectRow, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(projectRow->highlightOpacity(), 0.06);
    QTest::mouseRelease(projectRow, Qt::LeftButton);
    QApplication::sendEvent(projectRow, &leave);
    EXPECT_EQ(projectRow->highlightOpacity(), 0.0);
}

// The context menu holds the three commands in order, with separators skipped, and each triggered
// action emits its signal once. A popup opened at a pointer near the top-right lands where
// popupOrigin puts it for that pointer on the primary screen's free area, and lies wholly inside
// that area. Clicking Open in the popup closes it and passes the request on, so the open count
// reaches two.
TEST(MenuBarExtra, TheMenuCarriesTheThreeCommandsAndThePopupOpensAtThePointer)
{
    World world;
    MenuBarExtra extra(world.services());
    ASSERT_NE(extra.contextMenu(), nullptr);
    QStringList titles;
    for (QAction *action : extra.contextMenu()->actions())
        if (!action->isSeparator())
            titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Open Velkari", "Show Mini Status", "Quit Velkari"}));

    QSignalSpy open(&extra, &MenuBarExtra::openRequested);
    QSignalSpy mini(&extra, &MenuBarExtra::toggleMiniStatusRequested);
    QSignalSpy quit(&extra, &MenuBarExtra::quitRequested);
    extra.openAction()->trigger();
    extra.miniStatusAction()->trigger();
    extra.quitAction()->trigger();
    EXPECT_EQ(open.count(), 1);
    EXPECT_EQ(mini.count(), 1);
    EXPECT_EQ(quit.count(), 1);

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Ten points in from the right edge near the top, so clamping moves the popup left and down
    // into the free area.
    const QPoint pointer(available.right() - 10, available.top() + 5);
    extra.showPopup(pointer);
    ASSERT_TRUE(extra.popup()->isVisible());
    EXPECT_EQ(extra.popup()->pos(), popupOrigin(std::nullopt, pointer, extra.popup()->size(), available));
    EXPECT_TRUE(available.contains(extra.popup()->geometry()));
    // A command in the popup closes it and is passed on.
    QTest::mouseClick(extra.view()->openButton(), Qt::LeftButton);
    EXPECT_FALSE(extra.popup()->isVisible());
    EXPECT_EQ(open.count(), 2);
}
