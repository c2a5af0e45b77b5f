/*
 * Builds and runs the main window's sidebar and the review sheet for a dropped folder.
 * ProjectListModel supplies the project rows. Clicks and changes of the current row are turned
 * into selectionRequested, while setSelection shows a selection made elsewhere, with
 * settingSelection_ keeping that from echoing back. A folder dropped on the list, or on its empty
 * page, passes through the event filter to FolderScanner, and the scan's result opens a
 * DropReviewSheet. Confirming that sheet adds the project through ProjectActions, hands the server
 * request to the queue and selects the project. A row's menu leads to a RemoveProjectSheet, then
 * to confirmRemoveProject, which removes the project locally before telling the server.
 */
#include "SidebarView.h"
#include "FolderDrop.h"
#include "FolderScanner.h"
#include "FolderSummaryView.h"
#include "ProjectActions.h"
#include "ProjectListModel.h"
#include "ProjectRowView.h"
#include "RemoveProjectSheet.h"
#include "SheetParts.h"

#include <Icons.h>
#include <ModelContext.h>
#include <Project.h>

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace velkari {

DropReviewSheet::DropReviewSheet(const ProjectManager::FolderScanResult &result, std::function<void()> onConfirm,
                                 QWidget *parent)
    : QDialog(parent)
{
    // Fixes the size (480 by 380) and window modality and returns the margin-free column; every
    // block below sets its own margins.
    QVBoxLayout *layout = SheetParts::setUpSheet(this, QStringLiteral("Add Project"), {sheetWidth, sheetHeight});

    auto *header = new QVBoxLayout;
    header->setContentsMargins(0, 28, 0, 24);
    header->setSpacing(6);
    header->addWidget(
        SheetParts::text(QStringLiteral("Add Project"), TextStyle::title2, SemanticColor::primary, QFont::Bold), 0,
        Qt::AlignHCenter);
    header->addWidget(SheetParts::text(QStringLiteral("Review folder before adding as a project."), TextStyle::callout,
                                       SemanticColor::secondary),
                      0, Qt::AlignHCenter);
    layout->addLayout(header);

    // The summary's back action rejects the sheet. Its confirm action is the caller's, which adds
    // the project and accepts the sheet only when that succeeds.
    summary_ = new FolderSummaryView(
        result, [this] { reject(); }, std::move(onConfirm));
    auto *summaryBox = new QVBoxLayout;
    summaryBox->setContentsMargins(24, 0, 24, 0);
    summaryBox->addWidget(summary_);
    layout->addLayout(summaryBox);
    layout->addStretch(1);

    // The error line starts hidden. Only setError shows it, setting the text and the visibility
    // together.
    error_ = SheetParts::text(QString(), TextStyle::caption, SemanticColor::red);
    error_->setWordWrap(true);
    error_->setContentsMargins(24, 0, 24, 12);
    error_->hide();
    layout->addWidget(error_);
}

void DropReviewSheet::setError(const std::optional<QString> &message)
{
    error_->setText(message.value_or(QString()));
    error_->setVisible(message.has_value());
}

QString DropReviewSheet::errorMessage() const
{
    // Visibility decides, not text: a hidden label means no error, whatever text it still holds.
    return error_->isHidden() ? QString() : error_->text();
}

SidebarView::SidebarView(const Services &services, ServerRequestQueue *queue, QWidget *parent)
    : QWidget(parent), services_(services), queue_(queue), model_(new ProjectListModel(services, this)),
      dropScanner_(new FolderScanner(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Navigation title and the add button.
    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(12, 8, 8, 4);
    titleRow->addWidget(SheetParts::text(QStringLiteral("Velkari"), TextStyle::headline));
    titleRow->addStretch();
    add_ = new QToolButton;
    add_->setIcon(Icons::tintedIcon(QStringLiteral("plus"), Theme::color(SemanticColor::primary, palette())));
    add_->setAutoRaise(true);
    add_->setToolTip(QStringLiteral("Add Project"));
    add_->setAccessibleName(QStringLiteral("Add Project"));
    titleRow->addWidget(add_);
    layout->addLayout(titleRow);
    // The button only announces the request; the sidebar opens no add sheet of its own.
    connect(add_, &QToolButton::clicked, this, &SidebarView::addProjectRequested);

    auto *section =
        SheetParts::text(QStringLiteral("Projects"), TextStyle::caption, SemanticColor::secondary, QFont::DemiBold);
    section->setContentsMargins(12, 6, 12, 2);
    layout->addWidget(section);

    listStack_ = new QStackedWidget;
    list_ = new QListView;
    list_->setModel(model_);
    // The row delegate is parented to the list, which therefore owns it.
    list_->setItemDelegate(new ProjectRowView(list_));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // With a custom policy, every context-menu request, from the pointer or from the keys, arrives
    // as customContextMenuRequested at a position in the viewport.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Rows elide their names to the list's width; nothing in them is worth scrolling sideways for.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setAccessibleName(QStringLiteral("Projects"));
    // Sidebar lists lie on the sidebar itself, not on a white field of their own.
    QPalette sidebarPalette = list_->palette();
    sidebarPalette.setColor(QPalette::Base, sidebarPalette.color(QPalette::Window));
    list_->setPalette(sidebarPalette);
    // Drops are taken on the viewport, the widget actually under the pointer. The event filter
    // installed on it handles them instead of the list's own drag and drop.
    list_->setAcceptDrops(true);
    list_->viewport()->setAcceptDrops(true);
    list_->viewport()->installEventFilter(this);
    listStack_->addWidget(list_);

    auto *emptyPage = new QWidget;
    // The empty page takes drops too, so a folder can be dropped before any project exists.
    emptyPage->setAcceptDrops(true);
    emptyPage->installEventFilter(this);
    auto *emptyLayout = new QVBoxLayout(emptyPage);
    emptyLayout->setContentsMargins(12, 4, 12, 4);
    empty_ = SheetParts::text(QStringLiteral("No projects yet"), TextStyle::body, SemanticColor::tertiary);
    QFont italic = empty_->font();
    italic.setItalic(true);
    empty_->setFont(italic);
    emptyLayout->addWidget(empty_);
    emptyLayout->addStretch();
    listStack_->addWidget(emptyPage);
    layout->addWidget(listStack_, 1);

    // Settings is a one-item list so that it selects and highlights like a project row. It shares
    // the sidebar palette and has no scroll bars at its fixed 44-point height.
    settings_ = new QListWidget;
    settings_->setFixedHeight(44);
    settings_->setFrameShape(QFrame::NoFrame);
    settings_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    settings_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    settings_->setAccessibleName(QStringLiteral("Settings"));
    settings_->setIconSize(QSize(16, 16));
    settings_->setPalette(sidebarPalette);
    auto *settingsItem = new QListWidgetItem(
        Icons::tintedIcon(QStringLiteral("gearshape"), Theme::color(SemanticColor::secondary, palette())),
        QStringLiteral("Settings"));
    // The entry's row fills the 44 points, so its label sits in the middle rather than at the top.
    settingsItem->setSizeHint(QSize(0, 44));
    settings_->addItem(settingsItem);
    layout->addWidget(settings_);

    // setSelection's own setCurrentIndex also fires currentChanged. Without the settingSelection_
    // guard, showing a selection would announce it again as if the person had chosen it.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        // When the current row leaves, the list puts a neighbour in its place: nobody chose that project.
        if (settingSelection_ || model_->isRemovingRows() || !current.isValid())
            return;
        emit selectionRequested(SidebarItem::project(current.data(ProjectListModel::ProjectIdRole).toUuid()));
    });
    // clicked also covers a click on the row that is already current, which changes nothing and so
    // fires no currentChanged.
    connect(list_, &QListView::clicked, this, [this](const QModelIndex &index) {
        if (!settingSelection_ && index.isValid())
            emit selectionRequested(SidebarItem::project(index.data(ProjectListModel::ProjectIdRole).toUuid()));
    });
    // itemClicked fires again on each click, so clicking Settings while it is already selected
    // announces it again.
    connect(settings_, &QListWidget::itemClicked, this, [this] {
        if (!settingSelection_)
            emit selectionRequested(SidebarItem::settings());
    });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex index = list_->indexAt(pos);
        // When the model gives no project for the row under the point, no menu opens.
        Project *project = model_->project(index.row());
        if (!project)
            return;
        QMenu menu(this);
        QAction *remove =
            menu.addAction(Icons::tintedIcon(QStringLiteral("trash"), Theme::color(SemanticColor::red, palette())),
                           QStringLiteral("Remove"));
        // exec runs a nested event loop, and the project can be removed elsewhere meanwhile. The
        // QPointer then reads null, so removal is asked for only when the project still exists.
        const QPointer<Project> chosen(project);
        if (menu.exec(list_->viewport()->mapToGlobal(pos)) == remove && chosen)
            requestRemoval(chosen);
    });

    // Rows come and go without a reset: the highlight follows the selected project wherever its row moves.
    const auto reselect = [this] {
        updateEmptyState();
        setSelection(selection_);
    };
    connect(model_, &QAbstractItemModel::rowsInserted, this, reselect);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, reselect);
    connect(model_, &QAbstractItemModel::rowsMoved, this, reselect);
    connect(model_, &QAbstractItemModel::modelReset, this, reselect);
    // Each finished scan opens a new review of its result.
    connect(dropScanner_, &FolderScanner::finished, this, &SidebarView::showReview);
    // Picks the list or the empty page before the model has sent any signal.
    updateEmptyState();
}

