#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace velkari {

// The gap between the mini status panel and the corner of the screen's free area.
constexpr int miniPanelInset = 16;

// Where the mini status panel first appears: its top-right corner `miniPanelInset` inside the top-right corner of
// `available` (the screen without its panels and docks).
QRect miniPanelFrame(const QRect &available, const QSize &size);

// The panel after its content changed size: the top and left edges stay where they are, so it grows and shrinks
// downward.
QRect resizedFromTop(const QRect &frame, const QSize &size);

// Where the tray's popup opens. A tray that knows where its icon is (XEmbed) gets the popup under the icon, or
// above it when the icon sits in the lower half of the screen. A StatusNotifierItem tray has no geometry: the
// popup opens at the pointer, which is usually on a panel outside `available`. Either way it is moved back inside
// `available`; with neither an icon nor a pointer it opens at the area's top-right corner.
QPoint popupOrigin(const std::optional<QRect> &iconGeometry, const std::optional<QPoint> &pointer, const QSize &popup,
                   const QRect &available);

} // namespace velkari
