// Watching a large tree: how long start() takes, what it costs in memory, and how long a write
// takes to reach onChange, alone after a quiet period and inside a burst.
//
// Goals: an isolated write within 20 ms (p95), a write inside a burst within the latency plus
// 50 ms. VELKARI_BENCH_WRITES sets the number of timed writes (default 200; the isolated case
// waits out the latency before each, so it runs about two minutes).

#include "file_watcher/FileWatcher.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <malloc.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkari::EchoDampener;
using velkari::FileWatcher;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int folderCount = 5000;
constexpr int filesPerFolder = 10;
constexpr double latency = 0.5;

// 50 top folders of 99 subfolders each plus the top ones themselves: 5,000 folders, 10 files each.
struct Tree {
    fs::path root;
    std::vector<fs::path> files;
    Tree()
    {
        std::string pattern = (fs::temp_directory_path() / "watcher-bench-XXXXXX").string();
        root = fs::path(mkdtemp(pattern.data())) / "project";
        int folders = 0;
        for (int top = 0; folders < folderCount; ++top) {
            const fs::path topDir = root / ("t" + std::to_string(top));
            for (int sub = 0; sub < 100 && folders < folderCount; ++sub, ++folders) {
                const fs::path dir = sub == 0 ? topDir : topDir / ("s" + std::to_string(sub));
                fs::create_directories(dir);
                for (int f = 0; f < filesPerFolder; ++f) {
                    files.push_back(dir / ("f" + std::to_string(f) + ".txt"));
                    std::ofstream(files.back()) << "x";
                }
            }
        }
    }
    ~Tree() { fs::remove_all(root.parent_path()); }
};

Tree &tree()
{
    static Tree instance;
    return instance;
}

double heapKiB()
{
    return double(mallinfo2().uordblks) / 1024;
}

// The kernel's side (about 1 KiB per watch with its pinned inode) is not in the heap figure.
// Every inotify watch of the process is one "inotify wd:" line in /proc/self/fdinfo.
long watchCount()
{
    long count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(entry.path());
        std::string line;
        while (std::getline(info, line))
            count += line.rfind("inotify wd:", 0) == 0;
    }
    return count;
}

int timedWrites()
{
    const char *text = std::getenv("VELKARI_BENCH_WRITES");
    return text ? std::max(1, std::atoi(text)) : 200;
}

// Remembers when each path was first delivered.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, Clock::time_point> at;

    void onChange(const std::vector<FileWatcher::Change> &batch)
    {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        for (const auto &change : batch)
            at.try_emplace(change.path, now);
        arrived.notify_all();
    }
    Clock::time_point waitFor(const std::string &path)
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 10s, [&] { return at.count(path) > 0; });
        auto it = at.find(path);
        return it == at.end() ? Clock::time_point::max() : it->second;
    }
};

void reportDelays(benchmark::State &state, std::vector<double> delaysMs)
{
    std::sort(delaysMs.begin(), delaysMs.end());
    auto percentile = [&](double p) { return delaysMs[std::min(delaysMs.size() - 1, size_t(p * delaysMs.size()))]; };
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p95_ms"] = percentile(0.95);
    state.counters["max_ms"] = delaysMs.back();
}

void writeFile(const fs::path &path, int round)
{
    std::ofstream(path, std::ios::trunc) << "edit " << round;
}

void BM_StartWatching(benchmark::State &state)
{
    Tree &t = tree();
    for (auto _ : state) {
        const double before = heapKiB();
        FileWatcher watcher(t.root.string(), latency, std::make_shared<EchoDampener>(5.0), nullptr,
                            [](const auto &) {});
        const auto started = Clock::now();
        watcher.start();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        state.counters["heap_KiB"] = heapKiB() - before;
        state.counters["watches"] = double(watchCount());
        watcher.stop();
    }
    state.counters["folders"] = folderCount;
    state.counters["files"] = double(t.files.size());
}

void BM_IsolatedWriteDelay(benchmark::State &state)
{
    Tree &t = tree();
    for (auto _ : state) {
        Deliveries deliveries;
        FileWatcher watcher(t.root.string(), latency, std::make_shared<EchoDampener>(5.0), nullptr,
                            [&](const auto &batch) { deliveries.onChange(batch); });
        watcher.start();
        std::vector<double> delays;
        for (int i = 0; i < timedWrites(); ++i) {
            std::this_thread::sleep_for(std::chrono::duration<double>(latency + 0.05)); // a quiet period
            const fs::path &file = t.files[(i * 7919) % t.files.size()];
            const auto written = Clock::now();
            writeFile(file, i);
            delays.push_back(
                std::chrono::duration<double, std::milli>(deliveries.waitFor(file.string()) - written).count());
            std::lock_guard lock(deliveries.mutex);
            deliveries.at.erase(file.string());
        }
        watcher.stop();
        reportDelays(state, delays);
        state.SetIterationTime(0);
    }
}

void BM_BurstWriteDelay(benchmark::State &state)
{
    Tree &t = tree();
    for (auto _ : state) {
        Deliveries deliveries;
        FileWatcher watcher(t.root.string(), latency, std::make_shared<EchoDampener>(5.0), nullptr,
                            [&](const auto &batch) { deliveries.onChange(batch); });
        watcher.start();
        // One write every 5 ms to a different file: after the first, all land inside a burst.
        std::vector<std::pair<std::string, Clock::time_point>> writes;
        for (int i = 0; i < timedWrites() + 1; ++i) {
            const fs::path &file = t.files[(i * 104729) % t.files.size()];
            writes.emplace_back(file.string(), Clock::now());
            writeFile(file, i);
            std::this_thread::sleep_for(5ms);
        }
        std::vector<double> delays;
        for (size_t i = 1; i < writes.size(); ++i)
            delays.push_back(
                std::chrono::duration<double, std::milli>(deliveries.waitFor(writes[i].first) - writes[i].second)
                    .count());
        watcher.stop();
        reportDelays(state, delays);
        state.SetIterationTime(0);
    }
}

} // namespace

BENCHMARK(BM_StartWatching)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IsolatedWriteDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BurstWriteDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
