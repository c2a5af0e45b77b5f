#pragma once

#include <file_tree/FileTreeSnapshot.h>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <set>

class QTimer;

namespace velkari {

class Project;
class ProjectFileManager;
class ProjectManager;

// Decides which project folders are watched: one file manager per project, found through the project's folder
// bookmark, and wired to the project's counts. It announces each folder once it is scanned and watched, and what
// changes in it; the sync manager builds the project's bridge on it and hands the changes over. Main thread only.
class ProjectFileCoordinator final : public QObject
{
    Q_OBJECT
    Q_MOC_INCLUDE(<ProjectFileManager.h>)
    Q_MOC_INCLUDE(<ProjectManager.h>)

public:
    using FileManagerTable = std::map<QUuid, std::shared_ptr<ProjectFileManager>>;

private:
    Q_PROPERTY(FileManagerTable fileManagers READ fileManagers NOTIFY fileManagersChanged)
    Q_PROPERTY(velkari::ProjectManager *projectManager READ projectManager WRITE setProjectManager NOTIFY
                   projectManagerChanged)

public:
    explicit ProjectFileCoordinator(QObject *parent = nullptr);
    ~ProjectFileCoordinator() override;

    const FileManagerTable &fileManagers() const { return fileManagers_; }
    ProjectFileManager *fileManager(const QUuid &projectID) const;
    ProjectManager *projectManager() const;
    void setProjectManager(ProjectManager *manager);

    // Replaces the wall clock, for tests.
    std::function<QDateTime()> clock;
    // How often the path of a deleted project folder is looked at for the folder to come back.
    double folderReturnCheckSeconds = 2.0;

    // Whether the project's folder is known to be gone: deleted or replaced while it was watched, or not found when
    // watching was to start. Its path is looked at from time to time until a folder is there again.
    bool isFolderMissing(const QUuid &projectID) const { return folderReturnChecks_.contains(projectID); }

    QCoro::Task<> startWatching(Project *project);
    void stopWatching(Project *project);
    QCoro::Task<> startWatchingAll(QList<Project *> projects);
    void stopAll();

    void handleFileTreeChange(const QUuid &projectID, const FileTreeSnapshot::Diff &diff);
    void handleRootMoved(const QUuid &projectID);

signals:
    void fileManagersChanged();
    void projectManagerChanged();
    // The project's folder is scanned and watched by `manager`, which stays the project's until it is stopped.
    void folderReady(const QUuid &projectID, velkari::ProjectFileManager *manager);
    // What changed in a watched folder, after the project's counts took it in.
    void folderChanged(const QUuid &projectID, const velkari::FileTreeSnapshot::Diff &diff);
    // The project's folder was deleted, or another folder took its place: it is no longer watched or synced (it is
    // looked for at its path from time to time, and watched again once a folder is there).
    void folderLost(const QUuid &projectID);
    // isFolderMissing changed for the project.
    void folderMissingChanged(const QUuid &projectID);

private:
    QDateTime now() const;
    // Stores where the project's folder is now.
    void recordFolderPath(Project *project, const QString &path);
    // Removes the project's file manager from the table and stops it; gives it back (null when there was none).
    std::shared_ptr<ProjectFileManager> takeManager(const QUuid &projectID);
    // The project's folder is gone: look at its recorded path from time to time, and start watching again once a
    // folder is there.
    void awaitFolderReturn(const QUuid &projectID);
    // Watches the project's folder where it was found after a move; when it is gone by then (moved, then deleted at
    // once), the folder is lost as if it had been deleted where it was.
    QCoro::Task<> followMovedFolder(QPointer<Project> project);
    void checkFolderReturn(const QUuid &projectID);
    // By value: callers may name the project by the key of the table entry this removes.
    void stopAwaitingFolder(QUuid projectID);

    FileManagerTable fileManagers_;
    std::map<QUuid, QTimer *> folderReturnChecks_;
    // Projects whose counts are to be taken again shortly.
    std::set<QUuid> countsPending_;
    QPointer<ProjectManager> projectManager_;
};

} // namespace velkari
