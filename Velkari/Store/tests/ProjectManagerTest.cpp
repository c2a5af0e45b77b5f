/*
 * Drives ProjectManager against a real store file in a fresh folder under the home directory. It
 * covers listing and filtering projects, creating, joining and relinking them, folder names built
 * from invitations, rollback after failed saves, folder counts taken on worker threads, and
 * bookmark resolution for projects and the default sync folder. Each test opens its own
 * ModelContainer, wires the manager to its main context, and clears the default-sync-folder
 * setting before and after. RawStore reads the same file directly, so tests can check what was
 * written rather than what the context holds. drainEvents and waitUntil let queued or worker
 * results arrive before the assertions run.
 */
#include "ProjectManager.h"
#include "AppConfig.h"
#include "Collaborator.h"
#include "FolderBookmark.h"
#include "ModelContext.h"
#include "Project.h"
#include "StoreErrors.h"
#include "StoreTestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace velkari;
using velkari::testing::drainEvents;
using velkari::testing::RawStore;
using velkari::testing::waitUntil;
using velkari::testing::writeFile;

namespace {

class ProjectManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Id128 renders the UUID as 32 hex digits without braces or dashes, so each test gets its
        // own folder under the home directory.
        base = QDir::homePath() + QStringLiteral("/pm-") + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(QDir().mkpath(base));
        storePath = base + QStringLiteral("/store/Velkari.store");
        container = ModelContainer::open(storePath);
        manager.setModelContext(container->mainContext());
        // Clears a default sync folder chosen by an earlier test, so every test starts from the
        // Downloads fallback.
        QSettings().remove(QLatin1String(ProjectManager::defaultSyncFolderKey));
    }
    void TearDown() override
    {
        // The manager is unwired before the container goes, so it never points at a context that
        // has been destroyed.
        manager.setModelContext(nullptr);
        container.reset();
        QSettings().remove(QLatin1String(ProjectManager::defaultSyncFolderKey));
        // Removes everything written under base. Folders made in the real Downloads location lie
        // outside it.
        QDir(base).removeRecursively();
    }

    QString path(const QString &relative) const { return base + QLatin1Char('/') + relative; }
    QUrl url(const QString &relative) const { return QUrl::fromLocalFile(path(relative)); }
    ModelContext *context() const { return container->mainContext(); }

    // Inserts straight into the context, bypassing the manager, without saving and without
    // creating the folder. This lets tests set user and room IDs that the creators would not
    // choose.
    Project *addProject(const QString &name, const std::optional<QString> &userId = std::nullopt,
                        const std::optional<QString> &roomID = std::nullopt)
    {
        auto *project = new Project(name, path(name), std::nullopt, QString(), roomID);
        project->setUserId(userId);
        context()->insert(project);
        return project;
    }

    static QStringList names(const QList<Project *> &projects)
    {
        QStringList list;
        for (Project *project : projects)
            list << project->name();
        return list;
    }

    QString base;
    QString storePath;
    // Declared before manager, so the manager is destroyed first. TearDown has already unwired it
    // in any case.
    std::unique_ptr<ModelContainer> container;
    ProjectManager manager;
};

} // namespace

TEST_F(ProjectManagerTest, WithoutAStoreReadsAreEmptyAndCreatorsThrow)
{
    // A second manager with no context must ignore the fixture's store completely, even though
    // that store now holds a project.
    ProjectManager unwired;
    addProject(QStringLiteral("a"));
    EXPECT_TRUE(unwired.projects().isEmpty());
    EXPECT_TRUE(unwired.allProjects().isEmpty());
    EXPECT_EQ(unwired.fetchProject(context()->projects().first()->id()), nullptr);

    QDir().mkpath(path(QStringLiteral("folder")));
    // Each creator must throw noContext before touching the disk, which the existence checks after
    // the loop confirm.
    const std::function<void()> creators[] = {
        [&] { unwired.createProject(url(QStringLiteral("folder"))); },
        [&] { unwired.createNewProject(QStringLiteral("n"), url(QStringLiteral("new"))); },
        [&] { unwired.joinProjectInFolder(QStringLiteral("room"), QStringLiteral("n"), url(QStringLiteral("j"))); },
        [&] { unwired.joinProject(QStringLiteral("room"), QStringLiteral("n")); },
    };
    for (const auto &create : creators) {
        try {
            create();
            ADD_FAILURE() << "no error without a store";
        } catch (const ProjectManagerError &error) {
            // Errors compare and hash by their kind, so a freshly built noContext error equals the
            // thrown one.
            EXPECT_EQ(error, ProjectManagerError(ProjectManagerError::noContext));
            EXPECT_EQ(error.description(), QStringLiteral("Project manager not configured"));
            EXPECT_EQ(qHash(error), qHash(ProjectManagerError(ProjectManagerError::noContext)));
        }
    }
    // Nothing was done before the error.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("new"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("j"))));

    // Relinking works without a store.
    Project loose(QStringLiteral("loose"), path(QStringLiteral("nowhere")), std::nullopt, QString());
    writeFile(path(QStringLiteral("folder/a.txt")), "abc");
    // Relinking updates the project in memory and counts the folder on a worker, so the count is
    // polled. "abc" is three bytes.
    unwired.relinkProject(&loose, url(QStringLiteral("folder")));
    EXPECT_EQ(loose.folderPath(), path(QStringLiteral("folder")));
    ASSERT_TRUE(waitUntil([&] { return loose.fileCount() == 1; }));
    EXPECT_EQ(loose.totalSizeBytes(), 3);
}

