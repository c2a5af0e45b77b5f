// What the room does not get: the folder's files over the size limit or unreadable, as the passes and the changes
// meet them.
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
    NotSyncedFile file{QString::fromStdString(path), size, reason};
    // A new entry has no path yet, so it never equals the file.
    NotSyncedFile &entry = notSynced_[path];
    if (entry == file)
        return;
    entry = std::move(file);
    publishNotSynced();
}

void FileSyncBridge::noteSyncable(const std::string &path)
{
    if (notSynced_.erase(path))
        publishNotSynced();
}

void FileSyncBridge::forgetNotSyncedGone()
{
    if (!fileManager)
        return;
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
    const size_t before = notSynced_.size();
    std::erase_if(notSynced_, [&files](const auto &entry) { return !files.contains(entry.first); });
    if (notSynced_.size() != before)
        publishNotSynced();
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
