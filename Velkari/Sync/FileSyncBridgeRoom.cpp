// Reading the room: what the shared document holds for a path.
#include "FileSyncBridge.h"

#include "FileContentCoding.h"
#include "FileSyncBridgeCommon.h"

#include <SyncService.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

namespace velkari {

using bridge::contentMap;
using bridge::log;
using bridge::metaMap;

SyncJournal::Items FileSyncBridge::roomItems(const std::string &path) const
{
    SyncDocument &document = syncService->syncProtocol().document();
    return {document.mapEntryID(metaMap, path), document.mapEntryID(contentMap, path)};
}

std::optional<std::string> FileSyncBridge::roomBytes(const std::string &path, bool logFailures) const
{
    std::string bytes;
    if (!roomBytes(path, logFailures, bytes))
        return std::nullopt;
    return bytes;
}

bool FileSyncBridge::roomBytes(const std::string &path, bool logFailures, std::string &bytes) const
{
    // Decoded straight out of the document: the value of a large file is never copied whole.
    bool decoded = false;
    const bool present = syncService->syncProtocol().document().readMapValue(
        contentMap, path, [&](std::string_view value) { decoded = FileContentCoding::decodeInto(value, bytes); });
    if (present && !decoded && logFailures)
        log("Could not decode content for: " + path);
    return decoded;
}

bool FileSyncBridge::roomRemoved(const std::string &path) const
{
    return syncService->syncProtocol().document().mapKeyWasRemoved(metaMap, path);
}

bool FileSyncBridge::roomWentBack(const std::string &path, bool present)
{
    SyncDocument &document = syncService->syncProtocol().document();
    // The entry the room holds, or the one it held last when it deleted it.
    const std::optional<ycrdt::ItemID> entry = document.mapEntryID(metaMap, path);
    if (!entry)
        return false;
    if (!journal_->knows(path))
        return present && journal_->deletedEntry(path) == entry;
    const std::optional<ycrdt::ItemID> agreed = journal_->items(path).meta;
    if (!agreed || document.nextClock(agreed->client) > agreed->clock)
        return false;
    // The agreed version was written into a document the room's lacks: the room lost it (or never had it, when
    // this computer stopped before sending it). An entry this computer had seen is older than that version; one it
    // had not is someone's change made since.
    roomLostAgreed_ = true;
    return journal_->roomHeld(*entry);
}

bool FileSyncBridge::roomHolds(const std::string &path, const std::string &contentHash) const
{
    SyncDocument &document = syncService->syncProtocol().document();
    bool sameVersion = false;
    document.readMapValue(metaMap, path, [&](std::string_view json) {
        const std::optional<FileMetadata> metadata = FileMetadata::fromJSON(json);
        sameVersion = metadata && metadata->contentHash == contentHash;
    });
    // The content is looked for, not copied: it may be a whole file of many megabytes.
    return sameVersion && document.readMapValue(contentMap, path, [](std::string_view) {});
}

} // namespace velkari
