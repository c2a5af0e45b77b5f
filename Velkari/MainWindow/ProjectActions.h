#pragma once

#include "ServerRequestQueue.h"

#include <ProjectManager.h>
#include <Services.h>

#include <QPointer>

#include <optional>

namespace velkari {

class Project;

// What adding and removing a project do beyond the view that asked: watching, syncing, and telling the server.
namespace ProjectActions {

// The local part of a removal: the room and the folder watcher stop, then the record is deleted (a failed save is
// left to the automatic save). The folder and its files are never touched. Answers the server request that must
// follow, read before the record went away; nothing without a signed-in user's request to make.
std::optional<ServerRequestQueue::Request> removeLocally(const Services &services, Project *project);

// The server part: deletes the project (owner) or leaves it (member). Not awaited by anybody; a failure is kept in
// `queue` for the next server session and announced there.
void tellServer(const Services &services, ServerRequestQueue *queue, const ServerRequestQueue::Request &request);

// Makes a project of a scanned folder, with the counts the scan made. A folder that is, holds or lies inside another
// project's folder is refused. Answers the project, or nothing with `error` set to the message to show.
Project *addScannedFolder(const Services &services, const ProjectManager::FolderScanResult &result, QString *error);

// After a project was created (or joined): its sync starts at once (when automatic sync is on), its folder is
// watched right after, and the server is told about it with `kind` (registering or joining it).
void afterProjectAdded(const Services &services, ServerRequestQueue *queue, Project *project,
                       ServerRequestQueue::Request::Kind kind = ServerRequestQueue::Request::Kind::createProject);

// Starts syncing the project the way an added project starts: its folder is watched first, then its room
// connects, and the bridge between them is made once the folder's first scan is done. Either step that already
// runs is left as it is.
void startSyncing(const Services &services, Project *project);

// The project's folder changed: the old folder's watcher and the room stop, and when automatic sync is on both
// start again on the new folder.
void restartSyncing(const Services &services, Project *project);

// The signed-in user's id, when somebody is signed in.
std::optional<QString> signedInUserId(const Services &services);

} // namespace ProjectActions
} // namespace velkari
