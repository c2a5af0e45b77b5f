/*
 * Project wraps a ProjectRecord whose setters change a field only when the value differs, then
 * emit that field's signal and report the change to the project's ModelContext, if it has one. The
 * collaborator list is two-sided: setCollaborators keeps each collaborator's project_ in step with
 * the list, takes collaborators away from other projects, and adds them to this project's context.
 * Any change to the list marks every remaining collaborator as changed, because the order is
 * stored with them.
 */
#include "Project.h"

#include "Collaborator.h"
#include "ModelContext.h"

#include <QLocale>

namespace velkari {

namespace {

// Writes value only if it differs and returns whether it did, so the setters signal and note a
// change only on a real change.
template <class T> bool assign(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

Project::Project(const QString &name, const QString &folderPath, const std::optional<QByteArray> &bookmarkData,
                 const QString &serverURL, const std::optional<QString> &roomID, QObject *parent)
    : QObject(parent)
{
    d_.id = QUuid::createUuid();
    d_.name = name;
    d_.folderPath = folderPath;
    d_.bookmarkData = bookmarkData;
    // Without a roomID a fresh random one is made; an empty string that is passed in is kept as it
    // is.
    d_.roomID = roomID ? *roomID : generateRoomID();
    d_.serverURL = serverURL;
    d_.createdAt = QDateTime::currentDateTimeUtc();
    d_.updatedAt = QDateTime::currentDateTimeUtc();
}

Project::Project(const ProjectRecord &record, QObject *parent) : QObject(parent), d_(record) {}

Project::~Project()
{
    // Records that outlive this object must not point back at it.
    for (Collaborator *collaborator : std::as_const(collaborators_))
        if (collaborator && collaborator->project_ == this)
            collaborator->project_ = nullptr;
}

QString Project::generateRoomID()
{
    // A UUID of its own, never derived from the project's id, so the room name reveals nothing.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Keeps the first eight characters in lower case: a UUID starting 3F2A9C1B gives
    // project-3f2a9c1b.
    return QStringLiteral("project-") + uuid.left(8).toLower();
}

void Project::setName(const QString &value)
{
    if (assign(d_.name, value)) {
        emit nameChanged();
        noteChanged();
    }
}

void Project::setFolderPath(const QString &value)
{
    if (assign(d_.folderPath, value)) {
        emit folderPathChanged();
        noteChanged();
    }
}

void Project::setBookmarkData(const std::optional<QByteArray> &value)
{
    if (assign(d_.bookmarkData, value)) {
        emit bookmarkDataChanged();
        noteChanged();
    }
}

void Project::setRoomID(const QString &value)
{
    if (assign(d_.roomID, value)) {
        emit roomIDChanged();
        noteChanged();
    }
}

void Project::setServerURL(const QString &value)
{
    if (assign(d_.serverURL, value)) {
        emit serverURLChanged();
        noteChanged();
    }
}

void Project::setCreatedAt(const QDateTime &value)
{
    if (assign(d_.createdAt, value)) {
        emit createdAtChanged();
        noteChanged();
    }
}

void Project::setUpdatedAt(const QDateTime &value)
{
    if (assign(d_.updatedAt, value)) {
        emit updatedAtChanged();
        noteChanged();
    }
}

void Project::setLastSyncedAt(const std::optional<QDateTime> &value)
{
    if (assign(d_.lastSyncedAt, value)) {
        emit lastSyncedAtChanged();
        noteChanged();
    }
}

void Project::setLastLocalEditAt(const std::optional<QDateTime> &value)
{
    if (assign(d_.lastLocalEditAt, value)) {
        emit lastLocalEditAtChanged();
        noteChanged();
    }
}

void Project::setIsPinned(bool value)
{
    if (assign(d_.isPinned, value)) {
        emit isPinnedChanged();
        noteChanged();
    }
}

void Project::setAutoSyncEnabled(bool value)
{
    if (assign(d_.autoSyncEnabled, value)) {
        emit autoSyncEnabledChanged();
        noteChanged();
    }
}

void Project::setFileCount(qint64 value)
{
    if (assign(d_.fileCount, value)) {
        emit fileCountChanged();
        noteChanged();
    }
}

void Project::setTotalSizeBytes(qint64 value)
{
    if (assign(d_.totalSizeBytes, value)) {
        emit totalSizeBytesChanged();
        noteChanged();
    }
}

void Project::setUserId(const std::optional<QString> &value)
{
    if (assign(d_.userId, value)) {
        emit userIdChanged();
        noteChanged();
    }
}

void Project::setRole(const std::optional<QString> &value)
{
    if (assign(d_.role, value)) {
        emit roleChanged();
        noteChanged();
    }
}

void Project::setCollaborators(const QList<Collaborator *> &value)
{
    // Drops nulls, deleted collaborators and repeats, keeping first occurrences: [a, null, b, a]
    // becomes [a, b].
    QList<Collaborator *> next;
    for (Collaborator *collaborator : value)
        if (collaborator && !collaborator->isDeleted() && !next.contains(collaborator))
            next.append(collaborator);
    // A cleaned list that equals the current one, order included, emits and saves nothing.
    if (next == collaborators_)
        return;

    const QList<Collaborator *> previous = collaborators_;
    collaborators_ = next;

    // A dropped collaborator loses its project only if it still points here, and is marked changed
    // so the cleared link is saved.
    for (Collaborator *collaborator : previous) {
        if (!next.contains(collaborator) && collaborator->project_ == this) {
            collaborator->project_ = nullptr;
            emit collaborator->projectChanged();
            collaborator->noteChanged();
        }
    }
    for (Collaborator *collaborator : std::as_const(next)) {
        if (collaborator->project_ == this)
            continue;
        // Taking a collaborator from another project removes it from that list and marks that
        // project's remaining collaborators changed, since their order shifts.
        if (Project *other = collaborator->project_) {
            other->collaborators_.removeAll(collaborator);
            emit other->collaboratorsChanged();
            other->noteRelationshipChanged();
        }
        collaborator->project_ = this;
        // In a context the collaborator is inserted there; otherwise a collaborator with no
        // context and no parent gets this project as parent, so it is destroyed with it.
        if (context_)
            context_->insert(collaborator);
        else if (!collaborator->context_ && !collaborator->parent())
            collaborator->setParent(this);
        emit collaborator->projectChanged();
        collaborator->noteChanged();
    }
    // Signals once for this project and marks each collaborator in the new list changed, so each
    // stores its new position.
    emit collaboratorsChanged();
    noteRelationshipChanged();
}

void Project::appendCollaborator(Collaborator *collaborator)
{
    // Null or already listed collaborators are ignored; otherwise the collaborator goes at the
    // end.
    if (collaborator && !collaborators_.contains(collaborator))
        setCollaborators(collaborators_ + QList<Collaborator *>{collaborator});
}

void Project::removeCollaborator(Collaborator *collaborator)
{
    if (collaborator && collaborators_.contains(collaborator)) {
        QList<Collaborator *> next = collaborators_;
        next.removeAll(collaborator);
        setCollaborators(next);
    }
}

bool Project::isOwner() const
{
    // No role counts as owner; with a role, only the exact string owner does.
    return !d_.role || *d_.role == QLatin1String("owner");
}

QString Project::formattedSize() const
{
    return formattedByteCount(d_.totalSizeBytes);
}

void Project::noteChanged()
{
    // A project without a context only emits its signals; nothing is recorded for saving.
    if (context_)
        context_->noteChanged(this);
}

void Project::noteRelationshipChanged()
{
    // The order of the list is stored with each collaborator.
    if (context_)
        for (Collaborator *collaborator : std::as_const(collaborators_))
            context_->noteChanged(collaborator);
}

QString formattedByteCount(qint64 bytes)
{
    // One decimal place with SI units of 1000: 1500000 bytes reads as 1.5 MB in an English locale.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

ModelContext *Project::modelContext() const
{
    return context_;
}

} // namespace velkari
