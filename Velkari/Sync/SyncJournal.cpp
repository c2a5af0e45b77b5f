#include "SyncJournal.h"

#include <nlohmann/json.hpp>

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

bool SyncJournal::save()
{
    if (!dirty_ || file_.empty())
        return true;
    const bool saved = rewrite_ || logLines_ + unsaved_.size() > std::max<std::size_t>(entries_.size(), 1024)
                           ? writeWhole()
                           : appendToLog();
    if (saved) {
        dirty_ = false;
        unsaved_.clear();
    }
    return saved;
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

bool SyncJournal::appendToLog()
{
    std::string lines;
    if (logLines_ == 0)
        lines = nlohmann::json({{"generation", generation_}}).dump() + "\n";
    for (const std::string &path : unsaved_) {
        nlohmann::json line = {{"path", path}};
        if (const auto it = entries_.find(path); it != entries_.end()) {
            line["hash"] = it->second;
            line["items"] = itemsJSON(items(path));
        } else {
            line["hash"] = nullptr;
        }
        lines += line.dump() + "\n";
    }
    std::ofstream out(logFile(), std::ios::binary | (logLines_ == 0 ? std::ios::trunc : std::ios::app));
    out << lines;
    out.flush();
    if (!out) {
        // What was half written is read as a torn line and dropped; the next save writes everything.
        rewrite_ = true;
        return false;
    }
    logLines_ += unsaved_.size() + (logLines_ == 0 ? 1 : 0);
    return true;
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

bool SyncJournal::writeWhole()
{
    nlohmann::json json;
    json["version"] = 1;
    // Drawn at random rather than counted: a journal file replaced by hand (or by an older version) must not take
    // the number of a log that is still lying beside it.
    const std::uint64_t generation = (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    json["generation"] = generation;
    if (folder_)
        json["folder"] = folderJSON(*folder_);
    json["files"] = nlohmann::json::object();
    for (const auto &[path, hash] : entries_)
        json["files"][path] = hash;
    json["items"] = nlohmann::json::object();
    for (const auto &[path, items] : items_)
        json["items"][path] = itemsJSON(items);

    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    const std::filesystem::path temp = file_.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << json.dump();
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
    generation_ = generation;
    logLines_ = 0;
    rewrite_ = false;
    return true;
}

} // namespace velkari
