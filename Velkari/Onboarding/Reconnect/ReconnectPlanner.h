#pragma once

#include "APIModels.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velkari {

// Where one of the account's projects will live on this computer. Paths are plain absolute paths.
struct ProjectResolution {
    enum Kind {
        createNew,    // no folder there yet; joining makes it
        linkExisting, // a folder that is there and becomes the project's folder
    };
    Kind kind = createNew;
    QString path;
    bool operator==(const ProjectResolution &) const = default;
};

// One card of the reconnect step.
struct ReconnectProject {
    ServerProject serverProject;
    ProjectResolution resolution;
    bool isSelected = true;
    QString id() const { return serverProject.id; }
};

// A project already on this computer, by the folder it syncs.
struct LocalProjectFolder {
    QString roomID;
    QString name;
    QString folderPath;
};

// Proposes and checks the folders of the reconnect step. Project names come from the server and
// so from other people: a proposed folder is always the engine's safe folder name directly inside
// the default folder or one of the search locations, never a folder another row or a project of
// this computer already uses (the same, inside or around it); a project that is already here keeps
// its own folder. Only the user's own choice of a folder may point anywhere else, and even that is
// refused when another project uses it.
class ReconnectPlanner
{
public:
    // `localProjects`: every project stored on this computer. `searchLocations`: the user's
    // Downloads, Documents and Desktop folders, in that order, searched after the default folder.
    ReconnectPlanner(QList<LocalProjectFolder> localProjects, QStringList searchLocations);

    // One selected row per server project, in the server's order: the project's own folder when it
    // is already here; else a folder of its name found in the default folder, then in the search
    // locations; else a new folder in the default folder, numbered ("Name 2") when the name is taken.
    QList<ReconnectProject> propose(const QList<ServerProject> &serverProjects, const QString &defaultFolder) const;

    // The user picked `folder` for a row: it becomes the project's folder itself, found when it is
    // an existing folder and new otherwise. Refused, with the reason and the row unchanged, when the
    // folder is in use (see `problem`).
    std::optional<QString> chooseFolder(QList<ReconnectProject> &rows, qsizetype row, const QString &folder) const;
    // "Use Default": the row goes back to the default folder, found there or new.
    void useDefault(QList<ReconnectProject> &rows, qsizetype row, const QString &defaultFolder) const;
    // A new default folder: every row whose folder is still to be made moves into it.
    void changeDefaultFolder(QList<ReconnectProject> &rows, const QString &newDefaultFolder) const;

    // Why a selected row cannot be confirmed as it is: its folder is also another selected row's,
    // or belongs to (is, holds or lies inside) the folder of another project on this computer.
    std::optional<QString> problem(const QList<ReconnectProject> &rows, qsizetype row) const;

    // The parent folders of the selected rows, each once and in row order, that neither are a
    // writable folder nor can be made in a writable one: where the user must pick another place.
    static QStringList foldersNeedingAccess(const QList<ReconnectProject> &rows);
    // The user picked `to` in place of `from`: every selected row directly inside `from` moves into
    // `to` under the same folder name, found or new by what is there now.
    static void rebase(QList<ReconnectProject> &rows, const QString &from, const QString &to);
    // A folder that exists and can be written, or that can be made inside one that can.
    static bool isUsableFolder(const QString &path);
    // Why `path` is not such a folder, naming the part of it that is in the way; nothing when it is one.
    static std::optional<QString> whyUnusable(const QString &path);

private:
    // The folder for `project` inside `location` when one of its name is there and free.
    std::optional<QString> foundFolder(const ServerProject &project, const QString &location,
                                       const QStringList &taken) const;
    // A free place for `project` in the default folder: found there, else the first new numbered name.
    ProjectResolution placeInDefault(const ServerProject &project, const QString &defaultFolder,
                                     const QStringList &taken) const;
    bool isFree(const QString &path, const QString &roomID, const QStringList &taken) const;
    const LocalProjectFolder *localProject(const QString &roomID) const;

    QList<LocalProjectFolder> localProjects_;
    QStringList searchLocations_;
};

// A path as the reconnect step and the settings show it: "~" for the home folder, "~/..." for what
// lies inside it; any other path, /home/annex next to /home/ann among them, unchanged.
QString abbreviatedPath(const QString &path, const QString &home);

} // namespace velkari