TEST_F(ProjectManagerTest, ObservableFieldsNotifyOnlyOnChange)
{
    QSignalSpy contexts(&manager, &ProjectManager::modelContextChanged);
    QSignalSpy users(&manager, &ProjectManager::currentUserIdChanged);
    // SetUp already wired this same context, so setting it again is no change. The user ID goes
    // from absent to "user_1", stays the same, then returns to absent: two changes.
    manager.setModelContext(context());
    manager.setCurrentUserId(QStringLiteral("user_1"));
    manager.setCurrentUserId(QStringLiteral("user_1"));
    manager.setCurrentUserId(std::nullopt);
    EXPECT_EQ(contexts.count(), 0);
    EXPECT_EQ(users.count(), 2);
}

TEST_F(ProjectManagerTest, ListsSortLikeAFileBrowser)
{
    // Each row lists names in insertion order and the order allProjects must return. Numbers
    // compare by value ("Site 2" before "Site 10", "v1.9" before "v1.10"). Case is ignored
    // ("alpha" before "Beta"). A longer name follows its prefix, and an accented initial sorts
    // with its base letter.
    const struct {
        QStringList stored;
        QStringList sorted;
    } cases[] = {
        {{"Site 10", "Site 2", "Site 1"}, {"Site 1", "Site 2", "Site 10"}},
        {{"Beta", "alpha", "Gamma", "beta 2"}, {"alpha", "Beta", "beta 2", "Gamma"}},
        {{"v1.10", "v1.9", "V1.2"}, {"V1.2", "v1.9", "v1.10"}},
        {{"zeta", "Émile", "apple"}, {"apple", "Émile", "zeta"}},
    };
    for (const auto &c : cases) {
        // Empties out the previous row's projects so each row sorts only its own names.
        for (Project *project : context()->projects())
            context()->remove(project);
        for (const QString &name : c.stored)
            addProject(name);
        EXPECT_EQ(names(manager.allProjects()), c.sorted) << c.stored.join(QLatin1Char(',')).toStdString();
    }
}

TEST_F(ProjectManagerTest, ProjectsShowsTheUsersOwnAndUnclaimedOnes)
{
    addProject(QStringLiteral("mine"), QStringLiteral("user_1"));
    addProject(QStringLiteral("theirs"), QStringLiteral("user_2"));
    addProject(QStringLiteral("unclaimed"));
    // Filtering keeps the projects claimed by the current user plus the unclaimed ones, and with
    // nobody signed in every project shows. allProjects ignores the filter and stays at three.
    const struct {
        std::optional<QString> user;
        QStringList visible;
    } cases[] = {
        {std::nullopt, {"mine", "theirs", "unclaimed"}},
        {QStringLiteral("user_1"), {"mine", "unclaimed"}},
        {QStringLiteral("user_2"), {"theirs", "unclaimed"}},
        {QStringLiteral("user_3"), {"unclaimed"}},
    };
    for (const auto &c : cases) {
        manager.setCurrentUserId(c.user);
        EXPECT_EQ(names(manager.projects()), c.visible) << c.user.value_or(QStringLiteral("<nobody>")).toStdString();
        EXPECT_EQ(manager.allProjects().size(), 3);
    }

    // allProjects is sorted, so its first entry is "mine".
    Project *mine = manager.allProjects().first();
    EXPECT_EQ(manager.fetchProject(mine->id()), mine);
    EXPECT_EQ(manager.fetchProject(QUuid::createUuid()), nullptr);
}

