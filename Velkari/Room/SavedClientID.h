#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velkari {

// Where a saved client id was saved: this machine (an application-specific hash of its machine id), the boot it was
// saved in (hashed the same way) and the identity of the file it is in. A data folder copied to another machine or to
// another folder of this one, or a file made again from a backup, is another place: the copy that stayed behind may be
// writing with the same id. A disk cloned whole to another computer keeps the machine id and the file's identity, but
// the clone runs in a boot of its own: a saved id is taken up again only in the boot that saved it.
struct SavedPlace {
    std::string machine;
    std::string boot;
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
    // The server refused what this computer wrote with the id: another copy writes with it too. Never taken up again.
    bool refused = false;
    SavedPlace place;

    bool operator==(const SavedClientID &) const = default;
};

// The file a project's client id is kept in.
class SavedClientIDFile
{
public:
    // `machine` stands for this machine's identity (machineIdentity()) and `boot` for this boot's (bootIdentity());
    // tests give others to play a second machine, or the same one started again or cloned.
    explicit SavedClientIDFile(std::filesystem::path path, std::optional<std::string> machine = std::nullopt,
                               std::optional<std::string> boot = std::nullopt);

    const std::filesystem::path &path() const { return path_; }

    struct Read {
        std::optional<SavedClientID> saved;
        // The file exists but says nothing usable (damaged, written by something else).
        bool unreadable = false;
        // Where the file is now: this machine, this boot and the file's identity (empty identity when there is no
        // file).
        SavedPlace here;
    };
    Read read() const;
    // Writes the record (temporary file, then rename), placed here: this machine, this boot and the new file's
    // identity. False with the reason in `error` on failure, leaving the earlier file as it was.
    bool write(std::uint64_t clientID, std::uint64_t nextClock, bool inUse, QString *error) const;
    // Writes a record that offers `clientID` to no session again (see SavedClientID::refused), the same way.
    bool markRefused(std::uint64_t clientID, QString *error) const;

    // An application-specific hash of /etc/machine-id (or D-Bus's copy of it): the machine id itself is not to be
    // handed around. Empty when neither can be read; the file's identity still tells copies apart then.
    static std::string machineIdentity();
    // The same kind of hash of this boot's id (/proc/sys/kernel/random/boot_id), new each time the computer starts.
    // Empty when it cannot be read.
    static std::string bootIdentity();

private:
    bool writeRecord(std::uint64_t clientID, std::uint64_t nextClock, bool inUse, bool refused, QString *error) const;

    std::filesystem::path path_;
    std::string machine_;
    std::string boot_;
};

// Whether a session takes up the saved client id: plain inputs in, one answer out.
namespace ClientIDDecision {

enum class Reason {
    takenUp,
    nothingSaved,
    unreadable,
    refused,
    notStoppedCleanly,
    otherMachine,
    otherBoot,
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
