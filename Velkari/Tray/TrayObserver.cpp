/*
 * Folds change signals from the model context, project manager, authentication manager, sync
 * manager and each stored project into one `changed` signal per turn of the event loop. Every
 * source is wired to schedule, which restarts a zero-interval single-shot timer. The timer fires
 * once after the pending events are handled, however many schedules came in between. When it
 * fires, it first calls watchProjects so that projects inserted since the last pass get their
 * field signals wired, and then emits changed. A service that is null in m_services is simply not
 * connected.
 */
#include "TrayObserver.h"

#include <AuthManager.h>
#include <ModelContext.h>
#include <Project.h>
#include <ProjectManager.h>
#include <SyncManager.h>

namespace velkari {

TrayObserver::TrayObserver(const Services &services, QObject *parent) : QObject(parent), m_services(services)
{
    // A single-shot timer with zero interval: restarting it while a timeout is pending does not
    // queue a second one, and that is how a burst becomes one changed.
    m_coalesce.setSingleShot(true);
    m_coalesce.setInterval(0);
    connect(&m_coalesce, &QTimer::timeout, this, [this] {
        // New projects are wired before listeners redraw, so a later edit to a project that was
        // just inserted is not missed.
        watchProjects();
        emit changed();
    });
    // Insertions and removals change the list itself. The per-project connections below only cover
    // changes to fields of projects already known.
    if (m_services.modelContext) {
        connect(m_services.modelContext, &ModelContext::projectInserted, this, &TrayObserver::schedule);
        connect(m_services.modelContext, &ModelContext::projectRemoved, this, &TrayObserver::schedule);
    }
    if (m_services.projectManager)
        connect(m_services.projectManager, &ProjectManager::projectsChanged, this, &TrayObserver::schedule);
    if (m_services.authManager)
        connect(m_services.authManager, &AuthManager::currentUserChanged, this, &TrayObserver::schedule);
    if (SyncManager *sync = m_services.syncManager) {
        connect(sync, &SyncManager::connectionStatesChanged, this, &TrayObserver::schedule);
        connect(sync, &SyncManager::servicesChanged, this, &TrayObserver::schedule);
        connect(sync, &SyncManager::syncingProjectsChanged, this, &TrayObserver::schedule);
        connect(sync, &SyncManager::presencePeersChanged, this, &TrayObserver::schedule);
        // Failed writes, a folder gone and frames not yet sent change a project's health without any of the above.
        connect(sync, &SyncManager::healthChanged, this, &TrayObserver::schedule);
        connect(sync, &SyncManager::notSyncedFilesChanged, this, &TrayObserver::schedule);
    }
    // Projects present at construction are wired now. Projects inserted later are wired on the
    // first timeout after their insertion.
    watchProjects();
}

QList<Project *> TrayObserver::storeProjects() const
{
    // When both are present, the model context is used and the project manager is ignored. The
    // project manager is only the fallback.
    if (m_services.modelContext)
        return m_services.modelContext->projects();
    if (m_services.projectManager)
        return m_services.projectManager->allProjects();
    return {};
}

std::optional<QString> TrayObserver::signedInUserID() const
{
    // Absent both without an authentication manager and with nobody signed in, so callers cannot
    // tell the two cases apart.
    if (!m_services.authManager || !m_services.authManager->currentUser())
        return std::nullopt;
    return m_services.authManager->currentUser()->id;
}

void TrayObserver::watchProjects()
{
    // The fields the rows show; a health of "Waiting..." turns into "Up to Date" with the last sync time.
    for (Project *project : storeProjects()) {
        // Qt::UniqueConnection makes repeated passes harmless: a project that is already watched
        // is not connected a second time, so one field change calls schedule only once.
        connect(project, &Project::nameChanged, this, &TrayObserver::schedule, Qt::UniqueConnection);
        connect(project, &Project::userIdChanged, this, &TrayObserver::schedule, Qt::UniqueConnection);
        connect(project, &Project::isPinnedChanged, this, &TrayObserver::schedule, Qt::UniqueConnection);
        connect(project, &Project::lastLocalEditAtChanged, this, &TrayObserver::schedule, Qt::UniqueConnection);
        connect(project, &Project::lastSyncedAtChanged, this, &TrayObserver::schedule, Qt::UniqueConnection);
    }
}

void TrayObserver::schedule()
{
    // start() on a running timer restarts it, so any number of calls before the loop turns end in
    // a single timeout.
    m_coalesce.start();
}

} // namespace velkari
