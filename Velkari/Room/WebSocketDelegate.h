#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velkari {

class RoomSocket;

// Receives the life-cycle events of one socket and forwards them; a new one is made for each socket, so a
// callback can never be confused with the events of a later socket.
class WebSocketDelegate : public QObject
{
    Q_OBJECT
public:
    using OpenCallback = std::function<void()>;
    using CloseCallback = std::function<void(std::optional<int> code, std::optional<QString> reason)>;
    using ErrorCallback = std::function<void(const QString &error)>;

    WebSocketDelegate(QString roomName, OpenCallback onOpen, CloseCallback onClose, ErrorCallback onError,
                      QObject *parent = nullptr);

    // Starts listening to the socket's open, close and error signals.
    void attach(RoomSocket *socket);
    // Stops listening; events the socket still emits are dropped.
    void detach();

    const QString roomName;
    const OpenCallback onOpen;
    const CloseCallback onClose;
    const ErrorCallback onError;

    // The HTTP status of a refused upgrade, read from Qt's handshake error text.
    static std::optional<int> upgradeRejectionStatus(const QString &errorText);

private:
    void handleError();
    void handleDisconnected();

    RoomSocket *socket_ = nullptr;
    bool errorReported_ = false;
};

} // namespace velkari
