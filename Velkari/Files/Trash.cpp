#include "Trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace velkari {

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, std::error_code code)
{
    throw std::filesystem::filesystem_error(what.toStdString(), std::filesystem::path(path.toStdString()), code);
}

// Qt falls back to "./files" under the working directory when it cannot make the home Trash
// (a missing data folder on a fresh account or in a test), so the Trash is made first, private.
void ensureHomeTrash()
{
    const QString trash = homeTrashPath();
    for (const QString &dir : {trash + QStringLiteral("/files"), trash + QStringLiteral("/info")}) {
        if (!QDir().mkpath(dir))
            fail(QStringLiteral("Could not create the Trash folder"), dir,
                 std::error_code(errno, std::generic_category()));
    }
    ::chmod(QFile::encodeName(trash).constData(), 0700);
    ::chmod(QFile::encodeName(trash + QStringLiteral("/files")).constData(), 0700);
    ::chmod(QFile::encodeName(trash + QStringLiteral("/info")).constData(), 0700);
}

// A freedesktop Trash keeps items in ".../files": the home Trash, or on another file system
// "$topdir/.Trash/$uid" or "$topdir/.Trash-$uid".
bool isInATrash(const QString &trashedPath)
{
    const QFileInfo info(trashedPath);
    if (trashedPath.isEmpty() || !QDir::isAbsolutePath(trashedPath) || !info.exists())
        return false;
    const QDir files = info.absoluteDir();
    if (files.dirName() != QStringLiteral("files"))
        return false;
    const QString trash = QFileInfo(files.absolutePath()).absolutePath();
    const QString uid = QString::number(::getuid());
    if (QDir::cleanPath(trash) == QDir::cleanPath(homeTrashPath()))
        return true;
    const QFileInfo trashInfo(trash);
    return trashInfo.fileName() == QStringLiteral(".Trash-") + uid ||
           (trashInfo.fileName() == uid && QFileInfo(trashInfo.absolutePath()).fileName() == QStringLiteral(".Trash"));
}

} // namespace

QString homeTrashPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
}

QString moveFileToTrash(const QString &absolutePath)
{
    struct stat info {
    };
    if (::lstat(QFile::encodeName(absolutePath).constData(), &info) != 0)
        fail(QStringLiteral("Could not move the file to the Trash"), absolutePath,
             std::error_code(errno, std::generic_category()));
    ensureHomeTrash();

    QFile file(absolutePath);
    if (!file.moveToTrash())
        fail(QStringLiteral("Could not move the file to the Trash: ") + file.errorString(), absolutePath,
             std::make_error_code(std::errc::io_error));
    const QString trashedPath = file.fileName();
    if (!isInATrash(trashedPath)) {
        // Put it back rather than leave it somewhere nobody will look.
        QFile::rename(trashedPath, absolutePath);
        fail(QStringLiteral("The Trash put the file in an unexpected place: ") + trashedPath, absolutePath,
             std::make_error_code(std::errc::io_error));
    }
    return trashedPath;
}

} // namespace velkari
