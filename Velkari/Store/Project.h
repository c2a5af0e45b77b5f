#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

namespace velkari {

class Collaborator;
class ModelContext;

// The states a project's sync shows the user.
// `error`: connected, but changes failed to reach the folder and are still owed (the sync manager gives their count).
// `folderMissing`: the project's folder is gone; nothing of it syncs whatever the room's state.
enum class SyncHealth { upToDate, syncing, disconnected, connecting, waiting, error, folderMissing };

// The stored columns of one project, as the store reads and writes them.
struct ProjectRecord {
    QUuid id;
    QString name;
    QString folderPath;
    std::optional<QByteArray> bookmarkData;
    QString roomID;
    QString serverURL;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QDateTime> lastSyncedAt;
    std::optional<QDateTime> lastLocalEditAt;
    bool isPinned = false;
    bool autoSyncEnabled = true;
    qint64 fileCount = 0;
    qint64 totalSizeBytes = 0;
    std::optional<QString> userId;
    std::optional<QString> role;
};

// One local folder kept in sync with one sync room. Every field notifies on change; writing an
// equal value changes nothing. Records that live in a ModelContext belong to it (QObject parent)
// and reach the disk through its saves.
class Project : public QObject
{
    Q_OBJECT
    Q_MOC_INCLUDE("Collaborator.h")
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString folderPath READ folderPath WRITE setFolderPath NOTIFY folderPathChanged)
    Q_PROPERTY(
        std::optional<QByteArray> bookmarkData READ bookmarkData WRITE setBookmarkData NOTIFY bookmarkDataChanged)
    Q_PROPERTY(QString roomID READ roomID WRITE setRoomID NOTIFY roomIDChanged)
    Q_PROPERTY(QString serverURL READ serverURL WRITE setServerURL NOTIFY serverURLChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt WRITE setCreatedAt NOTIFY createdAtChanged)
    Q_PROPERTY(QDateTime updatedAt READ updatedAt WRITE setUpdatedAt NOTIFY updatedAtChanged)
    Q_PROPERTY(std::optional<QDateTime> lastSyncedAt READ lastSyncedAt WRITE setLastSyncedAt NOTIFY lastSyncedAtChanged)
    Q_PROPERTY(std::optional<QDateTime> lastLocalEditAt READ lastLocalEditAt WRITE setLastLocalEditAt NOTIFY
                   lastLocalEditAtChanged)
    Q_PROPERTY(bool isPinned READ isPinned WRITE setIsPinned NOTIFY isPinnedChanged)
    Q_PROPERTY(bool autoSyncEnabled READ autoSyncEnabled WRITE setAutoSyncEnabled NOTIFY autoSyncEnabledChanged)
    Q_PROPERTY(qint64 fileCount READ fileCount WRITE setFileCount NOTIFY fileCountChanged)
    Q_PROPERTY(qint64 totalSizeBytes READ totalSizeBytes WRITE setTotalSizeBytes NOTIFY totalSizeBytesChanged)
    Q_PROPERTY(std::optional<QString> userId READ userId WRITE setUserId NOTIFY userIdChanged)
    Q_PROPERTY(std::optional<QString> role READ role WRITE setRole NOTIFY roleChanged)
    Q_PROPERTY(QList<velkari::Collaborator *> collaborators READ collaborators WRITE setCollaborators NOTIFY
                   collaboratorsChanged)

public:
    // A new record in no store yet; without a room id one is generated.
    Project(const QString &name, const QString &folderPath, const std::optional<QByteArray> &bookmarkData,
            const QString &serverURL, const std::optional<QString> &roomID = std::nullopt, QObject *parent = nullptr);
    // A record materialised from stored columns.
    explicit Project(const ProjectRecord &record, QObject *parent = nullptr);
    ~Project() override;

    // "project-" and eight lowercase hexadecimal digits from a fresh random UUID.
    static QString generateRoomID();

    QUuid id() const { return d_.id; }
    QString name() const { return d_.name; }
    QString folderPath() const { return d_.folderPath; }
    std::optional<QByteArray> bookmarkData() const { return d_.bookmarkData; }
    QString roomID() const { return d_.roomID; }
    QString serverURL() const { return d_.serverURL; }
    QDateTime createdAt() const { return d_.createdAt; }
    QDateTime updatedAt() const { return d_.updatedAt; }
    std::optional<QDateTime> lastSyncedAt() const { return d_.lastSyncedAt; }
    std::optional<QDateTime> lastLocalEditAt() const { return d_.lastLocalEditAt; }
    bool isPinned() const { return d_.isPinned; }
    bool autoSyncEnabled() const { return d_.autoSyncEnabled; }
    qint64 fileCount() const { return d_.fileCount; }
    qint64 totalSizeBytes() const { return d_.totalSizeBytes; }
    std::optional<QString> userId() const { return d_.userId; }
    std::optional<QString> role() const { return d_.role; }
    QList<Collaborator *> collaborators() const { return collaborators_; }

    void setName(const QString &value);
    void setFolderPath(const QString &value);
    void setBookmarkData(const std::optional<QByteArray> &value);
    void setRoomID(const QString &value);
    void setServerURL(const QString &value);
    void setCreatedAt(const QDateTime &value);
    void setUpdatedAt(const QDateTime &value);
    void setLastSyncedAt(const std::optional<QDateTime> &value);
    void setLastLocalEditAt(const std::optional<QDateTime> &value);
    void setIsPinned(bool value);
    void setAutoSyncEnabled(bool value);
    void setFileCount(qint64 value);
    void setTotalSizeBytes(qint64 value);
    void setUserId(const std::optional<QString> &value);
    void setRole(const std::optional<QString> &value);

    // The relationship. Adding a collaborator takes it out of any other project and, when this
    // project is in a store, inserts it there; dropping one from the list only detaches it.
    void setCollaborators(const QList<Collaborator *> &value);
    void appendCollaborator(Collaborator *collaborator);
    void removeCollaborator(Collaborator *collaborator);

    bool isOwner() const;
    QString formattedSize() const;

    // The store this record lives in; null before insertion and after deletion.
    ModelContext *modelContext() const;
    bool isDeleted() const { return isDeleted_; }
    ProjectRecord record() const { return d_; }

signals:
    void nameChanged();
    void folderPathChanged();
    void bookmarkDataChanged();
    void roomIDChanged();
    void serverURLChanged();
    void createdAtChanged();
    void updatedAtChanged();
    void lastSyncedAtChanged();
    void lastLocalEditAtChanged();
    void isPinnedChanged();
    void autoSyncEnabledChanged();
    void fileCountChanged();
    void totalSizeBytesChanged();
    void userIdChanged();
    void roleChanged();
    void collaboratorsChanged();

private:
    friend class Collaborator;
    friend class ModelContext;

    void noteChanged();
    void noteRelationshipChanged();

    ProjectRecord d_;
    QList<Collaborator *> collaborators_;
    QPointer<ModelContext> context_;
    bool isDeleted_ = false;
};

// The text a user sees for a size in bytes, in decimal units as file browsers show file sizes.
QString formattedByteCount(qint64 bytes);

} // namespace velkari
