#pragma once

#include <ProjectManager.h>

#include <QObject>

namespace velkari {

// Runs one folder scan at a time off the main thread. A new scan, or `cancel`, stops the one under way, whose
// result is then never announced: an older scan cannot replace a newer one's summary.
class FolderScanner : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~FolderScanner() override;

    void start(const QString &folderPath);
    void cancel();
    bool isScanning() const { return scanning_; }

signals:
    void finished(const velkari::ProjectManager::FolderScanResult &result);

private:
    ScanCancellation cancellation_;
    quint64 generation_ = 0;
    bool scanning_ = false;
};

} // namespace velkari
