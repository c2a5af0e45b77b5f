// Where the mini status panel and the tray's popup go on the screen.
#include "TrayPlacement.h"

#include <gtest/gtest.h>

using namespace velkari;

namespace {

// Formats a point as "(x, y)", so a failed comparison prints readable coordinates.
std::string text(const QPoint &point)
{
    return "(" + std::to_string(point.x()) + ", " + std::to_string(point.y()) + ")";
}

} // namespace

// Each case traces x = available's right end - 16 - panel width and y = available's top + 16. The
// third case shows a nonzero origin being added: 1344 + 1216 - 16 - 280 = 2264.
TEST(MiniPanelPlacement, TheTopRightCornerSitsSixteenInsideTheFreeArea)
{
    struct Case {
        const char *screen;
        QRect available;
        QSize panel;
        QRect frame;
    };
    const Case cases[] = {
        {"1280x800 without panels", QRect(0, 0, 1280, 800), QSize(280, 120), QRect(984, 16, 280, 120)},
        {"1280x800 under a 27-point top bar", QRect(0, 27, 1280, 773), QSize(280, 120), QRect(984, 43, 280, 120)},
        {"a left dock and a second screen's offset", QRect(1344, 0, 1216, 1024), QSize(280, 210),
         QRect(2264, 16, 280, 210)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(miniPanelFrame(c.available, c.panel), c.frame) << c.screen;
}

// Only the size changes. The top-left corner (984, 16) is kept whether the panel grows or shrinks.
TEST(MiniPanelPlacement, AResizeKeepsTheTopAndLeftEdges)
{
    const QRect shown(984, 16, 280, 80);
    EXPECT_EQ(resizedFromTop(shown, QSize(280, 200)), QRect(984, 16, 280, 200));
    EXPECT_EQ(resizedFromTop(shown, QSize(280, 40)), QRect(984, 16, 280, 40));
}

// A 260 by 200 popup against two free areas: one under a 27-point top bar and one above a 32-point
// bottom bar. Clamping limits x to 1280 - 260 = 1020, y to at least 27 in the first area, and y to
// at most 768 - 200 = 568 in the second. So a pointer at (1270, 10) lands at (1020, 27), and
// (1250, 790) lands at (1020, 568).
TEST(TrayPopupPlacement, OpensAtTheIconOrThePointerAndStaysOnTheFreeArea)
{
    const QRect belowTopBar(0, 27, 1280, 773);
    const QRect aboveBottomBar(0, 0, 1280, 768);
    const QSize popup(260, 200);
    struct Case {
        const char *situation;
        std::optional<QRect> icon;
        std::optional<QPoint> pointer;
        QRect available;
        QPoint origin;
    };
    const Case cases[] = {
        {"a StatusNotifier click in the middle of the top bar opens just below it", std::nullopt, QPoint(600, 12),
         belowTopBar, QPoint(600, 27)},
        {"a click at the top-right corner keeps the popup on the screen", std::nullopt, QPoint(1270, 10), belowTopBar,
         QPoint(1020, 27)},
        {"a click on a bottom bar lifts the popup above it", std::nullopt, QPoint(1250, 790), aboveBottomBar,
         QPoint(1020, 568)},
        {"an XEmbed icon in a bottom tray gets the popup above it", QRect(1200, 772, 24, 24), QPoint(1210, 780),
         aboveBottomBar, QPoint(1020, 568)},
        {"an XEmbed icon in a top bar gets the popup under it", QRect(100, 2, 24, 24), std::nullopt, belowTopBar,
         QPoint(100, 27)},
        {"an empty icon geometry counts for nothing", QRect(1200, 0, 0, 0), QPoint(400, 10), belowTopBar,
         QPoint(400, 27)},
        {"neither icon nor pointer: the top-right corner", std::nullopt, std::nullopt, belowTopBar, QPoint(1020, 27)},
    };
    // Points are compared as text, so a mismatch prints both coordinates.
    for (const Case &c : cases)
        EXPECT_EQ(text(popupOrigin(c.icon, c.pointer, popup, c.available)), text(c.origin)) << c.situation;
}
