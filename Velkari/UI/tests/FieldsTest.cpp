// The bordered text fields: what they show, that text passes through untouched, and that Return stays theirs.
#include "TextFields.h"

#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace velkari;

namespace {

std::unique_ptr<BorderedField> makeField(bool secure, const QString &title)
{
    if (secure)
        return std::make_unique<VelkariSecureField>(title, TextContentType::password);
    return std::make_unique<VelkariTextField>(title, TextContentType::emailAddress);
}

// Whether the field shows its title while empty, by whichever layer draws it.
bool showsTitle(BorderedField &field, bool secure)
{
    // The secure field's editor keeps an empty placeholder (checked in the secure test below), so
    // its title is a separate label. The text field relies on the editor's own placeholder, which
    // Qt draws only while the text is empty, so both conditions must hold.
    if (secure)
        return static_cast<VelkariSecureField &>(field).placeholderLabel()->isVisible();
    return field.text().isEmpty() && field.lineEdit()->placeholderText() == field.title();
}

} // namespace

TEST(BorderedFields, ShowTheTitleOnlyWhileEmptyAndPassTextUntouched)
{
    // Each check runs once per kind of field, and SCOPED_TRACE names the kind in any failure.
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "text");
        auto field = makeField(secure, QStringLiteral("Email"));
        // The field is shown and exposed first, so the label's isVisible reflects what is actually
        // on screen.
        field->resize(300, field->sizeHint().height());
        field->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(field.get()));
        EXPECT_TRUE(showsTitle(*field, secure));

        QSignalSpy changes(field.get(), &BorderedField::textChanged);
        field->lineEdit()->setFocus();
        // Typing with leading and trailing spaces shows that the field neither trims nor otherwise
        // alters the text on its way to text() and textChanged.
        QTest::keyClicks(field->lineEdit(), QStringLiteral("  ada@example.com "));
        EXPECT_EQ(field->text(), QStringLiteral("  ada@example.com "));
        ASSERT_FALSE(changes.isEmpty());
        // textChanged fires once per keystroke, so only the last emission carries the whole
        // string.
        EXPECT_EQ(changes.last().at(0).toString(), QStringLiteral("  ada@example.com "));
        EXPECT_FALSE(showsTitle(*field, secure));

        // Setting the value it already has announces nothing.
        const auto before = changes.count();
        field->setText(QStringLiteral("  ada@example.com "));
        EXPECT_EQ(changes.count(), before);

        // setText, not typing, must also bring the title back on empty and hide it again on any
        // text.
        field->setText(QString());
        EXPECT_TRUE(showsTitle(*field, secure));
        field->setText(QStringLiteral("held"));
        EXPECT_FALSE(showsTitle(*field, secure));

        // The title names the field for screen readers and tests.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(field->lineEdit());
        // The accessible name comes from the title and not from placeholder text, which the secure
        // field leaves empty.
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Email"));
        // The box keeps the editor 12 in on every side.
        EXPECT_EQ(field->lineEdit()->mapTo(field.get(), QPoint(0, 0)), QPoint(12, 12));
        // The 24 is the 12 above plus the 12 below the editor, so the box adds nothing beyond
        // those margins.
        EXPECT_EQ(field->height(), field->lineEdit()->height() + 24);
    }
}

TEST(BorderedFields, SecureFieldNeverShowsWhatIsTyped)
{
    // The content type passed here must be kept as given, which the last check reads back.
    VelkariSecureField field(QStringLiteral("Password"), TextContentType::newPassword);
    field.setText(QStringLiteral("hunter22"));
    EXPECT_EQ(field.lineEdit()->echoMode(), QLineEdit::Password);
    // In Password echo mode displayText holds mask characters, so it differs from the typed text.
    EXPECT_NE(field.lineEdit()->displayText(), QStringLiteral("hunter22"));
    EXPECT_TRUE(field.lineEdit()->placeholderText().isEmpty());
    // ImhSensitiveData asks input methods not to store or predict what is typed.
    EXPECT_TRUE(field.lineEdit()->inputMethodHints().testFlag(Qt::ImhSensitiveData));
    EXPECT_EQ(field.contentType(), TextContentType::newPassword);
}

// A QDialog sends Return and Enter to its default button, so these keys would accept the dialog
// unless the field consumes them.
TEST(BorderedFields, ReturnIsAnnouncedAndReachesNoDefaultButton)
{
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "text");
        QDialog dialog;
        auto *layout = new QVBoxLayout(&dialog);
        // The static_cast gives both branches of the conditional the same pointer type.
        BorderedField *field = secure ? static_cast<BorderedField *>(new VelkariSecureField(QStringLiteral("P")))
                                      : new VelkariTextField(QStringLiteral("T"));
        layout->addWidget(field);
        auto *button = new QPushButton(QStringLiteral("OK"));
        button->setDefault(true);
        layout->addWidget(button);
        QSignalSpy clicked(button, &QPushButton::clicked);
        QSignalSpy returned(field, &BorderedField::returnPressed);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        field->lineEdit()->setFocus();
        QTest::keyClick(field->lineEdit(), Qt::Key_Return);
        // Key_Return and keypad Key_Enter each emit returnPressed, which is why exactly 2 is
        // expected.
        QTest::keyClick(field->lineEdit(), Qt::Key_Enter);
        EXPECT_EQ(returned.count(), 2);
        EXPECT_EQ(clicked.count(), 0);
        EXPECT_TRUE(dialog.isVisible());
    }
}

TEST(BorderedFields, TheBoxLooksTheSameWithAndWithoutFocus)
{
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "text");
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *other = new QLineEdit;
        layout->addWidget(other);
        BorderedField *field = secure ? static_cast<BorderedField *>(new VelkariSecureField(QStringLiteral("P")))
                                      : new VelkariTextField(QStringLiteral("T"));
        layout->addWidget(field);
        field->setText(QStringLiteral("typed"));
        window.show();
        // Waiting for an active window, not just an exposed one, is needed because focus changes
        // only take effect in an active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // Focus goes to the other editor first, so the first grab shows the field with no focus at
        // all.
        other->setFocus();
        const QImage unfocused = field->grab().toImage();
        field->lineEdit()->setFocus();
        ASSERT_TRUE(field->lineEdit()->hasFocus());
        const QImage focused = field->grab().toImage();
        ASSERT_EQ(unfocused.size(), focused.size());
        // Everything outside the editor (the box, its fill and its outline) is unchanged.
        const QRect editor(field->lineEdit()->mapTo(field, QPoint(0, 0)), field->lineEdit()->size());
        for (int y = 0; y < focused.height(); ++y) {
            for (int x = 0; x < focused.width(); ++x) {
                if (!editor.contains(x, y)) {
                    // ASSERT stops at the first differing pixel and prints its coordinates instead
                    // of flooding the log.
                    ASSERT_EQ(focused.pixel(x, y), unfocused.pixel(x, y)) << x << "," << y;
                }
            }
        }
    }
}