TEST_F(ProjectManagerTest, TheVisibleListAndTheStoreAnnounceWhatChangesThem)
{
    // Spies on the manager's list signal and on the context's insert and remove signals for
    // projects and collaborators.
    QSignalSpy listChanged(&manager, &ProjectManager::projectsChanged);
    QSignalSpy inserted(context(), &ModelContext::projectInserted);
    QSignalSpy removed(context(), &ModelContext::projectRemoved);
    QSignalSpy collaboratorInserted(context(), &ModelContext::collaboratorInserted);
    QSignalSpy collaboratorRemoved(context(), &ModelContext::collaboratorRemoved);

    Project *film = addProject(QStringLiteral("Film"));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.first().first().value<Project *>(), film);
    auto *dana = new Collaborator(QStringLiteral("Dana"), std::nullopt);
    // Appending to a project already in the context inserts the collaborator into the context as
    // well.
    film->appendCollaborator(dana);
    EXPECT_EQ(collaboratorInserted.count(), 1);

    // Each of these can change what `projects()` answers.
    const struct {
        const char *name;
        std::function<void()> change;
    } changes[] = {
        {"insert", [&] { addProject(QStringLiteral("Album")); }},
        {"rename", [&] { film->setName(QStringLiteral("Film (final)")); }},
        {"new owner", [&] { film->setUserId(QStringLiteral("user_b")); }},
        {"sign-in", [&] { manager.setCurrentUserId(QStringLiteral("user_a")); }},
        {"remove", [&] { context()->remove(film); }},
    };
    // Each change must emit projectsChanged at least once, and more than one emission is allowed.
    // The changes run in order, so "remove" deletes the renamed, reassigned film.
    for (const auto &c : changes) {
        listChanged.clear();
        c.change();
        EXPECT_GE(listChanged.count(), 1) << c.name;
    }
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(collaboratorRemoved.count(), 1) << "the cascade announces the collaborators it takes";
    EXPECT_EQ(collaboratorRemoved.first().first().value<Collaborator *>(), dana);

    // A field that neither sorts nor filters is not a change of the list.
    Project *album = manager.projects().first();
    listChanged.clear();
    // The file count and the pin neither sort nor filter the list, so changing them must not emit.
    album->setFileCount(12);
    album->setIsPinned(true);
    EXPECT_EQ(listChanged.count(), 0);
}

TEST_F(ProjectManagerTest, CreateProjectFromAFolder)
{
    // The node_modules contents must be skipped: two files of 5 and 1000 bytes give a count of 2
    // and 1005 bytes.
    writeFile(path(QStringLiteral("Thesis/chapter1.md")), "hello");
    writeFile(path(QStringLiteral("Thesis/figures/plot.png")), QByteArray(1000, 'p'));
    writeFile(path(QStringLiteral("Thesis/node_modules/x.js")), "ignored");
    manager.setCurrentUserId(QStringLiteral("user_1"));

    // The name comes from the folder's last component. The project is claimed as owner by the
    // current user and uses the configured default server.
    Project *project = manager.createProject(url(QStringLiteral("Thesis")));
    EXPECT_EQ(project->name(), QStringLiteral("Thesis"));
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("Thesis")));
    EXPECT_EQ(project->role(), QStringLiteral("owner"));
    EXPECT_EQ(project->userId(), QStringLiteral("user_1"));
    EXPECT_EQ(project->serverURL(), AppConfig::current().defaultServerURL());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^project-[0-9a-f]{8}$")).match(project->roomID()).hasMatch());
    // The static walk must agree with what createProject stored.
    const auto scanned = ProjectManager::walkFolder(path(QStringLiteral("Thesis")));
    EXPECT_EQ(project->fileCount(), scanned.fileCount);
    EXPECT_EQ(project->fileCount(), 2);
    EXPECT_EQ(project->totalSizeBytes(), 1005);
    ASSERT_TRUE(project->bookmarkData().has_value());
    EXPECT_EQ(FolderBookmark::resolve(*project->bookmarkData())->path, path(QStringLiteral("Thesis")));

    // createProject saves at once: nothing is pending in the context, and the raw row already
    // holds the count.
    EXPECT_FALSE(context()->hasChanges());
    RawStore raw(storePath);
    EXPECT_EQ(raw.value(QStringLiteral("SELECT fileCount FROM Project")).toLongLong(), 2);

    // A missing folder is the file system's error, and nothing is stored.
    EXPECT_THROW(manager.createProject(url(QStringLiteral("Missing"))), FileSystemError);
    // The failed call leaves only the first project.
    EXPECT_EQ(context()->projects().size(), 1);
}

TEST_F(ProjectManagerTest, CreateNewProjectKeepsTheGivenNameAndZeroCounts)
{
    writeFile(path(QStringLiteral("already/there.txt")), "data");
    // Missing intermediate folders are created. The given name is kept instead of the folder's,
    // and with no signed-in user the project stays unclaimed.
    Project *fresh = manager.createNewProject(QStringLiteral("Novel"), url(QStringLiteral("deep/new/folder")));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("deep/new/folder"))).isDir());
    EXPECT_EQ(fresh->name(), QStringLiteral("Novel"));
    EXPECT_EQ(fresh->role(), QStringLiteral("owner"));
    EXPECT_FALSE(fresh->userId().has_value());

    // An existing folder is accepted as it is and not scanned, so its file is not counted.
    Project *existing = manager.createNewProject(QStringLiteral("Other name"), url(QStringLiteral("already")));
    EXPECT_EQ(existing->fileCount(), 0);
    EXPECT_EQ(existing->folderPath(), path(QStringLiteral("already")));

    writeFile(path(QStringLiteral("a-file")));
    // A path that is a regular file is refused with FileSystemError, and the store still holds
    // just the two rows.
    EXPECT_THROW(manager.createNewProject(QStringLiteral("x"), url(QStringLiteral("a-file"))), FileSystemError);
    EXPECT_EQ(RawStore(storePath).count(QStringLiteral("Project")), 2);
}

