#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkari {

// One regular file of a project folder. Its JSON form is what every peer of a sync room keeps under the file's path
// in the shared document, so the bytes of toJSON must stay exactly as they are.
struct FileMetadata {
    using Time = std::chrono::system_clock::time_point;

    // The JSON member names, in field order.
    enum class CodingKeys { relativePath, contentHash, size, modifiedDate, isDirectory };

    std::string relativePath; // components separated by "/", no leading "/"
    std::string contentHash;  // SHA-256 as 64 lowercase hex digits; empty when the file could not be read
    std::int64_t size = 0;
    Time modifiedDate{};
    bool isDirectory = false;

    bool operator==(const FileMetadata &) const = default;

    // Compact JSON with sorted keys, "/" escaped as "\/", non-ASCII as raw UTF-8 and modifiedDate in milliseconds
    // since 1970 (no fraction when whole). "{}" when a text is not valid UTF-8.
    std::string toJSON() const;

    // Strict reading: all five members with the right JSON types (size a whole number within 64 bits, modifiedDate
    // any number; a time beyond what Time holds reads as the nearest one it holds); extra members and order don't
    // matter.
    static std::optional<FileMetadata> fromJSON(std::string_view json);
};

const char *codingKeyName(FileMetadata::CodingKeys key);

} // namespace velkari
