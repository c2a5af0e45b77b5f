/*
 * Talks to an authentication service's Frontend API over HTTP and keeps a local picture of its
 * client: the session list, the last active session id and a cache of session tokens. Every call
 * goes through send. Send first loads the stored client token once and attaches it as the
 * Authorization header. It then adopts any replacement token the answer carries and hands any
 * "client" object in the answer to applyClient. applyClient rebuilds the sessions and seeds the
 * token cache from each session's last active token. setSessions then prunes cached tokens of
 * sessions that are no longer active and signals when the current user changes. configure must run
 * first, since send refuses to work without a base URL.
 */
#include "ClerkClient.h"

#include "ClientTokenStore.h"
#include "HttpAnswer.h"
#include "PublishableKey.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrlQuery>

#include <QCoro/QCoroNetworkReply>

namespace velkari {

namespace {

// Passed to setTransferTimeout in send: a transfer that stalls this long, 60 seconds, is aborted
// and surfaces as a network error.
constexpr int requestTimeoutMs = 60'000;
// Sent verbatim as the API version header on every request.
const QByteArray apiVersion = QByteArrayLiteral("2026-05-12");

// Returns the value only when it is a JSON string. A missing key, null, number or object all give
// nullopt, so callers can tell an absent field from an empty string.
std::optional<QString> optionalString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Anything that is not a number yields an invalid QDateTime rather than the epoch; e.g. 1500
// becomes 1.5 seconds past the epoch, in UTC.
QDateTime timeFromMillis(const QJsonValue &value)
{
    if (!value.isDouble())
        return {};
    return QDateTime::fromMSecsSinceEpoch(qint64(value.toDouble()), Qt::UTC);
}

// A user without a non-empty string id is rejected whole; every other field simply stays unset
// when absent.
std::optional<AuthUserRecord> parseUser(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto id = optionalString(object, QStringLiteral("id"));
    if (!id || id->isEmpty())
        return std::nullopt;
    AuthUserRecord user;
    user.id = *id;
    user.firstName = optionalString(object, QStringLiteral("first_name"));
    user.lastName = optionalString(object, QStringLiteral("last_name"));
    user.username = optionalString(object, QStringLiteral("username"));
    user.imageUrl = optionalString(object, QStringLiteral("image_url"));
    user.createdAt = timeFromMillis(object.value(QStringLiteral("created_at")));
    const auto primaryId = optionalString(object, QStringLiteral("primary_email_address_id"));
    // Non-object entries become empty objects and are skipped for lacking an address string. The
    // other entries land in emailAddresses in their order.
    for (const QJsonValue &entry : object.value(QStringLiteral("email_addresses")).toArray()) {
        const QJsonObject address = entry.toObject();
        const auto text = optionalString(address, QStringLiteral("email_address"));
        if (!text)
            continue;
        user.emailAddresses.append(*text);
        // Comparing optionals means an address with no id never matches; when no id matches,
        // primaryEmailAddress stays unset.
        if (primaryId && optionalString(address, QStringLiteral("id")) == primaryId)
            user.primaryEmailAddress = *text;
    }
    return user;
}

// Passes a status through only when it is one of the listed strings; a missing status or any
// unlisted value becomes "unknown", so callers compare against a closed set.
QString knownStatus(const std::optional<QString> &status, std::initializer_list<const char *> known)
{
    if (status) {
        for (const char *candidate : known) {
            if (*status == QLatin1String(candidate))
                return *status;
        }
    }
    return QStringLiteral("unknown");
}

SignInAttempt parseSignIn(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    const auto id = optionalString(object, QStringLiteral("id"));
    // toObject above yields an empty object for a non-object, so the id lookup cannot fail before
    // this check rejects it.
    if (!value.isObject() || !id)
        throw AuthClientError::invalidResponse(QStringLiteral("The answer carries no sign-in"));
    SignInAttempt attempt;
    attempt.id = *id;
    attempt.status = knownStatus(optionalString(object, QStringLiteral("status")),
                                 {"complete", "needs_identifier", "needs_first_factor", "needs_second_factor",
                                  "needs_new_password", "needs_client_trust"});
    attempt.createdSessionId = optionalString(object, QStringLiteral("created_session_id"));
    return attempt;
}

// Values of a form body: every byte outside the unreserved set is escaped, "+" and "&" included, so a
// password arrives exactly as typed.
QByteArray formBody(const QList<std::pair<QString, QString>> &form)
{
    QByteArray body;
    for (const auto &[key, value] : form) {
        if (!body.isEmpty())
            body += '&';
        // E.g. key "password" with value "a+b&c" gives password=a%2Bb%26c; pairs keep their list
        // order.
        body += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// Only the first entry of "errors" is used. An empty array, a non-object entry or an unparsable
// body (seen here as an empty object) falls back to code http_error with message "HTTP error
// <status>", e.g. "HTTP error 502".
AuthClientError errorFromBody(int status, const QJsonObject &body)
{
    const QJsonArray errors = body.value(QStringLiteral("errors")).toArray();
    if (errors.isEmpty() || !errors.first().isObject())
        return AuthClientError::api(status, QStringLiteral("http_error"), QStringLiteral("HTTP error %1").arg(status),
                                    std::nullopt, std::nullopt);
    const QJsonObject first = errors.first().toObject();
    return AuthClientError::api(
        status, first.value(QStringLiteral("code")).toString(), first.value(QStringLiteral("message")).toString(),
        optionalString(first, QStringLiteral("long_message")),
        optionalString(first.value(QStringLiteral("meta")).toObject(), QStringLiteral("param_name")));
}

// Lets a unique_ptr own a reply so every way out of send, thrown errors included, schedules it for
// deletion through the event loop.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

} // namespace

// Without a given manager, one is made as this object's child; either way it is held through a
// QPointer, which turns null if the manager is destroyed. The default clock is wall time in
// seconds.
ClerkClient::ClerkClient(QObject *parent, QNetworkAccessManager *network)
    : AuthClient(parent), m_network(network), m_now([] { return QDateTime::currentSecsSinceEpoch(); })
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
}

ClerkClient::~ClerkClient() = default;

// Marks the store as injected so later configure calls keep it, and makes the next request read
// the token again from this store.
void ClerkClient::setTokenStore(std::unique_ptr<ClientTokenStore> store)
{
    m_tokenStore = std::move(store);
    m_tokenStoreFromTests = true;
    m_clientTokenLoaded = false;
}

void ClerkClient::setClock(std::function<qint64()> nowSeconds)
{
    m_now = std::move(nowSeconds);
}

// A bad key leaves an empty base URL and a message that load reports; send then refuses every
// request. Unless a store was injected, each call builds a fresh keychain-backed store, read
// lazily on the next request.
void ClerkClient::configure(const QString &publishableKey, const AuthClientSettings &settings)
{
    const auto url = frontendApiUrlFromPublishableKey(publishableKey);
    m_baseUrl = url.value_or(QUrl());
    m_configurationError = url ? QString() : QStringLiteral("The publishable key is not valid");
    if (!m_tokenStoreFromTests) {
        m_tokenStore = std::make_unique<ClientTokenStore>(
            settings.keychainService, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
        m_clientTokenLoaded = false;
    }
}

QCoro::Task<> ClerkClient::load()
{
    if (!m_configurationError.isEmpty() || m_baseUrl.isEmpty())
        throw AuthClientError::configuration(m_configurationError.isEmpty() ? QStringLiteral("Not configured")
                                                                            : m_configurationError);
    co_await ensureClientTokenLoaded();
    // The environment answer is not used here, though send would still apply a client object found
    // in it.
    co_await send(Method::get, QStringLiteral("/environment"));
    bool clientUnknown = false;
    try {
        const Response client = co_await send(Method::get, QStringLiteral("/client"));
        applyClient(client.body.value(QStringLiteral("response")));
    } catch (const AuthClientError &error) {
        // A client token the service no longer knows is not a broken service: start afresh, signed out.
        if (error.kind() != AuthClientError::Kind::api || error.httpStatus() != 401)
            throw;
        clientUnknown = true;
    }
    // The reset happens outside the handler because co_await is not allowed inside a catch block.
    if (clientUnknown) {
        // An empty header value drops the token both in memory and in the store.
        co_await adoptClientToken(QByteArray());
        applyClient(QJsonValue::Null);
    }
}

// Only the session whose id is the last active one counts, and only while its status is "active";
// a last active id naming an ended or missing session gives nothing.
std::optional<AuthSessionRecord> ClerkClient::currentSession() const
{
    if (!m_lastActiveSessionId)
        return std::nullopt;
    for (const AuthSessionRecord &session : m_sessions) {
        if (session.id == *m_lastActiveSessionId && session.status == QLatin1String("active"))
            return session;
    }
    return std::nullopt;
}

std::optional<AuthUserRecord> ClerkClient::currentUser() const
{
    const auto session = currentSession();
    if (!session)
        return std::nullopt;
    return session->user;
}

QCoro::Task<std::optional<QString>> ClerkClient::sessionToken(const AuthSessionRecord &session,
                                                              const SessionTokenOptions &options)
{
    if (!isSafePathSegment(session.id) || (options.templateName && !isSafePathSegment(*options.templateName)))
        throw AuthClientError::invalidResponse(QStringLiteral("The session id is not valid"));
    // Keys are "<session id>/<template>", with an empty template for the default token: session
    // sess_1 without a template uses "sess_1/", the same key rememberToken fills from client
    // answers.
    const QString cacheKey = session.id + QLatin1Char('/') + options.templateName.value_or(QString());
    if (!options.skipCache) {
        const auto cached = m_tokens.constFind(cacheKey);
        // A cached token is served only while more than the buffer remains: with expiresAt 1000,
        // now 940 and a buffer of 60, 60 is not greater than 60, so a new token is fetched.
        if (cached != m_tokens.constEnd() && cached->expiresAt - m_now() > options.expirationBufferSeconds)
            co_return cached->jwt;
    }
    QString path = QStringLiteral("/client/sessions/%1/tokens").arg(session.id);
    if (options.templateName)
        path += QLatin1Char('/') + *options.templateName;
    // Even with skipCache set, the fresh token is cached below.
    const Response response = co_await send(Method::post, path);
    const auto jwt = optionalString(response.body, QStringLiteral("jwt"));
    // An answer without a usable jwt yields nullopt rather than an error.
    if (!jwt || jwt->isEmpty())
        co_return std::nullopt;
    // A token whose expiry cannot be read is returned but not cached, so each call fetches it
    // again.
    if (const auto expiry = jwtExpiry(*jwt))
        m_tokens.insert(cacheKey, CachedToken{*jwt, *expiry});
    co_return *jwt;
}

QCoro::Task<SignInAttempt> ClerkClient::createSignIn(const QString &identifier)
{
    const QList<std::pair<QString, QString>> form{{QStringLiteral("identifier"), identifier}};
    const Response response = co_await send(Method::post, QStringLiteral("/client/sign_ins"), form);
    co_return parseSignIn(response.body.value(QStringLiteral("response")));
}

QCoro::Task<SignInAttempt> ClerkClient::attemptPasswordFirstFactor(const SignInAttempt &attempt,
                                                                   const QString &password)
{
    // The id becomes a URL path segment, so it is checked before the path is built.
    if (!isSafePathSegment(attempt.id))
        throw AuthClientError::invalidResponse(QStringLiteral("The sign-in id is not valid"));
    const QList<std::pair<QString, QString>> form{{QStringLiteral("strategy"), QStringLiteral("password")},
                                                  {QStringLiteral("password"), password}};
    const QString path = QStringLiteral("/client/sign_ins/%1/attempt_first_factor").arg(attempt.id);
    const Response response = co_await send(Method::post, path, form);
    co_return parseSignIn(response.body.value(QStringLiteral("response")));
}

QCoro::Task<SignUpAttempt> ClerkClient::createSignUp(const QString &emailAddress, const QString &password,
                                                     const QString &firstName, const QString &lastName)
{
    // First and last name go along even when empty, exactly as typed.
    const QList<std::pair<QString, QString>> form{{QStringLiteral("email_address"), emailAddress},
                                                  {QStringLiteral("password"), password},
                                                  {QStringLiteral("first_name"), firstName},
                                                  {QStringLiteral("last_name"), lastName}};
    const Response response = co_await send(Method::post, QStringLiteral("/client/sign_ups"), form);
    const QJsonValue value = response.body.value(QStringLiteral("response"));
    const QJsonObject object = value.toObject();
    const auto id = optionalString(object, QStringLiteral("id"));
    if (!value.isObject() || !id)
        throw AuthClientError::invalidResponse(QStringLiteral("The answer carries no sign-up"));
    SignUpAttempt attempt;
    attempt.id = *id;
    attempt.status = knownStatus(optionalString(object, QStringLiteral("status")),
                                 {"abandoned", "missing_requirements", "complete"});
    for (const QJsonValue &field : object.value(QStringLiteral("missing_fields")).toArray())
        attempt.missingFields.append(field.toString());
    attempt.createdSessionId = optionalString(object, QStringLiteral("created_session_id"));
    // send has already applied any client object in this answer, so m_sessions may hold the new
    // session; if it is not found, createdSessionUser stays unset.
    if (attempt.createdSessionId) {
        for (const AuthSessionRecord &session : std::as_const(m_sessions)) {
            if (session.id == *attempt.createdSessionId)
                attempt.createdSessionUser = session.user;
        }
    }
    co_return attempt;
}

QCoro::Task<> ClerkClient::signOut(const std::optional<QString> &sessionId)
{
    // Only signing out of every session is spoken here; the accounts code never names one.
    Q_UNUSED(sessionId);
    const Response response = co_await send(Method::del, QStringLiteral("/client/sessions"));
    // A missing client object is not an object, so applyClient clears every session.
    applyClient(response.body.value(QStringLiteral("client")));
    m_tokens.clear();
    // Passes a copy of the session list but no last active id, so currentSession and currentUser
    // are empty afterwards whatever the answer held.
    setSessions(m_sessions, std::nullopt);
}

QCoro::Task<> ClerkClient::forgetLocalSession()
{
    m_clientToken.reset();
    // Marked as loaded so a later send cannot read the token back from the store before or while
    // it is cleared.
    m_clientTokenLoaded = true;
    applyClient(QJsonValue::Null);
    if (m_tokenStore)
        co_await m_tokenStore->clear();
}

// Reads exp without checking the signature: the middle part is base64url-decoded with padding
// optional, and a wrong part count, bad base64, non-JSON or a non-numeric exp all give nullopt.
std::optional<qint64> ClerkClient::jwtExpiry(const QString &jwt)
{
    const QStringList parts = jwt.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    const auto payload = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                                            QByteArray::AbortOnBase64DecodingErrors);
    if (!payload)
        return std::nullopt;
    const QJsonValue exp = QJsonDocument::fromJson(payload.decoded).object().value(QStringLiteral("exp"));
    if (!exp.isDouble())
        return std::nullopt;
    return qint64(exp.toDouble());
}

QCoro::Task<ClerkClient::Response> ClerkClient::send(Method method, QString path,
                                                     QList<std::pair<QString, QString>> form)
{
    if (m_baseUrl.isEmpty())
        throw AuthClientError::configuration(QStringLiteral("Not configured"));
    co_await ensureClientTokenLoaded();

    QUrl url = m_baseUrl;
    // The path replaces any path in the base URL; "/client" becomes "/v1/client".
    url.setPath(QStringLiteral("/v1") + path);
    // setQuery replaces the whole query, so every request carries exactly this parameter.
    url.setQuery(QStringLiteral("_is_native=true"));
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    // The client token rides in a header; a redirect must not carry it anywhere, so none is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("clerk-api-version", apiVersion);
    if (m_clientToken)
        request.setRawHeader("Authorization", m_clientToken->toUtf8());

    QByteArray body;
    // Only POST gets a content type and a body; for GET and DELETE the form is ignored.
    if (method == Method::post) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        body = formBody(form);
    }
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(method == Method::post  ? m_network->post(request, body)
                                                       : method == Method::get ? m_network->get(request)
                                                                               : m_network->deleteResource(request));
    co_await reply.get();

