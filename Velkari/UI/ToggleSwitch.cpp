/*
 * Paints an on/off switch that is a checkable, keyboard-focusable button. Each paint draws a
 * capsule track inset by ringRoom on every edge, then a white knob at the end that matches the
 * checked state. While the switch has focus, it also draws the theme's focus ring around the
 * track.
 */
#include "ToggleSwitch.h"

#include "Theme.h"

#include <QPainter>

namespace velkari {

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track leaves room around it for the focus ring, which would vanish into an accent track it touched.
    const QRectF track = QRectF(rect()).adjusted(ringRoom, ringRoom, -ringRoom, -ringRoom);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? Theme::color(SemanticColor::accent, palette())
                                 : Theme::color(SemanticColor::quaternary, palette()));
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    // At the 44 by 28 size hint, the track spans x 3 to 41 and is 22 high, so the knob is 18
    // across: x is 5 when off and 41 - 2 - 18 = 21 when on.
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        const qreal out = Theme::focusRingGap;
        // The outline sits 2 off the track, and the 2-point ring reaches 1 beyond it, so the ring
        // ends exactly ringRoom (3) from the widget edge.
        const QRectF outline = track.adjusted(-out, -out, out, out);
        Theme::paintFocusRing(painter, outline, outline.height() / 2, palette());
    }
}

} // namespace velkari