TEST_F(ProjectManagerTest, JoinProjectMakesItsFolderUnderTheDefaultFolder)
{
    manager.setCurrentUserId(QStringLiteral("user_9"));
    // Without a chosen default: the Downloads folder, created when missing.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    EXPECT_TRUE(downloads.startsWith(QDir::homePath()));
    EXPECT_EQ(manager.defaultSyncFolderURL(), QUrl::fromLocalFile(downloads));
    Project *joined = manager.joinProject(QStringLiteral("project-0000aaaa"), QStringLiteral("Shared Notes"));
    // The folder is named after the invitation's name. The project joins as a member, is claimed
    // by the current user and starts with zero counts.
    EXPECT_EQ(joined->folderPath(), downloads + QStringLiteral("/Shared Notes"));
    EXPECT_TRUE(QFileInfo(joined->folderPath()).isDir());
    EXPECT_EQ(joined->roomID(), QStringLiteral("project-0000aaaa"));
    EXPECT_EQ(joined->role(), QStringLiteral("member"));
    EXPECT_EQ(joined->userId(), QStringLiteral("user_9"));
    EXPECT_EQ(joined->fileCount(), 0);
    // This folder is in the real Downloads location, outside base, so it is removed here rather
    // than by TearDown.
    QDir(joined->folderPath()).removeRecursively();

    QDir().mkpath(path(QStringLiteral("Sync")));
    // Once a default folder is chosen, joins land in it instead of Downloads.
    manager.setDefaultSyncFolder(url(QStringLiteral("Sync")));
    Project *second = manager.joinProject(QStringLiteral("project-0000bbbb"), QStringLiteral("Site"));
    EXPECT_EQ(second->folderPath(), path(QStringLiteral("Sync/Site")));
    EXPECT_EQ(RawStore(storePath).count(QStringLiteral("Project")), 2);
}

TEST_F(ProjectManagerTest, HostileInviteNamesStayInsideTheDefaultFolder)
{
    const QString parent = path(QStringLiteral("Sync"));
    QDir().mkpath(parent);
    manager.setDefaultSyncFolder(QUrl::fromLocalFile(parent));
    const QString longName = QString::fromUtf8("\xc3\xa9").repeated(200); // 400 bytes of UTF-8

    // Rows map invitation names to folder names. Each slash becomes "-". Leading dots and spaces
    // are stripped. Control characters and NUL are dropped. A name left empty falls back to the
    // room ID. For example, "../../escape" becomes "..-..-escape" and then "-..-escape".
    const struct {
        QString name;
        QString folder;
    } cases[] = {
        {QStringLiteral("../../escape"), QStringLiteral("-..-escape")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("-etc-passwd")},
        {QStringLiteral(".."), QStringLiteral("room-3")},
        {QStringLiteral("."), QStringLiteral("room-4")},
        {QString(), QStringLiteral("room-5")},
        {QStringLiteral(".hidden"), QStringLiteral("hidden")},
        {QStringLiteral("two\nlines\t\x01"), QStringLiteral("twolines")},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("byte"), QStringLiteral("nulbyte")},
        {QStringLiteral("  . ./x"), QStringLiteral("-x")},
        {longName, QString::fromUtf8("\xc3\xa9").repeated(127)},
    };
    // Room IDs count from 1 so the fallbacks are predictable: ".." is the third row and gets
    // "room-3".
    int room = 1;
    for (const auto &c : cases) {
        const QString roomID = QStringLiteral("room-%1").arg(room++);
        Project *project = manager.joinProject(roomID, c.name);
        EXPECT_EQ(project->name(), c.name);
        EXPECT_EQ(project->folderPath(), parent + QLatin1Char('/') + c.folder) << c.name.toStdString();
        // The folder's canonical parent must be the default folder itself, so no name climbs out
        // of it.
        EXPECT_EQ(QFileInfo(project->folderPath()).canonicalPath(), QFileInfo(parent).canonicalFilePath());
        // Folder names must fit in 255 bytes of UTF-8. The long name's two-byte characters are cut
        // at 127, which is 254 bytes, rather than splitting a character.
        EXPECT_LE(QFileInfo(project->folderPath()).fileName().toUtf8().size(), 255);
    }
    // The second argument is the fallback and is cleaned the same way. The control character
    // cleans to nothing, so "../x" is used and becomes "-x". When both clean to nothing, the
    // result is "Project".
    EXPECT_EQ(ProjectManager::safeFolderName(QStringLiteral("///"), QStringLiteral("../..")), QStringLiteral("---"));
    EXPECT_EQ(ProjectManager::safeFolderName(QStringLiteral("\x01"), QStringLiteral("../x")), QStringLiteral("-x"));
    EXPECT_EQ(ProjectManager::safeFolderName(QStringLiteral("..."), QStringLiteral("..")), QStringLiteral("Project"));
    // "../../escape" must not have created a folder next to Sync.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("escape"))));

    // A name that leads through a symbolic link out of the default folder is never followed.
    QDir().mkpath(path(QStringLiteral("Outside")));
    // Trap is a symbolic link inside Sync that points at Outside. Joining "Trap" must therefore
    // get a real folder "Trap 2" and leave Outside empty.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("Outside")), parent + QStringLiteral("/Trap")));
    Project *trap = manager.joinProject(QStringLiteral("room-trap"), QStringLiteral("Trap"));
    EXPECT_EQ(trap->folderPath(), parent + QStringLiteral("/Trap 2"));
    EXPECT_TRUE(QFileInfo(trap->folderPath()).isDir());
    EXPECT_FALSE(QFileInfo(trap->folderPath()).isSymLink());
    EXPECT_TRUE(QDir(path(QStringLiteral("Outside"))).isEmpty());
}

