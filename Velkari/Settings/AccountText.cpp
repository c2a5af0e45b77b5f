/*
 * Builds the settings account card's avatar letters and name line from an AuthUserRecord, each by
 * falling through optional fields in a fixed order.
 */
#include "AccountText.h"

#include "Graphemes.h"

#include <QCoreApplication>

namespace velkari {

QString settingsUserInitials(const AuthUserRecord &user)
{
    const QString first = leadingGraphemes(user.firstName.value_or(QString()), 1);
    const QString last = leadingGraphemes(user.lastName.value_or(QString()), 1);
    // Emptiness, not just absence, matters here: missing or empty names both leave no letter and
    // fall through to the user name.
    if (!first.isEmpty() || !last.isEmpty())
        return (first + last).toUpper();
    return leadingGraphemes(user.username.value_or(QStringLiteral("?")), 2).toUpper();
}

QString settingsUserDisplayName(const AuthUserRecord &user)
{
    // Here only presence counts, so a first name of "" with last name "Doe" yields " Doe".
    if (user.firstName && user.lastName)
        return *user.firstName + QLatin1Char(' ') + *user.lastName;
    if (user.firstName)
        return *user.firstName;
    if (user.lastName)
        return *user.lastName;
    if (user.username)
        return *user.username;
    if (user.primaryEmailAddress)
        return *user.primaryEmailAddress;
    return QCoreApplication::translate("AccountText", "User");
}

} // namespace velkari