    // An invalid status means no HTTP status line arrived at all.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status line followed by a lost or timed-out connection (Qt's codes below the content errors) is a
    // transport failure too, not a short answer.
    if (!statusAttribute.isValid() || isTransportFailure(reply->error()))
        throw AuthClientError::network(reply->errorString());

    Response response;
    response.status = statusAttribute.toInt();
    // The token header is adopted before the status is checked, so an error answer can still
    // replace or clear the token; no header at all keeps the current one.
    if (reply->hasRawHeader("Authorization"))
        co_await adoptClientToken(reply->rawHeader("Authorization"));
    else
        co_await adoptClientToken(std::nullopt);

    const QByteArray bytes = reply->readAll();
    if (isCutShort(*reply, bytes))
        throw AuthClientError::network(QStringLiteral("The connection closed before the whole answer arrived"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    const bool success = response.status >= 200 && response.status <= 299;
    // Error statuses are reported before JSON validity is checked, so an error with a non-JSON
    // body still becomes an http_error.
    if (!success)
        throw errorFromBody(response.status, document.object());
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw AuthClientError::invalidResponse(QStringLiteral("The answer is not a JSON object"));
    response.body = document.object();
    // Sessions are refreshed here, before the caller reads its own field from the answer.
    if (response.body.contains(QStringLiteral("client")))
        applyClient(response.body.value(QStringLiteral("client")));
    co_return response;
}

QCoro::Task<> ClerkClient::ensureClientTokenLoaded()
{
    if (m_clientTokenLoaded || !m_tokenStore)
        co_return;
    // Set before the await, so requests started meanwhile do not begin a second read.
    m_clientTokenLoaded = true;
    m_clientToken = co_await m_tokenStore->read();
}

QCoro::Task<> ClerkClient::adoptClientToken(const std::optional<QByteArray> &header)
{
    // No header in the answer changes nothing.
    if (!header)
        co_return;
    const QString token = QString::fromUtf8(header->trimmed());
    if (token.isEmpty()) {
        if (!m_clientToken)
            co_return;
        m_clientToken.reset();
        if (m_tokenStore)
            co_await m_tokenStore->clear();
        co_return;
    }
    // An unchanged token skips the store write, so repeated answers cause no storage work.
    if (m_clientToken == token)
        co_return;
    m_clientToken = token;
    if (m_tokenStore)
        co_await m_tokenStore->write(token);
}

void ClerkClient::applyClient(const QJsonValue &client)
{
    // Null or a missing client means no client: all sessions and cached tokens go.
    if (!client.isObject()) {
        m_tokens.clear();
        setSessions({}, std::nullopt);
        return;
    }
    const QJsonObject object = client.toObject();
    QList<AuthSessionRecord> sessions;
    for (const QJsonValue &entry : object.value(QStringLiteral("sessions")).toArray()) {
        const QJsonObject session = entry.toObject();
        const auto id = optionalString(session, QStringLiteral("id"));
        // Sessions without a non-empty id are dropped.
        if (!id || id->isEmpty())
            continue;
        sessions.append(AuthSessionRecord{*id, session.value(QStringLiteral("status")).toString(),
                                          parseUser(session.value(QStringLiteral("user")))});
        const auto lastToken =
            optionalString(session.value(QStringLiteral("last_active_token")).toObject(), QStringLiteral("jwt"));
        if (lastToken && !lastToken->isEmpty())
            rememberToken(*id, *lastToken);
    }
    // This runs after rememberToken, so tokens seeded from sessions that are not active are pruned
    // straight away.
    setSessions(std::move(sessions), optionalString(object, QStringLiteral("last_active_session_id")));
}

void ClerkClient::setSessions(QList<AuthSessionRecord> sessions, std::optional<QString> lastActiveSessionId)
{
    // Comparing the user before and after makes currentUserChanged fire only when the result of
    // currentUser differs.
    const auto before = currentUser();
    m_sessions = std::move(sessions);
    m_lastActiveSessionId = std::move(lastActiveSessionId);
    // Tokens of sessions that are gone must never be handed out again.
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        // The session id is the key part before the first slash: "sess_1/tmpl" gives "sess_1".
        const QString sessionId = it.key().section(QLatin1Char('/'), 0, 0);
        const bool alive = std::any_of(m_sessions.cbegin(), m_sessions.cend(), [&](const AuthSessionRecord &s) {
            return s.id == sessionId && s.status == QLatin1String("active");
        });
        it = alive ? std::next(it) : m_tokens.erase(it);
    }
    if (currentUser() != before)
        Q_EMIT currentUserChanged();
}

void ClerkClient::rememberToken(const QString &sessionId, const QString &jwt)
{
    // Only tokens with a readable expiry are cached, under the same key sessionToken uses when no
    // template is given.
    if (const auto expiry = jwtExpiry(jwt))
        m_tokens.insert(sessionId + QLatin1Char('/'), CachedToken{jwt, *expiry});
}

} // namespace velkari
