/*
 * Keeps the app's record of who is signed in, on top of an AuthClient. configure sets up and loads
 * the client; refreshAuthState then maps the client's current user to a VelkariUser and an
 * AuthState. signOut and getToken go through the same client, and every change passes through the
 * setters, which emit the notify signals. The coroutines hold QPointers to the manager and client,
 * so nothing is written into a destroyed object after a co_await.
 */
#include "AuthManager.h"

#include "ConsoleOutput.h"

namespace velkari {

namespace {

const QString notAuthenticatedText = QStringLiteral("You must be signed in to perform this action");

// Text of a failure that is not one of the client's own errors.
QString describe(const std::exception &error)
{
    // Client errors yield their localizedDescription and AuthError its errorDescription; any other
    // exception gives its what() read as UTF-8.
    if (const auto *clientError = dynamic_cast<const AuthClientError *>(&error))
        return clientError->localizedDescription();
    if (const auto *authError = dynamic_cast<const AuthError *>(&error))
        return authError->errorDescription();
    return QString::fromUtf8(error.what());
}

// Logs get the full diagnostic form of a client error, with status and code, which the user-facing
// text leaves out.
QString diagnose(const std::exception &error)
{
    if (const auto *clientError = dynamic_cast<const AuthClientError *>(&error))
        return clientError->diagnosticDescription();
    return describe(error);
}

} // namespace

VelkariUser VelkariUser::fromRecord(const AuthUserRecord &record)
{
    VelkariUser user;
    user.id = record.id;
    // The primary address wins over the service's user name, and with neither the username is
    // empty. The display name falls back the other way, to the address, and stays none when both
    // are absent.
    if (record.primaryEmailAddress)
        user.username = *record.primaryEmailAddress;
    else
        user.username = record.username.value_or(QString());
    if (record.firstName)
        user.displayName = record.firstName;
    else
        user.displayName = record.primaryEmailAddress;
    user.createdAt = record.createdAt;
    return user;
}

QJsonObject VelkariUser::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("createdAt"), createdAt.toUTC().toString(Qt::ISODateWithMs)}};
    if (displayName)
        object.insert(QStringLiteral("displayName"), *displayName);
    return object;
}

std::optional<VelkariUser> VelkariUser::fromJson(const QJsonObject &object)
{
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue username = object.value(QStringLiteral("username"));
    const QJsonValue displayName = object.value(QStringLiteral("displayName"));
    const QJsonValue createdAt = object.value(QStringLiteral("createdAt"));
    // Any missing or mistyped key returns nullopt rather than throwing. Only displayName may be
    // missing or null.
    if (!id.isString() || !username.isString() || !createdAt.isString())
        return std::nullopt;
    if (!displayName.isUndefined() && !displayName.isNull() && !displayName.isString())
        return std::nullopt;
    // An unparsable timestamp also rejects the record, so every returned user has a valid
    // createdAt.
    const QDateTime created = QDateTime::fromString(createdAt.toString(), Qt::ISODateWithMs);
    if (!created.isValid())
        return std::nullopt;
    VelkariUser user;
    user.id = id.toString();
    user.username = username.toString();
    if (displayName.isString())
        user.displayName = displayName.toString();
    user.createdAt = created;
    return user;
}

bool AuthState::operator==(const AuthState &other) const
{
    if (m_case != other.m_case)
        return false;
    switch (m_case) {
    case Case::authenticated:
        // Two authenticated states match when their user ids do, even if other fields differ, so
        // setAuthState emits nothing for such a change.
        return m_user && other.m_user && m_user->id == other.m_user->id;
    case Case::error:
        return m_message == other.m_message;
    case Case::loading:
    case Case::unauthenticated:
        return true;
    }
    return false;
}

AuthError::AuthError(Kind kind, QString message) : m_kind(kind), m_message(std::move(message))
{
    m_what = errorDescription().toStdString();
}

