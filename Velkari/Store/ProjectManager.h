#pragma once

#include "NotSyncedFile.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace velkari {

class ModelContext;
class Project;

// Lets the caller of a folder scan stop it; the scan then answers what it counted so far.
class ScanCancellation
{
public:
    void cancel() { flag_->store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return flag_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// The one place where projects are created, found, listed and pointed at folders. Works on the
// main thread, except `scanFolder`.
class ProjectManager final : public QObject
{
    Q_OBJECT
    Q_MOC_INCLUDE("ModelContext.h")
    Q_PROPERTY(velkari::ModelContext *modelContext READ modelContext WRITE setModelContext NOTIFY modelContextChanged)
    Q_PROPERTY(
        std::optional<QString> currentUserId READ currentUserId WRITE setCurrentUserId NOTIFY currentUserIdChanged)

public:
    struct FolderScanResult {
        QUrl folderURL;
        QString folderName;
        QString folderPath;
        qint64 fileCount = 0;
        qint64 totalSizeBytes = 0;
        bool isLarge = false; // judged on the files that will sync
        // The files above the scan's size limit, which stay out of the room; counted in the two figures above too,
        // as the folder's own figures count them.
        NotSyncedFiles tooLarge;
        // The files and folders whose names the room cannot carry; not counted above.
        NotSyncedFiles unsupportedNames;
    };

    // Beyond either limit a folder counts as large; both limits are strict.
    static constexpr qint64 largeFileCount = 10000;
    static constexpr qint64 largeTotalSizeBytes = 1073741824;
    // The user default that remembers the default sync folder.
    static const char *const defaultSyncFolderKey;

    explicit ProjectManager(QObject *parent = nullptr);

    ModelContext *modelContext() const;
    void setModelContext(ModelContext *context);
    std::optional<QString> currentUserId() const { return currentUserId_; }
    void setCurrentUserId(const std::optional<QString> &userId);

    // Store access. Fetches answer empty (or null) without a context.
    Project *fetchProject(const QUuid &id) const;
    // The signed-in user's projects and the unclaimed ones (everything when nobody is signed in),
    // sorted by name as a file browser sorts.
    QList<Project *> projects() const;
    QList<Project *> allProjects() const;
    // The project's folder; absent without bookmark or when the folder is gone. A stale bookmark
    // is renewed (and saved) on the way.
    std::optional<QUrl> resolveBookmark(Project *project);

    // Creating, joining and relinking. These throw ProjectManagerError, FileSystemError or
    // StoreError; a failed save leaves nothing behind for a later automatic save. A relinked project's counts are
    // taken on a worker and arrive once the walk is done, unless the project is linked elsewhere by then.
    Project *createProject(const QUrl &folderURL);
    Project *createNewProject(const QString &name, const QUrl &folderURL);
    Project *joinProjectInFolder(const QString &roomID, const QString &name, const QUrl &folderURL);
    Project *joinProject(const QString &roomID, const QString &name);
    void relinkProject(Project *project, const QUrl &folderURL);
    // Recounts the project's files on the calling thread; never throws.
    void refreshStats(Project *project);

    // The default sync folder: the remembered one, else the user's Downloads folder.
    QUrl defaultSyncFolderURL();
    // Throws FileSystemError when the folder cannot be bookmarked; nothing is stored then.
    void setDefaultSyncFolder(const QUrl &folderURL);

    // Counts a candidate folder on a worker thread. Never fails: a folder that cannot be read
    // gives zero counts, and cancelling gives the counts reached so far. Files larger than `syncSizeLimit` bytes
    // are named in the result as files that will not sync.
    static QFuture<FolderScanResult> scanFolder(const QUrl &folderURL, ScanCancellation cancellation = {},
                                                qint64 syncSizeLimit = std::numeric_limits<qint64>::max());

    struct WalkCounts {
        qint64 fileCount = 0;
        qint64 totalSizeBytes = 0;
        bool enumerated = false; // false when the root could not be listed at all
    };
    // The folder walk behind scans and statistics, the sync's own walk with the built-in ignore
    // rules: hidden items skipped, ignored folders not entered, symbolic links neither followed nor
    // counted, names that are not valid UTF-8 left out. `shouldStop` is asked before each item.
    static WalkCounts walkFolder(const QString &rootPath, const std::function<bool()> &shouldStop = {});
    // Replaces the walk that counts a relinked project's folder on a worker, for tests.
    std::function<WalkCounts(const QString &rootPath)> relinkWalk;

    // `createProject` with the counts a scan of the folder already made, so a large folder is not walked again on
    // the calling thread.
    Project *createProject(const QUrl &folderURL, const WalkCounts &scannedCounts);

    // The folder name a joined project gets under the default sync folder: the name reduced to
    // one harmless path component, or the room id when nothing of it is left.
    static QString safeFolderName(const QString &name, const QString &roomID);
    // The n-th choice of folder name for `baseName` when the earlier ones are taken: the name itself
    // for n = 1, then "Name 2", "Name 3", ..., still within one path component's length.
    static QString numberedFolderName(const QString &baseName, int n);

signals:
    void modelContextChanged();
    void currentUserIdChanged();
    // `projects()` may answer differently now: a project was inserted or removed, one was renamed or changed
    // owner, the signed-in user or the context changed.
    void projectsChanged();

private:
    void observe(Project *project);
    QString defaultServerURL() const;
    Project *insertAndSave(Project *project);
    // A record of the folder at `folderURL` owned by the signed-in user, not yet in the store.
    Project *newOwnedProject(const QUrl &folderURL) const;
    void saveReusedProject(Project *project, const std::function<void()> &restore);
    bool claim(Project *project);
    Project *reusableProject(const QString &roomID) const;
    // Counts the project's folder on a worker and takes the counts in once done, unless the project has gone or
    // been relinked again meanwhile.
    void refreshStatsOffThread(Project *project);
    void applyStats(Project *project, const WalkCounts &counts);

    QPointer<ModelContext> modelContext_;
    std::optional<QString> currentUserId_;
};

} // namespace velkari
