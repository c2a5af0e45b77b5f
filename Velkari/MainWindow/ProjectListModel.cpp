/*
 * A list model of the sidebar's projects. `rows_` holds one `Row` for each visible project in
 * sidebar order, with its cached connection status, missing-folder flag and not-synced notice;
 * `rowIndex_` maps each project to its row for `rowOf`. `rebuild` resets everything when the
 * context or the signed-in user changes. An insertion, rename, owner change or removal instead
 * updates one row through `placeProject` or `dropRow`, which keep `rows_` sorted and `rowIndex_`
 * in step through `reindexFrom`. Signals from the sync manager and the file coordinator refresh
 * the cached fields and emit `dataChanged` only for rows whose values changed.
 */
#include "ProjectListModel.h"
#include "ProjectActions.h"
#include "ProjectListRules.h"

#include <AuthManager.h>
#include <ModelContext.h>
#include <NotSyncedNotice.h>
#include <PresenceDisplay.h>
#include <Project.h>
#include <ProjectFileCoordinator.h>
#include <ProjectManager.h>
#include <SyncManager.h>

#include <algorithm>

namespace velkari {

ProjectListModel::ProjectListModel(const Services &services, QObject *parent)
    : QAbstractListModel(parent), services_(services)
{
    if (services_.projectManager)
        connect(services_.projectManager, &ProjectManager::modelContextChanged, this, [this] {
            // The new context is attached before the rebuild, so `rebuild` reads its projects.
            attachContext();
            rebuild();
        });
    if (services_.authManager)
        connect(services_.authManager, &AuthManager::currentUserChanged, this, &ProjectListModel::rebuild);
    if (services_.syncManager) {
        connect(services_.syncManager, &SyncManager::servicesChanged, this, &ProjectListModel::refreshStatuses);
        connect(services_.syncManager, &SyncManager::connectionStatesChanged, this, &ProjectListModel::refreshStatuses);
        connect(services_.syncManager, &SyncManager::notSyncedFilesChanged, this, &ProjectListModel::refreshFolder);
    }
    if (services_.fileCoordinator)
        connect(services_.fileCoordinator, &ProjectFileCoordinator::folderMissingChanged, this,
                &ProjectListModel::refreshFolder);
    attachContext();
    rebuild();
}

std::optional<QString> ProjectListModel::userId() const
{
    return ProjectActions::signedInUserId(services_);
}

void ProjectListModel::attachContext()
{
    // The old context's connections are dropped, so a replaced context no longer inserts or
    // removes rows here.
    for (const auto &connection : contextConnections_)
        disconnect(connection);
    contextConnections_.clear();
    // Without a project manager, the context comes from the services directly.
    ModelContext *context = services_.projectManager ? services_.projectManager->modelContext()
                                                     : static_cast<ModelContext *>(services_.modelContext.data());
    context_ = context;
    if (!context)
        return;
    contextConnections_ << connect(context, &ModelContext::projectInserted, this, [this](Project *project) {
        watch(project);
        placeProject(project);
    });
    contextConnections_ << connect(context, &ModelContext::projectRemoved, this,
                                   [this](Project *project) { dropProject(project); });
    // Projects already watched are skipped by `watch`, so attaching a context again connects
    // nothing twice.
    for (Project *project : context->projects())
        watch(project);
}

void ProjectListModel::watch(Project *project)
{
    // This guard keeps a project from getting duplicate connections, which would place its row
    // twice for one rename.
    if (watched_.contains(project))
        return;
    watched_.insert(project);
    // A rename moves the row, an owner change may show or hide it; the count and the room only redraw it.
    connect(project, &Project::nameChanged, this, [this, project] { placeProject(project); });
    connect(project, &Project::userIdChanged, this, [this, project] { placeProject(project); });
    // A file-count change neither moves nor hides the row, so only its count and accessible text
    // are redrawn.
    connect(project, &Project::fileCountChanged, this, [this, project] {
        const int row = rowOf(project);
        if (row >= 0)
            emit dataChanged(index(row), index(row), {FileCountRole, Qt::AccessibleTextRole});
    });
}

void ProjectListModel::rebuild()
{
    QList<Project *> all;
    if (auto *context = qobject_cast<ModelContext *>(context_.data()))
        all = context->projects();
    QList<Project *> visible = ProjectListRules::visibleProjects(all, userId());
    ProjectListRules::sortForSidebar(visible);
    beginResetModel();
    rows_.clear();
    for (Project *project : visible)
        rows_.append(rowFor(project));
    // The index is refilled from row 0 inside the reset, so it matches the rebuilt rows before
    // views read them.
    rowIndex_.clear();
    reindexFrom(0);
    endResetModel();
}

int ProjectListModel::insertionRow(const Project *project) const
{
    // After every row that sorts before or equal to it, as a stable sort of the whole list would put it.
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), project, [](const Project *p, const Row &row) {
        return ProjectListRules::sidebarLess(p, row.project);
    });
    return int(at - rows_.begin());
}

