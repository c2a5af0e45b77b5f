/*
 * Tests the reconnect planner against real folders: each test gets an empty home under a temporary
 * directory, with Sync as the default folder and Downloads, Documents and Desktop as the search
 * locations, in that order. A test first makes folders, files or links, then calls propose or a
 * row-editing method and compares each row's resolution. Because the planner looks at the disk,
 * every expected Found or New depends on what the test made before the call. planner() builds a
 * new planner on each call from the local projects it is given.
 */
#include "ReconnectPlanner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>

using namespace velkari;

namespace velkari {
// Google Test finds this overload by argument-dependent lookup, which is why it sits in namespace
// velkari beside ProjectResolution; a failed EXPECT_EQ on resolutions then prints "Found: path" or
// "New: path" rather than raw bytes.
void PrintTo(const ProjectResolution &resolution, std::ostream *os)
{
    *os << (resolution.kind == ProjectResolution::linkExisting ? "Found: " : "New: ") << resolution.path.toStdString();
}
} // namespace velkari

namespace {

// Only the id and the name differ between test projects; every other field gets the same fixed
// value, so any difference between rows comes from the name, the id or the disk.
ServerProject serverProject(const QString &id, const QString &name)
{
    return {id, name, QStringLiteral("user_1"), QStringLiteral("member"), std::nullopt, std::nullopt};
}

// Shorthands for the two expected outcomes: a folder that exists and is linked, or one that
// joining will create.
ProjectResolution found(const QString &path)
{
    return {ProjectResolution::linkExisting, path};
}

ProjectResolution fresh(const QString &path)
{
    return {ProjectResolution::createNew, path};
}

// A home with the default sync folder and the three searched folders, all real and empty.
class ReconnectPlannerTest : public ::testing::Test
{
protected:
    // A fatal failure here skips the test body, so no test runs against a home whose folders could
    // not be made.
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        for (const QString &folder : {sync(), downloads(), documents(), desktop()})
            ASSERT_TRUE(QDir().mkpath(folder));
    }

    // Every path hangs below the temporary root, so the tests never touch the real home, and all
    // of it goes when root_ is destroyed.
    QString home() const { return root_.filePath(QStringLiteral("home")); }
    QString sync() const { return home() + QStringLiteral("/Sync"); }
    QString downloads() const { return home() + QStringLiteral("/Downloads"); }
    QString documents() const { return home() + QStringLiteral("/Documents"); }
    QString desktop() const { return home() + QStringLiteral("/Desktop"); }
    QStringList searchLocations() const { return {downloads(), documents(), desktop()}; }

    // Takes the local projects by value and moves them into the planner; the search locations are
    // always the fixture's three, in the order Downloads, Documents, Desktop.
    ReconnectPlanner planner(QList<LocalProjectFolder> local = {}) const
    {
        return ReconnectPlanner(std::move(local), searchLocations());
    }

    static void makeFolder(const QString &path) { ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString(); }
    static void makeFile(const QString &path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("x");
    }

    QTemporaryDir root_;
};

TEST_F(ReconnectPlannerTest, FindsFoldersInTheDefaultFolderFirstThenDownloadsDocumentsDesktop)
{
    // Shared exists in Sync and in Documents and must be found in Sync, so the default folder
    // wins; Everywhere exists in all three searched folders and must be found in Downloads, the
    // first of them.
    makeFolder(sync() + QStringLiteral("/Shared"));
    makeFolder(documents() + QStringLiteral("/Shared"));
    makeFolder(downloads() + QStringLiteral("/Everywhere"));
    makeFolder(documents() + QStringLiteral("/Everywhere"));
    makeFolder(desktop() + QStringLiteral("/Everywhere"));
    makeFolder(documents() + QStringLiteral("/Papers"));
    makeFolder(desktop() + QStringLiteral("/Sketches"));
    makeFile(sync() + QStringLiteral("/Notes"));
    makeFolder(root_.filePath(QStringLiteral("elsewhere/Linked")));
    // On Unix, QFile::link makes a symbolic link, so Sync/Linked is a real entry that leads to
    // elsewhere/Linked, outside every searched folder.
    ASSERT_TRUE(QFile::link(root_.filePath(QStringLiteral("elsewhere/Linked")), sync() + QStringLiteral("/Linked")));

    const struct {
        QString name;
        ProjectResolution expected;
    } cases[] = {
        {QStringLiteral("Shared"), found(sync() + QStringLiteral("/Shared"))},
        {QStringLiteral("Everywhere"), found(downloads() + QStringLiteral("/Everywhere"))},
        {QStringLiteral("Papers"), found(documents() + QStringLiteral("/Papers"))},
        {QStringLiteral("Sketches"), found(desktop() + QStringLiteral("/Sketches"))},
        {QStringLiteral("Fresh"), fresh(sync() + QStringLiteral("/Fresh"))},
        // A file, or a link that could lead anywhere, is not a found folder, and the new folder
        // must be one that can be made.
        {QStringLiteral("Notes"), fresh(sync() + QStringLiteral("/Notes 2"))},
        {QStringLiteral("Linked"), fresh(sync() + QStringLiteral("/Linked 2"))},
    };
    // Ids are "room-" plus the name, so every id is distinct and rows match projects by index, in
    // the order of cases.
    QList<ServerProject> projects;
    for (const auto &c : cases)
        projects.append(serverProject(QStringLiteral("room-") + c.name, c.name));
    const QList<ReconnectProject> rows = planner().propose(projects, sync());
    ASSERT_EQ(rows.size(), projects.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].resolution, cases[i].expected) << cases[i].name.toStdString();
        EXPECT_EQ(rows[i].id(), projects[i].id);
        EXPECT_TRUE(rows[i].isSelected);
    }
}

