#pragma once

#include <ycrdt/ycrdt.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velkari {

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

    // Writes the journal when it changed since the last save (temporary file, then rename). False on failure.
    bool save();
    const std::filesystem::path &file() const { return file_; }

private:
    std::filesystem::path file_;
    std::map<std::string, std::string> entries_;
    std::map<std::string, Items> items_;
    bool dirty_ = false;
};

} // namespace velkari
