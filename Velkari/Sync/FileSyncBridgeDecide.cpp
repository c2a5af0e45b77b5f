// Deciding: what each path needs, from the journal, the folder and the room.
#include "FileSyncBridge.h"

#include "FileSyncBridgeCommon.h"
#include "SafeFileAccess.h"

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

namespace velkari {

using bridge::log;
using bridge::metaMap;

bool FileSyncBridge::isSafeKey(const std::string &key)
{
    ProjectFileManager *manager = fileManager.data();
    const std::optional<std::string> problem =
        manager ? SafeFileAccess::keyProblem(key, *manager->syncIgnore()) : std::optional<std::string>("no folder");
    if (!problem)
        return true;
    if (refusedKeys_.insert(key).second)
        log("Refusing path \"" + key + "\": " + *problem);
    return false;
}

FileSyncBridge::OnDisk FileSyncBridge::onDisk(const std::string &path) const
{
    // Hashed as it is read: a pass may look at many large files and must not hold any of them whole.
    std::string hash;
    const std::filesystem::path root = fileManager->rootURL().toLocalFile().toStdString();
    const std::error_code error = SafeFileAccess::hashFile(root, path, hash);
    if (error == std::errc::no_such_file_or_directory)
        return {};
    if (!error)
        return {true, std::move(hash)};
    // A folder, a FIFO or a file above the path took the file's place: the file is gone. Only a file that cannot be
    // read, or a link, may still be one.
    std::error_code kindError;
    switch (SafeFileAccess::itemKind(root, path, kindError)) {
    case SafeFileAccess::ItemKind::folder:
        return {false, std::nullopt, OnDisk::Blocker::folder};
    case SafeFileAccess::ItemKind::other:
        return {false, std::nullopt, OnDisk::Blocker::other};
    case SafeFileAccess::ItemKind::belowFile:
        return {};
    case SafeFileAccess::ItemKind::missing:
        if (!kindError)
            return {}; // gone since it was hashed
        break;
    case SafeFileAccess::ItemKind::regularFile:
    case SafeFileAccess::ItemKind::link:
    case SafeFileAccess::ItemKind::belowLink:
        break;
    }
    return {true, std::nullopt};
}

FileSyncBridge::PathState FileSyncBridge::assess(const std::string &path, const FileMetadata *local,
                                                 const std::string *remoteJSON, bool laterModificationWins)
{
    using SyncDecision::Local;
    using SyncDecision::Room;
    PathState state{path, {}, {}, false};
    SyncDecision::Inputs &in = state.inputs;
    in.agreed = journal_->hash(path);
    in.laterModificationWins = laterModificationWins;
    if (local) {
        // The empty hash stands for a file the scan could not read.
        in.local = {local->contentHash.empty() ? Local::Kind::unreadable : Local::Kind::present, local->contentHash,
                    local->modifiedDate};
        // The snapshot lags behind the bridge's own writes: a file that seems changed since the agreed version may
        // hold that very version already.
        if (in.agreed && local->contentHash != *in.agreed) {
            const OnDisk current = onDisk(path);
            if (current.hash == in.agreed)
                in.local.hash = *in.agreed;
        }
    } else if (in.agreed) {
        // Not in the snapshot (yet): the bridge's own recent write, or a file the watcher has not reported.
        const OnDisk current = onDisk(path);
        if (current.exists)
            in.local = {current.hash ? Local::Kind::present : Local::Kind::unreadable, current.hash.value_or(""),
                        std::chrono::system_clock::now()};
    }
    SyncDocument &document = syncService->syncProtocol().document();
    if (remoteJSON) {
        const std::optional<FileMetadata> remote = FileMetadata::fromJSON(*remoteJSON);
        if (!remote) {
            // Counts as present in the room, yet says nothing to compare with: the path is left alone.
            state.unreadableRoomEntry = true;
            return state;
        }
        in.room = {Room::Kind::present, remote->contentHash, remote->modifiedDate, true};
        state.roomSize = remote->size;
    } else if (roomRemoved(path)) {
        in.room.kind = Room::Kind::removed;
    }
    if (in.agreed) {
        if (const std::optional<ycrdt::ItemID> agreedItem = journal_->items(path).meta)
            in.room.knewAgreed = document.mapEntryKnows(metaMap, path, *agreedItem);
    }
    if (in.room.kind != Room::Kind::absent)
        in.roomWentBack = roomWentBack(path, in.room.kind == Room::Kind::present);
    state.decision = SyncDecision::decide(in);
    return state;
}

FileSyncBridge::Plan FileSyncBridge::decide(const std::set<std::string> &paths,
                                            const std::map<std::string, std::string> &remote,
                                            const std::map<std::string, FileMetadata> &local, bool meetingRoom)
{
    Plan plan;
    plan.visitBelow = [this, &paths](const std::string &folder, const std::function<bool(const std::string &)> &visit) {
        if (!bridge::visitKeysBelow(paths, folder, visit))
            bridge::visitKeysBelow(fileManager->snapshot().files, folder, visit);
    };
    for (const std::string &path : paths) {
        const auto remoteEntry = remote.find(path);
        const auto localEntry = local.find(path);
        decideInto(plan, path, remoteEntry == remote.end() ? nullptr : &remoteEntry->second,
                   localEntry == local.end() ? nullptr : &localEntry->second, meetingRoom, remote.empty(),
                   local.empty());
    }
    plan.visitBelow = nullptr; // it refers to `paths`, which the caller holds
    return plan;
}

void FileSyncBridge::decideInto(Plan &plan, const std::string &path, const std::string *remoteJSON,
                                const FileMetadata *localMetadata, bool meetingRoom, bool roomEmpty, bool folderEmpty)
{
    using SyncDecision::Action;
    using SyncDecision::Local;
    using SyncDecision::Room;
    {
        noteLocal(path, localMetadata);
        if (!remoteJSON && !localMetadata && !roomRemoved(path))
            return;
        if (!isSafeKey(path))
            return;
        PathState state = assess(path, localMetadata, remoteJSON, meetingRoom);
        if (state.unreadableRoomEntry)
            return;
        Action &action = state.decision.action;
        // An empty room is never taken for one that deleted everything, nor an empty folder for one whose files
        // were all deleted here.
        if (meetingRoom && action == Action::deleteLocally && roomEmpty)
            action = Action::upload;
        if (meetingRoom && action == Action::deleteInRoom && folderEmpty) {
            action = Action::download;
            state.inputs.agreed.reset();
        }
        if (fileMeetsFolder(plan, state))
            return;
        const SyncDecision::Inputs &in = state.inputs;
        switch (action) {
        case Action::nothing:
            if (in.local.kind == Local::Kind::present && in.room.kind == Room::Kind::present &&
                in.local.hash == in.room.hash)
                agree(path, in.local.hash);
            else if (in.local.kind == Local::Kind::absent && in.room.kind != Room::Kind::present)
                journal_->remove(path);
            break;
        case Action::upload:
            if (localMetadata)
                plan.uploads.push_back(*localMetadata);
            break;
        case Action::keepRoomThenUpload:
            if (localMetadata)
                plan.concurrentUploads.push_back(*localMetadata);
            break;
        case Action::download:
        case Action::trashThenDownload:
            plan.downloads.push_back(std::move(state));
            break;
        case Action::deleteLocally:
            plan.deletions.push_back(std::move(state));
            break;
        case Action::deleteInRoom:
            // Deleted here while the room still has the version both sides agreed on: the room could not be told
            // (offline or closed), or the watcher took a deletion that closely followed the bridge's own write for
            // the write's echo. The deletion goes out after this pass (unless it went already) instead of the file
            // coming back.
            pendingRemovals_.insert(path);
            break;
        }
    }
}

} // namespace velkari
