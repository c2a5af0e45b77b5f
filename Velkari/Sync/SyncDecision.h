#pragma once

#include <file_tree/FileMetadata.h>

#include <optional>
#include <string>

namespace velkari {

// What one path of a project needs, decided from what is known about it and nothing else: no disk, no document.
// Keeping the decision apart from the actions lets every combination of states be checked, and lets the rule "a
// version nobody else has is never overwritten or deleted without a copy" be read in one place.
namespace SyncDecision {

enum class Action {
    nothing,
    upload,             // the local version goes to the room, as a write that knew the room's entry
    download,           // the room's version replaces the local one (or makes it)
    trashThenDownload,  // the local version loses: it goes to the Trash, then the room's version is written
    keepRoomThenUpload, // the room's version loses: a copy of it goes to the Trash, then the local version is written
                        // into the room as a write concurrent with it (so its writer keeps its own copy too)
    deleteLocally,      // the room deleted the version both sides had: the local file goes to the Trash
    deleteInRoom,       // the local file was deleted while the room still has the version both sides had
};

struct Local {
    enum class Kind { absent, present, unreadable } kind = Kind::absent;
    std::string hash;
    FileMetadata::Time modified{};
};

struct Room {
    // `removed`: the room had an entry under the path and it was deleted; `absent`: the room never had one.
    enum class Kind { absent, removed, present } kind = Kind::absent;
    std::string hash;
    FileMetadata::Time modified{};
    // Whether the room's current entry was written by someone who had seen the entry of the agreed version (or is
    // that entry). Only meaningful with an agreed version; true when the entry of the agreed version is not known.
    bool knewAgreed = true;
};

struct Inputs {
    std::optional<std::string> agreed; // the hash both sides last had in common (the journal's)
    Local local;
    Room room;
    // When both sides changed: true lets the later modification win (a folder meeting its room), false lets the
    // room win (a change arriving from the room).
    bool laterModificationWins = false;
    // The room went back: it holds (or deleted) an entry this computer had seen before it agreed on a later version
    // of the path, or holds again the very entry whose deletion both sides had agreed on. Its server lost what came
    // after (it was put back from an older copy), and the version agreed on since (or the deletion) is sent again.
    bool roomWentBack = false;
};

struct Decision {
    Action action = Action::nothing;
    // A version that another side did not know about loses: it must be kept, and the conflict reported.
    bool conflict = false;
    friend bool operator==(const Decision &, const Decision &) = default;
};

Decision decide(const Inputs &inputs);

const char *name(Action action);

} // namespace SyncDecision
} // namespace velkari
