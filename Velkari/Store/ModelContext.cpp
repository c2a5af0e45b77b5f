/*
 * Keeps projects and their collaborators in an SQLite database through Qt's SQL module.
 * ModelContainer opens the file, first rolling back any unfinished save and probing it read-only
 * for a readable schema version, then creates the schema and a ModelContext that loads every row
 * into memory. The context records which objects were inserted, changed or deleted since the last
 * save, and queues one autosave on the event loop for any burst of changes; it also saves on
 * application quit and in its destructor. A save writes all pending upserts and then the deletes
 * in one transaction, and forgets the pending sets only after the commit.
 */
#include "ModelContext.h"

#include "Collaborator.h"
#include "Project.h"
#include "StoreErrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

namespace velkari {

// Used for warnings about failed autosaves and failed journal rollback.
Q_LOGGING_CATEGORY(lcStore, "velkari.store")

const char *const ModelContainer::schemaVersion = "1.0.0";

namespace {

// Run on every open inside one transaction; IF NOT EXISTS makes them no-ops on an existing store.
// A collaborator row with a NULL project belongs to no project, and deleting a project row deletes
// its collaborator rows through the cascade.
const char *const schemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS Metadata (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS Project ("
    " id TEXT PRIMARY KEY NOT NULL UNIQUE,"
    " name TEXT NOT NULL,"
    " folderPath TEXT NOT NULL,"
    " bookmarkData BLOB,"
    " roomID TEXT NOT NULL,"
    " serverURL TEXT NOT NULL,"
    " createdAt INTEGER NOT NULL,"
    " updatedAt INTEGER NOT NULL,"
    " lastSyncedAt INTEGER,"
    " lastLocalEditAt INTEGER,"
    " isPinned INTEGER NOT NULL,"
    " autoSyncEnabled INTEGER NOT NULL DEFAULT 1,"
    " fileCount INTEGER NOT NULL,"
    " totalSizeBytes INTEGER NOT NULL,"
    " userId TEXT,"
    " role TEXT)",
    "CREATE TABLE IF NOT EXISTS Collaborator ("
    " id TEXT PRIMARY KEY NOT NULL UNIQUE,"
    " displayName TEXT NOT NULL,"
    " email TEXT,"
    " avatarURL TEXT,"
    " isConnected INTEGER NOT NULL,"
    " lastSeenAt INTEGER,"
    " project TEXT REFERENCES Project(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS CollaboratorProject ON Collaborator(project)",
};

// The order here fixes the value indices read in load and the bind order in save; for example
// index 11 is autoSyncEnabled in both.
const char *const projectColumns = "id, name, folderPath, bookmarkData, roomID, serverURL, createdAt, updatedAt, "
                                   "lastSyncedAt, lastLocalEditAt, isPinned, autoSyncEnabled, fileCount, "
                                   "totalSizeBytes, userId, role";
const char *const collaboratorColumns = "id, displayName, email, avatarURL, isConnected, lastSeenAt, project, position";

// Keeps thrown messages readable when the driver gives no text.
QString describe(const QSqlError &error)
{
    const QString text = error.text().trimmed();
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

// For prepared statements with bound values; any failure becomes a StoreError.
void exec(QSqlQuery &query)
{
    if (!query.exec())
        throw StoreError(describe(query.lastError()));
}

// For statements without parameters.
void exec(const QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement))
        throw StoreError(describe(query.lastError()));
}

// Required text columns hold "" for an empty value; a null QString would bind as NULL.
QVariant requiredText(const QString &text)
{
    return text.isNull() ? QVariant(QString::fromLatin1("")) : QVariant(text);
}

QVariant uuidValue(const QUuid &id)
{
    // Ids are stored as 36-character text without braces; requireUuid parses them back.
    return id.toString(QUuid::WithoutBraces);
}

QVariant dateValue(const std::optional<QDateTime> &date)
{
    // An invalid date is stored as NULL, so it loads back as absent.
    return date && date->isValid() ? QVariant(date->toMSecsSinceEpoch()) : QVariant();
}

QVariant textValue(const std::optional<QString> &text)
{
    return text ? QVariant(*text) : QVariant();
}

std::optional<QString> optionalText(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toString();
}

std::optional<QDateTime> optionalDate(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    // Dates are stored as milliseconds since the epoch and always come back in UTC, whatever time
    // spec they were saved with.
    return QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
}

// One unreadable id aborts the whole load, and with it the open.
QUuid requireUuid(const QVariant &value)
{
    const QUuid id = QUuid::fromString(value.toString());
    if (id.isNull())
        throw StoreError(QStringLiteral("The store holds a record with an unreadable id"));
    return id;
}

// Removes a connection once no handle to it is left.
void dropConnection(const QString &name)
{
    {
        // The handle lives in its own scope so it is gone before removeDatabase, which expects no
        // handle to the connection to remain; passing false looks the connection up without
        // opening it.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

QString newConnectionName()
{
    // A fresh random name for each connection keeps the rollback, probe and main connections apart
    // in Qt's connection registry.
    return QStringLiteral("velkari-store-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Collaborators cannot exist without a working cascade, so every connection turns the foreign
// keys on and makes sure SQLite agreed.
void enableForeignKeys(const QSqlDatabase &db)
{
    exec(db, QStringLiteral("PRAGMA foreign_keys = ON"));
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA foreign_keys")) || !query.next() || query.value(0).toInt() != 1)
        throw StoreError(QStringLiteral("The store cannot enforce its relationships (foreign keys are off)"));
}

// Saves run on the window's thread, often while a project syncs. With a write-ahead log a save appends to it and
// returns, where a rollback journal waited for the disk several times per save (hundreds of milliseconds on a busy
// disk); the log is synced when it is folded back into the store. A crash still leaves the last complete save; a
// power cut may lose the newest ones, which the next sync records again.
void useWriteAheadLog(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !query.next())
        throw StoreError(describe(query.lastError()));
    if (query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
        exec(db, QStringLiteral("PRAGMA synchronous = NORMAL"));
}

void checkSchemaVersion(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    // A failed prepare must report SQLite's reason ("file is not a database", ...), not the bind that follows it.
    if (!query.prepare(QStringLiteral("SELECT value FROM Metadata WHERE key = ?")))
        throw StoreError(describe(query.lastError()));
    query.addBindValue(QStringLiteral("schemaVersion"));
    exec(query);
    if (!query.next())
        throw StoreError(QStringLiteral("The store has no schema version"));
    const QString version = query.value(0).toString();
    // Only the major version is compared: "1.0.0" and "1.4" are read, "2.0" is refused.
    if (version.section(QLatin1Char('.'), 0, 0) != QLatin1String("1"))
        throw StoreError(
            QStringLiteral("The store has schema version %1, which this version cannot read").arg(version));
}

} // namespace

// MARK: ModelContext

ModelContext::ModelContext(const QString &connectionName, QObject *parent)
    : QObject(parent), connectionName_(connectionName)
{
    // The queued autosave may never run once the event loop stops, so pending changes are saved on
    // quit as well.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &ModelContext::autosave);
}

ModelContext::~ModelContext()
{
    // ModelContainer deletes the context before dropping the connection, so this save still has an
    // open database.
    autosave();
}

// Expects the connection to be open and the schema in place. Projects are read first so each
// collaborator can find its owner by id. adopt is used instead of insert, so loaded records are
// neither marked inserted nor trigger an autosave.
void ModelContext::load()
{
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery projects(db);
    projects.setForwardOnly(true);
    // rowid order keeps projects in the order their rows were first written.
    projects.prepare(QStringLiteral("SELECT %1 FROM Project ORDER BY rowid").arg(QLatin1String(projectColumns)));
    exec(projects);
    while (projects.next()) {
        ProjectRecord r;
        r.id = requireUuid(projects.value(0));
        r.name = projects.value(1).toString();
        r.folderPath = projects.value(2).toString();
        if (!projects.value(3).isNull())
            r.bookmarkData = projects.value(3).toByteArray();
        r.roomID = projects.value(4).toString();
        r.serverURL = projects.value(5).toString();
        r.createdAt = QDateTime::fromMSecsSinceEpoch(projects.value(6).toLongLong(), Qt::UTC);
        r.updatedAt = QDateTime::fromMSecsSinceEpoch(projects.value(7).toLongLong(), Qt::UTC);
        r.lastSyncedAt = optionalDate(projects.value(8));
        r.lastLocalEditAt = optionalDate(projects.value(9));
        r.isPinned = projects.value(10).toBool();
        // A NULL is read as enabled, matching the column default.
        r.autoSyncEnabled = projects.value(11).isNull() ? true : projects.value(11).toBool();
        r.fileCount = projects.value(12).toLongLong();
        r.totalSizeBytes = projects.value(13).toLongLong();
        r.userId = optionalText(projects.value(14));
        r.role = optionalText(projects.value(15));
        adopt(new Project(r, this));
    }

    QSqlQuery collaborators(db);
    collaborators.setForwardOnly(true);
    // Sorting by project and then position rebuilds each project's list in the order saved as
    // positions; rowid breaks ties.
    collaborators.prepare(QStringLiteral("SELECT %1 FROM Collaborator ORDER BY project, position, rowid")
                              .arg(QLatin1String(collaboratorColumns)));
    exec(collaborators);
    while (collaborators.next()) {
        CollaboratorRecord r;
        r.id = requireUuid(collaborators.value(0));
        r.displayName = collaborators.value(1).toString();
        r.email = optionalText(collaborators.value(2));
        r.avatarURL = optionalText(collaborators.value(3));
        r.isConnected = collaborators.value(4).toBool();
        r.lastSeenAt = optionalDate(collaborators.value(5));
        auto *collaborator = new Collaborator(r, this);
        adopt(collaborator);
        if (!collaborators.value(6).isNull()) {
            // A collaborator whose project id matches no loaded project stays in the context with
            // no project.
            if (Project *owner = project(requireUuid(collaborators.value(6)))) {
                // Set directly instead of through setProject, so loading emits no signals and
                // marks nothing changed.
                collaborator->project_ = owner;
                owner->collaborators_.append(collaborator);
            }
        }
    }
}

void ModelContext::adopt(Project *project)
{
    // The context becomes the QObject parent and so owns the object's memory.
    project->setParent(this);
    project->context_ = this;
    projects_.append(project);
}

void ModelContext::adopt(Collaborator *collaborator)
{
    collaborator->setParent(this);
    collaborator->context_ = this;
    collaborators_.append(collaborator);
}

void ModelContext::insert(Project *project)
{
    // Ignores null, records already in this context, and records that were removed; a removed
    // record stays out for good.
    if (!project || project->context_ == this || project->isDeleted_)
        return;
    adopt(project);
    insertedProjects_.insert(project);
    // Collaborators already attached to the project join with it; the guard in the collaborator
    // overload skips any that are already in this context.
    for (Collaborator *collaborator : std::as_const(project->collaborators_))
        insert(collaborator);
    scheduleAutosave();
    emit projectInserted(project);
}

void ModelContext::insert(Collaborator *collaborator)
{
    if (!collaborator || collaborator->context_ == this || collaborator->isDeleted_)
        return;
    adopt(collaborator);
    insertedCollaborators_.insert(collaborator);
    scheduleAutosave();
    emit collaboratorInserted(collaborator);
}

void ModelContext::remove(Project *project)
{
    if (!project || project->context_ != this)
        return;
    // The cascade in memory; the database's own cascade removes the stored rows.
    QList<Collaborator *> cascaded;
    // Only collaborators of this context are cascaded; others in the list are left alone.
    for (Collaborator *collaborator : std::as_const(project->collaborators_)) {
        if (collaborator->context_ != this)
            continue;
        cascaded.append(collaborator);
        collaborators_.removeAll(collaborator);
        changedCollaborators_.remove(collaborator);
        // A record inserted since the last save never reached the database, so dropping it from
        // the inserted set is enough; otherwise its id is queued for DELETE.
        if (!insertedCollaborators_.remove(collaborator))
            deletedCollaborators_.insert(collaborator->id());
        collaborator->isDeleted_ = true;
        // With the context cleared, later setter calls on the record are no longer noted. The
        // object is still a child of the context and is not freed here.
        collaborator->context_ = nullptr;
    }
    projects_.removeAll(project);
    changedProjects_.remove(project);
    if (!insertedProjects_.remove(project))
        deletedProjects_.insert(project->id());
    project->isDeleted_ = true;
    project->context_ = nullptr;
    scheduleAutosave();
    // Signals go out only after all bookkeeping is done, so slots see the final state.
    for (Collaborator *collaborator : std::as_const(cascaded))
        emit collaboratorRemoved(collaborator);
    emit projectRemoved(project);
}

void ModelContext::remove(Collaborator *collaborator)
{
    if (!collaborator || collaborator->context_ != this)
        return;
    // The project is detached first, before the record leaves the context's lists.
    if (Project *owner = collaborator->project_)
        owner->removeCollaborator(collaborator);
    collaborators_.removeAll(collaborator);
    changedCollaborators_.remove(collaborator);
    if (!insertedCollaborators_.remove(collaborator))
        deletedCollaborators_.insert(collaborator->id());
    collaborator->isDeleted_ = true;
    collaborator->context_ = nullptr;
    scheduleAutosave();
    emit collaboratorRemoved(collaborator);
}

Project *ModelContext::project(const QUuid &id) const
{
    // A linear scan; load calls it once per collaborator row.
    for (Project *project : projects_)
        if (project->id() == id)
            return project;
    return nullptr;
}

bool ModelContext::hasChanges() const
{
    return !insertedProjects_.isEmpty() || !changedProjects_.isEmpty() || !insertedCollaborators_.isEmpty() ||
           !changedCollaborators_.isEmpty() || !deletedProjects_.isEmpty() || !deletedCollaborators_.isEmpty();
}

void ModelContext::noteChanged(Project *project)
{
    if (project->context_ != this)
        return;
    // An inserted record needs no separate mark: its insert upsert writes its current values
    // anyway.
    if (!insertedProjects_.contains(project))
        changedProjects_.insert(project);
    scheduleAutosave();
}

void ModelContext::noteChanged(Collaborator *collaborator)
{
    if (collaborator->context_ != this)
        return;
    if (!insertedCollaborators_.contains(collaborator))
        changedCollaborators_.insert(collaborator);
    scheduleAutosave();
}

void ModelContext::scheduleAutosave()
{
    // Any number of changes before the event loop runs again lead to a single queued autosave; the
    // flag is reset when autosave starts.
    if (autosaveScheduled_)
        return;
    autosaveScheduled_ = true;
    QMetaObject::invokeMethod(this, &ModelContext::autosave, Qt::QueuedConnection);
}

void ModelContext::autosave()
{
    autosaveScheduled_ = false;
    if (!hasChanges())
        return;
    // Autosave runs from the event loop, quit or a destructor, so a StoreError is logged and
    // signalled instead of thrown.
    try {
        save();
    } catch (const StoreError &error) {
        qCWarning(lcStore) << "Automatic save failed:" << error.description();
        emit autosaveFailed(error.description());
    }
}

void ModelContext::save()
{
    if (!hasChanges())
        return;
    // All writes below happen in one transaction, so a failed save leaves the file as it was and
    // the pending sets intact for the next try.
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    if (!db.isOpen())
        throw StoreError(QStringLiteral("The store is closed"));
    if (!db.transaction())
        throw StoreError(describe(db.lastError()));

    try {
        // Inserts and updates are one upsert each; a plain REPLACE would delete the old row first
        // and take its collaborators with it through the cascade.
        QSqlQuery upsertProject(db);
        upsertProject.prepare(
            QStringLiteral("INSERT INTO Project (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                           "?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                           "folderPath = excluded.folderPath, bookmarkData = excluded.bookmarkData, "
                           "roomID = excluded.roomID, serverURL = excluded.serverURL, "
                           "createdAt = excluded.createdAt, updatedAt = excluded.updatedAt, "
                           "lastSyncedAt = excluded.lastSyncedAt, "
                           "lastLocalEditAt = excluded.lastLocalEditAt, isPinned = excluded.isPinned, "
                           "autoSyncEnabled = excluded.autoSyncEnabled, "
                           "fileCount = excluded.fileCount, "
                           "totalSizeBytes = excluded.totalSizeBytes, userId = excluded.userId, "
                           "role = excluded.role")
                .arg(QLatin1String(projectColumns)));
        // Walking projects_ writes rows in the context's order and skips removed projects, which
        // are no longer in that list.
        for (Project *project : std::as_const(projects_)) {
            if (!insertedProjects_.contains(project) && !changedProjects_.contains(project))
                continue;
            const ProjectRecord &r = project->d_;
            upsertProject.addBindValue(uuidValue(r.id));
            upsertProject.addBindValue(requiredText(r.name));
            upsertProject.addBindValue(requiredText(r.folderPath));
            // A typed null makes the column a NULL instead of an empty blob.
            upsertProject.addBindValue(r.bookmarkData ? QVariant(*r.bookmarkData)
                                                      : QVariant(QMetaType(QMetaType::QByteArray)));
            upsertProject.addBindValue(requiredText(r.roomID));
            upsertProject.addBindValue(requiredText(r.serverURL));
            upsertProject.addBindValue(r.createdAt.toMSecsSinceEpoch());
            upsertProject.addBindValue(r.updatedAt.toMSecsSinceEpoch());
            upsertProject.addBindValue(dateValue(r.lastSyncedAt));
            upsertProject.addBindValue(dateValue(r.lastLocalEditAt));
            upsertProject.addBindValue(r.isPinned ? 1 : 0);
            upsertProject.addBindValue(r.autoSyncEnabled ? 1 : 0);
            upsertProject.addBindValue(r.fileCount);
            upsertProject.addBindValue(r.totalSizeBytes);
            upsertProject.addBindValue(textValue(r.userId));
            upsertProject.addBindValue(textValue(r.role));
            exec(upsertProject);
        }

        QSqlQuery upsertCollaborator(db);
        upsertCollaborator.prepare(
            QStringLiteral(
                "INSERT INTO Collaborator (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                "displayName = excluded.displayName, email = excluded.email, "
                "avatarURL = excluded.avatarURL, isConnected = excluded.isConnected, "
                "lastSeenAt = excluded.lastSeenAt, project = excluded.project, "
                "position = excluded.position")
                .arg(QLatin1String(collaboratorColumns)));
        for (Collaborator *collaborator : std::as_const(collaborators_)) {
            if (!insertedCollaborators_.contains(collaborator) && !changedCollaborators_.contains(collaborator))
                continue;
            const CollaboratorRecord &r = collaborator->d_;
            Project *owner = collaborator->project_;
            // The project column is filled only when the owner belongs to this context; otherwise
            // it is NULL and position 0.
            const bool stored = owner && owner->context_ == this;
            upsertCollaborator.addBindValue(uuidValue(r.id));
            upsertCollaborator.addBindValue(requiredText(r.displayName));
            upsertCollaborator.addBindValue(textValue(r.email));
            upsertCollaborator.addBindValue(textValue(r.avatarURL));
            upsertCollaborator.addBindValue(r.isConnected ? 1 : 0);
            upsertCollaborator.addBindValue(dateValue(r.lastSeenAt));
            upsertCollaborator.addBindValue(stored ? uuidValue(owner->id()) : QVariant(QMetaType(QMetaType::QString)));
            // The position is the index in the owner's list; the third collaborator is stored as
            // 2.
            upsertCollaborator.addBindValue(stored ? owner->collaborators_.indexOf(collaborator) : 0);
            exec(upsertCollaborator);
        }

        // Deletes last, so a collaborator moved out of a deleted project is already re-parented.
        QSqlQuery deleteCollaborator(db);
        deleteCollaborator.prepare(QStringLiteral("DELETE FROM Collaborator WHERE id = ?"));
        for (const QUuid &id : std::as_const(deletedCollaborators_)) {
            deleteCollaborator.addBindValue(uuidValue(id));
            exec(deleteCollaborator);
        }
        QSqlQuery deleteProject(db);
        deleteProject.prepare(QStringLiteral("DELETE FROM Project WHERE id = ?"));
        // Deleting a project row also deletes, through the cascade, any collaborator rows that
        // still point at it.
        for (const QUuid &id : std::as_const(deletedProjects_)) {
            deleteProject.addBindValue(uuidValue(id));
            exec(deleteProject);
        }
        if (!db.commit())
            throw StoreError(describe(db.lastError()));
    } catch (...) {
        // Rolls back and rethrows; the pending sets are not cleared, so the next save tries
        // everything again.
        db.rollback();
        throw;
    }

    // Cleared only once the commit has succeeded.
    insertedProjects_.clear();
    changedProjects_.clear();
    insertedCollaborators_.clear();
    changedCollaborators_.clear();
    deletedProjects_.clear();
    deletedCollaborators_.clear();
}

// MARK: ModelContainer

ModelContainer::ModelContainer(const QString &connectionName, const QString &path)
    : connectionName_(connectionName), path_(path), context_(new ModelContext(connectionName, this))
{
}

ModelContainer::~ModelContainer()
{
    // The context saves what is still pending while the connection is open.
    delete context_;
    context_ = nullptr;
    // Dropped only after the context is gone, since the context's final save needs the connection.
    dropConnection(connectionName_);
}

QString ModelContainer::defaultStorePath()
{
    // The store file lives in the application's writable data folder.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Velkari.store");
}

// A process killed in the middle of a save leaves the save's rollback journal next to the store, and the store
// half written. Only a writable connection may play the journal back; a read-only one finds nothing it can read.
// So when the file is an SQLite database with a journal beside it, one writable connection reads the schema
// (which rolls the unfinished save back, exactly as SQLite would on any write) and nothing else.
static void rollBackUnfinishedSave(const QString &path)
{
    const QFileInfo journal(path + QStringLiteral("-journal"));
    // A missing or empty journal means there is nothing to roll back.
    if (!journal.isFile() || journal.size() == 0)
        return;
    QFile file(path);
    // Only a file starting with the 16-byte SQLite header is touched; any other file is left
    // alone.
    if (!file.open(QIODevice::ReadOnly) || file.read(16) != QByteArray("SQLite format 3\0", 16))
        return;
    file.close();
    const QString name = newConnectionName();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            // Any read of the schema makes SQLite replay the journal. A failure here is only
            // logged; the read-only probe in open then reports the problem.
            if (!query.exec(QStringLiteral("PRAGMA schema_version")))
                qCWarning(lcStore) << "Could not roll back an unfinished save of the store:"
                                   << describe(query.lastError());
        }
    }
    dropConnection(name);
}

std::unique_ptr<ModelContainer> ModelContainer::open(const QString &path)
{
    const QFileInfo info(path);
    // A missing or zero-length file is taken as a new store: no probe, only its folder is created.
    if (info.exists() && !(info.isFile() && info.size() == 0)) {
        rollBackUnfinishedSave(path);
        // Look before writing anything: a file that is not our store must stay untouched.
        const QString probe = newConnectionName();
        try {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), probe);
                db.setDatabaseName(path);
                // Read-only, so a file that turns out not to be a store is never written.
                db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
                if (!db.open())
                    throw StoreError(describe(db.lastError()));
                checkSchemaVersion(db);
            }
            dropConnection(probe);
        } catch (const StoreError &error) {
            dropConnection(probe);
            // Errors from the probe come back prefixed with the store's path.
            throw StoreError(QStringLiteral("%1: %2").arg(path, error.description()));
        }
    } else if (!QDir().mkpath(info.absolutePath())) {
        throw StoreError(QStringLiteral("%1: cannot create the folder").arg(info.absolutePath()));
    }
    return openDatabase(path, path);
}

