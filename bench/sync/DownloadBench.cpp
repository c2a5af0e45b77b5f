// What a download costs before the file is written: taking a file's stored value out of the shared document and
// decoding it into the bytes to write. Files of random content (stored as base64, as such files travel), 4 KiB and
// 1 MiB, in a document of 64 of them.
//
//   ContentCopiedOut: the value copied out of the document, then decoded into a new string per file.
//   ContentReadInPlace: the value decoded where the document holds it, into one buffer reused from file to file (the
//   way a pass reads them).

#include "FileContentCoding.h"

#include <AppAllocator.h>
#include <document_bridge/SyncDocument.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using velkari::SyncDocument;
namespace FileContentCoding = velkari::FileContentCoding;

constexpr int fileCount = 64;

std::string path(int i)
{
    return "d" + std::to_string(i / 16) + "/f" + std::to_string(i) + ".bin";
}

SyncDocument &documentOf(std::size_t size)
{
    static std::map<std::size_t, std::unique_ptr<SyncDocument>> documents;
    std::unique_ptr<SyncDocument> &document = documents[size];
    if (!document) {
        document = std::make_unique<SyncDocument>();
        std::mt19937_64 random(size);
        std::vector<SyncDocument::Upsert> upserts;
        for (int i = 0; i < fileCount; ++i) {
            std::string bytes(size, '\0');
            for (char &byte : bytes)
                byte = char(random());
            upserts.push_back({path(i), std::nullopt, FileContentCoding::encode(bytes)});
        }
        document->applyBatch("meta", "content", upserts, {});
    }
    return *document;
}

void ContentCopiedOut(benchmark::State &state)
{
    SyncDocument &document = documentOf(std::size_t(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        const std::optional<std::string> value = document.mapValue("content", path(i++ % fileCount));
        std::optional<std::string> bytes = FileContentCoding::decode(*value);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ContentReadInPlace(benchmark::State &state)
{
    SyncDocument &document = documentOf(std::size_t(state.range(0)));
    std::string bytes;
    int i = 0;
    for (auto _ : state) {
        document.readMapValue("content", path(i++ % fileCount),
                              [&](std::string_view value) { FileContentCoding::decodeInto(value, bytes); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(ContentCopiedOut)->Arg(4096)->Arg(1 << 20);
BENCHMARK(ContentReadInPlace)->Arg(4096)->Arg(1 << 20);

} // namespace

int main(int argc, char **argv)
{
    velkari::bench::allocateAsTheApp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
