#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>

namespace velkari {

Q_DECLARE_LOGGING_CATEGORY(lcStore)

class Collaborator;
class Project;

// The store's working set: one object per stored row, plus the records inserted, changed and
// deleted since the last save. `save` writes them in one transaction. Every change also schedules
// an automatic save on the next turn of the event loop (several changes share one save), and
// whatever is still pending is saved when the application quits or the context goes away.
//
// Records are loaded once when the store opens; the context keeps every record it ever held
// alive until it is destroyed, so a pointer to a deleted record stays valid (`isDeleted`).
class ModelContext : public QObject
{
    Q_OBJECT

public:
    ~ModelContext() override;

    // Takes ownership. Inserting a project inserts its collaborators with it.
    void insert(Project *project);
    void insert(Collaborator *collaborator);
    // Deleting a project deletes its collaborators; deleting a record that was inserted and never
    // saved just withdraws it.
    void remove(Project *project);
    void remove(Collaborator *collaborator);

    // Throws StoreError; on failure nothing is written and every change stays pending.
    void save();
    bool hasChanges() const;

    // Live records (saved or pending insertion), in the order they were loaded or inserted.
    QList<Project *> projects() const { return projects_; }
    QList<Collaborator *> collaborators() const { return collaborators_; }
    Project *project(const QUuid &id) const;

signals:
    // An automatic save failed; the changes stay pending and the next change tries again.
    void autosaveFailed(const QString &message);

private:
    friend class ModelContainer;
    friend class Project;
    friend class Collaborator;

    ModelContext(const QString &connectionName, QObject *parent);
    void load();
    void noteChanged(Project *project);
    void noteChanged(Collaborator *collaborator);
    void scheduleAutosave();
    void autosave();
    void adopt(Project *project);
    void adopt(Collaborator *collaborator);

    QString connectionName_;
    QList<Project *> projects_;
    QList<Collaborator *> collaborators_;
    QSet<Project *> insertedProjects_, changedProjects_;
    QSet<Collaborator *> insertedCollaborators_, changedCollaborators_;
    QSet<QUuid> deletedProjects_, deletedCollaborators_;
    bool autosaveScheduled_ = false;
};

// The persistent store: one SQLite database with the schema of `Project` and `Collaborator`
// (version 1.0.0), and its main context.
class ModelContainer : public QObject
{
    Q_OBJECT

public:
    static const char *const schemaVersion;

    // The database file in the application's data folder.
    static QString defaultStorePath();
    // Opens (or creates) the store at `path`. A file that is not a readable store of this schema
    // is reported with StoreError and left exactly as it was, so the caller can fall back to
    // `openInMemory`.
    static std::unique_ptr<ModelContainer> open(const QString &path);
    // A store that lives as long as the container; its contents are lost afterwards.
    static std::unique_ptr<ModelContainer> openInMemory();

    ~ModelContainer() override;

    ModelContext *mainContext() const { return context_; }
    bool isInMemory() const { return path_.isEmpty(); }
    QString path() const { return path_; }

private:
    ModelContainer(const QString &connectionName, const QString &path);
    static std::unique_ptr<ModelContainer> openDatabase(const QString &databaseName, const QString &path);

    QString connectionName_;
    QString path_;
    ModelContext *context_ = nullptr;
};

} // namespace velkari
