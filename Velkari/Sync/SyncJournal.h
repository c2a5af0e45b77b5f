#pragma once

#include <ycrdt/ycrdt.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkari {

// Which folder a journal speaks about: its path and the identity of the folder found there. A folder made again at the
// same path, or another folder given to the project, is another folder.
struct FolderIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Where the file system records it: tells a new folder that was handed a freed inode number from the old one.
    std::optional<std::int64_t> birthSeconds;
    std::uint32_t birthNanoseconds = 0;
    bool operator==(const FolderIdentity &) const = default;

    // The folder at `path` (followed if it is a link, as the watcher does); nullopt when there is none.
    static std::optional<FolderIdentity> of(const std::filesystem::path &path);
};

// For every file of a project, the content hash last known to be the same in the folder and in the room. It is
// what tells "the room deleted this file" from "this file never reached the room", and "only my side changed" from
// "both sides changed", across restarts and reconnects.
class SyncJournal
{
public:
    // The document's "meta" and "content" items that held the agreed version (when known): a later write in the room
    // that was made knowing them is newer, one that was not is concurrent with it.
    struct Items {
        std::optional<ycrdt::ItemID> meta;
        std::optional<ycrdt::ItemID> content;
        friend bool operator==(const Items &, const Items &) = default;
    };

    // Loads the journal kept in `file`; a missing or unreadable file starts an empty journal (never throws).
    explicit SyncJournal(std::filesystem::path file);
    // An in-memory journal that is never written.
    SyncJournal() = default;

    std::optional<std::string> hash(const std::string &path) const;
    bool knows(const std::string &path) const { return entries_.contains(path); }
    Items items(const std::string &path) const;
    // Records the agreed version of a path, with the items that hold it (none: not known).
    void set(const std::string &path, const std::string &hash, const Items &items = {});
    void remove(const std::string &path);
    const std::map<std::string, std::string> &entries() const { return entries_; }

    // How much of each writer the room held as far as this computer has seen it (the next clock of each client id):
    // merged into, never lowered. Saved with the journal, it tells an entry that this computer had already seen, and
    // so one older than what it agreed on since, from one written after it last looked.
    using RoomState = std::map<ycrdt::ClientID, std::uint64_t>;
    void noteRoomState(const RoomState &state);
    // Whether this computer had seen the room hold `item`.
    bool roomHeld(ycrdt::ItemID item) const;
    const RoomState &roomState() const { return roomState_; }
    // Removes the path's entry, remembering the room's entry whose deletion both sides agreed on: a room that holds
    // that very entry again went back (its server was put back from an older copy). Forgotten once the path has an
    // agreed version again; only the latest maxDeleted are kept.
    void removeDeleted(const std::string &path, ycrdt::ItemID deletedEntry);
    std::optional<ycrdt::ItemID> deletedEntry(const std::string &path) const;
    static constexpr std::size_t maxDeleted = 10'000;
    // The entries removeDeleted remembers, with the order they were remembered in (the oldest go first).
    struct DeletedEntries {
        struct Deleted {
            ycrdt::ItemID item;
            std::uint64_t order = 0;
        };
        std::map<std::string, Deleted> byPath;
        std::uint64_t nextOrder = 0;
        void remember(const std::string &path, ycrdt::ItemID item);
        // In the order they were remembered.
        std::vector<std::pair<std::string, ycrdt::ItemID>> inOrder() const;
    };
    const DeletedEntries &deletedEntries() const { return deleted_; }

    // The folder the entries were recorded in; absent for a journal that has not been bound to one yet.
    const std::optional<FolderIdentity> &folder() const { return folder_; }
    // Binds the journal to the folder it is about to be used with. The entries speak only about the folder they
    // were recorded in: for any other one they would turn every file it lacks into a deletion in the room. So a
    // journal recorded elsewhere (or whose folder is unknown) is set aside, kept next to its file as ".set-aside"
    // (with its log), and the project starts over with an empty one, whose first sync deletes nothing. True when the
    // entries were kept.
    bool bindToFolder(const std::optional<FolderIdentity> &identity);

    // Writes what changed since the last save. Most saves append the changed entries to a log beside the file (so a
    // save costs what changed, not the whole journal); once the log has grown as large as the journal, the whole
    // journal is written again (temporary file, then rename) and the log starts over. False on failure.
    bool save();
    // The same, written on a thread of its own: what changed is handed over now, and written while this thread goes
    // on; the writing thread keeps a copy of the journal of its own to write it whole, so that this thread's part
    // costs what changed, never the journal's size. A failure shows at a later save, which then writes everything.
    void saveInBackground();
    const std::filesystem::path &file() const { return file_; }

    // Waits for a write in progress.
    ~SyncJournal();
    SyncJournal(const SyncJournal &) = delete;
    SyncJournal &operator=(const SyncJournal &) = delete;

private:
    struct Change {
        std::string path;
        std::optional<std::string> hash; // nullopt: removed
        Items items;
        // With a removal: the room's entry whose deletion was agreed on (see removeDeleted).
        std::optional<ycrdt::ItemID> deleted;
    };
    // What one save hands to the writer.
    struct Batch {
        std::vector<Change> changes; // in the order they were made
        std::optional<FolderIdentity> folder;
        // The entries are set aside: the file and its log are moved aside and the journal starts over, empty.
        bool setAside = false;
        // What grew of the room's state since the last save.
        std::optional<RoomState> roomState;
    };
    class Writer;

    std::filesystem::path file_;
    std::map<std::string, std::string> entries_;
    std::map<std::string, Items> items_;
    std::optional<FolderIdentity> folder_;
    RoomState roomState_;
    RoomState roomStateUnsaved_; // what grew since the last save
    DeletedEntries deleted_;
    bool dirty_ = false;
    // What changed since the last save, in order (a path changed twice is in it twice).
    std::vector<Change> unsaved_;
    bool setAside_ = false;
    // Touched by one write at a time (here only once none is in progress); absent for a journal that is never written.
    std::shared_ptr<Writer> writer_;

    // The write in progress on a thread of its own, which says whether it succeeded.
    std::shared_future<bool> writing_;
    // Entries set aside, freed on a thread of their own.
    std::future<void> discarding_;

    Batch takeBatch();
    void waitForWrites();
};

} // namespace velkari
