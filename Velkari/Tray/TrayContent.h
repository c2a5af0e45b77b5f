#pragma once

#include <ConnectionStatus.h>
#include <Presence.h>
#include <Project.h>
#include <Theme.h>

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace velkari {

class SyncManager;

// What the tray's popup and the mini status panel list, decided without widgets.

// The projects the signed-in user sees, sorted by name with the plain comparison of strings: with nobody signed in
// (`userID` absent) every project; otherwise those whose owner is that user or nobody. An owner that is an empty
// string is somebody else.
QList<Project *> visibleProjectsByName(QList<Project *> projects, const std::optional<QString> &userID);

// The projects the mini status panel lists, in the order given: those whose room is connected and those pinned.
QList<Project *> activeProjects(const QList<Project *> &visible, const QList<QUuid> &connectedIDs);

// The dot beside the popup's title: secondary while no room is open, green when every open room is connected,
// orange otherwise. `allConnected` is absent when there is no room (or no sync manager) at all.
SemanticColor overallStatusColor(std::optional<bool> allConnected);
std::optional<bool> allRoomsConnected(const SyncManager *syncManager);

// The state of a project's room; disconnected without a room or without a sync manager.
ConnectionStatus roomStatus(const SyncManager *syncManager, const QUuid &projectID);

// One row of the mini status panel.
struct MiniRowData {
    QUuid id;
    QString name;
    SyncHealth health = SyncHealth::disconnected;
    // Writes in the folder that failed and are still owed; the label counts them as the detail does.
    int failedCount = 0;
    // The notice of the files the room does not get; empty when there are none.
    QString notSynced;
    std::optional<QDateTime> lastLocalEditAt;
    bool isPinned = false;
    QList<PresencePeer> peers;
};

// The rows of the active projects: health, failed writes, files not synced and peers from the sync manager, or
// disconnected and nobody without one.
QList<MiniRowData> miniRows(const QList<Project *> &active, const SyncManager *syncManager);

// One project row of the tray's popup.
struct MenuRowData {
    QUuid id;
    QString name;
    ConnectionStatus status;
    bool folderMissing = false;
    // The notice of the files the room does not get; empty when there are none.
    QString notSynced;
};

} // namespace velkari