// The default folder is given with a trailing slash and equals the first search location; Papers
// must still be found in Documents, and the new folder is expected as Downloads/New without a
// doubled separator.
TEST_F(ReconnectPlannerTest, DownloadsAsTheDefaultFolderIsSearchedOnce)
{
    makeFolder(documents() + QStringLiteral("/Papers"));
    const QList<ReconnectProject> rows = planner().propose(
        {serverProject(QStringLiteral("r1"), QStringLiteral("Papers")), serverProject(QStringLiteral("r2"), "New")},
        downloads() + QStringLiteral("/"));
    EXPECT_EQ(rows[0].resolution, found(documents() + QStringLiteral("/Papers")));
    EXPECT_EQ(rows[1].resolution, fresh(downloads() + QStringLiteral("/New")));
}

// Names come from the server, so from anyone: each proposal is the engine's safe folder name
// directly inside a searched folder, never the folder a name points at.
TEST_F(ReconnectPlannerTest, HostileNamesNeverLeaveTheSearchedFolders)
{
    makeFolder(home() + QStringLiteral("/.ssh"));
    makeFolder(sync() + QStringLiteral("/.ssh"));
    // Each name tries a different escape: parent steps, an absolute path, a hidden folder that
    // exists in both home and Sync, a line break, an empty or blank name, and 300 copies of é,
    // which is 600 bytes in UTF-8 and so over the 255-byte limit checked below.
    const QStringList names = {
        QStringLiteral("../.ssh"),
        QStringLiteral(".ssh"),
        QStringLiteral(".."),
        QStringLiteral("."),
        QStringLiteral("/etc"),
        QStringLiteral("a/../../b"),
        QStringLiteral("../../../../../../tmp"),
        QStringLiteral("line\nbreak"),
        QString(),
        QStringLiteral("   "),
        QString(300, QChar(0x00e9)),
    };
    QList<ServerProject> projects;
    for (int i = 0; i < names.size(); ++i)
        projects.append(serverProject(QStringLiteral("room-%1").arg(i), names[i]));
    const QList<ReconnectProject> rows = planner().propose(projects, sync());
    QStringList paths;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        const QString path = rows[i].resolution.path;
        // QFileInfo::path() is the parent folder, so this holds only for a folder directly inside
        // Sync, never deeper and never outside it.
        EXPECT_EQ(QFileInfo(path).path(), sync()) << path.toStdString();
        EXPECT_NE(path, home() + QStringLiteral("/.ssh"));
        EXPECT_NE(path, sync() + QStringLiteral("/.ssh"));
        EXPECT_FALSE(QFileInfo(path).fileName().startsWith(QLatin1Char('.')));
        EXPECT_FALSE(QFileInfo(path).fileName().contains(QLatin1Char('\n')));
        EXPECT_LE(QFileInfo(path).fileName().toUtf8().size(), 255);
        // Nothing may be found for any of these names, even though Sync/.ssh exists, so every row
        // is a new folder.
        EXPECT_EQ(rows[i].resolution.kind, ProjectResolution::createNew);
        // Names such as ".", ".." and the empty one must still end in distinct folders, one per
        // row.
        EXPECT_FALSE(paths.contains(path)) << "shared folder " << path.toStdString();
        paths.append(path);
    }
}

