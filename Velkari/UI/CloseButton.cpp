/*
 * Draws a round close button that takes clicks only inside its circle: hitButton measures the
 * distance from the centre, and paintEvent layers the fill, the focus ring and the tinted cross.
 */
#include "CloseButton.h"

#include "Icons.h"
#include "Theme.h"

#include <QPainter>

namespace velkari {

CloseButton::CloseButton(QWidget *parent) : QAbstractButton(parent)
{
    setAccessibleName(tr("Close"));
    setFixedSize(diameter, diameter);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

bool CloseButton::hitButton(const QPoint &pos) const
{
    const QPointF centre = QRectF(rect()).center();
    // The half-pixel shift measures from the pixel's centre: with a diameter of 24 the centre is
    // (12, 12), and pixel (0, 12) gives offset (-11.5, 0.5), squared 132.5 against 144, so it
    // hits.
    const QPointF offset = QPointF(pos) + QPointF(0.5, 0.5) - centre;
    return offset.x() * offset.x() + offset.y() * offset.y() <= diameter * diameter / 4.0;
}

void CloseButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    QColor fill = Theme::materialColor(Material::regular, pal);
    if (isDown())
        fill = Theme::color(SemanticColor::quaternary, pal);
    painter.setPen(QPen(Theme::color(SemanticColor::separator, pal), 0.5));
    painter.setBrush(fill);
    // Inset by half the 0.5 pen so the outline stays inside the widget.
    painter.drawEllipse(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25));
    if (hasFocus()) {
        painter.setPen(QPen(Theme::color(SemanticColor::accent, pal), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    const QPixmap symbol = Icons::pixmap(QStringLiteral("xmark"), symbolSize, Theme::color(SemanticColor::primary, pal),
                                         devicePixelRatioF());
    // With 24 and 16 the cross sits 4 in from each edge.
    const qreal offset = (diameter - symbolSize) / 2.0;
    painter.drawPixmap(QPointF(offset, offset), symbol);
}

} // namespace velkari
