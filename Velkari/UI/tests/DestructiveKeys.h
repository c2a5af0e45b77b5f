#pragma once

// A confirmation of a step that cannot be undone as a keyboard user meets it: it opens on "Cancel", the default
// button; the destructive button never becomes the default; Return cancels.
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace velkari::test {

inline QPushButton *buttonLabelled(QDialog *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Checks how the open `dialog` starts, then presses Return in it and checks that it closed. The caller checks that
// nothing was destroyed.
inline void expectReturnCancels(QDialog *dialog, const QString &cancel, const QString &destructive)
{
    ASSERT_NE(dialog, nullptr);
    QPushButton *cancelButton = buttonLabelled(dialog, cancel);
    QPushButton *destructiveButton = buttonLabelled(dialog, destructive);
    ASSERT_NE(cancelButton, nullptr);
    ASSERT_NE(destructiveButton, nullptr);
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    EXPECT_EQ(QApplication::focusWidget(), cancelButton) << "it opens on Cancel";
    EXPECT_TRUE(cancelButton->isDefault());
    EXPECT_FALSE(destructiveButton->isDefault());
    EXPECT_FALSE(destructiveButton->autoDefault()) << "it would become the default once tabbed to";
    const QPointer<QDialog> open(dialog);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(!open || !open->isVisible());
}

} // namespace velkari::test
