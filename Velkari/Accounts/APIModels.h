#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace velkari {

// What the REST API answers, one struct per answer shape. Decoding refuses an answer that lacks a field we need
// or carries the wrong JSON type in it (DecodingError), rather than inventing a value; fields we do not know are
// skipped, and server timestamps are kept as the server wrote them.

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
