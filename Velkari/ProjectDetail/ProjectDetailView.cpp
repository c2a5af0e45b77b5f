/*
 * Shows one project's detail page and keeps it current. A stacked widget switches between a
 * not-found page and the built page. refresh rewrites the toolbar, folder banner, figures, sharing
 * rows and leave/delete button from the project and the sync services, and refreshCollaborators
 * feeds the collaborators card. observe wires the service-wide signals once, observeProject
 * rewires the per-project signals whenever the looked-up project changes, and a single-shot timer
 * re-runs both refreshes when the next relative time is due, only while the page is visible.
 * Collaborator removal runs as a coroutine that asks the server before deleting locally.
 */
#include "ProjectDetailView.h"

#include "CollaboratorsCard.h"
#include "CopyConfirmation.h"
#include "InviteSheet.h"

#include <APIError.h>
#include <AuthManager.h>
#include <Card.h>
#include <Collaborator.h>
#include <ConnectionStatusBadge.h>
#include <ConsoleOutput.h>
#include <ElapsedTime.h>
#include <FolderPicker.h>
#include <Icons.h>
#include <KeyboardRules.h>
#include <ModelContext.h>
#include <NotSyncedNotice.h>
#include <ProjectActions.h>
#include <ProjectFileCoordinator.h>
#include <ProjectListRules.h>
#include <ProjectManager.h>
#include <RemoveProjectSheet.h>
#include <ServerRequestQueue.h>
#include <SheetParts.h>
#include <StoreErrors.h>
#include <SyncManager.h>
#include <Theme.h>
#include <ToggleSwitch.h>
#include <VelkariAPIClient.h>
#include <WrappingLabel.h>

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>
#include <vector>

namespace velkari {

namespace {

// A changed value comes in over 0.3 seconds, easing in and out, as the health does wherever it is shown.
void fadeIn(QLabel *label)
{
    // The effect is created once per label and reused. A change that arrives mid-fade stops the
    // running animation, so two animations never drive the opacity at the same time.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(label->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(label);
        label->setGraphicsEffect(effect);
    }
    // Direct children only, because each animation below is parented to the label itself.
    for (QPropertyAnimation *running : label->findChildren<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly))
        running->stop();
    auto *animation = new QPropertyAnimation(effect, "opacity", label);
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // Drawn through the effect only while it fades.
    QObject::connect(animation, &QPropertyAnimation::finished, effect, [effect] { effect->setEnabled(false); });
    // Switched back on at every start, because the previous animation's finish turned it off.
    effect->setEnabled(true);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The prefix of every output line written during collaborator removal, so that trace can be picked
// out of the console.
const QString removeTag = QStringLiteral("🗑️ [Remove] ");

// The orange banner of a folder that cannot be found, and of files that are not synced.
class NoticeBanner : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    // Draws a translucent orange fill with a stronger one-pixel outline. The outline rectangle is
    // inset by half a pixel and its radius drops by the same half, so the 1px pen lands on whole
    // pixels inside the widget.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor orange = Theme::color(SemanticColor::orange, palette());
        QColor fill = orange;
        fill.setAlphaF(0.1);
        QColor stroke = orange;
        stroke.setAlphaF(0.3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        painter.setPen(QPen(stroke, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
    }
};

// Takes the theme font for the style and swaps only the family, so size and weight match the
// surrounding text.
QFont monospaced(TextStyle style)
{
    QFont font = Theme::font(style);
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

// An empty themed label whose text refresh fills in later.
QLabel *dataLabel(TextStyle style, SemanticColor color, QFont::Weight weight = QFont::Normal)
{
    return SheetParts::text(QString(), style, color, weight);
}

// Writes the colour into the label's own palette, replacing the colour it was built with.
void setColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// A caption centred above its value; the information card uses one for each of its four figures.
QWidget *figure(const QString &label, QLabel *value)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(SheetParts::text(label, TextStyle::caption, SemanticColor::secondary), 0, Qt::AlignHCenter);
    layout->addWidget(value, 0, Qt::AlignHCenter);
    return box;
}

QWidget *section(const QString &heading, QWidget *content)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(SheetParts::text(heading, TextStyle::headline, SemanticColor::primary, QFont::DemiBold));
    layout->addWidget(content);
    return box;
}

QString failedToRemove(const QString &name, const QString &description)
{
    return QStringLiteral("Failed to remove ") + name + QStringLiteral(": ") + description;
}

} // namespace

// Both pages are built before any wiring, because the confirmation connection and the first
// refresh need collaborators_ and the page's labels to exist. refresh then picks which page shows.
ProjectDetailView::ProjectDetailView(const Services &services, ServerRequestQueue *queue, const QUuid &projectID,
                                     QWidget *parent)
    : QWidget(parent), services_(services), queue_(queue), projectID_(projectID), tick_(new QTimer(this)),
      linkConfirmation_(new CopyConfirmation(this))
{
    // Single-shot: each firing runs both refreshes, and each of them ends in scheduleTick, which
    // arms the timer again for the next change.
    tick_->setSingleShot(true);
    connect(tick_, &QTimer::timeout, this, [this] {
        refresh();
        refreshCollaborators();
    });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    layout->addWidget(stack_);

    notFound_ = new QWidget;
    {
        auto *box = new QVBoxLayout(notFound_);
        box->addStretch();
        box->addWidget(SheetParts::symbol(QStringLiteral("questionmark.folder"), 48, SemanticColor::secondary), 0,
                       Qt::AlignHCenter);
        box->addSpacing(8);
        box->addWidget(SheetParts::text(QStringLiteral("Project Not Found"), TextStyle::title2, SemanticColor::primary,
                                        QFont::Bold),
                       0, Qt::AlignHCenter);
        box->addStretch();
    }
    stack_->addWidget(notFound_);
    buildPage();
    stack_->addWidget(page_);

    // The card's copy button is driven by this view's confirmation, so a copy started from the
    // card switches the card's label for confirmationMs.
    connect(linkConfirmation_, &CopyConfirmation::confirmingChanged, collaborators_, &CollaboratorsCard::setLinkCopied);
    observe();
    refresh();
    refreshCollaborators();
}

