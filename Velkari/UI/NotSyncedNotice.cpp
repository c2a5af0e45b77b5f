#include "NotSyncedNotice.h"

#include <Project.h>

#include <QStringList>

#include <algorithm>

namespace velkari::NotSyncedNotice {

namespace {

// The upload limit (24 × 1024 × 1024 bytes) in the megabytes people read it in.
const QString limit = QStringLiteral("24 MB");

QString sentence(const NotSyncedFiles &files, NotSyncedFile::Reason reason, int namesShown)
{
    QStringList names;
    qsizetype count = 0;
    for (const NotSyncedFile &file : files) {
        if (file.reason != reason)
            continue;
        if (count++ < namesShown)
            names << file.path;
    }
    if (count == 0)
        return {};
    const bool one = count == 1;
    QString start = one ? QStringLiteral("1 file ") : QString::number(count) + QStringLiteral(" files ");
    if (reason == NotSyncedFile::Reason::tooLarge)
        start += (one ? QStringLiteral("is larger than %1 and is not synced: ")
                      : QStringLiteral("are larger than %1 and are not synced: "))
                     .arg(limit);
    else
        start += one ? QStringLiteral("cannot be read and is not synced: ")
                     : QStringLiteral("cannot be read and are not synced: ");
    QString named = names.join(QStringLiteral(", "));
    if (count > names.size())
        named += QStringLiteral(" and %1 more").arg(count - names.size());
    return start + named;
}

} // namespace

QString text(const NotSyncedFiles &files, int namesShown)
{
    QStringList sentences;
    for (const NotSyncedFile::Reason reason : {NotSyncedFile::Reason::tooLarge, NotSyncedFile::Reason::unreadable}) {
        const QString line = sentence(files, reason, std::max(1, namesShown));
        if (!line.isEmpty())
            sentences << line;
    }
    return sentences.join(QLatin1Char('\n'));
}

QString list(const NotSyncedFiles &files)
{
    QStringList lines;
    for (const NotSyncedFile &file : files)
        lines << file.path + QStringLiteral(" (") +
                     (file.reason == NotSyncedFile::Reason::tooLarge ? formattedByteCount(file.size)
                                                                     : QStringLiteral("cannot be read")) +
                     QLatin1Char(')');
    return lines.join(QLatin1Char('\n'));
}

} // namespace velkari::NotSyncedNotice
