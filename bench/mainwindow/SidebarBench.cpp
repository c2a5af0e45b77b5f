// The main window under a large account, on the offscreen platform:
// - the sidebar with 1,000 projects: what one project's change costs the list model (rows it announces, resets) and
//   how long a full redraw of the sidebar takes (goal under 16 ms, one frame at 60 Hz);
// - a 100,000-file folder added through the add sheet, rescanned, followed when it moves, reconnected and removed: the
//   longest the main thread stays away from its event loop in each step (goal under 50 ms).
// Each figure is printed beside its goal.

#include "AddProjectSheet.h"
#include "FileSyncBridge.h"
#include "FolderSummaryView.h"
#include "ProjectActions.h"
#include "ProjectListModel.h"
#include "SidebarView.h"
#include "StallProbe.h"
#include "SyncJournal.h"
#include "SyncTestSupport.h"

#include <AppAllocator.h>
#include <ProjectFileManager.h>
#include <file_watcher/EchoDampener.h>
#include <file_watcher/FileWatcher.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListView>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace velkari;
using velkari::testing::SyncWorld;

namespace {

// A room address nothing listens on: the rooms exist and keep trying, as while the server is unreachable.
const QString deadServer = QStringLiteral("ws://127.0.0.1:9");
const QString userId = QStringLiteral("user_ada");

struct Account {
    explicit Account(int projectCount)
    {
        world.auth.signIn(velkari::testing::makeUser(userId, QStringLiteral("ada@example.com"), std::nullopt));
        world.projectManager.setCurrentUserId(userId);
        services.modelContext = world.context();
        services.projectManager = &world.projectManager;
        services.syncManager = &world.sync;
        services.authManager = &world.auth;
        services.fileCoordinator = &world.coordinator;
        for (int i = 0; i < projectCount; ++i) {
            Project *project =
                world.addProject(QStringLiteral("Project %1").arg(i, 4, 10, QLatin1Char('0')), deadServer);
            project->setUserId(userId);
            project->setFileCount(i * 7 % 500);
            projects.append(project);
        }
    }

    SyncWorld world;
    Services services;
    QList<Project *> projects;
};

// Counts the rows the model announces as changed, inserted, moved or removed, and its resets.
struct RowCounter {
    explicit RowCounter(QAbstractItemModel *model)
    {
        QObject::connect(
            model, &QAbstractItemModel::dataChanged, &context,
            [this](const QModelIndex &top, const QModelIndex &bottom) { rows += bottom.row() - top.row() + 1; });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &context,
                         [this](const QModelIndex &, int first, int last) { rows += last - first + 1; });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &context,
                         [this](const QModelIndex &, int first, int last) { rows += last - first + 1; });
        QObject::connect(model, &QAbstractItemModel::rowsMoved, &context,
                         [this](const QModelIndex &, int first, int last) { rows += last - first + 1; });
        QObject::connect(model, &QAbstractItemModel::modelReset, &context, [this] { ++resets; });
    }

    QObject context;
    qint64 rows = 0;
    qint64 resets = 0;
};

// One project changes per iteration: its file count, its name (the row moves and comes back), or the rooms' states.
void sidebarOneProjectChanges(benchmark::State &state)
{
    const int count = int(state.range(0));
    const int kind = int(state.range(1));
    Account account(count);
    SidebarView sidebar(account.services, nullptr);
    RowCounter counter(sidebar.model());
    qint64 changes = 0;
    for (auto _ : state) {
        Project *project = account.projects.at(int(changes * 7919 % count));
        switch (kind) {
        case 0:
            project->setFileCount(project->fileCount() + 1);
            break;
        case 1: {
            const QString name = project->name();
            project->setName(QStringLiteral("Zz ") + name);
            project->setName(name);
            break;
        }
        case 2:
            emit account.world.sync.connectionStatesChanged();
            break;
        }
        ++changes;
    }
    const double perChange = double(counter.rows) / double(changes);
    state.counters["rows_per_change"] = perChange;
    state.counters["resets"] = double(counter.resets);
    // A rename is two changes here (away and back), each moving one row and redrawing it.
    const double goal = kind == 1 ? 4 : kind == 2 ? 0 : 1;
    state.SetLabel(QStringLiteral("%1 rows announced per change (goal %2), %3 resets (goal 0)")
                       .arg(perChange, 0, 'f', 2)
                       .arg(goal)
                       .arg(counter.resets)
                       .toStdString());
}