ProjectDetailView::~ProjectDetailView() = default;

InviteSheet *ProjectDetailView::inviteSheet() const
{
    return inviteSheet_;
}

RemoveProjectSheet *ProjectDetailView::removeSheet() const
{
    return removeSheet_;
}

QMessageBox *ProjectDetailView::removeCollaboratorAlert() const
{
    return removeAlert_;
}

QMessageBox *ProjectDetailView::errorAlert() const
{
    return errorAlert_;
}

Collaborator *ProjectDetailView::collaboratorToRemove() const
{
    return collaboratorToRemove_;
}

QDateTime ProjectDetailView::now() const
{
    // A set clock replaces the UTC wall time for every relative time on the page and for the
    // timer's planning.
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

Project *ProjectDetailView::project() const
{
    // A missing project manager, a missing record and a deleted record all give null, which every
    // caller treats as not found.
    Project *project = services_.projectManager ? services_.projectManager->fetchProject(projectID_) : nullptr;
    if (!project || project->isDeleted())
        return nullptr;
    // Another person's project is not found here, whatever page still holds its id.
    return ProjectListRules::isVisible(project, ProjectActions::signedInUserId(services_)) ? project : nullptr;
}

bool ProjectDetailView::isProjectFound() const
{
    return project() != nullptr;
}

QString ProjectDetailView::title() const
{
    Project *p = project();
    // The same wording as the not-found page, so the title and the page agree.
    return p ? p->name() : QStringLiteral("Project Not Found");
}

// Creates every widget of the page once. Later refreshes only change texts, colours and
// visibility, so the pointers stored here stay valid for the view's life.
void ProjectDetailView::buildPage()
{
    page_ = new QWidget;
    auto *pageLayout = new QVBoxLayout(page_);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    // The toolbar: the page's title and its room's connection.
    auto *toolbar = new QWidget;
    {
        auto *row = new QHBoxLayout(toolbar);
        row->setContentsMargins(12, 8, 12, 8);
        toolbarTitle_ = new SheetParts::ElidedLabel(QString());
        toolbarTitle_->setFont(Theme::font(TextStyle::headline, QFont::DemiBold));
        row->addWidget(toolbarTitle_, 1);
        // Starts as disconnected until the first refresh sets the status that is really shown.
        badge_ = new ConnectionStatusBadge(ConnectionStatus::disconnected(), true, 8);
        row->addWidget(badge_);
    }
    pageLayout->addWidget(toolbar);
    auto *rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    {
        QPalette palette = rule->palette();
        palette.setColor(QPalette::WindowText, Theme::color(SemanticColor::separator, palette));
        rule->setPalette(palette);
    }
    pageLayout->addWidget(rule);

    scroll_ = new QScrollArea;
    // Resizable so the content follows the viewport's width; with the horizontal bar off, wide
    // content must wrap or elide instead of scrolling.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pageLayout->addWidget(scroll_, 1);

    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(24);
    scroll_->setWidget(content);
    // The viewport takes the window background, so the cards sit on the same colour as the rest of
    // the page.
    scroll_->viewport()->setBackgroundRole(QPalette::Window);

    // The folder banner.
    banner_ = new NoticeBanner;
    {
        auto *row = new QHBoxLayout(banner_);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        row->addWidget(SheetParts::symbol(QStringLiteral("exclamationmark.triangle.fill"),
                                          Theme::pixelSize(TextStyle::title3), SemanticColor::orange));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(SheetParts::text(QStringLiteral("Folder Not Accessible"), TextStyle::callout,
                                          SemanticColor::primary, QFont::Medium));
        texts->addWidget(SheetParts::text(QStringLiteral("The project folder could not be found at its original "
                                                         "location."),
                                          TextStyle::caption, SemanticColor::secondary));
        bannerPath_ = new SheetParts::MiddleElidedLabel(QString());
        bannerPath_->setFont(Theme::font(TextStyle::caption));
        setColor(bannerPath_, Theme::color(SemanticColor::secondary, bannerPath_->palette()));
        texts->addWidget(bannerPath_);
        bannerError_ = SheetParts::text(QString(), TextStyle::caption, SemanticColor::red);
        bannerError_->setWordWrap(true);
        // Stays hidden until setBannerError receives a non-empty message.
        bannerError_->hide();
        texts->addWidget(bannerError_);
        row->addLayout(texts, 1);
        reconnect_ = SheetParts::button(QStringLiteral("Reconnect..."), SemanticColor::accent);
        reconnect_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(reconnect_);
        connect(reconnect_, &QPushButton::clicked, this, &ProjectDetailView::reconnectFolder);
    }
    // Hidden until refresh or setFolderAccessible finds the folder inaccessible for a project that
    // is found.
    banner_->hide();
    stack->addWidget(banner_);

    // The files the room does not get: named here, all of them in full on hover.
    notSynced_ = new NoticeBanner;
    {
        auto *row = new QHBoxLayout(notSynced_);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        row->addWidget(SheetParts::symbol(QStringLiteral("exclamationmark.triangle.fill"),
                                          Theme::pixelSize(TextStyle::callout), SemanticColor::orange),
                       0, Qt::AlignTop);
        auto *text = new WrappingLabel;
        text->setFont(Theme::font(TextStyle::callout));
        row->addWidget(text, 1);
        notSyncedText_ = text;
    }
    // refreshNotSynced shows it only when the notice text is non-empty.
    notSynced_->hide();
    stack->addWidget(notSynced_);

    // The information card.
    auto *info = new Card;
    {
        auto *column = new QVBoxLayout(info);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(16);
        auto *header = new QHBoxLayout;
        auto *names = new QVBoxLayout;
        names->setSpacing(2);
        name_ = new WrappingLabel;
        name_->setFont(Theme::font(TextStyle::title2, QFont::Bold));
        names->addWidget(name_);
        path_ = new SheetParts::MiddleElidedLabel(QString());
        path_->setFont(Theme::font(TextStyle::caption));
        setColor(path_, Theme::color(SemanticColor::secondary, path_->palette()));
        names->addWidget(path_);
        header->addLayout(names, 1);
        header->addWidget(SheetParts::text(QStringLiteral("Sync"), TextStyle::callout));
        auto *toggle = new ToggleSwitch;
        toggle->setAccessibleName(QStringLiteral("Sync"));
        syncSwitch_ = toggle;
        header->addWidget(syncSwitch_);
        column->addLayout(header);
        // Every way the switch flips (a click, the space bar, a screen reader's toggle) reaches the project.
        connect(syncSwitch_, &QAbstractButton::toggled, this, &ProjectDetailView::setSyncEnabled);

        auto *line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText, Theme::color(SemanticColor::separator, palette));
        line->setPalette(palette);
        column->addWidget(line);

        auto *figures = new QHBoxLayout;
        figures->setSpacing(0);
        files_ = dataLabel(TextStyle::callout, SemanticColor::primary, QFont::Medium);
        size_ = dataLabel(TextStyle::callout, SemanticColor::primary, QFont::Medium);
        lastEdited_ = dataLabel(TextStyle::callout, SemanticColor::primary, QFont::Medium);
        // A refusal by the server is said in its own words, as long as they are: they wrap within a column of their
        // own instead of widening the card past the window or crowding the other figures together.
        auto *status = new WrappingLabel;
        status->setFont(Theme::font(TextStyle::callout, QFont::Medium));
        status->setAlignment(Qt::AlignHCenter);
        // Caps the status column at about 36 average characters, so a long refusal wraps inside
        // that width.
        status->setMaximumWidth(status->fontMetrics().averageCharWidth() * 36);
        status_ = status;
        // Captions on one line, also when the status takes two.
        figures->addWidget(figure(QStringLiteral("Files"), files_), 0, Qt::AlignTop);
        // Equal stretches between the figures spread the spare width evenly, so the four columns
        // keep their spacing at any card width.
        figures->addStretch(1);
        figures->addWidget(figure(QStringLiteral("Size"), size_), 0, Qt::AlignTop);
        figures->addStretch(1);
        figures->addWidget(figure(QStringLiteral("Last Edited"), lastEdited_), 0, Qt::AlignTop);
        figures->addStretch(1);
        figures->addWidget(figure(QStringLiteral("Status"), status_), 0, Qt::AlignTop);
        column->addLayout(figures);
    }
    stack->addWidget(info);

    // The collaborators.
    collaborators_ = new CollaboratorsCard;
    connect(collaborators_, &CollaboratorsCard::copyLinkRequested, this, &ProjectDetailView::copyInviteLink);
    connect(collaborators_, &CollaboratorsCard::inviteRequested, this, &ProjectDetailView::showInviteSheet);
    connect(collaborators_, &CollaboratorsCard::removeRequested, this, &ProjectDetailView::requestRemoval);
    stack->addWidget(collaborators_);

    // Sharing.
    auto *sharing = new Card;
    {
        auto *column = new QVBoxLayout(sharing);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto *room = new QHBoxLayout;
        room->addWidget(SheetParts::text(QStringLiteral("Room ID"), TextStyle::callout, SemanticColor::secondary));
        room->addStretch(1);
        roomID_ = dataLabel(TextStyle::callout, SemanticColor::primary);
        roomID_->setFont(monospaced(TextStyle::callout));
        roomID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        room->addWidget(roomID_);
        auto *copy = new QToolButton;
        copy->setAutoRaise(true);
        copy->setStyleSheet(Theme::focusRingStyleRule(QStringLiteral("QToolButton"), 4));
        copy->setIcon(Icons::tintedIcon(QStringLiteral("doc.on.doc"), Theme::color(SemanticColor::secondary)));
        copy->setIconSize(QSize(14, 14));
        copy->setToolTip(QStringLiteral("Copy Room ID"));
        copy->setAccessibleName(QStringLiteral("Copy Room ID"));
        copyRoomID_ = copy;
        room->addWidget(copyRoomID_);
        // Copies straight through writeToClipboard, with no confirmation state.
        connect(copyRoomID_, &QAbstractButton::clicked, this, &ProjectDetailView::copyRoomID);
        column->addLayout(room);
        auto *serverRow = new QHBoxLayout;
        serverRow->addWidget(SheetParts::text(QStringLiteral("Server"), TextStyle::callout, SemanticColor::secondary));
        serverRow->addStretch(1);
        server_ = dataLabel(TextStyle::callout, SemanticColor::primary);
        server_->setFont(monospaced(TextStyle::callout));
        server_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        serverRow->addWidget(server_);
        column->addLayout(serverRow);
    }
    stack->addWidget(section(QStringLiteral("Sharing"), sharing));

    // Leave or delete.
    leaveOrDelete_ = new QPushButton;
    leaveOrDelete_->setAutoDefault(false);
    leaveOrDelete_->setMinimumHeight(32);
    leaveOrDelete_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    {
        const QColor red = Theme::color(SemanticColor::red);
        // Turns the theme red into a style-sheet rgba() with the given alpha out of 255: 36 for
        // the resting fill and 70 while pressed, with the text in full red.
        const auto rgba = [&red](int alpha) {
            return QStringLiteral("rgba(%1, %2, %3, %4)").arg(red.red()).arg(red.green()).arg(red.blue()).arg(alpha);
        };
        leaveOrDelete_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background-color: %2; border: none; "
                                                     "border-radius: 10px; padding: 7px 12px; }"
                                                     "QPushButton:pressed { background-color: %3; }")
                                          .arg(red.name(), rgba(36), rgba(70)) +
                                      Theme::focusRingStyleRule(QStringLiteral("QPushButton"), 10));
    }
    // The same button serves owners and members; refresh changes its text and icon, and the sheet
    // is told which case applies.
    connect(leaveOrDelete_, &QPushButton::clicked, this, &ProjectDetailView::showRemoveSheet);
    stack->addWidget(leaveOrDelete_);
    stack->addStretch(1);
}