std::unique_ptr<ModelContainer> ModelContainer::openInMemory()
{
    // An empty path means no write-ahead log and error messages without a path prefix.
    return openDatabase(QStringLiteral(":memory:"), QString());
}

std::unique_ptr<ModelContainer> ModelContainer::openDatabase(const QString &databaseName, const QString &path)
{
    const QString name = newConnectionName();
    try {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(databaseName);
            if (!db.open())
                throw StoreError(describe(db.lastError()));
            enableForeignKeys(db);
            if (!path.isEmpty())
                useWriteAheadLog(db);
            if (!db.transaction())
                throw StoreError(describe(db.lastError()));
            try {
                for (const char *statement : schemaStatements)
                    exec(db, QString::fromLatin1(statement));
                QSqlQuery version(db);
                // OR IGNORE keeps the version already recorded in an existing store; a new store
                // gets this build's version.
                version.prepare(QStringLiteral("INSERT OR IGNORE INTO Metadata (key, value) VALUES (?, ?)"));
                version.addBindValue(QStringLiteral("schemaVersion"));
                version.addBindValue(QString::fromLatin1(schemaVersion));
                exec(version);
                if (!db.commit())
                    throw StoreError(describe(db.lastError()));
            } catch (...) {
                db.rollback();
                throw;
            }
            // Reading the version back proves the row now exists and that its major version is
            // readable.
            checkSchemaVersion(db);
        }
        std::unique_ptr<ModelContainer> container(new ModelContainer(name, path));
        // Errors while loading are caught below as well and reported with the path.
        container->context_->load();
        return container;
    } catch (const StoreError &error) {
        dropConnection(name);
        throw StoreError(path.isEmpty() ? error.description()
                                        : QStringLiteral("%1: %2").arg(path, error.description()));
    }
}

} // namespace velkari