QString AuthError::errorDescription() const
{
    switch (m_kind) {
    case Kind::serverError:
        return QStringLiteral("Server error: ") + m_message;
    case Kind::notAuthenticated:
        return notAuthenticatedText;
    case Kind::invalidCredentials:
        return QStringLiteral("Invalid username or password");
    case Kind::networkError:
        return QStringLiteral("Network connection error");
    }
    return {};
}

// A null client falls back to the shared instance. m_clerk is a QPointer and reads null once that
// client is destroyed, which the methods here check.
AuthManager::AuthManager(AuthClient *client, QObject *parent)
    : QObject(parent), m_clerk(client ? client : AuthClient::shared())
{
}

AuthManager::~AuthManager() = default;

QString AuthManager::bundleIdentifier()
{
    return QStringLiteral("com.quorvel.Velkari");
}

QCoro::Task<> AuthManager::configure(QString publishableKey)
{
    const QString bundle = bundleIdentifier();
    AuthClientSettings settings;
    settings.debugMode = false;
    settings.telemetryEnabled = true;
    settings.keychainService = bundle;
    settings.redirectUrl = bundle + QStringLiteral("://callback");
    settings.callbackUrlScheme = bundle;

    QPointer<AuthManager> self(this);
    // These are taken before the first co_await, because after a suspension the manager or the
    // client may be gone.
    QPointer<AuthClient> client(m_clerk);
    try {
        if (!client)
            throw AuthClientError::configuration(QStringLiteral("No authentication client"));
        client->configure(publishableKey, settings);
        co_await client->load();
    } catch (const std::exception &error) {
        writeOutputLine(QStringLiteral("❌ Failed to load Clerk: ") + diagnose(error));
        if (self) {
            const auto *clientError = dynamic_cast<const AuthClientError *>(&error);
            // Only a transport failure of the client marks the server unreachable. Any other
            // failure, including a missing client, clears the flag.
            self->m_serverUnreachable = clientError && clientError->kind() == AuthClientError::Kind::network;
            self->setAuthState(AuthState::error(QStringLiteral("Failed to initialize authentication")));
        }
        co_return;
    }
    if (!self)
        co_return;
    m_serverUnreachable = false;
    setIsClerkReady(true);
    refreshAuthState();
    writeOutputLine(QStringLiteral("✅ Clerk loaded successfully"));
}

void AuthManager::refreshAuthState()
{
    const auto record = m_clerk ? m_clerk->currentUser() : std::nullopt;
    if (!record) {
        setCurrentUser(std::nullopt);
        setAuthState(AuthState::unauthenticated());
        return;
    }
    const VelkariUser user = VelkariUser::fromRecord(*record);
    setCurrentUser(user);
    setAuthState(AuthState::authenticated(user));
}

QCoro::Task<> AuthManager::signOut()
{
    // The loading state is set at once, before the client answers.
    setAuthState(AuthState::loading());
    QPointer<AuthManager> self(this);
    QPointer<AuthClient> client(m_clerk);
    QString failure;
    try {
        if (!client)
            throw AuthClientError::configuration(QStringLiteral("No authentication client"));
        co_await client->signOut(std::nullopt);
    } catch (const std::exception &error) {
        failure = describe(error);
        // An exception with empty text still counts as a failure through the fallback text, since
        // an empty failure means success below.
        if (failure.isEmpty())
            failure = QStringLiteral("Sign-out failed");
    }
    if (failure.isEmpty()) {
        if (self) {
            self->setCurrentUser(std::nullopt);
            self->setAuthState(AuthState::unauthenticated());
        }
        co_return;
    }
    // The service keeps its session until it expires, but this computer must not: a session left in the token
    // store would sign the user in again at the next start.
    if (client) {
        try {
            // This runs only while the client still exists. A failure here is only logged and does
            // not replace the sign-out failure.
            co_await client->forgetLocalSession();
        } catch (const std::exception &error) {
            writeOutputLine(QStringLiteral("Could not forget the stored session: ") + describe(error));
        }
    }
    if (self) {
        self->setCurrentUser(std::nullopt);
        self->setAuthState(AuthState::error(failure));
    }
    // The text is rethrown even when the manager was destroyed meanwhile.
    throw AuthError::serverError(failure);
}

