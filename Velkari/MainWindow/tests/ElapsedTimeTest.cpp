/*
 * Checks the elapsed-time texts against one fixed moment: the count in the largest whole unit, how
 * many milliseconds remain until that text changes, and the wrappers used in figures and status
 * lines.
 */
#include "ElapsedTime.h"

#include <gtest/gtest.h>

using namespace velkari;

namespace {

const QDateTime now(QDate(2026, 12, 12), QTime(18, 30, 0), Qt::UTC);
// Unit lengths in milliseconds, so the offsets below read as plain sums.
constexpr qint64 sec = 1000, min = 60 * sec, hr = 60 * min, day = 24 * hr;

TEST(ElapsedTimeTest, CountsInTheLargestWholeUnit)
{
    // Each case gives how long ago, the expected text, and the milliseconds until the text
    // changes. For example, 10 sec 250 ms reads "10 sec" and changes 750 ms later, at 11 sec; 25
    // hr reads "1 day" and changes 23 hr later, at 2 days.
    const struct {
        qint64 msecsAgo;
        QString text;
        qint64 untilChange;
    } cases[] = {
        {0, QStringLiteral("0 sec"), sec},
        {10 * sec + 250, QStringLiteral("10 sec"), 750},
        {min - 1, QStringLiteral("59 sec"), 1},
        {min, QStringLiteral("1 min"), min},
        {59 * min + 30 * sec, QStringLiteral("59 min"), 30 * sec},
        {hr, QStringLiteral("1 hr"), hr},
        {3 * hr + 59 * min, QStringLiteral("3 hr"), min},
        {day, QStringLiteral("1 day"), day},
        {25 * hr, QStringLiteral("1 day"), 23 * hr},
        {12 * day, QStringLiteral("12 days"), day},
        // Another machine's clock ahead of ours: nothing has passed yet; the text starts counting
        // once the moment is reached.
        {-5 * sec, QStringLiteral("0 sec"), 6 * sec},
    };
    for (const auto &c : cases) {
        const QDateTime since = now.addMSecs(-c.msecsAgo);
        EXPECT_EQ(elapsedTimeText(since, now), c.text) << c.msecsAgo;
        EXPECT_EQ(msecsUntilElapsedTimeChanges(since, now), c.untilChange) << c.msecsAgo;
        // Just before the announced change the text is still the same; at it, it differs.
        if (c.msecsAgo >= 0) {
            const qint64 next = c.untilChange;
            // One millisecond before the change the text must be the same, and at the change it
            // must differ, so the announced time is neither early nor late.
            EXPECT_EQ(elapsedTimeText(since, now.addMSecs(next - 1)), c.text) << c.msecsAgo;
            EXPECT_NE(elapsedTimeText(since, now.addMSecs(next)), c.text) << c.msecsAgo;
        }
    }
}

TEST(ElapsedTimeTest, WrapsTheCountInTheFiguresAndStatusLines)
{
    EXPECT_EQ(lastEditedText(std::nullopt, now), QStringLiteral("No edits"));
    // 300 seconds reads as "5 min".
    EXPECT_EQ(lastEditedText(now.addSecs(-300), now), QStringLiteral("5 min"));
    EXPECT_EQ(editedAgoText(now.addSecs(-10), now), QStringLiteral("Edited 10 sec ago"));
    // 2 hours and 5 seconds still shows only the largest whole unit: "2 hr".
    EXPECT_EQ(lastSeenAgoText(now.addSecs(-2 * 3600 - 5), now), QStringLiteral("Last seen 2 hr ago"));
}

} // namespace
