/*
 * Turns a list of files left out of syncing into text for people. text writes one sentence per
 * reason, in the order too large, unreadable, unsupported name, naming only the first few paths of
 * each; list gives every path on its own line with its reason. A path ending in a slash counts as
 * a folder.
 */
#include "NotSyncedNotice.h"

#include <Project.h>

#include <QStringList>

#include <algorithm>

namespace velkari::NotSyncedNotice {

namespace {

// The upload limit (24 × 1024 × 1024 bytes) in the megabytes people read it in.
const QString limit = QStringLiteral("24 MB");

bool isFolder(const NotSyncedFile &file)
{
    return file.path.endsWith(QLatin1Char('/'));
}

QString counted(qsizetype count, const char *noun)
{
    // counted(3, "folder") gives "3 folders"; counted(1, "file") gives "1 file".
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(noun) + (count == 1 ? "" : "s");
}

QString sentence(const NotSyncedFiles &files, NotSyncedFile::Reason reason, int namesShown)
{
    QStringList names;
    qsizetype count = 0, folders = 0;
    for (const NotSyncedFile &file : files) {
        if (file.reason != reason)
            continue;
        folders += isFolder(file) ? 1 : 0;
        // Every matching file is counted, but only the first namesShown are named.
        if (count++ < namesShown)
            names << file.path;
    }
    if (count == 0)
        return {};
    const bool one = count == 1;
    QString start = one ? QStringLiteral("1 file ") : QString::number(count) + QStringLiteral(" files ");
    if (reason == NotSyncedFile::Reason::unsupportedName) {
        // Only names are left out whole with what they hold: a folder is counted as one.
        const qsizetype fileCount = count - folders;
        // With 2 files and 1 folder this gives "2 files and 1 folder".
        start = fileCount == 0 ? counted(folders, "folder")
                : folders == 0 ? counted(fileCount, "file")
                               : counted(fileCount, "file") + QStringLiteral(" and ") + counted(folders, "folder");
        // Singular or plural follows the total count, so a lone folder reads "1 folder has a
        // name".
        start += one ? QStringLiteral(" has a name that cannot be synced: ")
                     : QStringLiteral(" have names that cannot be synced: ");
    } else if (reason == NotSyncedFile::Reason::tooLarge)
        start += (one ? QStringLiteral("is larger than %1 and is not synced: ")
                      : QStringLiteral("are larger than %1 and are not synced: "))
                     .arg(limit);
    else
        start += one ? QStringLiteral("cannot be read and is not synced: ")
                     : QStringLiteral("cannot be read and are not synced: ");
    QString named = names.join(QStringLiteral(", "));
    // With 5 matches and namesShown 3: three names, then " and 2 more".
    if (count > names.size())
        named += QStringLiteral(" and %1 more").arg(count - names.size());
    return start + named;
}

} // namespace

QString text(const NotSyncedFiles &files, int namesShown)
{
    QStringList sentences;
    for (const NotSyncedFile::Reason reason :
         {NotSyncedFile::Reason::tooLarge, NotSyncedFile::Reason::unreadable, NotSyncedFile::Reason::unsupportedName}) {
        // namesShown is raised to at least 1, so every sentence names a path.
        const QString line = sentence(files, reason, std::max(1, namesShown));
        if (!line.isEmpty())
            sentences << line;
    }
    return sentences.join(QLatin1Char('\n'));
}

QString list(const NotSyncedFiles &files)
{
    QStringList lines;
    const auto why = [](const NotSyncedFile &file) {
        switch (file.reason) {
        case NotSyncedFile::Reason::tooLarge:
            // A too-large file shows its size in place of a reason.
            return formattedByteCount(file.size);
        case NotSyncedFile::Reason::unreadable:
            return QStringLiteral("cannot be read");
        case NotSyncedFile::Reason::unsupportedName:
            break;
        }
        // For a folder the reason also says that its contents are left out.
        return isFolder(file) ? QStringLiteral("name cannot be synced, nor what it holds")
                              : QStringLiteral("name cannot be synced");
    };
    for (const NotSyncedFile &file : files)
        lines << file.path + QStringLiteral(" (") + why(file) + QLatin1Char(')');
    return lines.join(QLatin1Char('\n'));
}

} // namespace velkari::NotSyncedNotice
