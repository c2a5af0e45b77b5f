/*
 * Runs a folder scan as a future watched on the main thread, and announces only the latest scan's
 * result. Each start or cancel puts in a fresh cancellation token and bumps a generation count
 * that older watchers compare against.
 */
#include "FolderScanner.h"

#include <FileSyncBridge.h>

#include <QFutureWatcher>
#include <QUrl>

namespace velkari {

FolderScanner::~FolderScanner()
{
    // Cancelling lets a running scan stop; the watchers are children, so they are deleted with
    // this object.
    cancellation_.cancel();
}

void FolderScanner::start(const QString &folderPath)
{
    cancel();
    // The generation is read after cancel's increment. For example, a scan started at generation 1
    // that is superseded by one at generation 2 sees 1 ≠ 2 and is dropped.
    const quint64 generation = generation_;
    scanning_ = true;
    auto *watcher = new QFutureWatcher<ProjectManager::FolderScanResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        // The watcher is deleted whether its result is used or dropped.
        watcher->deleteLater();
        if (generation != generation_)
            return;
        scanning_ = false;
        emit finished(watcher->result());
    });
    // Files the room will not take are found by the same limit the sync applies.
    watcher->setFuture(
        ProjectManager::scanFolder(QUrl::fromLocalFile(folderPath), cancellation_, FileSyncBridge::maxFileSyncSize));
}

void FolderScanner::cancel()
{
    cancellation_.cancel();
    // The next scan needs a token that has not been cancelled.
    cancellation_ = ScanCancellation();
    ++generation_;
    scanning_ = false;
}

} // namespace velkari
