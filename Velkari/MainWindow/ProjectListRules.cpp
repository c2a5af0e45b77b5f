/*
 * Implements the sidebar's rules over lists of projects: which projects a person sees, the order
 * they are listed in, whether a selection survives a change of the list, and why a folder cannot
 * become a new project. The functions keep no state, so callers pass the current project list and
 * the signed-in id on every call.
 */
#include "ProjectListRules.h"

#include <Project.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace velkari::ProjectListRules {

bool isVisible(const Project *project, const std::optional<QString> &signedInUserId)
{
    if (!signedInUserId)
        return true;
    const std::optional<QString> owner = project->userId();
    // A project without an owner shows to everybody; an owned one shows only when its owner id
    // equals the signed-in id exactly.
    return !owner || *owner == *signedInUserId;
}

QList<Project *> visibleProjects(const QList<Project *> &projects, const std::optional<QString> &signedInUserId)
{
    QList<Project *> result;
    for (Project *project : projects)
        if (isVisible(project, signedInUserId))
            result.append(project);
    return result;
}

bool sidebarLess(const Project *a, const Project *b)
{
    return QString::compare(a->name(), b->name(), Qt::CaseSensitive) < 0;
}

void sortForSidebar(QList<Project *> &projects)
{
    // sidebarLess compares UTF-16 code units, so upper case sorts first: "Zeta" comes before
    // "alpha".
    std::stable_sort(projects.begin(), projects.end(), sidebarLess);
}

std::optional<SidebarItem> validatedSelection(const std::optional<SidebarItem> &selection,
                                              const QList<Project *> &visible)
{
    // The settings item and an empty selection do not depend on any project, so they pass through
    // unchanged.
    if (!selection || selection->kind() == SidebarItem::Kind::settings)
        return selection;
    const bool stillThere = std::any_of(visible.begin(), visible.end(),
                                        [&](Project *project) { return project->id() == selection->projectID(); });
    return stillThere ? selection : std::nullopt;
}

namespace {

// The folder as the file system finds it, so links and "." or ".." segments cannot hide a match.
QString canonicalFolder(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist; the path as given is then cleaned
    // and compared instead.
    return QDir::cleanPath(canonical.isEmpty() ? path : canonical);
}

bool isInside(const QString &inner, const QString &outer)
{
    // Under the root every other path is inside; appending '/' would give "//", which no path
    // starts with.
    if (outer == QLatin1String("/"))
        return inner != outer;
    // The trailing separator keeps "/a/bc" from counting as inside "/a/b".
    return inner.startsWith(outer + QLatin1Char('/'));
}

} // namespace

std::optional<QString> folderConflict(const QString &folderPath, const QList<Project *> &projects)
{
    const QString candidate = canonicalFolder(folderPath);
    for (const Project *project : projects) {
        // A project without a folder cannot overlap anything.
        if (project->folderPath().isEmpty())
            continue;
        const QString existing = canonicalFolder(project->folderPath());
        // The first conflicting project in list order decides the message; an identical folder is
        // tested before nesting. With existing "/a" and candidate "/a/b", the second test matches
        // and the message says "inside".
        if (existing == candidate)
            return QStringLiteral("This folder is already the project \"%1\".").arg(project->name());
        if (isInside(candidate, existing))
            return QStringLiteral("This folder is inside the project \"%1\".").arg(project->name());
        if (isInside(existing, candidate))
            return QStringLiteral("This folder contains the project \"%1\".").arg(project->name());
    }
    return std::nullopt;
}

} // namespace velkari::ProjectListRules
