/*
 * Defines the two logging categories, shown from info level up by default, and logSafe, which
 * turns control characters and Unicode line and paragraph separators into '?'.
 */
#include "SyncLog.h"

namespace velkari {

Q_LOGGING_CATEGORY(lcSync, "com.quorvel.Velkari.Sync", QtInfoMsg)
Q_LOGGING_CATEGORY(lcClientID, "com.quorvel.Velkari.ClientID", QtInfoMsg)

QString logSafe(const QString &text)
{
    QString out = text;
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char('?');
    }
    return out;
}

} // namespace velkari
