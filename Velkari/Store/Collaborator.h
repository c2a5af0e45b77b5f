#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

namespace velkari {

class ModelContext;
class Project;

// The stored columns of one collaborator; `projectId` and `position` carry the relationship.
struct CollaboratorRecord {
    QUuid id;
    QString displayName;
    std::optional<QString> email;
    std::optional<QString> avatarURL;
    bool isConnected = false;
    std::optional<QDateTime> lastSeenAt;
};

// Somebody who has been in a project's room, kept after they leave so the project can show who works on it.
// Records made from presence put the peer's account id in `email`: peers announce no address, and the id is what
// tells two people with the same name apart.
class Collaborator : public QObject
{
    Q_OBJECT
    Q_MOC_INCLUDE("Project.h")
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY displayNameChanged)
    Q_PROPERTY(std::optional<QString> email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(std::optional<QString> avatarURL READ avatarURL WRITE setAvatarURL NOTIFY avatarURLChanged)
    Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(std::optional<QDateTime> lastSeenAt READ lastSeenAt WRITE setLastSeenAt NOTIFY lastSeenAtChanged)
    Q_PROPERTY(velkari::Project *project READ project WRITE setProject NOTIFY projectChanged)

public:
    // A new record in no store and no project.
    Collaborator(const QString &displayName, const std::optional<QString> &email, QObject *parent = nullptr);
    // A record materialised from stored columns.
    explicit Collaborator(const CollaboratorRecord &record, QObject *parent = nullptr);
    ~Collaborator() override;

    QUuid id() const { return d_.id; }
    QString displayName() const { return d_.displayName; }
    std::optional<QString> email() const { return d_.email; }
    std::optional<QString> avatarURL() const { return d_.avatarURL; }
    bool isConnected() const { return d_.isConnected; }
    std::optional<QDateTime> lastSeenAt() const { return d_.lastSeenAt; }
    Project *project() const { return project_; }

    void setDisplayName(const QString &value);
    void setEmail(const std::optional<QString> &value);
    void setAvatarURL(const std::optional<QString> &value);
    void setIsConnected(bool value);
    void setLastSeenAt(const std::optional<QDateTime> &value);
    // Moves the record to another project's collaborators (or out of any, with null).
    void setProject(Project *project);

    QString initials() const;

    ModelContext *modelContext() const;
    bool isDeleted() const { return isDeleted_; }
    CollaboratorRecord record() const { return d_; }

signals:
    void displayNameChanged();
    void emailChanged();
    void avatarURLChanged();
    void isConnectedChanged();
    void lastSeenAtChanged();
    void projectChanged();

private:
    friend class Project;
    friend class ModelContext;

    void noteChanged();

    CollaboratorRecord d_;
    QPointer<Project> project_;
    QPointer<ModelContext> context_;
    bool isDeleted_ = false;
};

// Initials of a name: split at spaces, empty pieces dropped; two or more words give the first
// character of the first two, otherwise the name's first two characters; uppercased. Characters
// are user-perceived characters, so an accent or an emoji sequence is never cut in half.
QString initialsOf(const QString &name);

} // namespace velkari
