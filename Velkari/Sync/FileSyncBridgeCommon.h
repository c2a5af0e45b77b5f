#pragma once

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>

// What the bridge's source files share.
namespace velkari::bridge {

// The document's maps: each file's metadata JSON, and its content, by the file's relative path.
inline constexpr std::string_view metaMap = "meta";
inline constexpr std::string_view contentMap = "content";

inline void log(const std::string &line)
{
    std::cout << "[FileSyncBridge] " << line << std::endl;
}

// Visits the keys of a sorted set, map or vector of paths that lie below `folder` (given with its trailing slash),
// in order, until `visit` says true; gives whether it did.
template <class Sorted, class Visit>
bool visitKeysBelow(const Sorted &sorted, const std::string &folder, const Visit &visit)
{
    const auto keyOf = [](const auto &element) -> const std::string & {
        if constexpr (std::is_same_v<std::decay_t<decltype(element)>, std::string>)
            return element;
        else
            return element.first;
    };
    auto it = std::lower_bound(sorted.begin(), sorted.end(), folder,
                               [&keyOf](const auto &element, const std::string &key) { return keyOf(element) < key; });
    for (; it != sorted.end() && keyOf(*it).starts_with(folder); ++it) {
        if (visit(keyOf(*it)))
            return true;
    }
    return false;
}

} // namespace velkari::bridge