TEST_F(ProjectManagerTest, JoinNeverAdoptsAFolderThatIsAlreadyThere)
{
    const QString parent = path(QStringLiteral("Sync"));
    QDir().mkpath(parent);
    manager.setDefaultSyncFolder(QUrl::fromLocalFile(parent));
    // The user's own folder, and an invitation that happens to carry its name.
    writeFile(parent + QStringLiteral("/Documents/taxes.pdf"), "private");
    // "Documents" holds a private file and "Documents 2" is a file, so both names are taken.
    writeFile(parent + QStringLiteral("/Documents 2"), "a file, not a folder");
    const QString longName = QStringLiteral("n").repeated(255);
    QDir().mkpath(parent + QLatin1Char('/') + longName);

    // Rows run in order and each takes the next free number, so the first "Documents" gets 3 and
    // the second gets 4. The 255-byte name has no room for " 2", so it is cut to 253 characters
    // first and the result stays within 255 bytes.
    const struct {
        const char *room;
        QString name;
        QString folder;
    } cases[] = {
        {"room-a", QStringLiteral("Documents"), QStringLiteral("Documents 3")},
        // Two rooms with the same name get a folder each.
        {"room-b", QStringLiteral("Documents"), QStringLiteral("Documents 4")},
        {"room-c", QStringLiteral("Fresh"), QStringLiteral("Fresh")},
        {"room-d", QStringLiteral("Fresh"), QStringLiteral("Fresh 2")},
        {"room-e", longName, QStringLiteral("n").repeated(253) + QStringLiteral(" 2")},
    };
    for (const auto &c : cases) {
        Project *project = manager.joinProject(QString::fromLatin1(c.room), c.name);
        EXPECT_EQ(project->folderPath(), parent + QLatin1Char('/') + c.folder) << c.room;
        EXPECT_EQ(project->name(), c.name);
        // Every join gets a new, empty folder.
        EXPECT_TRUE(QDir(project->folderPath()).isEmpty()) << c.room;
    }
    EXPECT_EQ(QDir(parent + QStringLiteral("/Documents")).entryList(QDir::Files), QStringList{"taxes.pdf"});
    EXPECT_TRUE(QFileInfo(parent + QStringLiteral("/Documents 2")).isFile());

    // Joining a room again reuses its project and folder.
    EXPECT_EQ(manager.joinProject(QStringLiteral("room-c"), QStringLiteral("Fresh"))->folderPath(),
              parent + QStringLiteral("/Fresh"));
}

TEST_F(ProjectManagerTest, JoinsReuseTheProjectOfTheRoom)
{
    QDir().mkpath(path(QStringLiteral("Original")));
    manager.setCurrentUserId(QStringLiteral("owner_1"));
    Project *project = manager.createProject(url(QStringLiteral("Original")));
    const QString roomID = project->roomID();
    const QDateTime updatedAt = project->updatedAt();

    // Another user joins on this machine: the same record, claimed, name and role kept.
    manager.setCurrentUserId(QStringLiteral("user_2"));
    Project *joined = manager.joinProject(roomID, QStringLiteral("Another Name"));
    EXPECT_EQ(joined, project);
    EXPECT_EQ(project->userId(), QStringLiteral("user_2"));
    EXPECT_EQ(project->name(), QStringLiteral("Original"));
    EXPECT_EQ(project->role(), QStringLiteral("owner"));
    // updatedAt must not move backwards. Together with the raw reads, this shows the claim was
    // saved at once.
    EXPECT_GE(project->updatedAt(), updatedAt);
    EXPECT_FALSE(context()->hasChanges());
    RawStore raw(storePath);
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 1);
    EXPECT_EQ(raw.value(QStringLiteral("SELECT userId FROM Project")).toString(), QStringLiteral("user_2"));

    // The folder was renamed: the join follows it.
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("Original")), path(QStringLiteral("Renamed"))));
    // The stored bookmark finds the renamed folder, and folderPath is updated to match.
    EXPECT_EQ(manager.joinProject(roomID, QStringLiteral("x")), project);
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("Renamed")));

    // The folder is gone: made again where the project says it is.
    ASSERT_TRUE(QDir(path(QStringLiteral("Renamed"))).removeRecursively());
    // With the folder gone, the stored path is created again and the bookmark is renewed to point
    // at it.
    EXPECT_EQ(manager.joinProject(roomID, QStringLiteral("x")), project);
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("Renamed"))).isDir());
    EXPECT_EQ(FolderBookmark::resolve(*project->bookmarkData())->path, path(QStringLiteral("Renamed")));

    // Joining into a chosen folder moves the project there.
    Project *moved = manager.joinProjectInFolder(roomID, QStringLiteral("x"), url(QStringLiteral("Chosen")));
    EXPECT_EQ(moved, project);
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("Chosen")));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("Chosen"))).isDir());
    EXPECT_EQ(FolderBookmark::resolve(*project->bookmarkData())->path, path(QStringLiteral("Chosen")));
    // Still one row: the move updates the existing record instead of adding one.
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 1);
    EXPECT_EQ(raw.value(QStringLiteral("SELECT folderPath FROM Project")).toString(), path(QStringLiteral("Chosen")));

    // A new room in a chosen folder is a new member project.
    Project *other = manager.joinProjectInFolder(QStringLiteral("room-new"), QStringLiteral("New"),
                                                 url(QStringLiteral("Elsewhere/New")));
    EXPECT_NE(other, project);
    EXPECT_EQ(other->role(), QStringLiteral("member"));
    EXPECT_EQ(other->name(), QStringLiteral("New"));
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 2);
}

