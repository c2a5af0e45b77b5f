#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <string>

namespace velkari {

// A user as the authentication service describes it.
struct AuthUserRecord {
    QString id;
    std::optional<QString> firstName;
    std::optional<QString> lastName;
    std::optional<QString> username;
    std::optional<QString> primaryEmailAddress;
    QStringList emailAddresses;
    std::optional<QString> imageUrl;
    QDateTime createdAt;

    // True when one of the user's addresses is `email`, compared without letter case.
    bool hasEmailAddress(const QString &email) const;
    bool operator==(const AuthUserRecord &) const = default;
};

struct AuthSessionRecord {
    QString id;
    QString status;
    std::optional<AuthUserRecord> user;
};

struct SignInAttempt {
    QString id;
    // The service's status text: "complete", "needs_first_factor", ...; anything unrecognised reads "unknown".
    QString status;
    std::optional<QString> createdSessionId;
};

struct SignUpAttempt {
    QString id;
    // "complete", "missing_requirements", "abandoned" or "unknown".
    QString status;
    QStringList missingFields;
    std::optional<QString> createdSessionId;
    // The user of the created session, when the client knows that session.
    std::optional<AuthUserRecord> createdSessionUser;
};

struct AuthClientSettings {
    bool debugMode = false;
    bool telemetryEnabled = true;
    QString keychainService;
    std::optional<QString> keychainAccessGroup;
    std::optional<QString> proxyUrl;
    std::optional<QString> redirectUrl;
    std::optional<QString> callbackUrlScheme;
};

struct SessionTokenOptions {
    std::optional<QString> templateName;
    int expirationBufferSeconds = 10;
    bool skipCache = false;
};

// A failure of the authentication client: an answer of the service with its error record, a transport
// failure, or an answer the client could not read.
class AuthClientError : public std::exception
{
public:
    enum class Kind { api, network, invalidResponse, configuration };

    static AuthClientError api(int httpStatus, QString code, QString message, std::optional<QString> longMessage,
                               std::optional<QString> paramName);
    static AuthClientError network(QString detail);
    static AuthClientError invalidResponse(QString detail);
    static AuthClientError configuration(QString detail);

    Kind kind() const { return m_kind; }
    int httpStatus() const { return m_httpStatus; }
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const std::optional<QString> &longMessage() const { return m_longMessage; }
    const std::optional<QString> &paramName() const { return m_paramName; }

    // The full form in which the error prints itself: kind, status, code (also spelled out as words),
    // both texts and the parameter name, so that callers can look for words in it.
    QString diagnosticDescription() const;
    // The text meant for the user: the long message when there is one, else the message.
    QString localizedDescription() const;

    const char *what() const noexcept override { return m_what.c_str(); }

private:
    AuthClientError() = default;
    void finish();

    Kind m_kind = Kind::api;
    int m_httpStatus = 0;
    QString m_code;
    QString m_message;
    std::optional<QString> m_longMessage;
    std::optional<QString> m_paramName;
    std::string m_what;
};

// The operations of the authentication client that the accounts code relies on. One instance serves the
// whole run (`shared()`); tests hand their own to the components that take one.
class AuthClient : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~AuthClient() override = default;

    // The application's one client, created on first use and owned by the application object.
    static AuthClient *shared();
    // Replaces the shared instance (the application installs its client at start-up).
    static void setShared(AuthClient *client);

    virtual void configure(const QString &publishableKey, const AuthClientSettings &settings) = 0;
    virtual QCoro::Task<> load() = 0;
    virtual std::optional<AuthUserRecord> currentUser() const = 0;
    virtual std::optional<AuthSessionRecord> currentSession() const = 0;
    // The session's token (a JWT), or none when the session cannot give one.
    virtual QCoro::Task<std::optional<QString>> sessionToken(const AuthSessionRecord &session,
                                                             const SessionTokenOptions &options) = 0;
    virtual QCoro::Task<SignInAttempt> createSignIn(const QString &identifier) = 0;
    virtual QCoro::Task<SignInAttempt> attemptPasswordFirstFactor(const SignInAttempt &attempt,
                                                                  const QString &password) = 0;
    virtual QCoro::Task<SignUpAttempt> createSignUp(const QString &emailAddress, const QString &password,
                                                    const QString &firstName, const QString &lastName) = 0;
    virtual QCoro::Task<> signOut(const std::optional<QString> &sessionId) = 0;
    // Drops every session this computer keeps (the stored client token and the cached sessions and tokens)
    // without asking the service, so a sign-out that could not reach it still signs out here.
    virtual QCoro::Task<> forgetLocalSession() { co_return; }

Q_SIGNALS:
    void currentUserChanged();
};

} // namespace velkari