// A full redraw of the sidebar: the visible rows of 1,000, painted into the window's backing store.
void sidebarFullRedraw(benchmark::State &state)
{
    Account account(int(state.range(0)));
    SidebarView sidebar(account.services, nullptr);
    sidebar.resize(240, 800);
    sidebar.show();
    // The middle of the list: rows above and below exist but are not drawn.
    sidebar.projectList()->scrollTo(sidebar.model()->index(sidebar.model()->rowCount() / 2));
    QCoreApplication::processEvents();
    QElapsedTimer timer;
    std::vector<double> samples;
    for (auto _ : state) {
        timer.start();
        sidebar.repaint();
        samples.push_back(timer.nsecsElapsed() / 1e6);
    }
    // The 95th percentile: on a shared machine the very worst sample measures the scheduler, not the drawing.
    std::sort(samples.begin(), samples.end());
    const double p95 = samples.empty() ? 0 : samples[samples.size() * 95 / 100];
    state.counters["p95_ms"] = p95;
    state.SetLabel(QStringLiteral("p95 %1 ms (goal < 16 ms per redraw)").arg(p95, 0, 'f', 2).toStdString());
}

void writeTree(const QString &root, int folders, int filesPerFolder)
{
    for (int d = 0; d < folders; ++d) {
        const QString dir = root + QStringLiteral("/part%1/takes").arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < filesPerFolder; ++f) {
            const QByteArray path = QFile::encodeName(dir + QStringLiteral("/take%1.wav").arg(f));
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)::write(fd, "RIFF", 4);
                ::close(fd);
            }
        }
    }
}

// 1,000 folders of equal share of `files` files, written once per run.
const QTemporaryDir &largeTree(int files)
{
    static QTemporaryDir tree;
    static bool written = false;
    if (!written) {
        writeTree(tree.path(), 1000, files / 1000);
        written = true;
    }
    return tree;
}

// The processor time the calling thread has used: what it spent working, whatever the scheduler did besides.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The longest the main thread stayed away from its event loop, and how much of that gap it spent working itself (the
// rest it waited for a processor: on a busy machine that part measures the other programs).
struct Stall {
    double wallMs = 0;
    double workMs = 0;

    void merge(const Stall &other)
    {
        wallMs = std::max(wallMs, other.wallMs);
        workMs = std::max(workMs, other.workMs);
    }
};

// Runs the event loop until `done` holds, timing the gaps between the ticks of a 1 ms timer: the longest gap, less the
// interval, is the longest the window could not have answered its user.
Stall longestStallUntil(const std::function<bool()> &done, int timeoutMs)
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double lastCpu = threadCpuMs();
    Stall longest;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = threadCpuMs();
        longest.merge({(now - last) / 1e6 - 1.0, cpu - lastCpu});
        last = now;
        lastCpu = cpu;
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    heartbeat.start();
    loop.exec();
    longest.wallMs = std::max(0.0, longest.wallMs);
    return longest;
}

// Names the step under way in the stall probe's output.
const char *currentStep = "";

