// A path that changes kind: a file where the other side has a folder of the same name, or the reverse.
#include "FileSyncBridge.h"

#include "FileSyncBridgeCommon.h"
#include "SafeFileAccess.h"

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <Trash.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QScopeGuard>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

namespace velkari {

using bridge::contentMap;
using bridge::log;
using bridge::metaMap;

// Decides whether a path that is a file on one side must give way to a folder of the same name,
// because a file below it stays. When it gives way, the state is moved into the plan's list, so
// the caller must not read `state` after a true return.
bool FileSyncBridge::fileMeetsFolder(Plan &plan, PathState &state)
{
    using SyncDecision::Action;
    using SyncDecision::Local;
    using SyncDecision::Room;
    const SyncDecision::Inputs &in = state.inputs;
    const Action action = state.decision.action;
    // A path that is already being deleted, or a plan that cannot list the paths below, has no
    // clash left to settle.
    if (!plan.visitBelow || action == Action::deleteLocally || action == Action::deleteInRoom)
        return false;
    // With no local file and nothing present in the room, there is no file to put aside.
    if (in.local.kind == Local::Kind::absent && in.room.kind != Room::Kind::present)
        return false;
    bool meets = false;
    // `meets` keeps the answer of the latest `fileStays` call. A visit that stops at the first
    // true therefore leaves it true. For "a", the paths visited are those starting with "a/".
    plan.visitBelow(state.path + '/', [&](const std::string &below) { return meets = fileStays(below); });
    if (!meets)
        return false;
    plan.filesMeetingFolders.push_back(std::move(state));
    return true;
}

// Tells whether the file at `path` will still exist after this pass. It looks at both the local
// snapshot and the room's entry.
bool FileSyncBridge::fileStays(const std::string &path)
{
    using SyncDecision::Action;
    if (!isSafeKey(path))
        return false;
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
    const auto found = files.find(path);
    // A file the room does not get makes no folder of the project: it goes to the Trash with the folder.
    const FileMetadata *local = found == files.end() || notSyncedReason(found->second) ? nullptr : &found->second;
    // The snapshot lags behind the disk: a file it lists may have gone with its folder already.
    if (local && !onDisk(path).exists)
        local = nullptr;
    const std::optional<std::string> json = syncService->syncProtocol().document().mapValue(metaMap, path);
    // Known to neither side, the path holds nothing that could keep a folder alive.
    if (!local && !json)
        return false;
    const PathState state = assess(path, local, json ? &*json : nullptr, false);
    // A room entry that cannot be read counts as staying. Its folder is then kept rather than
    // replaced by a file.
    if (state.unreadableRoomEntry)
        return true;
    const Action action = state.decision.action;
    // Same rule as `fileMeetsFolder`: it must not be deleted, and it must exist here or be present
    // in the room.
    return action != Action::deleteLocally && action != Action::deleteInRoom &&
           (state.inputs.local.kind != SyncDecision::Local::Kind::absent ||
            state.inputs.room.kind == SyncDecision::Room::Kind::present);
}

// Adds every ancestor folder of the given paths that some side knows as a file: the snapshot, the
// journal or the room's metadata. For "a/b/c", the candidates are "a" and "a/b".
void FileSyncBridge::addFilesAbove(std::set<std::string> &paths) const
{
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
    const SyncDocument &document = syncService->syncProtocol().document();
    std::set<std::string> above;
    std::unordered_set<std::string> looked;
    for (const std::string &path : paths) {
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string folder = path.substr(0, slash);
            // `looked` makes each folder cost one lookup, however many paths share it.
            if (paths.contains(folder) || !looked.insert(folder).second)
                continue;
            if (files.contains(folder) || journal_->knows(folder) || document.mapValue(metaMap, folder))
                above.insert(std::move(folder));
        }
    }
    // The ancestors are collected apart and merged after the loop, so the loop walks only the
    // given paths. Each added folder's own ancestors are prefixes of the same path and were
    // already looked at.
    paths.merge(above);
}

// True while a removal of the other kind is pending. That is either an ancestor pending as a file,
// as for "a" with `path` "a/b", or any key pending below `path`, as for "a/b/c".
bool FileSyncBridge::waitsForRemovalOfOtherKind(const std::string &path) const
{
    if (pendingRemovals_.empty())
        return false;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (pendingRemovals_.contains(path.substr(0, slash)))
            return true;
    }
    // The callback's true ends the visit at the first key found.
    return bridge::visitKeysBelow(pendingRemovals_, path + '/', [](const std::string &) { return true; });
}

