#pragma once

#include "AuthClient.h"

#include <QString>

namespace velkari {

// The settings' account card for the signed-in user's record.

// The avatar's letters: the first letter of the first name and of the last name (one or two, as
// present), else the first two of the user name, else "?"; upper-cased. Letters are user-perceived
// characters, so an accent or an emoji is never cut in half.
QString settingsUserInitials(const AuthUserRecord &user);

// The name line: first and last name as present (an empty name counts as present), else the user
// name, else the e-mail address, else "User".
QString settingsUserDisplayName(const AuthUserRecord &user);

} // namespace velkari
