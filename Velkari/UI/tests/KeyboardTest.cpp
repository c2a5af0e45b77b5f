// What the keys do to buttons app-wide, the keys of a destructive confirmation and the keyboard focus of the painted
// controls, on the offscreen platform.
#include "CloseButton.h"
#include "KeyboardRules.h"
#include "PrimaryButton.h"
#include "Theme.h"
#include "ToggleSwitch.h"

#include "EventLoopWait.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace velkari;

namespace {

// An ASSERT failure here returns only from this helper: the failure is recorded, but the calling
// test carries on.
void activate(QWidget *window)
{
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

// A confirmation as the views build them: a sheet of their own or an alert.
struct Confirmation {
    // The dialog owns both buttons through its layout or button box, so the raw pointers stay
    // valid only while `dialog` lives.
    std::unique_ptr<QDialog> dialog;
    QPushButton *cancel = nullptr;
    QPushButton *destructive = nullptr;
};

Confirmation sheet(int *confirmed)
{
    Confirmation c;
    c.dialog = std::make_unique<QDialog>();
    auto *row = new QHBoxLayout(c.dialog.get());
    // Made the way the sheets make theirs: neither button takes Return by itself.
    c.cancel = new PrimaryButton(QStringLiteral("Cancel"));
    c.destructive = new PrimaryButton(QStringLiteral("Delete Project"));
    row->addWidget(c.cancel);
    row->addWidget(c.destructive);
    // With the dialog as the connection's context, the slot is dropped when the dialog is
    // destroyed. It counts the confirmation and accepts, so a confirmed sheet closes as Accepted.
    QObject::connect(c.destructive, &QPushButton::clicked, c.dialog.get(), [d = c.dialog.get(), confirmed] {
        ++*confirmed;
        d->accept();
    });
    // This is called after both buttons are in place. The test expects the dialog afterwards to
    // open with focus on Cancel and with Cancel, not the destructive button, as its default.
    setUpDestructiveChoice(c.dialog.get(), c.cancel, c.destructive);
    return c;
}

// A QMessageBox closes itself when any of its buttons is clicked, so the slot only counts the
// confirmation.
Confirmation alert(int *confirmed)
{
    Confirmation c;
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, QStringLiteral("Delete Account"),
                                             QStringLiteral("This cannot be undone."));
    // The order a person reads; the button box puts them where the platform wants them.
    c.cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    c.destructive = box->addButton(QStringLiteral("Delete Account"), QMessageBox::DestructiveRole);
    QObject::connect(c.destructive, &QPushButton::clicked, box.get(), [confirmed] { ++*confirmed; });
    setUpDestructiveChoice(box.get(), c.cancel, c.destructive);
    // The box moves into the Confirmation only after its last use through `box`. The unique_ptr
    // converts from QMessageBox to its QDialog base.
    c.dialog = std::move(box);
    return c;
}

} // namespace

TEST(DestructiveChoice, OpensOnCancelReturnAndEscapeCancelAndOnlyADeliberatePressConfirms)
{
    installReturnPressesFocusedButton(QCoreApplication::instance());
    // Every kind is paired with every input, giving 2 × 6 = 12 runs, each with a fresh dialog,
    // because every input closes it.
    const struct {
        const char *what;
        std::function<Confirmation(int *)> make;
    } kinds[] = {{"sheet", sheet}, {"alert", alert}};
    // All six inputs close the dialog. Only the space bar and the mouse click count as a
    // deliberate confirmation.
    const struct {
        const char *what;
        std::function<void(Confirmation &)> keys;
        bool confirms;
        bool closes;
    } inputs[] = {
        {"Return", [](Confirmation &) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); }, false, true},
        {"Enter", [](Confirmation &) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter); }, false, true},
        {"Escape", [](Confirmation &) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }, false, true},
        // Tabbed to, the destructive button still does not take Return: the dialog's Cancel does.
        {"Return on the destructive button",
         [](Confirmation &c) {
             // TabFocusReason makes the focus look like the person tabbed there rather than the
             // focus being set by code.
             c.destructive->setFocus(Qt::TabFocusReason);
             QTest::keyClick(c.destructive, Qt::Key_Return);
         },
         false, true},
        {"the space bar on the destructive button",
         [](Confirmation &c) {
             c.destructive->setFocus(Qt::TabFocusReason);
             QTest::keyClick(c.destructive, Qt::Key_Space);
         },
         true, true},
        {"a click", [](Confirmation &c) { QTest::mouseClick(c.destructive, Qt::LeftButton); }, true, true},
    };
    for (const auto &kind : kinds) {
        for (const auto &input : inputs) {
            SCOPED_TRACE(std::string(kind.what) + ", " + input.what);
            int confirmed = 0;
            Confirmation c = kind.make(&confirmed);
            // open() shows the dialog window-modal. activate then waits until it is the active
            // window before focus is read.
            c.dialog->open();
            activate(c.dialog.get());
            EXPECT_EQ(QApplication::focusWidget(), c.cancel) << "it opens on Cancel";
            EXPECT_TRUE(c.cancel->isDefault());
            EXPECT_FALSE(c.destructive->isDefault());

            input.keys(c);
            // Exactly 1, not merely nonzero: a deliberate press must confirm once only.
            EXPECT_EQ(confirmed, input.confirms ? 1 : 0);
            EXPECT_EQ(c.dialog->isVisible(), !input.closes);
            // Closing without a confirmation must leave the result Rejected, as Escape or Cancel
            // would.
            if (input.closes && !input.confirms)
                EXPECT_EQ(c.dialog->result(), QDialog::Rejected);
        }
    }
}

