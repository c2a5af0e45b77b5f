/*
 * Turns paths into absolute, resolved form, tests whether one resolved path lies within another,
 * and derives a default data folder for each project folder. It also takes an exclusive,
 * non-blocking flock on a lock file inside a data folder. The winner writes its process id into
 * the file so that a refused peer can name it. The descriptor stays open in the lock object, and
 * closing it in the destructor releases the lock.
 */
#include "DataFolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velkari::peer {

QString resolvedPath(const QString &path)
{
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The longest leading part that exists is resolved by the file system; what follows cannot hold a link yet.
    for (qsizetype existing = parts.size(); existing >= 0; --existing) {
        const QString head = QLatin1Char('/') + parts.first(existing).join(QLatin1Char('/'));
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (canonical.isEmpty())
            continue;
        const QStringList rest = parts.sliced(existing);
        if (rest.isEmpty())
            return canonical;
        return QDir::cleanPath(canonical + QLatin1Char('/') + rest.join(QLatin1Char('/')));
    }
    // Reached only when no head resolved at all.
    return QDir::cleanPath(absolute);
}

bool isSameOrInside(const QString &inner, const QString &outer)
{
    if (inner == outer)
        return true;
    // The trailing slash keeps /a/bc from counting as inside /a/b. The comparison is exact and
    // case-sensitive.
    const QString prefix = outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/');
    return inner.startsWith(prefix);
}

QString defaultDataFolder(const QString &resolvedFolder)
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // The base directory specification ignores a relative value.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    QString name;
    // At most 64 characters are kept, and any other character becomes '_', so "my docs" gives
    // "my_docs".
    for (const QChar c : QFileInfo(resolvedFolder).fileName().left(64)) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
                           c == QLatin1Char('_') || c == QLatin1Char('.');
        name += plain ? c : QLatin1Char('_');
    }
    // An empty name, or one starting with "." (a hidden entry), is prefixed, so ".x" becomes
    // "folder.x".
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QStringLiteral("folder"));
    // The name is for people listing the folder; the hash keeps two folders of one name apart.
    const QByteArray hash = QCryptographicHash::hash(resolvedFolder.toUtf8(), QCryptographicHash::Sha256).toHex();
    // Keeps the first 16 hex digits, which are 64 bits of the hash.
    return state + QStringLiteral("/velkari-peer/") + name + QLatin1Char('-') + QString::fromLatin1(hash.left(16));
}

DataFolderLock::~DataFolderLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QString DataFolderLock::fileName()
{
    return QStringLiteral("velkari-peer.lock");
}

DataFolderLock::Result DataFolderLock::acquire(const QString &dataFolder, QString *error)
{
    const QByteArray path = QFile::encodeName(dataFolder + QLatin1Char('/') + fileName());
    // O_CLOEXEC keeps a program this one starts from inheriting the descriptor, and with it the
    // lock.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("Cannot create the lock file in the data folder %1: %2")
                     .arg(dataFolder, QString::fromLocal8Bit(std::strerror(errno)));
        return Result::failed;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        QString holder;
        if (code == EWOULDBLOCK) {
            char buffer[32] = {};
            // Reads at most 31 bytes, leaving the buffer terminated.
            const ssize_t read = ::pread(fd, buffer, sizeof buffer - 1, 0);
            const QString pid = read > 0 ? QString::fromLatin1(buffer, read).trimmed() : QString();
            if (!pid.isEmpty())
                holder = QStringLiteral(" (process %1)").arg(pid);
            *error = QStringLiteral("The data folder %1 is in use by another velkari-peer%2. Stop that one first, "
                                    "or give this one a data folder of its own with --data.")
                         .arg(dataFolder, holder);
        } else {
            *error = QStringLiteral("Cannot lock the data folder %1: %2")
                         .arg(dataFolder, QString::fromLocal8Bit(std::strerror(code)));
        }
        ::close(fd);
        // Only EWOULDBLOCK means another process holds the lock; any other error is a failure.
        return code == EWOULDBLOCK ? Result::inUse : Result::failed;
    }
    // Only to name the holder to a peer that is refused; the lock itself is the flock.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // A failed write loses only the holder's name, not the lock.
    [[maybe_unused]] const bool named =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == pid.size();
    fd_ = fd;
    return Result::acquired;
}

} // namespace velkari::peer
