/*
 * Builds the store, auth manager, project manager, file coordinator, sync manager and REST client
 * slot, and runs what a sign-in starts. `openStore` must come before `wire`, since `wire` hands
 * the project manager whatever model context exists at that moment. A sign-in is `recordSignIn`,
 * then `startSignedInWork`, which launches the watching walk and the server session without
 * awaiting either. `generation_` is raised on sign-in, `endSession`, `shutdown` and destruction.
 * Each coroutine keeps the value it started with and, after every await, checks through a
 * `QPointer` that the engine is alive and the value unchanged before acting.
 */
#include "Engine.h"

#include <APIError.h>
#include <AppConfig.h>
#include <ConsoleOutput.h>
#include <Project.h>
#include <ServerRequestQueue.h>
#include <StoreErrors.h>
#include <VelkariAPIClient.h>

#include <QHash>
#include <QPointer>
#include <QSet>

namespace velkari {

Engine::Engine(AuthClient *authClient, QObject *parent) : QObject(parent), authManager_(authClient)
{
    // The default factory uses the configured REST base URL. Tests replace `makeAPIClient` to
    // point elsewhere.
    makeAPIClient = [](AuthManager *auth) {
        return std::make_shared<VelkariAPIClient>(AppConfig::current().restBaseURL(), auth);
    };
}

// Coroutines also hold a `QPointer` to the engine, which reads null after destruction, so they
// stop instead of touching freed members.
Engine::~Engine()
{
    // A session still running must not outlive the services it uses.
    ++generation_;
}

void Engine::openStore(const QString &path)
{
    // Cleared first, so a second call does not keep an old failure message.
    storeError_.reset();
    try {
        container_ = ModelContainer::open(path);
    } catch (const std::exception &error) {
        storeError_ = describeError(error);
        // A set error is never an empty string: an empty description becomes "unknown error".
        if (storeError_->isEmpty())
            storeError_ = QStringLiteral("unknown error");
    }
    // Covers both a thrown failure and an open that yields nothing. The in-memory store leaves the
    // file untouched.
    if (!container_)
        container_ = ModelContainer::openInMemory();
}

ModelContext *Engine::modelContext() const
{
    // Null only while no container exists, that is, before `openStore`.
    return container_ ? container_->mainContext() : nullptr;
}

void Engine::wire()
{
    if (wired_)
        return;
    wired_ = true;
    // Takes the context now. Calling `wire` before `openStore` would give the project manager
    // null.
    projectManager_.setModelContext(modelContext());
    syncManager_.setAuthManager(&authManager_);
    fileCoordinator_.setProjectManager(&projectManager_);
    syncManager_.setFileCoordinator(&fileCoordinator_);
}

Services Engine::services()
{
    Services services;
    services.modelContext = modelContext();
    services.projectManager = &projectManager_;
    services.syncManager = &syncManager_;
    services.authManager = &authManager_;
    services.fileCoordinator = &fileCoordinator_;
    services.apiClient = &apiClient_;
    return services;
}

void Engine::saveQuietly()
{
    if (ModelContext *context = modelContext()) {
        try {
            context->save();
        } catch (const StoreError &) {
            // The changes stay pending and go out with a later save.
        }
    }
}

void Engine::recordSignIn(const VelkariUser &user)
{
    // Raised first, so any coroutine still running for the previous user stops at its next check.
    ++generation_;
    projectManager_.setCurrentUserId(user.id);
    claimUnownedProjects(user.id);
}

void Engine::startSignedInWork(const VelkariUser &user)
{
    // Project ids, not pointers, are handed to the coroutines, which look each project up again
    // after every await.
    const quint64 generation = generation_;
    const QList<Project *> projects = projectManager_.projects();
    QList<QUuid> ids;
    for (Project *project : projects)
        ids.append(project->id());
    watchAll(ids, generation);
    syncManager_.startAllAutoSync(projects);
    startServerSession(user, ids, generation);
}

QCoro::Task<> Engine::watchAll(QList<QUuid> projectIDs, quint64 generation)
{
    // After a `co_await`, `this` may already be destroyed. All later access goes through `self`.
    const QPointer<Engine> self(this);
    for (const QUuid &id : projectIDs) {
        // Looked up again each time: a project removed meanwhile is not watched.
        if (!self || !self->isCurrent(generation))
            break;
        Project *project = self->projectManager_.fetchProject(id);
        if (project && project->autoSyncEnabled())
            co_await self->fileCoordinator_.startWatching(project);
    }
    // Emitted even when the walk broke early, so anyone waiting on this generation is released.
    if (self)
        emit self->watchingFinished(generation);
}

void Engine::endSession()
{
    // A new generation before stopping, so in-flight steps see that they are stale.
    ++generation_;
    syncManager_.stopAll();
    fileCoordinator_.stopAll();
    projectManager_.setCurrentUserId(std::nullopt);
    // Dropping the client means later requests cannot reach the server as the signed-out user.
    apiClient_.set(nullptr);
}

void Engine::claimUnownedProjects(const QString &userId)
{
    const QList<Project *> projects = projectManager_.allProjects();
    bool changed = false;
    for (Project *project : projects) {
        // Only projects without any owner are claimed. For example, two unowned projects are both
        // set and saved once.
        if (!project->userId()) {
            project->setUserId(userId);
            changed = true;
        }
    }
    if (changed)
        saveQuietly();
}

QCoro::Task<> Engine::startServerSession(VelkariUser user, QList<QUuid> projectIDs, quint64 generation)
{
    const QPointer<Engine> self(this);
    // A stale session still emits its finished signal, so waiters are not left hanging. It never
    // counts as running.
    if (!isCurrent(generation)) {
        emit serverSessionFinished(generation);
        co_return;
    }
    ++runningSessions_;
    auto client = makeAPIClient(&authManager_);
    // Published before the profile call, so the other services use this same client.
    apiClient_.set(client);
    co_await syncUserProfile(client, user, generation);
    if (self && self->isCurrent(generation))
        co_await self->backfillProjects(client, projectIDs, generation);
    if (self) {
        // Decremented only while the engine exists, since the counter lives in it.
        --self->runningSessions_;
        emit self->serverSessionFinished(generation);
    }
}

QCoro::Task<> Engine::syncUserProfile(std::shared_ptr<VelkariAPIClient> client, VelkariUser user, quint64 generation)
{
    const QPointer<Engine> self(this);
    try {
        // A profile failure is only printed. The backfill still runs.
        co_await client->updateProfile(user.username, user.displayName);
    } catch (const std::exception &error) {
        if (self && self->isCurrent(generation))
            writeOutputLine(QStringLiteral("Failed to sync user profile: ") + describeError(error));
    }
}

QCoro::Task<> Engine::backfillProjects(std::shared_ptr<VelkariAPIClient> client, QList<QUuid> projectIDs,
                                       quint64 generation)
{
    const QPointer<Engine> self(this);
    // Read before the list: a join still to be sent explains a membership the list lacks, even when the join gets
    // through while the list is on its way.
    QSet<QString> joinsToSend;
    // With nobody signed in the id is empty, so only queued joins with an empty user id match.
    const QString userId = authManager_.currentUser() ? authManager_.currentUser()->id : QString();
    for (const ServerRequestQueue::Request &request : ServerRequestQueue::pending())
        if (request.kind == ServerRequestQueue::Request::Kind::joinProject && request.userId == userId)
            joinsToSend.insert(request.projectId);
    QList<ServerProject> serverProjects;
    try {
        serverProjects = co_await client->listProjects();
    } catch (const std::exception &error) {
        if (self && self->isCurrent(generation))
            writeOutputLine(QStringLiteral("Failed to backfill projects: ") + describeError(error));
        // Without the server's list nothing can be reconciled, so the walk ends here.
        co_return;
    }
    // A repeated id keeps its first entry, as the server lists each project once.
    QHash<QString, ServerProject> byID;
    for (const ServerProject &project : std::as_const(serverProjects))
        if (!byID.contains(project.id))
            byID.insert(project.id, project);

    for (const QUuid &id : std::as_const(projectIDs)) {
        if (!self || !self->isCurrent(generation))
            co_return;
        // Looked up again each time: the walk waits on the server, and a project removed meanwhile is skipped.
        Project *project = self->projectManager_.fetchProject(id);
        if (!project || project->isDeleted())
            continue;
        // Local projects are matched to server entries by room id.
        const auto found = byID.constFind(project->roomID());
        if (found != byID.constEnd()) {
            // Saves only when the server's role differs from the stored one.
            if (project->role() != found->role) {
                project->setRole(found->role);
                self->saveQuietly();
            }
        } else if (project->isOwner()) {
            try {
                co_await client->createProject(project->roomID(), project->name());
            } catch (const std::exception &) {
                // The next sign-in tries again.
            }
        } else if (!joinsToSend.contains(project->roomID())) {
            writeOutputLine(QStringLiteral("[Backfill] Project ") + project->name() +
                            QStringLiteral(" no longer on server — user was removed, cleaning up locally"));
            self->removeProjectLocally(project);
        }
    }
}

void Engine::removeProjectLocally(Project *project)
{
    // A null project is ignored.
    if (!project)
        return;
    syncManager_.stopSync(project);
    fileCoordinator_.stopWatching(project);
    // The record is removed only when a store is open. Sync and watching stop either way.
    if (ModelContext *context = modelContext()) {
        context->remove(project);
        saveQuietly();
    }
}

void Engine::shutdown()
{
    // Unlike `saveQuietly`, this save lets a store error propagate to the caller.
    ++generation_;
    syncManager_.stopAll();
    fileCoordinator_.stopAll();
    if (ModelContext *context = modelContext())
        context->save();
}

} // namespace velkari