// Makes the service-wide connections once, from the constructor; a service that is absent simply
// gets no connection. Signals that carry a project id are filtered to this page's id, and the
// others refresh regardless.
void ProjectDetailView::observe()
{
    if (services_.projectManager) {
        if (ModelContext *context = services_.projectManager->modelContext()) {
            // An insertion re-runs refresh, which looks the project up again and rewires its
            // signals.
            connect(context, &ModelContext::projectInserted, this, &ProjectDetailView::refresh);
            connect(context, &ModelContext::projectRemoved, this, [this] {
                refresh();
                refreshCollaborators();
            });
        }
    }
    if (SyncManager *sync = services_.syncManager) {
        connect(sync, &SyncManager::healthChanged, this, [this](const QUuid &id) {
            if (id == projectID_)
                refresh();
        });
        // A connection change touches both the badge and the collaborators' presence, so both
        // refresh.
        connect(sync, &SyncManager::connectionStatesChanged, this, [this] {
            refresh();
            refreshCollaborators();
        });
        connect(sync, &SyncManager::presencePeersChanged, this, &ProjectDetailView::refreshCollaborators);
        connect(sync, &SyncManager::removedMembersChanged, this, &ProjectDetailView::refreshCollaborators);
        connect(sync, &SyncManager::notSyncedFilesChanged, this, [this](const QUuid &id) {
            if (id == projectID_)
                refreshNotSynced();
        });
    }
    // The folder going (or coming back) while the page is on screen shows at once, as the sync stops or starts.
    if (ProjectFileCoordinator *coordinator = services_.fileCoordinator)
        connect(coordinator, &ProjectFileCoordinator::folderMissingChanged, this, [this](const QUuid &id) {
            if (id != projectID_)
                return;
            checkFolderAccess();
            refresh();
        });
    // The signed-in person decides whether the project is shown at all.
    if (AuthManager *auth = services_.authManager)
        connect(auth, &AuthManager::currentUserChanged, this, [this] {
            refresh();
            refreshCollaborators();
        });
    // A changed API client can change whether removal is offered, which the card reads through
    // canReachServer.
    if (APIClientSource *api = services_.apiClient)
        connect(api, &APIClientSource::changed, this, &ProjectDetailView::refreshCollaborators);
}