// With the home as the default folder, Documents and Desktop exist there but are themselves search
// locations, so neither is found; each row gets the next numbered new folder instead.
TEST_F(ReconnectPlannerTest, ASearchedFolderIsNeverTakenWhole)
{
    const QList<ReconnectProject> rows =
        planner().propose({serverProject(QStringLiteral("r1"), QStringLiteral("Documents")),
                           serverProject(QStringLiteral("r2"), QStringLiteral("Desktop"))},
                          home());
    EXPECT_EQ(rows[0].resolution, fresh(home() + QStringLiteral("/Documents 2")));
    EXPECT_EQ(rows[1].resolution, fresh(home() + QStringLiteral("/Desktop 2")));
}

TEST_F(ReconnectPlannerTest, TwoProjectsNeverShareAFolder)
{
    const ServerProject first = serverProject(QStringLiteral("r1"), QStringLiteral("Docs"));
    const ServerProject second = serverProject(QStringLiteral("r2"), QStringLiteral("Docs"));
    const ServerProject third = serverProject(QStringLiteral("r3"), QStringLiteral("Docs 2"));

    // Numbering appends to the full name: the second Docs becomes Docs 2, which pushes the project
    // actually named Docs 2 to Docs 2 2.
    auto rows = planner().propose({first, second, third}, sync());
    EXPECT_EQ(rows[0].resolution, fresh(sync() + QStringLiteral("/Docs")));
    EXPECT_EQ(rows[1].resolution, fresh(sync() + QStringLiteral("/Docs 2")));
    EXPECT_EQ(rows[2].resolution, fresh(sync() + QStringLiteral("/Docs 2 2")));

    // The folder that is there goes to the first; the second gets a new one.
    makeFolder(sync() + QStringLiteral("/Docs"));
    rows = planner().propose({first, second}, sync());
    EXPECT_EQ(rows[0].resolution, found(sync() + QStringLiteral("/Docs")));
    EXPECT_EQ(rows[1].resolution, fresh(sync() + QStringLiteral("/Docs 2")));
    // Neither row's folder is the other's or lies inside it, so both can be confirmed as proposed.
    EXPECT_FALSE(planner().problem(rows, 0));
    EXPECT_FALSE(planner().problem(rows, 1));
}

TEST_F(ReconnectPlannerTest, AProjectAlreadyHereKeepsItsFolderAndOthersStayOutOfIt)
{
    const QString ownFolder = root_.filePath(QStringLiteral("work/Team Docs"));
    makeFolder(ownFolder);
    makeFolder(sync() + QStringLiteral("/Team"));
    makeFolder(sync() + QStringLiteral("/Notes/inner"));
    makeFolder(sync() + QStringLiteral("/Archive"));
    makeFolder(documents() + QStringLiteral("/Archive"));
    // r-team and r-gone are also on the server, and r-gone's folder does not exist; r-inner and
    // r-archive occupy folders inside Sync; r-whole is the whole Desktop.
    const QList<LocalProjectFolder> local = {
        {QStringLiteral("r-team"), QStringLiteral("Team"), ownFolder},
        {QStringLiteral("r-gone"), QStringLiteral("Gone"), root_.filePath(QStringLiteral("work/Gone"))},
        // Projects of this computer that the account does not list.
        {QStringLiteral("r-inner"), QStringLiteral("Inner"), sync() + QStringLiteral("/Notes/inner")},
        {QStringLiteral("r-archive"), QStringLiteral("Old Archive"), sync() + QStringLiteral("/Archive")},
        {QStringLiteral("r-whole"), QStringLiteral("Everything"), desktop()},
    };
    const QList<ReconnectProject> rows = planner(local).propose(
        {
            serverProject(QStringLiteral("r-team"), QStringLiteral("Team")),
            serverProject(QStringLiteral("r-gone"), QStringLiteral("Gone")),
            serverProject(QStringLiteral("r-notes"), QStringLiteral("Notes")),
            serverProject(QStringLiteral("r-archive2"), QStringLiteral("Archive")),
            serverProject(QStringLiteral("r-sub"), QStringLiteral("inner")),
            serverProject(QStringLiteral("r-desk"), QStringLiteral("Desk")),
        },
        sync());
    // Sync/inner is free because the other project's inner lies one level deeper, in Sync/Notes.
    const ProjectResolution expected[] = {
        found(ownFolder),                                   // its own folder, not Sync/Team
        fresh(root_.filePath(QStringLiteral("work/Gone"))), // its own folder, to be made again
        fresh(sync() + QStringLiteral("/Notes 2")),         // Sync/Notes holds another project
        found(documents() + QStringLiteral("/Archive")),    // Sync/Archive is another project's
        fresh(sync() + QStringLiteral("/inner")),
        fresh(sync() + QStringLiteral("/Desk")),
    };
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].resolution, expected[i]) << rows[i].serverProject.name.toStdString();
        // Each proposal must also pass problem(), so it can be confirmed as it stands.
        EXPECT_FALSE(planner(local).problem(rows, i)) << i;
    }

    // A project on the Desktop holds every folder there: a search location that is some other
    // project's folder yields nothing.
    makeFolder(desktop() + QStringLiteral("/Desk2"));
    const auto desk = planner(local).propose({serverProject(QStringLiteral("r-d2"), QStringLiteral("Desk2"))}, sync());
    EXPECT_EQ(desk[0].resolution, fresh(sync() + QStringLiteral("/Desk2")));
}

