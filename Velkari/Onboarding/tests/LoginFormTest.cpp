// The sign-in form's rules, without widgets.
#include "LoginForm.h"

#include <gtest/gtest.h>

using namespace velkari;

// Only spaces and tabs are trimmed, and only from the email and the first name. A lone line break
// counts as an address and a single space as a password. The first name matters only when creating
// an account.
TEST(LoginForm, ValidityByModeAndTrimming)
{
    struct Case {
        LoginMode mode;
        QString email;
        QString password;
        QString firstName;
        bool valid;
    };
    const auto in = LoginMode::signIn;
    const auto create = LoginMode::createAccount;
    const Case cases[] = {
        {in, "ada@example.com", "secret", "", true},
        {in, "   ", "secret", "", false},        // spaces only
        {in, "\t \t", "secret", "", false},      // tabs count as spaces
        {in, "\n", "secret", "", true},          // line breaks are not trimmed
        {in, "ada@example.com ", " ", "", true}, // one space is a password; trailing space allowed
        {in, "ada@example.com", "", "", false},
        {in, "", "secret", "Ada", false},
        {in, "not an address", "1", "", true}, // the service judges the form and the length
        {create, "ada@example.com", "secret", "Ada", true},
        {create, "ada@example.com", "secret", "", false},
        {create, "ada@example.com", "secret", " \t ", false},
        {create, "   ", "secret", "Ada", false},
        {create, "ada@example.com", "", "Ada", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isLoginFormValid(c.mode, c.email, c.password, c.firstName), c.valid)
            << (c.mode == in ? "sign in" : "create") << " [" << c.email.toStdString() << "] ["
            << c.password.toStdString() << "] [" << c.firstName.toStdString() << "]";
    }
    // Spaces and tabs go from both ends while the inner space stays; line breaks at either end are
    // kept.
    EXPECT_EQ(trimmedSpacesAndTabs(QStringLiteral(" \t a b \t ")), QStringLiteral("a b"));
    EXPECT_EQ(trimmedSpacesAndTabs(QStringLiteral("\na\n")), QStringLiteral("\na\n"));
}

// Pins the two modes in their order and each mode's title, symbol name, header, password content
// type and height. All but the height differ between the modes, and the heights are 380 and 440.
TEST(LoginForm, EachModeItsTextsSymbolHintAndHeight)
{
    ASSERT_EQ(loginModes(), (QList<LoginMode>{LoginMode::signIn, LoginMode::createAccount}));
    const LoginModeInfo signIn = loginModeInfo(LoginMode::signIn);
    EXPECT_EQ(signIn.title, QStringLiteral("Sign In"));
    EXPECT_EQ(signIn.symbol, QStringLiteral("person.crop.circle"));
    EXPECT_EQ(signIn.headerTitle, QStringLiteral("Welcome Back"));
    EXPECT_EQ(signIn.passwordContentType, TextContentType::password);
    EXPECT_EQ(signIn.height, 380);
    const LoginModeInfo create = loginModeInfo(LoginMode::createAccount);
    EXPECT_EQ(create.title, QStringLiteral("Create Account"));
    EXPECT_EQ(create.symbol, QStringLiteral("person.badge.plus"));
    EXPECT_EQ(create.headerTitle, QStringLiteral("Create Account"));
    EXPECT_EQ(create.passwordContentType, TextContentType::newPassword);
    EXPECT_EQ(create.height, 440);
}
