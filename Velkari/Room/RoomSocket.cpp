#include "RoomSocket.h"

#include <QNetworkRequest>
#include <QWebSocket>

namespace velkari {

RoomSocket::RoomSocket(QObject *parent) : QObject(parent)
{
    thread_.setObjectName(QStringLiteral("room socket"));
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.start();
}

RoomSocket::~RoomSocket()
{
    stopWaitingForTheReceiver();
    // The socket goes with its context, on its own thread; what that thread still relays is dropped with this
    // object's pending events.
    QObject *context = context_;
    QThread *thread = &thread_;
    QMetaObject::invokeMethod(
        context,
        [context, thread] {
            delete context;
            thread->quit();
        },
        Qt::QueuedConnection);
    thread_.wait();
}

template <typename Work> void RoomSocket::onSocketThread(Work &&work)
{
    QMetaObject::invokeMethod(context_, std::forward<Work>(work), Qt::QueuedConnection);
}

template <typename Work> void RoomSocket::relay(Work &&work)
{
    QMetaObject::invokeMethod(this, std::forward<Work>(work), Qt::QueuedConnection);
}

void RoomSocket::open(const QNetworkRequest &request)
{
    state_ = QAbstractSocket::ConnectingState;
    onSocketThread([this, request, maxMessage = maxMessageSize_, maxFrame = maxFrameSize_] {
        if (socket_)
            return;
        socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, context_);
        if (maxMessage)
            socket_->setMaxAllowedIncomingMessageSize(maxMessage);
        if (maxFrame)
            socket_->setMaxAllowedIncomingFrameSize(maxFrame);
        connectSocket();
        socket_->open(request);
    });
}

// Runs on the socket's thread.
void RoomSocket::connectSocket()
{
    QWebSocket *socket = socket_;
    QObject::connect(socket, &QWebSocket::stateChanged, socket, [this](QAbstractSocket::SocketState state) {
        relay([this, state] {
            if (!aborted_)
                state_ = state;
        });
    });
    QObject::connect(socket, &QWebSocket::connected, socket, [this] {
        relay([this] {
            if (aborted_)
                return;
            state_ = QAbstractSocket::ConnectedState;
            emit connected();
        });
    });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
        const int code = int(socket->closeCode());
        const QString reason = socket->closeReason();
        relay([this, code, reason] {
            state_ = QAbstractSocket::UnconnectedState;
            closeCode_ = code;
            closeReason_ = reason;
            // Nothing more leaves a closed socket.
            handedOver_ = 0;
            socketUnsent_ = 0;
            emit bytesToWriteChanged();
            emit disconnected();
        });
    });
    // Qt 6.4 still names the signal error(); errorOccurred() arrived in 6.5.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [this, socket](QAbstractSocket::SocketError error) {
                         const QString text = socket->errorString();
                         relay([this, error, text] {
                             errorString_ = text;
                             emit this->error(error);
                         });
                     });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this](const QByteArray &message) {
        relay([this, message] { emit binaryMessageReceived(message); });
        // Reads no further while the receiver is that far behind: the sender then waits for the network, as it would
        // for a slow reader, instead of this process holding a room's worth of messages.
        std::unique_lock lock(flowMutex_);
        unconsumed_ += message.size();
        flowChanged_.wait(lock, [this] { return stopping_ || receiveLimit_ == 0 || unconsumed_ <= receiveLimit_; });
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this](const QString &message) { relay([this, message] { emit textMessageReceived(message); }); });
    QObject::connect(socket, &QWebSocket::pong, socket, [this](quint64 elapsed, const QByteArray &payload) {
        relay([this, elapsed, payload] { emit pong(elapsed, payload); });
    });
    QObject::connect(socket, &QWebSocket::bytesWritten, socket, [this, socket] {
        const qint64 unsent = socket->bytesToWrite();
        relay([this, unsent] {
            if (state_ != QAbstractSocket::ConnectedState && state_ != QAbstractSocket::ClosingState)
                return;
            socketUnsent_ = unsent;
            emit bytesToWriteChanged();
        });
    });
}

qint64 RoomSocket::sendBinaryMessage(const QByteArray &message)
{
    if (state_ != QAbstractSocket::ConnectedState)
        return 0;
    // A message lent with fromRawData must not be read after this returns.
    QByteArray copy(message.constData(), message.size());
    const qint64 size = copy.size();
    handedOver_ += size;
    onSocketThread([this, copy = std::move(copy), size] {
        qint64 written = 0;
        QString failure;
        if (socket_) {
            written = socket_->sendBinaryMessage(copy);
            // To the system now: while this thread frames the next message, the system sends this one.
            socket_->flush();
            if (written != size)
                failure = socket_->errorString();
        }
        const qint64 unsent = socket_ ? socket_->bytesToWrite() : 0;
        relay([this, size, written, unsent, failure] {
            if (state_ != QAbstractSocket::ConnectedState && state_ != QAbstractSocket::ClosingState)
                return;
            handedOver_ -= size;
            socketUnsent_ = unsent;
            emit bytesToWriteChanged();
            if (written != size)
                emit sendFailed(size, failure);
        });
    });
    return size;
}

void RoomSocket::ping(const QByteArray &payload)
{
    onSocketThread([this, payload] {
        if (socket_)
            socket_->ping(payload);
    });
}

void RoomSocket::close(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    if (state_ == QAbstractSocket::ConnectedState)
        state_ = QAbstractSocket::ClosingState;
    onSocketThread([this, code, reason] {
        if (socket_)
            socket_->close(code, reason);
    });
}

void RoomSocket::setReceiveLimit(qint64 bytes)
{
    std::lock_guard lock(flowMutex_);
    receiveLimit_ = bytes;
    flowChanged_.notify_all();
}

void RoomSocket::consumed(qint64 bytes)
{
    std::lock_guard lock(flowMutex_);
    unconsumed_ -= bytes;
    flowChanged_.notify_all();
}

void RoomSocket::stopWaitingForTheReceiver()
{
    std::lock_guard lock(flowMutex_);
    stopping_ = true;
    flowChanged_.notify_all();
}

void RoomSocket::abort()
{
    // The socket's thread may be waiting for the receiver, which is this thread.
    stopWaitingForTheReceiver();
    aborted_ = true;
    state_ = QAbstractSocket::UnconnectedState;
    handedOver_ = 0;
    socketUnsent_ = 0;
    // Waits for the socket's thread (which never waits for this one): once this returns, the connection is gone, and
    // an upgrade the server answers late finds it closed. The thread is quick to answer whenever a socket is aborted:
    // it is busy only while a connection carries large messages.
    QMetaObject::invokeMethod(
        context_,
        [this] {
            if (socket_)
                socket_->abort();
        },
        Qt::BlockingQueuedConnection);
}

} // namespace velkari
