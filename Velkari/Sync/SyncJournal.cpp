#include "SyncJournal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace velkari {

namespace {

std::optional<ycrdt::ItemID> itemFromJSON(const nlohmann::json &json, const char *name)
{
    if (!json.is_object() || !json.contains(name))
        return std::nullopt;
    const nlohmann::json &pair = json[name];
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned())
        return std::nullopt;
    return ycrdt::ItemID{pair[0].get<ycrdt::ClientID>(), pair[1].get<std::uint64_t>()};
}

nlohmann::json folderJSON(const FolderIdentity &folder)
{
    nlohmann::json json = {{"path", folder.path}, {"device", folder.device}, {"inode", folder.inode}};
    if (folder.birthSeconds) {
        json["birthSeconds"] = *folder.birthSeconds;
        json["birthNanoseconds"] = folder.birthNanoseconds;
    }
    return json;
}

std::optional<FolderIdentity> folderFromJSON(const nlohmann::json &json)
{
    if (!json.is_object() || !json.contains("path") || !json["path"].is_string() || !json.contains("device") ||
        !json["device"].is_number_unsigned() || !json.contains("inode") || !json["inode"].is_number_unsigned())
        return std::nullopt;
    FolderIdentity folder;
    folder.path = json["path"].get<std::string>();
    folder.device = json["device"].get<std::uint64_t>();
    folder.inode = json["inode"].get<std::uint64_t>();
    if (json.contains("birthSeconds") && json["birthSeconds"].is_number_integer()) {
        folder.birthSeconds = json["birthSeconds"].get<std::int64_t>();
        if (json.contains("birthNanoseconds") && json["birthNanoseconds"].is_number_unsigned())
            folder.birthNanoseconds = json["birthNanoseconds"].get<std::uint32_t>();
    }
    return folder;
}

