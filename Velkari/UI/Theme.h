#pragma once

#include "Project.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRectF>
#include <QString>

class QPainter;
class QPushButton;

namespace velkari {

// The named text styles the views use. Their sizes are the desktop text styles' sizes in points, where one point
// is one device-independent pixel.
enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};

// The colours views name: the label hierarchy and the standard named colours.
enum class SemanticColor {
    primary,
    secondary,
    tertiary,
    quaternary,
    accent,
    red,
    orange,
    yellow,
    green,
    blue,
    grey,
    // The window's background, used to outline shapes that overlap.
    background,
    // The hairline around fields.
    separator,
    // The fill behind typed text.
    textBackground,
    placeholder,
};

// How a sync health is shown wherever it appears.
struct HealthStyle {
    QString label;
    SemanticColor color;
};

// The translucent fills standing in for the desktop's materials.
enum class Material { ultraThin, regular };

namespace Theme {

// Size in device-independent pixels of a text style.
int pixelSize(TextStyle style);
// The application font at the style's size; the headline is semibold.
QFont font(TextStyle style);
QFont font(TextStyle style, QFont::Weight weight);

// Colours follow the palette, so a dark palette gives light labels. The lower label levels are the primary
// colour made transparent, as the desktop's own label colours are.
QColor color(SemanticColor color, const QPalette &palette);
QColor color(SemanticColor color);
// Whether the palette's window is dark.
bool isDark(const QPalette &palette);

// The label and colour of each sync health: the one table every view reads. `failedCount` is the number of
// changes that failed to reach the folder (SyncManager::failedOperationCount), shown with the error.
HealthStyle healthStyle(SyncHealth health, int failedCount = 0);

QColor materialColor(Material material, const QPalette &palette);

// Cards: content padded 16 on every edge over a translucent rounded rectangle of radius 12.
constexpr int cardPadding = 16;
constexpr qreal cardRadius = 12;
void paintCard(QPainter &painter, const QRectF &rect, const QPalette &palette);

// Fields and primary buttons share the radius 10.
constexpr qreal controlRadius = 10;

// The keyboard focus ring of a painted control: a 2-point line in the accent colour centred on `outline`. A
// control with an accent fill keeps it focusRingGap points off its shape, so the ring never merges with the fill.
constexpr qreal focusRingGap = 2;
void paintFocusRing(QPainter &painter, const QRectF &outline, qreal radius, const QPalette &palette);
// The same ring for a button drawn by a style sheet (which leaves the style's own focus frame out) or raised only
// under the pointer: a rule for `selector` (for example "QPushButton") to add to its style sheet.
QString focusRingStyleRule(const QString &selector, qreal radius);

} // namespace Theme

} // namespace velkari
