/*
 * Shows one person as a fixed-size circle of tinted fill, initials and an optional presence dot,
 * and keeps its accessible name in step with what it shows. The static paint does all the drawing,
 * so delegates and other painters can draw the same avatar without a widget. paintEvent only
 * centres a diameter-sized square in the widget and hands it to paint. The setters update the
 * stored state, then the accessible name, then request a repaint.
 */
#include "AvatarCircle.h"

#include "PresenceDisplay.h"
#include "Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace velkari {

AvatarCircle::AvatarCircle(const QString &initials, Presence presence, qreal size, QWidget *parent)
    : QWidget(parent), m_initials(initials), m_presence(presence), m_size(size)
{
    // A fixed policy together with sizeHint keeps the widget at the avatar's diameter.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateAccessibleName();
}

void AvatarCircle::setInitials(const QString &initials)
{
    // An unchanged value returns early, so no accessible-name update or repaint happens.
    if (initials == m_initials)
        return;
    m_initials = initials;
    updateAccessibleName();
    update();
}

void AvatarCircle::setPresence(Presence presence)
{
    if (presence == m_presence)
        return;
    m_presence = presence;
    updateAccessibleName();
    update();
}

QSize AvatarCircle::sizeHint() const
{
    // Rounding up means a fractional diameter is never cropped: 27.2 gives a 28×28 hint.
    const int side = qCeil(m_size);
    return {side, side};
}

QString AvatarCircle::accessibleText(const QString &initials, Presence presence)
{
    return tr("%1, %2").arg(displayInitials(initials), presenceLabel(presence));
}

void AvatarCircle::updateAccessibleName()
{
    setAccessibleName(accessibleText(m_initials, m_presence));
}

void AvatarCircle::paint(QPainter &painter, const QRectF &rect, const QString &initials, Presence presence,
                         const QPalette &palette)
{
    // Only the width is used, so the circle is an s×s square at the rect's top-left whatever its
    // height.
    const qreal s = rect.width();
    const QRectF circle(rect.topLeft(), QSizeF(s, s));
    const AvatarStyle style = avatarStyle(presence);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QColor fill = Theme::color(style.fill, palette);
    fill.setAlphaF(0.2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(circle);

    // Text from another person stays inside its circle, whatever marks it stacks.
    painter.save();
    QPainterPath clip;
    clip.addEllipse(circle);
    painter.setClipPath(clip, Qt::IntersectClip);
    QFont font = painter.font();
    // The text height is 38% of the diameter, but at least 1 pixel: s=32 gives qRound(12.16)=12,
    // and s=2 would round to 1.
    font.setPixelSize(qMax(1, qRound(0.38 * s)));
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(Theme::color(style.initials, palette));
    painter.drawText(circle, Qt::AlignCenter | Qt::TextSingleLine, displayInitials(initials));
    // Restoring here drops the clip, so the ring and dot below are not cut by it.
    painter.restore();

    const QColor background = Theme::color(SemanticColor::background, palette);
    painter.setBrush(Qt::NoBrush);
    // The 2px ring is drawn centred on the circle's edge in the background colour, so half of it
    // falls outside the circle.
    painter.setPen(QPen(background, 2));
    painter.drawEllipse(circle);

    if (style.dot) {
        // The dot takes 30% of the diameter and sits in the bottom-right corner of the square:
        // s=40 gives a 12px dot with its top-left at 28,28 from the circle's origin.
        const qreal d = 0.3 * s;
        const QRectF dot(circle.right() - d, circle.bottom() - d, d, d);
        painter.setBrush(Theme::color(*style.dot, palette));
        painter.setPen(QPen(background, 1.5));
        painter.drawEllipse(dot);
    }
    painter.restore();
}

void AvatarCircle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    const QRectF area(0, 0, m_size, m_size);
    // The avatar is centred when the widget is larger than its diameter: a width of 50 with m_size
    // 32 shifts it 9 pixels right.
    paint(painter, area.translated((width() - m_size) / 2, (height() - m_size) / 2), m_initials, m_presence, palette());
}

} // namespace velkari