TEST_F(ReconnectPlannerTest, TheUsersOwnChoiceIsRefusedWhenAnotherProjectUsesIt)
{
    const QString other = root_.filePath(QStringLiteral("work/Other"));
    makeFolder(other + QStringLiteral("/sub"));
    const QString free = root_.filePath(QStringLiteral("work/Free"));
    makeFolder(free);
    const ReconnectPlanner plan = planner({{QStringLiteral("r-other"), QStringLiteral("Other"), other}});
    auto rows = plan.propose({serverProject(QStringLiteral("r1"), QStringLiteral("One")),
                              serverProject(QStringLiteral("r2"), QStringLiteral("Two"))},
                             sync());
    // A copy of the rows, so each refusal can be checked to leave row 0 exactly as it was.
    const auto before = rows;

    // Each refused folder is in use in a different way: the other project's folder, a folder
    // inside it, its parent work, the same folder spelled with .. and a trailing slash, and the
    // folder already proposed for row 1.
    const QStringList refused = {other, other + QStringLiteral("/sub"), root_.filePath(QStringLiteral("work")),
                                 other + QStringLiteral("/../Other/"), rows[1].resolution.path};
    for (const QString &folder : refused) {
        const auto reason = plan.chooseFolder(rows, 0, folder);
        EXPECT_TRUE(reason && !reason->isEmpty()) << folder.toStdString();
        EXPECT_EQ(rows[0].resolution, before[0].resolution);
    }
    // Anywhere else the chosen folder itself becomes the project's folder.
    EXPECT_FALSE(plan.chooseFolder(rows, 0, free));
    EXPECT_EQ(rows[0].resolution, found(free));
    // work/Later does not exist, so the same kind of choice yields a new folder rather than a
    // found one.
    EXPECT_FALSE(plan.chooseFolder(rows, 0, root_.filePath(QStringLiteral("work/Later"))));
    EXPECT_EQ(rows[0].resolution, fresh(root_.filePath(QStringLiteral("work/Later"))));

    // "Use Default" brings it back; a folder of its name there now is found, not shown as new.
    makeFolder(sync() + QStringLiteral("/One"));
    plan.useDefault(rows, 0, sync());
    EXPECT_EQ(rows[0].resolution, found(sync() + QStringLiteral("/One")));
}

