// Full-scan throughput on a generated tree (10,000 files of 4 KiB and 20 files of 8 MiB), next to `sha256sum` over
// the same files and to OpenSSL's single-core SHA-256 over the same bytes in memory.
//
//   file_tree_bench [--tree=DIR] [google benchmark flags]
//
// The tree is generated under $TMPDIR (or DIR) before the runs and removed afterwards. Every file is read once before
// measuring, so all runs see the page cache rather than the disk.

#include "file_tree/FileTreeSnapshot.h"
#include "sync_ignore/SyncIgnore.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using velkari::FileTreeSnapshot;
using velkari::SyncIgnore;

namespace {

constexpr int smallFiles = 10000;
constexpr std::size_t smallSize = 4 * 1024;
constexpr int largeFiles = 20;
constexpr std::size_t largeSize = 8 * 1024 * 1024;

fs::path treeRoot;

struct Subset {
    fs::path root;
    fs::path fileList; // NUL-separated, for xargs
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};
Subset smallSet, largeSet, wholeSet;

void writeFile(const fs::path &file, std::size_t size, std::mt19937_64 &random)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(file, std::ios::binary) << bytes;
}

void generateTree()
{
    std::mt19937_64 random(42);
    std::ofstream smallList(treeRoot / "small.list", std::ios::binary);
    std::ofstream largeList(treeRoot / "large.list", std::ios::binary);
    std::ofstream wholeList(treeRoot / "whole.list", std::ios::binary);
    for (int i = 0; i < smallFiles; ++i) {
        const fs::path dir = treeRoot / "tree/small" / ("d" + std::to_string(i / 100));
        fs::create_directories(dir);
        const fs::path file = dir / ("f" + std::to_string(i) + ".bin");
        writeFile(file, smallSize, random);
        smallList << file.native() << '\0';
        wholeList << file.native() << '\0';
    }
    fs::create_directories(treeRoot / "tree/large");
    for (int i = 0; i < largeFiles; ++i) {
        const fs::path file = treeRoot / "tree/large" / ("big" + std::to_string(i) + ".bin");
        writeFile(file, largeSize, random);
        largeList << file.native() << '\0';
        wholeList << file.native() << '\0';
    }
    smallSet = {treeRoot / "tree/small", treeRoot / "small.list", smallFiles, smallFiles * std::int64_t(smallSize)};
    largeSet = {treeRoot / "tree/large", treeRoot / "large.list", largeFiles, largeFiles * std::int64_t(largeSize)};
    wholeSet = {treeRoot / "tree", treeRoot / "whole.list", smallSet.files + largeSet.files,
                smallSet.bytes + largeSet.bytes};
}

void setThroughput(benchmark::State &state, const Subset &set)
{
    state.SetBytesProcessed(state.iterations() * set.bytes);
    state.counters["files/s"] =
        benchmark::Counter(double(set.files) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void scan(benchmark::State &state, const Subset *set)
{
    const SyncIgnore ignore;
    for (auto _ : state) {
        auto snapshot = FileTreeSnapshot::scan(set->root, ignore);
        if (snapshot.fileCount() != set->files)
            state.SkipWithError("scan missed files");
        benchmark::DoNotOptimize(snapshot);
    }
    setThroughput(state, *set);
}

// The reference tool over the same files, run from here: xargs batches the list into few sha256sum processes.
void sha256sum(benchmark::State &state, const Subset *set)
{
    const std::string command = "xargs -0 -a '" + set->fileList.native() + "' sha256sum > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("sha256sum failed");
    }
    setThroughput(state, *set);
}

// OpenSSL's single-core SHA-256 over bytes already in memory: the ceiling for hashing large files.
void opensslInMemory(benchmark::State &state)
{
    std::string bytes(largeSize, '\0');
    std::mt19937_64 random(7);
    for (auto &c : bytes)
        c = static_cast<char>(random());
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * std::int64_t(largeSize));
}

