#pragma once

#include "AuthClient.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace velkari {

// The e-mail-and-password flows of the sign-in form: creating an account and signing in. Never throws;
// each flow returns whether it succeeded and, when it did not, leaves the message to show in `error`.
class PasswordAuthFlowManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString firstName READ firstName WRITE setFirstName NOTIFY firstNameChanged)
    Q_PROPERTY(QString lastName READ lastName WRITE setLastName NOTIFY lastNameChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
public:
    // `client` is the one sign-in goes through; it defaults to the authentication client's shared instance.
    explicit PasswordAuthFlowManager(AuthClient *client = nullptr, QObject *parent = nullptr);

    const QString &email() const { return m_email; }
    const QString &firstName() const { return m_firstName; }
    const QString &lastName() const { return m_lastName; }
    const QString &password() const { return m_password; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &error() const { return m_error; }

    void setEmail(const QString &value);
    void setFirstName(const QString &value);
    void setLastName(const QString &value);
    void setPassword(const QString &value);

    // Written by the flows; public so the form can clear a message the user has read.
    void setIsLoading(bool value);
    void setError(std::optional<QString> value);

    virtual QCoro::Task<bool> signUp(AuthClient *client);
    QCoro::Task<bool> signIn();
    // Creates the account after a sign-in found none. Another sign-up for the same address may have won in between
    // (two runs started at once): then this signs in to the account it made with this flow's password, as a sign-in
    // to an existing account would, and fails only as that sign-in does.
    QCoro::Task<bool> signUpOrSignIn(AuthClient *client);

    // How long an incomplete sign-up waits for the client to gain its user.
    void setSignUpGracePeriod(std::chrono::milliseconds period) { m_gracePeriod = period; }

    // "needs_second_factor" reads "needsSecondFactor".
    static QString lowerCamelCase(const QString &status);

Q_SIGNALS:
    void emailChanged();
    void firstNameChanged();
    void lastNameChanged();
    void passwordChanged();
    void isLoadingChanged();
    void errorChanged();

private:
    void setBusy();
    bool fail(const QString &message);

    QPointer<AuthClient> m_client;
    QString m_email;
    QString m_firstName;
    QString m_lastName;
    QString m_password;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    std::chrono::milliseconds m_gracePeriod{500};
};

} // namespace velkari
