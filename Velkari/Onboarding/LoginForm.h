#pragma once

#include "TextFields.h"

#include <QList>
#include <QString>

namespace velkari {

// The two ways through the sign-in form, in the order of their tabs.
enum class LoginMode { signIn, createAccount };

// What each mode shows.
struct LoginModeInfo {
    // The tab's text, also the submit button's.
    QString title;
    // The tab's symbol.
    QString symbol;
    QString headerTitle;
    TextContentType passwordContentType;
    // The view's height in that mode.
    int height;
};

QList<LoginMode> loginModes();
LoginModeInfo loginModeInfo(LoginMode mode);

// The text without spaces and tabs at either end; line breaks stay.
QString trimmedSpacesAndTabs(const QString &text);

// Whether the form may be sent: an e-mail that is more than spaces and tabs, any password that is not empty, and
// in account creation a first name that is more than spaces and tabs. The address's form and the password's length
// are the service's to judge.
bool isLoginFormValid(LoginMode mode, const QString &email, const QString &password, const QString &firstName);

} // namespace velkari