// Keeps exactly one set of per-project connections. The same pointer does nothing, any other
// pointer drops the old connections before adding new ones, and null leaves none. Each listed
// property change runs both refreshes.
void ProjectDetailView::observeProject(Project *project)
{
    if (observed_ == project)
        return;
    for (const auto &connection : projectConnections_)
        disconnect(connection);
    projectConnections_.clear();
    observed_ = project;
    if (!project)
        return;
    const auto both = [this] {
        refresh();
        refreshCollaborators();
    };
    for (const auto signal :
         {&Project::nameChanged, &Project::folderPathChanged, &Project::roomIDChanged, &Project::serverURLChanged,
          &Project::fileCountChanged, &Project::totalSizeBytesChanged, &Project::lastLocalEditAtChanged,
          &Project::autoSyncEnabledChanged, &Project::roleChanged, &Project::collaboratorsChanged})
        projectConnections_.append(connect(project, signal, this, both));
}

// Reads the per-project sync service directly; it is disconnected when the manager or that service
// is absent. Only the collaborator sources use it.
ConnectionStatus ProjectDetailView::connectionStatus() const
{
    if (!services_.syncManager)
        return ConnectionStatus::disconnected();
    SyncService *service = services_.syncManager->service(projectID_);
    return service ? service->connectionStatus() : ConnectionStatus::disconnected();
}

