/*
 * Runs the sign-in form's password sign-up and sign-in against an AuthClient, and exposes the form
 * fields, a loading flag and an error message as notifying properties. Each flow calls setBusy,
 * copies the address, awaits the client, and then ends either with setIsLoading(false) and true or
 * through fail with a message, unless the manager was destroyed while suspended. Caught exceptions
 * become friendly text through AuthManager, while the diagnostic text goes only to the output
 * line. signUpOrSignIn runs signUp and falls through to signIn only when the error is exactly the
 * account-exists text.
 */
#include "PasswordAuthFlowManager.h"

#include "AuthManager.h"
#include "ConsoleOutput.h"

#include <QCoro/QCoroTimer>

namespace velkari {

namespace {

// Shown when the service leaves an attempt unfinished; neither message says which step is missing.
const QString signUpIncomplete = QStringLiteral("Account creation incomplete. Please try again.");
const QString signInIncomplete = QStringLiteral("Sign-in incomplete. Please try again.");
// What the service's answer to a sign-up for an address that has an account reads as.
const QString accountExists = QStringLiteral("An account with that email already exists.");

// An AuthClientError gets its typed mapping. Any other exception is mapped from its what() text,
// which is passed as both arguments.
QString friendlyMessage(const std::exception &error)
{
    if (const auto *clientError = dynamic_cast<const AuthClientError *>(&error))
        return AuthManager::friendlyErrorMessage(*clientError);
    const QString text = QString::fromUtf8(error.what());
    return AuthManager::friendlyErrorMessage(text, text);
}

// Used only for output lines, never for the message shown in the form.
QString diagnose(const std::exception &error)
{
    if (const auto *clientError = dynamic_cast<const AuthClientError *>(&error))
        return clientError->diagnosticDescription();
    return QString::fromUtf8(error.what());
}

// Formats names for a log line: first_name and last_name give ["first_name", "last_name"], and an
// empty list gives [].
QString quotedList(const QStringList &names)
{
    QStringList quoted;
    for (const QString &name : names)
        quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// An incomplete sign-up counts only with a signed-in user who owns the address just signed up; a user left
// over from an earlier session must not be taken for the new account.
bool belongsTo(const std::optional<AuthUserRecord> &user, const QString &email)
{
    return user && user->hasEmailAddress(email);
}

} // namespace

// With no client given, the shared instance is used. It is held in a QPointer, so a deleted client
// reads as null instead of dangling.
PasswordAuthFlowManager::PasswordAuthFlowManager(AuthClient *client, QObject *parent)
    : QObject(parent), m_client(client ? client : AuthClient::shared())
{
}

// Each setter emits its signal only on a real change, so a binding that writes back the same value
// triggers nothing.
void PasswordAuthFlowManager::setEmail(const QString &value)
{
    if (value == m_email)
        return;
    m_email = value;
    Q_EMIT emailChanged();
}

void PasswordAuthFlowManager::setFirstName(const QString &value)
{
    if (value == m_firstName)
        return;
    m_firstName = value;
    Q_EMIT firstNameChanged();
}

void PasswordAuthFlowManager::setLastName(const QString &value)
{
    if (value == m_lastName)
        return;
    m_lastName = value;
    Q_EMIT lastNameChanged();
}

void PasswordAuthFlowManager::setPassword(const QString &value)
{
    if (value == m_password)
        return;
    m_password = value;
    Q_EMIT passwordChanged();
}

void PasswordAuthFlowManager::setIsLoading(bool value)
{
    if (value == m_isLoading)
        return;
    m_isLoading = value;
    Q_EMIT isLoadingChanged();
}

// Compares optionals, so clearing with nullopt and setting an empty string count as different
// values.
void PasswordAuthFlowManager::setError(std::optional<QString> value)
{
    if (value == m_error)
        return;
    m_error = std::move(value);
    Q_EMIT errorChanged();
}

// Clears the previous run's message as a new flow starts.
void PasswordAuthFlowManager::setBusy()
{
    setIsLoading(true);
    setError(std::nullopt);
}

// Sets the message before clearing the loading flag, so a listener reacting to isLoading already
// sees the error. Returning false lets each flow end with a single co_return fail(...).
bool PasswordAuthFlowManager::fail(const QString &message)
{
    setError(message);
    setIsLoading(false);
    return false;
}

// Splits on '_' and skips empty parts, and leaves the first word's case untouched.
// "missing_requirements" gives "missingRequirements", "__a_b" gives "aB", and an empty status
// gives an empty string.
QString PasswordAuthFlowManager::lowerCamelCase(const QString &status)
{
    const QStringList words = status.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    QString result;
    for (const QString &word : words) {
        if (result.isEmpty())
            result = word;
        else
            result += word.left(1).toUpper() + word.mid(1);
    }
    return result;
}

QCoro::Task<bool> PasswordAuthFlowManager::signUp(AuthClient *client)
{
    // The manager or the client may be destroyed while a step is suspended. These QPointers are
    // checked after each await before any member is touched.
    QPointer<PasswordAuthFlowManager> self(this);
    QPointer<AuthClient> target(client);
    setBusy();
    // The address is copied so that belongsTo compares against the address actually submitted,
    // even if the field is edited during the request.
    const QString email = m_email;
    writeOutputLine(QStringLiteral("🔐 [PasswordAuth] Attempting sign-up for: ") + email);

    std::optional<SignUpAttempt> attempt;
    QString failureMessage;
    try {
        // Thrown inside the try so a missing client takes the same logging and friendly-message
        // path as a service error.
        if (!target)
            throw AuthClientError::configuration(QStringLiteral("No authentication client"));
        attempt = co_await target->createSignUp(email, m_password, m_firstName, m_lastName);
    } catch (const std::exception &error) {
        writeOutputLine(QStringLiteral("❌ [PasswordAuth] Sign-up error: ") + diagnose(error));
        failureMessage = friendlyMessage(error);
    }
    // The manager is gone, so the result is reported without touching any member.
    if (!self)
        co_return false;
    // An empty attempt means an exception was caught, and failureMessage holds its friendly text.
    if (!attempt)
        co_return fail(failureMessage);

    if (attempt->status == QLatin1String("complete")) {
        writeOutputLine(QStringLiteral("✅ [PasswordAuth] Sign-up successful"));
        setIsLoading(false);
        co_return true;
    }
    // Any status other than complete and missing_requirements fails at once, without the grace
    // wait.
    if (attempt->status != QLatin1String("missing_requirements"))
        co_return fail(signUpIncomplete);

    // Success when the service created a session whose user owns this address, or when the client
    // already holds such a user.
    const bool sessionIsOurs = attempt->createdSessionId && belongsTo(attempt->createdSessionUser, email);
    if (sessionIsOurs || (target && belongsTo(target->currentUser(), email))) {
        writeOutputLine(QStringLiteral("✅ [PasswordAuth] Sign-up has session — treating as success"));
        setIsLoading(false);
        co_return true;
    }
    // Waits the grace period (500 ms unless set) for the client to pick up the new user, then
    // checks once more.
    co_await QCoro::sleepFor(m_gracePeriod);
    if (!self)
        co_return false;
    if (target && belongsTo(target->currentUser(), email)) {
        writeOutputLine(QStringLiteral("✅ [PasswordAuth] Sign-up completed after delay"));
        setIsLoading(false);
        co_return true;
    }
    writeOutputLine(QStringLiteral("⚠️ [PasswordAuth] Sign-up incomplete. Missing: ") +
                    quotedList(attempt->missingFields));
    co_return fail(signUpIncomplete);
}

QCoro::Task<bool> PasswordAuthFlowManager::signUpOrSignIn(AuthClient *client)
{
    QPointer<PasswordAuthFlowManager> self(this);
    const bool signedUp = co_await signUp(client);
    if (!self)
        co_return false;
    // Only the exact accountExists text leads on to sign-in. A success, or any other failure,
    // returns signUp's result with its message left in place.
    if (signedUp || m_error != accountExists)
        co_return signedUp;
    writeOutputLine(QStringLiteral("🔐 [PasswordAuth] The account was created meanwhile; signing in to it"));
    // Signs in through m_client, not the client passed in, using the password still in the form.
    co_return co_await signIn();
}

QCoro::Task<bool> PasswordAuthFlowManager::signIn()
{
    QPointer<PasswordAuthFlowManager> self(this);
    // Unlike signUp, sign-in always uses the client given at construction.
    QPointer<AuthClient> client(m_client);
    setBusy();
    const QString email = m_email;
    // Both values are copied before the first suspension, so edits during createSignIn do not
    // change the password step.
    const QString password = m_password;
    writeOutputLine(QStringLiteral("🔐 [PasswordAuth] Attempting sign-in for: ") + email);

    std::optional<SignInAttempt> attempt;
    QString failureMessage;
    try {
        if (!client)
            throw AuthClientError::configuration(QStringLiteral("No authentication client"));
        const SignInAttempt started = co_await client->createSignIn(email);
        // Checked again because the client may have been destroyed while createSignIn was
        // suspended.
        if (!client)
            throw AuthClientError::configuration(QStringLiteral("No authentication client"));
        attempt = co_await client->attemptPasswordFirstFactor(started, password);
    } catch (const std::exception &error) {
        writeOutputLine(QStringLiteral("❌ [PasswordAuth] Sign-in error: ") + diagnose(error));
        failureMessage = friendlyMessage(error);
    }
    if (!self)
        co_return false;
    if (!attempt)
        co_return fail(failureMessage);

    if (attempt->status == QLatin1String("complete")) {
        writeOutputLine(QStringLiteral("✅ [PasswordAuth] Sign-in successful"));
        setIsLoading(false);
        co_return true;
    }
    // The status is logged, but the user sees only the generic incomplete message.
    writeOutputLine(QStringLiteral("⚠️ [PasswordAuth] Sign-in incomplete: ") + lowerCamelCase(attempt->status));
    co_return fail(signInIncomplete);
}

} // namespace velkari
