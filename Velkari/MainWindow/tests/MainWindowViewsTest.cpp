// The main window's views on the offscreen platform over a temporary store, real folders and the local server: the
// live sidebar, the selection, the sheets that add and remove projects, and what they tell the server.
#include "AddProjectSheet.h"
#include "FolderDrop.h"
#include "FolderSummaryView.h"
#include "MainContentView.h"
#include "ProjectDetailView.h"
#include "ProjectListModel.h"
#include "ProjectRowView.h"
#include "RemoveProjectSheet.h"
#include "SheetParts.h"
#include "SidebarView.h"
#include "SyncTestSupport.h"

#include <AccessibleNames.h>
#include <ScanGate.h>
#include <WindowServicesFixture.h>

#include <CloseButton.h>
#include <ConnectionStatusBadge.h>
#include <ControlInput.h>
#include <FakeFolderPicker.h>
#include <FileSyncBridge.h>
#include <NotSyncedNotice.h>
#include <ProjectFileManager.h>
#include <SidebarSelection.h>
#include <TextFields.h>
#include <VelkariAPIClient.h>
#include <WrappingLabel.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabBar>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <filesystem>

using namespace velkari;
using velkari::test::ScanGate;
using velkari::testing::deadServer;
using velkari::testing::waitUntil;
using velkari::testing::writeFile;

namespace {

// Shared fixture: `world` (store, folders, coordinator, sync), `services`, the local `server` and
// the folder `picker`, with the helpers below.
class Views : public test::WindowServicesFixture
{
protected:
    Views() : WindowServicesFixture(std::nullopt, true) {}

    QStringList serverProjectIds()
    {
        // A fresh client on the server's address, kept apart from the one the views use.
        VelkariAPIClient client(server.httpUrl(), &world.auth);
        QStringList ids;
        bool done = false;
        // The coroutine starts at once and takes its state by pointer. The wait below keeps the
        // locals alive until `done` is set, and any failure simply leaves the list empty.
        [](VelkariAPIClient *c, QStringList *out, bool *finished) -> QCoro::Task<> {
            try {
                for (const auto &project : co_await c->listProjects())
                    out->append(project.id);
            } catch (...) {
            }
            *finished = true;
        }(&client, &ids, &done);
        // If the coroutine never finishes, the test fails here and returns whatever ids it
        // collected.
        EXPECT_TRUE(waitUntil([&] { return done; }));
        return ids;
    }

    QString folder(const QString &name, const std::map<QString, QByteArray> &files = {})
    {
        // Every folder lives under the temporary folders root; any missing parents are made for
        // the files' relative paths.
        const QString path = world.folders.path() + QLatin1Char('/') + name;
        QDir().mkpath(path);
        for (const auto &[relative, bytes] : files)
            writeFile(path + QLatin1Char('/') + relative, bytes);
        return path;
    }

    Project *addProject(const QString &name, std::optional<QString> userId = std::nullopt)
    {
        // Projects added here point at deadServer, so none of them connects a room; the user id is
        // set after adding.
        Project *project = world.addProject(name, deadServer);
        project->setUserId(std::move(userId));
        return project;
    }

    static QStringList names(const QList<Project *> &projects)
    {
        QStringList list;
        for (const Project *p : projects)
            list << p->name();
        return list;
    }
};

} // namespace

TEST_F(Views, SidebarRowsFollowTheStoreRowByRow)
{
    // While signed in, the list shows the user's projects and those with no user id at all.
    // Another user's project, and one whose id is an empty string, stay hidden.
    signIn();
    addProject(QStringLiteral("Score"), QStringLiteral("user_ada"));
    Project *unclaimed = addProject(QStringLiteral("album"));
    addProject(QStringLiteral("Secret"), QStringLiteral("user_bob"));
    addProject(QStringLiteral("Blank"), QString());
    SidebarView sidebar(services, nullptr);
    ProjectListModel *model = sidebar.model();
    // Names sort by plain code-point order, so upper-case names come before lower-case ones
    // ("Score" before "album").
    EXPECT_EQ(names(model->projects()), (QStringList{"Score", "album"}));
    EXPECT_EQ(sidebar.addButton()->accessibleName(), QStringLiteral("Add Project"));
    EXPECT_EQ(sidebar.settingsList()->item(0)->text(), QStringLiteral("Settings"));

    // Every change below must move single rows; the reset count is checked to be zero at the end.
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    // After rows came, went or moved, each project's count still redraws its own row and no other.
    const auto countsRedrawTheirRows = [&] {
        for (int row = 0; row < model->rowCount(); ++row) {
            Project *project = model->project(row);
            EXPECT_EQ(model->rowOf(project), row);
            changed.clear();
            project->setFileCount(project->fileCount() + 1);
            project->setFileCount(project->fileCount() - 1);
            ASSERT_EQ(changed.count(), 2) << project->name().toStdString();
            EXPECT_EQ(changed.first().at(0).toModelIndex().row(), row) << project->name().toStdString();
        }
    };
    countsRedrawTheirRows();

    // An insertion lands at its place; a rename moves the row; an owner change hides it.
    Project *film = addProject(QStringLiteral("Film"), QStringLiteral("user_ada"));
    EXPECT_EQ(names(model->projects()), (QStringList{"Film", "Score", "album"}));
    countsRedrawTheirRows();
    // Renaming moves the row: "Album" goes to the front, "Zither" to the end, and back again.
    unclaimed->setName(QStringLiteral("Album"));
    EXPECT_EQ(names(model->projects()), (QStringList{"Album", "Film", "Score"}));
    countsRedrawTheirRows();
    unclaimed->setName(QStringLiteral("Zither"));
    EXPECT_EQ(names(model->projects()), (QStringList{"Film", "Score", "Zither"}));
    countsRedrawTheirRows();
    unclaimed->setName(QStringLiteral("Album"));
    // With the rows at Album, Film, Score, Film's count change must name row 1.
    film->setFileCount(1);
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(model->index(1).data(ProjectListModel::FileCountRole).toLongLong(), 1);
    // The count text is empty for zero files and otherwise gives the number without singular
    // forms.
    EXPECT_EQ(ProjectListModel::fileCountText(1), QStringLiteral("1 files"));
    EXPECT_EQ(ProjectListModel::fileCountText(0), QString());
    // Giving the project to another user hides it, and rowOf then reports -1.
    film->setUserId(QStringLiteral("user_bob"));
    EXPECT_EQ(names(model->projects()), (QStringList{"Album", "Score"}));
    countsRedrawTheirRows();
    EXPECT_EQ(model->rowOf(film), -1);
    world.context()->remove(unclaimed);
    EXPECT_EQ(names(model->projects()), (QStringList{"Score"}));
    countsRedrawTheirRows();
    EXPECT_EQ(model->rowOf(unclaimed), -1);
    EXPECT_EQ(resets.count(), 0) << "no change resets the whole list";

    // Signing out lists every project; with none left the list says so.
    world.auth.signOutNow();
    EXPECT_EQ(names(model->projects()), (QStringList{"Blank", "Film", "Score", "Secret"}));
    countsRedrawTheirRows();
    // Removing every project switches the stack to the empty page.
    for (Project *project : world.context()->projects())
        world.context()->remove(project);
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_TRUE(sidebar.emptyText()->isVisibleTo(&sidebar));
    EXPECT_EQ(sidebar.emptyText()->text(), QStringLiteral("No projects yet"));
}