void ProjectDetailView::refresh()
{
    // Rewiring comes first, so the page follows whichever record is found now, including none.
    Project *p = project();
    observeProject(p);
    if (!p) {
        stack_->setCurrentWidget(notFound_);
        // The not-found page has no relative times, so the timer stops.
        tick_->stop();
        // Nothing of a project that is gone stays open.
        if (removeAlert_)
            removeAlert_->reject();
        if (inviteSheet_)
            inviteSheet_->reject();
        if (removeSheet_)
            removeSheet_->reject();
        if (errorAlert_)
            errorAlert_->reject();
        return;
    }
    stack_->setCurrentWidget(page_);
    toolbarTitle_->setFullText(p->name());
    badge_->setStatus(services_.syncManager ? services_.syncManager->shownStatus(projectID_)
                                            : ConnectionStatus::disconnected());
    // The badge and the banner both follow the last result of checkFolderAccess or
    // setFolderAccessible.
    badge_->setFolderMissing(!folderAccessible_);
    banner_->setVisible(!folderAccessible_);
    bannerPath_->setFullText(p->folderPath());
    name_->setText(p->name());
    path_->setFullText(p->folderPath());
    {
        // Showing another project's flag is not a person switching sync.
        const QSignalBlocker quiet(syncSwitch_);
        syncSwitch_->setChecked(p->autoSyncEnabled());
    }

    // The counts of a folder that is not there describe nothing current.
    const QString unknown = QStringLiteral("\u2014");
    // While the folder is inaccessible both counts show the unknown mark; for example, 42 files
    // show that mark until the folder is back.
    files_->setText(folderAccessible_ ? QString::number(p->fileCount()) : unknown);
    size_->setText(folderAccessible_ ? p->formattedSize() : unknown);
    // The last-edit time is shown whether or not the folder is there.
    lastEdited_->setText(lastEditedText(p->lastLocalEditAt(), now()));
    // A folder found gone here (its sync may be off, so nothing else looks for it) is what the status says too.
    const SyncHealth health = !folderAccessible_      ? SyncHealth::folderMissing
                              : services_.syncManager ? services_.syncManager->health(p)
                                                      : SyncHealth::disconnected;
    // The failed-operation count goes into the style together with the health.
    const int failed = services_.syncManager ? services_.syncManager->failedOperationCount(p->id()) : 0;
    HealthStyle style = Theme::healthStyle(health, failed);
    // Said as the server said it: "Sync Error" would hide that nothing sent is being stored, and why.
    if (const std::optional<QString> refusal =
            services_.syncManager ? services_.syncManager->refusal(p->id()) : std::nullopt;
        health == SyncHealth::error && refusal)
        style.label = *refusal;
    // Compared with the previous text, so only a real change fades in; the first fill, into an
    // empty label, appears without animation.
    const QString previousStatus = status_->text();
    status_->setText(style.label);
    if (!previousStatus.isEmpty() && previousStatus != style.label)
        fadeIn(status_);
    // From the page's colours: the label's own text colour is the last state's, and the secondary colour is derived
    // from the text colour.
    setColor(status_, Theme::color(style.color, palette()));

    roomID_->setText(p->roomID());
    server_->setText(p->serverURL());
    // Owners delete and others leave; the text, accessible name and icon all follow this one flag.
    const bool owner = p->isOwner();
    leaveOrDelete_->setText(owner ? QStringLiteral("Delete Project") : QStringLiteral("Leave Project"));
    leaveOrDelete_->setAccessibleName(leaveOrDelete_->text());
    leaveOrDelete_->setIcon(
        Icons::tintedIcon(owner ? QStringLiteral("trash") : QStringLiteral("rectangle.portrait.and.arrow.right"),
                          Theme::color(SemanticColor::red)));
    // The notice depends on the project found here, and the timer is replanned from the newly
    // shown edit time.
    refreshNotSynced();
    scheduleTick();
}

void ProjectDetailView::refreshNotSynced()
{
    // No sync manager or no visible project gives an empty list, whose empty text hides the
    // banner.
    const NotSyncedFiles files =
        services_.syncManager && project() ? services_.syncManager->notSyncedFiles(projectID_) : NotSyncedFiles();
    const QString text = NotSyncedNotice::text(files);
    notSyncedText_->setText(text);
    notSyncedText_->setAccessibleName(text);
    // Every name in full, however many the notice names.
    const QString list = NotSyncedNotice::list(files);
    notSyncedText_->setAccessibleDescription(list);
    notSynced_->setToolTip(list);
    notSynced_->setVisible(!text.isEmpty());
}

QString ProjectDetailView::notSyncedText() const
{
    // Hidden means no notice, whatever text the label still holds.
    return notSynced_->isHidden() ? QString() : notSyncedText_->text();
}

// Gathers everything CollaboratorEntries needs into one value. Peers and removed members come from
// the sync manager; removed members stay empty when the map holds nothing for this project.
CollaboratorEntries::Sources ProjectDetailView::collaboratorSources(Project *p) const
{
    CollaboratorEntries::Sources sources;
    sources.records = p->collaborators();
    if (SyncManager *sync = services_.syncManager) {
        sources.peers = sync->peers(p->id());
        const auto removed = sync->removedMembers().find(p->id());
        if (removed != sync->removedMembers().end())
            sources.removed = removed->second;
    }
    if (services_.authManager)
        sources.user = services_.authManager->currentUser();
    // Whether this machine's own room connection is up, used to decide how the signed-in user's
    // row reads.
    sources.ownConnected = connectionStatus().isConnected();
    sources.isOwner = p->isOwner();
    // True only when an API client source exists and currently yields a client.
    sources.canReachServer = services_.apiClient && services_.apiClient->current();
    // One timestamp for the whole build, also handed to the card, so the rows and the timer agree
    // on now.
    sources.now = now();
    return sources;
}

void ProjectDetailView::refreshCollaborators()
{
    Project *p = project();
    if (!p)
        return;
    // Field changes of the records reach the card through their own signals.
    for (Collaborator *record : p->collaborators()) {
        for (const auto signal : {&Collaborator::displayNameChanged, &Collaborator::emailChanged,
                                  &Collaborator::isConnectedChanged, &Collaborator::lastSeenAtChanged})
            connect(record, signal, this, &ProjectDetailView::refreshCollaborators, Qt::UniqueConnection);
    }
    const CollaboratorEntries::Sources sources = collaboratorSources(p);
    collaborators_->setEntries(CollaboratorEntries::entries(sources), sources.now);
    scheduleTick();
}

