/*
 * Checks relativeTimeString against a fixed moment in an English US locale, and mediumDateString
 * under two locales. The table walks each unit boundary, from just under a minute to just under
 * seven days. At seven days the text switches to a medium date. Dates after now and an invalid
 * date all read "just now". The German case checks only the day-first order and the year, and that
 * no long weekday or month name appears, not an exact string.
 */
#include "RelativeTime.h"

#include <gtest/gtest.h>

using namespace velkari;

namespace {

TEST(RelativeTimeTest, WordsTheLastEditByHowLongAgoItWas)
{
    const QDateTime now(QDate(2026, 12, 12), QTime(18, 30, 0), Qt::UTC);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const qint64 minute = 60, hour = 3600, day = 86400;
    const struct {
        qint64 secondsAgo;
        // Milliseconds on top of the seconds. The case 59 s 999 ms shows that "1 min ago" needs a
        // full 60 seconds.
        qint64 extraMsecsAgo;
        QString text;
    } cases[] = {
        {0, 0, QStringLiteral("just now")},
        {59, 999, QStringLiteral("just now")},
        {60, 0, QStringLiteral("1 min ago")},
        {59 * minute + 59, 0, QStringLiteral("59 min ago")},
        {hour, 0, QStringLiteral("1 hr ago")},
        {3 * hour + 59 * minute, 0, QStringLiteral("3 hr ago")},
        {23 * hour + 59 * minute + 59, 0, QStringLiteral("23 hr ago")},
        {day, 0, QStringLiteral("1 day ago")},
        {25 * hour, 0, QStringLiteral("1 day ago")},
        {2 * day, 0, QStringLiteral("2 days ago")},
        {6 * day + 23 * hour, 0, QStringLiteral("6 days ago")},
        {7 * day - 1, 0, QStringLiteral("6 days ago")},
        {7 * day, 0, QStringLiteral("Dec 5, 2026")},
        {400 * day, 0, QStringLiteral("Nov 7, 2025")},
        // A date after now (another machine's clock) is never "in 5 min".
        {-1, 0, QStringLiteral("just now")},
        {-3 * day, 0, QStringLiteral("just now")},
    };
    for (const auto &c : cases) {
        // Both offsets are subtracted, so positive values lie in the past and negative ones after
        // now.
        const QDateTime date = now.addSecs(-c.secondsAgo).addMSecs(-c.extraMsecsAgo);
        EXPECT_EQ(relativeTimeString(date, now, english), c.text)
            << c.secondsAgo << " s ago gave " << relativeTimeString(date, now, english).toStdString();
    }
    // A default-constructed QDateTime is invalid, and it too reads "just now".
    EXPECT_EQ(relativeTimeString(QDateTime(), now, english), QStringLiteral("just now"));
}

TEST(RelativeTimeTest, TheMediumDateFollowsTheLocale)
{
    const QDate date(2026, 12, 5);
    EXPECT_EQ(mediumDateString(date, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("Dec 5, 2026"));
    const QString german = mediumDateString(date, QLocale(QLocale::German, QLocale::Germany));
    // "5." with the year and no long names means a numeric, day-first medium date.
    EXPECT_TRUE(german.startsWith(QStringLiteral("5."))) << german.toStdString();
    EXPECT_TRUE(german.contains(QStringLiteral("2026")));
    EXPECT_FALSE(german.contains(QStringLiteral("Samstag")));
    EXPECT_FALSE(german.contains(QStringLiteral("Dezember")));
}

} // namespace
