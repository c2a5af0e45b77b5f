/*
 * A push button painted entirely by hand: an accent-filled rounded rectangle, a focus outline, and
 * one centred row holding an optional spinning indicator, an optional icon and the text. The
 * spinner is a looping 0–360 animation whose every value triggers a repaint. setShowsProgress,
 * hideEvent and paintEvent together keep it running only while progress is shown on a visible
 * button. sizeHint measures the same row that paintEvent lays out, so the two must change
 * together.
 */
#include "PrimaryButton.h"

#include "Icons.h"
#include "Theme.h"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QVariantAnimation>

namespace velkari {

namespace {

// Side of the progress indicator's square in pixels, used by both sizeHint and paintEvent.
constexpr int indicatorSize = 14;

} // namespace

PrimaryButton::PrimaryButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setFont(Theme::font(TextStyle::body, QFont::Medium));
    // Return in a field of the form must reach only what the form decides, never a dialog's default button.
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    m_spin = new QVariantAnimation(this);
    m_spin->setStartValue(0);
    m_spin->setEndValue(360);
    m_spin->setDuration(1000);
    // A loop count of -1 repeats forever. Each value change only schedules a repaint, and
    // paintEvent reads the current angle from the animation.
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void PrimaryButton::setShowsProgress(bool shows)
{
    if (shows == m_showsProgress)
        return;
    m_showsProgress = shows;
    // The indicator turns only while it is shown, so an idle form wakes nothing up.
    if (shows && isVisible())
        m_spin->start();
    else
        m_spin->stop();
    // The width hint grows by the indicator and one spacing, so the layout must be told.
    updateGeometry();
    update();
}

void PrimaryButton::changeEvent(QEvent *event)
{
    QPushButton::changeEvent(event);
    // Painting reads the font and the enabled state directly, so these changes need a repaint.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::EnabledChange)
        update();
}

void PrimaryButton::hideEvent(QHideEvent *event)
{
    // A hidden indicator needs no frames; the next paint starts it again.
    m_spin->stop();
    QPushButton::hideEvent(event);
}

QSize PrimaryButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // 16 pixels of padding on each side of the text.
    int width = metrics.horizontalAdvance(text()) + 2 * 16;
    if (!icon().isNull())
        width += iconSide + spacing;
    if (m_showsProgress)
        width += indicatorSize + spacing;
    return {width, labelHeight + 2 * verticalPadding};
}

QSize PrimaryButton::minimumSizeHint() const
{
    return sizeHint();
}

void PrimaryButton::paintEvent(QPaintEvent *)
{
    // Restarts the spinner that hideEvent stopped, or that setShowsProgress left stopped on a
    // hidden button.
    if (m_showsProgress && isVisible() && m_spin->state() != QAbstractAnimation::Running)
        m_spin->start();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    QColor fill = Theme::color(SemanticColor::accent, pal);
    QColor ink = pal.color(QPalette::HighlightedText);
    if (!isEnabled()) {
        fill = Theme::color(SemanticColor::quaternary, pal);
        ink = Theme::color(SemanticColor::secondary, pal);
    } else if (isDown()) {
        // Only the fill darkens when pressed; the text keeps the highlighted-text colour.
        fill = fill.darker(115);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), Theme::controlRadius, Theme::controlRadius);

    if (hasFocus()) {
        QPen focusPen(Theme::color(SemanticColor::accent, pal).lighter(140), 2);
        painter.setPen(focusPen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), Theme::controlRadius - 1,
                                Theme::controlRadius - 1);
    }

    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const bool hasIcon = !icon().isNull();
    const int rowWidth =
        textWidth + (m_showsProgress ? indicatorSize + spacing : 0) + (hasIcon ? iconSide + spacing : 0);
    // The row is centred as a whole and the text is right-aligned in it. With width 200, text 60
    // and the indicator on, rowWidth is 80 and left is 60; the indicator spans 60 to 74 and the
    // text starts at 80.
    const int left = (width() - rowWidth) / 2;
    const QRect row(left, (height() - labelHeight) / 2, rowWidth, labelHeight);

    if (m_showsProgress) {
        const QRectF box(row.left(), row.center().y() - indicatorSize / 2.0 + 0.5, indicatorSize, indicatorSize);
        QPen track(ink, 2);
        QColor faint = ink;
        faint.setAlphaF(0.3);
        track.setColor(faint);
        painter.setPen(track);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(box.adjusted(1, 1, -1, -1));
        QPen arc(ink, 2);
        arc.setCapStyle(Qt::RoundCap);
        painter.setPen(arc);
        const int angle = m_spin->currentValue().toInt();
        // Angles are in sixteenths of a degree. The 100-degree arc starts at minus the current
        // angle, so it turns clockwise.
        painter.drawArc(box.adjusted(1, 1, -1, -1), -angle * 16, 100 * 16);
    }

    if (hasIcon) {
        // The icon sits one spacing to the left of the text, so its place follows the text rather
        // than the row's left edge.
        const int x = row.right() - textWidth + 1 - spacing - iconSide;
        const QRect box(x, row.center().y() - iconSide / 2 + 1, iconSide, iconSide);
        painter.drawPixmap(box, Icons::tinted(icon().pixmap(iconSide * 2), iconSide, ink));
    }

    painter.setPen(ink);
    painter.setFont(font());
    const QRect textRect(row.right() - textWidth + 1, row.top(), textWidth, labelHeight);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

} // namespace velkari