void SidebarView::updateEmptyState()
{
    // Page 0 is the list and page 1 the empty page, in the order they were added to the stack.
    listStack_->setCurrentIndex(model_->rowCount() == 0 ? 1 : 0);
}

void SidebarView::setSelection(const std::optional<SidebarItem> &selection)
{
    selection_ = selection;
    // The flag stays set across the whole update, since setting the current index and clearing the
    // selection can both fire currentChanged.
    settingSelection_ = true;
    int row = -1;
    // A linear search by id over every row; a Settings selection or no selection leaves the row at
    // -1.
    if (selection && selection->kind() == SidebarItem::Kind::project)
        for (int r = 0; r < model_->rowCount(); ++r)
            if (model_->project(r)->id() == selection->projectID())
                row = r;
    if (row >= 0) {
        // ClearAndSelect also makes the row current, so the arrow keys continue from the selected
        // row.
        list_->selectionModel()->setCurrentIndex(model_->index(row), QItemSelectionModel::ClearAndSelect);
    } else {
        list_->selectionModel()->clearSelection();
        // No row stands for the selection, so none is current either: the keys start again from the top.
        list_->selectionModel()->clearCurrentIndex();
    }
    const bool settings = selection && selection->kind() == SidebarItem::Kind::settings;
    // The settings list is a separate widget, so its one item is selected or cleared here on its
    // own.
    settings_->item(0)->setSelected(settings);
    settingSelection_ = false;
}

