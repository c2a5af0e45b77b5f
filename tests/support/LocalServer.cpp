/*
 * Starts the Node development server as a child process for one test, learns its URL, port and
 * publishable key from the lines it prints on standard output, then drives it through blocking
 * HTTP calls. Every request helper builds a JSON or raw body and goes through hook(), which is
 * also where m_lastError is set after start() has succeeded. start() must succeed before any hook
 * call. stop() clears the process, the network manager and the learned addresses, but the
 * temporary data folder lives as long as the object, so a later start() runs over the same stored
 * data.
 */
#include "LocalServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <csignal>

#include <sys/types.h>

namespace velkari::test {

namespace {

// Each timeout is in milliseconds: 15 s for the two start-up lines and for each stage of stopping,
// 30 s for one hook request.
constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 15000;
constexpr int kRequestTimeoutMs = 30000;

// A non-empty VELKARI_SOURCE_DIR wins over the path fixed at build time, so the tests can run
// against a source tree in another place.
QString sourceDir()
{
    const QString fromEnv = qEnvironmentVariable("VELKARI_SOURCE_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStringLiteral(VELKARI_TEST_SOURCE_DIR);
}

// Room and user ids become single path segments: QUrl::toPercentEncoding escapes "/" and every
// other reserved character, so an id cannot add path levels or a query.
QString percentEncoded(const QString &segment)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

} // namespace

LocalServer::LocalServer() = default;

// Stopping here means no server process outlives the test that made it.
LocalServer::~LocalServer()
{
    stop();
}

bool LocalServer::start(QStringList extraArgs)
{
    // Calling stop() first means a second start() replaces a running server instead of leaking it.
    stop();
    m_lastError.clear();
    // The QTemporaryDir is made when the object is built; an invalid one means no folder exists to
    // hold data or the log.
    if (!m_dataDir.isValid()) {
        m_lastError = QStringLiteral("cannot create a temporary data folder");
        return false;
    }
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        m_lastError = QStringLiteral("node is not on PATH");
        return false;
    }
    const QString script = QDir(sourceDir()).filePath(QStringLiteral("server/index.js"));

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(node);
    // extraArgs come after the fixed options, so a repeated option given there overrides the fixed
    // one.
    m_process->setArguments(QStringList{script, QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                                        m_dataDir.filePath(QStringLiteral("data")), QStringLiteral("--test-hooks")} +
                            extraArgs);
    m_process->setWorkingDirectory(sourceDir());
    // The log goes to a file: a pipe nobody drains would fill up and stall the server.
    m_process->setStandardErrorFile(m_dataDir.filePath(QStringLiteral("server.log")), QIODevice::Append);
    m_process->start();
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        m_lastError = QStringLiteral("cannot run node: ") + m_process->errorString();
        // Dropping the process keeps isRunning() false, so hooks refuse to run after a failed
        // launch.
        m_process.reset();
        return false;
    }

    // The URL line gives both the whole address (group 1) and its port (group 2). A key line
    // counts only after a URL line, so the loop ends once both are known.
    static const QRegularExpression urlLine(QStringLiteral("^Velkari local server: (http://[^:]+:(\\d+))$"));
    static const QRegularExpression keyLine(QStringLiteral("^Publishable key: (pk_test_\\S+)$"));
    QElapsedTimer timer;
    timer.start();
    QString url;
    QString key;
    quint16 port = 0;
    while (key.isEmpty()) {
        // Reads every complete line already buffered and stops as soon as a key is found; partial
        // lines stay buffered until more output arrives.
        while (m_process->canReadLine() && key.isEmpty()) {
            const QString line = QString::fromUtf8(m_process->readLine()).trimmed();
            if (const auto m = urlLine.match(line); m.hasMatch()) {
                url = m.captured(1);
                port = m.captured(2).toUShort();
            } else if (const auto m = keyLine.match(line); m.hasMatch() && !url.isEmpty()) {
                key = m.captured(1);
            }
        }
        if (!key.isEmpty())
            break;
        const qint64 left = kStartTimeoutMs - timer.elapsed();
        // Fails early when the process has exited instead of waiting out the timeout. The log is
        // read before stop(), which leaves the file in place.
        if (left <= 0 || m_process->state() != QProcess::Running) {
            m_lastError = QStringLiteral("the server did not start: ") + log();
            stop();
            return false;
        }
        // Each wait lasts at most 200 ms so the exit check runs often; with 14,900 ms gone, left
        // is 100 and the wait is 100 ms.
        m_process->waitForReadyRead(int(qMin<qint64>(left, 200)));
    }
    // The address and key are stored only on success, so a failed start leaves them empty.
    m_httpUrl = url;
    m_port = port;
    m_publishableKey = key;
    return true;
}

