/*
 * Maps the views' symbol names to freedesktop icon names through one static table and renders them
 * as one-colour pixmaps. icon prefers the desktop theme and falls back to the SVG in the
 * resources; pixmap renders that icon and tinted recolours it at the same logical size;
 * symbolLabel and tintedIcon are built on pixmap. An unknown symbol or a size of zero or less
 * gives a null result all the way up.
 */
#include "Icons.h"

#include <QFile>
#include <QLabel>
#include <QPainter>

namespace velkari::Icons {

const QList<SymbolMapping> &symbolTable()
{
    // Built once on first use; several symbols share a theme name, such as "folder" and
    // "folder.fill".
    static const QList<SymbolMapping> table = {
        {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
        {"arrow.triangle.2.circlepath.circle.fill", "emblem-synchronizing-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.circle.fill", "emblem-default-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"exclamationmark.circle.fill", "emblem-important-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"folder", "folder-symbolic"},
        {"folder.badge.plus", "folder-new-symbolic"},
        {"folder.fill", "folder-symbolic"},
        {"folder.fill.badge.person.crop", "folder-remote-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"laptopcomputer", "computer-symbolic"},
        {"link", "insert-link-symbolic"},
        {"macwindow", "focus-top-bar-symbolic"},
        {"moon.zzz", "weather-clear-night-symbolic"},
        {"paperplane", "mail-send-symbolic"},
        {"person.2.slash", "system-users-symbolic"},
        {"person.badge.plus", "contact-new-symbolic"},
        {"person.crop.circle", "avatar-default-symbolic"},
        {"pin.fill", "view-pin-symbolic"},
        {"plus", "list-add-symbolic"},
        {"plus.rectangle.on.folder", "folder-new-symbolic"},
        {"power", "system-shutdown-symbolic"},
        {"questionmark.folder", "dialog-question-symbolic"},
        {"rectangle.portrait.and.arrow.right", "system-log-out-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"widget.small", "view-grid-symbolic"},
        {"xmark", "window-close-symbolic"},
        {"xmark.circle.fill", "process-stop-symbolic"},
    };
    return table;
}

QString themeName(const QString &symbol)
{
    // A linear search; the first entry whose symbol matches wins.
    for (const SymbolMapping &mapping : symbolTable()) {
        if (symbol == QLatin1String(mapping.symbol))
            return QString::fromLatin1(mapping.themeName);
    }
    return {};
}

QIcon bundledIcon(const QString &symbol)
{
    const QString name = themeName(symbol);
    if (name.isEmpty())
        return {};
    const QString path = QStringLiteral(":/velkari/icons/") + name + QStringLiteral(".svg");
    // A theme name with no shipped file gives a null icon.
    if (!QFile::exists(path))
        return {};
    return QIcon(path);
}

QIcon icon(const QString &symbol)
{
    const QString name = themeName(symbol);
    if (name.isEmpty())
        return {};
    // The bundled icon is used only when the theme lacks the name.
    return QIcon::fromTheme(name, bundledIcon(symbol));
}

QPixmap pixmap(const QString &symbol, int size, const QColor &color, qreal devicePixelRatio)
{
    const QIcon source = icon(symbol);
    if (source.isNull() || size <= 0)
        return {};
    // The pixmap is asked for at the device ratio, so at a ratio of 2 a size of 16 is rendered 32
    // pixels wide.
    return tinted(source.pixmap(QSize(size, size), devicePixelRatio), size, color);
}

QPixmap tinted(const QPixmap &shape, int size, const QColor &color)
{
    if (shape.isNull())
        return {};
    // Keep the shape's coverage and replace its colour.
    QPixmap result(shape.size());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.drawPixmap(0, 0, shape);
    // SourceIn keeps the fill colour only where the shape was drawn, with the shape's alpha.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    painter.end();
    // The engine may hand back a smaller or larger image than asked; the ratio keeps its logical size.
    result.setDevicePixelRatio(qreal(shape.width()) / size);
    return result;
}

QLabel *symbolLabel(const QString &symbol, int size, SemanticColor color, const QString &accessibleName,
                    QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    // The colour is taken from the label's palette, which it has from its parent.
    label->setPixmap(pixmap(symbol, size, Theme::color(color, label->palette()), label->devicePixelRatioF()));
    label->setAccessibleName(accessibleName);
    return label;
}

QIcon tintedIcon(const QString &symbol, const QColor &color)
{
    QIcon result;
    // Each size is rendered at ratio 1 and a failed one is skipped, so an unknown symbol gives an
    // empty icon.
    for (const int size : {12, 16, 24, 32, 48}) {
        const QPixmap sized = pixmap(symbol, size, color);
        if (!sized.isNull())
            result.addPixmap(sized);
    }
    return result;
}

QIcon appIcon()
{
    return QIcon(QStringLiteral(":/velkari/app/velkari.svg"));
}

} // namespace velkari::Icons
