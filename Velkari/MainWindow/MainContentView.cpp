/*
 * Builds the main window's content: a splitter with the sidebar on the left and a stacked detail
 * column on the right, which holds a placeholder page, a settings page and one project page at a
 * time. The selection lives in `selection_`. `setSelection` hands it to the sidebar, then
 * `showDetail` picks the page for it. `validateSelection` checks it again against the visible
 * projects whenever the model context inserts or removes a project. While shown, the view
 * publishes a getter and a setter of its selection for its top-level window through
 * `SidebarSelectionKey`, and withdraws them when it is hidden or destroyed. One
 * `ServerRequestQueue` is shared with the sidebar, the project pages and the add sheet, and its
 * pending requests are sent again when the API client changes.
 */
#include "MainContentView.h"

#include "AddProjectSheet.h"
#include "ProjectActions.h"
#include "ProjectDetailView.h"
#include "ProjectListModel.h"
#include "ProjectListRules.h"
#include "SheetParts.h"
#include "SidebarView.h"
#include <SettingsView.h>

#include <AuthManager.h>
#include <ModelContext.h>
#include <Project.h>
#include <ProjectManager.h>
#include <SettingsView.h>
#include <SidebarSelection.h>

#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velkari {

// The queue is parented to this view, so Qt deletes it with the view; every page built below gets
// the same queue.
MainContentView::MainContentView(const Services &services, QWidget *parent)
    : QWidget(parent), services_(services), queue_(new ServerRequestQueue(this))
{
    setMinimumSize(minimumContentSize);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal);
    // Dragging the handle can never shrink either column to nothing; the sidebar stops at its
    // minimum width.
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    sidebar_ = new SidebarView(services_, queue_);
    sidebar_->setMinimumWidth(sidebarMinimumWidth);
    sidebar_->setMaximumWidth(sidebarMaximumWidth);
    splitter_->addWidget(sidebar_);

    detail_ = new QStackedWidget;
    splitter_->addWidget(detail_);
    // Only the detail column takes extra width when the window grows; the sidebar keeps its width.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    // Asks for the sidebar at its ideal width and for the detail at a width far beyond the
    // window's, so the detail takes what is left; the sidebar's minimum and maximum still bound
    // it.
    splitter_->setSizes({sidebarIdealWidth, 10000});

    placeholder_ = new QWidget;
    {
        auto *box = new QVBoxLayout(placeholder_);
        box->addStretch();
        box->addWidget(SheetParts::symbol(QStringLiteral("folder"), 48, SemanticColor::secondary), 0, Qt::AlignHCenter);
        box->addSpacing(8);
        box->addWidget(SheetParts::text(QStringLiteral("No Project Selected"), TextStyle::title2,
                                        SemanticColor::primary, QFont::Bold),
                       0, Qt::AlignHCenter);
        box->addWidget(SheetParts::text(QStringLiteral("Select a project from the sidebar or add a new one."),
                                        TextStyle::callout, SemanticColor::secondary),
                       0, Qt::AlignHCenter);
        box->addStretch();
    }
    // The placeholder is the page shown whenever nothing is selected.
    detail_->addWidget(placeholder_);

    auto *settings = new SettingsView(services_);
    // Its sign-out and deletion notices (a server that could not be told) belong in the window's notice line.
    connect(settings, &SettingsView::notice, this, &MainContentView::noticeRequested);
    settingsPage_ = settings;
    detail_->addWidget(settingsPage_);

    connect(sidebar_, &SidebarView::selectionRequested, this, &MainContentView::setSelection);
    connect(sidebar_, &SidebarView::addProjectRequested, this, &MainContentView::showAddProject);
    // A request the queue could not send becomes a window notice, through the same signal as the
    // settings page's notices.
    connect(queue_, &ServerRequestQueue::failed, this, &MainContentView::noticeRequested);

    // Only an insertion or a deletion re-checks the selection; a change of the signed-in user alone does not.
    if (ModelContext *context = services_.projectManager ? services_.projectManager->modelContext() : nullptr) {
        // The signals' project argument is dropped: `validateSelection` checks the whole list
        // again.
        connect(context, &ModelContext::projectInserted, this, &MainContentView::validateSelection);
        connect(context, &ModelContext::projectRemoved, this, &MainContentView::validateSelection);
    }
    // The projects also follow their name while selected.
    connect(sidebar_->model(), &QAbstractItemModel::dataChanged, this, &MainContentView::showDetail);

    if (services_.apiClient)
        connect(services_.apiClient, &APIClientSource::changed, this, &MainContentView::retryServerRequests);
    // Also runs once now, because the `changed` signal only reports later changes of the client.
    retryServerRequests();
    // `selection_` starts empty here, so this shows the placeholder.
    showDetail();
}