// Runs `action` from the event loop, then the loop until `done` holds and `settleMs` longer (timers and queued results
// of the work come then), and answers the longest stall in all of it, the action's own included.
Stall stallOf(const std::function<void()> &action, const std::function<bool()> &done, int settleMs = 1000)
{
    if (!qEnvironmentVariableIsEmpty("VELKARI_STALL_PROBE"))
        std::fprintf(stderr, "[Step] %s\n", currentStep);
    QTimer::singleShot(0, action);
    Stall stall = longestStallUntil(done, 600000);
    QElapsedTimer settle;
    settle.start();
    stall.merge(longestStallUntil([&] { return settle.elapsed() >= settleMs; }, settleMs + 1000));
    return stall;
}

// What a project synced for a while holds besides its folder: a journal entry for every file, on disk.
void fillJournal(SyncWorld &world, const QUuid &id, ProjectFileManager &files)
{
    const std::shared_ptr<SyncJournal> journal = world.sync.journal(id, files.rootURL().toLocalFile());
    for (const auto &[path, file] : files.snapshot().files)
        journal->set(path, file.contentHash);
    journal->save();
}

bool workersIdle()
{
    return QThreadPool::globalInstance()->activeThreadCount() == 0;
}

// A 100,000-file folder through its life as a project, each step timed on the main thread (goal under 50 ms each):
// - add: the add sheet's scan and summary, "Add Project", the new row and the start of its watching;
// - rescan: the full rescan the watcher asks for when the kernel dropped events;
// - follow a move: the folder is renamed beside itself, and its watching moves along;
// - reconnect: the user points the project at its folder again (as "Reconnect Project Folder" does);
// - remove: the project is removed, its watching, room and journal let go.
// The project has a journal entry for every file before each step after adding, as a synced project has.
void largeFolderLifecycle(benchmark::State &state)
{
    const QTemporaryDir &tree = largeTree(int(state.range(0)));
    const QString home = tree.path();
    const QString moved = home + QStringLiteral("-moved");
    struct Step {
        const char *name;
        Stall worst;
    };
    std::vector<Step> steps{{"add", {}}, {"rescan", {}}, {"follow_move", {}}, {"reconnect", {}}, {"remove", {}}};
    for (auto _ : state) {
        Account account(0);
        SidebarView sidebar(account.services, nullptr);
        AddProjectSheet sheet(account.services, nullptr);
        sheet.show();
        QCoreApplication::processEvents();
        ProjectFileCoordinator &coordinator = account.world.coordinator;

        // Watching at `path`, with a bridge on the manager that watches there.
        auto watchingAt = [&](const QUuid &id, const QString &path) {
            ProjectFileManager *files = coordinator.fileManager(id);
            FileSyncBridge *bridge = account.world.sync.bridge(id);
            return files && files->isWatching() && files->rootURL().toLocalFile() == path && bridge &&
                   bridge->fileManager == files && workersIdle();
        };

        QElapsedTimer wall;
        wall.start();
        currentStep = "add";
        Stall add = stallOf([&] { sheet.startScan(home); },
                            [&] { return sheet.existingStep() == AddProjectSheet::ExistingFlowStep::summary; }, 0);
        if (sheet.existingStep() != AddProjectSheet::ExistingFlowStep::summary) {
            state.SkipWithError("the scan did not finish");
            break;
        }
        add.merge(stallOf(
            [&] { sheet.summaryView()->addButton()->click(); },
            [&] { return sidebar.model()->rowCount() == 1 && watchingAt(sidebar.model()->project(0)->id(), home); }));
        state.counters["scan_and_add_s"] = wall.elapsed() / 1000.0;
        steps[0].worst.merge(add);
        Project *project = sidebar.model()->project(0);
        const QUuid id = project->id();

        fillJournal(account.world, id, *coordinator.fileManager(id));
        bool replaced = false;
        QObject::connect(coordinator.fileManager(id), &ProjectFileManager::snapshotReplaced, [&] { replaced = true; });
        currentStep = "rescan";
        steps[1].worst.merge(
            stallOf([&] { coordinator.fileManager(id)->rescan(); }, [&] { return replaced && workersIdle(); }));

        fillJournal(account.world, id, *coordinator.fileManager(id));
        currentStep = "follow_move";
        steps[2].worst.merge(stallOf([&] { QDir().rename(home, moved); }, [&] { return watchingAt(id, moved); }));

        fillJournal(account.world, id, *coordinator.fileManager(id));
        int ready = 0;
        QObject::connect(&coordinator, &ProjectFileCoordinator::folderReady, &sidebar, [&] { ++ready; });
        currentStep = "reconnect";
        steps[3].worst.merge(stallOf(
            [&] {
                account.world.projectManager.relinkProject(project, QUrl::fromLocalFile(moved));
                ProjectActions::restartSyncing(account.services, project);
            },
            [&] { return ready > 0 && watchingAt(id, moved); }));

        fillJournal(account.world, id, *coordinator.fileManager(id));
        currentStep = "remove";
        steps[4].worst.merge(
            stallOf([&] { ProjectActions::removeLocally(account.services, project); },
                    [&] { return sidebar.model()->rowCount() == 0 && !coordinator.fileManager(id) && workersIdle(); }));

        QDir().rename(moved, home);
        Stall iteration;
        for (const Step &step : steps)
            iteration.merge(step.worst);
        state.SetIterationTime(iteration.wallMs / 1000.0);
    }
    QStringList figures;
    Stall worst;
    for (const Step &step : steps) {
        state.counters[std::string(step.name) + "_ms"] = step.worst.wallMs;
        figures << QStringLiteral("%1 %2 ms (own work %3)")
                       .arg(QLatin1String(step.name))
                       .arg(step.worst.wallMs, 0, 'f', 1)
                       .arg(step.worst.workMs, 0, 'f', 1);
        worst.merge(step.worst);
    }
    state.counters["longest_stall_ms"] = worst.wallMs;
    state.counters["longest_work_ms"] = worst.workMs;
    state.SetLabel(QStringLiteral("longest main-thread stall: %1 (goal < 50 ms each)")
                       .arg(figures.join(QStringLiteral(", ")))
                       .toStdString());
}

