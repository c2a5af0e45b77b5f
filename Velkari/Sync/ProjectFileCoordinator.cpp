#include "ProjectFileCoordinator.h"

#include <FolderBookmark.h>
#include <ModelContext.h>
#include <Project.h>
#include <ProjectFileManager.h>
#include <ProjectManager.h>

#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <iostream>

namespace velkari {

namespace {

void log(const QString &line)
{
    std::cout << "[FileCoordinator] " << line.toStdString() << std::endl;
}

const QString arrow = QStringLiteral(" \u2192 ");

} // namespace

ProjectFileCoordinator::ProjectFileCoordinator(QObject *parent) : QObject(parent) {}

ProjectFileCoordinator::~ProjectFileCoordinator() = default;

QDateTime ProjectFileCoordinator::now() const
{
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

ProjectFileManager *ProjectFileCoordinator::fileManager(const QUuid &projectID) const
{
    const auto it = fileManagers_.find(projectID);
    return it == fileManagers_.end() ? nullptr : it->second.get();
}

ProjectManager *ProjectFileCoordinator::projectManager() const
{
    return projectManager_;
}

void ProjectFileCoordinator::setProjectManager(ProjectManager *manager)
{
    if (projectManager_ == manager)
        return;
    projectManager_ = manager;
    emit projectManagerChanged();
}

QCoro::Task<> ProjectFileCoordinator::startWatching(Project *projectPointer)
{
    if (!projectPointer)
        co_return;
    const QPointer<Project> project(projectPointer);
    const QUuid id = project->id();
    if (fileManagers_.contains(id))
        co_return;

    const std::optional<QUrl> url = projectManager_ ? projectManager_->resolveBookmark(project) : std::optional<QUrl>();
    if (!url || !project) {
        log(QStringLiteral("Could not resolve bookmark for ") + (project ? project->name() : QString()));
        // A folder deleted while the application was closed is as missing as one deleted while it ran.
        if (project && projectManager_ && !QFileInfo(project->folderPath()).isDir())
            awaitFolderReturn(id);
        co_return;
    }

    const QString newPath = plainPath(*url);
    if (newPath != project->folderPath()) {
        log(QStringLiteral("Path updated for ") + project->name() + QStringLiteral(": ") + project->folderPath() +
            arrow + newPath);
        recordFolderPath(project, newPath);
    }

    auto manager = std::make_shared<ProjectFileManager>(id, *url);
    const QPointer<ProjectFileCoordinator> self(this);
    manager->setOnFileTreeChanged([self, id](const FileTreeSnapshot::Diff &diff) {
        QMetaObject::invokeMethod(
            self,
            [self, id, diff] {
                if (self)
                    self->handleFileTreeChange(id, diff);
            },
            Qt::QueuedConnection);
    });
    manager->setOnRootChanged([self, id] {
        if (self)
            self->handleRootMoved(id);
    });
    // Files the room brings in are the application's own writes, not the user's edits, so they never come through
    // handleFileTreeChange; the folder holds them all the same, and the project's counts must say so.
    // A download changes the snapshot every few files, and counting walks all of it: the counts are taken once for
    // the changes of a quarter of a second, not once per change (which made a large download quadratic).
    connect(manager.get(), &ProjectFileManager::snapshotChanged, this, [this, id, files = manager.get()] {
        const auto entry = fileManagers_.find(id);
        if (entry == fileManagers_.end() || entry->second.get() != files)
            return;
        if (!countsPending_.insert(id).second)
            return;
        QTimer::singleShot(250, this, [this, id] {
            countsPending_.erase(id);
            // The project's folder as it is watched now (its manager may have been replaced meanwhile).
            const auto entry = fileManagers_.find(id);
            if (entry == fileManagers_.end() || !entry->second || !projectManager_)
                return;
            if (Project *project = projectManager_->fetchProject(id)) {
                project->setFileCount(entry->second->fileCount());
                project->setTotalSizeBytes(entry->second->totalSize());
            }
        });
    });
    fileManagers_[id] = manager;
    emit fileManagersChanged();

    QString failure;
    try {
        co_await manager->startWatching();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }

    if (!failure.isEmpty()) {
        if (!self)
            co_return;
        log(QStringLiteral("Failed to start watching ") + (project ? project->name() : QString()) +
            QStringLiteral(": ") + failure);
        const auto it = self->fileManagers_.find(id);
        if (it != self->fileManagers_.end() && it->second == manager) {
            self->fileManagers_.erase(it);
            emit self->fileManagersChanged();
        }
        co_return;
    }

    // Stopped (or replaced) while the folder was being scanned: this manager no longer belongs to the project, and
    // a bridge made from it would be a second one for the same room.
    if (!self) {
        manager->stopWatching();
        co_return;
    }
    const auto entry = self->fileManagers_.find(id);
    if (entry == self->fileManagers_.end() || entry->second != manager) {
        manager->stopWatching();
        co_return;
    }

    if (project) {
        project->setFileCount(manager->fileCount());
        project->setTotalSizeBytes(manager->totalSize());
        project->setUpdatedAt(self->now());
    }

    emit self->folderReady(id, manager.get());
}

void ProjectFileCoordinator::handleFileTreeChange(const QUuid &projectID, const FileTreeSnapshot::Diff &diff)
{
    const auto it = fileManagers_.find(projectID);
    if (it == fileManagers_.end())
        return;
    const std::shared_ptr<ProjectFileManager> manager = it->second;

    if (projectManager_) {
        if (Project *project = projectManager_->fetchProject(projectID)) {
            project->setFileCount(manager->fileCount());
            project->setTotalSizeBytes(manager->totalSize());
            project->setLastLocalEditAt(now());
            project->setUpdatedAt(now());
        }
    }

    const QString shortID = projectID.toString(QUuid::WithoutBraces).left(8).toUpper();
    if (!diff.added.empty())
        log(shortID + QStringLiteral(": +") + QString::number(diff.added.size()) + QStringLiteral(" files"));
    if (!diff.modified.empty())
        log(shortID + QStringLiteral(": ~") + QString::number(diff.modified.size()) + QStringLiteral(" files"));
    if (!diff.deleted.empty())
        log(shortID + QStringLiteral(": -") + QString::number(diff.deleted.size()) + QStringLiteral(" files"));

    emit folderChanged(projectID, diff);
}

void ProjectFileCoordinator::handleRootMoved(const QUuid &projectID)
{
    if (!projectManager_)
        return;
    Project *project = projectManager_->fetchProject(projectID);
    if (!project)
        return;

    auto stopManager = [this, &projectID] {
        // Kept alive until its own root-changed handling, which called us, has returned.
        if (std::shared_ptr<ProjectFileManager> manager = takeManager(projectID))
            QTimer::singleShot(0, this, [manager] {});
    };

    const std::optional<QUrl> url = projectManager_->resolveBookmark(project);
    if (!url) {
        log(QStringLiteral("Root moved but bookmark unresolvable for ") + project->name() +
            QStringLiteral(" \u2014 folder may have been deleted"));
        stopManager();
        awaitFolderReturn(projectID);
        emit folderLost(projectID);
        return;
    }
    const QString newPath = plainPath(*url);
    if (newPath == project->folderPath())
        return;

    log(QStringLiteral("Root moved: ") + project->folderPath() + arrow + newPath);
    recordFolderPath(project, newPath);
    stopManager();

    const QPointer<Project> weakProject(project);
    QTimer::singleShot(0, this, [this, weakProject] {
        if (weakProject)
            followMovedFolder(weakProject);
    });
}

QCoro::Task<> ProjectFileCoordinator::followMovedFolder(QPointer<Project> project)
{
    const QUuid id = project->id();
    const QPointer<ProjectFileCoordinator> self(this);
    const bool missingBefore = isFolderMissing(id);
    co_await startWatching(project);
    // The start itself finds a folder that is not there missing; one missing before was lost by someone else.
    if (!self || !project || self->fileManagers_.contains(id) || missingBefore ||
        (QFileInfo(project->folderPath()).isDir() && !self->isFolderMissing(id)))
        co_return;
    log(QStringLiteral("Moved folder of ") + project->name() + QStringLiteral(" is gone as well: ") +
        project->folderPath());
    self->awaitFolderReturn(id);
    emit self->folderLost(id);
}

void ProjectFileCoordinator::recordFolderPath(Project *project, const QString &path)
{
    project->setFolderPath(path);
    project->setUpdatedAt(now());
    if (ModelContext *context = projectManager_->modelContext()) {
        try {
            context->save();
        } catch (const std::exception &) {
            // The new path stays in memory and reaches the disk with the next save.
        }
    }
}

void ProjectFileCoordinator::awaitFolderReturn(const QUuid &projectID)
{
    if (folderReturnChecks_.contains(projectID))
        return;
    auto *timer = new QTimer(this);
    timer->setInterval(int(std::max(1.0, folderReturnCheckSeconds * 1000.0)));
    QObject::connect(timer, &QTimer::timeout, this, [this, projectID] { checkFolderReturn(projectID); });
    folderReturnChecks_[projectID] = timer;
    timer->start();
    emit folderMissingChanged(projectID);
}

void ProjectFileCoordinator::checkFolderReturn(const QUuid &projectID)
{
    Project *project = projectManager_ ? projectManager_->fetchProject(projectID) : nullptr;
    if (!project || fileManagers_.contains(projectID)) {
        stopAwaitingFolder(projectID);
        return;
    }
    // A folder made again where the project's folder was is taken as the project's folder: the user deleted it and
    // made it anew. It is a new folder all the same: its bookmark is made afresh, and the sync journal of the old
    // one is set aside when its bridge is made, so what the new folder lacks is fetched from the room rather than
    // deleted there.
    const QString path = project->folderPath();
    if (!QFileInfo(path).isDir())
        return;
    try {
        project->setBookmarkData(FolderBookmark::create(path));
    } catch (const std::exception &) {
        return; // not readable (yet): looked at again at the next check
    }
    stopAwaitingFolder(projectID);
    project->setUpdatedAt(now());
    if (ModelContext *context = projectManager_->modelContext()) {
        try {
            context->save();
        } catch (const std::exception &) {
            // Kept in memory; the next save writes it.
        }
    }
    log(QStringLiteral("Folder is back for ") + project->name() + QStringLiteral(": ") + path);
    startWatching(project);
}

void ProjectFileCoordinator::stopAwaitingFolder(QUuid projectID)
{
    const auto it = folderReturnChecks_.find(projectID);
    if (it == folderReturnChecks_.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    folderReturnChecks_.erase(it);
    emit folderMissingChanged(projectID);
}

void ProjectFileCoordinator::stopWatching(Project *project)
{
    if (!project)
        return;
    stopAwaitingFolder(project->id());
    takeManager(project->id());
}

std::shared_ptr<ProjectFileManager> ProjectFileCoordinator::takeManager(const QUuid &projectID)
{
    const auto it = fileManagers_.find(projectID);
    if (it == fileManagers_.end())
        return nullptr;
    const std::shared_ptr<ProjectFileManager> manager = it->second;
    fileManagers_.erase(it);
    emit fileManagersChanged();
    manager->stopWatching();
    return manager;
}

QCoro::Task<> ProjectFileCoordinator::startWatchingAll(QList<Project *> projects)
{
    QList<QPointer<Project>> list;
    for (Project *project : projects)
        list.append(project);
    const QPointer<ProjectFileCoordinator> self(this);
    for (const QPointer<Project> &project : list) {
        if (!self)
            co_return;
        if (project && project->autoSyncEnabled())
            co_await self->startWatching(project);
    }
}

void ProjectFileCoordinator::stopAll()
{
    while (!folderReturnChecks_.empty())
        stopAwaitingFolder(folderReturnChecks_.begin()->first);
    FileManagerTable managers;
    managers.swap(fileManagers_);
    for (auto &[id, manager] : managers)
        manager->stopWatching();
    emit fileManagersChanged();
}

} // namespace velkari
