#include "VelkariAPIClient.h"

#include "AppConfig.h"
#include "AuthManager.h"
#include "HttpAnswer.h"
#include "PublishableKey.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

namespace velkari {

namespace {

constexpr int requestTimeoutMs = 60'000;

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

QString segment(const QString &id)
{
    if (!isSafePathSegment(id))
        throw InvalidRequestError(QStringLiteral("Invalid identifier in request path"));
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// The bearer token may cross the network only encrypted, or stay on this machine.
void requireSafeOrigin(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        throw InvalidRequestError(QStringLiteral("Invalid request URL"));
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return;
    if (scheme == QLatin1String("http") && isLoopbackHost(url.host()))
        return;
    throw InvalidRequestError(QStringLiteral("Refusing to send credentials over an unencrypted connection"));
}

} // namespace

VelkariAPIClient::VelkariAPIClient(QString baseURL, AuthManager *authManager, QNetworkAccessManager *network)
    : m_baseURL(std::move(baseURL)), m_authManager(authManager), m_network(network)
{
    if (!m_network) {
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
        m_network = m_ownNetwork.get();
    }
}

VelkariAPIClient::~VelkariAPIClient()
{
    // The shell lets go of its client at sign-out. A request already on the wire keeps the network manager
    // until its answer is in, so its caller hears how it ended instead of waiting forever; the manager goes
    // after the last of them.
    *m_open = false;
    if (!m_ownNetwork)
        return;
    QList<QNetworkReply *> pending;
    for (QNetworkReply *reply : m_ownNetwork->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly)) {
        if (!reply->isFinished())
            pending.append(reply);
    }
    if (pending.isEmpty())
        return;
    QNetworkAccessManager *network = m_ownNetwork.release();
    auto remaining = std::make_shared<qsizetype>(pending.size());
    for (QNetworkReply *reply : std::as_const(pending)) {
        QObject::connect(reply, &QNetworkReply::finished, network, [network, remaining] {
            if (--*remaining == 0)
                network->deleteLater();
        });
    }
}

QString VelkariAPIClient::projectPath(const QString &projectId, const QString &suffix)
{
    return QStringLiteral("/api/projects/") + segment(projectId) + suffix;
}

QCoro::Task<QByteArray> VelkariAPIClient::performPost(QString path, QMap<QString, QString> body)
{
    QJsonObject object;
    for (auto it = body.cbegin(); it != body.cend(); ++it)
        object.insert(it.key(), it.value());
    co_return co_await send(Method::post, std::move(path), QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QCoro::Task<QByteArray> VelkariAPIClient::performGet(QString path)
{
    co_return co_await send(Method::get, std::move(path), std::nullopt);
}

QCoro::Task<QByteArray> VelkariAPIClient::performDelete(QString path)
{
    co_return co_await send(Method::del, std::move(path), std::nullopt);
}

QCoro::Task<QByteArray> VelkariAPIClient::send(Method method, QString path, std::optional<QByteArray> jsonBody)
{
    const QUrl url(m_baseURL + path, QUrl::StrictMode);
    requireSafeOrigin(url);
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    // Qt would carry the Authorization header along a redirect; only the same origin may receive it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (jsonBody)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    // Nothing of the client itself is touched after the first suspension: it may be gone by then, and a
    // request it had not sent yet is not sent at all.
    const std::shared_ptr<const bool> open = m_open;
    QPointer<QNetworkAccessManager> network = m_network;
    QPointer<AuthManager> authManager = m_authManager;
    if (!authManager)
        throw AuthError::notAuthenticated();
    const QString token = co_await authManager->getToken();
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());

    if (!*open || !network)
        throw NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("The client was closed"));
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    if (method == Method::post)
        reply.reset(network->post(request, *jsonBody));
    else if (method == Method::get)
        reply.reset(network->get(request));
    else
        reply.reset(network->deleteResource(request));
    co_await reply.get();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray body = reply->readAll();
    if (!status.isValid()) {
        // An answer that is not HTTP at all is the server's fault; anything else is the transport's.
        if (reply->error() == QNetworkReply::NoError || reply->error() == QNetworkReply::ProtocolFailure)
            throw APIError::invalidResponse();
        throw NetworkError(reply->error(), reply->errorString());
    }
    // Qt knows the status as soon as the status line is in; a connection lost or timed out after it leaves a
    // partial body, which must not pass for the server's answer.
    if (isTransportFailure(reply->error()))
        throw NetworkError(reply->error(), reply->errorString());
    if (isCutShort(*reply, body))
        throw NetworkError(QNetworkReply::RemoteHostClosedError,
                           QStringLiteral("The connection closed before the whole answer arrived"));
    validateResponse(status.toInt(), body);
    co_return body;
}

void VelkariAPIClient::validateResponse(std::optional<int> httpStatus, const QByteArray &body)
{
    if (!httpStatus)
        throw APIError::invalidResponse();
    if (*httpStatus >= 200 && *httpStatus <= 299)
        return;
    std::optional<APIErrorResponse> record;
    try {
        record = APIErrorResponse::decode(body);
    } catch (const DecodingError &) {
    }
    if (record)
        throw APIError::serverError(*httpStatus, record->error, record->message);
    throw APIError::httpError(*httpStatus);
}

QCoro::Task<UserProfile> VelkariAPIClient::updateProfile(QString username, std::optional<QString> displayName)
{
    QMap<QString, QString> body{{QStringLiteral("username"), username},
                                {QStringLiteral("displayName"), displayName.value_or(username)}};
    const QByteArray answer = co_await performPost(QStringLiteral("/api/users/me"), std::move(body));
    co_return UserResponse::decode(answer).user;
}

QCoro::Task<QList<ServerProject>> VelkariAPIClient::listProjects()
{
    const QByteArray answer = co_await performGet(QStringLiteral("/api/projects"));
    co_return ProjectListResponse::decode(answer).projects;
}

QCoro::Task<ServerProject> VelkariAPIClient::createProject(QString id, QString name)
{
    QMap<QString, QString> body{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}};
    const QByteArray answer = co_await performPost(QStringLiteral("/api/projects"), std::move(body));
    co_return ProjectResponse::decode(answer).project;
}

QCoro::Task<ServerProject> VelkariAPIClient::joinProject(QString id)
{
    const QString path = projectPath(id, QStringLiteral("/join"));
    const QByteArray answer = co_await performPost(path, {});
    co_return ProjectResponse::decode(answer).project;
}

QCoro::Task<> VelkariAPIClient::leaveProject(QString id)
{
    const QString path = projectPath(id, QStringLiteral("/members/me"));
    co_await performDelete(path);
}

QCoro::Task<> VelkariAPIClient::removeMember(QString projectId, QString userId)
{
    const QString path = projectPath(projectId, QStringLiteral("/members/") + segment(userId));
    co_await performDelete(path);
}

QCoro::Task<> VelkariAPIClient::deleteProject(QString id)
{
    const QString path = projectPath(id);
    co_await performDelete(path);
}

} // namespace velkari