TEST_F(Views, ARowFollowsItsRoomsConnection)
{
    // A live server is needed, since the row's status must actually reach connected.
    startServer();
    Project *project = world.addProject(QStringLiteral("Live"), server.wsUrl());
    // Owned by the signed-in user, so the project has a row.
    project->setUserId(world.auth.currentUser()->id);
    SidebarView sidebar(services, nullptr);
    const auto status = [&] { return sidebar.model()->status(0); };
    // The dot has no words of its own: the row tells a screen reader the badge's caption.
    const auto spoken = [&] { return sidebar.model()->index(0).data(Qt::AccessibleDescriptionRole).toString(); };
    // Before any room client exists, the status reads disconnected.
    EXPECT_EQ(status(), ConnectionStatus::disconnected()) << "no room client yet";
    EXPECT_EQ(spoken(), QStringLiteral("Disconnected"));

    // Starting sync shows connecting at once; connected follows only after the server answers.
    world.sync.startSync(project);
    EXPECT_EQ(status().kind, ConnectionStatus::Kind::connecting);
    EXPECT_EQ(spoken(), QStringLiteral("Connecting..."));
    EXPECT_TRUE(waitUntil([&] { return status().isConnected(); }));
    EXPECT_EQ(spoken(), QStringLiteral("Connected"));
    // Stopping sync returns the row to disconnected straight away, without waiting.
    world.sync.stopSync(project);
    EXPECT_EQ(status(), ConnectionStatus::disconnected());
}

