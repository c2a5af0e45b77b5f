/*
 * Works out which folder on this computer each server project will use, and whether a row's choice
 * can be confirmed. propose walks the projects in order. A project that already has a local folder
 * for its id keeps it. Otherwise it links a real folder of the project's safe name found in the
 * default folder or a search location, or it gets a free new numbered name in the default folder.
 * Each chosen path joins a taken list that later rows avoid. chooseFolder, useDefault,
 * changeDefaultFolder and rebase edit rows afterwards, and problem checks a selected row against
 * the other selected rows and the local projects. Overlap is judged on paths with links resolved,
 * so two spellings of one folder, or nested folders, conflict.
 */
#include "ReconnectPlanner.h"

#include "ProjectManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkari {

namespace {

// Beyond this many numbered names something other than a name clash is wrong; the row is then
// left to `problem` to explain.
constexpr int maxNumberedFolders = 1000;

// QDir::cleanPath removes doubled slashes, "." and ".." parts, and a trailing slash except on the
// root.
QString clean(const QString &path)
{
    return QDir::cleanPath(path);
}

// For example, "/a/b/" gives "/a". "/" gives "/" itself, which the upward walks below use as their
// stopping point.
QString parentOf(const QString &path)
{
    return QFileInfo(clean(path)).path();
}

QString childOf(const QString &folder, const QString &name)
{
    const QString parent = clean(folder);
    // Only the root keeps its trailing slash after cleaning. So ("/Users/x/", "P") gives
    // "/Users/x/P", and ("/", "P") gives "/P" rather than "//P".
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

bool existsItself(const QString &path)
{
    // lstat does not follow links, so a link counts as existing even when its target is missing.
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A real folder: a symbolic link of the project's name could lead anywhere.
bool isFolderItself(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with every link in its existing part followed, so that two spellings of one folder
// compare equal. What does not exist yet is appended as written.
QString resolved(const QString &path)
{
    QString existing = clean(path);
    QString rest;
    // Walks up to the nearest part that exists. For "/home/u/new/P" where only "/home/u" exists,
    // rest becomes "new/P" and the result is the canonical "/home/u" followed by "/new/P".
    while (!QFileInfo::exists(existing)) {
        const QString parent = parentOf(existing);
        // Reaching the root without finding anything that exists gives back the cleaned path
        // unchanged.
        if (parent == existing)
            return clean(path);
        rest = QFileInfo(existing).fileName() + (rest.isEmpty() ? QString() : QLatin1Char('/') + rest);
        existing = parent;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    // An empty canonical path means it could not be resolved, so the cleaned path is compared as
    // written.
    if (canonical.isEmpty())
        return clean(path);
    return rest.isEmpty() ? canonical : childOf(canonical, rest);
}

bool isSameOrInside(const QString &path, const QString &folder)
{
    if (path == folder)
        return true;
    // The slash makes "/a/bc" not count as inside "/a/b".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

// One folder is the other, holds it or lies inside it.
bool overlaps(const QString &a, const QString &b)
{
    const QString ra = resolved(a);
    const QString rb = resolved(b);
    return isSameOrInside(ra, rb) || isSameOrInside(rb, ra);
}

// The folder name of `project` exactly as the engine makes one from an invite.
QString safeName(const ServerProject &project)
{
    return ProjectManager::safeFolderName(project.name, project.id);
}

bool isDirectChild(const QString &path, const QString &location)
{
    const QString name = QFileInfo(path).fileName();
    // Rejects names that would not land directly in location. A name containing "/", such as
    // "a/b", has a parent "location/a", and "." or ".." would be collapsed by cleaning.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           parentOf(path) == clean(location);
}

// Translates within the "ReconnectPlanner" context; every message in this file uses it.
QString tr(const char *text)
{
    return QCoreApplication::translate("ReconnectPlanner", text);
}

QStringList pathsOfOtherRows(const QList<ReconnectProject> &rows, qsizetype except)
{
    // Includes unselected rows, so a row placed with this list avoids every other row's path.
    QStringList paths;
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (i != except)
            paths.append(rows.at(i).resolution.path);
    return paths;
}

} // namespace

ReconnectPlanner::ReconnectPlanner(QList<LocalProjectFolder> localProjects, QStringList searchLocations)
    : localProjects_(std::move(localProjects)), searchLocations_(std::move(searchLocations))
{
}

const LocalProjectFolder *ReconnectPlanner::localProject(const QString &roomID) const
{
    // Linear search; the first local folder with that room id wins.
    for (const LocalProjectFolder &local : localProjects_)
        if (local.roomID == roomID)
            return &local;
    return nullptr;
}

bool ReconnectPlanner::isFree(const QString &path, const QString &roomID, const QStringList &taken) const
{
    // Free means overlapping neither a taken path nor the folder of a local project with another
    // room id. The project's own local folder does not block it.
    for (const QString &other : taken)
        if (overlaps(path, other))
            return false;
    for (const LocalProjectFolder &local : localProjects_)
        if (local.roomID != roomID && overlaps(path, local.folderPath))
            return false;
    return true;
}

std::optional<QString> ReconnectPlanner::foundFolder(const ServerProject &project, const QString &location,
                                                     const QStringList &taken) const
{
    const QString candidate = childOf(location, safeName(project));
    // Must be a direct child, a real directory rather than a link, and free.
    if (!isDirectChild(candidate, location) || !isFolderItself(candidate) || !isFree(candidate, project.id, taken))
        return std::nullopt;
    // With the home folder as the default, a project named "Documents" would otherwise take the
    // whole Documents folder, and every project found in it.
    for (const QString &searched : searchLocations_)
        if (!searched.isEmpty() && isSameOrInside(resolved(searched), resolved(candidate)))
            return std::nullopt;
    return candidate;
}

ProjectResolution ReconnectPlanner::placeInDefault(const ServerProject &project, const QString &defaultFolder,
                                                   const QStringList &taken) const
{
    if (const auto found = foundFolder(project, defaultFolder, taken))
        return {ProjectResolution::linkExisting, *found};
    // "New" only where nothing is in the way: a file, a link or somebody else's folder of that name
    // sends the project on to the next numbered name.
    const QString base = safeName(project);
    // Tries numbered names from 1 upward. The first one that is a direct child, does not exist
    // even as a link, and is free becomes the new folder.
    for (int n = 1; n <= maxNumberedFolders; ++n) {
        const QString candidate = childOf(defaultFolder, ProjectManager::numberedFolderName(base, n));
        if (isDirectChild(candidate, defaultFolder) && !existsItself(candidate) && isFree(candidate, project.id, taken))
            return {ProjectResolution::createNew, candidate};
    }
    // After the last numbered name fails, the plain name is proposed anyway and problem reports
    // any conflict.
    return {ProjectResolution::createNew, childOf(defaultFolder, base)};
}

QList<ReconnectProject> ReconnectPlanner::propose(const QList<ServerProject> &serverProjects,
                                                  const QString &defaultFolder) const
{
    // The default folder is searched first. Empty search locations are skipped, and duplicates are
    // dropped after cleaning.
    QStringList locations{clean(defaultFolder)};
    for (const QString &location : searchLocations_)
        if (!location.isEmpty() && !locations.contains(clean(location)))
            locations.append(clean(location));

    QList<ReconnectProject> rows;
    QStringList taken;
    for (const ServerProject &project : serverProjects) {
        ProjectResolution resolution;
        if (const LocalProjectFolder *local = localProject(project.id)) {
            // Already synced here: its folder stays, wherever the user once put it.
            const QString path = clean(local->folderPath);
            // A local folder that no longer exists keeps its path but becomes a new folder to
            // create.
            resolution = {QFileInfo(path).isDir() ? ProjectResolution::linkExisting : ProjectResolution::createNew,
                          path};
        } else {
            std::optional<QString> found;
            // The first location holding a usable folder of the project's name wins.
            for (const QString &location : locations)
                if ((found = foundFolder(project, location, taken)))
                    break;
            resolution = found ? ProjectResolution{ProjectResolution::linkExisting, *found}
                               : placeInDefault(project, defaultFolder, taken);
        }
        // Every row's path is taken whether it was found, kept or new, so later rows avoid all of
        // them.
        taken.append(resolution.path);
        rows.append({project, resolution, true});
    }
    return rows;
}

std::optional<QString> ReconnectPlanner::chooseFolder(QList<ReconnectProject> &rows, qsizetype row,
                                                      const QString &folder) const
{
    if (row < 0 || row >= rows.size())
        return std::nullopt;
    const QString path = clean(folder);
    // Works on a copy, so a refused choice leaves rows untouched. On success only the resolution
    // is copied back and the selection stays as it was.
    QList<ReconnectProject> proposed = rows;
    // An existing directory, with links followed, is linked; anything else becomes a folder to
    // create.
    proposed[row].resolution = {
        QFileInfo(path).isDir() ? ProjectResolution::linkExisting : ProjectResolution::createNew, path};
    // Checked as if selected: a choice is about to be confirmed whatever the checkbox says now.
    proposed[row].isSelected = true;
    if (const auto reason = problem(proposed, row))
        return reason;
    rows[row].resolution = proposed[row].resolution;
    return std::nullopt;
}

void ReconnectPlanner::useDefault(QList<ReconnectProject> &rows, qsizetype row, const QString &defaultFolder) const
{
    if (row < 0 || row >= rows.size())
        return;
    rows[row].resolution = placeInDefault(rows[row].serverProject, defaultFolder, pathsOfOtherRows(rows, row));
}

void ReconnectPlanner::changeDefaultFolder(QList<ReconnectProject> &rows, const QString &newDefaultFolder) const
{
    // Only rows that would create a folder move; linked folders stay. Each moved row avoids the
    // other rows' current paths, including those already moved earlier in this loop.
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (rows[i].resolution.kind == ProjectResolution::createNew)
            rows[i].resolution = placeInDefault(rows[i].serverProject, newDefaultFolder, pathsOfOtherRows(rows, i));
}

std::optional<QString> ReconnectPlanner::problem(const QList<ReconnectProject> &rows, qsizetype row) const
{
    // An unselected row, or an index out of range, never has a problem.
    if (row < 0 || row >= rows.size() || !rows.at(row).isSelected)
        return std::nullopt;
    const ReconnectProject &self = rows.at(row);
    // The first conflict is reported: other selected rows in list order first, then local projects
    // of other room ids.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i == row || !rows.at(i).isSelected)
            continue;
        if (overlaps(self.resolution.path, rows.at(i).resolution.path))
            return tr("This folder is also chosen for \"%1\".").arg(rows.at(i).serverProject.name);
    }
    for (const LocalProjectFolder &local : localProjects_) {
        if (local.roomID != self.serverProject.id && overlaps(self.resolution.path, local.folderPath))
            return tr("This folder is already used by the project \"%1\".").arg(local.name);
    }
    return std::nullopt;
}

QStringList ReconnectPlanner::foldersNeedingAccess(const QList<ReconnectProject> &rows)
{
    QStringList tested;
    QStringList needed;
    // Unselected rows are ignored, and each parent folder is tested once; three rows under
    // "/x/Sync" give one check.
    for (const ReconnectProject &row : rows) {
        if (!row.isSelected)
            continue;
        const QString parent = parentOf(row.resolution.path);
        if (tested.contains(parent))
            continue;
        tested.append(parent);
        if (!isUsableFolder(parent))
            needed.append(parent);
    }
    return needed;
}

void ReconnectPlanner::rebase(QList<ReconnectProject> &rows, const QString &from, const QString &to)
{
    const QString oldParent = clean(from);
    for (ReconnectProject &row : rows) {
        // Moves only selected rows whose parent folder is exactly the cleaned from; each keeps its
        // folder name under to.
        if (!row.isSelected || parentOf(row.resolution.path) != oldParent)
            continue;
        const QString path = childOf(to, QFileInfo(row.resolution.path).fileName());
        // The kind is decided anew at the destination: a real directory there is linked, anything
        // else is created.
        row.resolution = {isFolderItself(path) ? ProjectResolution::linkExisting : ProjectResolution::createNew, path};
    }
}

bool ReconnectPlanner::isUsableFolder(const QString &path)
{
    return !whyUnusable(path);
}

std::optional<QString> ReconnectPlanner::whyUnusable(const QString &path)
{
    // Walks up from path to the nearest entry that exists. For "/data/Sync/P" where only "/data"
    // exists, the answer depends on whether "/data" is a writable folder, since the rest can be
    // created under it.
    QString current = clean(path);
    for (;;) {
        struct stat st;
        const QByteArray encoded = QFile::encodeName(current);
        // stat follows links, so a link to a folder counts as that folder.
        if (::stat(encoded.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return tr("\"%1\" is a file, not a folder.").arg(current);
            if (::access(encoded.constData(), W_OK | X_OK) != 0) {
                // errno is saved at once, because the translation and formatting calls that follow
                // may change it.
                const int error = errno;
                return tr("Velkari may not write in \"%1\": %2.")
                    .arg(current, QString::fromLocal8Bit(std::strerror(error)));
            }
            return std::nullopt;
        }
        const int error = errno;
        // A file on the way (ENOTDIR) is named below, where the walk up meets it.
        if (error != ENOENT && error != ENOTDIR)
            return tr("\"%1\" cannot be reached: %2.").arg(current, QString::fromLocal8Bit(std::strerror(error)));
        // Missing: it can be made when the nearest folder that exists can be written.
        const QString parent = parentOf(current);
        // Reaching the root with nothing existing makes the folder unusable.
        if (parent == current)
            return tr("\"%1\" does not exist.").arg(current);
        current = parent;
    }
}

QString abbreviatedPath(const QString &path, const QString &home)
{
    QString h = home;
    // Trailing slashes are stripped from home, and an empty or root home leaves every path as it
    // is.
    while (h.size() > 1 && h.endsWith(QLatin1Char('/')))
        h.chop(1);
    if (h.isEmpty() || h == QLatin1String("/"))
        return path;
    if (path == h)
        return QStringLiteral("~");
    // The slash keeps "/home/user2" from being shortened when home is "/home/user".
    // "/home/user/Sync" becomes "~/Sync".
    if (path.startsWith(h + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(h.size());
    return path;
}

} // namespace velkari
