#pragma once

#include <ProjectManager.h>

#include <QString>

namespace velkari {

// What the summary of a folder about to be added says, decided without widgets: the figures of what will sync and,
// apart from them, the files that will not.
struct FolderSummary {
    qint64 fileCount = 0;      // the files that will sync
    qint64 totalSizeBytes = 0; // their bytes
    // "1 file is larger than 24 MB and will not be synced: big.bin", naming the first `namesShown` files and counting
    // the rest; empty when every file will sync.
    QString notSyncedText;

    // `syncSizeLimit` is the limit the scan was made with, in bytes.
    static FolderSummary of(const ProjectManager::FolderScanResult &scan, qint64 syncSizeLimit, int namesShown = 3);
};

} // namespace velkari
