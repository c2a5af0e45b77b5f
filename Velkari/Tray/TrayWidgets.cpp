/*
 * Small widgets shared by the popup and the panel. Each paints itself, with colours resolved
 * through Theme against the widget's palette at paint time. ElidedText keeps the full text and
 * elides it only when painting, so the layout decides its width and the text does not. SymbolView
 * renders a named icon at a fixed square size. notSyncedMarker and menuBarIconPixmap build
 * ready-made pieces from these and from the icon resources.
 */
#include "TrayWidgets.h"

#include <Icons.h>

#include <QIcon>
#include <QPainter>

namespace velkari {

Divider::Divider(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(1);
    // Expanding across and fixed in height keeps the line one pixel tall over whatever width the
    // layout gives it.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The colour is looked up on every paint, so a palette change shows at the next repaint.
    painter.fillRect(rect(), Theme::color(SemanticColor::separator, palette()));
}

ElidedText::ElidedText(const QString &text, TextStyle style, SemanticColor color, QWidget *parent)
    : ElidedText(text, Theme::font(style), color, parent)
{
}

ElidedText::ElidedText(const QString &text, const QFont &font, SemanticColor color, QWidget *parent)
    : QWidget(parent), m_text(text), m_color(color)
{
    setFont(font);
    // The accessible name is the full text, so a screen reader gets the part that elision cuts
    // off.
    setAccessibleName(text);
    // Clicks and hover pass through to the row underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString ElidedText::shownText() const
{
    // The text is elided against the current width each time, so the shown text follows resizes.
    // When the whole text fits, it comes back unchanged.
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

QSize ElidedText::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // The preferred width is the whole text plus one. minimumSizeHint lets the layout shrink the
    // widget to zero, so a long name never forces its container wider.
    return {metrics.horizontalAdvance(m_text) + 1, metrics.height()};
}

QSize ElidedText::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void ElidedText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Theme::color(m_color, palette()));
    // QPainter::drawText takes the string as plain text, so markup is drawn literally.
    // TextSingleLine keeps newlines from breaking the text onto more lines.
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

SymbolView::SymbolView(const QString &symbol, int size, SemanticColor color, QWidget *parent)
    : QWidget(parent), m_symbol(symbol), m_size(size), m_color(color)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The pixmap is made at devicePixelRatioF, so it is rendered for the screen's scale.
    painter.drawPixmap(0, 0, Icons::pixmap(m_symbol, m_size, Theme::color(m_color, palette()), devicePixelRatioF()));
}

SymbolView *notSyncedMarker(const QString &notice, int size)
{
    // The marker is created without a parent; the caller puts it into a layout, which gives it an
    // owner.
    auto *marker = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), size, SemanticColor::orange);
    // It answers the pointer, for its tooltip.
    marker->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    marker->setToolTip(notice);
    marker->setAccessibleName(notice);
    return marker;
}

QPixmap menuBarIconPixmap(int size, const QColor &color, qreal devicePixelRatio)
{
    return Icons::tinted(
        QIcon(QStringLiteral(":/velkari/tray/menubar-icon.svg")).pixmap(QSize(size, size), devicePixelRatio), size,
        color);
}

} // namespace velkari
