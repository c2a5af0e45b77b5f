#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace velkari {

// A durable reference to a folder that survives the folder being renamed or moved nearby. It
// records the folder's path with its device and inode; resolving looks at the recorded path
// first and, when the folder is no longer there, for the same inode near its old place.
namespace FolderBookmark {

struct Resolution {
    QString path;
    // The folder was found somewhere else: the caller should store a fresh bookmark.
    bool isStale = false;
};

// Throws FileSystemError when the item does not exist or cannot be read.
QByteArray create(const QString &path);
// Absent when the data is unreadable or the folder is gone.
std::optional<Resolution> resolve(const QByteArray &data);

// Access to folders is not scoped on this platform; these keep the callers' pairing intact.
inline bool startAccessing(const QUrl &)
{
    return true;
}
inline void stopAccessing(const QUrl &) {}

} // namespace FolderBookmark

// The plain path of a file location: no percent-encoding, no trailing "/" (except the root).
QString plainPath(const QUrl &location);

} // namespace velkari
