/*
 * Test helpers that run child programs and inspect the folders they sync. waitUntil turns the Qt
 * event loop while polling a condition, and every other wait here goes through it; QProcess output
 * is delivered only while the loop turns. LineProcess buffers a child's stdout and stderr, sorting
 * stdout lines into JSON events or log lines, and the query methods read those buffers. Peer
 * builds its command line and folders around one LineProcess. roomWriters runs the node script
 * once and turns its first "writers" event into nested maps.
 */
#include "PeerHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <sys/time.h>

namespace velkari::e2e {

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Checking once more at the deadline lets a condition that became true during the last
        // turn still count.
        if (timer.elapsed() > timeoutMs)
            return done();
        // The second call blocks for up to 20 ms waiting for new events, so the loop does not spin
        // at full speed while the child is quiet.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

QMap<QString, QByteArray> readTree(const QString &root, bool all)
{
    QMap<QString, QByteArray> files;
    // Hidden and system entries are listed here so that `all`, not the iterator, decides whether
    // hidden paths are kept.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            continue;
        const QString relative = base.relativeFilePath(path);
        // Entries whose relative path leads out of root are skipped.
        if (relative.contains(QLatin1String("/../")) || relative.startsWith(QLatin1String("../")))
            continue;
        bool hidden = false;
        // A path is hidden if any part starts with a dot: "docs/.draft.md" and
        // ".hidden/inside.txt" are hidden, "a.b/c" is not.
        for (const QString &part : relative.split(QLatin1Char('/')))
            hidden = hidden || part.startsWith(QLatin1Char('.'));
        if (hidden && !all)
            continue;
        // QMap keeps keys sorted, so two trees compare equal with == whatever order the iterator
        // found the files in.
        files.insert(relative, readFile(path));
    }
    return files;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // A failed mkpath is not checked here; it surfaces as the open below failing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Truncates and writes in place, so a watcher may see the file empty before its new content; a
    // short write returns false.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool saveFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    // commit renames the temporary file into place and returns false if the open, a write or the
    // rename failed.
    return file.commit();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable or missing file gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool setModifiedTime(const QString &path, qint64 secondsSinceEpoch)
{
    // Access and modification times are both set to the whole second, with microseconds zero.
    const timeval times[2] = {{time_t(secondsSinceEpoch), 0}, {time_t(secondsSinceEpoch), 0}};
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

// Expected keys are checked first, in key order, so a missing or changed file is reported before
// an unexpected one; an empty string means the trees are equal. For example, expected {a: "x"} and
// actual {a: "xy", b: ""} gives "different content in a (2 bytes, expected 1)".
QString treeDifference(const QMap<QString, QByteArray> &expected, const QMap<QString, QByteArray> &actual)
{
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()))
            return QStringLiteral("missing ") + it.key();
        if (actual.value(it.key()) != it.value())
            return QStringLiteral("different content in %1 (%2 bytes, expected %3)")
                .arg(it.key())
                .arg(actual.value(it.key()).size())
                .arg(it.value().size());
    }
    for (auto it = actual.begin(); it != actual.end(); ++it)
        if (!expected.contains(it.key()))
            return QStringLiteral("unexpected ") + it.key();
    return {};
}

// ---- LineProcess -----------------------------------------------------------------------------------------------

LineProcess::LineProcess() = default;

LineProcess::~LineProcess()
{
    terminate(5000);
}

