#pragma once

#include <iostream>
#include <string>
#include <string_view>

// What the bridge's source files share.
namespace velkari::bridge {

// The document's maps: each file's metadata JSON, and its content, by the file's relative path.
inline constexpr std::string_view metaMap = "meta";
inline constexpr std::string_view contentMap = "content";

inline void log(const std::string &line)
{
    std::cout << "[FileSyncBridge] " << line << std::endl;
}

} // namespace velkari::bridge