void ProjectListModel::placeProject(Project *project)
{
    const int current = rowOf(project);
    // A deleted project, or one the signed-in user is not shown, leaves the list.
    const bool visible = !project->isDeleted() && ProjectListRules::isVisible(project, userId());
    if (!visible) {
        if (current >= 0)
            dropRow(current);
        return;
    }
    if (current < 0) {
        const int row = insertionRow(project);
        beginInsertRows({}, row, row);
        rows_.insert(row, rowFor(project));
        // Every row from the insertion point on has shifted down by one, so each is indexed again.
        reindexFrom(row);
        endInsertRows();
        return;
    }
    // A rename: the row moves to where its new name sorts, and redraws.
    const Row kept = rows_.at(current);
    // The row is taken out only to find where the other rows would place it, then put back, so
    // that `beginMoveRows` sees the model unchanged.
    rows_.removeAt(current);
    const int target = insertionRow(project);
    rows_.insert(current, kept);
    if (target != current) {
        // Qt's destination counts in the list before the move. Example with rows [A, B, C]: A
        // renamed to sort last gives current 0 and target 2, so the destination is 3, and the
        // result is [B, C, A].
        beginMoveRows({}, current, current, {}, target > current ? target + 1 : target);
        rows_.removeAt(current);
        rows_.insert(target, kept);
        // Every row between the old and the new place has shifted, so reindexing starts at the
        // lower of the two.
        reindexFrom(std::min(current, target));
        endMoveRows();
    }
    const int row = rowOf(project);
    // Emitted even without a move, because the name shown in the row changed.
    emit dataChanged(index(row), index(row));
}

void ProjectListModel::dropProject(Project *project)
{
    const int row = rowOf(project);
    if (row >= 0)
        dropRow(row);
}

void ProjectListModel::dropRow(int row)
{
    // True only between `beginRemoveRows` and `endRemoveRows`.
    removingRows_ = true;
    beginRemoveRows({}, row, row);
    // The removed project leaves the index explicitly; `reindexFrom` only rewrites the rows that
    // remain.
    rowIndex_.remove(rows_.at(row).project);
    rows_.removeAt(row);
    reindexFrom(row);
    endRemoveRows();
    removingRows_ = false;
}

void ProjectListModel::reindexFrom(int first)
{
    for (int row = first; row < rows_.size(); ++row)
        rowIndex_.insert(rows_.at(row).project, row);
}

ProjectListModel::Row ProjectListModel::rowFor(Project *project) const
{
    Row row;
    row.project = project;
    row.status = statusFor(project);
    // Looked up by project id; a missing file coordinator counts as a folder that is present.
    row.folderMissing = services_.fileCoordinator && services_.fileCoordinator->isFolderMissing(project->id());
    if (services_.syncManager)
        row.notSynced = NotSyncedNotice::text(services_.syncManager->notSyncedFiles(project->id()));
    return row;
}

