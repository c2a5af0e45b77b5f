#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

namespace velkari::test {

// Whether no accessible name in the accessibility tree below `root` (itself included) reads like an icon's symbol
// name ("folder.fill.badge.person.crop"): what a screen reader would read out where a person needs words, or
// nothing. A failure lists each such name with the classes on the way to it.
inline ::testing::AssertionResult readsNoSymbolName(QWidget *root)
{
    static const QRegularExpression symbolName(QStringLiteral("^[a-z0-9]+(\\.[a-z0-9]+)+$"));
    QStringList found;
    QSet<QAccessibleInterface *> seen;
    const auto visit = [&](const auto &self, QAccessibleInterface *node, const QString &path) -> void {
        if (!node || !node->isValid() || seen.contains(node))
            return;
        seen.insert(node);
        const QObject *object = node->object();
        const QString here =
            path + QLatin1Char('/') +
            (object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("(item)"));
        const QString name = node->text(QAccessible::Name);
        if (symbolName.match(name).hasMatch())
            found << here + QStringLiteral(": \"") + name + QLatin1Char('"');
        for (int i = 0; i < node->childCount(); ++i)
            self(self, node->child(i), here);
    };
    visit(visit, QAccessible::queryAccessibleInterface(root), QString());
    if (found.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "read out by their symbol names:\n"
                                         << found.join(QLatin1Char('\n')).toStdString();
}

} // namespace velkari::test
