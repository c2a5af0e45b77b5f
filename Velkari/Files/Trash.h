#pragma once

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace velkari {

// Moves one file to the freedesktop Trash and returns where it went. Throws
// std::filesystem::filesystem_error carrying the file system's error when it cannot, and never
// leaves the file anywhere but where it was or in a Trash folder, nor an information file without its item.
// `originalPath`, when given, is where the Trash says the file came from (and restores it to): a copy made aside
// names the file it is a version of.
QString moveFileToTrash(const QString &absolutePath, const QString &originalPath = {});

// The user's own Trash folder: $XDG_DATA_HOME/Trash (by default ~/.local/share/Trash).
QString homeTrashPath();

// How many names a move tries in the Trash before it gives up: the first is the file's own name, the others carry a
// number. Each try is one system call, so the bound costs nothing in the common case.
inline constexpr int trashNameTries = 10000;

// The error of a move that found every name it tried taken: the Trash holds too many items of the file's name.
std::error_code trashNamesTakenError();

// The name an item gets in the Trash on its `attempt`th try (0: the file's own name; then "stem.2.ext", "stem.3.ext"
// ...), at most `maxBytes` long: a longer one is cut in its stem, between characters, keeping the extension where it
// fits, so that the item and its information file (the name plus ".trashinfo") fit the Trash's file system.
std::string trashEntryName(std::string_view name, int attempt, std::size_t maxBytes);

} // namespace velkari
