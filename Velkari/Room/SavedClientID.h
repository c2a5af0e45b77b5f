#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velkari {

// Where a saved client id was saved: this machine (an application-specific hash of its machine id) and the identity of
// the file it is in. A data folder copied to another machine or to another folder of this one, or a file made again
// from a backup, is another place: the copy that stayed behind may be writing with the same id.
struct SavedPlace {
    std::string machine;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Tells a new file that was handed a freed inode number from the old one.
    std::optional<std::int64_t> birthSeconds;
    std::uint32_t birthNanoseconds = 0;
    bool operator==(const SavedPlace &) const = default;
};

// The Yjs client id a project wrote under on this computer and how far: kept between sessions so that the room gains a
// client per device and project, not one per session (every transaction of the room walks all of them). Yjs requires
// that two writers never share an id and that a writer's clocks go on without gaps or reuse; `decide` says when taking
// it up again keeps to that.
struct SavedClientID {
    std::uint64_t clientID = 0;
    // What this computer wrote with the id: its next clock.
    std::uint64_t nextClock = 0;
    // A session writes with the id now, or ended without saving how far it got (it crashed, or was killed): what it
    // sent is unknown.
    bool inUse = false;
    SavedPlace place;

    bool operator==(const SavedClientID &) const = default;
};

// The file a project's client id is kept in.
class SavedClientIDFile
{
public:
    // `machine` stands for this machine's identity (machineIdentity()); tests give another to play a second machine.
    explicit SavedClientIDFile(std::filesystem::path path, std::optional<std::string> machine = std::nullopt);

    const std::filesystem::path &path() const { return path_; }

    struct Read {
        std::optional<SavedClientID> saved;
        // The file exists but says nothing usable (damaged, written by something else).
        bool unreadable = false;
        // Where the file is now: this machine and the file's identity (empty identity when there is no file).
        SavedPlace here;
    };
    Read read() const;
    // Writes the record (temporary file, then rename), placed here: this machine and the new file's identity. False
    // with the reason in `error` on failure, leaving the earlier file as it was.
    bool write(std::uint64_t clientID, std::uint64_t nextClock, bool inUse, QString *error) const;

    // An application-specific hash of /etc/machine-id (or D-Bus's copy of it): the machine id itself is not to be
    // handed around. Empty when neither can be read; the file's identity still tells copies apart then.
    static std::string machineIdentity();

private:
    std::filesystem::path path_;
    std::string machine_;
};

// Whether a session takes up the saved client id: plain inputs in, one answer out.
namespace ClientIDDecision {

enum class Reason {
    takenUp,
    nothingSaved,
    unreadable,
    notStoppedCleanly,
    otherMachine,
    otherPlace,
    documentWrote,
    roomAhead,
    roomBehind,
    roomWaits,
};

struct Inputs {
    SavedClientIDFile::Read file;
    // The room's document as its answer to this session's step 1 brought it: how much of the saved id it holds, and
    // whether more of it waits there for what it needs.
    std::uint64_t roomNextClock = 0;
    bool roomWaits = false;
    // The session's document has written something already (under another id): it must keep that one.
    bool documentWrote = false;
};

struct Decision {
    bool takeUp = false;
    Reason reason = Reason::nothingSaved;
    friend bool operator==(const Decision &, const Decision &) = default;
};

Decision decide(const Inputs &inputs);

// Why, in words for the log.
QString describe(const Decision &decision, const Inputs &inputs);

} // namespace ClientIDDecision
} // namespace velkari
