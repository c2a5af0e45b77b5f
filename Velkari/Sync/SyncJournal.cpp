#include "SyncJournal.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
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

SyncJournal::SyncJournal(std::filesystem::path file) : file_(std::move(file))
{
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
    if (json.contains("generation") && json["generation"].is_number_unsigned())
        generation_ = json["generation"].get<std::uint64_t>();
    if (json.contains("folder"))
        folder_ = folderFromJSON(json["folder"]);
    if (json.contains("items") && json["items"].is_object()) {
        for (const auto &[path, items] : json["items"].items()) {
            if (entries_.contains(path))
                items_[path] = {itemFromJSON(items, "meta"), itemFromJSON(items, "content")};
        }
    }
    rewrite_ = false;
    replayLog();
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
    waitForWrites();
    const bool keep = entries_.empty();
    if (!keep) {
        std::cout << "[FileSyncBridge] Setting aside the sync journal of "
                  << (folder_ ? folder_->path : std::string("an unknown folder")) << ": the project's folder is now "
                  << (identity ? identity->path : std::string("unknown")) << "; its first sync deletes nothing"
                  << std::endl;
        if (!file_.empty()) {
            std::error_code error;
            std::filesystem::copy_file(file_, file_.string() + ".set-aside",
                                       std::filesystem::copy_options::overwrite_existing, error);
        }
        entries_.clear();
        items_.clear();
    }
    folder_ = identity;
    dirty_ = true;
    rewrite_ = true;
    save();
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
    auto [it, inserted] = entries_.try_emplace(path, hash);
    if (!inserted && it->second == hash && this->items(path) == items)
        return;
    it->second = hash;
    if (items.meta || items.content)
        items_[path] = items;
    else
        items_.erase(path);
    unsaved_.insert(path);
    dirty_ = true;
}

void SyncJournal::remove(const std::string &path)
{
    items_.erase(path);
    if (entries_.erase(path) > 0) {
        unsaved_.insert(path);
        dirty_ = true;
    }
}

SyncJournal::~SyncJournal()
{
    waitForWrites();
}

void SyncJournal::waitForWrites()
{
    if (!writing_.valid())
        return;
    if (!writing_.get()) {
        // What was half written is read as a torn line and dropped, or never replaced the journal: the next save
        // writes everything.
        rewrite_ = true;
        dirty_ = true;
    }
    writing_ = {};
}

bool SyncJournal::save()
{
    waitForWrites();
    if (!dirty_ || file_.empty())
        return true;
    const bool saved = takeWrite()();
    if (!saved) {
        rewrite_ = true;
        dirty_ = true;
    }
    return saved;
}

