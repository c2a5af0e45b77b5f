#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QString>

#include "Theme.h"

class QLabel;
class QWidget;

namespace velkari {

// The symbols the views name, mapped to the freedesktop icon names of the Adwaita symbolic set.
struct SymbolMapping {
    const char *symbol;
    const char *themeName;
};

namespace Icons {

// Every symbol the views use with its theme icon: the one table.
const QList<SymbolMapping> &symbolTable();

// The theme icon name for a symbol, or an empty string for a symbol the table does not know.
QString themeName(const QString &symbol);

// The symbol from the desktop's icon theme when it has one, otherwise the copy shipped with the application.
// A symbol the table does not know gives a null icon.
QIcon icon(const QString &symbol);

// The shipped copy alone (tests use it to check that every symbol can be drawn without any installed theme).
QIcon bundledIcon(const QString &symbol);

// The symbol drawn `size` pixels square in one colour. Symbolic icons are monochrome shapes meant to take the
// colour of the text beside them.
QPixmap pixmap(const QString &symbol, int size, const QColor &color, qreal devicePixelRatio = 1.0);
// A shape drawn in `color`, at the logical size `size` whatever resolution the shape was rendered at.
QPixmap tinted(const QPixmap &shape, int size, const QColor &color);

// The symbol shown in a label `size` pixels square. The symbol's own name means nothing to a person: a screen reader
// is given `accessibleName` for a symbol that says something its neighbours do not, and no name at all for one that
// only decorates the words beside it.
QLabel *symbolLabel(const QString &symbol, int size, SemanticColor color, const QString &accessibleName = {},
                    QWidget *parent = nullptr);

// An icon whose every size is tinted with `color`, for buttons and actions.
QIcon tintedIcon(const QString &symbol, const QColor &color);

// The application's own icon (the one installed for the desktop as "velkari"), built in.
QIcon appIcon();

} // namespace Icons

} // namespace velkari