// Finds the soonest moment any shown relative text changes, from the collaborator entries and the
// last-edit time, and arms the timer for it. A hidden page or a missing project stops the timer
// instead.
void ProjectDetailView::scheduleTick()
{
    Project *p = project();
    if (!p || !isVisible()) {
        tick_->stop();
        return;
    }
    const QDateTime current = now();
    std::optional<qint64> next = CollaboratorEntries::msecsUntilNextChange(collaborators_->entries(), current);
    if (p->lastLocalEditAt()) {
        const qint64 edited = msecsUntilElapsedTimeChanges(*p->lastLocalEditAt(), current);
        // With no collaborator change pending, the edit time alone decides; with both, the sooner
        // wins. For example, 40000 ms for a collaborator and 12000 ms for the edit time gives
        // 12000.
        next = std::min(next.value_or(edited), edited);
    }
    // Nothing will change on its own, so no timer runs.
    if (!next) {
        tick_->stop();
        return;
    }
    // Clamped to between 1 ms and one day, so a due change fires promptly and a far one fits in an
    // int. For example, a change three days away arms 86400000 ms and is planned again when that
    // fires.
    tick_->start(int(std::clamp<qint64>(*next, 1, 24LL * 3600 * 1000)));
}

// Folder access is checked again on every show, since while the page is off screen only
// folderMissingChanged reports a move.
void ProjectDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    checkFolderAccess();
    refresh();
    refreshCollaborators();
}

void ProjectDetailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Matches scheduleTick's rule that only a visible page ticks; the next show restarts the timer
    // through the refreshes.
    tick_->stop();
}

void ProjectDetailView::checkFolderAccess()
{
    Project *p = project();
    if (!p)
        return;
    // A folder known to be gone is not looked for again here.
    const bool missing = services_.fileCoordinator && services_.fileCoordinator->isFolderMissing(projectID_);
    // Accessible only when the folder is not flagged missing and the project manager resolves its
    // stored bookmark; with no manager it counts as inaccessible.
    const bool resolved =
        !missing && services_.projectManager && services_.projectManager->resolveBookmark(p).has_value();
    setFolderAccessible(resolved);
}

void ProjectDetailView::setFolderAccessible(bool accessible)
{
    // Stored before anything else, because refresh reads this flag for the badge, banner, figures
    // and health.
    folderAccessible_ = accessible;
    if (accessible)
        setBannerError({});
    // The banner stays hidden behind the not-found page even when the folder is gone.
    banner_->setVisible(!accessible && isProjectFound());
}

void ProjectDetailView::setBannerError(const QString &message)
{
    bannerError_->setText(message);
    bannerError_->setVisible(!message.isEmpty());
}

QString ProjectDetailView::folderBannerError() const
{
    return bannerError_->isHidden() ? QString() : bannerError_->text();
}

QString ProjectDetailView::folderBannerPath() const
{
    return bannerPath_->fullText();
}

QString ProjectDetailView::headerName() const
{
    return name_->text();
}

QString ProjectDetailView::headerPath() const
{
    return path_->fullText();
}

// Reads back what refresh last wrote, so it reflects the folder state as of that refresh.
QString ProjectDetailView::figureText(Figure which) const
{
    switch (which) {
    case Figure::files:
        return files_->text();
    case Figure::size:
        return size_->text();
    case Figure::lastEdited:
        return lastEdited_->text();
    case Figure::status:
        return status_->text();
    }
    // Reached only for a value outside the enumerators.
    return {};
}

QColor ProjectDetailView::statusColor() const
{
    return status_->palette().color(QPalette::WindowText);
}

// Asks for a new folder, checks it against every other project's folder, relinks the project and
// restarts its sync. A conflict or a relink failure is logged and shown in the banner, and the
// folder stays inaccessible.
void ProjectDetailView::reconnectFolder()
{
    Project *p = project();
    if (!p || !services_.folderPicker)
        return;
    FolderPanelOptions options;
    options.title = QStringLiteral("Reconnect Project Folder");
    options.message = QStringLiteral("Select the new location for \"") + p->name() + QStringLiteral("\"");
    options.canCreateDirectories = false;
    const QPointer<ProjectDetailView> self(this);
    // The picker may block while the event loop keeps running, so the view and the project are
    // both checked again after it returns.
    const auto chosen = services_.folderPicker->chooseFolder(this, options);
    if (!self || !chosen)
        return;
    p = project();
    if (!p)
        return;
    ProjectManager *manager = services_.projectManager;
    if (!manager) {
        // With no manager there is nothing to relink or check against, and the folder is simply
        // taken as accessible.
        setFolderAccessible(true);
        return;
    }
    // Two projects on one folder (or one inside the other) would sync each other's files into both rooms.
    QList<Project *> others = manager->modelContext() ? manager->modelContext()->projects() : QList<Project *>();
    // The project itself is left out, so its own current folder does not count as a conflict.
    others.removeAll(p);
    if (const auto conflict = ProjectListRules::folderConflict(*chosen, others)) {
        // The conflict text goes both to the output and into the banner.
        writeOutputLine(QStringLiteral("Failed to reconnect folder: ") + *conflict);
        setBannerError(*conflict);
        return;
    }
    try {
        // Any std::exception from the relink is described, logged and shown in the banner, and the
        // rest of the reconnection is skipped.
        manager->relinkProject(p, QUrl::fromLocalFile(*chosen));
    } catch (const std::exception &error) {
        const QString description = SheetParts::describe(error);
        writeOutputLine(QStringLiteral("Failed to reconnect folder: ") + description);
        setBannerError(description);
        return;
    }
    setFolderAccessible(true);
    // The watcher and the room still belong to the old folder.
    ProjectActions::restartSyncing(services_, p);
    refresh();
}

