// What a save of the sync journal costs the thread that asks for it (the window's), with a journal of 100,000 files.
// Only that thread's part is timed; the write itself runs on a thread of its own and is waited for untimed.
//
//   FirstSave: every entry is new (the first sync of a project): the whole journal is to be written.
//   FewChanges: ten entries changed in a journal read from disk: they are appended to its log.
//   FewChangesThatCompact: the same, but the log has grown as large as the journal: the whole journal is written.
//   SetAside: the journal is bound to another folder (a moved project): its entries are set aside.
// Counters: writtenWithin_ms, how long the whole journal's write then takes on its own thread (what closing the
// journal may wait for); held_MiB, the heap a journal read from disk holds.

#include "SyncJournal.h"

#include <AppAllocator.h>
#include <file_tree/FileTreeSnapshot.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using velkari::FolderIdentity;
using velkari::SyncJournal;

constexpr int entryCount = 100'000;

std::string path(int i)
{
    return "src/module" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
}

std::string hash(int i, int version)
{
    return velkari::FileTreeSnapshot::hashData(std::to_string(i) + "/" + std::to_string(version));
}

void fill(SyncJournal &journal, int version, int from = 0, int to = entryCount)
{
    for (int i = from; i < to; ++i)
        journal.set(path(i), hash(i, version),
                    {ycrdt::ItemID{7, std::uint64_t(2 * i)}, ycrdt::ItemID{7, 2 * i + 1ull}});
}

struct Files {
    fs::path base = fs::temp_directory_path() / ("velkari-journal-bench-" + std::to_string(::getpid()));
    fs::path journal = base / "journals" / "p.json";
    fs::path pristine = base / "pristine";
    fs::path folder = base / "folder";
    fs::path otherFolder = base / "other";
    Files()
    {
        fs::remove_all(base);
        fs::create_directories(pristine);
        fs::create_directories(folder);
        fs::create_directories(otherFolder);
    }
    ~Files() { fs::remove_all(base); }
    // Keeps the journal and its log as they are now, to start each iteration from.
    void keep()
    {
        for (const char *suffix : {"", ".log"}) {
            fs::remove(pristine / ("p.json" + std::string(suffix)));
            if (fs::exists(journal.string() + suffix))
                fs::copy_file(journal.string() + suffix, pristine / ("p.json" + std::string(suffix)));
        }
    }
    void restore()
    {
        for (const char *suffix : {"", ".log", ".set-aside", ".set-aside.log"})
            fs::remove(journal.string() + suffix);
        for (const char *suffix : {"", ".log"}) {
            if (fs::exists(pristine / ("p.json" + std::string(suffix))))
                fs::copy_file(pristine / ("p.json" + std::string(suffix)), journal.string() + suffix);
        }
    }
};

template <typename F> double secondsOf(F &&f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void FirstSave(benchmark::State &state)
{
    Files files;
    double written = 0;
    for (auto _ : state) {
        files.restore();
        auto journal = std::make_unique<SyncJournal>(files.journal);
        journal->bindToFolder(FolderIdentity::of(files.folder));
        fill(*journal, 1);
        state.SetIterationTime(secondsOf([&] { journal->saveInBackground(); }));
        // What closing the journal may wait for.
        written += secondsOf([&] { journal.reset(); });
    }
    state.counters["writtenWithin_ms"] = 1000 * written / double(state.iterations());
}

std::size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A journal of entryCount files on disk, with a log of `logLines` changed entries beside it, written as the journal
// writes them.
void prepare(Files &files, int logLines)
{
    const auto folder = FolderIdentity::of(files.folder);
    nlohmann::json json = {{"version", 1},
                           {"generation", 1},
                           {"folder", {{"path", folder->path}, {"device", folder->device}, {"inode", folder->inode}}}};
    json["files"] = nlohmann::json::object();
    json["items"] = nlohmann::json::object();
    for (int i = 0; i < entryCount; ++i) {
        json["files"][path(i)] = hash(i, 1);
        json["items"][path(i)] = {{"meta", {7, 2 * i}}, {"content", {7, 2 * i + 1}}};
    }
    fs::create_directories(files.journal.parent_path());
    std::ofstream(files.journal) << json.dump();
    std::ofstream log(files.journal.string() + ".log");
    log << nlohmann::json({{"generation", 1}}).dump() << "\n";
    for (int i = 0; i < logLines; ++i)
        log << nlohmann::json({{"path", path(i)}, {"hash", hash(i, 2)}, {"items", {{"meta", {8, i}}}}}).dump() << "\n";
    log.close();
    files.keep();
}

void FewChanges(benchmark::State &state)
{
    Files files;
    prepare(files, int(state.range(0)));
    double held = 0;
    for (auto _ : state) {
        files.restore();
        const std::size_t before = heapInUse();
        SyncJournal journal(files.journal);
        held += double(heapInUse() - before);
        fill(journal, 3, 0, 10);
        state.SetIterationTime(secondsOf([&] { journal.saveInBackground(); }));
    }
    state.counters["held_MiB"] = held / double(state.iterations()) / (1 << 20);
}

void SetAside(benchmark::State &state)
{
    Files files;
    prepare(files, 0);
    for (auto _ : state) {
        files.restore();
        SyncJournal journal(files.journal);
        state.SetIterationTime(secondsOf([&] { journal.bindToFolder(FolderIdentity::of(files.otherFolder)); }));
    }
}

BENCHMARK(FirstSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// With a log of no lines (appended to), and of 99,995 (the ten changed entries make it larger than the journal).
BENCHMARK(FewChanges)->Arg(0)->Arg(entryCount - 5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SetAside)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    velkari::bench::allocateAsTheApp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
