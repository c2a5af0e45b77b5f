#pragma once

#include <QLoggingCategory>

namespace velkari {

// Room client log: subsystem "com.quorvel.Velkari", category "Sync". Debug lines are off unless enabled with
// QT_LOGGING_RULES="com.quorvel.Velkari.Sync.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcSync)
// Which client id a project's session writes under, and why: category "ClientID".
Q_DECLARE_LOGGING_CATEGORY(lcClientID)

// Text from outside (a room id from an invite link, a frame from the server) made safe for one log line:
// control characters become '?', so nothing can forge or split lines.
QString logSafe(const QString &text);

} // namespace velkari
