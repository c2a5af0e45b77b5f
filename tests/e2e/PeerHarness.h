#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace velkari::e2e {

// Runs the event loop until `done` holds or `timeoutMs` pass; answers `done()`.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 20000);

// Files of a folder by relative path, as a peer mirrors them: regular files only, symbolic links left out.
// With `all` false, hidden paths are left out as well.
QMap<QString, QByteArray> readTree(const QString &root, bool all = false);
bool writeFile(const QString &path, const QByteArray &bytes);
// Writes through a temporary file renamed into place, the way editors save, so a watcher sees one whole change.
bool saveFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);
bool setModifiedTime(const QString &path, qint64 secondsSinceEpoch);

// Compares two trees and names the first difference, for readable failures.
QString treeDifference(const QMap<QString, QByteArray> &expected, const QMap<QString, QByteArray> &actual);

// A running child process whose stdout is split into lines; lines that are JSON objects are its events.
class LineProcess
{
public:
    LineProcess();
    ~LineProcess();
    LineProcess(const LineProcess &) = delete;
    LineProcess &operator=(const LineProcess &) = delete;

    // Starting again (after terminate) forgets the previous run's output. `environment` is added to this process's.
    bool start(const QString &program, const QStringList &arguments, const QMap<QString, QString> &environment = {});
    void closeWriteChannel();
    void write(const QByteArray &line);
    // SIGTERM, then waits for the exit.
    bool terminate(int timeoutMs = 15000);
    bool isRunning() const;
    qint64 processId() const;
    // Waits for the process to end by itself.
    bool waitForExit(int timeoutMs = 30000);
    // The exit code of a process that ended normally, or -1 (still running, crashed, killed).
    int exitCode() const;

    // JSON objects on stdout.
    const QList<QJsonObject> &events() const { return events_; }
    // Everything else: lines of stderr, and lines of stdout that are not JSON objects (`strayOutput`).
    const QStringList &logLines() const { return logLines_; }
    const QStringList &strayOutput() const { return strayOutput_; }
    QString standardError() const { return QString::fromUtf8(stderr_); }
    // The last events and log lines, to explain a failure.
    QString recentOutput() const;

    // Events of one kind ("event" field), oldest first.
    QList<QJsonObject> eventsOf(const QString &kind) const;
    bool waitForEvent(const std::function<bool(const QJsonObject &)> &match, int timeoutMs = 20000);
    bool waitForLog(const QString &fragment, int timeoutMs = 20000);
    int countLog(const QString &fragment) const;

private:
    void readOutput();
    void readErrors();

    std::unique_ptr<QProcess> process_;
    QByteArray pending_;
    QByteArray pendingErrors_;
    QByteArray stderr_;
    QStringList strayOutput_;
    QList<QJsonObject> events_;
    QStringList logLines_;
};

// One velkari-peer: an account, a project folder and a data folder of its own (store, journal, token, Trash).
struct PeerSpec {
    QString key;         // short name, also the folder names
    QString displayName; // first name the account is created with
    QString email;
    QString password;
};

class Peer
{
public:
    Peer(PeerSpec spec, QString baseDir);

    const PeerSpec &spec() const { return spec_; }
    QString folder() const { return folder_; }
    QString dataDir() const { return dataDir_; }
    QString path(const QString &relative) const { return folder_ + QLatin1Char('/') + relative; }

    // Signs in with the password in the environment, creating the account on the first start. `environment` is added
    // to the peer's.
    bool start(const QString &serverUrl, const QString &publishableKey, const QString &room,
               const QMap<QString, QString> &environment = {});
    bool stop() { return process_.terminate(); }
    LineProcess &process() { return process_; }

    // The last reported health, or empty.
    QString health() const;
    bool waitForHealth(const QString &value, int timeoutMs = 30000);
    // Waits for "ready" and then the first completed initial sync.
    bool waitForInitialSync(int timeoutMs = 30000);
    // The names in the last "peers" event.
    QStringList peerNames() const;
    QList<QJsonObject> lastPeers() const;
    // Contents of the files in this peer's Trash.
    QList<QByteArray> trashedContents() const;

private:
    PeerSpec spec_;
    QString folder_;
    QString dataDir_;
    LineProcess process_;
};

// Node side of the room: the y-websocket client, the raw hostile peer and the writers report.
QString nodeExecutable();
QString roomClientScript();
// For every "meta" key, client id -> number of values it wrote. Empty map on failure. `clients` is set to the number of
// clients the room's document holds.
QMap<QString, QMap<QString, int>> roomWriters(const QString &httpUrl, const QString &room, QString *error = nullptr,
                                              int *clients = nullptr);

} // namespace velkari::e2e