TEST_F(ReconnectPlannerTest, ProblemsNameTheOtherUserOfAFolder)
{
    const QString other = root_.filePath(QStringLiteral("work/Other"));
    const ReconnectPlanner plan = planner({{QStringLiteral("r-other"), QStringLiteral("Other"), other}});
    // Rows 0 and 1 nest, row 2 lies inside the local project's folder, and row 3 is that local
    // project listed by the server, keeping its own folder.
    QList<ReconnectProject> rows = {
        {serverProject(QStringLiteral("r1"), QStringLiteral("One")), fresh(sync() + QStringLiteral("/X")), true},
        {serverProject(QStringLiteral("r2"), QStringLiteral("Two")), fresh(sync() + QStringLiteral("/X/in")), true},
        {serverProject(QStringLiteral("r3"), QStringLiteral("Three")), fresh(other + QStringLiteral("/deep")), true},
        {serverProject(QStringLiteral("r-other"), QStringLiteral("Other")), found(other), true},
    };
    // The reason quotes the other row's project name, so each side of the nesting names the other.
    EXPECT_TRUE(plan.problem(rows, 0)->contains(QStringLiteral("\"Two\"")));
    EXPECT_TRUE(plan.problem(rows, 1)->contains(QStringLiteral("\"One\"")));
    // Inside another project's folder, and that same project's own row, both count.
    EXPECT_TRUE(plan.problem(rows, 2));
    // Row 3's folder holds row 2's, so its reason names Three rather than the project itself.
    EXPECT_TRUE(plan.problem(rows, 3)->contains(QStringLiteral("\"Three\"")));
    // A deselected row is not joined, so it neither has nor makes a problem.
    rows[1].isSelected = false;
    rows[2].isSelected = false;
    // With rows 1 and 2 deselected, row 0 no longer encloses a selected row and row 3 no longer
    // holds one.
    EXPECT_FALSE(plan.problem(rows, 0));
    EXPECT_FALSE(plan.problem(rows, 1));
    EXPECT_FALSE(plan.problem(rows, 3));
}

TEST_F(ReconnectPlannerTest, ANewDefaultFolderTakesOnlyTheRowsStillToBeMade)
{
    makeFolder(documents() + QStringLiteral("/Papers"));
    const QString newDefault = root_.filePath(QStringLiteral("elsewhere"));
    makeFolder(newDefault + QStringLiteral("/Drafts"));
    const ReconnectPlanner plan = planner();
    auto rows = plan.propose({serverProject(QStringLiteral("r1"), QStringLiteral("Papers")),
                              serverProject(QStringLiteral("r2"), QStringLiteral("Drafts")),
                              serverProject(QStringLiteral("r3"), QStringLiteral("Plans"))},
                             sync());
    // Only the row still to be made moves: Papers stays found in Documents, Drafts is found in the
    // new default, and Plans becomes a new folder there.
    plan.changeDefaultFolder(rows, newDefault);
    EXPECT_EQ(rows[0].resolution, found(documents() + QStringLiteral("/Papers")));
    EXPECT_EQ(rows[1].resolution, found(newDefault + QStringLiteral("/Drafts")));
    EXPECT_EQ(rows[2].resolution, fresh(newDefault + QStringLiteral("/Plans")));
}

TEST_F(ReconnectPlannerTest, AccessIsAskedOnceForEachParentThatCannotBeWritten)
{
    // A file where a parent folder should be: nothing can be made below it.
    const QString blocked = root_.filePath(QStringLiteral("blocked"));
    makeFile(blocked);
    const QString later = root_.filePath(QStringLiteral("not/yet/made"));
    // The parents are blocked twice (A and C), Sync, a chain not yet made, blocked/sub, and
    // blocked again on a deselected row.
    QList<ReconnectProject> rows = {
        {serverProject(QStringLiteral("r1"), QStringLiteral("A")), fresh(blocked + QStringLiteral("/A")), true},
        {serverProject(QStringLiteral("r2"), QStringLiteral("B")), fresh(sync() + QStringLiteral("/B")), true},
        {serverProject(QStringLiteral("r3"), QStringLiteral("C")), fresh(blocked + QStringLiteral("/C")), true},
        {serverProject(QStringLiteral("r4"), QStringLiteral("D")), fresh(later + QStringLiteral("/D")), true},
        {serverProject(QStringLiteral("r5"), QStringLiteral("E")), fresh(blocked + QStringLiteral("/sub/E")), true},
        {serverProject(QStringLiteral("r6"), QStringLiteral("F")), fresh(blocked + QStringLiteral("/F")), false},
    };
    // Each parent appears once, in row order: blocked from row 0 and blocked/sub from row 4. Row 2
    // repeats blocked, Sync is writable, not/yet/made can be made under the writable temporary
    // root, and row 5 is deselected.
    EXPECT_EQ(ReconnectPlanner::foldersNeedingAccess(rows), (QStringList{blocked, blocked + QStringLiteral("/sub")}));
    EXPECT_TRUE(ReconnectPlanner::isUsableFolder(sync()));
    EXPECT_TRUE(ReconnectPlanner::isUsableFolder(later));
    EXPECT_FALSE(ReconnectPlanner::isUsableFolder(blocked));
    // The reason names the part of the path that is in the way.
    EXPECT_EQ(ReconnectPlanner::whyUnusable(blocked + QStringLiteral("/sub")),
              QStringLiteral("\"%1\" is a file, not a folder.").arg(blocked));
    EXPECT_EQ(ReconnectPlanner::whyUnusable(later), std::nullopt);

    // The user picks another place: the selected rows in the refused folder move there by name,
    // found or new by what the new place holds.
    const QString chosen = root_.filePath(QStringLiteral("chosen"));
    makeFolder(chosen + QStringLiteral("/C"));
    // Only selected rows directly inside blocked move. C is found because chosen/C was made first.
    // E lies one level deeper and F is deselected, so both stay, leaving blocked/sub as the only
    // parent still needing access.
    ReconnectPlanner::rebase(rows, blocked, chosen);
    EXPECT_EQ(rows[0].resolution, fresh(chosen + QStringLiteral("/A")));
    EXPECT_EQ(rows[1].resolution, fresh(sync() + QStringLiteral("/B")));
    EXPECT_EQ(rows[2].resolution, found(chosen + QStringLiteral("/C")));
    EXPECT_EQ(rows[4].resolution, fresh(blocked + QStringLiteral("/sub/E")));
    EXPECT_EQ(rows[5].resolution, fresh(blocked + QStringLiteral("/F")));
    EXPECT_EQ(ReconnectPlanner::foldersNeedingAccess(rows), QStringList{blocked + QStringLiteral("/sub")});
}