bool SidebarView::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
        // Drag enter and drag move are both consumed here. acceptAsCopy decides whether the drag
        // is taken and turns it into a copy, so the source is never asked to move the folder.
        FolderDrop::acceptAsCopy(static_cast<QDropEvent *>(event));
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // The drop is checked again on its own terms before the folder is handled, and it is
        // consumed either way.
        if (FolderDrop::acceptAsCopy(drop))
            handleFolderDrop(drop->mimeData()->urls());
        return true;
    }
    default:
        // Every other event goes to the base class, so the filtered widgets still get their normal
        // handling.
        return QWidget::eventFilter(watched, event);
    }
}

void SidebarView::handleFolderDrop(const QList<QUrl> &urls)
{
    // Only the first item counts, and only when it is a folder that exists.
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return;
    const QFileInfo info(urls.first().toLocalFile());
    if (!info.exists() || !info.isDir())
        return;
    // A new drop clears the error left in an open review; the review itself is replaced when the
    // new scan finishes.
    if (review_)
        review_->setError(std::nullopt);
    // The scan finishes later, and showReview receives its result through finished.
    dropScanner_->start(info.absoluteFilePath());
}

void SidebarView::showReview(const ProjectManager::FolderScanResult &result)
{
    // Only one review at a time: the previous sheet is scheduled for deletion before review_ takes
    // the new one.
    if (review_)
        review_->deleteLater();
    review_ = new DropReviewSheet(
        result, [this, result] { addDroppedProject(result); }, this);
    // The sheet deletes itself when it closes; review_ is a QPointer, so it reads null afterwards.
    review_->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the sheet window-modal and returns at once, unlike exec().
    review_->open();
}

void SidebarView::addDroppedProject(const ProjectManager::FolderScanResult &result)
{
    // Without a project manager, nothing is added and the review stays as it is.
    if (!services_.projectManager)
        return;
    QString error;
    Project *project = ProjectActions::addScannedFolder(services_, result, &error);
    // On failure the review stays open and shows the error, so the person can see why and cancel.
    if (!project) {
        if (review_)
            review_->setError(error);
        return;
    }
    // Registered on the server like a project added through the add sheet.
    ProjectActions::afterProjectAdded(services_, queue_, project);
    // The new project is announced as selected before the review is accepted and closed.
    emit selectionRequested(SidebarItem::project(project->id()));
    if (review_)
        review_->accept();
}

void SidebarView::requestRemoval(Project *project)
{
    if (!project)
        return;
    const QPointer<Project> target(project);
    // As with the review, a sheet that is still open is replaced, never stacked.
    if (removeSheet_)
        removeSheet_->deleteLater();
    removeSheet_ = new RemoveProjectSheet(
        project->name(), project->isOwner(),
        [this, target] {
            // The confirmation may come after the project was removed some other way; the QPointer
            // and isDeleted checks skip it then.
            if (target && !target->isDeleted())
                confirmRemoveProject(target);
        },
        this);
    removeSheet_->setAttribute(Qt::WA_DeleteOnClose);
    removeSheet_->open();
}

void SidebarView::confirmRemoveProject(Project *project)
{
    // Read first, since the comparison below runs after the project's record has been removed from
    // the store.
    const QUuid id = project->id();
    // The local removal always happens. Its result is the server request to send, if there is one.
    const auto request = ProjectActions::removeLocally(services_, project);
    // The selection is cleared only when it was this project; any other selection is left alone.
    if (selection_ && selection_->kind() == SidebarItem::Kind::project && selection_->projectID() == id)
        emit selectionRequested(std::nullopt);
    // The server comes last, after the local removal and the selection change. The request goes
    // through the queue, which keeps it for a later session when the server does not take it.
    if (request)
        ProjectActions::tellServer(services_, queue_, *request);
}

} // namespace velkari
