// What the room does not get: the folder's files over the size limit or unreadable, as the passes and the changes
// meet them, and the names the snapshot found that the room cannot carry.
#include "FileSyncBridge.h"

#include "FileSyncBridgeCommon.h"

#include <ProjectFileManager.h>
#include <SyncService.h>

#include <QTimer>

namespace velkari {

std::optional<NotSyncedFile::Reason> FileSyncBridge::notSyncedReason(const FileMetadata &local)
{
    if (local.isDirectory)
        return std::nullopt;
    if (local.size > maxFileSyncSize)
        return NotSyncedFile::Reason::tooLarge;
    // The empty hash stands for a file the scan could not read.
    if (local.contentHash.empty())
        return NotSyncedFile::Reason::unreadable;
    return std::nullopt;
}

void FileSyncBridge::noteLocal(const std::string &path, const FileMetadata *local)
{
    const std::optional<NotSyncedFile::Reason> reason = local ? notSyncedReason(*local) : std::nullopt;
    if (!reason) {
        noteSyncable(path);
        return;
    }
    // A file over the limit that the room holds as it is here (another kind of client put it there) is in sync.
    if (*reason == NotSyncedFile::Reason::tooLarge && syncService && roomHolds(path, local->contentHash)) {
        noteSyncable(path);
        return;
    }
    noteNotSynced(path, local->size, *reason);
}

void FileSyncBridge::noteNotSynced(const std::string &path, std::int64_t size, NotSyncedFile::Reason reason)
{
    noteNotSynced(path, QString::fromStdString(path), size, reason);
}

void FileSyncBridge::noteNotSynced(const std::string &path, QString shown, std::int64_t size,
                                   NotSyncedFile::Reason reason)
{
    NotSyncedFile file{std::move(shown), size, reason};
    // A new entry has no path yet, so it never equals the file.
    NotSyncedFile &entry = notSynced_[path];
    if (entry == file)
        return;
    entry = std::move(file);
    publishNotSynced();
}

void FileSyncBridge::noteSyncable(const std::string &path)
{
    // An unsupported name follows the snapshot alone (the room may hold the same key from another kind of client).
    const auto it = notSynced_.find(path);
    if (it == notSynced_.end() || it->second.reason == NotSyncedFile::Reason::unsupportedName)
        return;
    notSynced_.erase(it);
    publishNotSynced();
}

void FileSyncBridge::forgetNotSyncedGone()
{
    if (!fileManager)
        return;
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
    const size_t before = notSynced_.size();
    const std::map<std::string, FileMetadata> &unsupported = fileManager->snapshot().unsupportedNames;
    std::erase_if(notSynced_, [&](const auto &entry) {
        return !files.contains(entry.first) && !unsupported.contains(entry.first);
    });
    if (notSynced_.size() != before)
        publishNotSynced();
}

void FileSyncBridge::noteUnsupportedNames()
{
    if (!fileManager)
        return;
    const std::map<std::string, FileMetadata> &names = fileManager->snapshot().unsupportedNames;
    // The entries are kept under the name's bytes: two names that differ only in bytes that are not UTF-8 stay two.
    const size_t before = notSynced_.size();
    std::erase_if(notSynced_, [&names](const auto &entry) {
        return entry.second.reason == NotSyncedFile::Reason::unsupportedName && !names.contains(entry.first);
    });
    if (notSynced_.size() != before)
        publishNotSynced();
    for (const auto &[key, entry] : names) {
        QString path = QString::fromUtf8(key); // invalid bytes become U+FFFD
        if (entry.isDirectory)
            path += QLatin1Char('/');
        noteNotSynced(key, std::move(path), entry.size, NotSyncedFile::Reason::unsupportedName);
    }
}

void FileSyncBridge::publishNotSynced()
{
    // Many files of a pass or a change may join or leave: the list is made, and told, once for all of them.
    if (std::exchange(notSyncedPublishScheduled_, true))
        return;
    QTimer::singleShot(0, this, [this] {
        notSyncedPublishScheduled_ = false;
        NotSyncedFiles list;
        list.reserve(qsizetype(notSynced_.size()));
        for (const auto &entry : notSynced_)
            list.append(entry.second);
        if (list == notSyncedList_)
            return;
        notSyncedList_ = std::move(list);
        emit notSyncedFilesChanged();
    });
}

} // namespace velkari