// Reached by every toggle of the switch except refresh's own, which blocks signals. Writes the
// flag, then starts or stops syncing, then redraws.
void ProjectDetailView::setSyncEnabled(bool enabled)
{
    Project *p = project();
    if (!p)
        return;
    p->setAutoSyncEnabled(enabled);
    if (enabled)
        ProjectActions::startSyncing(services_, p);
    else if (services_.syncManager)
        services_.syncManager->stopSync(p);
    refresh();
}

void ProjectDetailView::copyRoomID()
{
    // The room id is copied without any confirmation state.
    if (Project *p = project())
        CopyConfirmation::writeToClipboard(p->roomID());
}

void ProjectDetailView::copyInviteLink()
{
    if (Project *p = project())
        linkConfirmation_->copy(InviteSheet::inviteLink(p));
}

void ProjectDetailView::showInviteSheet()
{
    Project *p = project();
    if (!p)
        return;
    // At most one invite sheet: a second request only raises the open one.
    if (inviteSheet_) {
        inviteSheet_->raise();
        return;
    }
    inviteSheet_ = new InviteSheet(p, this);
    // A view-level opener, when set, replaces the sheet's default desktop opener.
    if (openUrl)
        inviteSheet_->openUrl = openUrl;
    inviteSheet_->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the sheet window-modal and returns at once; WA_DeleteOnClose deletes it when it
    // closes.
    inviteSheet_->open();
}

void ProjectDetailView::showRemoveSheet()
{
    Project *p = project();
    if (!p)
        return;
    // An earlier sheet is scheduled for deletion before the pointer moves to the new one.
    if (removeSheet_)
        removeSheet_->deleteLater();
    const QPointer<ProjectDetailView> self(this);
    removeSheet_ = new RemoveProjectSheet(
        p->name(), p->isOwner(),
        [self] {
            // Runs when the choice is confirmed, possibly after the view is gone, so it checks the
            // view and looks the project up again.
            if (!self)
                return;
            Project *target = self->project();
            if (!target)
                return;
            // The local removal first, then the server; the main window drops the selection with the record.
            const Services services = self->services_;
            const QPointer<ServerRequestQueue> queue = self->queue_;
            // The server is told only when the local removal returns a request.
            if (const auto request = ProjectActions::removeLocally(services, target))
                ProjectActions::tellServer(services, queue, *request);
        },
        this);
    removeSheet_->setAttribute(Qt::WA_DeleteOnClose);
    removeSheet_->open();
}

// Returns the record that matches a peer, or creates one marked connected and seen now and appends
// it to the project, so a peer-only row can be removed like any record.
Collaborator *ProjectDetailView::collaboratorForPeer(const PresencePeer &peer)
{
    Project *p = project();
    if (!p)
        return nullptr;
    for (Collaborator *record : p->collaborators())
        if (record->matches(peer))
            return record;
    auto *record = new Collaborator(peer.displayName, peer.userID);
    record->setIsConnected(true);
    record->setLastSeenAt(now());
    p->appendCollaborator(record);
    return record;
}

void ProjectDetailView::requestRemoval(const CollaboratorEntries::Entry &entry)
{
    Collaborator *record = entry.record;
    // A row with neither a record nor a peer offers nothing to remove.
    if (!record && entry.peer)
        record = collaboratorForPeer(*entry.peer);
    if (!record)
        return;
    // Kept for the alert's answer, and cleared when the alert finishes, whichever button closed
    // it.
    collaboratorToRemove_ = record;
    if (removeAlert_)
        removeAlert_->deleteLater();
    auto *alert = new QMessageBox(this);
    alert->setWindowTitle(QStringLiteral("Remove Collaborator"));
    // Plain text, so a display name is never read as markup.
    alert->setTextFormat(Qt::PlainText);
    alert->setIcon(QMessageBox::Warning);
    alert->setText(QStringLiteral("Are you sure you want to remove ") + record->displayName() +
                   QStringLiteral(" from this project?"));
    QPushButton *cancel = alert->addButton(QMessageBox::Cancel);
    cancel->setAccessibleName(cancel->text());
    QPushButton *remove = alert->addButton(QStringLiteral("Remove"), QMessageBox::DestructiveRole);
    remove->setAccessibleName(QStringLiteral("Remove"));
    setUpDestructiveChoice(alert, cancel, remove);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    const QPointer<QPushButton> removeButton(remove);
    // The handler reads the choice through guarded pointers, since the record or the button may be
    // deleted while the alert is open; only the Remove button with a surviving record leads to
    // removal.
    connect(alert, &QMessageBox::finished, this, [this, alert, removeButton] {
        const QPointer<Collaborator> chosen = collaboratorToRemove_;
        collaboratorToRemove_ = nullptr;
        if (removeButton && alert->clickedButton() == removeButton && chosen)
            removeCollaborator(chosen);
    });
    removeAlert_ = alert;
    // open() returns at once; the finished connection above carries the answer.
    alert->open();
}

void ProjectDetailView::removeCollaborator(Collaborator *record)
{
    Project *p = project();
    if (!record || !p)
        return;
    // Started without awaiting: the coroutine runs on by itself, guarding the view, project and
    // record with QPointers.
    runRemoval(services_, p, record, this);
}