TEST_F(ProjectManagerTest, JoinReusesTheProjectWhoseNameSortsFirst)
{
    // Two projects share a room. The lookup takes the one whose name sorts first, ignoring case,
    // so "Alpha" wins over "beta" even though beta was inserted first.
    addProject(QStringLiteral("beta"), QStringLiteral("u"), QStringLiteral("shared-room"));
    Project *alpha = addProject(QStringLiteral("Alpha"), QStringLiteral("u"), QStringLiteral("shared-room"));
    QDir().mkpath(path(QStringLiteral("Alpha")));
    manager.setCurrentUserId(QStringLiteral("u"));
    EXPECT_EQ(
        manager.joinProjectInFolder(QStringLiteral("shared-room"), QStringLiteral("n"), url(QStringLiteral("Alpha"))),
        alpha);
}

TEST_F(ProjectManagerTest, UnchangedReuseWithoutABookmarkSavesNothing)
{
    // A folder path that exists but cannot be opened: a dangling symbolic link.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("gone")), path(QStringLiteral("Dangling"))));
    // The project's folder is set to the dangling link and saved, so the join below asks for
    // exactly the folder the project already has.
    Project *project = addProject(QStringLiteral("Dangling"), QStringLiteral("u"), QStringLiteral("room-d"));
    project->setFolderPath(path(QStringLiteral("Dangling")));
    context()->save();
    const QDateTime updatedAt = project->updatedAt();
    // The same user as the stored claim, so the claim does not change either.
    manager.setCurrentUserId(QStringLiteral("u"));

    EXPECT_EQ(
        manager.joinProjectInFolder(QStringLiteral("room-d"), QStringLiteral("n"), url(QStringLiteral("Dangling"))),
        project);
    // With folder and user unchanged and no bookmark obtainable, nothing is written: updatedAt
    // stays and no bookmark appears.
    EXPECT_EQ(project->updatedAt(), updatedAt);
    EXPECT_FALSE(project->bookmarkData().has_value());
    EXPECT_FALSE(context()->hasChanges());
}

TEST_F(ProjectManagerTest, ReuseIntoAFolderThatCannotBeBookmarkedLeavesTheProjectAsItWas)
{
    QDir().mkpath(path(QStringLiteral("Original")));
    manager.setCurrentUserId(QStringLiteral("user_1"));
    Project *project = manager.createProject(url(QStringLiteral("Original")));
    const std::optional<QByteArray> bookmark = project->bookmarkData();
    // "Dangling" points at a path that does not exist, so it cannot be bookmarked.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("gone")), path(QStringLiteral("Dangling"))));

    manager.setCurrentUserId(QStringLiteral("user_2"));
    // The failure must leave the project as it was: folder, bookmark and claim all stay.
    EXPECT_THROW(manager.joinProjectInFolder(project->roomID(), QStringLiteral("n"), url(QStringLiteral("Dangling"))),
                 FileSystemError);
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("Original")));
    EXPECT_EQ(project->bookmarkData(), bookmark);
    EXPECT_EQ(project->userId(), QStringLiteral("user_1"));

    // Lets queued work run first, so the raw read would see anything the failed call saved later.
    drainEvents();
    RawStore raw(storePath);
    EXPECT_EQ(raw.value(QStringLiteral("SELECT folderPath FROM Project")).toString(), path(QStringLiteral("Original")));
    EXPECT_EQ(raw.value(QStringLiteral("SELECT userId FROM Project")).toString(), QStringLiteral("user_1"));

    // Relinking to such a folder fails the same way.
    EXPECT_THROW(manager.relinkProject(project, url(QStringLiteral("Dangling"))), FileSystemError);
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("Original")));
    EXPECT_EQ(project->bookmarkData(), bookmark);
}

