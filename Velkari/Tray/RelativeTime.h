#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace velkari {

// How long ago `date` was, as the mini status panel's last-edit line words it: "just now" under a
// minute (and for any date after `now`, which a skewed clock can give), then "N min ago",
// "N hr ago", "1 day ago" / "N days ago", and from seven days on the date alone in the medium
// style of `locale`. Counts are truncated, never rounded up. `now` is passed in so the text is
// the same for everyone who asks at one moment.
QString relativeTimeString(const QDateTime &date, const QDateTime &now, const QLocale &locale = QLocale());

// A date as the medium date style writes it in `locale`: the month abbreviated, no weekday, no
// time ("Dec 5, 2026" in American English).
QString mediumDateString(const QDate &date, const QLocale &locale = QLocale());

} // namespace velkari
