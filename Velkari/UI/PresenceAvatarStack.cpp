/*
 * Draws a row of presence avatars that overlap by a quarter diameter, plus a "+n" circle for peers
 * beyond the visible limit. Each setter recomputes the layout through avatarStackLayout against
 * the current clock and stores it in m_layout. sizeHint, the accessible name and painting then
 * read that stored layout, and nothing else refreshes presence. The static paint and stackWidth
 * let delegates draw and measure the same stack without a widget.
 */
#include "PresenceAvatarStack.h"

#include "AvatarCircle.h"
#include "Theme.h"

#include <QPainter>

namespace velkari {

PresenceAvatarStack::PresenceAvatarStack(const QList<PresencePeer> &peers, int maxVisible, qreal size, QWidget *parent)
    : QWidget(parent), m_peers(peers), m_maxVisible(qMax(0, maxVisible)), m_size(size),
      m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    relayout();
}

void PresenceAvatarStack::setPeers(const QList<PresencePeer> &peers)
{
    m_peers = peers;
    relayout();
}

void PresenceAvatarStack::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    relayout();
}

void PresenceAvatarStack::relayout()
{
    AvatarStackLayout next = avatarStackLayout(m_peers, m_maxVisible, m_clock());
    // Geometry is invalidated only when the number of circles changes, since sizeHint depends on
    // nothing else; a change of presence or initials alone only repaints.
    const bool resized = next.avatars.size() != m_layout.avatars.size() || next.hiddenCount != m_layout.hiddenCount;
    m_layout = std::move(next);
    setAccessibleName(accessibleText(m_layout));
    if (resized)
        updateGeometry();
    update();
}

qreal PresenceAvatarStack::stackWidth(int items, qreal size)
{
    if (items <= 0)
        return 0;
    // Each circle after the first adds three quarters of a diameter: 3 circles of diameter 24 give
    // 24 + 2 × 18 = 60.
    return size + (items - 1) * 0.75 * size;
}

QSize PresenceAvatarStack::sizeHint() const
{
    // The "+n" circle counts as one more item, so 3 avatars and 2 hidden peers measure as 4
    // circles.
    const int items = int(m_layout.avatars.size()) + (m_layout.hiddenCount ? 1 : 0);
    const qreal width = stackWidth(items, m_size);
    return {qCeil(width), items > 0 ? qCeil(m_size) : 0};
}

QString PresenceAvatarStack::accessibleText(const AvatarStackLayout &layout)
{
    QStringList parts;
    for (const StackedAvatar &avatar : layout.avatars)
        parts.append(AvatarCircle::accessibleText(avatar.initials, avatar.presence));
    if (layout.hiddenCount)
        parts.append(tr("%n more", nullptr, *layout.hiddenCount));
    return parts.join(QStringLiteral("; "));
}

void PresenceAvatarStack::paint(QPainter &painter, const QPointF &topLeft, const AvatarStackLayout &layout, qreal size,
                                const QPalette &palette)
{
    QPointF at = topLeft;
    const qreal step = 0.75 * size;
    for (const StackedAvatar &avatar : layout.avatars) {
        AvatarCircle::paint(painter, QRectF(at, QSizeF(size, size)), avatar.initials, avatar.presence, palette);
        // Advancing after each circle leaves `at` one step past the last avatar, which is where
        // the overflow circle goes.
        at.rx() += step;
    }
    if (!layout.hiddenCount)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(at, QSizeF(size, size));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(SemanticColor::quaternary, palette));
    painter.drawEllipse(circle);
    QFont font = painter.font();
    // Clamped to 1 so a very small diameter still yields a valid pixel size.
    font.setPixelSize(qMax(1, qRound(0.4 * size)));
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(Theme::color(SemanticColor::secondary, palette));
    painter.drawText(circle, Qt::AlignCenter | Qt::TextSingleLine, overflowText(*layout.hiddenCount));
    painter.restore();
}

void PresenceAvatarStack::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    // Centres the stack vertically when the widget is taller than one diameter.
    paint(painter, QPointF(0, (height() - m_size) / 2), m_layout, m_size, palette());
}

} // namespace velkari