TEST_F(ProjectManagerTest, AFailedSaveLeavesNothingForTheAutomaticSave)
{
    QDir().mkpath(path(QStringLiteral("Folder")));
    RawStore raw(storePath);
    ASSERT_TRUE(raw.rejectWrites(QStringLiteral("Project")));

    // rejectWrites makes every write to the Project table fail. Each creator then throws
    // StoreError and must leave neither a project nor a pending change behind.
    EXPECT_THROW(manager.createProject(url(QStringLiteral("Folder"))), StoreError);
    EXPECT_THROW(manager.joinProject(QStringLiteral("room-1"), QStringLiteral("Joined")), StoreError);
    EXPECT_THROW(manager.createNewProject(QStringLiteral("New"), url(QStringLiteral("New"))), StoreError);
    EXPECT_TRUE(context()->projects().isEmpty());
    EXPECT_FALSE(context()->hasChanges());

    // The disk recovers; a retry makes exactly one project per room, and nothing stale follows.
    ASSERT_TRUE(raw.acceptWrites(QStringLiteral("Project")));
    // Events are drained once writes are allowed again, so any save still queued would run now.
    // The table must stay empty.
    drainEvents();
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 0);
    // The failed join took its empty folder away again, so the retry gets the plain name.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    EXPECT_FALSE(QFileInfo::exists(downloads + QStringLiteral("/Joined")));
    // currentUserId is still unset here, so joined starts unclaimed.
    Project *joined = manager.joinProject(QStringLiteral("room-1"), QStringLiteral("Joined"));
    EXPECT_EQ(joined->folderPath(), downloads + QStringLiteral("/Joined"));
    drainEvents();
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 1);

    // A reused project whose save fails goes back to what it was.
    manager.setCurrentUserId(QStringLiteral("user_5"));
    ASSERT_TRUE(raw.rejectWrites(QStringLiteral("Project")));
    // The failed claim by user_5 is undone in memory and never reaches the row.
    EXPECT_THROW(manager.joinProject(QStringLiteral("room-1"), QStringLiteral("Joined")), StoreError);
    EXPECT_FALSE(joined->userId().has_value());
    ASSERT_TRUE(raw.acceptWrites(QStringLiteral("Project")));
    drainEvents();
    EXPECT_TRUE(raw.value(QStringLiteral("SELECT userId FROM Project")).isNull());
}

TEST_F(ProjectManagerTest, RelinkAndRefreshStats)
{
    writeFile(path(QStringLiteral("Old/a.txt")), "a");
    Project *project = manager.createProject(url(QStringLiteral("Old")));
    writeFile(path(QStringLiteral("New/b.txt")), "bb");
    writeFile(path(QStringLiteral("New/c.txt")), "ccc");

    // The trailing slash in the URL is dropped from the stored path.
    manager.relinkProject(project, url(QStringLiteral("New/")));
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("New")));
    EXPECT_EQ(FolderBookmark::resolve(*project->bookmarkData())->path, path(QStringLiteral("New")));
    // The new folder is counted on a worker.
    ASSERT_TRUE(waitUntil([&] { return project->fileCount() == 2; }));
    // "bb" and "ccc" make 5 bytes.
    EXPECT_EQ(project->totalSizeBytes(), 5);
    // The worker's result is saved as well, leaving nothing pending.
    EXPECT_FALSE(context()->hasChanges());

    // A folder that cannot be listed changes nothing.
    ASSERT_TRUE(QDir(path(QStringLiteral("New"))).removeRecursively());
    const QDateTime updatedAt = project->updatedAt();
    // The listing fails, so neither the counts nor updatedAt move.
    manager.refreshStats(project);
    EXPECT_EQ(project->fileCount(), 2);
    EXPECT_EQ(project->updatedAt(), updatedAt);
}

