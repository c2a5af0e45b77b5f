// The sign-in view over a scripted authentication client: what it shows, its rules, what it sends, and when it
// closes.
#include "LoginView.h"

#include "AuthManager.h"
#include "CapsuleTabs.h"
#include "CloseButton.h"
#include "FakeAuthClient.h"
#include "PasswordAuthFlowManager.h"
#include "PrimaryButton.h"
#include "TextFields.h"

#include "EventLoopWait.h"

#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace velkari;
using namespace velkari::test;

namespace {

// Counts the attempts the view starts.
class CountingClient : public FakeAuthClient
{
public:
    // Incremented before delegating, so it counts every sign-in the view starts even when the
    // scripted answer fails; the tests add it to signUps to prove that nothing at all was sent.
    int signIns = 0;
    int signUps = 0;
    // Overrides only to count; the scripted result still comes from FakeAuthClient's signInResult.
    QCoro::Task<SignInAttempt> createSignIn(const QString &identifier) override
    {
        ++signIns;
        return FakeAuthClient::createSignIn(identifier);
    }
    QCoro::Task<SignUpAttempt> createSignUp(const QString &email, const QString &password, const QString &first,
                                            const QString &last) override
    {
        ++signUps;
        return FakeAuthClient::createSignUp(email, password, first, last);
    }
};

// Counts refreshAuthState calls: a completed attempt or a user reported by the client shows up as
// one more refresh, and a failed attempt or a sign-out shows up as none.
class CountingAuthManager : public AuthManager
{
public:
    using AuthManager::AuthManager;
    int refreshes = 0;
    void refreshAuthState() override
    {
        ++refreshes;
        AuthManager::refreshAuthState();
    }
};

// Every attempt gets the id "sia_1", which is why that id appears as the second entry of
// signInArguments after a password sign-in.
SignInAttempt signInAttempt(const char *status)
{
    return SignInAttempt{QStringLiteral("sia_1"), QString::fromLatin1(status), std::nullopt};
}

// Member order matters: client is built before auth, which takes its address, and view is
// destroyed first, before the manager and client it was given.
struct Harness {
    CountingClient client;
    CountingAuthManager auth{&client};
    std::unique_ptr<LoginView> view;

