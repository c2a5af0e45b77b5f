#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWebSocketProtocol>

#include <condition_variable>
#include <mutex>

class QNetworkRequest;
class QWebSocket;

namespace velkari {

// One WebSocket connection whose reading, framing, masking and writing happen on a thread of its own. This object
// lives on the thread that made it, mirrors the socket's state and relays its signals there, in the order the
// socket emitted them: a room that sends or receives hundreds of megabytes never holds that thread up for longer
// than it takes to copy a message.
class RoomSocket : public QObject
{
    Q_OBJECT
public:
    explicit RoomSocket(QObject *parent = nullptr);
    // Ends the connection without a close frame and stops the thread.
    ~RoomSocket() override;

    // Set before open().
    void setMaxAllowedIncomingMessageSize(quint64 size) { maxMessageSize_ = size; }
    void setMaxAllowedIncomingFrameSize(quint64 size) { maxFrameSize_ = size; }
    quint64 maxAllowedIncomingMessageSize() const { return maxMessageSize_; }
    quint64 maxAllowedIncomingFrameSize() const { return maxFrameSize_; }

    // Once per socket.
    void open(const QNetworkRequest &request);
    void close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal, const QString &reason = {});
    void abort();
    void ping(const QByteArray &payload = {});

    // The socket's state as last reported by its thread (connecting from open() on, unconnected from abort()).
    QAbstractSocket::SocketState state() const { return state_; }
    // Queues a copy of the message and returns its size; returns 0 and sends nothing unless connected. A message the
    // socket then fails to take is reported by sendFailed().
    qint64 sendBinaryMessage(const QByteArray &message);
    // Bytes handed over and not yet taken by the system: messages still on their way to the socket's thread, and
    // the frames its socket holds.
    qint64 bytesToWrite() const { return handedOver_ + socketUnsent_; }
    // The part of it still on its way to the socket's thread.
    qint64 bytesHandedOver() const { return handedOver_; }

    // At most this many bytes of received messages wait for consumed(); the socket reads no further until the
    // receiver catches up. 0 (the default, and after abort()) waits for nothing.
    void setReceiveLimit(qint64 bytes);
    // The receiver is done with a message of this size that binaryMessageReceived() handed it.
    void consumed(qint64 bytes);

    // As of the last error and the close.
    QString errorString() const { return errorString_; }
    // As a number: servers send codes of their own (4000-4999) that the enumeration does not hold.
    int closeCode() const { return closeCode_; }
    QString closeReason() const { return closeReason_; }

signals:
    void connected();
    void disconnected();
    void error(QAbstractSocket::SocketError error);
    void binaryMessageReceived(const QByteArray &message);
    void textMessageReceived(const QString &message);
    void pong(quint64 elapsedTime, const QByteArray &payload);
    // bytesToWrite() changed.
    void bytesToWriteChanged();
    void sendFailed(qint64 size, const QString &error);

private:
    void connectSocket();
    // Runs work on the socket's thread; `socket_` is only touched there.
    template <typename Work> void onSocketThread(Work &&work);
    // Runs work here, after what the socket's thread relayed before it.
    template <typename Work> void relay(Work &&work);

    void stopWaitingForTheReceiver();

    QThread thread_;
    QObject *context_ = nullptr; // on thread_, parent of the socket
    QWebSocket *socket_ = nullptr;
    quint64 maxMessageSize_ = 0;
    quint64 maxFrameSize_ = 0;
    QAbstractSocket::SocketState state_ = QAbstractSocket::UnconnectedState;
    bool aborted_ = false;
    qint64 handedOver_ = 0;
    qint64 socketUnsent_ = 0;
    QString errorString_;
    int closeCode_ = QWebSocketProtocol::CloseCodeNormal;
    QString closeReason_;
    // Shared with the socket's thread.
    std::mutex flowMutex_;
    std::condition_variable flowChanged_;
    qint64 unconsumed_ = 0;
    qint64 receiveLimit_ = 0;
    bool stopping_ = false;
};

} // namespace velkari
