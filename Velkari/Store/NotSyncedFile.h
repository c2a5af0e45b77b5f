#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

namespace velkari {

// A file of a project's folder that the project's room does not get, and why: larger than an upload may be, or not
// readable here (no permission, or no longer a regular file when it was read). It stays in the folder alone.
struct NotSyncedFile {
    enum class Reason { tooLarge, unreadable };

    QString path; // relative to the project's folder
    qint64 size = 0;
    Reason reason = Reason::tooLarge;

    friend bool operator==(const NotSyncedFile &, const NotSyncedFile &) = default;
};

// Ordered by path.
using NotSyncedFiles = QList<NotSyncedFile>;

} // namespace velkari

Q_DECLARE_METATYPE(velkari::NotSyncedFile)