    explicit Harness(LoginView::Presentation presentation = LoginView::Presentation::embedded)
    {
        // A password sign-in takes two scripted steps: the first answer asks for a first factor,
        // and the answer to that factor is "complete".
        client.signInResult = signInAttempt("needs_first_factor");
        client.firstFactorResult = signInAttempt("complete");
        client.signUpResult = SignUpAttempt{QStringLiteral("sua_1"), QStringLiteral("complete"), {}, {}, {}};
        Services services;
        services.authManager = &auth;
        // Services carries only the auth manager; the view is shown and exposed so that sizes,
        // visibility and mouse clicks behave as on screen.
        view = std::make_unique<LoginView>(services, presentation);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Matches by the field's title text and takes the first match; a missing title records a
    // non-fatal failure and yields nullptr.
    BorderedField *field(const QString &title) const
    {
        for (BorderedField *candidate : view->findChildren<BorderedField *>()) {
            if (candidate->title() == title)
                return candidate;
        }
        ADD_FAILURE() << "no field " << title.toStdString();
        return nullptr;
    }
    // The fields a person sees, top to bottom and left to right.
    QStringList visibleFields() const
    {
        // isVisibleTo(view) keeps only the fields the current mode shows, so the hidden
        // create-account fields drop out in sign-in mode.
        QList<BorderedField *> shown;
        for (BorderedField *candidate : view->findChildren<BorderedField *>()) {
            if (candidate->isVisibleTo(view.get()))
                shown.append(candidate);
        }
        // Positions are mapped into the view's coordinates and ordered by row, then column; First
        // Name and Last Name share a row, so the one further left comes first.
        std::sort(shown.begin(), shown.end(), [this](BorderedField *a, BorderedField *b) {
            const QPoint pa = a->mapTo(view.get(), QPoint()), pb = b->mapTo(view.get(), QPoint());
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        QStringList titles;
        for (BorderedField *candidate : shown)
            titles.append(candidate->title());
        return titles;
    }
    // Assumes the view holds a single PrimaryButton, the submit button.
    PrimaryButton *submit() const { return view->findChild<PrimaryButton *>(); }
    CapsuleTabBar *tabs() const { return view->findChild<CapsuleTabBar *>(); }
    // Clicks the centre of the tab's rectangle so the change goes through the tab bar's own mouse
    // handling, as a person's click would.
    void clickTab(int index) const { QTest::mouseClick(tabs(), Qt::LeftButton, {}, tabs()->tabRect(index).center()); }
    // Focus, select all, then type, so the new text replaces whatever the field held; an empty
    // text types no keys and leaves the field as it was, which is empty in a fresh harness.
    void type(const QString &title, const QString &text) const
    {
        BorderedField *target = field(title);
        target->lineEdit()->setFocus();
        target->lineEdit()->selectAll();
        QTest::keyClicks(target->lineEdit(), text);
    }
    // The error line as shown, or nothing while it is hidden.
    std::optional<QString> shownError() const
    {
        // The error line is recognised as the first word-wrapping label that is visible within the
        // view.
        for (QLabel *label : view->findChildren<QLabel *>()) {
            if (label->wordWrap() && label->isVisibleTo(view.get()))
                return label->text();
        }
        return std::nullopt;
    }
    bool waitUntilIdle() const
    {
        // Runs the event loop for up to 5000 ms; a false result means the attempt never finished,
        // and callers assert on it.
        return runEventsUntil([this] { return !view->flowManager()->isLoading(); }, 5000);
    }
    bool waitForHeight(int height) const
    {
        // The height is polled rather than read at once because a mode change may not resize the
        // view synchronously.
        return runEventsUntil([this, height] { return view->height() == height; }, 5000);
    }
};

// A widget without an accessible interface yields an empty name, which the tests count as having
// no name.
QString accessibleName(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QString();
}

} // namespace

// Sign-in mode is the default at 480×380; switching to Create Account grows the view to 440 and
// shows two more fields above Email.
TEST(LoginView, EachModeShowsItsFieldsTextsAndHeight)
{
    Harness h;
    EXPECT_EQ(h.view->mode(), LoginMode::signIn);
    EXPECT_EQ(h.view->size(), QSize(480, 380));
    EXPECT_EQ(h.visibleFields(), (QStringList{"Email", "Password"}));
    EXPECT_EQ(h.submit()->text(), QStringLiteral("Sign In"));
    QStringList texts;
    for (QLabel *label : h.view->findChildren<QLabel *>()) {
        // The secure field's own title layer is the field's business.
        const bool inField = qobject_cast<BorderedField *>(label->parentWidget()->parentWidget());
        // Only visible, non-empty labels outside a field are kept, so the result is the heading
        // and the subtitle.
        if (label->isVisibleTo(h.view.get()) && !label->text().isEmpty() && !inField)
            texts.append(label->text());
    }
    EXPECT_EQ(texts, (QStringList{"Welcome Back", "Sign in to sync your projects across devices."}));
    EXPECT_EQ(h.tabs()->count(), 2);
    EXPECT_EQ(h.tabs()->tabText(0), QStringLiteral("Sign In"));
    EXPECT_EQ(h.tabs()->tabText(1), QStringLiteral("Create Account"));
    // The embedded presentation has no close button; only the sheet presentation shows one.
    EXPECT_EQ(h.view->findChild<CloseButton *>(), nullptr);
    EXPECT_EQ(h.field(QStringLiteral("Password"))->contentType(), TextContentType::password);

    h.clickTab(1);
    EXPECT_EQ(h.view->mode(), LoginMode::createAccount);
    ASSERT_TRUE(h.waitForHeight(440));
    EXPECT_EQ(h.visibleFields(), (QStringList{"First Name", "Last Name", "Email", "Password"}));
    EXPECT_EQ(h.submit()->text(), QStringLiteral("Create Account"));
    // The same Password field changes its content type with the mode: password for sign-in,
    // newPassword for account creation.
    EXPECT_EQ(h.field(QStringLiteral("Password"))->contentType(), TextContentType::newPassword);
    EXPECT_EQ(h.field(QStringLiteral("First Name"))->contentType(), TextContentType::givenName);
    EXPECT_EQ(h.field(QStringLiteral("Email"))->contentType(), TextContentType::emailAddress);
}

TEST(LoginView, SubmitIsEnabledOnlyForAValidFormAndNotWhileRunning)
{
    struct Case {
        int tab;
        QString firstName;
        QString email;
        QString password;
        bool enabled;
    };
    // Email "   " fails while a password of a single space passes, so a blank email is rejected
    // but a password only has to be non-empty; in Create Account mode the same email and password
    // still fail without a first name.
    const Case cases[] = {
        {0, "", "   ", "secret", false},
        {0, "", "ada@example.com ", " ", true},
        {0, "", "ada@example.com", "", false},
        {1, "", "ada@example.com", "secret", false}, // the same values pass in sign-in
        {1, "Ada", "ada@example.com", "secret", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tab << " [" << c.email.toStdString() << "]");
        // A fresh harness for each case, so the counters and the field contents never carry over
        // between cases.
        Harness h;
        // Only Create Account needs a click; tab 0 is already the current mode.
        if (c.tab)
            h.clickTab(c.tab);
        if (c.tab)
            h.type(QStringLiteral("First Name"), c.firstName);
        h.type(QStringLiteral("Email"), c.email);
        h.type(QStringLiteral("Password"), c.password);
        EXPECT_EQ(h.submit()->isEnabled(), c.enabled);
        EXPECT_EQ(h.view->isFormValid(), c.enabled);
        // Only the invalid cases try to submit, because a valid form would start a real attempt.
        if (!c.enabled) {
            // Neither the button nor Return sends an invalid form.
            QTest::mouseClick(h.submit(), Qt::LeftButton);
            QTest::keyClick(h.field(QStringLiteral("Password"))->lineEdit(), Qt::Key_Return);
            EXPECT_FALSE(h.view->flowManager()->isLoading());
            EXPECT_EQ(h.client.signIns + h.client.signUps, 0);
        }
    }
}

TEST(LoginView, SignInSendsTheValuesAsTypedAndStaysInPlaceWhenEmbedded)
{
    Harness h;
    QSignalSpy dismissed(h.view.get(), &LoginView::dismissed);
    // The trailing and leading spaces must reach the client unchanged.
    h.type(QStringLiteral("Email"), QStringLiteral("ada@example.com "));
    h.type(QStringLiteral("Password"), QStringLiteral(" pass word "));
    QTest::mouseClick(h.submit(), Qt::LeftButton);
    // Loading starts synchronously on the click: the button is disabled and shows progress but
    // keeps its "Sign In" text.
    EXPECT_TRUE(h.view->flowManager()->isLoading());
    EXPECT_FALSE(h.submit()->isEnabled());
    EXPECT_TRUE(h.submit()->showsProgress());
    EXPECT_EQ(h.submit()->text(), QStringLiteral("Sign In"));
    ASSERT_TRUE(h.waitUntilIdle());

    // Recorded in the order the client was called: the identifier for the new attempt, then that
    // attempt's id with the password, all exactly as typed.
    EXPECT_EQ(h.client.signInArguments, (QStringList{"ada@example.com ", "sia_1", " pass word "}));
    // The completed attempt causes one refresh, yet an embedded view stays visible and never emits
    // dismissed.
    EXPECT_EQ(h.auth.refreshes, 1);
    EXPECT_TRUE(h.view->isVisible());
    EXPECT_EQ(dismissed.count(), 0);
    EXPECT_FALSE(h.submit()->showsProgress());
    EXPECT_FALSE(h.shownError().has_value());
}

TEST(LoginView, ReturnSubmitsFromThePasswordFieldOnlyAndOnlyOnceWhileRunning)
{
    Harness h;
    h.type(QStringLiteral("Email"), QStringLiteral("ada@example.com"));
    h.type(QStringLiteral("Password"), QStringLiteral("secret"));

    // Return in the Email field does not submit.
    QTest::keyClick(h.field(QStringLiteral("Email"))->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(h.client.signIns, 0);

    QLineEdit *password = h.field(QStringLiteral("Password"))->lineEdit();
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(h.view->flowManager()->isLoading());
    // Pressed again before the answer: nothing more is sent.
    QTest::keyClick(password, Qt::Key_Return);
    QTest::keyClick(password, Qt::Key_Enter);
    // A direct submit() during loading is refused too, so the run ends with exactly one sign-in
    // and one refresh.
    h.view->submit();
    ASSERT_TRUE(h.waitUntilIdle());
    EXPECT_EQ(h.client.signIns, 1);
    EXPECT_EQ(h.auth.refreshes, 1);
}

TEST(LoginView, FailuresShowTheFlowTextUntilTheUserRetriesOrSwitchesMode)
{
    struct Case {
        // The first-factor answer is either an attempt that is still incomplete or an error from
        // the client.
        std::variant<SignInAttempt, AuthClientError> firstFactor;
        QString expected;
    };
    const AuthClientError wrongPassword = AuthClientError::api(
        422, QStringLiteral("form_password_incorrect"), QStringLiteral("Password is incorrect."),
        QStringLiteral("Password is incorrect. Try again, or use another method."), QStringLiteral("password"));
    // The expected text for the API error comes from friendlyErrorMessage itself, so the test
    // checks that the view shows that function's result without fixing its wording here.
    const Case cases[] = {
        {signInAttempt("needs_second_factor"), "Sign-in incomplete. Please try again."},
        {wrongPassword, AuthManager::friendlyErrorMessage(wrongPassword)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        Harness h;
        // Replaces the "complete" answer that the harness scripted.
        h.client.firstFactorResult = c.firstFactor;
        h.type(QStringLiteral("Email"), QStringLiteral("ada@example.com"));
        h.type(QStringLiteral("Password"), QStringLiteral("secret"));
        QTest::keyClick(h.field(QStringLiteral("Password"))->lineEdit(), Qt::Key_Return);
        ASSERT_TRUE(h.waitUntilIdle());
        // The error line is polled because it may appear after loading ends.
        ASSERT_TRUE(runEventsUntil([&] { return h.shownError() == c.expected; }, 5000));
        // A failed attempt causes no refresh and enables the button again for a retry.
        EXPECT_EQ(h.auth.refreshes, 0);
        EXPECT_TRUE(h.submit()->isEnabled());
        for (QLabel *label : h.view->findChildren<QLabel *>()) {
            if (label->text() == c.expected) {
                // Plain text, so any markup in a server message is shown literally.
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }

        // Choosing a mode, even the current one, clears the error and keeps what was typed.
        h.clickTab(0);
        ASSERT_TRUE(runEventsUntil([&] { return !h.shownError(); }, 5000));
        h.clickTab(1);
        // Sets an error directly while in Create Account mode, to check that leaving that mode
        // clears it as well.
        h.view->flowManager()->setError(QStringLiteral("Account creation incomplete. Please try again."));
        ASSERT_TRUE(runEventsUntil([&] { return h.shownError().has_value(); }, 5000));
        h.clickTab(0);
        ASSERT_TRUE(runEventsUntil([&] { return !h.shownError(); }, 5000));
        // Back in sign-in mode the view returns to 380 and keeps the email and password typed
        // before.
        ASSERT_TRUE(h.waitForHeight(380));
        EXPECT_EQ(h.visibleFields(), (QStringList{"Email", "Password"}));
        EXPECT_EQ(h.field(QStringLiteral("Email"))->text(), QStringLiteral("ada@example.com"));
        EXPECT_EQ(h.field(QStringLiteral("Password"))->text(), QStringLiteral("secret"));
    }
}

TEST(LoginView, CreatingAnAccountSendsEveryFieldAsTyped)
{
    Harness h;
    h.clickTab(1);
    h.type(QStringLiteral("First Name"), QStringLiteral(" Ada "));
    h.type(QStringLiteral("Email"), QStringLiteral("ada@example.com"));
    h.type(QStringLiteral("Password"), QStringLiteral("longenough"));
    EXPECT_TRUE(h.submit()->isEnabled()); // no last name needed
    QTest::mouseClick(h.submit(), Qt::LeftButton);
    ASSERT_TRUE(h.waitUntilIdle());
    // In createSignUp's parameter order: email, password, first name with its spaces kept, and an
    // empty last name.
    EXPECT_EQ(h.client.signUpArguments, (QStringList{"ada@example.com", "longenough", " Ada ", ""}));
    // Account creation starts no sign-in attempt.
    EXPECT_EQ(h.client.signIns, 0);
    EXPECT_EQ(h.auth.refreshes, 1);
}

TEST(LoginView, AsASheetItClosesOnCloseEscapeAndSignIn)
{
    // Four ways to close a sheet: three the person takes, and a user reported by the client from
    // elsewhere.
    enum class Way { closeButton, escape, signIn, userAppears };
    for (const Way way : {Way::closeButton, Way::escape, Way::signIn, Way::userAppears}) {
        SCOPED_TRACE(int(way));
        // Built by hand instead of with Harness because the view has to sit inside a dialog; the
        // layout reparents the view to the sheet, which then owns it.
        CountingClient client;
        CountingAuthManager auth(&client);
        client.signInResult = signInAttempt("needs_first_factor");
        client.firstFactorResult = signInAttempt("complete");
        Services services;
        services.authManager = &auth;
        QDialog sheet;
        auto *layout = new QVBoxLayout(&sheet);
        auto *view = new LoginView(services, LoginView::Presentation::sheet);
        layout->addWidget(view);
        QSignalSpy dismissed(view, &LoginView::dismissed);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        // Only the sheet presentation has a close button, and it carries the accessible name
        // "Close".
        auto *close = view->findChild<CloseButton *>();
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(accessibleName(close), QStringLiteral("Close"));

        switch (way) {
        case Way::closeButton:
            QTest::mouseClick(close, Qt::LeftButton);
            break;
        case Way::escape:
            // The key goes to the first line edit after it takes focus, so Escape is handled while
            // the person is typing.
            view->findChildren<QLineEdit *>().first()->setFocus();
            QTest::keyClick(view->findChildren<QLineEdit *>().first(), Qt::Key_Escape);
            break;
        case Way::signIn:
            // A successful sign-in also makes the client report its user: still one dismissal.
            view->flowManager()->setEmail(QStringLiteral("ada@example.com"));
            view->flowManager()->setPassword(QStringLiteral("secret"));
            // The credentials are set on the flow manager directly, so the form needs no typing.
            view->submit();
            ASSERT_TRUE(runEventsUntil([&] { return !view->flowManager()->isLoading(); }, 5000));
            client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
            // Two refreshes: one from the completed sign-in and one from setUser; dismissed is
            // still counted once below.
            EXPECT_EQ(auth.refreshes, 2);
            break;
        case Way::userAppears:
            client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
            // A user reported by the client alone causes one refresh and closes the sheet.
            EXPECT_EQ(auth.refreshes, 1);
            break;
        }
        // Each way emits dismissed exactly once and hides the enclosing dialog.
        EXPECT_EQ(dismissed.count(), 1);
        EXPECT_FALSE(sheet.isVisible());
    }
}

TEST(LoginView, EmbeddedItFollowsSignInsElsewhereButIgnoresSignOuts)
{
    Harness h;
    QSignalSpy dismissed(h.view.get(), &LoginView::dismissed);
    // A sign-in reported from elsewhere refreshes once; the sign-out that follows causes no
    // further refresh and never dismisses the view.
    h.client.setUser(userRecord(QStringLiteral("user_1"), QStringLiteral("ada@example.com")));
    EXPECT_EQ(h.auth.refreshes, 1);
    h.client.setUser(std::nullopt);
    EXPECT_EQ(h.auth.refreshes, 1);
    EXPECT_EQ(dismissed.count(), 0);
    EXPECT_TRUE(h.view->isVisible());
}

TEST(LoginView, EveryControlHasAnAccessibleName)
{
    // All four pairs of presentation and mode; clicking tab 0 also re-selects the current mode.
    for (const auto presentation : {LoginView::Presentation::embedded, LoginView::Presentation::sheet}) {
        for (const int tab : {0, 1}) {
            Harness h(presentation);
            h.clickTab(tab);
            // The tab names are read from the bar's accessible children with the PageTab role, as
            // a screen reader sees them.
            QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(h.tabs());
            QStringList tabNames;
            for (int i = 0; i < bar->childCount(); ++i) {
                if (bar->child(i)->role() == QAccessible::PageTab)
                    tabNames.append(bar->child(i)->text(QAccessible::Name));
            }
            EXPECT_EQ(tabNames, (QStringList{"Sign In", "Create Account"}));
            // Every visible widget that can take focus must have a non-empty name; a failure
            // prints the widget's class name.
            for (QWidget *widget : h.view->findChildren<QWidget *>()) {
                if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(h.view.get()))
                    continue;
                EXPECT_FALSE(accessibleName(widget).isEmpty()) << widget->metaObject()->className();
            }
        }
    }
}
