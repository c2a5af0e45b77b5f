/*
 * Checks settingsUserInitials and settingsUserDisplayName against a table of user records built
 * from first name, last name, user name and email. The rows show the order in which the helpers
 * fall back from one field to the next. They also show that an empty string differs from an unset
 * field and that letters are taken as whole characters.
 */
#include "AccountText.h"

#include <gtest/gtest.h>

using namespace velkari;

namespace {

// A null pointer leaves the field unset, while "" gives a set but empty string; the rows depend on
// that difference.
std::optional<QString> text(const char *value)
{
    return value ? std::optional<QString>(QString::fromUtf8(value)) : std::nullopt;
}

TEST(AccountTextTest, InitialsAndNameFollowWhatTheRecordHolds)
{
    const struct {
        const char *first;
        const char *last;
        const char *username;
        const char *email;
        QString initials;
        QString name;
    } cases[] = {
        {"Abc", "Def", nullptr, nullptr, QStringLiteral("AD"), QStringLiteral("Abc Def")},
        {"abc", nullptr, nullptr, nullptr, QStringLiteral("A"), QStringLiteral("abc")},
        {nullptr, "def", "ghi", nullptr, QStringLiteral("D"), QStringLiteral("def")},
        {nullptr, nullptr, "ghi", "g@example.com", QStringLiteral("GH"), QStringLiteral("ghi")},
        {nullptr, nullptr, nullptr, "g@example.com", QStringLiteral("?"), QStringLiteral("g@example.com")},
        {nullptr, nullptr, nullptr, nullptr, QStringLiteral("?"), QStringLiteral("User")},
        // An empty first name counts as a name for the name line, not for the initials.
        {"", nullptr, "ghi", nullptr, QStringLiteral("GH"), QString()},
        {"", nullptr, nullptr, nullptr, QStringLiteral("?"), QString()},
        {"", "", nullptr, nullptr, QStringLiteral("?"), QStringLiteral(" ")},
        // Letters are whole characters: a decomposed accent or an emoji stays in one piece.
        {"e\u0301mile", "\U0001F600x", nullptr, nullptr, QStringLiteral("E\u0301\U0001F600"),
         QStringLiteral("e\u0301mile \U0001F600x")},
        {nullptr, nullptr, "\u00e9lo\u00efse", nullptr, QStringLiteral("\u00c9L"), QStringLiteral("\u00e9lo\u00efse")},
    };
    // Every record gets the same id, since only the name fields vary. A failing row is reported by
    // its first and last names, with "-" standing for an unset field.
    for (const auto &c : cases) {
        AuthUserRecord user;
        user.id = QStringLiteral("user_1");
        user.firstName = text(c.first);
        user.lastName = text(c.last);
        user.username = text(c.username);
        user.primaryEmailAddress = text(c.email);
        EXPECT_EQ(settingsUserInitials(user), c.initials)
            << (c.first ? c.first : "-") << " " << (c.last ? c.last : "-");
        EXPECT_EQ(settingsUserDisplayName(user), c.name) << (c.first ? c.first : "-") << " " << (c.last ? c.last : "-");
    }
}

} // namespace