TEST(ReturnPressesFocusedButton, AsTheSpaceBarDoesButNotASwitchAndOnlyOnce)
{
    installReturnPressesFocusedButton(QCoreApplication::instance());
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *plain = new QPushButton(QStringLiteral("Add Project"));
    auto *primary = new PrimaryButton(QStringLiteral("Get Started"));
    auto *tool = new QToolButton;
    tool->setText(QStringLiteral("Add"));
    auto *close = new CloseButton;
    auto *defaultButton = new QPushButton(QStringLiteral("Sign In"));
    defaultButton->setDefault(true);
    auto *toggle = new ToggleSwitch;
    for (QWidget *w : std::initializer_list<QWidget *>{plain, primary, tool, close, defaultButton, toggle})
        layout->addWidget(w);
    activate(&window);

    const struct {
        QAbstractButton *button;
        int clicks;
    } cases[] = {{plain, 1}, {primary, 1}, {tool, 1}, {close, 1}, {defaultButton, 1}, {toggle, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button->metaObject()->className() + std::string(" ") + c.button->text().toStdString());
        QSignalSpy clicks(c.button, &QAbstractButton::clicked);
        c.button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(c.button->hasFocus());
        QTest::keyClick(c.button, Qt::Key_Return);
        // Keypad Enter is sent with KeypadModifier, the way a real keypad key arrives. This
        // modifier must not count as the "somebody else's shortcut" case tested below.
        QTest::keyClick(c.button, Qt::Key_Enter, Qt::KeypadModifier);
        // The 2 is one click for Return plus one for Enter.
        EXPECT_EQ(clicks.count(), 2 * c.clicks);
        EXPECT_FALSE(c.button->isChecked());
    }
    // With a modifier Return is somebody else's shortcut.
    QSignalSpy plainClicks(plain, &QAbstractButton::clicked);
    plain->setFocus(Qt::TabFocusReason);
    QTest::keyClick(plain, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(plainClicks.count(), 0);

    // A button in a dialog that becomes the default with the focus answers Return once, not twice.
    QDialog dialog;
    // The button is parented straight to the dialog with no layout. It is focused below before
    // Return is pressed, so both the dialog and the installed rule could react; exactly one click
    // is expected.
    auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
    QSignalSpy okClicks(ok, &QAbstractButton::clicked);
    activate(&dialog);
    ok->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ok, Qt::Key_Return);
    EXPECT_EQ(okClicks.count(), 1);
}

TEST(FocusRing, TheSwitchShowsItsFocusApartFromItsTrackOnAndOff)
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *toggle = new ToggleSwitch;
    auto *other = new QPushButton(QStringLiteral("Elsewhere"));
    layout->addWidget(toggle);
    layout->addWidget(other);
    activate(&window);
    // A pixel counts as background when its channel differences from the window colour add up to 3
    // or less. This tolerance absorbs antialiasing.
    const QColor background = window.palette().color(QPalette::Window);
    const auto isBackground = [&background](QRgb pixel) {
        return qAbs(qRed(pixel) - background.red()) + qAbs(qGreen(pixel) - background.green()) +
                   qAbs(qBlue(pixel) - background.blue()) <=
               3;
    };
    // Both states are checked because the track is drawn differently on and off.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        toggle->setChecked(on);
        other->setFocus();
        const QImage unfocused = toggle->grab().toImage();
        toggle->setFocus(Qt::TabFocusReason);
        const QImage focused = toggle->grab().toImage();
        // Down the middle column from the top edge to where the track starts: with the focus, a ring, and a line
        // of the window's background between the ring and the track.
        const int x = focused.width() / 2;
        // Background rows are counted down the middle column of the unfocused image, up to half
        // its height. Example: if rows 0–3 are background and row 4 is the track, track = 4; the
        // focused image must then be non-background at row 0, background at row 3, and unchanged
        // at row 4.
        int track = 0;
        while (track < unfocused.height() / 2 && isBackground(unfocused.pixel(x, track)))
            ++track;
        // At least 2 rows are needed: one for the ring and one for the gap between ring and track.
        ASSERT_GE(track, 2) << "no room for a ring apart from the track";
        EXPECT_FALSE(isBackground(focused.pixel(x, 0))) << "no ring";
        EXPECT_TRUE(isBackground(focused.pixel(x, track - 1))) << "the ring touches the track";
        EXPECT_EQ(focused.pixel(x, track), unfocused.pixel(x, track));
    }
}