// A row marks a project whose files are not all synced, with the notice on hover over the marker and for a screen
// reader; a folder that is gone shows as missing in the badge, with no count of files that are not there.
TEST_F(Views, ARowMarksFilesLeftOutAndAMissingFolder)
{
    // A short interval, so the folder's return at the end is noticed within the wait.
    world.coordinator.folderReturnCheckSeconds = 0.02;
    Project *project = world.addProject(QStringLiteral("Big"), deadServer, {{QStringLiteral("a.txt"), "a"}});
    world.coordinator.startWatching(project);
    // The watcher, its watching state and the sync bridge must all exist before the sidebar is
    // built and the notices are checked.
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id()); }));
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id())->isWatching(); }));
    world.sync.startSync(project);
    ASSERT_TRUE(waitUntil([&] { return world.sync.bridge(project->id()); }));
    SidebarView sidebar(services, nullptr);
    sidebar.resize(260, 400);
    sidebar.show();
    QListView *list = sidebar.projectList();
    const auto row = [&] { return sidebar.model()->index(0); };
    // Waits for the first scan's count to reach the row's spoken text.
    ASSERT_TRUE(waitUntil([&] { return row().data(Qt::AccessibleTextRole).toString() == "Big, 1 files"; }));
    EXPECT_EQ(row().data(ProjectListModel::NotSyncedRole).toString(), QString());

    const std::filesystem::path big = (project->folderPath() + QStringLiteral("/big.bin")).toStdString();
    // 30,000,000 bytes is above the 24 MB limit (25,165,824 bytes); a sparse file gets there
    // without writing that much data.
    velkari::testing::writeSparseFile(big, 30'000'000);
    // The row's notice says "is not synced", where the add sheet's summary says "will not be
    // synced".
    const QString notice = QStringLiteral("1 file is larger than 24 MB and is not synced: big.bin");
    ASSERT_TRUE(waitUntil([&] { return row().data(ProjectListModel::NotSyncedRole).toString() == notice; }));
    EXPECT_EQ(row().data(Qt::AccessibleTextRole).toString(), QStringLiteral("Big, 2 files, ") + notice);
    // Hovering the marker shows the notice; the rest of the row its name.
    auto *delegate = qobject_cast<ProjectRowView *>(list->itemDelegate());
    ASSERT_TRUE(delegate);
    const QRect rowArea = list->visualRect(row());
    // The option is built by hand with the row's rectangle, so helpEvent and markerRect work on
    // the same area.
    QStyleOptionViewItem option;
    option.rect = rowArea;
    const auto tooltipAt = [&](const QPoint &point) {
        QHelpEvent help(QEvent::ToolTip, point, list->viewport()->mapToGlobal(point));
        // Any earlier tooltip is hidden first, so the text read back is the one this event
        // produced.
        QToolTip::hideText();
        delegate->helpEvent(&help, list, option, row());
        return QToolTip::text();
    };
    const QRect marker = ProjectRowView::markerRect(rowArea);
    EXPECT_TRUE(rowArea.contains(marker));
    EXPECT_EQ(tooltipAt(marker.center()), notice);
    // A point 30 points into the row, away from the marker, gives the project's name instead of
    // the notice.
    EXPECT_EQ(tooltipAt(QPoint(rowArea.left() + 30, rowArea.center().y())), QStringLiteral("Big"));
    QImage drawn(rowArea.size(), QImage::Format_ARGB32);
    drawn.fill(Qt::white);
    {
        QPainter painter(&drawn);
        // Painted at the image's origin; the marker rectangle below is computed for that same
        // origin.
        option.rect = QRect(QPoint(0, 0), rowArea.size());
        option.palette = list->palette();
        delegate->paint(&painter, option, row());
        option.rect = rowArea;
    }
    const QRect drawnMarker = ProjectRowView::markerRect(QRect(QPoint(0, 0), rowArea.size()));
    // A non-white pixel at the marker's centre shows the marker is drawn where it answers the
    // pointer.
    EXPECT_NE(drawn.pixelColor(drawnMarker.center()), QColor(Qt::white)) << "the marker is drawn where it answers";

    // Gone below the limit: the marker goes.
    writeFile(QString::fromStdString(big.string()), "fits");
    ASSERT_TRUE(waitUntil([&] { return row().data(ProjectListModel::NotSyncedRole).toString().isEmpty(); }));

    // The folder deleted: the badge says so at once, and no count is shown.
    ASSERT_TRUE(QDir(project->folderPath()).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return row().data(ProjectListModel::FolderMissingRole).toBool(); }));
    EXPECT_EQ(row().data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Folder Missing"));
    EXPECT_EQ(row().data(Qt::AccessibleTextRole).toString(), QStringLiteral("Big"));
    EXPECT_EQ(row().data(ProjectListModel::FileCountRole).toLongLong(), 0);
    EXPECT_GT(project->fileCount(), 0) << "the record keeps its last count";

    // Made again: it is watched again, and the badge speaks of the room once more.
    QDir().mkpath(project->folderPath());
    ASSERT_TRUE(waitUntil([&] { return !row().data(ProjectListModel::FolderMissingRole).toBool(); }));
    EXPECT_NE(row().data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Folder Missing"));
}

TEST_F(Views, TheSelectionShowsItsDetailAndIsDroppedWithItsProject)
{
    Project *album = addProject(QStringLiteral("Album"));
    Project *score = addProject(QStringLiteral("Score"));
    MainContentView view(services, {});
    view.resize(900, 600);
    view.show();
    // Nothing is selected at first, so the detail shows its placeholder title.
    EXPECT_EQ(view.detailTitle(), QStringLiteral("No Project Selected"));
    // No symbol is read out by its name on any page: it has words a person needs, or none.
    EXPECT_TRUE(test::readsNoSymbolName(&view));
    // The sidebar starts at its ideal width, within its 200 to 320 bounds.
    EXPECT_EQ(view.sidebar()->width(), MainContentView::sidebarIdealWidth);
    EXPECT_EQ(view.sidebar()->minimumWidth(), 200);
    EXPECT_EQ(view.sidebar()->maximumWidth(), 320);

    // A click on a row selects it; the application's "Settings..." command reaches the selection too.
    QListView *list = view.sidebar()->projectList();
    // Rows are Album then Score, so row 1 is Score.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
    EXPECT_EQ(view.selection(), SidebarItem::project(score->id()));
    EXPECT_EQ(view.detailTitle(), QStringLiteral("Score"));
    EXPECT_TRUE(test::readsNoSymbolName(&view));
    // The provider points the application-wide selection at this window. It is reset at the end so
    // later tests do not reach a view that is gone.
    SidebarSelectionKey::setFocusedWindowProvider([&] { return static_cast<QObject *>(view.window()); });
    ASSERT_TRUE(SidebarSelectionKey::sidebarSelection());
    SidebarSelectionKey::sidebarSelection()->set(SidebarItem::settings());
    EXPECT_EQ(view.detailTitle(), QStringLiteral("Settings"));
    EXPECT_TRUE(view.sidebar()->settingsList()->item(0)->isSelected());
    EXPECT_TRUE(test::readsNoSymbolName(&view));
    // Removing a project does not touch a Settings selection.
    world.context()->remove(album);
    EXPECT_EQ(view.selection(), SidebarItem::settings()) << "the settings are never cleared";

    // Removing another project keeps the selection; removing the selected one clears it.
    view.setSelection(SidebarItem::project(score->id()));
    Project *other = addProject(QStringLiteral("Other"));
    world.context()->remove(other);
    EXPECT_EQ(view.selection(), SidebarItem::project(score->id()));
    // Removing the selected project clears the selection and the detail.
    world.context()->remove(score);
    EXPECT_EQ(view.selection(), std::nullopt);
    EXPECT_EQ(view.detailTitle(), QStringLiteral("No Project Selected"));
    SidebarSelectionKey::setFocusedWindowProvider({});
}

// A name is any length, and never decides how wide anything must be: the window keeps its minimum with the project
// selected, the detail's switch, status, sharing rows and badge stay in view at that minimum, and the sidebar at its
// narrowest shows every row whole with the name elided and no sideways scroll bar. The whole name stays in the
// tooltips and for screen readers.
TEST_F(Views, ALongNameIsElidedAndWidensNeitherTheWindowNorTheSidebar)
{
    // One long name with spaces and one of 200 letters with no break anywhere.
    const QString longNames[] = {
        QStringLiteral("Quarterly review of the northern region's marketing campaign assets for the year 2026, with "
                       "every draft and final cut"),
        QString(200, QLatin1Char('W')),
    };
    // Enough rows for the sidebar's list to scroll.
    for (int i = 0; i < 30; ++i)
        addProject(QStringLiteral("Project %1").arg(i, 2, 10, QLatin1Char('0')));
    Project *shortOne = addProject(QStringLiteral("Album"));
    MainContentView view(services, {});
    view.resize(MainContentView::minimumContentSize);
    view.show();
    // The sidebar is set to its minimum width, and the detail gets the rest.
    view.splitter()->setSizes({MainContentView::sidebarMinimumWidth, 10000});
    view.setSelection(SidebarItem::project(shortOne->id()));
    // The minimum width with a short name selected is the bound every long name must keep to.
    const int shortMinimum = view.minimumSizeHint().width();
    EXPECT_LE(shortMinimum, MainContentView::minimumContentSize.width());
    const int sidebarMinimum = view.sidebar()->minimumSizeHint().width();

    for (const QString &name : longNames) {
        Project *project = addProject(name);
        view.setSelection(SidebarItem::project(project->id()));
        // Lets the layouts settle before sizes are read.
        QApplication::processEvents();
        EXPECT_LE(view.minimumSizeHint().width(), shortMinimum) << name.size();
        EXPECT_EQ(view.sidebar()->minimumSizeHint().width(), sidebarMinimum) << name.size();
        EXPECT_EQ(view.size(), MainContentView::minimumContentSize);

        ProjectDetailView *detail = view.projectDetail();
        ASSERT_TRUE(detail);
        const QRect shown = view.rect();
        for (QWidget *control :
             std::initializer_list<QWidget *>{detail->syncSwitch(), detail->statusBadge(), detail->roomIDLabel(),
                                              detail->serverLabel(), detail->copyRoomIDButton()}) {
            // Only the horizontal extent is checked: a one-pixel strip at the top spanning the
            // control's left to right must lie inside the view.
            const QRect area(control->mapTo(&view, QPoint(0, 0)), control->size());
            EXPECT_TRUE(shown.contains(QRect(area.left(), shown.top(), area.width(), 1)))
                << control->metaObject()->className() << " " << control->accessibleName().toStdString() << " at "
                << area.left() << "+" << area.width() << " of " << shown.width();
        }
        const QLabel *title = detail->toolbarTitle();
        EXPECT_LT(title->text().size(), name.size());
        // The title ends in an ellipsis, so it was cut at its right end.
        EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
        EXPECT_EQ(title->toolTip(), name);
        EXPECT_EQ(title->accessibleName(), name);
        EXPECT_EQ(detail->headerName(), name) << "the header wraps the whole name";

        QListView *list = view.sidebar()->projectList();
        EXPECT_TRUE(list->verticalScrollBar()->isVisible());
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        const QModelIndex row = list->currentIndex();
        ASSERT_EQ(row.data(ProjectListModel::ProjectIdRole).toUuid(), project->id());
        // The row's right edge, where the status dot sits, lies inside the viewport.
        EXPECT_LE(list->visualRect(row).right(), list->viewport()->width() - 1) << "the status dot is in view";
        EXPECT_EQ(row.data(Qt::ToolTipRole).toString(), name);
        EXPECT_EQ(row.data(Qt::AccessibleTextRole).toString(), name);
    }
}

TEST_F(Views, RemovingTheSelectedProjectLeavesNoRowSelected)
{
    // The selected project sits between two others: the list would put a neighbour in its place.
    const struct {
        const char *how;
        std::function<void(SidebarView *, Project *)> remove;
    } cases[] = {
        {"the row's Remove", [](SidebarView *sidebar, Project *project) { sidebar->confirmRemoveProject(project); }},
        {"from elsewhere", [this](SidebarView *, Project *project) { world.context()->remove(project); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        addProject(QStringLiteral("Album"));
        Project *middle = addProject(QStringLiteral("Beat"));
        addProject(QStringLiteral("Choir"));
        MainContentView view(services, {});
        view.resize(900, 600);
        view.show();
        QListView *list = view.sidebar()->projectList();
        // Row 1 is the middle project, "Beat".
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
        ASSERT_EQ(view.selection(), SidebarItem::project(middle->id()));

        c.remove(view.sidebar(), middle);
        EXPECT_EQ(view.selection(), std::nullopt);
        EXPECT_EQ(view.detailTitle(), QStringLiteral("No Project Selected"));
        EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
        EXPECT_FALSE(list->currentIndex().isValid());
        // The store is emptied so that the next case starts again from three rows.
        for (Project *project : world.context()->projects())
            world.context()->remove(project);
    }
}

TEST_F(Views, TheAddButtonTheSheetsTabsAndItsCloseButtonAnswerThePointerTheKeysAndAScreenReader)
{
    MainContentView view(services, {});
    view.resize(900, 600);
    view.show();
    // Each kind of input in turn: the pointer, the keys and a screen reader.
    for (const test::Input input : test::allInputs) {
        SCOPED_TRACE(test::inputName(input));
        test::press(view.sidebar()->addButton(), input);
        AddProjectSheet *sheet = view.addSheet();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(sheet->isVisible());
        auto *tabs = sheet->findChild<QTabBar *>();
        ASSERT_TRUE(tabs);

        // The content follows the tab, whichever way it became current.
        test::chooseTab(tabs, 1, input);
        EXPECT_EQ(tabs->currentIndex(), 1);
        EXPECT_EQ(sheet->mode(), AddProjectSheet::Mode::create);
        EXPECT_TRUE(sheet->nameField()->isVisible());
        EXPECT_FALSE(sheet->dropZone()->isVisible());
        test::chooseTab(tabs, 0, input);
        EXPECT_EQ(tabs->currentIndex(), 0);
        EXPECT_EQ(sheet->mode(), AddProjectSheet::Mode::existing);
        EXPECT_TRUE(sheet->dropZone()->isVisible());
        EXPECT_FALSE(sheet->nameField()->isVisible());

        // A QPointer, so the sheet's deletion can be seen.
        const QPointer<AddProjectSheet> closing(sheet);
        test::press(sheet->closeButton(), input);
        EXPECT_TRUE(waitUntil([&] { return !closing || !closing->isVisible(); }));
        // Gone before the next person asks for a sheet, as between two presses in a running window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(closing);
    }
}

TEST_F(Views, TheRemoveSheetNamesItsVariantAndOnlyAPressConfirms)
{
    // An owner deletes and sees 5 consequences; anyone else leaves and sees 4. The name, with its
    // quotes and a non-Latin character, appears in the title exactly as given, without escaping.
    const struct {
        bool isOwner;
        const char *title;
        int entries;
        const char *confirm;
    } cases[] = {
        {true, "Delete \"Say \"hi\" \u6f22\"?", 5, "Delete Project"},
        {false, "Leave \"Say \"hi\" \u6f22\"?", 4, "Leave Project"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.confirm);
        int confirmed = 0;
        RemoveProjectSheet sheet(QString::fromUtf8("Say \"hi\" \u6f22"), c.isOwner, [&] { ++confirmed; });
        EXPECT_EQ(sheet.size(), QSize(400, 420));
        EXPECT_EQ(sheet.title(), QString::fromUtf8(c.title));
        EXPECT_EQ(sheet.consequences().size(), c.entries);
        EXPECT_EQ(sheet.consequences().first(), QStringLiteral("Your local files remain on disk"));
        EXPECT_EQ(sheet.confirmButton()->text(), QString::fromUtf8(c.confirm));
        EXPECT_TRUE(test::readsNoSymbolName(&sheet)) << "no symbol is read out by its name";

        // It opens on Cancel; Return and Escape both cancel.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            sheet.show();
            sheet.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
            EXPECT_EQ(QApplication::focusWidget(), sheet.cancelButton());
            QTest::keyClick(QApplication::focusWidget(), key);
            EXPECT_EQ(confirmed, 0);
            EXPECT_FALSE(sheet.isVisible());
            EXPECT_EQ(sheet.result(), QDialog::Rejected);
        }

        sheet.show();
        // Only a press of the confirm button runs the action, and it runs once.
        QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
        EXPECT_EQ(confirmed, 1);
        EXPECT_FALSE(sheet.isVisible());
    }
}

// A long name never pushes the sheet's list onto its buttons: the heading ends in an ellipsis after three lines,
// inside the sheet, with the whole of it on hover and for a screen reader; a short one is shown whole.
TEST_F(Views, TheRemoveSheetsHeadingKeepsALongNameClearOfTheButtons)
{
    // A short name, a long one with spaces, and a long one with no spaces; both long names are cut
    // to 200 characters and must elide.
    const struct {
        QString name;
        bool elided;
    } cases[] = {
        {QStringLiteral("Album"), false},
        {QStringLiteral("Quarterly review of the northern region ").repeated(5).left(200), true},
        {QStringLiteral("Quarterly_review_of_the_northern_region_").repeated(5).left(200), true},
    };
    for (const auto &c : cases) {
        for (const bool owner : {true, false}) {
            SCOPED_TRACE(c.name.left(12).toStdString() + (owner ? " deleting" : " leaving"));
            RemoveProjectSheet sheet(c.name, owner, {});
            sheet.show();
            QApplication::processEvents();
            const WrappingLabel *heading = sheet.heading();
            ASSERT_TRUE(heading);
            EXPECT_EQ(heading->isElided(), c.elided);
            // At most three lines of the heading's font, plus its margins.
            EXPECT_LE(heading->height(), 3 * heading->fontMetrics().height() + heading->contentsMargins().top() +
                                             heading->contentsMargins().bottom());
            // The whole heading lies inside the sheet, even when elided.
            EXPECT_TRUE(sheet.rect().contains(QRect(heading->mapTo(&sheet, QPoint(0, 0)), heading->size())));
            EXPECT_EQ(heading->toolTip(), sheet.title());
            EXPECT_EQ(heading->accessibleName(), sheet.title());
            EXPECT_TRUE(sheet.title().contains(c.name));
            // Room between the last consequence and the buttons.
            const QLabel *last = nullptr;
            for (const QLabel *label : sheet.findChildren<QLabel *>())
                if (label->text() == sheet.consequences().last())
                    last = label;
            ASSERT_TRUE(last);
            const int listBottom = last->mapTo(&sheet, QPoint(0, last->height())).y();
            const int buttonsTop = sheet.cancelButton()->mapTo(&sheet, QPoint(0, 0)).y();
            // At least 16 points between the last consequence and the buttons.
            EXPECT_GE(buttonsTop - listBottom, 16) << "the list crowds the buttons";
        }
    }
}

namespace {

// Chooses "Remove" in the sidebar's row menu once it is open (from inside its event loop) and says whether it was.
void chooseRemoveWhenTheMenuOpens(SidebarView *sidebar, bool *opened)
{
    *opened = false;
    // The zero-delay timer is queued before the menu opens and fires inside the menu's own event
    // loop. Down moves to the first entry and Return chooses it; if no menu is showing by then,
    // `opened` stays false.
    QTimer::singleShot(0, sidebar, [sidebar, opened] {
        QMenu *menu = sidebar->rowMenu();
        if (!menu || !menu->isVisible())
            return;
        *opened = true;
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
}

} // namespace

TEST_F(Views, TheRowMenuOpensByPointerAndKeysForItsRowAndLeavesTheSelection)
{
    Project *album = addProject(QStringLiteral("Album"));
    addProject(QStringLiteral("Beat"));
    MainContentView view(services, {});
    view.resize(900, 600);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    SidebarView *sidebar = view.sidebar();
    QListView *list = sidebar->projectList();
    const auto rowCentre = [list](int row) { return list->visualRect(list->model()->index(row, 0)).center(); };
    // Row 0, Album, is selected before any menu opens.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowCentre(0));
    ASSERT_EQ(view.selection(), SidebarItem::project(album->id()));

    const struct {
        const char *how;
        std::function<void()> open;
        const char *title;
    } cases[] = {
        // The menu acts on the row under the pointer, which stays unselected. The offscreen platform leaves the
        // request for a menu that follows a right press to the test.
        {"a right-click on another row",
         [&] {
             // The right press on row 1 must not select it; the menu acts on that row all the
             // same.
             QTest::mousePress(list->viewport(), Qt::RightButton, {}, rowCentre(1));
             QContextMenuEvent request(QContextMenuEvent::Mouse, rowCentre(1),
                                       list->viewport()->mapToGlobal(rowCentre(1)));
             QApplication::sendEvent(list->viewport(), &request);
             QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, rowCentre(1));
         },
         "Delete \"Beat\"?"},
        {"Shift+F10 on the focused row",
         [&] {
             // From the keys, the menu is for the focused list's current row, Album.
             list->setFocus(Qt::TabFocusReason);
             QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
         },
         "Delete \"Album\"?"},
        // The platform turns the menu key into a context menu request for the focused widget.
        {"the menu key",
         [&] {
             list->setFocus(Qt::TabFocusReason);
             QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(), list->mapToGlobal(QPoint()));
             QApplication::sendEvent(list, &request);
         },
         "Delete \"Album\"?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        bool opened = false;
        chooseRemoveWhenTheMenuOpens(sidebar, &opened);
        c.open();
        EXPECT_TRUE(opened);
        RemoveProjectSheet *sheet = sidebar->removeSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->title(), QString::fromUtf8(c.title));
        // Whichever way the menu opened, the selection and the current row stay on Album.
        EXPECT_EQ(view.selection(), SidebarItem::project(album->id()));
        EXPECT_EQ(list->currentIndex().row(), 0);
        EXPECT_EQ(list->selectionModel()->selectedRows().size(), 1);
        // Rejecting the sheet, then running deferred deletions, clears it before the next case
        // opens its own.
        sheet->reject();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(Views, TheAddButtonAndTheTintedSheetButtonsShowTheirFocus)
{
    // Neither the style sheet of a tinted button nor a button raised only under the pointer draws the style's own
    // focus frame.
    MainContentView view(services, {});
    view.resize(900, 600);
    RemoveProjectSheet sheet(QStringLiteral("Album"), true, {});
    const struct {
        const char *what;
        QWidget *window;
        QAbstractButton *button;
    } cases[] = {
        {"the sidebar's add button", &view, view.sidebar()->addButton()},
        {"the sheet's Delete Project", &sheet, sheet.confirmButton()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.window->show();
        c.window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(c.window));
        // An image without focus, then one with Tab focus; they must differ, so the focus shows.
        c.button->clearFocus();
        const QImage unfocused = c.button->grab().toImage();
        c.button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(c.button->hasFocus());
        EXPECT_NE(c.button->grab().toImage(), unfocused);
        c.window->hide();
    }
}

TEST_F(Views, RemovingStopsTheWatcherFirstKeepsTheFolderAndTellsTheServerUntilItHears)
{
    startServer();
    MainContentView view(services, {});
    QSignalSpy notices(&view, &MainContentView::noticeRequested);

    // Added through the sheet: watched, synced, registered as the owner's.
    const QString path = folder(QStringLiteral("Album"), {{QStringLiteral("song.txt"), "la la"}});
    // The picker answers the next folder request with this path.
    picker.answers = {path};
    view.showAddProject();
    AddProjectSheet *sheet = view.addSheet();
    ASSERT_TRUE(sheet);
    QTest::mouseClick(sheet->chooseFolderButton(), Qt::LeftButton);
    // The chosen folder is scanned before its summary shows; Add is pressed only then.
    ASSERT_TRUE(waitUntil([&] { return sheet->existingStep() == AddProjectSheet::ExistingFlowStep::summary; }));
    QTest::mouseClick(sheet->summaryView()->addButton(), Qt::LeftButton);
    ASSERT_EQ(world.context()->projects().size(), 1);
    Project *project = world.context()->projects().first();
    const QString room = project->roomID();
    ASSERT_TRUE(waitUntil([&] { return world.coordinator.fileManager(project->id()) != nullptr; }));
    EXPECT_TRUE(world.sync.service(project->id()));
    // Waits until the server lists the project's room, so the later deletion has something to
    // remove.
    ASSERT_TRUE(waitUntil([&] { return serverProjectIds().contains(room); }));
    view.setSelection(SidebarItem::project(project->id()));

    // The server goes away; the removal stands locally, says the server was not told, and waits.
    server.stop();
    bool stoppedFirst = false;
    // At the moment the record is removed, the project's file manager and sync service must
    // already be gone.
    QObject::connect(world.context(), &ModelContext::projectRemoved, &view, [&](Project *removed) {
        stoppedFirst = !world.coordinator.fileManager(removed->id()) && !world.sync.service(removed->id());
    });
    // With the server down, the local removal still happens in full and the folder's files stay on
    // disk.
    view.sidebar()->confirmRemoveProject(project);
    EXPECT_TRUE(stoppedFirst) << "the room and the watcher stop before the record goes";
    EXPECT_TRUE(world.context()->projects().isEmpty());
    EXPECT_EQ(view.selection(), std::nullopt);
    EXPECT_EQ(view.detailTitle(), QStringLiteral("No Project Selected"));
    EXPECT_TRUE(QFile::exists(path + QStringLiteral("/song.txt")));
    // The notice comes later, once the server request has failed.
    ASSERT_TRUE(waitUntil([&] { return notices.count() == 1; }));
    EXPECT_TRUE(notices.first().first().toString().contains(QStringLiteral("could not be told to delete it")));

    // The next server session sends the deletion.
    ASSERT_TRUE(server.start());
    token = server.session(QStringLiteral("ada@example.com")).jwt;
    apiClient.set(nullptr);
    apiClient.set(std::make_shared<VelkariAPIClient>(server.httpUrl(), &world.auth));
    EXPECT_TRUE(waitUntil([&] { return ServerRequestQueue::pending().isEmpty(); }));
    EXPECT_FALSE(serverProjectIds().contains(room));
    EXPECT_TRUE(QFile::exists(path + QStringLiteral("/song.txt")));
}

TEST_F(Views, TheAddSheetScansOneFolderAtATimeAndAddsItOnce)
{
    signIn();
    const QString first = folder(QStringLiteral("First"), {{QStringLiteral("a.txt"), "a"}});
    const QString second =
        folder(QStringLiteral("Second"), {{QStringLiteral("a.txt"), "a"}, {QStringLiteral("b.txt"), "bb"}});
    AddProjectSheet sheet(services, nullptr);
    // The add sheet is 480 by 420 and opens on "existing".
    EXPECT_EQ(sheet.size(), QSize(480, 420));
    EXPECT_EQ(sheet.mode(), AddProjectSheet::Mode::existing);
    sheet.show();
    EXPECT_TRUE(test::readsNoSymbolName(&sheet)) << "no symbol is read out by its name";

    {
        // A newer scan replaces the one under way, whose result never shows.
        ScanGate gate;
        // Both scans start before the gate opens, so the first is still running when the second
        // replaces it.
        sheet.startScan(first);
        EXPECT_EQ(sheet.scanningText(), QStringLiteral("Scanning First..."));
        sheet.startScan(second);
        gate.open();
    }
    ASSERT_TRUE(waitUntil([&] { return sheet.existingStep() == AddProjectSheet::ExistingFlowStep::summary; }));
    // A count of 2 means the second folder's scan was the one shown.
    EXPECT_EQ(sheet.summaryView()->countText(), QStringLiteral("2"));
    EXPECT_EQ(sheet.summaryView()->notSyncedText(), QString());
    EXPECT_TRUE(test::readsNoSymbolName(&sheet));

    // The scan finds the files too large to sync by the sync's own limit, and counts them apart.
    const QString withBig = folder(QStringLiteral("With Big"), {{QStringLiteral("a.txt"), "a"}});
    velkari::testing::writeSparseFile((withBig + QStringLiteral("/big.bin")).toStdString(),
                                      std::uintmax_t(FileSyncBridge::maxFileSyncSize) + 1);
    sheet.startScan(withBig);
    ASSERT_TRUE(waitUntil([&] {
        return sheet.existingStep() == AddProjectSheet::ExistingFlowStep::summary &&
               !sheet.summaryView()->notSyncedText().isEmpty();
    }));
    // The count excludes the file too large.
    EXPECT_EQ(sheet.summaryView()->countText(), QStringLiteral("1"));
    EXPECT_EQ(sheet.summaryView()->notSyncedText(),
              QStringLiteral("1 file is larger than 24 MB and will not be synced: big.bin"));
    EXPECT_TRUE(test::readsNoSymbolName(&sheet));

    // "Add Existing" while a scan runs goes back to the folder, and the scan never shows its summary.
    {
        ScanGate gate;
        sheet.startScan(first);
        // Choosing "existing" again while scanning returns to folder selection.
        sheet.selectMode(AddProjectSheet::Mode::existing);
        gate.open();
    }
    // Time for the dropped scan to finish; its summary must not appear.
    QTest::qWait(50);
    EXPECT_EQ(sheet.existingStep(), AddProjectSheet::ExistingFlowStep::folderSelection);

    // Files written after the scan are not counted again on the main thread: the scan's counts are the project's.
    sheet.startScan(second);
    ASSERT_TRUE(waitUntil([&] { return sheet.existingStep() == AddProjectSheet::ExistingFlowStep::summary; }));
    // Written after the summary showed, so the project must keep the scan's count of 2.
    writeFile(second + QStringLiteral("/c.txt"), "ccc");
    // Return and then a click: two confirms, but only one project is added.
    QTest::keyClick(&sheet, Qt::Key_Return);
    QTest::mouseClick(sheet.summaryView()->addButton(), Qt::LeftButton);
    ASSERT_EQ(world.context()->projects().size(), 1) << "a second press adds nothing";
    EXPECT_EQ(world.context()->projects().first()->fileCount(), 2);
    EXPECT_EQ(world.context()->projects().first()->userId(), QStringLiteral("user_ada"));
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST_F(Views, AFolderOfAProjectOrAroundOneIsRefusedWithAClearError)
{
    signIn();
    const QString album = folder(QStringLiteral("Album"));
    folder(QStringLiteral("Album/Mixes"));
    // A project already made from Album, which has a Mixes subfolder.
    world.projectManager.createProject(QUrl::fromLocalFile(album));

    const struct {
        const char *name;
        QString folder;
        const char *error;
    } cases[] = {
        {"the same folder", album, "This folder is already the project \"Album\"."},
        {"inside", album + QStringLiteral("/Mixes"), "This folder is inside the project \"Album\"."},
        {"around", world.folders.path(), "This folder contains the project \"Album\"."},
    };
    // The same folder, a folder inside it and a folder around it are each refused, with the sheet
    // left open.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AddProjectSheet sheet(services, nullptr);
        sheet.show();
        picker.answers = {c.folder};
        QTest::mouseClick(sheet.chooseFolderButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return sheet.existingStep() == AddProjectSheet::ExistingFlowStep::summary; }));
        QTest::mouseClick(sheet.summaryView()->addButton(), Qt::LeftButton);
        EXPECT_EQ(sheet.errorMessage(), QString::fromUtf8(c.error));
        EXPECT_TRUE(sheet.isVisible());
        EXPECT_EQ(world.context()->projects().size(), 1);
    }
}

TEST_F(Views, CreateNewMakesANewFolderAndNeverAdoptsAnExistingOne)
{
    signIn();
    AddProjectSheet sheet(services, nullptr);
    sheet.show();
    sheet.selectMode(AddProjectSheet::Mode::create);
    VelkariTextField *name = sheet.nameField();
    // A name of only whitespace leaves Create disabled.
    name->setText(QStringLiteral("   \t"));
    EXPECT_FALSE(sheet.createButton()->isEnabled());
    name->setText(QStringLiteral("  Novel \t"));
    EXPECT_TRUE(sheet.createButton()->isEnabled());
    // Only spaces and tabs at the ends go: the newline before the final space stays.
    EXPECT_EQ(AddProjectSheet::trimmedName(QStringLiteral(" a\n ")), QStringLiteral("a\n"));

    // Cancelling the panel changes nothing; an existing folder is refused; a new one becomes the project.
    QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
    ASSERT_EQ(picker.saveRequests.size(), 1);
    EXPECT_EQ(picker.saveRequests.first().title, QStringLiteral("Choose Save Location"));
    EXPECT_EQ(picker.saveRequests.first().nameFieldText, QStringLiteral("Novel"));
    EXPECT_EQ(name->text(), QStringLiteral("  Novel \t"));
    const QString existing = folder(QStringLiteral("Taken"), {{QStringLiteral("private.txt"), "mine"}});
    picker.answers = {existing};
    // An existing folder is refused, and no project is made.
    QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.errorMessage(), QStringLiteral("\"Taken\" already exists. Choose a new folder name."));
    EXPECT_TRUE(world.context()->projects().isEmpty());

    // A path that does not exist yet; creating the project must make the folder.
    const QString fresh = world.folders.path() + QStringLiteral("/Novel folder");
    picker.answers = {fresh};
    QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
    ASSERT_EQ(world.context()->projects().size(), 1);
    EXPECT_EQ(world.context()->projects().first()->name(), QStringLiteral("Novel"));
    EXPECT_TRUE(QFileInfo(fresh).isDir());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST_F(Views, EscapeClosesTheAddSheetFromEveryStep)
{
    // Escape closes the sheet in both modes, as a rejection.
    for (const auto mode : {AddProjectSheet::Mode::existing, AddProjectSheet::Mode::create}) {
        AddProjectSheet sheet(services, nullptr);
        sheet.show();
        sheet.selectMode(mode);
        QTest::keyClick(&sheet, Qt::Key_Escape);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(sheet.result(), QDialog::Rejected);
    }
    AddProjectSheet scanning(services, nullptr);
    scanning.show();
    ScanGate gate;
    scanning.startScan(folder(QStringLiteral("Slow")));
    // Closed while the scan is held; once the gate opens, the result is dropped and the step stays
    // at scanning.
    QTest::mouseClick(scanning.closeButton(), Qt::LeftButton);
    gate.open();
    QTest::qWait(50);
    EXPECT_FALSE(scanning.isVisible());
    EXPECT_EQ(scanning.existingStep(), AddProjectSheet::ExistingFlowStep::scanning) << "the scan's result is dropped";
}

TEST_F(Views, DropsTakeOnlyFoldersAndAlwaysAsACopy)
{
    const QString dir = folder(QStringLiteral("Drop"));
    writeFile(world.folders.path() + QStringLiteral("/plain.txt"), "x");
    const struct {
        const char *name;
        QList<QUrl> urls;
        bool accepted;
    } cases[] = {
        {"a folder", {QUrl::fromLocalFile(dir)}, true},
        {"a plain file", {QUrl::fromLocalFile(world.folders.path() + QStringLiteral("/plain.txt"))}, false},
        {"a path that is gone", {QUrl::fromLocalFile(world.folders.path() + QStringLiteral("/gone"))}, false},
        {"a remote address", {QUrl(QStringLiteral("https://example.com/folder"))}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData mime;
        mime.setUrls(c.urls);
        // The source proposes a move, as file managers do by default.
        QDropEvent event(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        event.setDropAction(Qt::MoveAction);
        EXPECT_EQ(FolderDrop::acceptAsCopy(&event), c.accepted);
        if (c.accepted)
            EXPECT_EQ(event.dropAction(), Qt::CopyAction);
    }
    QMimeData moveOnly;
    moveOnly.setUrls({QUrl::fromLocalFile(dir)});
    // A source that offers only a move is refused, since a copy is required.
    QDropEvent move(QPointF(5, 5), Qt::MoveAction, &moveOnly, Qt::LeftButton, Qt::NoModifier);
    EXPECT_FALSE(FolderDrop::acceptAsCopy(&move)) << "a source that only offers a move is refused";
}

TEST_F(Views, AFolderDroppedOnTheSidebarIsReviewedAddedSelectedAndRegistered)
{
    startServer();
    MainContentView view(services, {});
    view.show();
    SidebarView *sidebar = view.sidebar();

    // Only the first item counts, and only a folder.
    const QString dropped = folder(QStringLiteral("Dropped"), {{QStringLiteral("a.txt"), "a"}});
    writeFile(world.folders.path() + QStringLiteral("/plain.txt"), "x");
    // The first item is a plain file, so nothing is scanned even though the second item is a
    // folder.
    sidebar->handleFolderDrop(
        {QUrl::fromLocalFile(world.folders.path() + QStringLiteral("/plain.txt")), QUrl::fromLocalFile(dropped)});
    // Gives any scan time to finish; no review may appear.
    QTest::qWait(50);
    EXPECT_FALSE(sidebar->reviewSheet());

    sidebar->handleFolderDrop({QUrl::fromLocalFile(dropped)});
    ASSERT_TRUE(waitUntil([&] { return sidebar->reviewSheet() != nullptr; }));
    DropReviewSheet *review = sidebar->reviewSheet();
    EXPECT_EQ(review->size(), QSize(480, 380));
    EXPECT_EQ(review->summary()->countText(), QStringLiteral("1"));
    // Return confirms the review: the project is added, selected, and the review closes.
    QTest::keyClick(review, Qt::Key_Return);
    ASSERT_EQ(world.context()->projects().size(), 1);
    Project *project = world.context()->projects().first();
    EXPECT_EQ(view.selection(), SidebarItem::project(project->id()));
    EXPECT_TRUE(waitUntil([&] { return !sidebar->reviewSheet(); }));
    EXPECT_TRUE(waitUntil([&] { return serverProjectIds().contains(project->roomID()); }))
        << "registered like a project added through the sheet";

    // The same folder dropped again is refused in the review, which stays open.
    sidebar->handleFolderDrop({QUrl::fromLocalFile(dropped)});
    ASSERT_TRUE(waitUntil([&] { return sidebar->reviewSheet() != nullptr; }));
    // The result is given directly: the folder's address, name and path, one file, one byte, and
    // not large. The same folder is refused, and the review shows the error and stays open.
    sidebar->addDroppedProject({QUrl::fromLocalFile(dropped), QStringLiteral("Dropped"), dropped, 1, 1, false});
    EXPECT_EQ(sidebar->reviewSheet()->errorMessage(),
              QStringLiteral("This folder is already the project \"Dropped\"."));
    EXPECT_EQ(world.context()->projects().size(), 1);
    QTest::keyClick(sidebar->reviewSheet(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !sidebar->reviewSheet(); }));
}

TEST_F(Views, TheSummaryWarnsExactlyForALargeFolderAndForFilesTooLargeToSync)
{
    // An English (United States) locale gives "10,000" its comma; the default is restored at the
    // end.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto named = [](const QString &path) {
        return NotSyncedFile{path, FileSyncBridge::maxFileSyncSize + 1, NotSyncedFile::Reason::tooLarge};
    };
    const NotSyncedFile big = named(QStringLiteral("big.bin"));
    const struct {
        qint64 files;
        qint64 bytes;
        const char *count;
        NotSyncedFiles tooLarge;
        qint64 syncedBytes;
        const char *notSynced;
    } cases[] = {
        {0, 0, "0", {}, 0, ""},
        {ProjectManager::largeFileCount,
         ProjectManager::largeTotalSizeBytes,
         "10,000",
         {},
         ProjectManager::largeTotalSizeBytes,
         ""},
        {ProjectManager::largeFileCount + 1, 10, "10,001", {}, 10, ""},
        {3, ProjectManager::largeTotalSizeBytes + 1, "3", {}, ProjectManager::largeTotalSizeBytes + 1, ""},
        // The figures are those of what will sync; the file too large is named instead.
        {3, big.size + 10, "2", {big}, 10, "1 file is larger than 24 MB and will not be synced: big.bin"},
        // Both warnings, and long names: the sheet still shows the whole summary.
        {ProjectManager::largeFileCount + 4,
         3 * big.size + 10,
         "10,001",
         {named(QStringLiteral("a-rather-long-file-name-without-any-spaces-1.bin")),
          named(QStringLiteral("a-rather-long-file-name-without-any-spaces-2.bin")),
          named(QStringLiteral("a-rather-long-file-name-without-any-spaces-3.bin"))},
         10,
         "3 files are larger than 24 MB and will not be synced: a-rather-long-file-name-without-any-spaces-1.bin, "
         "a-rather-long-file-name-without-any-spaces-2.bin, a-rather-long-file-name-without-any-spaces-3.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        ProjectManager::FolderScanResult result{QUrl::fromLocalFile(QStringLiteral("/tmp/x")),
                                                QStringLiteral("x"),
                                                QStringLiteral("/tmp/x"),
                                                c.files,
                                                c.bytes,
                                                c.files > ProjectManager::largeFileCount ||
                                                    c.bytes > ProjectManager::largeTotalSizeBytes,
                                                c.tooLarge};
        int backs = 0, confirms = 0;
        FolderSummaryView view(
            result, [&] { ++backs; }, [&] { ++confirms; });
        EXPECT_EQ(view.countText(), QString::fromUtf8(c.count));
        EXPECT_EQ(view.sizeText(), formattedByteCount(c.syncedBytes));
        EXPECT_EQ(view.showsLargeFolderWarning(), result.isLarge);
        EXPECT_EQ(view.notSyncedText(), QString::fromUtf8(c.notSynced));
        // When files are left out, the sentence appears in some label, and some widget's tooltip
        // holds the full list.
        if (*c.notSynced) {
            QStringList shown;
            for (const QLabel *label : view.findChildren<QLabel *>())
                shown << label->text();
            EXPECT_TRUE(shown.contains(view.notSyncedText())) << "the sentence is on screen";
            bool everyNameOnHover = false;
            for (const QWidget *widget : view.findChildren<QWidget *>())
                everyNameOnHover = everyNameOnHover || widget->toolTip() == NotSyncedNotice::list(c.tooLarge);
            EXPECT_TRUE(everyNameOnHover);
        }

        // In the sheet, nothing of the summary is squeezed or pushed out of it.
        AddProjectSheet sheet(services, nullptr);
        sheet.show();
        sheet.showSummary(result);
        QApplication::processEvents();
        FolderSummaryView *inSheet = sheet.summaryView();
        // In the sheet, the summary is tall enough for its width, and its Add button lies inside
        // the sheet.
        EXPECT_GE(inSheet->height(), inSheet->layout()->totalHeightForWidth(inSheet->width()));
        EXPECT_TRUE(sheet.rect().contains(
            QRect(inSheet->addButton()->mapTo(&sheet, QPoint(0, 0)), inSheet->addButton()->size())));
        // The figures' digits are all of one width.
        for (const QLabel *label : view.findChildren<QLabel *>()) {
            if (label->text() != view.countText() && label->text() != view.sizeText())
                continue;
            const QFontMetricsF metrics(label->font());
            for (const char digit : {'1', '2', '3', '4', '5', '6', '7', '8', '9'})
                EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(QLatin1Char(digit)),
                                 metrics.horizontalAdvance(QLatin1Char('0')));
        }
        // The view itself does not refuse a second Add: both presses reach the confirm action, and
        // Back reaches its own.
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        QTest::mouseClick(view.backButton(), Qt::LeftButton);
        EXPECT_EQ(confirms, 2);
        EXPECT_EQ(backs, 1);
    }
    QLocale::setDefault(QLocale::c());
}

// Names the room cannot carry are said apart from the figures, which the scan left them out of.
TEST_F(Views, TheSummaryNamesWhatItsNamesKeepFromSyncing)
{
    ProjectManager::FolderScanResult result;
    result.folderURL = QUrl::fromLocalFile(QStringLiteral("/tmp/x"));
    result.folderName = QStringLiteral("x");
    result.folderPath = QStringLiteral("/tmp/x");
    result.fileCount = 2;
    result.totalSizeBytes = 20;
    // Two names the room cannot carry, one file and one folder (the trailing slash).
    result.unsupportedNames = {{QStringLiteral("a\\b.txt"), 0, NotSyncedFile::Reason::unsupportedName},
                               {QStringLiteral("bad\uFFFD/"), 0, NotSyncedFile::Reason::unsupportedName}};
    FolderSummaryView view(
        result, [] {}, [] {});
    // The count stays 2, since the scan already left these names out of it.
    EXPECT_EQ(view.countText(), QStringLiteral("2"));
    QStringList shown;
    for (const QLabel *label : view.findChildren<QLabel *>())
        shown << label->text();
    EXPECT_TRUE(
        shown.contains(QStringLiteral("1 file and 1 folder have names that cannot be synced: a\\b.txt, bad\uFFFD/")))
        << shown.join(QLatin1Char('|')).toStdString();
}
