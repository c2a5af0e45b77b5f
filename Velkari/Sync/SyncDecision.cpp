#include "SyncDecision.h"

namespace velkari::SyncDecision {

Decision decide(const Inputs &in)
{
    using LocalKind = Local::Kind;
    using RoomKind = Room::Kind;
    const Local &local = in.local;
    const Room &room = in.room;
    const bool agreedIsLocal = in.agreed && *in.agreed == local.hash;
    // Something that cannot be read as a file (a link, a folder, no permission) is neither sent nor replaced.
    if (local.kind == LocalKind::unreadable)
        return {};

    if (in.roomWentBack && room.kind == RoomKind::present) {
        // What the room holds is older than what this computer agreed on since: nobody's new version, nothing to
        // keep. The local version (or its deletion) replaces it as a write that knew it.
        if (local.kind == LocalKind::absent)
            return {Action::deleteInRoom};
        return {local.hash == room.hash ? Action::nothing : Action::upload};
    }
    if (in.roomWentBack && room.kind == RoomKind::removed)
        return {local.kind == LocalKind::present ? Action::upload : Action::nothing};

    switch (room.kind) {
    case RoomKind::absent:
        // Never in the room: a new file, or one whose upload never arrived.
        return {local.kind == LocalKind::present ? Action::upload : Action::nothing};
    case RoomKind::removed:
        if (local.kind == LocalKind::absent)
            return {};
        // The room deleted the version both sides had; a version the room never saw survives the deletion.
        return {agreedIsLocal ? Action::deleteLocally : Action::upload};
    case RoomKind::present:
        break;
    }

    const bool agreedIsRoom = in.agreed && *in.agreed == room.hash;
    if (local.kind == LocalKind::absent)
        return {agreedIsRoom ? Action::deleteInRoom : Action::download};
    if (local.hash == room.hash)
        return {};
    if (agreedIsRoom)
        return {Action::upload};
    if (agreedIsLocal) {
        // Only the room changed. Its version is newer only when its writer knew ours; otherwise ours (already sent,
        // or agreed) lost a concurrent write and nobody else may hold it.
        if (room.knewAgreed)
            return {Action::download};
        return {Action::trashThenDownload, true};
    }
    // Both changed since they last agreed (or never agreed).
    if (!in.laterModificationWins || room.modified > local.modified)
        return {Action::trashThenDownload, true};
    if (local.modified > room.modified)
        return {Action::keepRoomThenUpload, true};
    return {};
}

const char *name(Action action)
{
    switch (action) {
    case Action::nothing:
        return "nothing";
    case Action::upload:
        return "upload";
    case Action::download:
        return "download";
    case Action::trashThenDownload:
        return "trashThenDownload";
    case Action::keepRoomThenUpload:
        return "keepRoomThenUpload";
    case Action::deleteLocally:
        return "deleteLocally";
    case Action::deleteInRoom:
        return "deleteInRoom";
    }
    return "?";
}

} // namespace velkari::SyncDecision
