/*
 * Turns a connection status into the short word the log lines use; an error also shows its message
 * in quotes.
 */
#include "ConnectionStatus.h"

namespace velkari {

QString ConnectionStatus::logText() const
{
    switch (kind) {
    case Kind::disconnected:
        return QStringLiteral("disconnected");
    case Kind::connecting:
        return QStringLiteral("connecting");
    case Kind::connected:
        return QStringLiteral("connected");
    case Kind::error:
        return QStringLiteral("error(\"%1\")").arg(message);
    }
    // Only a kind outside the four enumerators reaches here, and it yields empty text.
    return {};
}

} // namespace velkari
