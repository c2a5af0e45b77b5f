#pragma once

#include <QString>

namespace velkari::peer {

// The path as the file system resolves it: symbolic links followed and "." and ".." gone, also for a path whose
// last parts do not exist yet (they are taken as written under their nearest existing parent).
QString resolvedPath(const QString &path);

// Whether `inner` is `outer` or lies somewhere below it; both resolved already.
bool isSameOrInside(const QString &inner, const QString &outer);

// Where a peer keeps its state for a project folder when no data folder is given: one folder per project folder,
// under $XDG_STATE_HOME (by default ~/.local/state), named after the folder and a hash of its resolved path, so
// that two folders never share a store, a journal or a sign-in.
QString defaultDataFolder(const QString &resolvedFolder);

// An exclusive lock on a data folder, held for as long as the object lives (and by the system for as long as the
// process does: it is released when the process ends, however it ends). Two peers on one store and one journal
// would each take the other's writes for the user's, and lose files.
class DataFolderLock
{
public:
    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock &) = delete;
    DataFolderLock &operator=(const DataFolderLock &) = delete;

    enum class Result { acquired, inUse, failed };
    // Anything but `acquired` leaves in `error` what happened, naming the process that holds the folder when it is
    // known.
    Result acquire(const QString &dataFolder, QString *error);
    bool isHeld() const { return fd_ >= 0; }

    static QString fileName();

private:
    int fd_ = -1;
};

} // namespace velkari::peer
