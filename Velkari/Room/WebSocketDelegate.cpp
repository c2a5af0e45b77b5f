#include "WebSocketDelegate.h"

#include "RoomSocket.h"
#include "SyncLog.h"

#include <QRegularExpression>

namespace velkari {

WebSocketDelegate::WebSocketDelegate(QString roomName, OpenCallback onOpen, CloseCallback onClose,
                                     ErrorCallback onError, QObject *parent)
    : QObject(parent), roomName(std::move(roomName)), onOpen(std::move(onOpen)), onClose(std::move(onClose)),
      onError(std::move(onError))
{
}

void WebSocketDelegate::attach(RoomSocket *socket)
{
    detach();
    socket_ = socket;
    errorReported_ = false;
    connect(socket, &RoomSocket::connected, this, [this] {
        if (onOpen)
            onOpen();
    });
    connect(socket, &RoomSocket::disconnected, this, &WebSocketDelegate::handleDisconnected);
    connect(socket, &RoomSocket::error, this, &WebSocketDelegate::handleError);
}

void WebSocketDelegate::detach()
{
    if (socket_)
        disconnect(socket_, nullptr, this, nullptr);
    socket_ = nullptr;
}

std::optional<int> WebSocketDelegate::upgradeRejectionStatus(const QString &errorText)
{
    static const QRegularExpression pattern(QStringLiteral("processHandshake: Unhandled http status code: (\\d{3})"));
    const QRegularExpressionMatch match = pattern.match(errorText);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

void WebSocketDelegate::handleError()
{
    // One failure makes Qt emit error() more than once (a refused upgrade reports the refusal and then the
    // dropped connection); the first report carries the cause, the echoes add nothing.
    if (!socket_ || errorReported_)
        return;
    errorReported_ = true;
    const QString text = socket_->errorString();
    if (const auto status = upgradeRejectionStatus(text))
        qCCritical(lcSync, "[%s] HTTP upgrade rejected — status %ld", qUtf8Printable(logSafe(roomName)), long(*status));
    if (onError)
        onError(text);
}

void WebSocketDelegate::handleDisconnected()
{
    if (!socket_)
        return;
    if (!onClose)
        return;
    // Without a close frame from the peer (a dropped connection, a refused upgrade) Qt still reports the default
    // code 1000; the error that came first already tells the real story, so report no code then.
    if (errorReported_) {
        onClose(std::nullopt, std::nullopt);
        return;
    }
    const QString reason = socket_->closeReason();
    onClose(int(socket_->closeCode()), reason.isNull() ? std::nullopt : std::optional<QString>(reason));
}

} // namespace velkari
