#pragma once

#include "AuthClient.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace velkari {

class ClientTokenStore;

// The authentication client over the Clerk Frontend API, spoken the way the service's native clients speak
// it: "_is_native=true" on every request, the client token sent back verbatim in "Authorization", form
// bodies, JSON answers. Session tokens are cached per session until they come close to expiry.
class ClerkClient final : public AuthClient
{
    Q_OBJECT
public:
    // `network` is used when given (tests count requests through it); otherwise the client makes its own.
    explicit ClerkClient(QObject *parent = nullptr, QNetworkAccessManager *network = nullptr);
    ~ClerkClient() override;

    // Replaces the store that `configure` would make from the keychain service name.
    void setTokenStore(std::unique_ptr<ClientTokenStore> store);
    // The clock (seconds since 1970) that decides whether a cached session token is still fresh.
    void setClock(std::function<qint64()> nowSeconds);

    // The Frontend API origin from the configured key; empty before `configure` or for a bad key.
    QUrl frontendApiUrl() const { return m_baseUrl; }

    void configure(const QString &publishableKey, const AuthClientSettings &settings) override;
    QCoro::Task<> load() override;
    std::optional<AuthUserRecord> currentUser() const override;
    std::optional<AuthSessionRecord> currentSession() const override;
    QCoro::Task<std::optional<QString>> sessionToken(const AuthSessionRecord &session,
                                                     const SessionTokenOptions &options) override;
    QCoro::Task<SignInAttempt> createSignIn(const QString &identifier) override;
    QCoro::Task<SignInAttempt> attemptPasswordFirstFactor(const SignInAttempt &attempt,
                                                          const QString &password) override;
    QCoro::Task<SignUpAttempt> createSignUp(const QString &emailAddress, const QString &password,
                                            const QString &firstName, const QString &lastName) override;
    QCoro::Task<> signOut(const std::optional<QString> &sessionId) override;
    QCoro::Task<> forgetLocalSession() override;

    // The "exp" claim of a JWT, when it can be read.
    static std::optional<qint64> jwtExpiry(const QString &jwt);

private:
    struct Response {
        int status = 0;
        QJsonObject body;
    };
    struct CachedToken {
        QString jwt;
        qint64 expiresAt = 0;
    };

    enum class Method { get, post, del };
    QCoro::Task<Response> send(Method method, QString path, QList<std::pair<QString, QString>> form = {});
    QCoro::Task<> ensureClientTokenLoaded();
    QCoro::Task<> adoptClientToken(const std::optional<QByteArray> &header);
    void applyClient(const QJsonValue &client);
    void setSessions(QList<AuthSessionRecord> sessions, std::optional<QString> lastActiveSessionId);
    void rememberToken(const QString &sessionId, const QString &jwt);

    QPointer<QNetworkAccessManager> m_network;
    std::unique_ptr<ClientTokenStore> m_tokenStore;
    bool m_tokenStoreFromTests = false;
    std::function<qint64()> m_now;

    QUrl m_baseUrl;
    QString m_configurationError;
    std::optional<QString> m_clientToken;
    bool m_clientTokenLoaded = false;

    QList<AuthSessionRecord> m_sessions;
    std::optional<QString> m_lastActiveSessionId;
    QHash<QString, CachedToken> m_tokens;
};

} // namespace velkari
