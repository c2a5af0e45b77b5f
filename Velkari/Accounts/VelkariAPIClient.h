#pragma once

#include "APIError.h"
#include "APIModels.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace velkari {

class AuthManager;

// The sync server's REST API. Every request carries the bearer token of `AuthManager::getToken`, times out
// after 60 seconds and is never retried. Failures reach the caller as thrown errors: AuthError (no token),
// NetworkError (transport), APIError (the answer), DecodingError (a success body of the wrong shape) and
// InvalidRequestError (refused before sending).
class VelkariAPIClient final
{
public:
    // `baseURL` is the server's origin with no path. `network` is used when given (tests), otherwise the
    // client makes its own.
    VelkariAPIClient(QString baseURL, AuthManager *authManager, QNetworkAccessManager *network = nullptr);
    ~VelkariAPIClient();
    VelkariAPIClient(const VelkariAPIClient &) = delete;
    VelkariAPIClient &operator=(const VelkariAPIClient &) = delete;

    const QString &baseURL() const { return m_baseURL; }
    AuthManager *authManager() const { return m_authManager; }

    QCoro::Task<QByteArray> performPost(QString path, QMap<QString, QString> body);
    QCoro::Task<QByteArray> performGet(QString path);
    QCoro::Task<QByteArray> performDelete(QString path);

    QCoro::Task<UserProfile> updateProfile(QString username, std::optional<QString> displayName);
    QCoro::Task<QList<ServerProject>> listProjects();
    QCoro::Task<ServerProject> createProject(QString id, QString name);
    QCoro::Task<ServerProject> joinProject(QString id);
    QCoro::Task<> leaveProject(QString id);
    QCoro::Task<> removeMember(QString projectId, QString userId);
    QCoro::Task<> deleteProject(QString id);

    // Accepts 200-299 whatever the body; otherwise throws APIError::serverError when the body is the
    // server's error record, else APIError::httpError. No status at all is APIError::invalidResponse.
    static void validateResponse(std::optional<int> httpStatus, const QByteArray &body);

    // "/api/projects/" followed by each id percent-encoded, after checking that each is a plain id.
    static QString projectPath(const QString &projectId, const QString &suffix = {});

private:
    enum class Method { get, post, del };
    QCoro::Task<QByteArray> send(Method method, QString path, std::optional<QByteArray> jsonBody);

    QString m_baseURL;
    QPointer<AuthManager> m_authManager;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    QPointer<QNetworkAccessManager> m_network;
    // False once the client is released; shared with the requests under way.
    std::shared_ptr<bool> m_open = std::make_shared<bool>(true);
};

} // namespace velkari