TEST_F(ReconnectPlannerTest, AFolderWithoutWritePermissionNeedsAccess)
{
    // The superuser can write regardless of mode bits, so the expectations below would not hold.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    const QString readOnly = root_.filePath(QStringLiteral("readonly"));
    makeFolder(readOnly);
    // The owner may read and enter the folder but not write in it, so neither the folder nor a new
    // one inside it is usable.
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_FALSE(ReconnectPlanner::isUsableFolder(readOnly));
    EXPECT_FALSE(ReconnectPlanner::isUsableFolder(readOnly + QStringLiteral("/new")));
    EXPECT_EQ(ReconnectPlanner::whyUnusable(readOnly + QStringLiteral("/new")),
              QStringLiteral("Velkari may not write in \"%1\": Permission denied.").arg(readOnly));
    QList<ReconnectProject> rows = {
        {serverProject(QStringLiteral("r1"), QStringLiteral("A")), fresh(readOnly + QStringLiteral("/A")), true}};
    EXPECT_EQ(ReconnectPlanner::foldersNeedingAccess(rows), QStringList{readOnly});
    // Runs even when an expectation above failed, since EXPECT does not return from the test.
    QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The cases cover the home itself, a child, a home given with a trailing slash, a sibling that
// only starts with the home's text (annex), the home's path inside another tree, a parent of it,
// and a root or empty home, which shorten nothing.
TEST(AbbreviatedPathTest, ShortensTheHomeFolderOnlyAtAFolderBoundary)
{
    const struct {
        QString path;
        QString home;
        QString shown;
    } cases[] = {
        {QStringLiteral("/home/ann"), QStringLiteral("/home/ann"), QStringLiteral("~")},
        {QStringLiteral("/home/ann/Downloads"), QStringLiteral("/home/ann"), QStringLiteral("~/Downloads")},
        {QStringLiteral("/home/ann/Downloads"), QStringLiteral("/home/ann/"), QStringLiteral("~/Downloads")},
        {QStringLiteral("/home/annex/Downloads"), QStringLiteral("/home/ann"), QStringLiteral("/home/annex/Downloads")},
        {QStringLiteral("/home/annex"), QStringLiteral("/home/ann"), QStringLiteral("/home/annex")},
        {QStringLiteral("/srv/home/ann/x"), QStringLiteral("/home/ann"), QStringLiteral("/srv/home/ann/x")},
        {QStringLiteral("/home"), QStringLiteral("/home/ann"), QStringLiteral("/home")},
        {QStringLiteral("/data/Sync"), QStringLiteral("/"), QStringLiteral("/data/Sync")},
        {QStringLiteral("/data/Sync"), QString(), QStringLiteral("/data/Sync")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(abbreviatedPath(c.path, c.home), c.shown) << c.path.toStdString() << " in " << c.home.toStdString();
}

} // namespace
