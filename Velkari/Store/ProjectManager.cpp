/*
 * Creates, joins, relinks and lists projects in the ModelContext set through setModelContext, and
 * counts folders for them. Creating or joining fresh builds a Project from a plain path and a
 * folder bookmark, then insertAndSave inserts it and withdraws it again if the save fails. Reusing
 * a project for a known room first captures a restorer, so that a failed step or save puts every
 * touched field back. The shared state is modelContext_ and currentUserId_: create and join paths
 * throw without a context, and the signed-in user decides ownership and what projects() shows.
 * Folder counts all go through countFolder, on the calling thread, on a worker watched by a
 * QFutureWatcher, or in scanFolder.
 */
#include "ProjectManager.h"

#include "AppConfig.h"
#include "FolderBookmark.h"
#include "ModelContext.h"
#include "Project.h"
#include "StoreErrors.h"

#include <file_tree/FileTreeSnapshot.h>
#include <sync_ignore/SyncIgnore.h>

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velkari {

// QSettings key whose value is the bookmark bytes of the default sync folder, read by
// defaultSyncFolderURL and written by setDefaultSyncFolder.
const char *const ProjectManager::defaultSyncFolderKey = "defaultSyncFolderBookmark";

namespace {

// Byte limit that every generated folder name is kept within, suffix included.
constexpr qsizetype maxFolderNameBytes = 255;
// createJoinedFolder tries this many names ("Name", "Name 2" … "Name 1000") before giving up with
// EEXIST.
constexpr int maxNumberedFolders = 1000;

// Every create and join path calls this first, so none of them reaches insertAndSave without a
// context.
void requireContext(ModelContext *context)
{
    if (!context)
        throw ProjectManagerError(ProjectManagerError::noContext);
}

bool existsAt(const QString &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link (even a dangling one) or a plain file at the
    // path counts as present.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// mkdir -p that reports the failing errno, where QDir::mkpath only says no.
void createDirectory(const QString &path)
{
    // cleanPath drops a trailing slash and doubled slashes, so each '/' below marks exactly one
    // ancestor.
    const QByteArray encoded = QFile::encodeName(QDir::cleanPath(path));
    // Starting at 1 skips the empty prefix before a leading '/'; for "/a/b" this makes "/a", then
    // "/a/b" at i == size.
    for (qsizetype i = 1; i <= encoded.size(); ++i) {
        if (i < encoded.size() && encoded.at(i) != '/')
            continue;
        const QByteArray prefix = encoded.left(i);
        // EEXIST is tolerated because ancestors usually exist already; whether the last one is a
        // directory is checked below.
        if (::mkdir(prefix.constData(), 0777) != 0 && errno != EEXIST)
            throw FileSystemError(errno, path);
    }
    struct stat st;
    // The final stat follows links, so a link to a directory passes while a file of that name
    // fails with EEXIST.
    if (::stat(encoded.constData(), &st) != 0)
        throw FileSystemError(errno, path);
    if (!S_ISDIR(st.st_mode))
        throw FileSystemError(EEXIST, path);
}

QString childPath(const QString &parent, const QString &name)
{
    // Avoids a doubled slash when the parent is the root "/".
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

// At most `maxBytes` of UTF-8, cut between user-perceived characters so no character is left
// half-encoded.
QString truncateToBytes(const QString &text, qsizetype maxBytes)
{
    // Text already within the limit is returned as it is, untrimmed.
    if (text.toUtf8().size() <= maxBytes)
        return text;
    // Grapheme boundaries keep combining sequences and emoji together, so a cut never splits a
    // character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype keep = 0;
    qsizetype bytes = 0;
    qsizetype start = 0;
    // toNextBoundary answers -1 past the end, which ends the loop.
    for (qsizetype next = finder.toNextBoundary(); next >= 0; next = finder.toNextBoundary()) {
        // Adds each cluster's UTF-8 size; for "aéb" with maxBytes 3, "a" gives 1, "é" gives 3
        // (keep = 2), "b" gives 4 and stops, leaving "aé".
        bytes += QStringView(text).mid(start, next - start).toUtf8().size();
        if (bytes > maxBytes)
            break;
        keep = next;
        start = next;
    }
    // Trimming removes whitespace the cut leaves at the end, so the result may be shorter than
    // maxBytes, or empty when the first cluster alone is too big.
    return text.left(keep).trimmed();
}

// Drops what cannot stand in one file name and the leading dots that would hide it or climb out.
QString reduceToComponent(const QString &text)
{
    QString reduced;
    reduced.reserve(text.size());
    // Iterating code points keeps surrogate pairs whole.
    for (const char32_t c : text.toUcs4()) {
        if (c == U'/')
            reduced.append(QLatin1Char('-'));
        else if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            continue;
        else
            reduced.append(QString::fromUcs4(&c, 1));
    }
    reduced = reduced.trimmed();
    // Trims between removals, so ". .x" becomes "x".
    while (reduced.startsWith(QLatin1Char('.')))
        reduced = reduced.mid(1).trimmed();

    // Truncation runs after the dots are gone, so it cannot bring back a leading dot.
    reduced = truncateToBytes(reduced, maxFolderNameBytes);
    if (reduced == QLatin1String(".") || reduced == QLatin1String(".."))
        reduced.clear();
    return reduced;
}

// The folder of a newly joined project, made by this call directly inside `parent`. The name comes
// from an invitation, so a folder that is already there (someone's own files, or another
// project's folder) is never adopted: the next free "Name 2", "Name 3", ... is used instead.
QString createJoinedFolder(const QString &parent, const QString &baseName)
{
    // The parent is made with its ancestors first, so the loop's mkdir fails only for reasons of
    // the child itself.
    createDirectory(parent);
    for (int n = 1; n <= maxNumberedFolders; ++n) {
        const QString folder = childPath(parent, ProjectManager::numberedFolderName(baseName, n));
        // A plain mkdir fails with EEXIST on anything already at the name, so checking and
        // creating are one step and an existing folder is never taken over.
        if (::mkdir(QFile::encodeName(folder).constData(), 0777) == 0)
            return folder;
        // errno is saved before the throw's construction can overwrite it.
        const int error = errno;
        if (error != EEXIST)
            throw FileSystemError(error, folder);
    }
    // All numbered names were taken; the error names the base folder.
    throw FileSystemError(EEXIST, childPath(parent, baseName));
}

// A hostile name must not lead the new folder anywhere but directly into the default folder.
void requireDirectChild(const QString &folder, const QString &parent)
{
    struct stat st;
    const QByteArray encoded = QFile::encodeName(folder);
    // lstat sees a link placed at the folder's path as a link, which then fails the S_ISDIR test.
    if (::lstat(encoded.constData(), &st) != 0)
        throw FileSystemError(errno, folder);
    // canonicalFilePath resolves links and "..", and answers empty for a path that does not exist.
    const QString canonicalParent = QFileInfo(parent).canonicalFilePath();
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    // For "/d/Name" under "/d", the canonical folder's directory equals "/d" and passes; anything
    // that resolves elsewhere fails with EPERM.
    if (!S_ISDIR(st.st_mode) || canonicalParent.isEmpty() || QFileInfo(canonicalFolder).path() != canonicalParent)
        throw FileSystemError(EPERM, folder, QStringLiteral("not a folder directly inside the default sync folder"));
}

QCollator fileBrowserCollator()
{
    QLocale locale;
    // The C locale compares code points and ignores numeric mode.
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    // Numeric mode sorts "Project 2" before "Project 10"; case-insensitive keeps "alpha" beside
    // "Alpha".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// Remembers what reusing a project may change, so that a failure can put it back as it was.
std::function<void()> restorerFor(Project *project)
{
    // Values are copied when the restorer is made, before any change; the project pointer itself
    // is raw, so the restorer must run while the project still exists.
    return [project, userId = project->userId(), folderPath = project->folderPath(), bookmark = project->bookmarkData(),
            updatedAt = project->updatedAt()] {
        project->setUserId(userId);
        project->setFolderPath(folderPath);
        project->setBookmarkData(bookmark);
        project->setUpdatedAt(updatedAt);
    };
}

} // namespace

ProjectManager::ProjectManager(QObject *parent) : QObject(parent) {}

ModelContext *ProjectManager::modelContext() const
{
    return modelContext_;
}

void ProjectManager::setModelContext(ModelContext *context)
{
    // Setting the same context again emits nothing.
    if (modelContext_ == context)
        return;
    if (modelContext_)
        disconnect(modelContext_, nullptr, this, nullptr);
    modelContext_ = context;
    if (context) {
        // Projects already in the context are observed here; projectInserted only reports later
        // ones.
        for (Project *project : context->projects())
            observe(project);
        connect(context, &ModelContext::projectInserted, this, [this](Project *project) {
            observe(project);
            emit projectsChanged();
        });
        connect(context, &ModelContext::projectRemoved, this, &ProjectManager::projectsChanged);
    }
    // Both signals are emitted even when the context becomes null.
    emit modelContextChanged();
    emit projectsChanged();
}

void ProjectManager::observe(Project *project)
{
    // The visible list is sorted by name and filtered by owner.
    connect(project, &Project::nameChanged, this, &ProjectManager::projectsChanged, Qt::UniqueConnection);
    // UniqueConnection keeps a project observed twice from emitting projectsChanged twice.
    connect(project, &Project::userIdChanged, this, &ProjectManager::projectsChanged, Qt::UniqueConnection);
}

void ProjectManager::setCurrentUserId(const std::optional<QString> &userId)
{
    if (currentUserId_ == userId)
        return;
    currentUserId_ = userId;
    emit currentUserIdChanged();
    // projects() filters by this user, so its answer may change.
    emit projectsChanged();
}

QString ProjectManager::defaultServerURL() const
{
    return AppConfig::current().defaultServerURL();
}

// MARK: Store access

Project *ProjectManager::fetchProject(const QUuid &id) const
{
    return modelContext_ ? modelContext_->project(id) : nullptr;
}

QList<Project *> ProjectManager::allProjects() const
{
    if (!modelContext_)
        return {};
    QList<Project *> list = modelContext_->projects();
    // The collator is built on each call, so a locale change takes effect at the next listing.
    const QCollator collator = fileBrowserCollator();
    // stable_sort keeps the context's order among projects with equal names.
    std::stable_sort(list.begin(), list.end(),
                     [&](Project *a, Project *b) { return collator.compare(a->name(), b->name()) < 0; });
    return list;
}

QList<Project *> ProjectManager::projects() const
{
    QList<Project *> list = allProjects();
    if (!currentUserId_)
        return list;
    // Keeps unclaimed projects and the user's own; with user "u1", a project of "u2" is dropped
    // and one without userId stays.
    list.removeIf([this](Project *project) { return project->userId() && project->userId() != currentUserId_; });
    return list;
}

std::optional<QUrl> ProjectManager::resolveBookmark(Project *project)
{
    if (!project || !project->bookmarkData())
        return std::nullopt;
    const auto resolution = FolderBookmark::resolve(*project->bookmarkData());
    if (!resolution)
        return std::nullopt;
    // A stale bookmark is replaced by a fresh one for the resolved path; a failed save only logs,
    // leaving the new bookmark in the context.
    if (resolution->isStale) {
        try {
            project->setBookmarkData(FolderBookmark::create(resolution->path));
            if (modelContext_) {
                try {
                    modelContext_->save();
                } catch (const StoreError &error) {
                    qCWarning(lcStore) << "Could not save the refreshed folder bookmark:" << error.description();
                }
            }
        } catch (const FileSystemError &error) {
            // The old bookmark still finds the folder; it is refreshed again at the next resolution.
            qCWarning(lcStore) << "Could not refresh a moved folder's bookmark:" << error.description();
        }
    }
    // The resolved path is answered even when refreshing the bookmark failed.
    return QUrl::fromLocalFile(resolution->path);
}

// MARK: Creating, joining, relinking

Project *ProjectManager::insertAndSave(Project *project)
{
    // The record is inserted before the save, so removing it on failure undoes the insertion.
    modelContext_->insert(project);
    try {
        modelContext_->save();
    } catch (const StoreError &) {
        // Withdraw the record: the caller sees the error, so a later automatic save must not write
        // it behind their back (and a retry would make a second project).
        modelContext_->remove(project);
        throw;
    }
    return project;
}

void ProjectManager::saveReusedProject(Project *project, const std::function<void()> &restore)
{
    // The new updatedAt is covered by the restorer, which captured the old one.
    project->setUpdatedAt(QDateTime::currentDateTimeUtc());
    try {
        modelContext_->save();
    } catch (const StoreError &) {
        restore();
        throw;
    }
}

bool ProjectManager::claim(Project *project)
{
    // The answer tells callers whether a save is owed; with nobody signed in, claiming sets the
    // project's userId to nullopt.
    if (project->userId() == currentUserId_)
        return false;
    project->setUserId(currentUserId_);
    return true;
}

Project *ProjectManager::reusableProject(const QString &roomID) const
{
    // Searches all projects, not only the signed-in user's, so a room already known locally is
    // reused and reclaimed; the first match in name order wins.
    for (Project *project : allProjects())
        if (project->roomID() == roomID)
            return project;
    return nullptr;
}

Project *ProjectManager::newOwnedProject(const QUrl &folderURL) const
{
    const QString path = plainPath(folderURL);
    // The bookmark is made before the Project, so if it throws nothing has been created.
    const QByteArray bookmark = FolderBookmark::create(path);
    // The record takes the folder's last path component as its name and, with no room id given, a
    // generated one.
    auto *project = new Project(QFileInfo(path).fileName(), path, bookmark, defaultServerURL());
    project->setUserId(currentUserId_);
    project->setRole(QStringLiteral("owner"));
    return project;
}

Project *ProjectManager::createProject(const QUrl &folderURL)
{
    requireContext(modelContext_);
    Project *project = newOwnedProject(folderURL);
    insertAndSave(project);
    // Counts are taken after the save on the calling thread; applyStats saves them again.
    refreshStats(project);
    return project;
}

Project *ProjectManager::createProject(const QUrl &folderURL, const WalkCounts &scannedCounts)
{
    requireContext(modelContext_);
    Project *project = newOwnedProject(folderURL);
    // The scan's counts are set before insertion, so one save stores everything.
    project->setFileCount(scannedCounts.fileCount);
    project->setTotalSizeBytes(scannedCounts.totalSizeBytes);
    return insertAndSave(project);
}

Project *ProjectManager::createNewProject(const QString &name, const QUrl &folderURL)
{
    requireContext(modelContext_);
    const QString path = plainPath(folderURL);
    // createDirectory also accepts a directory that already exists at the path.
    createDirectory(path);
    const QByteArray bookmark = FolderBookmark::create(path);
    auto *project = new Project(name, path, bookmark, defaultServerURL());
    project->setUserId(currentUserId_);
    project->setRole(QStringLiteral("owner"));
    return insertAndSave(project);
}

Project *ProjectManager::joinProjectInFolder(const QString &roomID, const QString &name, const QUrl &folderURL)
{
    requireContext(modelContext_);
    const QString path = plainPath(folderURL);

    if (Project *project = reusableProject(roomID)) {
        // Whatever fails, the project is left as it was: a half-applied change would otherwise
        // reach the disk with the next automatic save.
        const auto restore = restorerFor(project);

        bool changed = claim(project);
        // A differing path means the project moves to the chosen folder.
        const bool moved = project->folderPath() != path;
        if (moved) {
            project->setFolderPath(path);
            changed = true;
        }
        try {
            // Anything already at the path is used as it is; only a missing path is created.
            if (!existsAt(path))
                createDirectory(path);
            project->setBookmarkData(FolderBookmark::create(path));
        } catch (const FileSystemError &error) {
            // A new path must never be stored next to the old folder's bookmark.
            if (moved || !existsAt(path)) {
                restore();
                throw;
            }
            // Same path and the folder exists: the old bookmark is kept and the failure only
            // logged.
            qCWarning(lcStore) << "Could not renew the folder bookmark of a reused project:" << error.description();
            if (!changed)
                return project;
        }
        saveReusedProject(project, restore);
        return project;
    }

    // A fresh join into a chosen folder keeps the invitation's room id and makes the user a
    // member.
    if (!existsAt(path))
        createDirectory(path);
    const QByteArray bookmark = FolderBookmark::create(path);
    auto *project = new Project(name, path, bookmark, defaultServerURL(), roomID);
    project->setUserId(currentUserId_);
    project->setRole(QStringLiteral("member"));
    return insertAndSave(project);
}

Project *ProjectManager::joinProject(const QString &roomID, const QString &name)
{
    requireContext(modelContext_);

    if (Project *project = reusableProject(roomID)) {
        const auto restore = restorerFor(project);

        bool changed = claim(project);
        // resolveBookmark may itself save a refreshed bookmark before anything here changes.
        if (const std::optional<QUrl> resolved = resolveBookmark(project)) {
            const QString resolvedPath = plainPath(*resolved);
            // The bookmark found the folder at a new path, so the stored path follows it and a
            // save is owed.
            if (resolvedPath != project->folderPath())
                project->setFolderPath(resolvedPath);
            else if (!changed)
                return project;
        } else {
            // Without a resolvable bookmark the stored path is used, recreating the folder there
            // when it is gone.
            const QString path = project->folderPath();
            if (!existsAt(path)) {
                try {
                    createDirectory(path);
                } catch (const FileSystemError &) {
                    restore();
                    throw;
                }
            }
            try {
                project->setBookmarkData(FolderBookmark::create(path));
            } catch (const FileSystemError &error) {
                qCWarning(lcStore) << "Could not renew the folder bookmark of a joined project:" << error.description();
                // A failed bookmark with a successful claim still saves the claim, keeping the old
                // bookmark.
                if (!changed)
                    return project;
            }
        }
        saveReusedProject(project, restore);
        return project;
    }

    const QString parent = plainPath(defaultSyncFolderURL());
    // The invitation's name becomes one path component, numbered past names already taken.
    const QString folder = createJoinedFolder(parent, safeFolderName(name, roomID));
    try {
        // Anything thrown after the folder exists, a failed save included, reaches the rmdir
        // below.
        requireDirectChild(folder, parent);
        const QByteArray bookmark = FolderBookmark::create(folder);
        auto *project = new Project(name, folder, bookmark, defaultServerURL(), roomID);
        project->setUserId(currentUserId_);
        project->setRole(QStringLiteral("member"));
        return insertAndSave(project);
    } catch (...) {
        // The folder is ours and still empty; leaving it would push a retry to "Name 2".
        ::rmdir(QFile::encodeName(folder).constData());
        throw;
    }
}

void ProjectManager::relinkProject(Project *project, const QUrl &folderURL)
{
    // Works without a context too; only the save is skipped then.
    const QString path = plainPath(folderURL);
    // The bookmark is made first, so a folder that cannot be bookmarked throws before any field
    // changes.
    const QByteArray bookmark = FolderBookmark::create(path);
    project->setBookmarkData(bookmark);
    project->setFolderPath(path);
    project->setUpdatedAt(QDateTime::currentDateTimeUtc());
    if (modelContext_) {
        try {
            modelContext_->save();
        } catch (const StoreError &error) {
            // The change stays in the context; the automatic save tries again.
            qCWarning(lcStore) << "Could not save the project:" << error.description();
        }
    }
    refreshStatsOffThread(project);
}

void ProjectManager::refreshStatsOffThread(Project *project)
{
    // A large folder takes a while to walk: the window's thread only takes the counts in. By then the project may be
    // gone, or linked to another folder whose own count is under way.
    const QPointer<Project> target(project);
    const QString path = project->folderPath();
    // Parented to the manager so a pending watcher goes with it; the watcher deletes itself once
    // done.
    auto *pending = new QFutureWatcher<WalkCounts>(this);
    connect(pending, &QFutureWatcherBase::finished, this, [this, pending, target, path] {
        pending->deleteLater();
        // QPointer turns null if the project was destroyed; the path check drops counts of a
        // folder the project no longer points at.
        if (target && !target->isDeleted() && target->folderPath() == path)
            applyStats(target, pending->result());
    });
    // relinkWalk and the path are copied when the walk starts, so later changes to either do not
    // reach a walk under way.
    pending->setFuture(QtConcurrent::run([path, walk = relinkWalk] { return walk ? walk(path) : walkFolder(path); }));
}

void ProjectManager::refreshStats(Project *project)
{
    if (!project)
        return;
    // refreshStats walks on the calling thread and passes the counts to applyStats.
    applyStats(project, walkFolder(project->folderPath()));
}

void ProjectManager::applyStats(Project *project, const WalkCounts &counts)
{
    // A root that could not be listed, such as a missing folder, leaves the previous counts in
    // place.
    if (!counts.enumerated)
        return;
    project->setFileCount(counts.fileCount);
    project->setTotalSizeBytes(counts.totalSizeBytes);
    project->setUpdatedAt(QDateTime::currentDateTimeUtc());
    if (modelContext_) {
        try {
            modelContext_->save();
        } catch (const StoreError &error) {
            // The change stays in the context; the automatic save tries again.
            qCWarning(lcStore) << "Could not save the project:" << error.description();
        }
    }
}

QString ProjectManager::safeFolderName(const QString &name, const QString &roomID)
{
    // For "../x", the '/' becomes '-' and the leading dots go, giving "-x".
    QString folderName = reduceToComponent(name);
    if (folderName.isEmpty())
        folderName = reduceToComponent(roomID);
    // Both name and room id reduced to nothing, so a fixed name is used.
    if (folderName.isEmpty())
        folderName = QStringLiteral("Project");
    return folderName;
}

QString ProjectManager::numberedFolderName(const QString &baseName, int n)
{
    // The first choice is the base unchanged; safeFolderName already keeps it within the limit.
    if (n <= 1)
        return baseName;
    const QString suffix = QStringLiteral(" %1").arg(n);
    // For a 255-byte base and n = 2, the suffix " 2" takes 2 bytes, so the base is cut to 253 and
    // the whole is 255.
    return truncateToBytes(baseName, maxFolderNameBytes - suffix.toUtf8().size()) + suffix;
}

// MARK: Default sync folder

QUrl ProjectManager::defaultSyncFolderURL()
{
    QSettings settings;
    const QByteArray data = settings.value(QLatin1String(defaultSyncFolderKey)).toByteArray();
    // No stored bookmark, or one that no longer resolves, falls back to Downloads.
    if (!data.isEmpty()) {
        if (const auto resolution = FolderBookmark::resolve(data)) {
            if (resolution->isStale) {
                try {
                    // A stale bookmark is rewritten for the resolved path; a failure only logs and
                    // the old one keeps working.
                    settings.setValue(QLatin1String(defaultSyncFolderKey), FolderBookmark::create(resolution->path));
                } catch (const FileSystemError &error) {
                    qCWarning(lcStore) << "Could not refresh the default folder's bookmark:" << error.description();
                }
            }
            return QUrl::fromLocalFile(resolution->path);
        }
    }
    return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
}

void ProjectManager::setDefaultSyncFolder(const QUrl &folderURL)
{
    // The bookmark is made before settings are touched, so a throw stores nothing.
    const QByteArray bookmark = FolderBookmark::create(plainPath(folderURL));
    QSettings settings;
    settings.setValue(QLatin1String(defaultSyncFolderKey), bookmark);
}

// MARK: Folder scans

namespace {

FileTreeSnapshot::Counts countFolder(const QString &rootPath, const std::function<bool()> &shouldStop,
                                     qint64 sizeLimit = std::numeric_limits<qint64>::max())
{
    // Built once and shared by every walk, including those on worker threads.
    static const SyncIgnore rules; // the built-in rules alone; a folder's own ".syncignore" is not read
    return FileTreeSnapshot::count(QFile::encodeName(QDir::cleanPath(rootPath)).toStdString(), rules, shouldStop,
                                   sizeLimit);
}

} // namespace

ProjectManager::WalkCounts ProjectManager::walkFolder(const QString &rootPath, const std::function<bool()> &shouldStop)
{
    const FileTreeSnapshot::Counts counts = countFolder(rootPath, shouldStop);
    // counts.listed says whether the root itself could be listed, which applyStats relies on.
    return {qint64(counts.fileCount), qint64(counts.totalSize), counts.listed};
}

QFuture<ProjectManager::FolderScanResult>
ProjectManager::scanFolder(const QUrl &folderURL, ScanCancellation cancellation, qint64 syncSizeLimit)
{
    // Everything is captured by value; the cancellation shares its flag with the caller's copy, so
    // cancel() still reaches the worker.
    return QtConcurrent::run([folderURL, cancellation, syncSizeLimit] {
        FolderScanResult result;
        result.folderURL = folderURL;
        result.folderPath = plainPath(folderURL);
        result.folderName = QFileInfo(result.folderPath).fileName();
        const FileTreeSnapshot::Counts counts = countFolder(
            result.folderPath, [&] { return cancellation.isCancelled(); }, syncSizeLimit);
        result.fileCount = qint64(counts.fileCount);
        result.totalSizeBytes = qint64(counts.totalSize);
        // Files over the limit stay in totalSizeBytes but not in syncedBytes, which alone decides
        // isLarge by size.
        qint64 syncedBytes = result.totalSizeBytes;
        for (const auto &[path, size] : counts.larger) {
            result.tooLarge.append(
                NotSyncedFile{QString::fromStdString(path), qint64(size), NotSyncedFile::Reason::tooLarge});
            // For a 1.5 GB folder holding one 0.8 GB file over the limit, 0.7 GB remains and the
            // folder is not large by size.
            syncedBytes -= qint64(size);
        }
        for (const std::string &path : counts.unsupported) // invalid bytes become U+FFFD
            result.unsupportedNames.append(
                NotSyncedFile{QString::fromUtf8(path), 0, NotSyncedFile::Reason::unsupportedName});
        // Both tests are strict; 10,001 files with 2 over the limit count as 9,999 and are not
        // large by count.
        result.isLarge =
            result.fileCount - result.tooLarge.size() > largeFileCount || syncedBytes > largeTotalSizeBytes;
        return result;
    });
}

} // namespace velkari