// Folders are counted on workers, and a count may finish after a later one: only the latest relink's counts stay,
// and a project removed meanwhile is left alone.
TEST_F(ProjectManagerTest, ACountOvertakenByALaterRelinkOrARemovalIsDropped)
{
    // "Start" holds 10 bytes, "Slow" 1 byte, and "Quick" 5 bytes in two files, so a final result
    // of 2 files and 5 bytes can only come from Quick.
    writeFile(path(QStringLiteral("Start/a.txt")), "0123456789");
    writeFile(path(QStringLiteral("Slow/a.txt")), "a");
    writeFile(path(QStringLiteral("Quick/b.txt")), "bb");
    writeFile(path(QStringLiteral("Quick/c.txt")), "ccc");
    Project *project = manager.createProject(url(QStringLiteral("Start")));
    // A second project on the same folder, used only for the removal case.
    Project *removed = manager.createProject(url(QStringLiteral("Start")));
    const QUuid removedID = removed->id();

    // The walk of "Slow" waits until the test lets it go.
    QSemaphore slowMayFinish;
    // Atomic because workers increment it while the main thread polls it.
    std::atomic<int> walks = 0;
    // relinkWalk is the hook the manager calls to count a relinked folder. This one blocks every
    // walk of Slow until the semaphore is released.
    manager.relinkWalk = [&](const QString &root) {
        if (root == path(QStringLiteral("Slow")))
            slowMayFinish.acquire();
        ++walks;
        return ProjectManager::walkFolder(root);
    };

    // Order matters: the first Slow walk blocks, Quick finishes, and a second Slow walk blocks for
    // the project that is removed below.
    manager.relinkProject(project, url(QStringLiteral("Slow")));
    manager.relinkProject(project, url(QStringLiteral("Quick")));
    manager.relinkProject(removed, url(QStringLiteral("Slow")));
    // Quick's result lands while both Slow walks are still held.
    ASSERT_TRUE(waitUntil([&] { return project->fileCount() == 2; }));
    EXPECT_EQ(project->totalSizeBytes(), 5);

    context()->remove(removed);
    context()->save();
    // Both blocked Slow walks are released after the removal is saved, so their results arrive
    // last.
    slowMayFinish.release(2);
    ASSERT_TRUE(waitUntil([&] { return walks == 3; }));
    // Waiting for the pool and then draining events makes sure the late results have been
    // delivered before checking that they were dropped.
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();
    EXPECT_EQ(project->fileCount(), 2) << "the earlier relink's count came last and must not win";
    EXPECT_EQ(project->totalSizeBytes(), 5);
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("Quick")));
    EXPECT_EQ(manager.fetchProject(removedID), nullptr);
    EXPECT_FALSE(context()->hasChanges()) << "nothing was written for the removed project";
}

TEST_F(ProjectManagerTest, ResolveBookmarkRenewsAStaleOne)
{
    Project *bare = addProject(QStringLiteral("bare"));
    context()->save();
    // A project without a bookmark resolves to nothing and changes nothing.
    EXPECT_FALSE(manager.resolveBookmark(bare).has_value());
    EXPECT_FALSE(context()->hasChanges());

    writeFile(path(QStringLiteral("Docs/a.txt")));
    Project *project = manager.createProject(url(QStringLiteral("Docs")));
    const QByteArray original = *project->bookmarkData();
    // Renaming makes the stored bookmark stale, so resolving must follow the folder and store a
    // fresh bookmark.
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("Docs")), path(QStringLiteral("Documents"))));

    const auto resolved = manager.resolveBookmark(project);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(plainPath(*resolved), path(QStringLiteral("Documents")));
    EXPECT_NE(*project->bookmarkData(), original);
    EXPECT_FALSE(FolderBookmark::resolve(*project->bookmarkData())->isStale);
    EXPECT_EQ(project->folderPath(), path(QStringLiteral("Docs"))); // the caller decides about the path
    // The renewed bookmark is saved at once.
    EXPECT_FALSE(context()->hasChanges());

    ASSERT_TRUE(QDir(path(QStringLiteral("Documents"))).removeRecursively());
    EXPECT_FALSE(manager.resolveBookmark(project).has_value());
}

TEST_F(ProjectManagerTest, DefaultSyncFolder)
{
    const QUrl downloads = QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    EXPECT_EQ(manager.defaultSyncFolderURL(), downloads);

    QDir().mkpath(path(QStringLiteral("Chosen")));
    manager.setDefaultSyncFolder(url(QStringLiteral("Chosen")));
    EXPECT_EQ(manager.defaultSyncFolderURL(), url(QStringLiteral("Chosen")));

    // A folder that cannot be bookmarked stores nothing.
    EXPECT_THROW(manager.setDefaultSyncFolder(url(QStringLiteral("Missing"))), FileSystemError);
    EXPECT_EQ(manager.defaultSyncFolderURL(), url(QStringLiteral("Chosen")));

    // Renamed: followed, and the remembered bookmark renewed.
    const QByteArray before = QSettings().value(QLatin1String(ProjectManager::defaultSyncFolderKey)).toByteArray();
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("Chosen")), path(QStringLiteral("Chosen2"))));
    // Reading the folder follows the rename and writes a renewed bookmark back into the settings.
    EXPECT_EQ(manager.defaultSyncFolderURL(), url(QStringLiteral("Chosen2")));
    const QByteArray after = QSettings().value(QLatin1String(ProjectManager::defaultSyncFolderKey)).toByteArray();
    EXPECT_NE(after, before);
    EXPECT_FALSE(FolderBookmark::resolve(after)->isStale);

    // Gone, or the key removed by the settings: Downloads again.
    ASSERT_TRUE(QDir(path(QStringLiteral("Chosen2"))).removeRecursively());
    EXPECT_EQ(manager.defaultSyncFolderURL(), downloads);
    QDir().mkpath(path(QStringLiteral("Again")));
    manager.setDefaultSyncFolder(url(QStringLiteral("Again")));
    QSettings().remove(QLatin1String(ProjectManager::defaultSyncFolderKey));
    EXPECT_EQ(manager.defaultSyncFolderURL(), downloads);
}