// What a folder watcher's start costs the thread that runs it: its watches cover the whole tree. The project's watching
// runs it on the scan's worker thread; on the main thread it would stall the window this long.
void watcherStart(benchmark::State &state)
{
    const QTemporaryDir &tree = largeTree(int(state.range(0)));
    for (auto _ : state) {
        FileWatcher watcher(tree.path().toStdString(), 0.5, std::make_shared<EchoDampener>(2.0), {}, {});
        QElapsedTimer timer;
        timer.start();
        watcher.start();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
    state.SetLabel("FileWatcher::start over the tree (runs on a worker: no goal)");
}

} // namespace

BENCHMARK(sidebarOneProjectChanges)
    ->ArgNames({"projects", "change"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Args({10000, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(sidebarFullRedraw)->ArgName("projects")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(watcherStart)->ArgName("files")->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(largeFolderLifecycle)
    ->ArgName("files")
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    velkari::bench::allocateAsTheApp();
    // A throwaway home: the folders, journals and settings of the run never touch the user's own.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/.local/share")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/.cache")));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // VELKARI_STALL_PROBE=1 reports each stall of the main thread over 10 ms as it happens, "=stacks" also where the
    // thread was (tools/velkari-peer/stall-stacks.py reads them); "[Step]" lines say which step they fall in. A stall
    // whose stacks are in fillJournal is the benchmark's own preparation before the step, outside the timing.
    std::unique_ptr<StallProbe> stallProbe;
    if (!qEnvironmentVariableIsEmpty("VELKARI_STALL_PROBE"))
        stallProbe = std::make_unique<StallProbe>(10.0, qgetenv("VELKARI_STALL_PROBE") == "stacks");
    // The rooms' connection attempts to nowhere would bury the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("com.quorvel.*=false"));
    QSettings().setValue(QStringLiteral("server/syncServer"), deadServer);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
