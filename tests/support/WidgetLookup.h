#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

namespace velkari::test {

// The push button below `widget` that shows `text`, or null.
inline QPushButton *button(const QWidget *widget, const QString &text)
{
    for (QPushButton *candidate : widget->findChildren<QPushButton *>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

} // namespace velkari::test
