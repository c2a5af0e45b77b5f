#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace velkari {

// For the sync benchmark: how long the main thread, which runs the same engine as the app's window thread, stays away
// from its event loop. A 5 ms timer notes its own lateness; every gap over `reportMs` goes to standard error as
// "[StallProbe] stall W ms (own work C ms)", C being the thread's processor time in the gap (the rest it waited for a
// processor, which on a busy machine measures the other programs). Only made when VELKARI_STALL_PROBE is set.
class StallProbe final : public QObject
{
public:
    explicit StallProbe(double reportMs, QObject *parent = nullptr) : QObject(parent), reportMs_(reportMs)
    {
        clock_.start();
        last_ = clock_.nsecsElapsed();
        lastCpu_ = threadCpuMs();
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(intervalMs);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
    }

private:
    static constexpr int intervalMs = 5;

    static double threadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }

    void tick()
    {
        const qint64 now = clock_.nsecsElapsed();
        const double cpu = threadCpuMs();
        const double gapMs = double(now - last_) / 1e6 - intervalMs;
        if (gapMs > reportMs_)
            std::fprintf(stderr, "[StallProbe] stall %.1f ms (own work %.1f ms)\n", gapMs, cpu - lastCpu_);
        last_ = now;
        lastCpu_ = cpu;
    }

    const double reportMs_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    double lastCpu_ = 0;
};

} // namespace velkari
