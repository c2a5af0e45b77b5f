/*
 * Carries out what adding or removing a project involves beyond its view: sync and folder watching
 * start or stop, the record is created or deleted, and requests for the server are built.
 * `removeLocally` builds its request from the project before removing it, because the record is
 * gone afterwards. `tellServer` only hands a request to the queue. `addScannedFolder` refuses a
 * folder that conflicts with another project's folder and creates the project; `afterProjectAdded`
 * then starts sync at once and defers both the folder watching and the server request to the event
 * loop.
 */
#include "ProjectActions.h"
#include "ProjectListRules.h"
#include "SheetParts.h"

#include <AuthManager.h>
#include <ModelContext.h>
#include <Project.h>
#include <ProjectFileCoordinator.h>
#include <ProjectManager.h>
#include <StoreErrors.h>
#include <SyncManager.h>

#include <QTimer>

namespace velkari::ProjectActions {

std::optional<QString> signedInUserId(const Services &services)
{
    if (!services.authManager || !services.authManager->currentUser())
        return std::nullopt;
    return services.authManager->currentUser()->id;
}

std::optional<ServerRequestQueue::Request> removeLocally(const Services &services, Project *project)
{
    if (!project)
        return std::nullopt;
    ServerRequestQueue::Request request;
    // An owner's removal deletes the project on the server; a member's removal only leaves it.
    request.kind = project->isOwner() ? ServerRequestQueue::Request::Kind::deleteProject
                                      : ServerRequestQueue::Request::Kind::leaveProject;
    // Read now: after `context->remove` below, the record can no longer be relied on for its room
    // id and name.
    request.projectId = project->roomID();
    request.name = project->name();
    // With nobody signed in the id is empty. The removal below still happens, but the function
    // answers nothing at the end.
    request.userId = signedInUserId(services).value_or(QString());

    // The room stops before the record is removed.
    if (services.syncManager)
        services.syncManager->stopSync(project);
    // A watcher left running would keep reporting changes of a folder that no longer belongs to any project.
    if (services.fileCoordinator)
        services.fileCoordinator->stopWatching(project);
    if (services.projectManager && services.projectManager->modelContext()) {
        ModelContext *context = services.projectManager->modelContext();
        context->remove(project);
        try {
            // Only a `StoreError` is caught here; any other exception from `save` leaves this
            // function.
            context->save();
        } catch (const StoreError &) {
            // The deletion stays pending and the automatic save writes it.
        }
    }
    if (request.userId.isEmpty())
        return std::nullopt;
    return request;
}

void tellServer(const Services &services, ServerRequestQueue *queue, const ServerRequestQueue::Request &request)
{
    if (!queue)
        return;
    // With no API client set, the queue is given a null client.
    queue->send(services.apiClient ? services.apiClient->current() : nullptr, request);
}

Project *addScannedFolder(const Services &services, const ProjectManager::FolderScanResult &result, QString *error)
{
    ProjectManager *manager = services.projectManager;
    if (!manager)
        return nullptr;
    const QList<Project *> all = manager->modelContext() ? manager->modelContext()->projects() : QList<Project *>();
    // Every project in the context is checked, not only those shown to the signed-in user.
    if (const auto conflict = ProjectListRules::folderConflict(result.folderPath, all)) {
        *error = *conflict;
        return nullptr;
    }
    try {
        // `error` must not be null: it is written on both failure paths. Any `std::exception` from
        // creation becomes the message in `error`.
        return manager->createProject(result.folderURL,
                                      ProjectManager::WalkCounts{result.fileCount, result.totalSizeBytes, true});
    } catch (const std::exception &failure) {
        *error = SheetParts::describe(failure);
        return nullptr;
    }
}

void afterProjectAdded(const Services &services, ServerRequestQueue *queue, Project *project,
                       ServerRequestQueue::Request::Kind kind)
{
    if (!project)
        return;
    const QPointer<Project> added(project);
    // Both pointers are guarded. If the coordinator or the project is gone when the deferred call
    // runs, or the project was marked deleted in the meantime, nothing is watched.
    if (const QPointer<ProjectFileCoordinator> coordinator = services.fileCoordinator) {
        // Runs once this event is handled, so the room below exists before the folder is watched.
        QTimer::singleShot(0, coordinator, [coordinator, added] {
            if (coordinator && added && !added->isDeleted())
                coordinator->startWatching(added);
        });
    }
    // Sync starts at once, before the deferred watching runs.
    if (project->autoSyncEnabled() && services.syncManager)
        services.syncManager->startSync(project);
    if (const auto userId = signedInUserId(services); userId && queue) {
        // The request is built now, while the project is known to be alive.
        const ServerRequestQueue::Request request{kind, project->roomID(), project->name(), *userId};
        // `Services` is copied by value into the deferred call, because the caller's reference may
        // not outlive this event.
        const Services copy = services;
        QTimer::singleShot(0, queue, [copy, queue, request] { tellServer(copy, queue, request); });
    }
}

void startSyncing(const Services &services, Project *project)
{
    if (!project)
        return;
    // Watching starts before sync, as it does for an added project.
    if (services.fileCoordinator)
        services.fileCoordinator->startWatching(project);
    if (services.syncManager)
        services.syncManager->startSync(project);
}

void restartSyncing(const Services &services, Project *project)
{
    if (!project)
        return;
    // Both stop first, so with automatic sync off a restart leaves the project stopped.
    if (services.syncManager)
        services.syncManager->stopSync(project);
    if (services.fileCoordinator)
        services.fileCoordinator->stopWatching(project);
    if (project->autoSyncEnabled())
        startSyncing(services, project);
}

} // namespace velkari::ProjectActions
