#pragma once

#include "AuthClient.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <string>

namespace velkari {

// Who is signed in, in the few fields the app shows and sends; the service's full user record stays in the client.
struct VelkariUser {
    QString id;
    // The primary e-mail address, else the service's user name, else empty.
    QString username;
    // The first name, else the primary e-mail address, else none.
    std::optional<QString> displayName;
    QDateTime createdAt;

    static VelkariUser fromRecord(const AuthUserRecord &record);

    // Keys "id", "username", "displayName" (left out when absent) and "createdAt" (ISO 8601 text).
    QJsonObject toJson() const;
    static std::optional<VelkariUser> fromJson(const QJsonObject &object);

    bool operator==(const VelkariUser &) const = default;
};

class AuthState
{
public:
    enum class Case { authenticated, error, loading, unauthenticated };

    static AuthState authenticated(VelkariUser user) { return AuthState(Case::authenticated, std::move(user), {}); }
    static AuthState error(QString message) { return AuthState(Case::error, std::nullopt, std::move(message)); }
    static AuthState loading() { return AuthState(Case::loading, std::nullopt, {}); }
    static AuthState unauthenticated() { return AuthState(Case::unauthenticated, std::nullopt, {}); }

    Case kind() const { return m_case; }
    bool isAuthenticated() const { return m_case == Case::authenticated; }
    // The user of an `authenticated` state.
    const std::optional<VelkariUser> &user() const { return m_user; }
    // The text of an `error` state.
    const QString &errorMessage() const { return m_message; }

    // Authenticated states compare by user id alone; error states by their text.
    bool operator==(const AuthState &other) const;

private:
    AuthState(Case kind, std::optional<VelkariUser> user, QString message)
        : m_case(kind), m_user(std::move(user)), m_message(std::move(message))
    {
    }

    Case m_case;
    std::optional<VelkariUser> m_user;
    QString m_message;
};

class AuthError : public std::exception
{
public:
    enum class Kind { serverError, notAuthenticated, invalidCredentials, networkError };

    static AuthError serverError(QString message) { return AuthError(Kind::serverError, std::move(message)); }
    static AuthError notAuthenticated() { return AuthError(Kind::notAuthenticated, {}); }
    static AuthError invalidCredentials() { return AuthError(Kind::invalidCredentials, {}); }
    static AuthError networkError() { return AuthError(Kind::networkError, {}); }

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    AuthError(Kind kind, QString message);

    Kind m_kind;
    QString m_message;
    std::string m_what;
};

// The application's one view of who is signed in, and the source of every bearer token.
class AuthManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isClerkReady READ isClerkReady NOTIFY isClerkReadyChanged)
public:
    // `client` defaults to the authentication client's shared instance.
    explicit AuthManager(AuthClient *client = nullptr, QObject *parent = nullptr);
    ~AuthManager() override;

    // The identifier the keychain entry and the redirect URL are derived from.
    static QString bundleIdentifier();

    const std::optional<VelkariUser> &currentUser() const { return m_currentUser; }
    const AuthState &authState() const { return m_authState; }
    bool isClerkReady() const { return m_isClerkReady; }
    AuthClient *clerk() const { return m_clerk; }

    // Configures the client and loads its stored session. Never fails; the outcome shows in the state.
    virtual QCoro::Task<> configure(QString publishableKey);
    virtual void refreshAuthState();
    // Fails with AuthError::serverError.
    virtual QCoro::Task<> signOut();
    // The current session's JWT. Fails with AuthError.
    virtual QCoro::Task<QString> getToken();

    // A short sentence for the user from an error of the authentication client.
    static QString friendlyErrorMessage(const AuthClientError &error);
    static QString friendlyErrorMessage(const QString &diagnosticDescription, const QString &localizedDescription);

Q_SIGNALS:
    void currentUserChanged();
    void authStateChanged();
    void isClerkReadyChanged();

protected:
    void setCurrentUser(std::optional<VelkariUser> user);
    void setAuthState(AuthState state);
    void setIsClerkReady(bool ready);

private:
    std::optional<VelkariUser> m_currentUser;
    AuthState m_authState = AuthState::loading();
    QPointer<AuthClient> m_clerk;
    bool m_isClerkReady = false;
};

} // namespace velkari