QCoro::Task<QString> AuthManager::getToken()
{
    QPointer<AuthClient> client(m_clerk);
    // A missing client and a missing session both fail as notAuthenticated before anything is
    // awaited.
    const auto session = client ? client->currentSession() : std::nullopt;
    if (!session)
        throw AuthError::notAuthenticated();
    std::optional<QString> token;
    try {
        token = co_await client->sessionToken(*session, SessionTokenOptions{std::nullopt, 10, false});
    } catch (const std::exception &error) {
        // Both a thrown failure and an empty token surface as serverError with the same prefix.
        // Only a missing session gives notAuthenticated.
        throw AuthError::serverError(QStringLiteral("Failed to get auth token: ") + describe(error));
    }
    if (!token)
        throw AuthError::serverError(QStringLiteral("Failed to get auth token: ") + notAuthenticatedText);
    co_return *token;
}

QString AuthManager::friendlyErrorMessage(const AuthClientError &error)
{
    return friendlyErrorMessage(error.diagnosticDescription(), error.localizedDescription());
}

QString AuthManager::friendlyErrorMessage(const QString &diagnosticDescription, const QString &localizedDescription)
{
    writeOutputLine(QStringLiteral("🔍 [ClerkError] Raw error: ") + diagnosticDescription);
    // Matching runs on the lowercased diagnostic text, and the first rule that fits wins, so the
    // order matters. For example, the code form_password_incorrect is spelled out as "form
    // password incorrect" and hits the first rule.
    const QString text = diagnosticDescription.toLower();
    auto has = [&](const char *word) { return text.contains(QLatin1String(word)); };

    if (has("password") && has("incorrect"))
        return QStringLiteral("Incorrect password. Please try again.");
    if (has("identifier") && (has("not found") || has("invalid")))
        return QStringLiteral("No account found with that email.");
    if (has("password") && has("too short"))
        return QStringLiteral("Password is too short. Use at least 8 characters.");
    if (has("password") && (has("weak") || has("length")))
        return QStringLiteral("Password is too weak. Try a stronger one.");
    if ((has("email") || has("username")) && has("taken"))
        return QStringLiteral("An account with that email already exists.");
    if (has("rate") || has("limit"))
        return QStringLiteral("Too many attempts. Please wait and try again.");
    if (has("already") && has("signed"))
        return QStringLiteral("An account with this email already exists.");
    if (has("email") && has("invalid"))
        return QStringLiteral("Please enter a valid email address.");
    // This matches the raw code kept in the text, such as resource_not_found. An identifier fault
    // with "not found" was already taken by the earlier rule.
    if (has("not_found") || has("notfound"))
        return QStringLiteral("Session expired. Please start again.");
    if (has("network") || has("offline") || has("timed out"))
        return QStringLiteral("Network error. Check your connection and try again.");

    // The user text is returned only when it differs from the diagnostic text and lacks that
    // phrase; otherwise the generic sentence is used.
    if (localizedDescription != diagnosticDescription &&
        !localizedDescription.contains(QLatin1String("operation couldn")))
        return localizedDescription;
    return QStringLiteral("Something went wrong. Please try again.");
}

void AuthManager::setCurrentUser(std::optional<VelkariUser> user)
{
    m_currentUser = std::move(user);
    // Emits on every call, even when the user is unchanged, unlike the two setters below.
    Q_EMIT currentUserChanged();
}

void AuthManager::setAuthState(AuthState state)
{
    // Uses AuthState's own equality, so a new state with the same user id or the same error text
    // emits nothing.
    const bool changed = !(state == m_authState);
    m_authState = std::move(state);
    if (changed)
        Q_EMIT authStateChanged();
}

void AuthManager::setIsClerkReady(bool ready)
{
    const bool changed = ready != m_isClerkReady;
    m_isClerkReady = ready;
    if (changed)
        Q_EMIT isClerkReadyChanged();
}

} // namespace velkari
