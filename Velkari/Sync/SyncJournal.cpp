#include "SyncJournal.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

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

} // namespace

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
    if (json.contains("items") && json["items"].is_object()) {
        for (const auto &[path, items] : json["items"].items()) {
            if (entries_.contains(path))
                items_[path] = {itemFromJSON(items, "meta"), itemFromJSON(items, "content")};
        }
    }
}

SyncJournal::Items SyncJournal::items(const std::string &path) const
{
    const auto it = items_.find(path);
    return it == items_.end() ? Items{} : it->second;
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
    dirty_ = true;
}

void SyncJournal::remove(const std::string &path)
{
    items_.erase(path);
    if (entries_.erase(path) > 0)
        dirty_ = true;
}

bool SyncJournal::save()
{
    if (!dirty_ || file_.empty())
        return true;
    nlohmann::json json;
    json["version"] = 1;
    json["files"] = nlohmann::json::object();
    for (const auto &[path, hash] : entries_)
        json["files"][path] = hash;
    json["items"] = nlohmann::json::object();
    for (const auto &[path, items] : items_) {
        nlohmann::json entry = nlohmann::json::object();
        if (items.meta)
            entry["meta"] = {items.meta->client, items.meta->clock};
        if (items.content)
            entry["content"] = {items.content->client, items.content->clock};
        json["items"][path] = entry;
    }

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
    dirty_ = false;
    return true;
}

} // namespace velkari
