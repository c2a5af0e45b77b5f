#pragma once

#include <SidebarItem.h>

#include <QList>
#include <QString>

#include <optional>

namespace velkari {

class Project;

namespace ProjectListRules {

// The projects a person sees: everything while nobody is signed in, otherwise their own and the unclaimed ones. An
// empty owner id is somebody's, never unclaimed.
bool isVisible(const Project *project, const std::optional<QString> &signedInUserId);
QList<Project *> visibleProjects(const QList<Project *> &projects, const std::optional<QString> &signedInUserId);

// The sidebar's order: by name, compared as plain strings; equal names keep their order.
bool sidebarLess(const Project *a, const Project *b);
void sortForSidebar(QList<Project *> &projects);

// The selection after the set of projects changed: a project that is no longer visible is dropped, the settings and
// every other selection stay.
std::optional<SidebarItem> validatedSelection(const std::optional<SidebarItem> &selection,
                                              const QList<Project *> &visible);

// Why `folderPath` cannot become a project next to `projects` (the same folder, or one inside or around an existing
// project's folder); nothing when it can.
std::optional<QString> folderConflict(const QString &folderPath, const QList<Project *> &projects);

} // namespace ProjectListRules
} // namespace velkari