// A path that is not valid UTF-8 is written with replacement characters rather than failing the whole write.
std::string dumped(const nlohmann::json &json)
{
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends `text` as a JSON string. Paths and hashes are nearly always plain ASCII, which needs no escaping; going
// through a JSON value for each of them took most of a large journal's write.
void appendQuoted(std::string &out, const std::string &text)
{
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (!plain) {
        out += dumped(nlohmann::json(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void appendItem(std::string &out, const char *name, const std::optional<ycrdt::ItemID> &item)
{
    if (!item)
        return;
    if (out.back() != '{')
        out += ',';
    out += '"';
    out += name;
    out += "\":[";
    out += std::to_string(item->client);
    out += ',';
    out += std::to_string(item->clock);
    out += ']';
}

// The room's state as [[client, next clock], ...].
void appendRoomState(std::string &out, const SyncJournal::RoomState &state)
{
    out += '[';
    for (const auto &[client, clock] : state) {
        if (out.back() != '[')
            out += ',';
        out += '[' + std::to_string(client) + ',' + std::to_string(clock) + ']';
    }
    out += ']';
}

SyncJournal::RoomState roomStateFromJSON(const nlohmann::json &json)
{
    SyncJournal::RoomState state;
    if (!json.is_array())
        return state;
    for (const nlohmann::json &pair : json) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() && pair[1].is_number_unsigned())
            state[pair[0].get<ycrdt::ClientID>()] = pair[1].get<std::uint64_t>();
    }
    return state;
}

struct LogReplay {
    std::size_t lines = 0; // with its first line, which says which full write it belongs to
    bool rewrite = false;  // the log cannot be appended to
};

// Replays the log of changes beside a journal of generation `generation` over its entries.
LogReplay replayLog(const std::filesystem::path &log, std::uint64_t generation,
                    std::map<std::string, std::string> &entries, std::map<std::string, SyncJournal::Items> &items,
                    SyncJournal::RoomState &roomState, SyncJournal::DeletedEntries &deleted)
{
    std::ifstream in(log, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    const nlohmann::json header = nlohmann::json::parse(line, nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("generation") ||
        !header["generation"].is_number_unsigned() || header["generation"].get<std::uint64_t>() != generation) {
        // Left behind by an earlier full write, which holds everything it said.
        return {0, true};
    }
    LogReplay replay{1, false};
    while (std::getline(in, line)) {
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (!in.eof() && entry.is_object() && entry.contains("roomState")) {
            for (const auto &[client, clock] : roomStateFromJSON(entry["roomState"]))
                roomState[client] = std::max(roomState[client], clock);
            ++replay.lines;
            continue;
        }
        // A line cut short (the program ended while appending it) ends what was saved.
        if (in.eof() || entry.is_discarded() || !entry.is_object() || !entry.contains("path") ||
            !entry["path"].is_string() || !entry.contains("hash")) {
            replay.rewrite = true;
            break;
        }
        const std::string path = entry["path"].get<std::string>();
        if (entry["hash"].is_string()) {
            entries[path] = entry["hash"].get<std::string>();
            const nlohmann::json &known = entry.contains("items") ? entry["items"] : nlohmann::json();
            const SyncJournal::Items pathItems{itemFromJSON(known, "meta"), itemFromJSON(known, "content")};
            if (pathItems.meta || pathItems.content)
                items[path] = pathItems;
            else
                items.erase(path);
            deleted.byPath.erase(path);
        } else {
            entries.erase(path);
            items.erase(path);
            if (const std::optional<ycrdt::ItemID> item = itemFromJSON(entry, "deleted"))
                deleted.remember(path, *item);
        }
        ++replay.lines;
    }
    return replay;
}

} // namespace

std::optional<FolderIdentity> FolderIdentity::of(const std::filesystem::path &path)
{
    struct statx info {
    };
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0 ||
        !S_ISDIR(info.stx_mode))
        return std::nullopt;
    FolderIdentity folder;
    folder.path = path.lexically_normal().string();
    while (folder.path.size() > 1 && folder.path.back() == '/')
        folder.path.pop_back();
    folder.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    folder.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        folder.birthSeconds = info.stx_btime.tv_sec;
        folder.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    return folder;
}

// Holds the journal as its file and log hold it once every write so far has succeeded, and writes what it is
// handed: the changes go to the log, or the whole journal is written from this copy. Only one write runs at a time
// (each waits for the one before), so it needs no lock.
class SyncJournal::Writer
{
public:
    struct Entry {
        std::string hash;
        Items items;
    };

    explicit Writer(std::filesystem::path file) : file_(std::move(file)) {}

    std::map<std::string, Entry> entries;
    std::optional<FolderIdentity> folder;
    RoomState roomState;
    DeletedEntries deleted;
    // The whole journal must be written next (there is none on disk yet, or the log cannot be used).
    bool rewrite = true;
    // Which full write the log belongs to (a number drawn for each): a log left behind by an earlier one is not
    // replayed.
    std::uint64_t generation = 0;
    std::size_t logLines = 0;

    // Writes the batch; what it replaces (entries set aside) goes to `discarded`, to be freed elsewhere. A failure
    // leaves the next write to write everything.
    bool write(Batch &batch, std::map<std::string, Entry> &discarded);

private:
    std::filesystem::path file_;

    std::filesystem::path logFile() const { return file_.string() + ".log"; }
    void setAside(std::map<std::string, Entry> &discarded);
    bool writeWhole();
    bool appendToLog(const Batch &batch);
};

SyncJournal::SyncJournal(std::filesystem::path file) : file_(std::move(file))
{
    if (file_.empty())
        return;
    writer_ = std::make_shared<Writer>(file_);
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("files") || !json["files"].is_object()) {
        std::cout << "[FileSyncBridge] Ignoring unreadable sync journal " << file_.string() << std::endl;
        return;
    }
    for (const auto &[path, hash] : json["files"].items()) {
        if (hash.is_string())
            entries_[path] = hash.get<std::string>();
    }
    std::uint64_t generation = 0;
    if (json.contains("generation") && json["generation"].is_number_unsigned())
        generation = json["generation"].get<std::uint64_t>();
    if (json.contains("folder"))
        folder_ = folderFromJSON(json["folder"]);
    if (json.contains("items") && json["items"].is_object()) {
        for (const auto &[path, items] : json["items"].items()) {
            if (entries_.contains(path))
                items_[path] = {itemFromJSON(items, "meta"), itemFromJSON(items, "content")};
        }
    }
    if (json.contains("roomState"))
        roomState_ = roomStateFromJSON(json["roomState"]);
    if (json.contains("deleted") && json["deleted"].is_array()) {
        for (const nlohmann::json &entry : json["deleted"]) {
            if (entry.is_array() && entry.size() == 3 && entry[0].is_string() && entry[1].is_number_unsigned() &&
                entry[2].is_number_unsigned() && !entries_.contains(entry[0].get<std::string>()))
                deleted_.remember(entry[0].get<std::string>(),
                                  {entry[1].get<ycrdt::ClientID>(), entry[2].get<std::uint64_t>()});
        }
    }
    Writer &writer = *writer_;
    writer.rewrite = false;
    writer.generation = generation;
    writer.folder = folder_;
    const LogReplay replayed = replayLog(file_.string() + ".log", generation, entries_, items_, roomState_, deleted_);
    writer.roomState = roomState_;
    writer.deleted = deleted_;
    writer.logLines = replayed.lines;
    writer.rewrite = replayed.rewrite;
    // The writer's own copy, made while reading (which a large journal does on a thread of its own).
    auto hint = writer.entries.end();
    for (const auto &[path, hash] : entries_)
        hint = writer.entries.emplace_hint(hint, path, Writer::Entry{hash, items(path)});
}

void SyncJournal::DeletedEntries::remember(const std::string &path, ycrdt::ItemID item)
{
    byPath.insert_or_assign(path, Deleted{item, nextOrder++});
    if (byPath.size() <= maxDeleted)
        return;
    // The oldest quarter goes at once, rather than one entry with every deletion: each drop looks at all of them.
    std::vector<std::uint64_t> orders;
    orders.reserve(byPath.size());
    for (const auto &entry : byPath)
        orders.push_back(entry.second.order);
    const size_t dropped = byPath.size() - maxDeleted * 3 / 4;
    std::nth_element(orders.begin(), orders.begin() + dropped, orders.end());
    const std::uint64_t kept = orders[dropped];
    std::erase_if(byPath, [kept](const auto &entry) { return entry.second.order < kept; });
}

std::vector<std::pair<std::string, ycrdt::ItemID>> SyncJournal::DeletedEntries::inOrder() const
{
    std::vector<std::pair<std::uint64_t, const std::string *>> sorted;
    sorted.reserve(byPath.size());
    for (const auto &[path, entry] : byPath)
        sorted.emplace_back(entry.order, &path);
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<std::string, ycrdt::ItemID>> list;
    list.reserve(sorted.size());
    for (const auto &[order, path] : sorted)
        list.emplace_back(*path, byPath.at(*path).item);
    return list;
}

void SyncJournal::noteRoomState(const RoomState &state)
{
    for (const auto &[client, clock] : state) {
        std::uint64_t &held = roomState_[client];
        if (clock > held) {
            held = clock;
            if (writer_)
                roomStateUnsaved_[client] = clock;
            dirty_ = true;
        }
    }
}

bool SyncJournal::roomHeld(ycrdt::ItemID item) const
{
    const auto it = roomState_.find(item.client);
    return it != roomState_.end() && item.clock < it->second;
}

void SyncJournal::removeDeleted(const std::string &path, ycrdt::ItemID deletedEntry)
{
    items_.erase(path);
    entries_.erase(path);
    deleted_.remember(path, deletedEntry);
    if (writer_)
        unsaved_.push_back({path, std::nullopt, {}, deletedEntry});
    dirty_ = true;
}

std::optional<ycrdt::ItemID> SyncJournal::deletedEntry(const std::string &path) const
{
    const auto it = deleted_.byPath.find(path);
    if (it == deleted_.byPath.end())
        return std::nullopt;
    return it->second.item;
}

SyncJournal::Items SyncJournal::items(const std::string &path) const
{
    const auto it = items_.find(path);
    return it == items_.end() ? Items{} : it->second;
}

bool SyncJournal::bindToFolder(const std::optional<FolderIdentity> &identity)
{
    if (folder_ && identity && *folder_ == *identity)
        return true;
    const bool keep = entries_.empty();
    if (!keep) {
        std::cout << "[FileSyncBridge] Setting aside the sync journal of "
                  << (folder_ ? folder_->path : std::string("an unknown folder")) << ": the project's folder is now "
                  << (identity ? identity->path : std::string("unknown")) << "; its first sync deletes nothing"
                  << std::endl;
    }
    // A large journal takes a while to free, and the window may be waiting for this one: what was set aside is freed
    // on a thread of its own.
    struct SetAside {
        std::map<std::string, std::string> entries;
        std::map<std::string, Items> items;
        std::vector<Change> unsaved;
        std::map<std::string, Writer::Entry> written;
    };
    auto aside = std::make_unique<SetAside>();
    if (!keep) {
        aside->entries = std::move(entries_);
        aside->items = std::move(items_);
        aside->unsaved = std::move(unsaved_);
        entries_.clear();
        items_.clear();
        unsaved_.clear();
        roomState_.clear();
        roomStateUnsaved_.clear();
        deleted_ = {};
        setAside_ = true;
    }
    folder_ = identity;
    dirty_ = true;
    if (writer_ && writing_.valid() && writing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Written after the write in progress (a large journal's can take a while), not waited for here.
        saveInBackground();
    } else if (writer_) {
        waitForWrites();
        Batch batch = takeBatch();
        if (!writer_->write(batch, aside->written))
            dirty_ = true;
    }
    if (!keep) {
        if (discarding_.valid())
            discarding_.wait();
        try {
            discarding_ = std::async(std::launch::async, [aside = std::move(aside)]() mutable { aside.reset(); });
        } catch (const std::system_error &) {
            // No thread to be had: it is freed here.
        }
    }
    return keep;
}

std::optional<std::string> SyncJournal::hash(const std::string &path) const
{
    const auto it = entries_.find(path);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

void SyncJournal::set(const std::string &path, const std::string &hash, const Items &items)
{
    deleted_.byPath.erase(path);
    auto [it, inserted] = entries_.try_emplace(path, hash);
    if (!inserted && it->second == hash && this->items(path) == items)
        return;
    it->second = hash;
    if (items.meta || items.content)
        items_[path] = items;
    else
        items_.erase(path);
    if (writer_)
        unsaved_.push_back({path, hash, items});
    dirty_ = true;
}

void SyncJournal::remove(const std::string &path)
{
    items_.erase(path);
    if (entries_.erase(path) > 0) {
        if (writer_)
            unsaved_.push_back({path, std::nullopt, {}});
        dirty_ = true;
    }
}

SyncJournal::~SyncJournal()
{
    waitForWrites();
    if (discarding_.valid())
        discarding_.wait();
}

void SyncJournal::waitForWrites()
{
    if (!writing_.valid())
        return;
    // The writer has kept what failed, and writes everything next time: the next save must not be skipped.
    if (!writing_.get())
        dirty_ = true;
    writing_ = {};
}

SyncJournal::Batch SyncJournal::takeBatch()
{
    Batch batch{std::move(unsaved_), folder_, setAside_};
    if (!roomStateUnsaved_.empty())
        batch.roomState = std::exchange(roomStateUnsaved_, {});
    unsaved_.clear();
    setAside_ = false;
    dirty_ = false;
    return batch;
}

bool SyncJournal::save()
{
    waitForWrites();
    if (!dirty_ || !writer_)
        return true;
    Batch batch = takeBatch();
    std::map<std::string, Writer::Entry> discarded;
    const bool saved = writer_->write(batch, discarded);
    if (!saved)
        dirty_ = true;
    return saved;
}

void SyncJournal::saveInBackground()
{
    if (writing_.valid() && writing_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        waitForWrites();
    if (!dirty_ || !writer_)
        return;
    // Each write waits for the one before: the changes are applied to the writer's copy in the order they were made,
    // and the log is appended to only after the journal it belongs to is written.
    std::shared_future<bool> before = std::move(writing_);
    const auto batch = std::make_shared<Batch>(takeBatch());
    try {
        writing_ = std::async(std::launch::async, [before, writer = writer_, batch] {
                       const bool wroteBefore = !before.valid() || before.get();
                       // Taken out to be freed here rather than with the future, which the window's thread lets go of.
                       Batch written = std::move(*batch);
                       std::map<std::string, Writer::Entry> discarded;
                       return writer->write(written, discarded) && wroteBefore;
                   }).share();
    } catch (const std::system_error &) {
        // No thread to be had: written here.
        writing_ = std::move(before);
        waitForWrites();
        std::map<std::string, Writer::Entry> discarded;
        if (!writer_->write(*batch, discarded))
            dirty_ = true;
    }
}

bool SyncJournal::Writer::write(Batch &batch, std::map<std::string, Entry> &discarded)
{
    if (batch.setAside)
        setAside(discarded);
    if (batch.folder != folder) {
        // Only the whole journal says which folder it is about.
        folder = batch.folder;
        rewrite = true;
    }
    // In the order they were made, as the log replays them: a path changed twice ends with its last change.
    for (const Change &change : batch.changes) {
        if (change.hash) {
            entries.insert_or_assign(change.path, Entry{*change.hash, change.items});
            deleted.byPath.erase(change.path);
        } else {
            entries.erase(change.path);
            if (change.deleted)
                deleted.remember(change.path, *change.deleted);
        }
    }
    if (batch.roomState) {
        for (const auto &[client, clock] : *batch.roomState)
            roomState[client] = std::max(roomState[client], clock);
    }
    const bool written = rewrite || logLines + batch.changes.size() > std::max<std::size_t>(entries.size(), 1024)
                             ? writeWhole()
                             : appendToLog(batch);
    if (!written)
        rewrite = true;
    return written;
}

void SyncJournal::Writer::setAside(std::map<std::string, Entry> &discarded)
{
    // Moved rather than copied, with its log: what was set aside reads back as it was, however large.
    std::error_code error;
    const std::string aside = file_.string() + ".set-aside";
    std::filesystem::rename(file_, aside, error);
    if (!error) {
        std::filesystem::rename(logFile(), aside + ".log", error);
        if (error)
            std::filesystem::remove(aside + ".log", error);
    }
    discarded = std::move(entries);
    entries.clear();
    roomState.clear();
    deleted = {};
    rewrite = true;
}

bool SyncJournal::Writer::appendToLog(const Batch &batch)
{
    const std::vector<Change> &changes = batch.changes;
    const bool first = logLines == 0;
    std::string text;
    if (first)
        text = dumped({{"generation", generation}}) + "\n";
    text.reserve(text.size() + changes.size() * 200);
    for (const Change &change : changes) {
        text += "{\"path\":";
        appendQuoted(text, change.path);
        if (change.hash) {
            text += ",\"hash\":";
            appendQuoted(text, *change.hash);
            text += ",\"items\":{";
            appendItem(text, "meta", change.items.meta);
            appendItem(text, "content", change.items.content);
            text += "}}\n";
        } else if (change.deleted) {
            text += ",\"hash\":null,\"deleted\":[" + std::to_string(change.deleted->client) + ',' +
                    std::to_string(change.deleted->clock) + "]}\n";
        } else {
            text += ",\"hash\":null}\n";
        }
    }
    if (batch.roomState) {
        text += "{\"roomState\":";
        appendRoomState(text, *batch.roomState);
        text += "}\n";
    }
    std::ofstream out(logFile(), std::ios::binary | (first ? std::ios::trunc : std::ios::app));
    out << text;
    out.flush();
    logLines += changes.size() + (first ? 1 : 0) + (batch.roomState ? 1 : 0);
    return bool(out);
}

bool SyncJournal::Writer::writeWhole()
{
    // Drawn at random rather than counted: a journal file replaced by hand (or by an older version) must not take
    // the number of a log that is still lying beside it.
    const std::uint64_t next = (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    // Written out as it goes rather than built as one document first: a large journal's document took several times
    // the memory of its entries and most of the time of its write. The same JSON as such a document's.
    std::string text = "{\"version\":1,\"generation\":" + std::to_string(next);
    if (folder)
        text += ",\"folder\":" + dumped(folderJSON(*folder));
    text.reserve(text.size() + entries.size() * 200);
    text += ",\"files\":{";
    bool first = true;
    for (const auto &[path, entry] : entries) {
        if (!first)
            text += ',';
        appendQuoted(text, path);
        text += ':';
        appendQuoted(text, entry.hash);
        first = false;
    }
    text += "},\"items\":{";
    first = true;
    for (const auto &[path, entry] : entries) {
        if (!entry.items.meta && !entry.items.content)
            continue;
        if (!first)
            text += ',';
        appendQuoted(text, path);
        text += ":{";
        appendItem(text, "meta", entry.items.meta);
        appendItem(text, "content", entry.items.content);
        text += '}';
        first = false;
    }
    text += "},\"roomState\":";
    appendRoomState(text, roomState);
    text += ",\"deleted\":[";
    first = true;
    for (const auto &[path, item] : deleted.inOrder()) {
        if (!first)
            text += ',';
        text += '[';
        appendQuoted(text, path);
        text += ',' + std::to_string(item.client) + ',' + std::to_string(item.clock) + ']';
        first = false;
    }
    text += "]}";

    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    const std::filesystem::path temp = file_.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::filesystem::remove(temp, error);
            return false;
        }
    }
    std::filesystem::rename(temp, file_, error);
    if (error) {
        std::filesystem::remove(temp, error);
        return false;
    }
    // The log of the previous generation is not replayed over this one any more; it goes with the next append.
    generation = next;
    logLines = 0;
    rewrite = false;
    return true;
}

} // namespace velkari