void SyncJournal::saveInBackground()
{
    if (writing_.valid() && writing_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        waitForWrites();
    if (!dirty_ || file_.empty())
        return;
    // Each write waits for the one before: the log is appended to only after the journal it belongs to is written.
    std::shared_future<bool> before = std::move(writing_);
    try {
        writing_ = std::async(std::launch::async, [before, write = takeWrite()] {
                       const bool wroteBefore = !before.valid() || before.get();
                       return write() && wroteBefore;
                   }).share();
    } catch (const std::system_error &) {
        // No thread to be had: the next save writes everything.
        writing_ = std::move(before);
        rewrite_ = true;
        dirty_ = true;
    }
}

std::function<bool()> SyncJournal::takeWrite()
{
    std::function<bool()> write;
    if (rewrite_ || logLines_ + unsaved_.size() > std::max<std::size_t>(entries_.size(), 1024)) {
        // Drawn at random rather than counted: a journal file replaced by hand (or by an older version) must not
        // take the number of a log that is still lying beside it.
        const std::uint64_t generation = (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
        write = [file = file_, folder = folder_, entries = entries_, items = items_, generation] {
            return writeWhole(file, folder, entries, items, generation);
        };
        // The log of the previous generation is not replayed over this one any more; it goes with the next append.
        generation_ = generation;
        logLines_ = 0;
        rewrite_ = false;
    } else {
        std::vector<LogLine> lines;
        lines.reserve(unsaved_.size());
        for (const std::string &path : unsaved_) {
            const auto it = entries_.find(path);
            lines.push_back({path, it == entries_.end() ? std::nullopt : std::optional(it->second), items(path)});
        }
        write = [log = logFile(), first = logLines_ == 0, generation = generation_, lines = std::move(lines)] {
            return appendToLog(log, first, generation, lines);
        };
        logLines_ += unsaved_.size() + (logLines_ == 0 ? 1 : 0);
    }
    dirty_ = false;
    unsaved_.clear();
    return write;
}

namespace {

nlohmann::json itemsJSON(const SyncJournal::Items &items)
{
    nlohmann::json entry = nlohmann::json::object();
    if (items.meta)
        entry["meta"] = {items.meta->client, items.meta->clock};
    if (items.content)
        entry["content"] = {items.content->client, items.content->clock};
    return entry;
}

} // namespace

bool SyncJournal::appendToLog(const std::filesystem::path &log, bool first, std::uint64_t generation,
                              const std::vector<LogLine> &lines)
{
    std::string text;
    if (first)
        text = nlohmann::json({{"generation", generation}}).dump() + "\n";
    for (const LogLine &entry : lines) {
        nlohmann::json line = {{"path", entry.path}};
        if (entry.hash) {
            line["hash"] = *entry.hash;
            line["items"] = itemsJSON(entry.items);
        } else {
            line["hash"] = nullptr;
        }
        text += line.dump() + "\n";
    }
    std::ofstream out(log, std::ios::binary | (first ? std::ios::trunc : std::ios::app));
    out << text;
    out.flush();
    return bool(out);
}

void SyncJournal::replayLog()
{
    std::ifstream in(logFile(), std::ios::binary);
    if (!in)
        return;
    std::string line;
    if (!std::getline(in, line))
        return;
    const nlohmann::json header = nlohmann::json::parse(line, nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("generation") ||
        !header["generation"].is_number_unsigned() || header["generation"].get<std::uint64_t>() != generation_) {
        // Left behind by an earlier full write, which holds everything it said.
        rewrite_ = true;
        return;
    }
    std::size_t count = 1;
    while (std::getline(in, line)) {
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        // A line cut short (the program ended while appending it) ends what was saved.
        if (in.eof() || entry.is_discarded() || !entry.is_object() || !entry.contains("path") ||
            !entry["path"].is_string() || !entry.contains("hash")) {
            rewrite_ = true;
            break;
        }
        const std::string path = entry["path"].get<std::string>();
        if (entry["hash"].is_string()) {
            entries_[path] = entry["hash"].get<std::string>();
            const nlohmann::json &items = entry.contains("items") ? entry["items"] : nlohmann::json();
            const Items known{itemFromJSON(items, "meta"), itemFromJSON(items, "content")};
            if (known.meta || known.content)
                items_[path] = known;
            else
                items_.erase(path);
        } else {
            entries_.erase(path);
            items_.erase(path);
        }
        ++count;
    }
    logLines_ = count;
}

bool SyncJournal::writeWhole(const std::filesystem::path &file, const std::optional<FolderIdentity> &folder,
                             const std::map<std::string, std::string> &entries,
                             const std::map<std::string, Items> &items, std::uint64_t generation)
{
    nlohmann::json json;
    json["version"] = 1;
    json["generation"] = generation;
    if (folder)
        json["folder"] = folderJSON(*folder);
    json["files"] = nlohmann::json::object();
    for (const auto &[path, hash] : entries)
        json["files"][path] = hash;
    json["items"] = nlohmann::json::object();
    for (const auto &[path, pathItems] : items)
        json["items"][path] = itemsJSON(pathItems);

    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    const std::filesystem::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << json.dump();
        out.flush();
        if (!out) {
            std::filesystem::remove(temp, error);
            return false;
        }
    }
    std::filesystem::rename(temp, file, error);
    if (error) {
        std::filesystem::remove(temp, error);
        return false;
    }
    return true;
}

} // namespace velkari
