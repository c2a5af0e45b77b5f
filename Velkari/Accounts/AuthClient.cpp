/*
 * Implements the authentication client's error type, the e-mail match of its user record and the
 * process-wide client slot. Each AuthClientError factory fills the fields of its kind and calls
 * finish last, which caches the diagnostic text for what(). The slot is a function-local QPointer,
 * so it empties itself when its client is destroyed.
 */
#include "AuthClient.h"

#include "ClerkClient.h"

#include <QCoreApplication>
#include <QPointer>

namespace velkari {

namespace {

QPointer<AuthClient> &sharedClient()
{
    static QPointer<AuthClient> instance;
    return instance;
}

// Backslashes are escaped before quotes; the other order would double the backslash added for each
// quote. For example, a"b becomes "a\"b".
QString quoted(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

bool AuthUserRecord::hasEmailAddress(const QString &email) const
{
    // Both sides are trimmed and compared without case. A blank query never matches, even against
    // blank addresses.
    const QString wanted = email.trimmed();
    if (wanted.isEmpty())
        return false;
    auto same = [&](const QString &address) { return address.trimmed().compare(wanted, Qt::CaseInsensitive) == 0; };
    if (primaryEmailAddress && same(*primaryEmailAddress))
        return true;
    return std::any_of(emailAddresses.begin(), emailAddresses.end(), same);
}

AuthClientError AuthClientError::api(int httpStatus, QString code, QString message, std::optional<QString> longMessage,
                                     std::optional<QString> paramName)
{
    AuthClientError error;
    error.m_kind = Kind::api;
    error.m_httpStatus = httpStatus;
    error.m_code = std::move(code);
    error.m_message = std::move(message);
    error.m_longMessage = std::move(longMessage);
    error.m_paramName = std::move(paramName);
    error.finish();
    return error;
}

AuthClientError AuthClientError::network(QString detail)
{
    AuthClientError error;
    error.m_kind = Kind::network;
    error.m_code = QStringLiteral("network_error");
    error.m_message = std::move(detail);
    error.finish();
    return error;
}

AuthClientError AuthClientError::invalidResponse(QString detail)
{
    AuthClientError error;
    error.m_kind = Kind::invalidResponse;
    error.m_code = QStringLiteral("invalid_response");
    error.m_message = std::move(detail);
    error.finish();
    return error;
}

AuthClientError AuthClientError::configuration(QString detail)
{
    AuthClientError error;
    error.m_kind = Kind::configuration;
    error.m_code = QStringLiteral("configuration_error");
    error.m_message = std::move(detail);
    error.finish();
    return error;
}

QString AuthClientError::diagnosticDescription() const
{
    switch (m_kind) {
    case Kind::network:
        return QStringLiteral("ClerkNetworkError(message: %1)").arg(quoted(m_message));
    case Kind::invalidResponse:
        return QStringLiteral("ClerkInvalidResponse(message: %1)").arg(quoted(m_message));
    case Kind::configuration:
        return QStringLiteral("ClerkConfigurationError(message: %1)").arg(quoted(m_message));
    case Kind::api:
        break;
    }
    // The code is also given as words ("form_identifier_not_found" reads "form identifier not found") so
    // that a search for "not found" meets an unknown identifier rather than only a vanished resource.
    QString words = m_code;
    words.replace(QLatin1Char('_'), QLatin1Char(' '));
    // With status 422, code form_password_incorrect and message Wrong, the head reads status: 422,
    // code: form_password_incorrect (form password incorrect), message: "Wrong". The optional
    // parts follow before the closing parenthesis.
    QString text = QStringLiteral("ClerkAPIError(status: %1, code: %2 (%3), message: %4")
                       .arg(m_httpStatus)
                       .arg(m_code, words, quoted(m_message));
    if (m_longMessage)
        text += QStringLiteral(", longMessage: ") + quoted(*m_longMessage);
    if (m_paramName)
        text += QStringLiteral(", paramName: ") + quoted(*m_paramName);
    return text + QLatin1Char(')');
}

QString AuthClientError::localizedDescription() const
{
    // An empty long message counts as absent, so the short message is shown instead.
    if (m_longMessage && !m_longMessage->isEmpty())
        return *m_longMessage;
    return m_message;
}

void AuthClientError::finish()
{
    // This must run after every field is set, since the text reads them all.
    m_what = diagnosticDescription().toStdString();
}

AuthClient *AuthClient::shared()
{
    QPointer<AuthClient> &instance = sharedClient();
    // This also creates a fresh client when the previous one was destroyed, because the QPointer
    // then reads null.
    if (!instance)
        instance = new ClerkClient(QCoreApplication::instance());
    return instance;
}

void AuthClient::setShared(AuthClient *client)
{
    // The slot only tracks the client and does not own it. Passing null makes the next shared()
    // create a new one.
    sharedClient() = client;
}

} // namespace velkari
