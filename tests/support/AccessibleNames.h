#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QWidget>

namespace velkari::test {

// The accessible names in the accessibility tree below `root` (itself included) that read like an icon's symbol
// name ("folder.fill.badge.person.crop"): what a screen reader would read out where a person needs words, or
// nothing. Each comes with the roles on the way to it, for a failure one can act on.
inline QStringList symbolLikeNames(QWidget *root)
{
    static const QRegularExpression symbolName(QStringLiteral("^[a-z0-9]+(\\.[a-z0-9]+)+$"));
    QStringList found;
    QSet<QAccessibleInterface *> seen;
    const auto visit = [&](const auto &self, QAccessibleInterface *node, const QString &path) -> void {
        if (!node || !node->isValid() || seen.contains(node))
            return;
        seen.insert(node);
        const QString here = path + QLatin1Char('/') + QString::number(int(node->role()), 16);
        const QString name = node->text(QAccessible::Name);
        if (symbolName.match(name).hasMatch())
            found << here + QStringLiteral(": \"") + name + QLatin1Char('"');
        for (int i = 0; i < node->childCount(); ++i)
            self(self, node->child(i), here);
    };
    visit(visit, QAccessible::queryAccessibleInterface(root), QString());
    return found;
}

} // namespace velkari::test
