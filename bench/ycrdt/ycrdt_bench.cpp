// Times ycrdt on the workloads that bench/ycrdt/ycrdt-vs-yjs.mjs also runs through yjs, on the same input files,
// and prints the results as JSON for that script: milliseconds (best of several runs) and encoded sizes.
//
//   ycrdt_bench DIR   (DIR holds w1-updates.bin: length-prefixed updates, and w2-update.bin)
#include <ycrdt/ycrdt.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <malloc.h>
#include <sstream>

namespace {

ycrdt::Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return ycrdt::Bytes(s.begin(), s.end());
}

// Updates stored one after another, each behind a 4-byte little-endian length.
std::vector<ycrdt::Bytes> splitUpdates(const ycrdt::Bytes &all)
{
    std::vector<ycrdt::Bytes> out;
    for (size_t i = 0; i + 4 <= all.size();) {
        uint32_t n =
            uint32_t(all[i]) | uint32_t(all[i + 1]) << 8 | uint32_t(all[i + 2]) << 16 | uint32_t(all[i + 3]) << 24;
        i += 4;
        out.emplace_back(all.begin() + long(i), all.begin() + long(i + n));
        i += n;
    }
    return out;
}

double bestMs(int runs, const std::function<void()> &setup, const std::function<void()> &body)
{
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        setup();
        auto t0 = std::chrono::steady_clock::now();
        body();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: ycrdt_bench DIR\n";
        return 1;
    }
    // Keep freed memory in the process, as a long-running program's heap does once warmed up: on virtual machines
    // the first touch of fresh pages from the kernel can cost more than the work measured here.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::string dir = argv[1];
    auto updates = splitUpdates(readFile(dir + "/w1-updates.bin"));
    ycrdt::Bytes big = readFile(dir + "/w2-update.bin");
    const int runs = 5;

    std::unique_ptr<ycrdt::Doc> doc;
    auto fresh = [&] { doc = std::make_unique<ycrdt::Doc>(1); };

    double w1 = bestMs(runs, fresh, [&] {
        for (auto &u : updates)
            doc->applyUpdate(u);
    });
    size_t w1Size = doc->encodeStateAsUpdate().size();

    double w2 = bestMs(runs, fresh, [&] { doc->applyUpdate(big); });
    size_t w2Size = 0;
    double w3 = bestMs(
        runs, [] {}, [&] { w2Size = doc->encodeStateAsUpdate().size(); });

    double w4 = bestMs(runs, fresh, [&] {
        ycrdt::Text text = doc->getText("t");
        for (int i = 0; i < 6000; ++i)
            doc->transact([&](ycrdt::Transaction &t) { text.insert(t, size_t(i), "x"); });
    });
    size_t w4Size = doc->encodeStateAsUpdate().size();

    std::printf("{\"w1\":%.3f,\"w2\":%.3f,\"w3\":%.3f,\"w4\":%.3f,\"w1Size\":%zu,\"w2Size\":%zu,\"w4Size\":%zu}\n", w1,
                w2, w3, w4, w1Size, w2Size, w4Size);
    return 0;
}
