#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <vector>

namespace velkari::test {

// An in-process room server whose every move a test scripts: it can refuse upgrades with an HTTP status,
// answer nothing at all, send any frame, close with a code or drop the connection, and it records what each
// client sent.
class ScriptedRoomServer : public QObject
{
    Q_OBJECT
public:
    struct Connection {
        QPointer<QWebSocket> socket;
        QByteArray authorization;
        QString path;
        std::vector<QByteArray> binaryFrames;
        std::optional<int> closeCodeReceived;
        bool disconnected = false;
    };

    ScriptedRoomServer();
    ~ScriptedRoomServer() override;

    QString url() const;
    // The next n upgrade requests get this HTTP status instead of a WebSocket.
    void refuseUpgrades(int n, int status = 401) { refuseCount_ = n, refuseStatus_ = status; }
    // Upgrade requests are accepted as TCP connections and never answered.
    void setSilent(bool silent) { silent_ = silent; }
    // Answers the upgrade requests held while silent (those whose client is still there) and stops being silent.
    void answerHeldUpgrades();

    // Called for each accepted WebSocket, after it is recorded.
    std::function<void(Connection &)> onConnection;

    int refusedCount() const { return refused_; }
    int tcpConnectionCount() const { return tcpConnections_; }
    std::vector<std::unique_ptr<Connection>> &connections() { return connections_; }
    Connection &last() { return *connections_.back(); }

private:
    void acceptTcp();

    QTcpServer tcp_;
    QWebSocketServer ws_;
    int refuseCount_ = 0;
    int refuseStatus_ = 401;
    int refused_ = 0;
    int tcpConnections_ = 0;
    bool silent_ = false;
    QList<QPointer<QTcpSocket>> held_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// Collects the lines of the room client's log categories (the connection's and the client id's) for one test; debug
// lines included.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    int count(const QString &needle) const;
    bool contains(const QString &needle) const { return count(needle) > 0; }
    // Lines that contain needle, in order.
    QStringList matching(const QString &needle) const;
    QString dump() const { return lines().join(QLatin1Char('\n')); }
};

// Waits (processing events) until pred holds; false after the timeout.
bool waitFor(const std::function<bool()> &pred, int timeoutMs = 10000);

} // namespace velkari::test
