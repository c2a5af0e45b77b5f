/*
 * Geometry helpers for the mini status panel and the tray's popup. They work only on rectangles
 * and never touch a screen. The panel is anchored at the free area's top-right corner and keeps
 * its top-left corner when resized. The popup's origin comes from the icon, the pointer or the
 * corner, and keptInside then clamps it into the free area.
 */
#include "TrayPlacement.h"

#include <algorithm>

namespace velkari {

QRect miniPanelFrame(const QRect &available, const QSize &size)
{
    // Example: available (0, 27, 1280, 773) with a 280-wide panel gives right = 1264, so x = 984
    // and y = 27 + 16 = 43.
    const int right = available.x() + available.width() - miniPanelInset;
    return QRect(QPoint(right - size.width(), available.y() + miniPanelInset), size);
}

QRect resizedFromTop(const QRect &frame, const QSize &size)
{
    return QRect(frame.topLeft(), size);
}

namespace {

// Moves a rectangle of `size` at `origin` inside `area`; when it is larger than the area, its top-left corner
// stays visible.
QPoint keptInside(QPoint origin, const QSize &size, const QRect &area)
{
    const int maxX = area.x() + area.width() - size.width();
    const int maxY = area.y() + area.height() - size.height();
    // min is applied before max. When the rectangle is wider than the area, maxX falls below
    // area.x() and the left edge wins.
    origin.setX(std::max(area.x(), std::min(origin.x(), maxX)));
    origin.setY(std::max(area.y(), std::min(origin.y(), maxY)));
    return origin;
}

} // namespace

QPoint popupOrigin(const std::optional<QRect> &iconGeometry, const std::optional<QPoint> &pointer, const QSize &popup,
                   const QRect &available)
{
    // An invalid or empty rectangle, such as (1200, 0, 0, 0), counts as no icon, and the pointer
    // is used instead.
    if (iconGeometry && iconGeometry->isValid() && !iconGeometry->isEmpty()) {
        const QRect &icon = *iconGeometry;
        // Example: icon (1200, 772, 24, 24) in (0, 0, 1280, 768) has centre y 783 > 383, so y =
        // 772 - 200 = 572, which clamps to 568, and x clamps to 1020.
        const bool iconInLowerHalf = icon.center().y() > available.center().y();
        const QPoint origin(icon.x(), iconInLowerHalf ? icon.y() - popup.height() : icon.y() + icon.height());
        return keptInside(origin, popup, available);
    }
    if (pointer)
        return keptInside(*pointer, popup, available);
    // The right edge minus the popup's width, at the area's top; clamping only matters for a popup
    // wider or taller than the area.
    return keptInside(QPoint(available.x() + available.width() - popup.width(), available.y()), popup, available);
}

} // namespace velkari
