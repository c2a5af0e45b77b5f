/*
 * Pure functions that turn the store's projects and the sync manager's state into the data the
 * tray's popup and mini status panel draw. visibleProjectsByName filters projects by owner and
 * sorts them. activeProjects narrows that list to pinned or connected projects and keeps its
 * order. miniRows copies each active project's fields and, when a sync manager is given, its
 * health, failed count, not-synced notice and peers. The rest reduce the sync manager's rooms to
 * the colour of the title's dot and to one project's room status, and treat a null sync manager as
 * having no rooms.
 */
#include "TrayContent.h"

#include <NotSyncedNotice.h>
#include <SyncManager.h>

#include <algorithm>

namespace velkari {

QList<Project *> visibleProjectsByName(QList<Project *> projects, const std::optional<QString> &userID)
{
    // A project is dropped only when it has an owner and that owner differs from the user, so
    // projects without a userId always stay.
    if (userID)
        projects.removeIf([&](Project *project) { return project->userId() && *project->userId() != *userID; });
    // stable_sort keeps projects with equal names in their store order. QString::compare,
    // case-sensitive by default, orders by UTF-16 code units, so "Zeta" sorts before "beta".
    std::stable_sort(projects.begin(), projects.end(),
                     [](Project *a, Project *b) { return QString::compare(a->name(), b->name()) < 0; });
    return projects;
}

QList<Project *> activeProjects(const QList<Project *> &visible, const QList<QUuid> &connectedIDs)
{
    QList<Project *> active;
    // Each visible project is checked once, so a project that is both pinned and connected appears
    // only once.
    for (Project *project : visible)
        if (project->isPinned() || connectedIDs.contains(project->id()))
            active.append(project);
    return active;
}

SemanticColor overallStatusColor(std::optional<bool> allConnected)
{
    // An absent answer means there are no rooms at all. That is different from false, where some
    // open room is not connected.
    if (!allConnected)
        return SemanticColor::secondary;
    return *allConnected ? SemanticColor::green : SemanticColor::orange;
}

std::optional<bool> allRoomsConnected(const SyncManager *syncManager)
{
    // With no services there is no room that could be connected, so the answer is absent instead
    // of whatever allConnected reports for an empty set.
    if (!syncManager || syncManager->services().empty())
        return std::nullopt;
    return syncManager->allConnected();
}

ConnectionStatus roomStatus(const SyncManager *syncManager, const QUuid &projectID)
{
    return syncManager ? syncManager->shownStatus(projectID) : ConnectionStatus::disconnected();
}

QList<MiniRowData> miniRows(const QList<Project *> &active, const SyncManager *syncManager)
{
    QList<MiniRowData> rows;
    for (Project *project : active) {
        MiniRowData row;
        row.id = project->id();
        row.name = project->name();
        row.lastLocalEditAt = project->lastLocalEditAt();
        row.isPinned = project->isPinned();
        // Without a sync manager the row keeps MiniRowData's defaults: disconnected health, zero
        // failures, an empty notice and no peers.
        if (syncManager) {
            row.health = syncManager->health(project);
            row.failedCount = syncManager->failedOperationCount(project->id());
            row.notSynced = NotSyncedNotice::text(syncManager->notSyncedFiles(project->id()));
            row.peers = syncManager->peers(project->id());
        }
        rows.append(row);
    }
    return rows;
}

} // namespace velkari
