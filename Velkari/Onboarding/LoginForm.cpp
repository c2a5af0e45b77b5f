/*
 * Holds the plain data and checks behind the sign-in form: the modes in tab order, what each mode
 * shows, and whether the fields allow sending. LoginView reads titles, symbol, password content
 * type and height from loginModeInfo, and calls isLoginFormValid whenever a field or the loading
 * state changes.
 */
#include "LoginForm.h"

#include <QCoreApplication>

namespace velkari {

QList<LoginMode> loginModes()
{
    // This order is the tab order, and LoginView maps tab indexes back to modes through this list.
    return {LoginMode::signIn, LoginMode::createAccount};
}

LoginModeInfo loginModeInfo(LoginMode mode)
{
    switch (mode) {
    case LoginMode::signIn:
        return {QCoreApplication::translate("LoginView", "Sign In"), QStringLiteral("person.crop.circle"),
                QCoreApplication::translate("LoginView", "Welcome Back"), TextContentType::password, 380};
    case LoginMode::createAccount:
        return {QCoreApplication::translate("LoginView", "Create Account"), QStringLiteral("person.badge.plus"),
                QCoreApplication::translate("LoginView", "Create Account"), TextContentType::newPassword, 440};
    }
    // Reached only for a value outside the enum; it returns an empty info with height zero.
    return {};
}

QString trimmedSpacesAndTabs(const QString &text)
{
    // Only spaces and tabs count as blank, so a line break at either end stays: " a\n\t" becomes
    // "a\n".
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isLoginFormValid(LoginMode mode, const QString &email, const QString &password, const QString &firstName)
{
    // The password is not trimmed, so a password made only of spaces counts as given.
    if (trimmedSpacesAndTabs(email).isEmpty() || password.isEmpty())
        return false;
    return mode != LoginMode::createAccount || !trimmedSpacesAndTabs(firstName).isEmpty();
}

} // namespace velkari