bool LineProcess::start(const QString &program, const QStringList &arguments, const QMap<QString, QString> &environment)
{
    // Any previous child is stopped and its output dropped, so events of an earlier run cannot
    // satisfy waits on this one.
    terminate(5000);
    events_.clear();
    logLines_.clear();
    strayOutput_.clear();
    pending_.clear();
    pendingErrors_.clear();
    stderr_.clear();
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    process_->setProcessEnvironment(env);
    // These slots run only when the event loop turns, inside waitUntil, or through the explicit
    // reads in terminate and waitForExit.
    QObject::connect(process_.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    QObject::connect(process_.get(), &QProcess::readyReadStandardError, [this] { readErrors(); });
    process_->start(program, arguments);
    return process_->waitForStarted(15000);
}

void LineProcess::closeWriteChannel()
{
    if (process_)
        process_->closeWriteChannel();
}

void LineProcess::write(const QByteArray &line)
{
    if (process_)
        process_->write(line + '\n');
}

bool LineProcess::terminate(int timeoutMs)
{
    // A process never started or already ended counts as ended.
    if (!process_ || process_->state() == QProcess::NotRunning)
        return true;
    process_->terminate();
    // Waiting through the event loop keeps reading output while the child shuts down.
    const bool ended = waitUntil([this] { return process_->state() == QProcess::NotRunning; }, timeoutMs);
    // After the timeout the child is killed; the result is still false, since it did not end on
    // SIGTERM.
    if (!ended) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    // Reads what the child wrote just before it exited.
    readOutput();
    readErrors();
    return ended;
}

bool LineProcess::isRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 LineProcess::processId() const
{
    return process_ ? process_->processId() : 0;
}

bool LineProcess::waitForExit(int timeoutMs)
{
    const bool ended = waitUntil([this] { return !isRunning(); }, timeoutMs);
    readOutput();
    readErrors();
    return ended;
}

int LineProcess::exitCode() const
{
    // Returns -1 if no process was ever started, as well as while running or after a crash.
    if (!process_ || process_->state() != QProcess::NotRunning || process_->exitStatus() != QProcess::NormalExit)
        return -1;
    return process_->exitCode();
}

void LineProcess::readOutput()
{
    if (!process_)
        return;
    // Only complete lines are handled; bytes after the last newline wait in pending_ for the next
    // read.
    pending_ += process_->readAllStandardOutput();
    qsizetype newline;
    while ((newline = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(newline);
        pending_.remove(0, newline + 1);
        // A line becomes an event only if it starts with '{' and parses as a JSON object; any
        // other line, such as a JSON array or malformed JSON, goes to both logLines_ and
        // strayOutput_.
        if (line.startsWith('{')) {
            const QJsonDocument document = QJsonDocument::fromJson(line);
            if (document.isObject()) {
                events_.append(document.object());
                continue;
            }
        }
        logLines_.append(QString::fromUtf8(line));
        strayOutput_.append(QString::fromUtf8(line));
    }
}

void LineProcess::readErrors()
{
    if (!process_)
        return;
    const QByteArray bytes = process_->readAllStandardError();
    // stderr_ keeps every byte, while pendingErrors_ holds only the line not yet ended.
    stderr_ += bytes;
    pendingErrors_ += bytes;
    qsizetype newline;
    while ((newline = pendingErrors_.indexOf('\n')) >= 0) {
        logLines_.append(QString::fromUtf8(pendingErrors_.left(newline)));
        pendingErrors_.remove(0, newline + 1);
    }
}

QString LineProcess::recentOutput() const
{
    QStringList out;
    // With 50 events this starts at index 38, so the last 12 are shown, each cut to 300 bytes of
    // compact JSON.
    const qsizetype firstEvent = std::max<qsizetype>(0, events_.size() - 12);
    for (qsizetype i = firstEvent; i < events_.size(); ++i)
        out << QString::fromUtf8(QJsonDocument(events_[i]).toJson(QJsonDocument::Compact).left(300));
    out << QStringLiteral("-- log:");
    // Then the last 40 log lines and up to 2000 bytes of the unfinished stderr line.
    out << logLines_.mid(std::max<qsizetype>(0, logLines_.size() - 40));
    if (!pendingErrors_.isEmpty())
        out << QString::fromUtf8(pendingErrors_.right(2000));
    return out.join(QLatin1Char('\n'));
}

QList<QJsonObject> LineProcess::eventsOf(const QString &kind) const
{
    QList<QJsonObject> found;
    for (const QJsonObject &event : events_)
        if (event.value(QLatin1String("event")).toString() == kind)
            found.append(event);
    return found;
}

bool LineProcess::waitForEvent(const std::function<bool(const QJsonObject &)> &match, int timeoutMs)
{
    return waitUntil(
        [&] {
            // Every event of this run is scanned, including those received before the call, so an
            // earlier match succeeds at once.
            for (const QJsonObject &event : events_)
                if (match(event))
                    return true;
            return false;
        },
        timeoutMs);
}

bool LineProcess::waitForLog(const QString &fragment, int timeoutMs)
{
    return waitUntil([&] { return countLog(fragment) > 0; }, timeoutMs);
}

int LineProcess::countLog(const QString &fragment) const
{
    int count = 0;
    for (const QString &line : logLines_)
        count += line.contains(fragment) ? 1 : 0;
    return count;
}

// ---- Peer ------------------------------------------------------------------------------------------------------

Peer::Peer(PeerSpec spec, QString baseDir) : spec_(std::move(spec))
{
    // The folders are named after the key, so two peers with one key under one baseDir share both
    // folders.
    const QString home = baseDir + QLatin1Char('/') + spec_.key;
    folder_ = home + QStringLiteral("/folder");
    dataDir_ = home + QStringLiteral("/data");
    QDir().mkpath(folder_);
    QDir().mkpath(dataDir_);
}

bool Peer::start(const QString &serverUrl, const QString &publishableKey, const QString &room,
                 const QMap<QString, QString> &environment)
{
    QMap<QString, QString> added = environment;
    // The password is passed in the environment, not on the command line.
    added.insert(QStringLiteral("VELKARI_PASSWORD"), spec_.password);
    return process_.start(QStringLiteral(VELKARI_PEER_PATH),
                          {QStringLiteral("--server"), serverUrl, QStringLiteral("--auth-key"), publishableKey,
                           QStringLiteral("--email"), spec_.email, QStringLiteral("--sign-up"),
                           QStringLiteral("--name"), spec_.displayName, QStringLiteral("--folder"), folder_,
                           QStringLiteral("--room"), room, QStringLiteral("--data"), dataDir_},
                          added);
}

QString Peer::health() const
{
    const QList<QJsonObject> events = process_.eventsOf(QStringLiteral("health"));
    // Only the latest health event counts; empty before the first one.
    return events.isEmpty() ? QString() : events.last().value(QLatin1String("value")).toString();
}

bool Peer::waitForHealth(const QString &value, int timeoutMs)
{
    return waitUntil([&] { return health() == value; }, timeoutMs);
}

bool Peer::waitForInitialSync(int timeoutMs)
{
    // Initial sync is recognised by this exact log text from the peer.
    return process_.waitForLog(QStringLiteral("[FileSyncBridge] Initial sync complete"), timeoutMs);
}

QList<QJsonObject> Peer::lastPeers() const
{
    const QList<QJsonObject> events = process_.eventsOf(QStringLiteral("peers"));
    QList<QJsonObject> peers;
    if (events.isEmpty())
        return peers;
    // Only the latest "peers" event is used; a non-object entry becomes an empty object.
    for (const QJsonValue &value : events.last().value(QLatin1String("peers")).toArray())
        peers.append(value.toObject());
    return peers;
}

QStringList Peer::peerNames() const
{
    QStringList names;
    for (const QJsonObject &peer : lastPeers())
        names << peer.value(QLatin1String("name")).toString();
    return names;
}

QList<QByteArray> Peer::trashedContents() const
{
    QList<QByteArray> contents;
    // A missing Trash folder yields an empty list; the order of contents follows the directory
    // walk, so callers sort when comparing.
    const QString trash = dataDir_ + QStringLiteral("/share/Trash/files");
    QDirIterator it(trash, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        contents.append(readFile(it.next()));
    return contents;
}

// ---- Node ------------------------------------------------------------------------------------------------------

QString nodeExecutable()
{
    // Empty when no node executable is found on PATH.
    return QStandardPaths::findExecutable(QStringLiteral("node"));
}

QString roomClientScript()
{
    return QStringLiteral(VELKARI_E2E_DIR "/room-client.mjs");
}

QMap<QString, QMap<QString, int>> roomWriters(const QString &httpUrl, const QString &room, QString *error, int *clients)
{
    QMap<QString, QMap<QString, int>> result;
    LineProcess node;
    if (!node.start(nodeExecutable(), {roomClientScript(), QStringLiteral("writers"), httpUrl, room})) {
        if (error)
            *error = QStringLiteral("node did not start");
        return result;
    }
    const bool answered = node.waitForEvent(
        [](const QJsonObject &event) { return event.value(QLatin1String("event")).toString() != QString(); }, 30000);
    const QList<QJsonObject> events = node.eventsOf(QStringLiteral("writers"));
    if (!answered || events.isEmpty()) {
        if (error)
            *error = node.recentOutput();
        return result;
    }
    if (clients)
        *clients = events.first().value(QLatin1String("clients")).toInt(-1);
    const QJsonObject writers = events.first().value(QLatin1String("writers")).toObject();
    for (auto it = writers.begin(); it != writers.end(); ++it) {
        QMap<QString, int> counts;
        const QJsonObject byClient = it.value().toObject();
        for (auto c = byClient.begin(); c != byClient.end(); ++c)
            counts.insert(c.key(), c.value().toInt());
        result.insert(it.key(), counts);
    }
    return result;
}

} // namespace velkari::e2e
