/*
 * Shows a status dot, with a caption when asked, both as a widget and through a static paint that
 * delegates can call. Both take their colour and caption from projectBadgeStyle, so setStatus and
 * setFolderMissing refresh the accessible name, the size hint and the drawing together. The size
 * hints measure the same simplified caption that paint elides, so a caption given its full width
 * is drawn whole.
 */
#include "ConnectionStatusBadge.h"

#include "PresenceDisplay.h"
#include "Theme.h"

#include <QPainter>

namespace velkari {

ConnectionStatusBadge::ConnectionStatusBadge(const ConnectionStatus &status, bool showLabel, qreal size,
                                             QWidget *parent)
    : QWidget(parent), m_status(status), m_showLabel(showLabel), m_size(size)
{
    setFont(Theme::font(TextStyle::caption));
    // Without a label the badge is only the dot, so it never grows sideways.
    setSizePolicy(showLabel ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(caption());
}

void ConnectionStatusBadge::setStatus(const ConnectionStatus &status)
{
    // A change of message alone still updates, as it changes the caption.
    if (status == m_status && status.message == m_status.message)
        return;
    m_status = status;
    setAccessibleName(caption());
    // The caption's width sets the size hint, so the layout is asked to measure again.
    updateGeometry();
    update();
}

void ConnectionStatusBadge::setFolderMissing(bool missing)
{
    if (missing == m_folderMissing)
        return;
    m_folderMissing = missing;
    setAccessibleName(caption());
    updateGeometry();
    update();
}

QString ConnectionStatusBadge::caption() const
{
    return projectBadgeStyle(m_status, m_folderMissing).caption;
}

QSize ConnectionStatusBadge::sizeHint() const
{
    // A fractional size such as 7.5 becomes 8, so the dot is never clipped.
    const int dot = qCeil(m_size);
    if (!m_showLabel)
        return {dot, dot};
    const QFontMetricsF metrics(font());
    // Rounded up, and a pixel more, so that the eliding in paint never cuts a caption that was given its width.
    const int textWidth = qCeil(metrics.horizontalAdvance(caption().simplified())) + 1;
    return {dot + spacing + textWidth, qMax(dot, qCeil(metrics.height()))};
}

QSize ConnectionStatusBadge::minimumSizeHint() const
{
    const int dot = qCeil(m_size);
    if (!m_showLabel || !m_status.isError() || m_folderMissing)
        return sizeHint();
    // Only an error's message, which can be any length, gives way down to a few characters.
    const QFontMetrics metrics(font());
    // An error may shrink to the width of "Error…" beside the dot; paint elides the rest.
    return {dot + spacing + metrics.horizontalAdvance(QStringLiteral("Error…")), qMax(dot, metrics.height())};
}

void ConnectionStatusBadge::paint(QPainter &painter, const QRectF &rect, const ConnectionStatus &status, bool showLabel,
                                  qreal size, const QPalette &palette, const QFont &captionFont, bool folderMissing)
{
    const BadgeStyle style = projectBadgeStyle(status, folderMissing);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The dot is size across, at rect's left edge and centred on its height.
    const QRectF dot(rect.left(), rect.center().y() - size / 2, size, size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(style.color, palette));
    painter.drawEllipse(dot);
    if (showLabel) {
        // The text takes everything right of the dot and its spacing.
        const QRectF textRect(dot.right() + spacing, rect.top(), rect.right() - dot.right() - spacing, rect.height());
        const QFontMetrics metrics(captionFont);
        // One line whatever the message holds: line breaks from a server must not grow the badge.
        const QString text =
            metrics.elidedText(style.caption.simplified(), Qt::ElideRight, qMax(0, qFloor(textRect.width())));
        painter.setFont(captionFont);
        painter.setPen(Theme::color(SemanticColor::secondary, palette));
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
    painter.restore();
}

void ConnectionStatusBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_status, m_showLabel, m_size, palette(), font(), m_folderMissing);
}

} // namespace velkari