bool LocalServer::pause()
{
    // Sends the POSIX signal straight to the child's process id. The result is false when there is
    // no running process or kill() fails.
    return m_process && m_process->state() == QProcess::Running && ::kill(pid_t(m_process->processId()), SIGSTOP) == 0;
}

bool LocalServer::resume()
{
    return m_process && m_process->state() == QProcess::Running && ::kill(pid_t(m_process->processId()), SIGCONT) == 0;
}

void LocalServer::stop()
{
    if (!m_process)
        return;
    // terminate() sends SIGTERM. Only after 15 s without an exit does kill() send SIGKILL,
    // followed by a second wait of the same length.
    if (m_process->state() != QProcess::NotRunning) {
        // A paused server would never see the request to stop.
        resume();
        m_process->terminate();
        if (!m_process->waitForFinished(kStopTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(kStopTimeoutMs);
        }
    }
    m_process.reset();
    // The network manager goes with the process, so the first hook after a restart builds a fresh
    // one. m_lastError is kept, so start() can still report why it stopped the server.
    m_network.reset();
    m_httpUrl.clear();
    m_publishableKey.clear();
    m_port = 0;
}

bool LocalServer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString LocalServer::wsUrl() const
{
    QString url = m_httpUrl;
    return url.replace(0, 4, QStringLiteral("ws"));
}

QString LocalServer::dataDir() const
{
    return m_dataDir.filePath(QStringLiteral("data"));
}

QString LocalServer::log() const
{
    QFile file(m_dataDir.filePath(QStringLiteral("server.log")));
    // A missing or unreadable log gives an empty string instead of an error.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Sends one request and blocks until the server answers or 30 s pass. reply is filled even when
// the call fails, so callers such as joinRoom can read the status of a refused request.
bool LocalServer::hook(const QByteArray &method, const QString &path, const QByteArray &body,
                       const QByteArray &contentType, Reply *reply, const QString &bearer)
{
    if (!isRunning()) {
        m_lastError = QStringLiteral("the server is not running");
        return false;
    }
    if (!m_network) {
        m_network = std::make_unique<QNetworkAccessManager>();
        // Without NoProxy, a proxy set in the environment could catch requests meant for the local
        // server.
        m_network->setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkRequest request(QUrl(m_httpUrl + path));
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    // sendCustomRequest accepts any verb, so POST, GET and DELETE all go through this one call.
    QNetworkReply *networkReply = m_network->sendCustomRequest(request, method, body);

    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(networkReply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(kRequestTimeoutMs);
    // The nested event loop delivers the reply's signals while the caller blocks; whichever of
    // finished or timeout fires first ends it.
    loop.exec();

    const bool finished = networkReply->isFinished();
    if (!finished)
        networkReply->abort();
    // The status is 0 when no HTTP response arrived, for example when the connection was refused.
    reply->status = networkReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->body = networkReply->readAll();
    // The error text is read before deleteLater(), which frees the reply once control returns to
    // an event loop.
    const QString transportError = networkReply->errorString();
    networkReply->deleteLater();

    if (!finished) {
        m_lastError = QStringLiteral("%1 %2 timed out").arg(QString::fromLatin1(method), path);
        return false;
    }
    // Any status outside 2xx fails. The message carries the response body, or the transport error
    // when status is 0, e.g. "POST /api/projects failed: 409 <body>".
    if (reply->status < 200 || reply->status > 299) {
        m_lastError = QStringLiteral("%1 %2 failed: %3 %4")
                          .arg(QString::fromLatin1(method), path)
                          .arg(reply->status)
                          .arg(reply->status ? QString::fromUtf8(reply->body) : transportError);
        return false;
    }
    return true;
}

LocalServer::Session LocalServer::session(const QString &email)
{
    Reply reply;
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email}}).toJson(QJsonDocument::Compact);
    if (!hook("POST", QStringLiteral("/__test/session-token"), body, "application/json", &reply))
        return {};
    // Missing "jwt" or "userId" fields come back as empty strings.
    const QJsonObject object = QJsonDocument::fromJson(reply.body).object();
    return {object.value(QStringLiteral("jwt")).toString(), object.value(QStringLiteral("userId")).toString()};
}

QString LocalServer::sessionToken(const QString &email)
{
    return session(email).jwt;
}

// The project is first created under the token's user. A 409 means it already exists and the user
// joins it instead. Any other failure returns false without trying to join.
bool LocalServer::joinRoom(const QString &roomId, const QString &jwt, const QString &projectName)
{
    Reply reply;
    const QString name = projectName.isEmpty() ? roomId : projectName;
    const QByteArray project =
        QJsonDocument(QJsonObject{{QStringLiteral("id"), roomId}, {QStringLiteral("name"), name}})
            .toJson(QJsonDocument::Compact);
    if (hook("POST", QStringLiteral("/api/projects"), project, "application/json", &reply, jwt))
        return true;
    // Somebody else's project: joined.
    if (reply.status != 409)
        return false;
    return hook("POST", QStringLiteral("/api/projects/%1/join").arg(percentEncoded(roomId)), "{}", "application/json",
                &reply, jwt);
}

LocalServer::Session LocalServer::memberSession(const QString &email, const QString &roomId)
{
    Session s = session(email);
    // Empty as a whole when either the sign-in or the joining fails, so callers only test jwt.
    if (s.jwt.isEmpty() || !joinRoom(roomId, s.jwt))
        return {};
    return s;
}

QString LocalServer::memberToken(const QString &email, const QString &roomId)
{
    return memberSession(email, roomId).jwt;
}

bool LocalServer::removeMember(const QString &roomId, const QString &ownerJwt, const QString &userId)
{
    Reply reply;
    // The request carries no body and no content type; only the owner's bearer token authorises
    // it.
    return hook("DELETE",
                QStringLiteral("/api/projects/%1/members/%2").arg(percentEncoded(roomId), percentEncoded(userId)), {},
                {}, &reply, ownerJwt);
}

// Reads api.json in the data folder directly instead of asking over HTTP, so it also works while
// the server is stopped or paused. A missing file gives an empty list. Members of every project
// entry with that id are appended.
QStringList LocalServer::members(const QString &roomId) const
{
    QFile file(QDir(dataDir()).filePath(QStringLiteral("api.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList ids;
    for (const QJsonValue &project :
         QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("projects")).toArray()) {
        if (project.toObject().value(QStringLiteral("id")).toString() != roomId)
            continue;
        for (const QJsonValue &member : project.toObject().value(QStringLiteral("members")).toArray())
            ids << member.toObject().value(QStringLiteral("userId")).toString();
    }
    return ids;
}

bool LocalServer::closeRoom(const QString &roomId)
{
    Reply reply;
    // The test hooks send no bearer token.
    return hook("POST", QStringLiteral("/__test/rooms/%1/close").arg(percentEncoded(roomId)), {}, {}, &reply);
}

// The body is {"count":N,"status":S}, with status 401 unless the caller picks another.
bool LocalServer::refuseUpgrades(int count, int status)
{
    Reply reply;
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("count"), count}, {QStringLiteral("status"), status}})
            .toJson(QJsonDocument::Compact);
    return hook("POST", QStringLiteral("/__test/refuse-upgrades"), body, "application/json", &reply);
}

