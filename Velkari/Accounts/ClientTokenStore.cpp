/*
 * Keeps one client token in the system secret store through QtKeychain, with a file in a given
 * folder as fallback. Read, write and clear each try the secret store first while it is enabled.
 * Some keychain errors switch it off for the rest of the object's life, and from then on only the
 * file is used. A successful secret store write removes the file copy, and clear always removes
 * the file.
 */
#include "ClientTokenStore.h"

#include <QDir>
#include <QFile>

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkari {

namespace {

const QString keychainKey = QStringLiteral("clerk-client-token");

// Runs one keychain job to its end. The job deletes itself afterwards.
QCoro::Task<std::pair<QKeychain::Error, QString>> runJob(QKeychain::Job *job)
{
    // Auto-delete is off so error() and textData() can still be read after finished fires.
    job->setAutoDelete(false);
    // No insecure fallback here; the caller's own file fallback takes over instead.
    job->setInsecureFallback(false);
    job->setKey(keychainKey);
    // The awaiter is set up before start so the finished signal cannot be missed.
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await finished;
    QString data;
    if (auto *reading = qobject_cast<QKeychain::ReadPasswordJob *>(job))
        data = reading->textData();
    const auto error = job->error();
    job->deleteLater();
    co_return std::make_pair(error, data);
}

// Loops over partial writes and retries calls interrupted by a signal; any other error gives
// false.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

ClientTokenStore::ClientTokenStore(QString service, QString fallbackDirectory)
    : m_service(service.isEmpty() ? QStringLiteral("Velkari") : std::move(service)),
      m_directory(std::move(fallbackDirectory))
{
}

QString ClientTokenStore::fallbackFilePath() const
{
    return QDir(m_directory).filePath(QStringLiteral("client-token"));
}

QCoro::Task<std::optional<QString>> ClientTokenStore::read()
{
    if (m_secretStoreEnabled) {
        const auto [error, data] = co_await runJob(new QKeychain::ReadPasswordJob(m_service));
        if (error == QKeychain::NoError && !data.isEmpty())
            co_return data;
        // Only these errors disable the secret store; e.g. EntryNotFound keeps it on and the file
        // is consulted this time only.
        if (error == QKeychain::NoBackendAvailable || error == QKeychain::AccessDenied ||
            error == QKeychain::OtherError || error == QKeychain::NotImplemented)
            m_secretStoreEnabled = false;
    }
    co_return readFile();
}

QCoro::Task<bool> ClientTokenStore::write(QString token)
{
    if (m_secretStoreEnabled) {
        auto *job = new QKeychain::WritePasswordJob(m_service);
        job->setTextData(token);
        const auto [error, data] = co_await runJob(job);
        Q_UNUSED(data);
        if (error == QKeychain::NoError) {
            // The secret store holds it now; no copy may linger on disk.
            removeFile();
            co_return true;
        }
        // Any write failure disables the secret store, and the token goes to the file instead.
        m_secretStoreEnabled = false;
    }
    co_return writeFile(token);
}

QCoro::Task<> ClientTokenStore::clear()
{
    if (m_secretStoreEnabled) {
        const auto [error, data] = co_await runJob(new QKeychain::DeletePasswordJob(m_service));
        Q_UNUSED(data);
        if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
            m_secretStoreEnabled = false;
    }
    removeFile();
}

std::optional<QString> ClientTokenStore::readFile() const
{
    QFile file(fallbackFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString token = QString::fromUtf8(file.readAll()).trimmed();
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

bool ClientTokenStore::writeFile(const QString &token) const
{
    if (!QDir().mkpath(m_directory))
        return false;
    const QByteArray finalPath = QFile::encodeName(fallbackFilePath());
    const QByteArray tempPath = finalPath + ".tmp";
    ::unlink(tempPath.constData());
    // Created with mode 0600 from the start, so the token is never readable by others, not even briefly.
    const int fd = ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, token.toUtf8()) && ::fsync(fd) == 0;
    ::close(fd);
    // rename swaps the file in one step, so a reader sees either the old or the new token; on any
    // failure the temporary file is removed.
    if (!written || ::rename(tempPath.constData(), finalPath.constData()) != 0) {
        ::unlink(tempPath.constData());
        return false;
    }
    return true;
}

void ClientTokenStore::removeFile() const
{
    QFile::remove(fallbackFilePath());
}

} // namespace velkari
