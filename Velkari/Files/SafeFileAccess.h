#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velkari {

class SyncIgnore;

// File access for paths that other people chose: keys of the shared document are joined to the project folder only
// after they pass these checks, and no symbolic link on the way is ever followed.
namespace SafeFileAccess {

// Why a path chosen by someone else may not name a file of the folder, or nullopt when it may: it must be a
// relative path of valid UTF-8 with no empty, ".", ".." or hidden component and no backslash or NUL.
std::optional<std::string> pathProblem(std::string_view path);

// Why a document key may not become a file of the folder, or nullopt when it may: a path that passes pathProblem and
// that the rules do not ignore.
std::optional<std::string> keyProblem(std::string_view key, const SyncIgnore &ignore);

// Reads a regular file below root; fails (ELOOP/ENOTDIR, EISDIR...) when a component is a symbolic link or the
// target is not a regular file, and with file_too_large, before reading it all, when it holds more than maxBytes.
std::error_code readFile(const std::filesystem::path &root, std::string_view relativePath, std::string &bytes,
                         std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());

// The content hash of a regular file below root, read in chunks (never whole into memory), with the same checks as
// readFile.
std::error_code hashFile(const std::filesystem::path &root, std::string_view relativePath, std::string &hash);

// What a path below root names, looked at without following a link.
enum class ItemKind {
    missing,
    regularFile,
    folder,
    other,     // a FIFO, a socket or a device
    link,      // a symbolic link, which is never followed
    belowFile, // nothing: a component on the way is not a folder (a file, a FIFO...)
    belowLink, // not known: a component on the way is a symbolic link
};
// `error` is set, and missing given, when the path is unsafe or a component cannot be looked at.
ItemKind itemKind(const std::filesystem::path &root, std::string_view relativePath, std::error_code &error);

// Writes the bytes to a temporary file in the target's folder and renames it into place, creating missing folders
// on the way. The existing file's permission bits are kept.
std::error_code writeFileAtomically(const std::filesystem::path &root, std::string_view relativePath,
                                    std::string_view bytes);

// The same, provided the target is missing or is a regular file whose content hash `mayReplace` accepts; otherwise
// nothing is written and `refused` is set. The target is looked at in the folder the write goes to, so checking and
// writing a file walk the path once.
std::error_code writeFileAtomically(const std::filesystem::path &root, std::string_view relativePath,
                                    std::string_view bytes,
                                    const std::function<bool(const std::string &hash)> &mayReplace, bool &refused);

// Renames a regular file below root to another path below root, creating missing folders of the target; fails
// (EEXIST) rather than replace anything at the target.
std::error_code moveFile(const std::filesystem::path &root, std::string_view fromPath, std::string_view toPath);

// Removes the folders that hold the path, deepest first, as long as they are empty; never root itself and never
// through a link. Stops at the first folder that is not empty.
void removeEmptyFolders(const std::filesystem::path &root, std::string_view relativePath);

} // namespace SafeFileAccess
} // namespace velkari
