#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velkari {

// For the sync benchmark: how long the main thread, which runs the same engine as the app's window thread, stays away
// from its event loop. A 5 ms timer notes its own lateness; every gap over `reportMs` goes to standard error as
// "[StallProbe] stall W ms (own work C ms)", C being the thread's processor time in the gap (the rest it waited for a
// processor, which on a busy machine measures the other programs). Only made when VELKARI_STALL_PROBE is set.
//
// With `withStacks`, a watchdog thread also interrupts the main thread every `sampleMs` while it is away and prints
// where it is, as "[StallStack] <ms into the stall> <module>+0x<offset> ..." (innermost first);
// `tools/velkari-peer/stall-stacks.py` turns those lines into function names and a tally.
class StallProbe final : public QObject
{
public:
    explicit StallProbe(double reportMs, bool withStacks = false, QObject *parent = nullptr)
        : QObject(parent), reportMs_(reportMs)
    {
        clock_.start();
        last_ = clock_.nsecsElapsed();
        lastCpu_ = threadCpuMs();
        lastTickNs().store(monotonicNs());
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(intervalMs);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
        if (withStacks)
            startSampler();
    }

    ~StallProbe() override
    {
        stopping_.store(true);
        if (sampler_.joinable())
            sampler_.join();
    }

private:
    static constexpr int intervalMs = 5;
    static constexpr int sampleMs = 20;
    static constexpr int maxFrames = 48;

    static double threadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }

    static qint64 monotonicNs()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    static std::atomic<qint64> &lastTickNs()
    {
        static std::atomic<qint64> value{0};
        return value;
    }

    struct Sample {
        void *frames[maxFrames];
        std::atomic<int> depth{-1};
    };

    static Sample &sample()
    {
        static Sample value;
        return value;
    }

    static void onSignal(int)
    {
        Sample &s = sample();
        s.depth.store(backtrace(s.frames, maxFrames));
    }

    void startSampler()
    {
        void *warmUp[2];
        backtrace(warmUp, 2); // loads the unwinder now, not inside the signal handler
        struct sigaction action = {};
        action.sa_handler = &StallProbe::onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPROF, &action, nullptr);
        const pid_t process = getpid();
        const pid_t mainThread = pid_t(syscall(SYS_gettid));
        sampler_ = std::thread([this, process, mainThread] {
            qint64 sampledTick = -1;
            int samplesInStall = 0;
            while (!stopping_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const qint64 tick = lastTickNs().load();
                const qint64 awayMs = (monotonicNs() - tick) / 1000000 - intervalMs;
                if (tick != sampledTick)
                    samplesInStall = 0;
                if (awayMs < qint64(sampleMs) * (samplesInStall + 1))
                    continue;
                sampledTick = tick;
                ++samplesInStall;
                Sample &s = sample();
                s.depth.store(-1);
                syscall(SYS_tgkill, process, mainThread, SIGPROF);
                for (int i = 0; i < 50 && s.depth.load() < 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const int depth = s.depth.load();
                if (depth <= 0)
                    continue;
                char line[maxFrames * 160];
                int used = std::snprintf(line, sizeof line, "[StallStack] %lld", static_cast<long long>(awayMs));
                for (int i = 2; i < depth && used < int(sizeof line) - 160; ++i) { // 0, 1: the handler's own frames
                    Dl_info info{};
                    if (dladdr(s.frames[i], &info) && info.dli_fname) {
                        // The return address minus one lies inside the calling instruction.
                        const auto offset = reinterpret_cast<const char *>(s.frames[i]) -
                                            reinterpret_cast<const char *>(info.dli_fbase) - 1;
                        used += std::snprintf(line + used, sizeof line - size_t(used), " %s+0x%lx", info.dli_fname,
                                              static_cast<long>(offset));
                    }
                }
                std::fprintf(stderr, "%s\n", line);
            }
        });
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
        lastTickNs().store(monotonicNs());
    }

    const double reportMs_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    double lastCpu_ = 0;
    std::thread sampler_;
    std::atomic<bool> stopping_{false};
};

} // namespace velkari
