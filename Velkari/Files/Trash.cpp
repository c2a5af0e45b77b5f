#include "Trash.h"

#include "FileDescriptor.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkari {

namespace {

constexpr std::string_view infoSuffix = ".trashinfo";

[[noreturn]] void fail(const QString &what, const QString &path, std::error_code code)
{
    throw std::filesystem::filesystem_error(what.toStdString(), std::filesystem::path(path.toStdString()), code);
}

[[noreturn]] void failWithErrno(const QString &what, const QString &path)
{
    fail(what, path, std::error_code(errno, std::generic_category()));
}

using Fd = FileDescriptor;

// One Trash folder, as the freedesktop specification lays it out: the items in "files", and for each one an
// information file in "info" named after it.
struct TrashFolder {
    QString path;
    // Where the information files' paths are relative to: empty for the home Trash, whose paths are absolute; the
    // top folder of the file system for a Trash at its top.
    QString topFolder;
};

// A folder of the Trash that must be ours alone: a real folder (never a link), made private when it is made.
bool makePrivateFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {
    };
    if (::lstat(name.constData(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        errno = S_ISDIR(info.st_mode) ? EPERM : ENOTDIR;
        return false;
    }
    return true;
}

// Qt and others fall back to "./files" under the working directory when they cannot make the home Trash (a missing
// data folder on a fresh account or in a test): the Trash is made here first, private, data folder included.
void ensureHomeTrash()
{
    const QString trash = homeTrashPath();
    if (!QDir().mkpath(trash))
        failWithErrno(QStringLiteral("Could not create the Trash folder"), trash);
    ::chmod(QFile::encodeName(trash).constData(), 0700);
    for (const QString &dir : {trash + QStringLiteral("/files"), trash + QStringLiteral("/info")}) {
        if (!makePrivateFolder(dir))
            failWithErrno(QStringLiteral("Could not create the Trash folder"), dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
}

// A file on another file system than the home Trash goes to a Trash at that file system's top, where a rename can
// take it: "$topdir/.Trash/$uid" when an administrator made "$topdir/.Trash" (a real folder with the sticky bit), else
// "$topdir/.Trash-$uid". With neither, the home Trash is used, and the rename fails rather than copy.
TrashFolder trashFor(const QString &absolutePath, const struct stat &source)
{
    ensureHomeTrash();
    const QString home = homeTrashPath();
    struct stat homeInfo {
    };
    if (::stat(QFile::encodeName(home + QStringLiteral("/files")).constData(), &homeInfo) == 0 &&
        homeInfo.st_dev == source.st_dev)
        return {home, {}};

    const QString top = QStorageInfo(QFileInfo(absolutePath).absolutePath()).rootPath();
    if (top.isEmpty())
        return {home, {}};
    const QString uid = QString::number(::getuid());
    const QString shared = QDir(top).filePath(QStringLiteral(".Trash"));
    struct stat sharedInfo {
    };
    if (::lstat(QFile::encodeName(shared).constData(), &sharedInfo) == 0 && S_ISDIR(sharedInfo.st_mode) &&
        (sharedInfo.st_mode & S_ISVTX)) {
        const QString mine = shared + QLatin1Char('/') + uid;
        if (makePrivateFolder(mine) && makePrivateFolder(mine + QStringLiteral("/files")) &&
            makePrivateFolder(mine + QStringLiteral("/info")))
            return {mine, top};
    }
    const QString own = QDir(top).filePath(QStringLiteral(".Trash-") + uid);
    if (makePrivateFolder(own) && makePrivateFolder(own + QStringLiteral("/files")) &&
        makePrivateFolder(own + QStringLiteral("/info")))
        return {own, top};
    return {home, {}};
}

Fd openFolder(const QString &path)
{
    Fd folder(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        failWithErrno(QStringLiteral("Could not open the Trash folder"), path);
    return folder;
}

std::size_t nameMax(int folder)
{
    const long max = ::fpathconf(folder, _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

QByteArray trashInfo(const QString &absolutePath, const QString &topFolder)
{
    QByteArray path = QFile::encodeName(absolutePath);
    if (!topFolder.isEmpty()) {
        QByteArray top = QFile::encodeName(topFolder);
        if (!top.endsWith('/'))
            top += '/';
        if (path.startsWith(top))
            path = path.mid(top.size());
    }
    return "[Trash Info]\nPath=" + path.toPercentEncoding("/") +
           "\nDeletionDate=" + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toUtf8() +
           "\n";
}

int writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        written += n;
    }
    return 0;
}

// Renames without ever replacing what is at the target; a file system that cannot say so (EINVAL) gets a plain rename
// after the caller checked the name is free.
int renameNoReplace(const QByteArray &from, int folder, const std::string &name)
{
    if (::renameat2(AT_FDCWD, from.constData(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    return ::renameat(AT_FDCWD, from.constData(), folder, name.c_str()) == 0 ? 0 : errno;
}

class TrashCategory : public std::error_category
{
public:
    const char *name() const noexcept override { return "trash"; }
    std::string message(int) const override
    {
        return "the Trash already holds " + std::to_string(trashNameTries) + " items of this name";
    }
};

} // namespace

std::error_code trashNamesTakenError()
{
    static const TrashCategory category;
    return {1, category};
}

QString homeTrashPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
}

std::string trashEntryName(std::string_view name, int attempt, std::size_t maxBytes)
{
    const std::string number = attempt == 0 ? std::string() : "." + std::to_string(attempt + 1);
    // The extension is what follows the last dot, unless that dot starts the name.
    const std::size_t dot = name.rfind('.');
    std::string_view stem = name;
    std::string_view extension;
    if (dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    // An extension that leaves no room for a character of the stem is cut with it.
    if (extension.size() + number.size() + 4 > maxBytes) {
        stem = name;
        extension = {};
    }
    const std::size_t room =
        maxBytes > number.size() + extension.size() ? maxBytes - number.size() - extension.size() : 0;
    if (stem.size() > room) {
        // Cut between characters: back over the continuation bytes (10xxxxxx) of the character the cut falls in.
        std::size_t cut = room;
        for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80; ++i)
            --cut;
        stem = stem.substr(0, cut);
    }
    std::string result(stem);
    result += number;
    result += extension;
    return result;
}

QString moveFileToTrash(const QString &absolutePath, const QString &originalPath)
{
    const QString failed = QStringLiteral("Could not move the file to the Trash");
    const QByteArray source = QFile::encodeName(absolutePath);
    struct stat sourceInfo {
    };
    if (!QDir::isAbsolutePath(absolutePath))
        fail(failed, absolutePath, std::make_error_code(std::errc::invalid_argument));
    if (::lstat(source.constData(), &sourceInfo) != 0)
        failWithErrno(failed, absolutePath);

    const TrashFolder trash = trashFor(absolutePath, sourceInfo);
    const Fd files = openFolder(trash.path + QStringLiteral("/files"));
    const Fd info = openFolder(trash.path + QStringLiteral("/info"));
    const std::size_t infoMax = nameMax(info.get());
    const std::size_t maxBytes =
        std::min(nameMax(files.get()), infoMax > infoSuffix.size() ? infoMax - infoSuffix.size() : 0);
    const std::string name = QFile::encodeName(QFileInfo(absolutePath).fileName()).toStdString();
    const QByteArray contents = trashInfo(originalPath.isEmpty() ? absolutePath : originalPath, trash.topFolder);

    // The information file is claimed first, with O_EXCL, so that two moves of equally named files never pick the
    // same name; only a name already taken leads to the next one, any other error ends the move as it is.
    for (int attempt = 0; attempt < trashNameTries; ++attempt) {
        const std::string entry = trashEntryName(name, attempt, maxBytes);
        const std::string infoName = entry + std::string(infoSuffix);
        Fd claimed(::openat(info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!claimed) {
            if (errno == EEXIST)
                continue;
            failWithErrno(failed, absolutePath);
        }
        auto release = [&] {
            claimed.reset();
            ::unlinkat(info.get(), infoName.c_str(), 0);
        };
        // An item left without its information file (by another program) keeps its name.
        struct stat taken {
        };
        if (::fstatat(files.get(), entry.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            release();
            continue;
        }
        int error = errno == ENOENT ? 0 : errno;
        if (!error)
            error = writeAll(claimed.get(), contents);
        if (!error)
            error = claimed.close();
        if (!error)
            error = renameNoReplace(source, files.get(), entry);
        if (error == EEXIST) {
            release();
            continue;
        }
        if (error) {
            release();
            fail(failed, absolutePath, std::error_code(error, std::generic_category()));
        }
        return trash.path + QStringLiteral("/files/") + QFile::decodeName(QByteArray::fromStdString(entry));
    }
    fail(failed, absolutePath, trashNamesTakenError());
}

} // namespace velkari
