/*
 * Turns the gap between two moments into a short label counted in its largest whole unit, and
 * tells when that label will next change. Invalid inputs count as no time, and a later `since`
 * counts as zero.
 */
#include "ElapsedTime.h"

#include <QCoreApplication>

#include <algorithm>

namespace velkari {

namespace {

constexpr qint64 second = 1000;
constexpr qint64 minute = 60 * second;
constexpr qint64 hour = 60 * minute;
constexpr qint64 day = 24 * hour;

QString tr(const char *text)
{
    return QCoreApplication::translate("ElapsedTime", text);
}

qint64 elapsedMsecs(const QDateTime &since, const QDateTime &now)
{
    if (!since.isValid() || !now.isValid())
        return 0;
    // A negative gap is clamped to zero.
    return std::max<qint64>(0, since.msecsTo(now));
}

// The unit a given elapsed time is counted in.
qint64 unitFor(qint64 elapsed)
{
    if (elapsed < minute)
        return second;
    if (elapsed < hour)
        return minute;
    if (elapsed < day)
        return hour;
    return day;
}

} // namespace

QString elapsedTimeText(const QDateTime &since, const QDateTime &now)
{
    const qint64 elapsed = elapsedMsecs(since, now);
    const qint64 unit = unitFor(elapsed);
    // For example, 5,400,000 ms is under a day, so the unit is an hour and the count is 1, giving
    // "1 hr".
    const QString count = QString::number(elapsed / unit);
    if (unit == second)
        return count + tr(" sec");
    if (unit == minute)
        return count + tr(" min");
    if (unit == hour)
        return count + tr(" hr");
    // Only exactly one day reads in the singular.
    return elapsed / unit == 1 ? tr("1 day") : count + tr(" days");
}

qint64 msecsUntilElapsedTimeChanges(const QDateTime &since, const QDateTime &now)
{
    // With an invalid moment the text is fixed, so the caller simply checks again in a second.
    if (!since.isValid() || !now.isValid())
        return second;
    const qint64 raw = since.msecsTo(now);
    // A future moment reads "0 sec" until it is reached, then starts counting.
    if (raw < 0)
        return -raw + second;
    const qint64 unit = unitFor(raw);
    // For example, raw 150,000 (2 min 30 s) has the minute as its unit and returns 60,000 - 30,000
    // = 30,000 ms until "3 min".
    return unit - raw % unit;
}

QString lastEditedText(const std::optional<QDateTime> &lastLocalEditAt, const QDateTime &now)
{
    if (!lastLocalEditAt)
        return tr("No edits");
    return elapsedTimeText(*lastLocalEditAt, now);
}

QString editedAgoText(const QDateTime &editedAt, const QDateTime &now)
{
    return tr("Edited ") + elapsedTimeText(editedAt, now) + tr(" ago");
}

QString lastSeenAgoText(const QDateTime &lastSeenAt, const QDateTime &now)
{
    return tr("Last seen ") + elapsedTimeText(lastSeenAt, now) + tr(" ago");
}

} // namespace velkari
