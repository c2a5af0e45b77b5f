#pragma once

#include "AuthClient.h"

#include <QCoro/QCoroTimer>

#include <chrono>
#include <functional>
#include <variant>

namespace velkari::test {

// An authentication client whose answers a test sets beforehand: for the cases the real service cannot be
// made to produce on demand (a failed load, a failed sign-out, an incomplete sign-up or sign-in).
class FakeAuthClient : public AuthClient
{
public:
    using AuthClient::AuthClient;

    // What the next calls do. An error set here is thrown.
    std::optional<AuthClientError> loadError;
    std::optional<AuthClientError> signOutError;
    std::variant<std::optional<QString>, AuthClientError> tokenResult = std::optional<QString>();
    std::variant<SignUpAttempt, AuthClientError> signUpResult = SignUpAttempt{};
    std::variant<SignInAttempt, AuthClientError> signInResult = SignInAttempt{};
    std::variant<SignInAttempt, AuthClientError> firstFactorResult = SignInAttempt{};
    // Runs while a sign-up is under way, after its answer (so a test can sign a user in "meanwhile").
    std::function<void()> afterSignUp;

    // What the calls received.
    QString configuredKey;
    AuthClientSettings configuredSettings;
    QStringList signUpArguments;
    QStringList signInArguments;
    std::optional<QString> signOutSessionId = QStringLiteral("never called");
    std::optional<SessionTokenOptions> tokenOptions;
    int tokenRequests = 0;
    // Requests still waiting for their answer: a test that ends before they are answered leaves them suspended.
    int tokenRequestsInFlight = 0;
    bool forgotLocalSession = false;
    int loads = 0;

    void setUser(std::optional<AuthUserRecord> user)
    {
        m_user = std::move(user);
        Q_EMIT currentUserChanged();
    }

    void configure(const QString &publishableKey, const AuthClientSettings &settings) override
    {
        configuredKey = publishableKey;
        configuredSettings = settings;
    }
    QCoro::Task<> load() override
    {
        ++loads;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (loadError)
            throw *loadError;
    }
    std::optional<AuthUserRecord> currentUser() const override { return m_user; }
    std::optional<AuthSessionRecord> currentSession() const override
    {
        if (!m_user)
            return std::nullopt;
        return AuthSessionRecord{QStringLiteral("sess_1"), QStringLiteral("active"), m_user};
    }
    QCoro::Task<std::optional<QString>> sessionToken(const AuthSessionRecord &,
                                                     const SessionTokenOptions &options) override
    {
        ++tokenRequests;
        tokenOptions = options;
        ++tokenRequestsInFlight;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        --tokenRequestsInFlight;
        if (auto *error = std::get_if<AuthClientError>(&tokenResult))
            throw *error;
        std::optional<QString> copy =
            std::get<std::optional<QString>>(tokenResult); // GCC 12 moves from a co_returned lvalue
        co_return copy;
    }
    QCoro::Task<SignInAttempt> createSignIn(const QString &identifier) override
    {
        signInArguments = {identifier};
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (auto *error = std::get_if<AuthClientError>(&signInResult))
            throw *error;
        SignInAttempt copy = std::get<SignInAttempt>(signInResult); // GCC 12 moves from a co_returned lvalue
        co_return copy;
    }
    QCoro::Task<SignInAttempt> attemptPasswordFirstFactor(const SignInAttempt &attempt,
                                                          const QString &password) override
    {
        signInArguments << attempt.id << password;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (auto *error = std::get_if<AuthClientError>(&firstFactorResult))
            throw *error;
        SignInAttempt copy = std::get<SignInAttempt>(firstFactorResult); // GCC 12 moves from a co_returned lvalue
        co_return copy;
    }
    QCoro::Task<SignUpAttempt> createSignUp(const QString &emailAddress, const QString &password,
                                            const QString &firstName, const QString &lastName) override
    {
        signUpArguments = {emailAddress, password, firstName, lastName};
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (auto *error = std::get_if<AuthClientError>(&signUpResult))
            throw *error;
        if (afterSignUp)
            afterSignUp();
        SignUpAttempt copy = std::get<SignUpAttempt>(signUpResult); // GCC 12 moves from a co_returned lvalue
        co_return copy;
    }
    QCoro::Task<> signOut(const std::optional<QString> &sessionId) override
    {
        signOutSessionId = sessionId;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (signOutError)
            throw *signOutError;
        setUser(std::nullopt);
    }
    QCoro::Task<> forgetLocalSession() override
    {
        forgotLocalSession = true;
        setUser(std::nullopt);
        co_return;
    }

private:
    std::optional<AuthUserRecord> m_user;
};

inline AuthUserRecord userRecord(const QString &id, const QString &email, std::optional<QString> firstName = {})
{
    AuthUserRecord record;
    record.id = id;
    record.primaryEmailAddress = email;
    record.emailAddresses = {email};
    record.firstName = std::move(firstName);
    record.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    return record;
}

} // namespace velkari::test
