#pragma once

#include <QMetaType>
#include <QString>

namespace velkari {

// The state of a room connection as the application shows it.
struct ConnectionStatus {
    enum class Kind { disconnected, connecting, connected, error };

    Kind kind = Kind::disconnected;
    // Only meaningful for `error`.
    QString message;

    static ConnectionStatus disconnected() { return {Kind::disconnected, {}}; }
    static ConnectionStatus connecting() { return {Kind::connecting, {}}; }
    static ConnectionStatus connected() { return {Kind::connected, {}}; }
    static ConnectionStatus error(const QString &message) { return {Kind::error, message}; }

    bool isConnected() const { return kind == Kind::connected; }
    bool isError() const { return kind == Kind::error; }

    // disconnected, connecting, connected, or error("text") as the log lines write it.
    QString logText() const;

    friend bool operator==(const ConnectionStatus &a, const ConnectionStatus &b)
    {
        return a.kind == b.kind && (a.kind != Kind::error || a.message == b.message);
    }
};

} // namespace velkari

Q_DECLARE_METATYPE(velkari::ConnectionStatus)