// Takes services by value and everything else as QPointers, because the awaited server call lets
// the view, project or record disappear before it resumes.
QCoro::Task<> ProjectDetailView::runRemoval(Services services, QPointer<Project> project, QPointer<Collaborator> record,
                                            QPointer<ProjectDetailView> view)
{
    const QString name = record->displayName();
    const std::optional<QString> email = record->email();
    writeOutputLine(removeTag + QStringLiteral("removeCollaborator called for: ") + name + QStringLiteral(", email: ") +
                    email.value_or(QStringLiteral("nil")));
    // An error is shown only while the view still exists.
    const auto fail = [&view, &name](const QString &description) {
        if (view)
            view->showError(failedToRemove(name, description));
    };
    // Without a user id the record exists only here: deleting it is the whole removal, unless the person is still in
    // the room, whose presence would bring the record straight back. With one, the server must be told.
    if (!email || email->isEmpty()) {
        // Presence is checked against this project's current room peers.
        const QList<PresencePeer> present =
            services.syncManager ? services.syncManager->peers(project->id()) : QList<PresencePeer>();
        if (std::any_of(present.begin(), present.end(),
                        [&](const PresencePeer &peer) { return record->matches(peer); })) {
            writeOutputLine(removeTag + QStringLiteral("No email/userId — still in the room, not removing"));
            fail(QStringLiteral("This collaborator has no account id and is still in the project's room."));
            co_return;
        }
        writeOutputLine(removeTag + QStringLiteral("No email/userId — deleting locally only"));
        deleteCollaboratorLocally(services, record, project);
        co_return;
    }
    // No current API client means no removal at all, and the error shown is the not-authenticated
    // one.
    const std::shared_ptr<VelkariAPIClient> client = services.apiClient ? services.apiClient->current() : nullptr;
    if (!client) {
        writeOutputLine(removeTag + QStringLiteral("No API client — not removing"));
        fail(APIError::notAuthenticated().errorDescription());
        co_return;
    }
    const QString roomID = project->roomID();
    writeOutputLine(removeTag + QStringLiteral("Calling API removeMember for projectId=") + roomID +
                    QStringLiteral(", userId=") + *email);
    bool removed = false;
    try {
        // The record's email value is sent as the member's user id, with the project's room id.
        co_await client->removeMember(roomID, *email);
        writeOutputLine(removeTag + QStringLiteral("API success — deleting locally"));
        removed = true;
    } catch (const APIError &error) {
        writeOutputLine(removeTag + QStringLiteral("API error (APIError): ") + QString::fromUtf8(error.what()));
        // A 404 of either kind counts as success, so the local record is still deleted.
        if (error.status() == 404 && error.kind() == APIError::Kind::httpError) {
            writeOutputLine(removeTag + QStringLiteral("404 httpError — deleting locally anyway"));
            removed = true;
        } else if (error.status() == 404 && error.kind() == APIError::Kind::serverError) {
            writeOutputLine(removeTag + QStringLiteral("404 serverError — deleting locally anyway"));
            removed = true;
        } else {
            // Any other APIError keeps the record and shows the error's own description.
            fail(error.errorDescription());
        }
    } catch (const NetworkError &error) {
        writeOutputLine(removeTag + QStringLiteral("API error (other): ") + QString::fromUtf8(error.what()));
        fail(error.errorDescription());
    } catch (const InvalidRequestError &error) {
        writeOutputLine(removeTag + QStringLiteral("API error (other): ") + QString::fromUtf8(error.what()));
        fail(error.errorDescription());
    } catch (const std::exception &error) {
        writeOutputLine(removeTag + QStringLiteral("API error (other): ") + QString::fromUtf8(error.what()));
        fail(QString::fromUtf8(error.what()));
    }
    // After resuming, both the project and the record must still exist and not be deleted before
    // the local delete runs.
    if (removed && project && record && !project->isDeleted() && !record->isDeleted())
        deleteCollaboratorLocally(services, record, project);
}

// Records the email as removed with the sync manager, then drops the record from the project's
// list by id and deletes it from its store, saving at once; a failed save is only logged.
void ProjectDetailView::deleteCollaboratorLocally(const Services &services, Collaborator *record, Project *project)
{
    if (!record || !project)
        return;
    if (record->email() && services.syncManager)
        services.syncManager->markMemberRemoved(project->id(), *record->email());
    // The record's own context is preferred, with the project's as the fallback.
    ModelContext *context = record->modelContext() ? record->modelContext() : project->modelContext();
    const QUuid id = record->id();
    const QString name = record->displayName();
    const qsizetype before = project->collaborators().size();
    QList<Collaborator *> kept = project->collaborators();
    // Matched by id rather than by pointer; for example, 3 collaborators with one match leave 2,
    // which the log line shows as 3 → 2.
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&id](Collaborator *c) { return c->id() == id; }), kept.end());
    project->setCollaborators(kept);
    writeOutputLine(removeTag + QStringLiteral("Removing ") + name + QStringLiteral(" from relationship: ") +
                    QString::number(before) + QStringLiteral(" → ") + QString::number(project->collaborators().size()));
    if (context) {
        context->remove(record);
        try {
            context->save();
            writeOutputLine(removeTag + QStringLiteral("modelContext.save() succeeded"));
        } catch (const StoreError &error) {
            writeOutputLine(removeTag + QStringLiteral("modelContext.save() FAILED: ") + error.description());
        }
    }
    writeOutputLine(removeTag + QStringLiteral("After save — collaborators count: ") +
                    QString::number(project->collaborators().size()));
}

void ProjectDetailView::showError(const QString &message)
{
    // Only one error alert at a time: a newer one replaces the older.
    if (errorAlert_)
        errorAlert_->deleteLater();
    auto *alert = new QMessageBox(this);
    alert->setWindowTitle(QStringLiteral("Error"));
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(message);
    QPushButton *ok = alert->addButton(QMessageBox::Ok);
    ok->setAccessibleName(ok->text());
    // Escape chooses Ok, so every way of dismissing the alert ends the same way.
    alert->setEscapeButton(ok);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    errorAlert_ = alert;
    alert->open();
}

} // namespace velkari
