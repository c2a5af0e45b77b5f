#include "RelativeTime.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace velkari {

namespace {

constexpr qint64 minute = 60;
constexpr qint64 hour = 3600;
constexpr qint64 day = 86400;
constexpr qint64 week = 604800;

QString tr(const char *text)
{
    return QCoreApplication::translate("RelativeTime", text);
}

} // namespace

QString mediumDateString(const QDate &date, const QLocale &locale)
{
    // Qt offers a short and a long style only; the medium one is the long one without the weekday
    // and with the month's abbreviation.
    QString format = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression weekday(QStringLiteral("d{4}[^dMy']*"));
    format.remove(weekday);
    static const QRegularExpression fullMonth(QStringLiteral("M{4}"));
    format.replace(fullMonth, QStringLiteral("MMM"));
    format = format.trimmed();
    while (format.startsWith(QLatin1Char(',')))
        format = format.mid(1).trimmed();
    return locale.toString(date, format);
}

QString relativeTimeString(const QDateTime &date, const QDateTime &now, const QLocale &locale)
{
    if (!date.isValid() || !now.isValid())
        return tr("just now");
    // Whole seconds since the date, truncated toward zero like every count below.
    const qint64 elapsed = date.msecsTo(now) / 1000;
    if (elapsed < minute)
        return tr("just now");
    if (elapsed < hour)
        return QString::number(elapsed / minute) + tr(" min ago");
    if (elapsed < day)
        return QString::number(elapsed / hour) + tr(" hr ago");
    if (elapsed < week) {
        const qint64 days = elapsed / day;
        return days == 1 ? tr("1 day ago") : QString::number(days) + tr(" days ago");
    }
    return mediumDateString(date.toLocalTime().date(), locale);
}

} // namespace velkari
