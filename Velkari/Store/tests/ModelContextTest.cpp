/*
 * Tests the model container and its main context against a store file in a temporary folder.
 * Changes are saved on the next event-loop turn and on close, and deletes cascade from a project
 * to its collaborators in memory and on disk. The schema version and foreign keys are written to
 * the file. Unreadable or newer stores raise StoreError and are left untouched, an unfinished log
 * is discarded on open, and a failed save writes nothing but keeps its changes. RawStore opens the
 * same file over its own connection to check what reached disk.
 */
#include "ModelContext.h"
#include "Collaborator.h"
#include "Project.h"
#include "StoreErrors.h"
#include "StoreTestSupport.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velkari;
using velkari::testing::drainEvents;
using velkari::testing::RawStore;

namespace {

class ModelContextTest : public ::testing::Test
{
protected:
    // The data subfolder is not created by the tests, so the first open in a fresh temporary
    // folder has to make it.
    QString storePath() const { return dir.filePath(QStringLiteral("data/Velkari.store")); }
    std::unique_ptr<ModelContainer> open() { return ModelContainer::open(storePath()); }

    // Each project gets a folder under /tmp/ named after it, plus a fixed bookmark and server URL;
    // the bookmark bytes are checked after reopening.
    static Project *newProject(const QString &name)
    {
        return new Project(name, QStringLiteral("/tmp/") + name, QByteArray("bookmark"),
                           QStringLiteral("ws://127.0.0.1:8787"));
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(ModelContextTest, DefaultStoreLivesInTheAppDataFolder)
{
    EXPECT_TRUE(ModelContainer::defaultStorePath().startsWith(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/')));
    EXPECT_TRUE(ModelContainer::defaultStorePath().startsWith(QDir::homePath()));
}

TEST_F(ModelContextTest, ChangesReachTheDiskWithoutAnExplicitSave)
{
    QUuid id;
    // A UTC time with a millisecond part, compared exactly after the store is reopened.
    QDateTime synced = QDateTime::fromMSecsSinceEpoch(1790000000123, Qt::UTC);
    {
        auto container = open();
        ModelContext *context = container->mainContext();
        Project *project = newProject(QStringLiteral("Thesis"));
        id = project->id();
        project->setUserId(QStringLiteral("user_1"));
        project->setRole(QStringLiteral("owner"));
        context->insert(project);
        auto *ada = new Collaborator(QStringLiteral("Ada"), QStringLiteral("user_2"));
        auto *bob = new Collaborator(QStringLiteral("Bob"), std::nullopt);
        // Appended as Bob, then Ada; the reopened project must list them in that order, not by
        // name.
        project->appendCollaborator(bob);
        project->appendCollaborator(ada);
        // Appending to a project that is already inserted puts the collaborator in the same
        // context.
        EXPECT_EQ(ada->modelContext(), context);
        EXPECT_TRUE(context->hasChanges());

        drainEvents(); // the automatic save runs on the next turn of the event loop
        EXPECT_FALSE(context->hasChanges());
        RawStore raw(storePath());
        EXPECT_EQ(raw.count(QStringLiteral("Project")), 1);
        EXPECT_EQ(raw.count(QStringLiteral("Collaborator")), 2);

        // Several changes in one turn share one save.
        project->setLastSyncedAt(synced);
        project->setFileCount(42);
        ada->setIsConnected(true);
        project->setAutoSyncEnabled(false);
        drainEvents();
        // Only the file count is read back here; the other three changes are checked after the
        // reopen.
        EXPECT_EQ(raw.value(QStringLiteral("SELECT fileCount FROM Project")).toLongLong(), 42);

        // Pending changes are saved when the store closes, too.
        project->setTotalSizeBytes(4096);
        project->setLastLocalEditAt(synced.addSecs(5));
    }

    // A fresh container reads back everything set above from the file alone.
    auto container = open();
    ModelContext *context = container->mainContext();
    ASSERT_EQ(context->projects().size(), 1);
    Project *project = context->project(id);
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->name(), QStringLiteral("Thesis"));
    EXPECT_EQ(project->bookmarkData(), QByteArray("bookmark"));
    EXPECT_EQ(project->userId(), QStringLiteral("user_1"));
    EXPECT_EQ(project->role(), QStringLiteral("owner"));
    EXPECT_EQ(project->lastSyncedAt(), synced);
    EXPECT_EQ(project->lastLocalEditAt(), synced.addSecs(5));
    EXPECT_EQ(project->fileCount(), 42);
    EXPECT_EQ(project->totalSizeBytes(), 4096);
    EXPECT_FALSE(project->autoSyncEnabled());
    ASSERT_EQ(project->collaborators().size(), 2);
    EXPECT_EQ(project->collaborators().at(0)->displayName(), QStringLiteral("Bob"));
    EXPECT_EQ(project->collaborators().at(1)->displayName(), QStringLiteral("Ada"));
    EXPECT_TRUE(project->collaborators().at(1)->isConnected());
    EXPECT_EQ(project->collaborators().at(1)->project(), project);
    // The absent optional given to Bob's constructor comes back absent.
    EXPECT_FALSE(project->collaborators().at(0)->email().has_value());
    EXPECT_FALSE(context->hasChanges());
}

TEST_F(ModelContextTest, DeletingAProjectDeletesItsCollaboratorsOnDisk)
{
    auto container = open();
    ModelContext *context = container->mainContext();
    Project *kept = newProject(QStringLiteral("kept"));
    Project *gone = newProject(QStringLiteral("gone"));
    context->insert(kept);
    context->insert(gone);
    kept->appendCollaborator(new Collaborator(QStringLiteral("Ada"), std::nullopt));
    auto *bob = new Collaborator(QStringLiteral("Bob"), std::nullopt);
    auto *cy = new Collaborator(QStringLiteral("Cy"), std::nullopt);
    gone->setCollaborators({bob, cy});
    // The three collaborators reach disk through an explicit save, without waiting for the event
    // loop.
    context->save();

    RawStore raw(storePath());
    ASSERT_EQ(raw.count(QStringLiteral("Collaborator")), 3);

    // Deleting a collaborator leaves its project in place.
    context->remove(cy);
    context->save();
    EXPECT_EQ(gone->collaborators(), QList<Collaborator *>{bob});
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 2);
    EXPECT_EQ(raw.count(QStringLiteral("Collaborator")), 2);

    // Removing a project marks its remaining collaborator deleted at once and drops the project
    // from projects() before any save; the save then removes both rows, leaving only kept's
    // collaborator.
    context->remove(gone);
    EXPECT_TRUE(gone->isDeleted());
    EXPECT_TRUE(bob->isDeleted());
    EXPECT_EQ(context->projects(), QList<Project *>{kept});
    context->save();
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 1);
    EXPECT_EQ(raw.count(QStringLiteral("Collaborator")), 1);
    // The single match shows the project column holds the id in QUuid's brace-less form.
    EXPECT_EQ(raw.count(QStringLiteral("Collaborator"),
                        QStringLiteral("WHERE project = '%1'").arg(kept->id().toString(QUuid::WithoutBraces))),
              1);

    // The database enforces the cascade itself, for any connection that turns foreign keys on.
    ASSERT_TRUE(raw.exec(QStringLiteral("DELETE FROM Project")));
    EXPECT_EQ(raw.count(QStringLiteral("Collaborator")), 0);
}

TEST_F(ModelContextTest, DeletingAnUnsavedRecordWithdrawsIt)
{
    auto container = open();
    ModelContext *context = container->mainContext();
    Project *project = newProject(QStringLiteral("draft"));
    context->insert(project);
    context->remove(project);
    // Inserting and then removing before any save cancel out: nothing is pending, and the
    // automatic save after drainEvents writes no row.
    EXPECT_FALSE(context->hasChanges());
    drainEvents();
    EXPECT_EQ(RawStore(storePath()).count(QStringLiteral("Project")), 0);
}

TEST_F(ModelContextTest, SchemaVersionAndForeignKeysAreRecorded)
{
    auto container = open();
    EXPECT_FALSE(container->isInMemory());
    RawStore raw(storePath());
    EXPECT_EQ(raw.value(QStringLiteral("SELECT value FROM Metadata WHERE key = 'schemaVersion'")).toString(),
              QStringLiteral("1.0.0"));
    // A collaborator cannot point at a project that does not exist.
    EXPECT_FALSE(raw.exec(QStringLiteral("INSERT INTO Collaborator (id, displayName, isConnected, project) "
                                         "VALUES ('c', 'x', 0, 'no-such-project')")));
    // Rows without a value get automatic sync.
    EXPECT_TRUE(raw.exec(QStringLiteral(
        "INSERT INTO Project (id, name, folderPath, roomID, serverURL, createdAt, updatedAt, isPinned, fileCount, "
        "totalSizeBytes) VALUES ('6f9619ff-8b86-d011-b42d-00c04fc964ff', 'old', '/old', 'r', 's', 0, 0, 0, 0, 0)")));
    // Reopening makes the context load the row inserted behind its back, which has no
    // autoSyncEnabled value.
    container.reset();
    container = open();
    ASSERT_EQ(container->mainContext()->projects().size(), 1);
    EXPECT_TRUE(container->mainContext()->projects().first()->autoSyncEnabled());
}

TEST_F(ModelContextTest, UnreadableStoreIsReportedAndLeftUntouched)
{
    const struct {
        const char *what;
        QByteArray content;
    } cases[] = {
        {"not a database", QByteArray("this is not an SQLite database, just some text\n").repeated(200)},
        {"a foreign database", QByteArray()}, // filled below
        {"a newer schema", QByteArray()},
    };
    // Each case starts by removing the previous store and making the folder, since open never ran
    // here. The second and third cases are real SQLite files made by RawStore: one without the
    // app's tables, one claiming schema 2.0.0.
    for (const auto &c : cases) {
        QFile::remove(storePath());
        QDir().mkpath(QFileInfo(storePath()).absolutePath());
        if (QByteArray(c.what) == "not a database") {
            velkari::testing::writeFile(storePath(), c.content);
        } else {
            RawStore raw(storePath());
            if (QByteArray(c.what) == "a foreign database") {
                raw.exec(QStringLiteral("CREATE TABLE notes (body TEXT)"));
            } else {
                raw.exec(QStringLiteral("CREATE TABLE Metadata (key TEXT PRIMARY KEY, value TEXT)"));
                raw.exec(QStringLiteral("INSERT INTO Metadata VALUES ('schemaVersion', '2.0.0')"));
            }
        }
        QFile file(storePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The exact bytes before the open, to prove that a failed open writes nothing.
        const QByteArray before = file.readAll();
        file.close();

        try {
            open();
            ADD_FAILURE() << c.what << " opened";
        } catch (const StoreError &error) {
            EXPECT_FALSE(error.description().contains(QStringLiteral("Parameter count")))
                << qPrintable(error.description());
        }
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before) << c.what;
        file.close();
        // A single file left in the folder means the failed open left no log or other file beside
        // the store.
        EXPECT_EQ(QDir(QFileInfo(storePath()).absolutePath()).entryList(QDir::Files).size(), 1) << c.what;
    }

    // The fallback the shell uses: the same schema, in memory.
    auto memory = ModelContainer::openInMemory();
    EXPECT_TRUE(memory->isInMemory());
    memory->mainContext()->insert(newProject(QStringLiteral("temp")));
    // The in-memory store accepts a save just as one on disk does.
    EXPECT_NO_THROW(memory->mainContext()->save());
    EXPECT_EQ(memory->mainContext()->projects().size(), 1);
}

TEST_F(ModelContextTest, AStoreKilledInTheMiddleOfASaveOpensWithWhatWasSavedBefore)
{
    {
        auto container = open();
        container->mainContext()->insert(newProject(QStringLiteral("kept")));
        container->mainContext()->save();
    }
    // The state a kill leaves: a save under way, part of its pages already in the log beside the store. Copying
    // both files while the transaction is open freezes exactly that.
    const QString crashed = dir.filePath(QStringLiteral("crashed/Velkari.store"));
    QDir().mkpath(QFileInfo(crashed).absolutePath());
    {
        RawStore raw(storePath());
        // A one-page cache makes SQLite spill the transaction's dirty pages into the -wal log
        // before commit; the 200 new tables give enough of them for the size check below.
        raw.exec(QStringLiteral("PRAGMA cache_size = 1"));
        QSqlDatabase db = raw.db();
        ASSERT_TRUE(db.transaction());
        raw.exec(QStringLiteral("DELETE FROM Project"));
        for (int i = 0; i < 200; ++i)
            raw.exec(QStringLiteral("CREATE TABLE filler%1 (body TEXT)").arg(i));
        const QString log = storePath() + QStringLiteral("-wal");
        ASSERT_GT(QFileInfo(log).size(), 0);
        // Both copies are taken while the transaction is still open, so the copied log holds
        // frames with no commit after them.
        ASSERT_TRUE(QFile::copy(storePath(), crashed));
        ASSERT_TRUE(QFile::copy(log, crashed + QStringLiteral("-wal")));
        // The original store is rolled back and stays as it was.
        db.rollback();
    }

    std::unique_ptr<ModelContainer> container;
    // On open, SQLite ignores log frames that no commit follows, so the copy still holds the
    // project that was deleted only inside the unfinished transaction.
    ASSERT_NO_THROW(container = ModelContainer::open(crashed));
    EXPECT_FALSE(container->isInMemory());
    ASSERT_EQ(container->mainContext()->projects().size(), 1);
    EXPECT_EQ(container->mainContext()->projects().front()->name(), QStringLiteral("kept"));
}

TEST_F(ModelContextTest, AFailedSaveWritesNothingAndKeepsTheChanges)
{
    auto container = open();
    ModelContext *context = container->mainContext();
    Project *saved = newProject(QStringLiteral("saved"));
    context->insert(saved);
    context->save();

    RawStore raw(storePath());
    // From here writes to the Project table are rejected, so the context's next save has to fail.
    ASSERT_TRUE(raw.rejectWrites(QStringLiteral("Project")));
    saved->setName(QStringLiteral("renamed"));
    Project *fresh = newProject(QStringLiteral("fresh"));
    context->insert(fresh);
    // The save fails as a whole: neither the rename nor the new project reaches disk, and both
    // stay pending in the context.
    EXPECT_THROW(context->save(), StoreError);
    EXPECT_TRUE(context->hasChanges());
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 1);
    EXPECT_EQ(raw.value(QStringLiteral("SELECT name FROM Project")).toString(), QStringLiteral("saved"));

    ASSERT_TRUE(raw.acceptWrites(QStringLiteral("Project")));
    // Once writes are accepted again, a plain save sends both kept changes: two rows, one of them
    // renamed.
    context->save();
    EXPECT_EQ(raw.count(QStringLiteral("Project")), 2);
    EXPECT_EQ(raw.count(QStringLiteral("Project"), QStringLiteral("WHERE name = 'renamed'")), 1);
}
