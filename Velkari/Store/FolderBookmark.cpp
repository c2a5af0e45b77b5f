#include "FolderBookmark.h"

#include "StoreErrors.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QQueue>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace velkari {

namespace {

constexpr quint32 bookmarkMagic = 0x564b424d; // "VKBM"
// Version 2 adds the folder's birth time; version 1 records still resolve by device and inode alone.
constexpr quint16 bookmarkVersion = 2;

// How far the search for a moved folder may look: directory levels below each starting point,
// and the total number of directory entries examined.
constexpr int nearbyDepth = 3;
constexpr int ancestorLevelsOutsideHome = 2;
constexpr qint64 entryBudget = 50000;

struct BirthTime {
    qint64 seconds = 0;
    quint32 nanoseconds = 0;
    bool operator==(const BirthTime &) const = default;
};

struct Identity {
    quint64 device = 0;
    quint64 inode = 0;
    quint32 type = 0;
    // A file system hands a freed inode number to the next item it makes: the birth time tells a new folder that
    // got the old number from the bookmarked one. Absent where the file system does not record it.
    std::optional<BirthTime> birth;
};

// The birth time of `name` in `dirFd` (or of `dirFd` itself for an empty name), when the file system keeps one.
std::optional<BirthTime> birthTime(int dirFd, const char *name, int flags)
{
    struct statx info {
    };
    if (::statx(dirFd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &info) != 0 ||
        !(info.stx_mask & STATX_BTIME))
        return std::nullopt;
    return BirthTime{qint64(info.stx_btime.tv_sec), quint32(info.stx_btime.tv_nsec)};
}

bool sameItem(const struct stat &st, const Identity &identity, int dirFd, const char *name, int flags)
{
    if (quint64(st.st_dev) != identity.device || quint64(st.st_ino) != identity.inode ||
        quint32(st.st_mode & S_IFMT) != identity.type)
        return false;
    if (!identity.birth)
        return true;
    const std::optional<BirthTime> birth = birthTime(dirFd, name, flags);
    return !birth || *birth == *identity.birth;
}

QString joinPath(const QString &parent, const QString &name)
{
    return parent == QLatin1String("/") ? parent + name : parent + QLatin1Char('/') + name;
}

class NearbySearch
{
public:
    explicit NearbySearch(const Identity &identity) : identity_(identity) {}

    // Breadth first below `root`, never through symbolic links and never onto another device.
    std::optional<QString> search(const QString &root, int depth)
    {
        QQueue<std::pair<QString, int>> queue;
        queue.enqueue({root, 0});
        while (!queue.isEmpty() && budget_ > 0) {
            const auto [dir, level] = queue.dequeue();
            DIR *handle = ::opendir(QFile::encodeName(dir).constData());
            if (!handle)
                continue;
            const int dirFd = ::dirfd(handle);
            while (const dirent *entry = ::readdir(handle)) {
                if (--budget_ <= 0)
                    break;
                const char *name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                struct stat st;
                if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                const QString path = joinPath(dir, QFile::decodeName(name));
                if (sameItem(st, identity_, dirFd, name, AT_SYMLINK_NOFOLLOW)) {
                    ::closedir(handle);
                    return path;
                }
                if (S_ISDIR(st.st_mode) && quint64(st.st_dev) == identity_.device && level + 1 < depth)
                    queue.enqueue({path, level + 1});
            }
            ::closedir(handle);
        }
        return std::nullopt;
    }

private:
    Identity identity_;
    qint64 budget_ = entryBudget;
};

bool isInside(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder == QLatin1String("/") ? folder : folder + QLatin1Char('/'));
}

} // namespace

QString plainPath(const QUrl &location)
{
    QString path = location.isLocalFile() ? location.toLocalFile() : location.path();
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

namespace FolderBookmark {

QByteArray create(const QString &path)
{
    if (path.isEmpty())
        throw FileSystemError(ENOENT, path);
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Opening proves the item can be read; the open descriptor gives its identity.
    const int fd = ::open(QFile::encodeName(absolute).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw FileSystemError(errno, absolute);
    struct stat st;
    const int statResult = ::fstat(fd, &st);
    const int statError = errno;
    const std::optional<BirthTime> birth = statResult == 0 ? birthTime(fd, "", AT_EMPTY_PATH) : std::nullopt;
    ::close(fd);
    if (statResult != 0)
        throw FileSystemError(statError, absolute);

    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << bookmarkMagic << bookmarkVersion << QFile::encodeName(absolute) << quint64(st.st_dev) << quint64(st.st_ino)
        << quint32(st.st_mode & S_IFMT) << bool(birth) << (birth ? birth->seconds : 0)
        << (birth ? birth->nanoseconds : 0u);
    return data;
}

std::optional<Resolution> resolve(const QByteArray &data)
{
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    quint16 version = 0;
    QByteArray encodedPath;
    Identity identity;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != bookmarkMagic || version < 1 || version > bookmarkVersion)
        return std::nullopt;
    in >> encodedPath >> identity.device >> identity.inode >> identity.type;
    if (version >= 2) {
        bool hasBirth = false;
        BirthTime birth;
        in >> hasBirth >> birth.seconds >> birth.nanoseconds;
        if (hasBirth)
            identity.birth = birth;
    }
    if (in.status() != QDataStream::Ok || encodedPath.isEmpty() || !encodedPath.startsWith('/'))
        return std::nullopt;
    const QString path = QFile::decodeName(encodedPath);

    struct stat st;
    if (::stat(encodedPath.constData(), &st) == 0 && sameItem(st, identity, AT_FDCWD, encodedPath.constData(), 0))
        return Resolution{path, false};

    // Moved or renamed: look in the old parent first, then around it, up to the home folder.
    NearbySearch search(identity);
    QString parent = QFileInfo(path).absolutePath();
    if (auto found = search.search(parent, 1))
        return Resolution{*found, true};

    const QString home = QDir::cleanPath(QDir::homePath());
    const bool underHome = isInside(path, home) && path != home;
    int levels = 0;
    while (parent != QLatin1String("/")) {
        parent = QFileInfo(parent).absolutePath();
        if (underHome ? !isInside(parent, home) : ++levels > ancestorLevelsOutsideHome)
            break;
        if (auto found = search.search(parent, nearbyDepth))
            return Resolution{*found, true};
    }
    if (!underHome && QFileInfo(home).isDir())
        if (auto found = search.search(home, nearbyDepth))
            return Resolution{*found, true};
    return std::nullopt;
}

} // namespace FolderBookmark

} // namespace velkari