bool LocalServer::refuseChanges(int count, int code, const QString &reason)
{
    Reply reply;
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("count"), count},
                                                      {QStringLiteral("code"), code},
                                                      {QStringLiteral("reason"), reason}})
                                .toJson(QJsonDocument::Compact);
    return hook("POST", QStringLiteral("/__test/refuse-changes"), body, "application/json", &reply);
}

bool LocalServer::delayStep2(int ms)
{
    Reply reply;
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("ms"), ms}}).toJson(QJsonDocument::Compact);
    // Asks the server to hold back sync step 2 by ms milliseconds.
    return hook("POST", QStringLiteral("/__test/delay-step2"), body, "application/json", &reply);
}

bool LocalServer::injectUpdate(const QString &roomId, const QByteArray &update)
{
    Reply reply;
    // The update goes as raw bytes with an octet-stream content type, not as JSON.
    return hook("POST", QStringLiteral("/__test/rooms/%1/update").arg(percentEncoded(roomId)), update,
                "application/octet-stream", &reply);
}

QByteArray LocalServer::roomDocument(const QString &roomId)
{
    Reply reply;
    if (!hook("GET", QStringLiteral("/__test/rooms/%1/document").arg(percentEncoded(roomId)), {}, {}, &reply))
        return {};
    // The raw response body, with no decoding on this side.
    return reply.body;
}

} // namespace velkari::test