void ProjectListModel::refreshFolder(const QUuid &projectID)
{
    for (int index = 0; index < rows_.size(); ++index) {
        Row &current = rows_[index];
        if (current.project->id() != projectID)
            continue;
        const Row fresh = rowFor(current.project);
        // Nothing is emitted when the folder flag and the notice are both unchanged; the search
        // stops at the first row with this id.
        if (fresh.folderMissing == current.folderMissing && fresh.notSynced == current.notSynced)
            return;
        current = fresh;
        emit dataChanged(this->index(index), this->index(index));
        return;
    }
}

ConnectionStatus ProjectListModel::statusFor(const Project *project) const
{
    // A refusal of the project's changes shows in place of the connection it is made on.
    return services_.syncManager ? services_.syncManager->shownStatus(project->id()) : ConnectionStatus::disconnected();
}

void ProjectListModel::refreshStatuses()
{
    for (int row = 0; row < rows_.size(); ++row) {
        const ConnectionStatus status = statusFor(rows_[row].project);
        // Only rows whose status changed are redrawn, and only in their status roles.
        if (status == rows_[row].status)
            continue;
        rows_[row].status = status;
        emit dataChanged(index(row), index(row), {StatusRole, Qt::AccessibleDescriptionRole});
    }
}

int ProjectListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent has no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QString ProjectListModel::fileCountText(qint64 fileCount)
{
    // Zero or a negative count answers empty; 12 answers "12 files".
    return fileCount > 0 ? QStringLiteral("%1 files").arg(fileCount) : QString();
}

QVariant ProjectListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const Row &row = rows_.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    // The row elides a long name: the whole of it shows on hover.
    case Qt::ToolTipRole:
        return row.project->name();
    case Qt::AccessibleTextRole: {
        QStringList parts{row.project->name()};
        // The count is left out while the folder is missing, in line with `FileCountRole`
        // answering 0.
        if (row.project->fileCount() > 0 && !row.folderMissing)
            parts << fileCountText(row.project->fileCount());
        // The marker of files left out is drawn only: a screen reader reads its notice with the row.
        if (!row.notSynced.isEmpty())
            parts << row.notSynced;
        return parts.join(QStringLiteral(", "));
    }
    case Qt::AccessibleDescriptionRole:
        // The badge is only a coloured dot: its caption is what a screen reader says of the room.
        return projectBadgeStyle(row.status, row.folderMissing).caption;
    case ProjectRole:
        // The project is handed out as a `QObject *` inside the `QVariant`.
        return QVariant::fromValue(static_cast<QObject *>(row.project));
    case StatusRole:
        return QVariant::fromValue(row.status);
    case FileCountRole:
        // A missing folder reads as zero files, whatever the project's own count says.
        return row.folderMissing ? qint64(0) : row.project->fileCount();
    case FolderMissingRole:
        return row.folderMissing;
    case NotSyncedRole:
        return row.notSynced;
    case ProjectIdRole:
        return row.project->id();
    default:
        return {};
    }
}

QHash<int, QByteArray> ProjectListModel::roleNames() const
{
    // Three custom roles get names; the other custom roles are reachable by number only.
    auto names = QAbstractListModel::roleNames();
    names.insert(ProjectRole, "project");
    names.insert(StatusRole, "status");
    names.insert(FileCountRole, "fileCount");
    return names;
}

Project *ProjectListModel::project(int row) const
{
    return row >= 0 && row < rows_.size() ? rows_.at(row).project : nullptr;
}

int ProjectListModel::rowOf(const Project *project) const
{
    // Answers -1 for a project that has no row.
    return rowIndex_.value(project, -1);
}

QList<Project *> ProjectListModel::projects() const
{
    QList<Project *> list;
    for (const Row &row : rows_)
        list.append(row.project);
    return list;
}

ConnectionStatus ProjectListModel::status(int row) const
{
    return row >= 0 && row < rows_.size() ? rows_.at(row).status : ConnectionStatus::disconnected();
}

} // namespace velkari
