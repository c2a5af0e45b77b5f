/*
 * Resolves semantic colours, text styles and materials against a palette, and paints the shared
 * card and focus-ring shapes. The text tiers, separator and placeholder are the palette's text
 * colours at fixed alphas, and accent and backgrounds come from palette roles. The named hues pick
 * a light or dark variant by the window's lightness. Functions without a palette argument read the
 * application palette or font at the moment they are called.
 */
#include "Theme.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace velkari::Theme {

namespace {

// The desktop's standard named colours, in their light and dark forms.
struct NamedColor {
    QColor light;
    QColor dark;
};

// Only the named hues have entries; any other value gets a pair of default-constructed, invalid
// colours.
NamedColor named(SemanticColor color)
{
    switch (color) {
    case SemanticColor::red:
        return {QColor(255, 59, 48), QColor(255, 69, 58)};
    case SemanticColor::orange:
        return {QColor(255, 149, 0), QColor(255, 159, 10)};
    case SemanticColor::yellow:
        return {QColor(255, 204, 0), QColor(255, 214, 10)};
    case SemanticColor::green:
        return {QColor(40, 205, 65), QColor(50, 215, 75)};
    case SemanticColor::blue:
        return {QColor(0, 122, 255), QColor(10, 132, 255)};
    case SemanticColor::grey:
        return {QColor(142, 142, 147), QColor(152, 152, 157)};
    default:
        return {};
    }
}

QColor withAlpha(QColor color, qreal alpha)
{
    // The colour is taken by value, so the caller's copy keeps its alpha.
    color.setAlphaF(alpha);
    return color;
}

} // namespace

int pixelSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle:
        return 26;
    case TextStyle::title:
        return 22;
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    case TextStyle::headline:
    case TextStyle::body:
        // Headline shares body's size and differs only by weight, which font(style) sets.
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::footnote:
    case TextStyle::caption:
    case TextStyle::caption2:
        return 10;
    }
    // Reached only for a value outside the enumerators.
    return 13;
}

QFont font(TextStyle style)
{
    return font(style, style == TextStyle::headline ? QFont::DemiBold : QFont::Normal);
}

QFont font(TextStyle style, QFont::Weight weight)
{
    QFont result = QApplication::font();
    // Pixel sizes, not point sizes: the sizes are meant in device-independent pixels whatever the screen's DPI.
    result.setPixelSize(pixelSize(style));
    result.setWeight(weight);
    return result;
}

bool isDark(const QPalette &palette)
{
    // A window colour with lightness below one half counts as a dark appearance.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor color(SemanticColor which, const QPalette &palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    switch (which) {
    case SemanticColor::primary:
        return text;
    case SemanticColor::secondary:
        // Example: black window text gives secondary as black at alpha 0.55. The tiers fall
        // through 0.55, 0.3 and 0.12 from primary's full opacity.
        return withAlpha(text, 0.55);
    case SemanticColor::tertiary:
        return withAlpha(text, 0.3);
    case SemanticColor::quaternary:
        return withAlpha(text, 0.12);
    case SemanticColor::accent:
        return palette.color(QPalette::Highlight);
    case SemanticColor::background:
        return palette.color(QPalette::Window);
    case SemanticColor::separator:
        return withAlpha(text, 0.18);
    case SemanticColor::textBackground:
        return palette.color(QPalette::Base);
    case SemanticColor::placeholder:
        // Based on the Text role that fields draw with, rather than WindowText.
        return withAlpha(palette.color(QPalette::Text), 0.35);
    default: {
        const NamedColor pair = named(which);
        // Covers every named hue, and the choice follows the palette passed in.
        return isDark(palette) ? pair.dark : pair.light;
    }
    }
}

QColor color(SemanticColor which)
{
    return color(which, QApplication::palette());
}

HealthStyle healthStyle(SyncHealth health, int failedCount)
{
    switch (health) {
    case SyncHealth::upToDate:
        return {QApplication::translate("SyncHealth", "Up to Date"), SemanticColor::green};
    case SyncHealth::syncing:
        return {QApplication::translate("SyncHealth", "Syncing..."), SemanticColor::blue};
    case SyncHealth::disconnected:
        return {QApplication::translate("SyncHealth", "Disconnected"), SemanticColor::secondary};
    case SyncHealth::connecting:
        return {QApplication::translate("SyncHealth", "Connecting..."), SemanticColor::yellow};
    case SyncHealth::waiting:
        return {QApplication::translate("SyncHealth", "Waiting..."), SemanticColor::yellow};
    case SyncHealth::error:
        // With failed items the caption counts them through the plural form, for example "3 Failed
        // to Sync"; otherwise it reads as a generic error.
        return {failedCount > 0 ? QApplication::translate("SyncHealth", "%n Failed to Sync", nullptr, failedCount)
                                : QApplication::translate("SyncHealth", "Sync Error"),
                SemanticColor::red};
    case SyncHealth::folderMissing:
        return {QApplication::translate("SyncHealth", "Folder Missing"), SemanticColor::orange};
    }
    return {QString(), SemanticColor::secondary};
}

QColor materialColor(Material material, const QPalette &palette)
{
    // A light veil over a light window and a faint one over a dark window read as the same frosted layer.
    const bool dark = isDark(palette);
    // ultraThin gives alpha 0.07 over a dark window and 0.55 over a light one. Every other
    // material gives 0.12 and 0.75.
    const qreal alpha = material == Material::ultraThin ? (dark ? 0.07 : 0.55) : (dark ? 0.12 : 0.75);
    return withAlpha(QColor(Qt::white), alpha);
}

void paintCard(QPainter &painter, const QRectF &rect, const QPalette &palette)
{
    // save and restore leave the caller's pen, brush and render hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(materialColor(Material::ultraThin, palette));
    painter.drawRoundedRect(rect, cardRadius, cardRadius);
    painter.restore();
}

void paintFocusRing(QPainter &painter, const QRectF &outline, qreal radius, const QPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(SemanticColor::accent, palette), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(outline, radius, radius);
    painter.restore();
}

QString focusRingStyleRule(const QString &selector, qreal radius)
{
    // Example: selector "QLineEdit" and radius 10 give "QLineEdit:focus { border: 2px solid
    // <accent>; border-radius: 10px; }". The accent is read from the application palette when the
    // rule is built.
    return QStringLiteral("%1:focus { border: 2px solid %2; border-radius: %3px; }")
        .arg(selector, color(SemanticColor::accent).name())
        .arg(radius);
}

} // namespace velkari::Theme