// For each file that loses to a folder, both versions are put in the Trash, and the room's entries
// are then removed in one batch.
void FileSyncBridge::settleFilesMeetingFolders(const std::vector<PathState> &losers)
{
    if (losers.empty())
        return;
    SyncDocument &document = syncService->syncProtocol().document();
    std::vector<std::string> removals;
    for (const PathState &state : losers) {
        const std::string &path = state.path;
        const OnDisk local = onDisk(path);
        const std::optional<std::string> theirs = roomBytes(path, false);
        if (local.exists) {
            const std::optional<QString> keptAt = trashLocalFile(path, "keep the local version of");
            // When the local copy cannot be moved aside, the journal and the room entries stay
            // untouched.
            if (!keptAt)
                continue; // tried again with the next pass; the room keeps the file meanwhile
            reportConflict(path, *keptAt, "the local");
        }
        // The room's bytes are kept only when they differ from the local file's hash, or when that
        // hash is missing. The same content is then never put in the Trash twice.
        if (theirs && (!local.hash || *local.hash != FileTreeSnapshot::hashData(*theirs))) {
            const std::optional<QString> keptAt = keepInTrash(path, *theirs);
            if (!keptAt)
                continue;
            reportConflict(path, *keptAt, "the room's");
        }
        // Forgets the file everywhere on this side. Its path is about to become a folder.
        journal_->remove(path);
        pendingUpserts_.erase(path);
        noteSyncable(path);
        // Every peer that meets the clash removes the file; a removal already made changes nothing.
        if (document.mapValue(metaMap, path) || document.mapValue(contentMap, path))
            removals.push_back(path);
    }
    if (removals.empty())
        return;
    log("Removed " + std::to_string(removals.size()) + " files from the room that folders of the same name replace");
    // One update carries every removal of the pass.
    syncService->syncProtocol().sendLocalUpdate(document.applyBatch(metaMap, contentMap, {}, removals));
}

// Finds the deletions that must run before the downloads. A deletion of "a" blocks a download of
// "a/b", which needs "a" to be a folder. A deletion of "a/b" blocks a download of "a", which
// writes a file there.
std::set<std::string> FileSyncBridge::deletionsInTheWay(const std::vector<PathState> &deletions,
                                                        const std::vector<PathState> &downloads)
{
    std::set<std::string> inTheWay;
    if (deletions.empty() || downloads.empty())
        return inTheWay;
    // These views point into `downloads`' paths, which outlive this function.
    std::unordered_set<std::string_view> written;
    std::unordered_set<std::string_view> folders;
    for (const PathState &state : downloads) {
        const std::string_view path = state.path;
        written.insert(path);
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            folders.insert(path.substr(0, slash));
    }
    for (const PathState &state : deletions) {
        const std::string_view path = state.path;
        bool blocks = folders.contains(path);
        for (size_t slash = path.find('/'); !blocks && slash != std::string_view::npos;
             slash = path.find('/', slash + 1))
            blocks = written.contains(path.substr(0, slash));
        if (blocks)
            inTheWay.insert(state.path);
    }
    return inTheWay;
}

// Makes room for a file where something else stands. Only a folder can be put aside.
bool FileSyncBridge::clearWayFor(const std::string &path, OnDisk::Blocker blocker)
{
    if (blocker != OnDisk::Blocker::folder) {
        reportFailure(path, "write", "something that is not a regular file (a FIFO, a socket or a device) is there");
        return false;
    }
    // The room's deletions of the folder's files were done first (the snapshot may not have seen them go yet). A
    // file of the project still in it is never put aside with the folder.
    const std::map<std::string, FileMetadata> &files = fileManager->snapshot().files;
    // A file of the project counts only if it is synced, has a safe key and is still on disk.
    const bool holdsProjectFiles = bridge::visitKeysBelow(files, path + '/', [&](const std::string &below) {
        return !notSyncedReason(files.at(below)) && isSafeKey(below) && onDisk(below).exists;
    });
    if (holdsProjectFiles) {
        reportFailure(path, "write", "a folder holding files of the project is there");
        return false;
    }
    try {
        // The folder's kept location is reported as the local side of the conflict.
        const QString keptAt = fileManager->deleteFolder(QString::fromStdString(path));
        clearFailure(path);
        reportConflict(path, keptAt, "the local");
        return true;
    } catch (const std::exception &error) {
        reportFailure(path, "keep the local folder", error.what());
        return false;
    }
}

// Writes the room's bytes into the Trash under the file's own name. It returns where they went, or
// nullopt after a reported failure.
std::optional<QString> FileSyncBridge::keepInTrash(const std::string &path, const std::string &bytes)
{
    const std::filesystem::path root = fileManager->rootURL().toLocalFile().toStdString();
    // Written in a hidden folder the scan never lists, then moved to the Trash under the file's own name.
    std::string pattern = (root / ".velkari-kept-XXXXXX").string();
    // `mkdtemp` replaces the Xs in `pattern` in place, so `pattern` then names the created folder.
    if (!::mkdtemp(pattern.data())) {
        reportFailure(path, "keep the room's version of", std::error_code(errno, std::generic_category()).message());
        return std::nullopt;
    }
    const std::filesystem::path kept = pattern;
    // Runs on every return. After the move, the hidden folder is empty and only the folder itself
    // is removed.
    const auto dropKept = qScopeGuard([&kept] {
        std::error_code ignored;
        std::filesystem::remove_all(kept, ignored);
    });
    // Only the base name is used, so "a/b.txt" is written as "b.txt" inside the hidden folder.
    const std::string name = std::filesystem::path(path).filename().string();
    if (const std::error_code error = SafeFileAccess::writeFileAtomically(kept, name, bytes)) {
        reportFailure(path, "keep the room's version of", error.message());
        return std::nullopt;
    }
    try {
        return moveFileToTrash(QString::fromStdString((kept / name).string()));
    } catch (const std::exception &error) {
        reportFailure(path, "keep the room's version of", error.what());
        return std::nullopt;
    }
}

} // namespace velkari
