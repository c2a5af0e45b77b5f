// The peer's data folder (where it is by default, whether it overlaps the project folder, its lock) and the pacing
// of its progress events.

#include "DataFolder.h"
#include "ProgressPacer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace velkari::peer;

namespace {

struct ScopedEnvironment {
    ScopedEnvironment(const char *name, const QByteArray &value) : name_(name), saved_(qgetenv(name))
    {
        wasSet_ = qEnvironmentVariableIsSet(name);
        qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (wasSet_)
            qputenv(name_, saved_);
        else
            qunsetenv(name_);
    }
    const char *name_;
    QByteArray saved_;
    bool wasSet_ = false;
};

} // namespace

// Links and ".." are resolved the way the file system resolves them, also below a part that does not exist yet, so
// that a data folder reached through a link into the project folder is seen to be inside it.
TEST(DataFolder, OverlapIsJudgedOnResolvedPaths)
{
    QTemporaryDir dir;
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("project/sub")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/project/sub"), root + QStringLiteral("/into-project")));

    struct Case {
        QString data;
        bool overlaps;
    };
    const QList<Case> cases = {
        {root + QStringLiteral("/data"), false},
        {root + QStringLiteral("/project"), true},
        {root + QStringLiteral("/project/.velkari"), true},
        {root + QStringLiteral("/project/sub/../state"), true},
        {root + QStringLiteral("/into-project/state"), true},
        {root + QStringLiteral("/into-project/../../data"), false}, // the link's own "..": above project/sub
        {root + QStringLiteral("/projectile"), false},
        {root, true}, // the project folder inside the data folder
        {QStringLiteral("/"), true},
    };
    const QString project = resolvedPath(root + QStringLiteral("/project/"));
    EXPECT_EQ(project, root + QStringLiteral("/project"));
    for (const Case &c : cases) {
        const QString data = resolvedPath(c.data);
        EXPECT_EQ(isSameOrInside(data, project) || isSameOrInside(project, data), c.overlaps)
            << c.data.toStdString() << " -> " << data.toStdString();
    }
    EXPECT_EQ(resolvedPath(root + QStringLiteral("/into-project/new/./x")),
              root + QStringLiteral("/project/sub/new/x"));
}

TEST(DataFolder, DefaultIsOnePerProjectFolderUnderTheStateHome)
{
    QTemporaryDir dir;
    const ScopedEnvironment state("XDG_STATE_HOME", QFile::encodeName(dir.path() + QStringLiteral("/state")));
    const QString first = defaultDataFolder(QStringLiteral("/home/ann/Work/Report draft"));
    EXPECT_TRUE(first.startsWith(dir.path() + QStringLiteral("/state/velkari-peer/Report_draft-")))
        << first.toStdString();
    EXPECT_EQ(defaultDataFolder(QStringLiteral("/home/ann/Work/Report draft")), first);
    // Same name, another folder: another data folder.
    EXPECT_NE(defaultDataFolder(QStringLiteral("/home/bob/Work/Report draft")), first);

    const ScopedEnvironment relative("XDG_STATE_HOME", "relative/state");
    const ScopedEnvironment home("HOME", QFile::encodeName(dir.path()));
    EXPECT_TRUE(defaultDataFolder(QStringLiteral("/x/.hidden"))
                    .startsWith(dir.path() + QStringLiteral("/.local/state/velkari-peer/folder.hidden-")));
}

TEST(DataFolder, OnlyOneHolderAtATime)
{
    QTemporaryDir dir;
    QString error;
    {
        DataFolderLock first;
        ASSERT_EQ(first.acquire(dir.path(), &error), DataFolderLock::Result::acquired) << error.toStdString();
        DataFolderLock second;
        EXPECT_EQ(second.acquire(dir.path(), &error), DataFolderLock::Result::inUse);
        EXPECT_FALSE(second.isHeld());
        EXPECT_TRUE(error.contains(QStringLiteral("in use by another velkari-peer (process %1)").arg(::getpid())))
            << error.toStdString();
    }
    DataFolderLock again;
    EXPECT_EQ(again.acquire(dir.path(), &error), DataFolderLock::Result::acquired);
    EXPECT_EQ(DataFolderLock().acquire(dir.path() + QStringLiteral("/missing"), &error),
              DataFolderLock::Result::failed);
}

// Reports come before each file and at the end; which are shown depends on how long the pass has run.
TEST(ProgressPacer, ShowsLongPassesAFewTimesASecondAndTheirEnd)
{
    struct Report {
        qint64 at, done, total;
        bool shown;
    };
    const QList<QList<Report>> passes = {
        // Quick: nothing.
        {{0, 0, 3, false}, {10, 1, 3, false}, {20, 2, 3, false}, {30, 3, 3, false}},
        // Long: the first report after an interval, then one per interval, and the end.
        {{0, 0, 9, false},
         {100, 1, 9, false},
         {260, 2, 9, true},
         {300, 3, 9, false},
         {490, 4, 9, false},
         {520, 5, 9, true},
         {600, 6, 9, false},
         {610, 9, 9, true}},
        // Long, but no report in between fell after an interval: only the end.
        {{0, 0, 2, false}, {200, 1, 2, false}, {400, 2, 2, true}},
        // Quick but large: its end still shows.
        {{0, 0, 1000, false}, {10, 1, 1000, false}, {20, 1000, 1000, true}},
        // Quick and one file short of large: nothing.
        {{0, 0, 999, false}, {10, 1, 999, false}, {20, 999, 999, false}},
    };
    for (const QList<Report> &pass : passes) {
        qint64 now = 0;
        ProgressPacer pacer(250, [&now] { return now; });
        for (const Report &report : pass) {
            now = 1000 + report.at;
            EXPECT_EQ(pacer.shouldShow(report.done, report.total), report.shown)
                << "at " << report.at << ", " << report.done << " of " << report.total;
        }
    }
}
