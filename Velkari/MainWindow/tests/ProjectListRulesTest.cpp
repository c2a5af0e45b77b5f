/*
 * Checks the rules behind the project list using hand-built projects. It covers which projects a
 * signed-in user sees, how the sidebar orders names compared with the project manager, when a
 * sidebar selection survives a change to the visible list, and which folders clash with existing
 * projects. Each test runs a table of named cases under SCOPED_TRACE, so a failure reports the
 * case by name. Projects are made directly and owned by the test through unique_ptr; only the
 * sorting test goes through a model container and a project manager.
 */
#include "ProjectListRules.h"

#include <ModelContext.h>
#include <Project.h>
#include <ProjectManager.h>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace velkari;
using namespace velkari::ProjectListRules;

namespace {

// Builds a project from a name, an optional owner and a folder. The owner is set after
// construction, so nullopt leaves the project unclaimed, while an empty string gives it a claimed
// but blank owner.
std::unique_ptr<Project> project(const QString &name, std::optional<QString> userId = std::nullopt,
                                 const QString &folder = {})
{
    auto made = std::make_unique<Project>(name, folder, std::nullopt, QString());
    made->setUserId(std::move(userId));
    return made;
}

// Reduces projects to their names in list order, so each expectation checks the order as well as
// which projects are present.
QStringList names(const QList<Project *> &projects)
{
    QStringList list;
    for (const Project *p : projects)
        list << p->name();
    return list;
}

} // namespace

TEST(ProjectListRulesTest, VisibleProjectsFollowTheSignedInUser)
{
    const auto mine = project(QStringLiteral("mine"), QStringLiteral("user_ada"));
    const auto unclaimed = project(QStringLiteral("unclaimed"));
    const auto theirs = project(QStringLiteral("theirs"), QStringLiteral("user_bob"));
    // An empty user id is not the same as no user id: the cases expect this project to show only
    // when nobody is signed in.
    const auto blank = project(QStringLiteral("blank"), QString());
    const QList<Project *> all{mine.get(), unclaimed.get(), theirs.get(), blank.get()};

    const struct {
        const char *name;
        std::optional<QString> user;
        QStringList visible;
    } cases[] = {
        {"nobody signed in sees everything", std::nullopt, {"mine", "unclaimed", "theirs", "blank"}},
        {"the owner sees theirs and the unclaimed; an empty owner is somebody's",
         QStringLiteral("user_ada"),
         {"mine", "unclaimed"}},
        {"another user", QStringLiteral("user_bob"), {"unclaimed", "theirs"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(visibleProjects(all, c.user)), c.visible);
    }
}

TEST(ProjectListRulesTest, TheSidebarSortsPlainlyWhereTheProjectManagerSortsLikeAFileBrowser)
{
    // An in-memory container keeps the test off disk. The manager is pointed at the container's
    // main context, and the projects are then inserted into that context.
    const auto container = ModelContainer::openInMemory();
    ProjectManager manager;
    manager.setModelContext(container->mainContext());
    // The names mix letter case, runs of digits, an accented letter and a duplicate "a2", so that
    // plain ordering and file-browser ordering give different results.
    for (const char *name : {"b", "a10", "B", "a2", "\u00c9mile", "Zeta", "a2"})
        container->mainContext()->insert(new Project(QString::fromUtf8(name), QString(), std::nullopt, QString()));

    QList<Project *> sidebar = manager.allProjects();
    // sortForSidebar sorts this copy in place; later calls to allProjects return a list in the
    // manager's own order, which differs.
    sortForSidebar(sidebar);
    // Upper case before lower case, digits compared one by one, accented letters after ASCII; equal names both stay.
    EXPECT_EQ(names(sidebar), (QStringList{"B", "Zeta", "a10", "a2", "a2", "b", QString::fromUtf8("\u00c9mile")}));
    EXPECT_NE(names(sidebar), names(manager.allProjects()));
    // The manager's order puts "a2" first, ahead of "a10" and "B", whereas the plain order puts
    // "B" first.
    EXPECT_EQ(names(manager.allProjects()).first(), QStringLiteral("a2"));
}

TEST(ProjectListRulesTest, TheSelectionIsDroppedOnlyWhenItsProjectIsNoLongerVisible)
{
    // Only kept is in the visible list; hidden exists but belongs to another user, so its id must
    // be treated as no longer listed.
    const auto kept = project(QStringLiteral("kept"));
    const auto hidden = project(QStringLiteral("hidden"), QStringLiteral("user_bob"));
    const QList<Project *> visible{kept.get()};

    const struct {
        const char *name;
        std::optional<SidebarItem> selection;
        std::optional<SidebarItem> expected;
    } cases[] = {
        {"nothing selected", std::nullopt, std::nullopt},
        {"the settings are never cleared", SidebarItem::settings(), SidebarItem::settings()},
        {"a project still listed stays", SidebarItem::project(kept->id()), SidebarItem::project(kept->id())},
        {"a removed project is cleared", SidebarItem::project(QUuid::createUuid()), std::nullopt},
        {"a project of another user is cleared", SidebarItem::project(hidden->id()), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A project selection is returned unchanged while its id is still in the visible list and
        // becomes nullopt otherwise; a settings selection passes through whatever the list holds.
        EXPECT_EQ(validatedSelection(c.selection, visible), c.expected);
    }
}

TEST(ProjectListRulesTest, AFolderCannotBecomeASecondProjectNorOverlapOne)
{
    // The folders exist on disk so that paths can be resolved. "Albums" shares a prefix with
    // "Album" without being inside it, and "Album/Mixes" is nested inside it.
    QTemporaryDir dir;
    const QString base = dir.path();
    for (const char *folder : {"Album", "Album/Mixes", "Albums", "Other", "Score"})
        ASSERT_TRUE(QDir().mkpath(base + QLatin1Char('/') + QLatin1String(folder)));
    // A symbolic link to Album checks that folders are compared after the link is resolved, not as
    // written text.
    ASSERT_TRUE(QFile::link(base + QStringLiteral("/Album"), base + QStringLiteral("/AlbumLink")));
    const auto album = project(QStringLiteral("Album"), std::nullopt, base + QStringLiteral("/Album"));
    const auto score = project(QStringLiteral("Score"), std::nullopt, base + QStringLiteral("/Score"));
    const QList<Project *> projects{album.get(), score.get()};

    // The base folder contains both projects, and the expected message names Album, the first of
    // the two in the list.
    const struct {
        const char *name;
        QString folder;
        std::optional<QString> conflict;
    } cases[] = {
        {"the same folder", base + QStringLiteral("/Album"),
         QStringLiteral("This folder is already the project \"Album\".")},
        {"the same folder written differently", base + QStringLiteral("/Other/../Album/"),
         QStringLiteral("This folder is already the project \"Album\".")},
        {"the same folder through a link", base + QStringLiteral("/AlbumLink"),
         QStringLiteral("This folder is already the project \"Album\".")},
        {"inside a project", base + QStringLiteral("/Album/Mixes"),
         QStringLiteral("This folder is inside the project \"Album\".")},
        {"around a project", base, QStringLiteral("This folder contains the project \"Album\".")},
        {"a sibling whose name starts alike", base + QStringLiteral("/Albums"), std::nullopt},
        {"an unrelated folder", base + QStringLiteral("/Other"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects either the exact message shown to the user or nullopt for a folder
        // that may become a project.
        EXPECT_EQ(folderConflict(c.folder, projects), c.conflict);
    }
}
