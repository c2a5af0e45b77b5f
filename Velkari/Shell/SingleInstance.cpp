/*
 * Keeps one process per socket path. A launch first tries to connect to the path; if something
 * answers, it writes its arguments as one QDataStream frame and closes. Otherwise it clears the
 * path and listens there itself. The listening side decodes a connection only after the peer has
 * disconnected, then emits launched with the decoded list. Listening starts only from
 * forwardToRunningInstance.
 */
#include "SingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

namespace velkari {

namespace {

// A frame is a QDataStream'd QStringList; the peer closes the connection after writing it.
QByteArray encode(const QStringList &arguments)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << arguments;
    return bytes;
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent), socketPath_(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath))
{
}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
}

QString SingleInstance::defaultSocketPath()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(dir).filePath(QStringLiteral("velkari.socket"));
}

bool SingleInstance::forwardToRunningInstance(const QStringList &arguments, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(timeoutMs)) {
        socket.write(encode(arguments));
        socket.flush();
        // Waits until the buffer is empty or a wait times out, so the disconnect does not cut off
        // a long argument list.
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(timeoutMs)) {
        }
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(timeoutMs);
        return true;
    }
    // Nobody answers: whatever is at the path is a leftover of an instance that ended without closing it.
    QLocalServer::removeServer(socketPath_);
    listen();
    return false;
}

bool SingleInstance::isListening() const
{
    return server_ && server_->isListening();
}

bool SingleInstance::listen()
{
    server_ = new QLocalServer(this);
    // Only the same user may connect to the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        qWarning("Velkari: cannot listen on %s: %s", qPrintable(socketPath_), qPrintable(server_->errorString()));
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = server_->nextPendingConnection()) {
            // Decoding waits for the disconnect because the sender closes right after writing, so
            // the whole frame is in the buffer by then.
            connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
                QDataStream stream(socket->readAll());
                QStringList arguments;
                stream >> arguments;
                socket->deleteLater();
                emit launched(arguments);
            });
            // A peer that wrote and left before this connect ran would not signal again; the
            // queued call runs the handler for it.
            if (socket->state() != QLocalSocket::ConnectedState)
                QMetaObject::invokeMethod(socket, &QLocalSocket::disconnected, Qt::QueuedConnection);
        }
    });
    return true;
}

} // namespace velkari
