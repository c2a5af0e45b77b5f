// The folder walk behind scans and project statistics: one enumeration of the tree, no file
// contents read, ignored folders pruned rather than walked. Compares a plain tree with the same
// tree plus a large node_modules folder, whose cost should stay close to nothing.

#include "ProjectManager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

void createFiles(const QString &root, int folders, int filesPerFolder)
{
    for (int d = 0; d < folders; ++d) {
        const QString dir = root + QStringLiteral("/dir%1/sub").arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < filesPerFolder; ++f) {
            const QByteArray path = QFile::encodeName(dir + QStringLiteral("/file%1.txt").arg(f));
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)::write(fd, "data", 4);
                ::close(fd);
            }
        }
    }
}

struct Tree {
    Tree(bool withIgnoredFolder)
    {
        createFiles(dir.path(), 100, 100); // 10,000 counted files
        if (withIgnoredFolder)
            createFiles(dir.path() + QStringLiteral("/node_modules"), 500, 100); // 50,000 pruned files
    }
    QTemporaryDir dir;
};

void BM_WalkTenThousandFiles(benchmark::State &state)
{
    static Tree tree(false);
    for (auto _ : state) {
        const auto counts = velkari::ProjectManager::walkFolder(tree.dir.path());
        benchmark::DoNotOptimize(counts.fileCount);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_WalkTenThousandFiles)->Unit(benchmark::kMillisecond);

void BM_WalkWithPrunedNodeModules(benchmark::State &state)
{
    static Tree tree(true);
    for (auto _ : state) {
        const auto counts = velkari::ProjectManager::walkFolder(tree.dir.path());
        benchmark::DoNotOptimize(counts.fileCount);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_WalkWithPrunedNodeModules)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
