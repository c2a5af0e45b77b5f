#pragma once

#include <QString>

namespace velkari {

// Moves one file to the freedesktop Trash and returns where it went. Throws
// std::filesystem::filesystem_error carrying the file system's error when it cannot, and never
// leaves the file anywhere but in a Trash folder.
QString moveFileToTrash(const QString &absolutePath);

// The user's own Trash folder: $XDG_DATA_HOME/Trash (by default ~/.local/share/Trash).
QString homeTrashPath();

} // namespace velkari
