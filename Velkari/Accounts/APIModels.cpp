/*
 * Decodes the REST API's JSON answers into the structs of APIModels.h. Each decode parses the
 * bytes into a root object, then walks it with Reader, which checks each key's presence and JSON
 * type and throws DecodingError on the first fault, with a dotted, indexed path such as
 * projects[2].role. Required strings must be present, non-null strings; optional strings also
 * accept a missing key or null. Keys that are never read are ignored.
 */
#include "APIModels.h"

#include "APIError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velkari {

namespace {

// An empty prefix yields the bare key, so a top-level fault reads "user" rather than ".user".
QString joinPath(const QString &path, const QString &key)
{
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

// Null and Undefined both fall to the default and read "null".
QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        return QStringLiteral("null");
    }
}

// A parse error and a non-object top level both throw with an empty path, which stands for the
// whole document.
QJsonObject parseObject(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("the given data was not valid JSON (%1)").arg(error.errorString()), {});
    if (!document.isObject())
        throw DecodingError(QStringLiteral("expected an object"), {});
    return document.object();
}

// Reads keys of one JSON object under the strict rules, naming the place of any fault.
class Reader
{
public:
    Reader(QJsonObject object, QString path) : m_object(std::move(object)), m_path(std::move(path)) {}

    // The checks run in order: a missing key, then an explicit null, then a wrong type. A null
    // therefore gets its own text and never reaches the "found null" branch.
    QJsonValue required(const QString &key, QJsonValue::Type type) const
    {
        if (!m_object.contains(key))
            throw DecodingError(QStringLiteral("no value for key \"%1\"").arg(key), joinPath(m_path, key));
        const QJsonValue value = m_object.value(key);
        if (value.isNull())
            throw DecodingError(QStringLiteral("null where a value was expected"), joinPath(m_path, key));
        if (value.type() != type)
            throw DecodingError(QStringLiteral("found %1 where another type was expected").arg(typeName(value)),
                                joinPath(m_path, key));
        return value;
    }

    QString string(const QString &key) const { return required(key, QJsonValue::String).toString(); }

    // A missing key and a JSON null both give nullopt; any other non-string, such as a number,
    // throws.
    std::optional<QString> optionalString(const QString &key) const
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            throw DecodingError(QStringLiteral("found %1 where a string was expected").arg(typeName(value)),
                                joinPath(m_path, key));
        return value.toString();
    }

    // The nested reader carries the extended path, so a fault inside "user" is reported at
    // "user.id".
    Reader object(const QString &key) const
    {
        return Reader(required(key, QJsonValue::Object).toObject(), joinPath(m_path, key));
    }

    QJsonArray array(const QString &key) const { return required(key, QJsonValue::Array).toArray(); }
    QString path(const QString &key) const { return joinPath(m_path, key); }

private:
    QJsonObject m_object;
    QString m_path;
};

UserProfile readProfile(const Reader &reader)
{
    UserProfile profile;
    profile.id = reader.string(QStringLiteral("id"));
    profile.username = reader.string(QStringLiteral("username"));
    profile.displayName = reader.optionalString(QStringLiteral("display_name"));
    profile.createdAt = reader.string(QStringLiteral("created_at"));
    profile.updatedAt = reader.string(QStringLiteral("updated_at"));
    return profile;
}

ServerProject readProject(const Reader &reader)
{
    ServerProject project;
    project.id = reader.string(QStringLiteral("id"));
    project.name = reader.string(QStringLiteral("name"));
    project.createdBy = reader.string(QStringLiteral("created_by"));
    project.role = reader.string(QStringLiteral("role"));
    project.createdAt = reader.optionalString(QStringLiteral("created_at"));
    project.updatedAt = reader.optionalString(QStringLiteral("updated_at"));
    return project;
}

} // namespace

UserResponse UserResponse::decode(const QByteArray &json)
{
    const Reader root(parseObject(json), {});
    return UserResponse{readProfile(root.object(QStringLiteral("user")))};
}

ProjectResponse ProjectResponse::decode(const QByteArray &json)
{
    const Reader root(parseObject(json), {});
    return ProjectResponse{readProject(root.object(QStringLiteral("project")))};
}

ProjectListResponse ProjectListResponse::decode(const QByteArray &json)
{
    const Reader root(parseObject(json), {});
    const QJsonArray entries = root.array(QStringLiteral("projects"));
    ProjectListResponse response;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // The index is appended to the array's key: element 2 reads "projects[2]", and a bad role
        // inside it reads "projects[2].role".
        const QString path = root.path(QStringLiteral("projects")) + QStringLiteral("[%1]").arg(i);
        const QJsonValue entry = entries.at(i);
        // Array elements bypass required, so their type is checked here. The first bad element
        // aborts the whole list instead of being skipped.
        if (!entry.isObject())
            throw DecodingError(QStringLiteral("found %1 where an object was expected").arg(typeName(entry)), path);
        response.projects.append(readProject(Reader(entry.toObject(), path)));
    }
    return response;
}

APIErrorResponse APIErrorResponse::decode(const QByteArray &json)
{
    const Reader root(parseObject(json), {});
    // Only "error" is required in a failure body; a missing or null "message" becomes nullopt.
    return APIErrorResponse{root.string(QStringLiteral("error")), root.optionalString(QStringLiteral("message"))};
}

} // namespace velkari
