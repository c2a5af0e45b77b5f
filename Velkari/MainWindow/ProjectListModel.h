#pragma once

#include <Services.h>

#include <ConnectionStatus.h>

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

namespace velkari {

class Project;

// The sidebar's rows: the visible projects in the sidebar's order, each with its room's connection state, whether its
// folder is missing and what of it is not synced. It follows the store, the projects, the rooms and the folders
// through their signals and touches only the rows that changed.
class ProjectListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    // FileCountRole is 0 while the folder is missing: a count of a folder that is not there describes nothing.
    // NotSyncedRole: the notice of the files the room does not get, empty when there are none.
    enum Role {
        ProjectRole = Qt::UserRole + 1,
        StatusRole,
        FileCountRole,
        ProjectIdRole,
        FolderMissingRole,
        NotSyncedRole
    };

    explicit ProjectListModel(const Services &services, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    Project *project(int row) const;
    int rowOf(const Project *project) const;
    QList<Project *> projects() const;
    ConnectionStatus status(int row) const;
    // True while a row leaves: a view's current index that moves onto a neighbour then was not moved by a person.
    bool isRemovingRows() const { return removingRows_; }

    // The text under a project's name: the count and " files", or nothing for an empty project.
    static QString fileCountText(qint64 fileCount);

private:
    struct Row {
        Project *project = nullptr;
        ConnectionStatus status;
        bool folderMissing = false;
        QString notSynced;
    };

    void rebuild();
    void attachContext();
    void watch(Project *project);
    void placeProject(Project *project);
    void dropProject(Project *project);
    void refreshStatuses();
    // The folder state and the notice of the project's row, when it has one.
    void refreshFolder(const QUuid &projectID);
    Row rowFor(Project *project) const;
    ConnectionStatus statusFor(const Project *project) const;
    std::optional<QString> userId() const;
    int insertionRow(const Project *project) const;
    // Renumbers the rows from `first` on after an insertion, a removal or a move.
    void reindexFrom(int first);
    void dropRow(int row);

    Services services_;
    QList<Row> rows_;
    // Each shown project's row: a count or a room that changes redraws its row without a search of the list.
    QHash<const Project *, int> rowIndex_;
    QPointer<QObject> context_;
    QList<QMetaObject::Connection> contextConnections_;
    QSet<Project *> watched_;
    bool removingRows_ = false;
};

} // namespace velkari
