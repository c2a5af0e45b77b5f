/*
 * Test room server. A QTcpServer on loopback takes every connection first. It then holds the
 * connection unanswered, answers the upgrade with an HTTP refusal, or hands it to a
 * QWebSocketServer that records headers, frames and close. A process-wide Qt message handler
 * copies the room client's log lines into a mutex-guarded list while a LogCapture exists.
 */
#include "ScriptedRoomServer.h"
#include <EventLoopWait.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMutex>
#include <QTcpSocket>
#include <QThread>

#include <utility>

namespace velkari::test {

ScriptedRoomServer::ScriptedRoomServer() : ws_(QStringLiteral("scripted-room"), QWebSocketServer::NonSecureMode)
{
    // The TCP front decides per connection: refuse with an HTTP status, stay silent, or hand the socket to the
    // WebSocket server.
    tcp_.listen(QHostAddress::LocalHost);
    connect(&tcp_, &QTcpServer::newConnection, this, &ScriptedRoomServer::acceptTcp);
    connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *socket = ws_.nextPendingConnection()) {
            socket->setParent(this);
            // Each Connection sits behind a unique_ptr, so the raw pointer the handlers capture
            // stays valid when connections_ grows.
            auto connection = std::make_unique<Connection>();
            Connection *c = connection.get();
            c->socket = socket;
            c->authorization = socket->request().rawHeader("Authorization");
            c->path = socket->request().url().path();
            connections_.push_back(std::move(connection));
            connect(socket, &QWebSocket::binaryMessageReceived, this,
                    [c](const QByteArray &frame) { c->binaryFrames.push_back(frame); });
            connect(socket, &QWebSocket::disconnected, this, [c, socket] {
                c->disconnected = true;
                c->closeCodeReceived = int(socket->closeCode());
            });
            // Runs after the connection is recorded, so last() already returns it inside the
            // callback.
            if (onConnection)
                onConnection(*c);
        }
    });
}

ScriptedRoomServer::~ScriptedRoomServer()
{
    // Sockets are children of this and outlive connections_ during destruction. Cutting their
    // signals first keeps a late disconnected signal from writing into a freed Connection.
    for (auto &c : connections_)
        if (c->socket)
            c->socket->disconnect(this);
}

QString ScriptedRoomServer::url() const
{
    return QStringLiteral("ws://127.0.0.1:%1").arg(tcp_.serverPort());
}

void ScriptedRoomServer::acceptTcp()
{
    while (QTcpSocket *socket = tcp_.nextPendingConnection()) {
        ++tcpConnections_;
        socket->setParent(this);
        // Silence is checked first, so held connections do not use up the refusal count, and
        // answering them later goes straight to the WebSocket server.
        if (silent_) {
            held_.append(socket);
            continue;
        }
        if (refuseCount_ > 0) {
            --refuseCount_;
            ++refused_;
            // The status is copied per socket, so a later refuseUpgrades call does not change a
            // refusal already under way.
            const int status = refuseStatus_;
            connect(socket, &QTcpSocket::readyRead, socket, [socket, status] {
                // Answers only once the blank line that ends the request headers is within the
                // first 64 KiB. For example, refuseUpgrades(6, 401) sends six clients "HTTP/1.1
                // 401 Refused".
                if (!socket->peek(65536).contains("\r\n\r\n"))
                    return;
                socket->readAll();
                socket->write(QStringLiteral("HTTP/1.1 %1 Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                                  .arg(status)
                                  .toLatin1());
                socket->disconnectFromHost();
            });
            continue;
        }
        ws_.handleConnection(socket);
    }
}

void ScriptedRoomServer::answerHeldUpgrades()
{
    silent_ = false;
    // held_ is emptied before the loop. QPointer entries are null for sockets already deleted, and
    // those no longer connected are skipped.
    for (const QPointer<QTcpSocket> &socket : std::exchange(held_, {})) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ws_.handleConnection(socket);
    }
}

namespace {
QMutex logMutex;
QStringList *capturedLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && (qstrcmp(context.category, "com.quorvel.Velkari.Sync") == 0 ||
                             qstrcmp(context.category, "com.quorvel.Velkari.ClientID") == 0)) {
        QMutexLocker lock(&logMutex);
        if (capturedLines) {
            // Indexed by QtMsgType, whose values run debug 0, warning 1, critical 2, fatal 3, info
            // 4.
            static const char *const levels[] = {"debug", "warning", "critical", "fatal", "info"};
            capturedLines->append(QString::fromLatin1(levels[type]) + QLatin1Char(' ') + message);
        }
    }
    // Debug lines of every category stop here; other levels still reach the previous handler.
    if (previousHandler && type != QtDebugMsg)
        previousHandler(type, context, message);
}
} // namespace

LogCapture::LogCapture()
{
    // Only the connection category's debug output is switched on; the destructor clears all filter
    // rules again.
    QLoggingCategory::setFilterRules(QStringLiteral("com.quorvel.Velkari.Sync.debug=true"));
    QMutexLocker lock(&logMutex);
    capturedLines = new QStringList;
    previousHandler = qInstallMessageHandler(captureHandler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
    QMutexLocker lock(&logMutex);
    delete capturedLines;
    capturedLines = nullptr;
    QLoggingCategory::setFilterRules(QString());
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&logMutex);
    return capturedLines ? *capturedLines : QStringList();
}

int LogCapture::count(const QString &needle) const
{
    return int(matching(needle).size());
}

QStringList LogCapture::matching(const QString &needle) const
{
    QStringList out;
    for (const QString &line : lines())
        if (line.contains(needle))
            out.append(line);
    return out;
}

bool waitFor(const std::function<bool()> &pred, int timeoutMs)
{
    // Forwards to the shared event-loop helper.
    return velkari::test::runEventsUntil(pred, timeoutMs);
}

} // namespace velkari::test