MainContentView::~MainContentView()
{
    // `hideEvent` clears `publishedWindow_`, so a view hidden before its deletion withdraws
    // nothing here and leaves a successor's publication in place.
    if (publishedWindow_)
        SidebarSelectionKey::withdraw(publishedWindow_);
}

void MainContentView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QWidget *top = window();
    // Shown again in the same window: the publication already there stays.
    if (publishedWindow_ == top)
        return;
    // The view moved to another window: the old window's entry is withdrawn before the new one is
    // published.
    if (publishedWindow_)
        SidebarSelectionKey::withdraw(publishedWindow_);
    publishedWindow_ = top;
    // The published functions can be called after this view is gone. Through the `QPointer` they
    // then answer no selection and ignore a new one.
    const QPointer<MainContentView> self(this);
    SidebarSelectionKey::publish(top, {[self] { return self ? self->selection() : std::nullopt; },
                                       [self](const std::optional<SidebarItem> &item) {
                                           if (self)
                                               self->setSelection(item);
                                       }});
}

void MainContentView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A content taken off its window stops answering for it at once: the window's next content may publish its own
    // selection before this one is deleted, and this one's deletion must not withdraw that.
    if (publishedWindow_)
        SidebarSelectionKey::withdraw(std::exchange(publishedWindow_, nullptr));
}

void MainContentView::retryServerRequests()
{
    if (!services_.apiClient)
        return;
    const auto userId = ProjectActions::signedInUserId(services_);
    // Without both a current client and a signed-in user nothing is sent, and the requests wait
    // for the next change of the client.
    if (const auto client = services_.apiClient->current(); client && userId)
        queue_->retryPending(client, *userId);
}

void MainContentView::setSelection(const std::optional<SidebarItem> &selection)
{
    selection_ = selection;
    // The sidebar follows too, so a selection made through the published setter shows in the
    // sidebar as well as in the detail column.
    sidebar_->setSelection(selection);
    showDetail();
}

void MainContentView::validateSelection()
{
    QList<Project *> all;
    if (services_.projectManager && services_.projectManager->modelContext())
        all = services_.projectManager->modelContext()->projects();
    // Only projects the signed-in user can see count. A selected project that was removed, or that
    // belongs to someone else, is therefore not among them.
    const auto visible = ProjectListRules::visibleProjects(all, ProjectActions::signedInUserId(services_));
    const auto validated = ProjectListRules::validatedSelection(selection_, visible);
    // Applied only when the validated selection differs, so an unchanged selection causes no
    // redraw.
    if (!(validated == selection_))
        setSelection(validated);
}

void MainContentView::showDetail()
{
    if (!selection_) {
        detail_->setCurrentWidget(placeholder_);
        return;
    }
    if (selection_->kind() == SidebarItem::Kind::settings) {
        detail_->setCurrentWidget(settingsPage_);
        return;
    }
    // A page per project: moving to another project starts its page afresh (folder check, sheets, alerts).
    if (!projectDetail_ || projectDetail_->projectID() != selection_->projectID()) {
        if (projectDetail_) {
            detail_->removeWidget(projectDetail_);
            // `deleteLater` leaves the old page alive until its pending events are handled;
            // `projectDetail_` is pointed at the new page right away.
            projectDetail_->deleteLater();
        }
        projectDetail_ = new ProjectDetailView(services_, queue_, selection_->projectID());
        detail_->addWidget(projectDetail_);
    }
    detail_->setCurrentWidget(projectDetail_);
}

ProjectDetailView *MainContentView::projectDetail() const
{
    return projectDetail_;
}

QWidget *MainContentView::detail() const
{
    return detail_->currentWidget();
}

QString MainContentView::detailTitle() const
{
    if (detail_->currentWidget() == placeholder_)
        return QStringLiteral("No Project Selected");
    if (detail_->currentWidget() == settingsPage_)
        return QStringLiteral("Settings");
    // Empty when the project page is gone, for example after it was deleted.
    return projectDetail_ ? projectDetail_->title() : QString();
}

void MainContentView::showAddProject()
{
    // An open sheet is raised rather than a second one opened. `WA_DeleteOnClose` deletes it when
    // it closes, and the `QPointer` then becomes null, so the next request opens a fresh sheet.
    if (addSheet_) {
        addSheet_->raise();
        return;
    }
    addSheet_ = new AddProjectSheet(services_, queue_, this);
    addSheet_->setAttribute(Qt::WA_DeleteOnClose);
    addSheet_->open();
}

} // namespace velkari