double secondsOf(const auto &work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The goal in one figure: large-file scan throughput as a share of in-memory OpenSSL throughput, best of several
// interleaved rounds so that both sides see the same machine load.
void largeScanVersusOpenSSL(benchmark::State &state)
{
    const SyncIgnore ignore;
    std::string bytes(largeSize, '\0');
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    double bestScan = 1e9, bestOpenSSL = 1e9;
    for (auto _ : state) {
        bestScan = std::min(
            bestScan, secondsOf([&] { benchmark::DoNotOptimize(FileTreeSnapshot::scan(largeSet.root, ignore)); }));
        bestOpenSSL = std::min(bestOpenSSL, secondsOf([&] {
                                   for (int i = 0; i < largeFiles; ++i)
                                       EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
                               }));
    }
    EVP_MD_free(md);
    state.counters["scan_MB/s"] = double(largeSet.bytes) / bestScan / 1e6;
    state.counters["openssl_MB/s"] = double(largeSet.bytes) / bestOpenSSL / 1e6;
    state.counters["scan/openssl"] = bestOpenSSL / bestScan;
}

// What the rules cost per item of a walk: the default rules over a plain path, an accented one (normalisation and
// grapheme breaks through ICU) and a user rule full of wildcards over a long path.
void ignoreRules(benchmark::State &state, std::vector<std::string> patterns, std::string path)
{
    const SyncIgnore ignore(patterns);
    for (auto _ : state)
        benchmark::DoNotOptimize(ignore.isIgnored(path, false));
    state.SetItemsProcessed(state.iterations());
}

// What the window's thread spends on one batch of the watcher, once a worker has read it: merging 10,000 files (half
// of them new, half edited, as when a peer's files arrive) into the snapshot of a 100,000-file project. It must not
// grow with the project.
void mergeBatch(benchmark::State &state)
{
    constexpr int projectFiles = 100000;
    constexpr int batchFiles = 10000;
    const auto pathOf = [](int i) {
        return "folder" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt";
    };
    const auto fileOf = [&](int i, const char *content) {
        return velkari::FileMetadata{pathOf(i), FileTreeSnapshot::hashData(content + std::to_string(i)), 4096,
                                     std::chrono::system_clock::now(), false};
    };
    FileTreeSnapshot project;
    for (int i = 0; i < projectFiles; ++i)
        project.files.emplace(pathOf(i), fileOf(i, "old"));
    FileTreeSnapshot::Examined batch;
    for (int i = projectFiles - batchFiles / 2; i < projectFiles + batchFiles / 2; ++i)
        batch.items.push_back({.kind = FileTreeSnapshot::Examined::Item::Kind::file,
                               .key = pathOf(i),
                               .file = fileOf(i, "new"),
                               .found = {},
                               .unreadable = {}});
    for (auto _ : state) {
        state.PauseTiming();
        FileTreeSnapshot snapshot = project;
        FileTreeSnapshot::Examined examined = batch;
        state.ResumeTiming();
        std::int64_t bytes = 0;
        benchmark::DoNotOptimize(snapshot.apply(std::move(examined), &bytes));
        state.PauseTiming();
        snapshot = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batchFiles);
}

} // namespace

BENCHMARK(mergeBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_CAPTURE(scan, whole_tree, &wholeSet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(sha256sum, whole_tree, &wholeSet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(scan, small_files, &smallSet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(sha256sum, small_files, &smallSet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(scan, large_files, &largeSet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(sha256sum, large_files, &largeSet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(ignoreRules, defaults_plain, {}, "src/components/widgets/Button.tsx");
BENCHMARK_CAPTURE(ignoreRules, defaults_accented, {}, "docs/r\xC3\xA9sum\xC3\xA9s/cafe\xCC\x81-notes.md");
BENCHMARK_CAPTURE(ignoreRules, wildcards_long_path, {"*a*a*a*a*a*a*a*a*b", "**/x/**/y/**/z"},
                  std::string(200, 'a') + "/" + std::string(200, 'a'));
BENCHMARK(opensslInMemory)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(largeScanVersusOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

int main(int argc, char **argv)
{
    fs::path base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--tree=", 7) == 0) {
            base = argv[i] + 7;
            std::memmove(argv + i, argv + i + 1, sizeof(char *) * (argc - i));
            --argc;
            break;
        }
    }
    std::string pattern = (base / "velkari-scan-bench-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    treeRoot = pattern;
    std::fprintf(stderr, "generating %d x 4 KiB + %d x 8 MiB under %s\n", smallFiles, largeFiles, treeRoot.c_str());
    generateTree();
    // Warm the page cache so the first measured run does not pay for the disk.
    benchmark::DoNotOptimize(FileTreeSnapshot::scan(wholeSet.root, SyncIgnore()));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(treeRoot);
    return 0;
}
