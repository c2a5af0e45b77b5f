#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

namespace velkari {

// A file of a project's folder that the project's room does not get, and why: larger than an upload may be, not
// readable here (no permission, or no longer a regular file when it was read), or of a name the room cannot carry
// (not valid UTF-8, or holding a backslash). It stays in the folder alone. A folder of such a name stands for
// everything it holds: its path ends in "/".
struct NotSyncedFile {
    enum class Reason { tooLarge, unreadable, unsupportedName };

    QString path; // relative to the project's folder; bytes that are not UTF-8 show as U+FFFD
    qint64 size = 0;
    Reason reason = Reason::tooLarge;

    friend bool operator==(const NotSyncedFile &, const NotSyncedFile &) = default;
};

// Ordered by path.
using NotSyncedFiles = QList<NotSyncedFile>;

} // namespace velkari

Q_DECLARE_METATYPE(velkari::NotSyncedFile)
