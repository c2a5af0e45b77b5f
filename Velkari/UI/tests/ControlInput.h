#pragma once

// The ways a person works a control: the pointer, the keyboard and a screen reader's action. They reach a widget by
// different paths (a screen reader's "Toggle" flips a switch without a click; the arrow keys move a tab bar without
// a tab being clicked), so a view's test drives each of its controls through all three.
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QPointer>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

namespace velkari::test {

enum class Input { mouse, keyboard, accessibleAction };

inline constexpr Input allInputs[] = {Input::mouse, Input::keyboard, Input::accessibleAction};

inline const char *inputName(Input input)
{
    switch (input) {
    case Input::mouse:
        return "mouse";
    case Input::keyboard:
        return "keyboard";
    case Input::accessibleAction:
        return "accessible action";
    }
    return "?";
}

// Runs the named action of an accessible object, as an assistive technology does; fails the test when the object
// does not offer it.
inline void doAccessibleAction(QAccessibleInterface *object, const QString &action)
{
    ASSERT_NE(object, nullptr);
    QAccessibleActionInterface *actions = object->actionInterface();
    ASSERT_NE(actions, nullptr) << object->text(QAccessible::Name).toStdString();
    ASSERT_TRUE(actions->actionNames().contains(action)) << object->text(QAccessible::Name).toStdString() << " offers "
                                                         << actions->actionNames().join(", ").toStdString();
    actions->doAction(action);
}

// Presses a button, or flips a switch or a check box, by `input`, and returns once the press has landed.
inline void press(QAbstractButton *button, Input input)
{
    ASSERT_NE(button, nullptr);
    switch (input) {
    case Input::mouse:
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        break;
    case Input::keyboard:
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
        break;
    case Input::accessibleAction: {
        // A switch offers "Toggle", which flips it without a click; a plain button offers "Press", which clicks it
        // after showing it down for a moment.
        const bool checkable = button->isCheckable();
        const QPointer<QAbstractButton> target(button);
        doAccessibleAction(QAccessible::queryAccessibleInterface(button),
                           checkable ? QAccessibleActionInterface::toggleAction()
                                     : QAccessibleActionInterface::pressAction());
        // A button the view throws away meanwhile never comes up: its press is lost, which the caller sees.
        if (!checkable)
            (void)QTest::qWaitFor([&] { return !target || !target->isDown(); }, 2000);
        break;
    }
    }
}

// Makes tab `index` current by `input`: a click on it, the arrow keys on the focused bar, or its "Press" action.
inline void chooseTab(QTabBar *bar, int index, Input input)
{
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(index >= 0 && index < bar->count());
    switch (input) {
    case Input::mouse:
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
        break;
    case Input::keyboard:
        bar->setFocus(Qt::TabFocusReason);
        for (int step = 0; step < bar->count() && bar->currentIndex() != index; ++step)
            QTest::keyClick(bar, bar->currentIndex() < index ? Qt::Key_Right : Qt::Key_Left);
        break;
    case Input::accessibleAction: {
        QAccessibleInterface *tabs = QAccessible::queryAccessibleInterface(bar);
        ASSERT_NE(tabs, nullptr);
        doAccessibleAction(tabs->child(index), QAccessibleActionInterface::pressAction());
        break;
    }
    }
}

} // namespace velkari::test
