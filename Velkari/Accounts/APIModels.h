#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace velkari {

// Records of the sync server's REST answers. Each decoder is strict: a missing required key, a null in a
// required field or a value of another JSON type throws DecodingError; keys a record does not list are
// ignored; timestamps stay text.

struct UserProfile {
    QString id;
    QString username;
    std::optional<QString> displayName;
    QString createdAt;
    QString updatedAt;
    bool operator==(const UserProfile &) const = default;
};

struct UserResponse {
    UserProfile user;
    static UserResponse decode(const QByteArray &json);
};

struct ServerProject {
    QString id;
    QString name;
    QString createdBy;
    QString role;
    std::optional<QString> createdAt;
    std::optional<QString> updatedAt;
    bool operator==(const ServerProject &) const = default;
};

struct ProjectResponse {
    ServerProject project;
    static ProjectResponse decode(const QByteArray &json);
};

struct ProjectListResponse {
    QList<ServerProject> projects;
    static ProjectListResponse decode(const QByteArray &json);
};

// The body the server sends with a failure.
struct APIErrorResponse {
    QString error;
    std::optional<QString> message;
    static APIErrorResponse decode(const QByteArray &json);
};

} // namespace velkari
