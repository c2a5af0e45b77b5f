#pragma once

#include <QFuture>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent>

namespace velkari::test {

// Holds back every background task (folder scans among them) until opened, so a test can act while a scan is known
// to be still running. The program must link Qt6::Concurrent.
class ScanGate
{
public:
    ScanGate() : previousMax_(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        blocker_ = QtConcurrent::run([this] { release_.acquire(); });
    }
    ~ScanGate() { open(); }
    ScanGate(const ScanGate &) = delete;
    ScanGate &operator=(const ScanGate &) = delete;

    void open()
    {
        if (opened_)
            return;
        opened_ = true;
        release_.release();
        blocker_.waitForFinished();
        QThreadPool::globalInstance()->setMaxThreadCount(previousMax_);
    }

private:
    int previousMax_;
    QSemaphore release_;
    QFuture<void> blocker_;
    bool opened_ = false;
};

} // namespace velkari::test
