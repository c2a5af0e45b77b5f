/*
 * Works out what the folder summary shows: the scan's file count and total size without the files
 * over the sync limit, plus a sentence naming the first namesShown of those files.
 */
#include "FolderSummary.h"

#include <QStringList>

#include <algorithm>

namespace velkari {

FolderSummary FolderSummary::of(const ProjectManager::FolderScanResult &scan, qint64 syncSizeLimit, int namesShown)
{
    FolderSummary summary{scan.fileCount, scan.totalSizeBytes, {}};
    QStringList names;
    for (const NotSyncedFile &file : scan.tooLarge) {
        summary.fileCount -= 1;
        summary.totalSizeBytes -= file.size;
        // At least one name is kept even when namesShown is zero or negative.
        if (names.size() < std::max(1, namesShown))
            names << file.path;
    }
    const qsizetype count = scan.tooLarge.size();
    if (count == 0)
        return summary;
    // In the megabytes people read the limit in, as the project's own notice says it.
    const QString limit = QStringLiteral("%1 MB").arg(syncSizeLimit / (1024 * 1024));
    QString named = names.join(QStringLiteral(", "));
    if (count > names.size())
        named += QStringLiteral(" and %1 more").arg(count - names.size());
    summary.notSyncedText =
        (count == 1 ? QStringLiteral("1 file is larger than %1 and will not be synced: %2").arg(limit, named)
                    : QStringLiteral("%1 files are larger than %2 and will not be synced: %3")
                          .arg(QString::number(count), limit, named));
    return summary;
}

} // namespace velkari
