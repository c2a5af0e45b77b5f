#include "SyncJournal.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

namespace velkari {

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
}

std::optional<std::string> SyncJournal::hash(const std::string &path) const
{
    const auto it = entries_.find(path);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

void SyncJournal::set(const std::string &path, const std::string &hash)
{
    auto [it, inserted] = entries_.try_emplace(path, hash);
    if (!inserted && it->second == hash)
        return;
    it->second = hash;
    dirty_ = true;
}

void SyncJournal::remove(const std::string &path)
{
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
