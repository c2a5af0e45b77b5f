#include "FileSyncBridge.h"

#include "FileContentCoding.h"
#include "SafeFileAccess.h"

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QStandardPaths>
#include <QTimer>

#include <iostream>

namespace velkari {

namespace {

constexpr std::string_view metaMap = "meta";
constexpr std::string_view contentMap = "content";

void log(const std::string &line)
{
    std::cout << "[FileSyncBridge] " << line << std::endl;
}

std::string shortID(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
}

} // namespace

FileSyncBridge::FileSyncBridge(const QUuid &projectID, SyncService *syncService, ProjectFileManager *fileManager,
                               std::shared_ptr<SyncJournal> journal, QObject *parent)
    : QObject(parent), projectID(projectID), syncService(syncService), fileManager(fileManager),
      journal_(journal ? std::move(journal) : std::make_shared<SyncJournal>())
{
    if (syncService) {
        QObject::connect(syncService, &SyncService::connectionStatusChanged, this,
                         [this](const ConnectionStatus &status) {
                             if (!status.isConnected())
                                 syncedThisConnection_ = false;
                         });
    }
}

FileSyncBridge::~FileSyncBridge()
{
    journal_->save();
}

std::filesystem::path FileSyncBridge::journalLocation(const QUuid &projectID)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return std::filesystem::path(base.toStdString()) / "journals" /
           (projectID.toString(QUuid::WithoutBraces).toStdString() + ".json");
}

FileSyncBridge::Winner FileSyncBridge::decide(const FileMetadata &local, const FileMetadata &remote) const
{
    if (local.contentHash == remote.contentHash)
        return Winner::same;
    const std::optional<std::string> known = journal_->hash(local.relativePath);
    if (known && *known == remote.contentHash)
        return Winner::local; // only the local side changed since both agreed
    if (known && *known == local.contentHash)
        return Winner::remote; // only the room changed
    if (local.modifiedDate > remote.modifiedDate)
        return Winner::local;
    if (remote.modifiedDate > local.modifiedDate)
        return Winner::remote;
    return Winner::neither;
}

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
    std::string bytes;
    const std::filesystem::path root = fileManager->rootURL().toLocalFile().toStdString();
    const std::error_code error = SafeFileAccess::readFile(root, path, bytes);
    if (error == std::errc::no_such_file_or_directory)
        return {};
    if (error)
        return {true, std::nullopt};
    return {true, FileTreeSnapshot::hashData(bytes)};
}

bool FileSyncBridge::roomRemoved(const std::string &path) const
{
    return syncService->syncProtocol().document().mapKeyWasRemoved(metaMap, path);
}

bool FileSyncBridge::roomHolds(const std::string &path, const std::string &contentHash) const
{
    SyncDocument &document = syncService->syncProtocol().document();
    const std::optional<std::string> json = document.mapValue(metaMap, path);
    const std::optional<FileMetadata> metadata = json ? FileMetadata::fromJSON(*json) : std::nullopt;
    return metadata && metadata->contentHash == contentHash && document.mapValue(contentMap, path);
}

std::string FileSyncBridge::absolutePath(const std::string &relativePath) const
{
    const std::string root = fileManager ? fileManager->rootURL().toLocalFile().toStdString() : std::string();
    return FileTreeSnapshot::standardizedPath(root + "/" + relativePath);
}

std::optional<FileSyncBridge::Upsert> FileSyncBridge::readUpsert(const FileMetadata &metadata, bool logFailures)
{
    std::string bytes;
    const std::filesystem::path root = fileManager->rootURL().toLocalFile().toStdString();
    // The limit holds for what is on disk now: a file may have grown past it since it was scanned.
    if (const std::error_code error =
            SafeFileAccess::readFile(root, metadata.relativePath, bytes, std::uint64_t(maxFileSyncSize))) {
        if (!logFailures)
            return std::nullopt;
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(root / metadata.relativePath, sizeError);
        if (error == std::errc::file_too_large && !sizeError)
            log("Skipping oversized file: " + metadata.relativePath + " (" + std::to_string(size) + " bytes)");
        else
            log("Could not read file: " + metadata.relativePath);
        return std::nullopt;
    }
    // The file may have changed since it was scanned: describe the bytes that are actually sent.
    FileMetadata sent = metadata;
    sent.contentHash = FileTreeSnapshot::hashData(bytes);
    sent.size = static_cast<std::int64_t>(bytes.size());
    return Upsert{metadata.relativePath, sent.toJSON(), FileContentCoding::encode(bytes), sent.contentHash};
}

std::vector<FileSyncBridge::Sent> FileSyncBridge::uploadFiles(const std::vector<FileMetadata> &files,
                                                              const std::vector<std::string> &removals,
                                                              bool logFailures, bool announce)
{
    SyncProtocol &protocol = syncService->syncProtocol();
    SyncDocument &document = protocol.document();

    std::vector<Sent> sent;
    std::vector<SyncDocument::Upsert> chunk;
    std::int64_t chunkBytes = 0;
    bool removalsPending = !removals.empty();
    bool sentAnything = false;
    auto send = [&] {
        if (announce && !sentAnything && onSyncStarted)
            onSyncStarted();
        sentAnything = true;
        const SyncDocument::Data before = document.encodeStateVector();
        document.applyBatch(metaMap, contentMap, chunk, removalsPending ? removals : std::vector<std::string>{});
        removalsPending = false;
        chunk.clear();
        chunkBytes = 0;
        protocol.sendUpdate(before);
    };

    for (const FileMetadata &metadata : files) {
        std::optional<Upsert> upsert = readUpsert(metadata, logFailures);
        if (!upsert)
            continue;
        // The room holds these very bytes already (an earlier pass sent them, or they came from there): sending
        // them again would only grow the document.
        if (roomHolds(upsert->path, upsert->contentHash)) {
            journal_->set(upsert->path, upsert->contentHash);
            continue;
        }
        const auto size = static_cast<std::int64_t>(upsert->content.size());
        if (!chunk.empty() && chunkBytes + size > maxBatchContentBytes)
            send();
        sent.push_back({upsert->path, upsert->contentHash});
        chunk.push_back({std::move(upsert->path), std::move(upsert->metaJSON), std::move(upsert->content)});
        chunkBytes += size;
    }
    if (!chunk.empty() || removalsPending)
        send();
    return sent;
}

void FileSyncBridge::markRemoteWrite(const std::string &path, const std::string &hash)
{
    const double ttl = fileManager ? fileManager->echoDampener()->ttl() : 5.0;
    remoteWriteInProgress[path] = {
        hash, std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ttl))};
}

bool FileSyncBridge::consumeRemoteWrite(const std::string &path, const std::string &hash)
{
    const auto it = remoteWriteInProgress.find(path);
    if (it == remoteWriteInProgress.end())
        return false;
    const bool matches = it->second.contentHash == hash && std::chrono::steady_clock::now() < it->second.expiry;
    remoteWriteInProgress.erase(it);
    return matches;
}

bool FileSyncBridge::trashRemotelyDeleted(const std::string &path, const std::string &agreedHash)
{
    const OnDisk current = onDisk(path);
    if (!current.exists) {
        journal_->remove(path);
        return false;
    }
    if (current.hash && *current.hash != agreedHash) {
        // Edited after the snapshot was taken: the edit has not reached the room yet and goes out instead.
        pendingUpserts_.insert(path);
        return false;
    }
    markRemoteWrite(path, "");
    if (!trashLocalFile(path, "delete")) {
        remoteWriteInProgress.erase(path);
        return false;
    }
    journal_->remove(path);
    return true;
}

bool FileSyncBridge::trashLocalFile(const std::string &path, const char *reason)
{
    try {
        fileManager->deleteFile(QString::fromStdString(path));
        return true;
    } catch (const std::exception &error) {
        log(std::string("Failed to ") + reason + " " + path + ": " + error.what());
        return false;
    }
}

bool FileSyncBridge::writeRemoteFile(const std::string &path, const std::string &bytes, const std::string &remoteHash,
                                     const std::optional<std::string> &agreedHash, bool logFailures)
{
    ProjectFileManager *manager = fileManager.data();
    // The snapshot may not have seen the latest save, a file just created or the bridge's own previous write: the
    // decision is made on what the disk holds now. Only the remote content itself or the version both sides agreed
    // on is replaced; any other local version is kept in the Trash, never overwritten.
    const OnDisk current = onDisk(path);
    const bool keepFirst =
        current.exists && (!current.hash || (*current.hash != remoteHash && current.hash != agreedHash));
    if (keepFirst && !trashLocalFile(path, "keep the local version of"))
        return false;
    markRemoteWrite(path, remoteHash);
    manager->echoDampener()->record(absolutePath(path), remoteHash);
    const std::filesystem::path root = manager->rootURL().toLocalFile().toStdString();
    if (const std::error_code error = SafeFileAccess::writeFileAtomically(root, path, bytes)) {
        if (logFailures)
            log("Failed to write " + path + ": " + error.message());
        remoteWriteInProgress.erase(path);
        return false;
    }
    journal_->set(path, remoteHash);
    return true;
}

void FileSyncBridge::performInitialSync()
{
    if (!syncService || !fileManager)
        return;
    SyncService *service = syncService.data();
    ProjectFileManager *manager = fileManager.data();
    if (onSyncStarted)
        onSyncStarted();

    SyncDocument &document = service->syncProtocol().document();
    const std::map<std::string, std::string> remote = document.mapEntries(metaMap);
    const std::map<std::string, FileMetadata> local = manager->snapshot().files;
    const size_t remoteCount = remote.size();

    std::map<std::string, FileMetadata> remoteMeta;
    for (const auto &[path, json] : remote) {
        if (auto metadata = FileMetadata::fromJSON(json))
            remoteMeta.emplace(path, std::move(*metadata));
    }

    // Phase 1: upload what is new or newer here. The files are read as they are sent, a batch at a time.
    std::vector<FileMetadata> candidates;
    std::set<std::string> uploaded;
    for (const auto &[path, metadata] : local) {
        if (!isSafeKey(path))
            continue;
        const auto remoteEntry = remote.find(path);
        bool candidate = false;
        if (remoteEntry == remote.end()) {
            // Known to the journal, unchanged here and removed in the room: the room deleted it (phase 3 decides).
            // An empty room is never taken as a deletion of everything.
            const std::optional<std::string> known = journal_->hash(path);
            candidate = remoteCount == 0 || !known || *known != metadata.contentHash || !roomRemoved(path);
        } else if (const auto decoded = remoteMeta.find(path); decoded != remoteMeta.end()) {
            const Winner winner = decide(metadata, decoded->second);
            if (winner == Winner::same)
                journal_->set(path, metadata.contentHash);
            candidate = winner == Winner::local;
        }
        if (!candidate || metadata.size > maxFileSyncSize)
            continue;
        // Phases 2 and 3 leave a candidate alone even when it cannot be read now: the local version wins.
        uploaded.insert(path);
        candidates.push_back(metadata);
    }
    if (!candidates.empty()) {
        size_t uploadCount = 0;
        if (!service->isApplyingRemote()) {
            const std::vector<Sent> sent = uploadFiles(candidates, {}, false, false);
            for (const Sent &file : sent)
                journal_->set(file.path, file.contentHash);
            uploadCount = sent.size();
        } else {
            // Not written now; they go out once the pass that holds the document ends.
            for (const FileMetadata &metadata : candidates)
                pendingUpserts_.insert(metadata.relativePath);
            uploadCount = candidates.size();
        }
        if (uploadCount > 0)
            log("Initial sync: uploaded " + std::to_string(uploadCount) + " files");
    }
    service->setIsApplyingRemote(true);

    // Phase 2: download what is new or newer in the room. A file the journal knows that has gone from here while
    // the room still holds the version both sides agreed on was deleted here when the room could not be told (while
    // offline or closed): the deletion goes out after this pass instead of the file coming back. An empty folder is
    // never taken as a deletion of everything.
    int downloads = 0;
    for (const auto &[path, remoteMetadata] : remoteMeta) {
        if (!isSafeKey(path) || uploaded.contains(path))
            continue;
        const auto localEntry = local.find(path);
        if (localEntry != local.end() && decide(localEntry->second, remoteMetadata) != Winner::remote)
            continue;
        if (localEntry == local.end() && !local.empty() && journal_->hash(path) == remoteMetadata.contentHash &&
            !onDisk(path).exists) {
            pendingRemovals_.insert(path);
            continue;
        }
        const std::optional<std::string> value = document.mapValue(contentMap, path);
        if (!value)
            continue;
        const std::optional<std::string> bytes = FileContentCoding::decode(*value);
        if (!bytes)
            continue;
        if (writeRemoteFile(path, *bytes, FileTreeSnapshot::hashData(*bytes), journal_->hash(path), false))
            ++downloads;
    }

    // Phase 3: trash exactly the files the room deleted: known to the journal, unchanged here since, and removed
    // from "meta". Files the journal does not know (new here, over the limit, unreadable) stay.
    int deletions = 0;
    if (remoteCount > 0) {
        for (const auto &[path, metadata] : local) {
            if (remote.contains(path) || uploaded.contains(path))
                continue;
            const std::optional<std::string> known = journal_->hash(path);
            if (!known || *known != metadata.contentHash || !isSafeKey(path) || !roomRemoved(path))
                continue;
            if (trashRemotelyDeleted(path, *known))
                ++deletions;
        }
    } else {
        size_t localOnly = 0;
        for (const auto &entry : local)
            localOnly += remote.contains(entry.first) ? 0 : 1;
        if (localOnly > 0)
            log("Skipping Phase 3 deletion of " + std::to_string(localOnly) +
                " local-only files \u2014 remote room is new");
    }
    // Paths that exist on neither side no longer need a record.
    std::vector<std::string> stale;
    for (const auto &entry : journal_->entries()) {
        if (!remote.contains(entry.first) && !local.contains(entry.first))
            stale.push_back(entry.first);
    }
    for (const std::string &path : stale)
        journal_->remove(path);

    service->setIsApplyingRemote(false);
    if (downloads > 0 || deletions > 0)
        log("Initial sync: downloaded " + std::to_string(downloads) + " files, deleted " + std::to_string(deletions) +
            " files");
    hasPerformedInitialSync = true;
    syncedThisConnection_ = true;
    journal_->save();
    log("Initial sync complete for project " + shortID(projectID));
    if (onSyncCompleted)
        onSyncCompleted();
    schedulePendingPush();
}

void FileSyncBridge::pushLocalChanges(const FileTreeSnapshot::Diff &diff)
{
    if (!syncService || !fileManager)
        return;
    SyncService *service = syncService.data();
    if (!service->connectionStatus().isConnected())
        return;

    if (service->isApplyingRemote() || !syncedThisConnection_) {
        // The document is being written from the room, or this connection has not been reconciled with the
        // folder yet: these changes go out once that pass ends.
        for (const FileMetadata &metadata : diff.added)
            pendingUpserts_.insert(metadata.relativePath);
        for (const FileMetadata &metadata : diff.modified)
            pendingUpserts_.insert(metadata.relativePath);
        for (const std::string &path : diff.deleted)
            pendingRemovals_.insert(path);
        emit pendingStateChanged();
        return;
    }

    std::vector<FileMetadata> changed;
    std::vector<std::string> removals;
    auto consider = [&](const FileMetadata &metadata) {
        if (consumeRemoteWrite(metadata.relativePath, metadata.contentHash))
            return;
        if (!isSafeKey(metadata.relativePath))
            return;
        if (metadata.size > maxFileSyncSize) {
            log("Skipping oversized file: " + metadata.relativePath + " (" + std::to_string(metadata.size) + " bytes)");
            return;
        }
        changed.push_back(metadata);
    };
    for (const FileMetadata &metadata : diff.added)
        consider(metadata);
    for (const FileMetadata &metadata : diff.modified)
        consider(metadata);
    SyncDocument &document = service->syncProtocol().document();
    for (const std::string &path : diff.deleted) {
        if (consumeRemoteWrite(path, ""))
            continue;
        if (!document.mapValue(metaMap, path) && !document.mapValue(contentMap, path)) {
            // Nothing of it in the room: nothing to remove.
            journal_->remove(path);
            continue;
        }
        removals.push_back(path);
    }
    if (changed.empty() && removals.empty())
        return;

    const std::vector<Sent> sent = uploadFiles(changed, removals, true, true);
    if (sent.empty() && removals.empty()) {
        journal_->save();
        return;
    }
    for (const Sent &file : sent)
        journal_->set(file.path, file.contentHash);
    for (const std::string &path : removals)
        journal_->remove(path);
    journal_->save();
    log("Pushed " + std::to_string(sent.size()) + " updates, " + std::to_string(removals.size()) + " removals");
    if (onSyncCompleted)
        onSyncCompleted();
}

void FileSyncBridge::applyRemoteChanges()
{
    if (!syncService || !fileManager)
        return;
    SyncService *service = syncService.data();
    ProjectFileManager *manager = fileManager.data();
    if (onSyncStarted)
        onSyncStarted();

    SyncDocument &document = service->syncProtocol().document();
    const std::map<std::string, std::string> remote = document.mapEntries(metaMap);
    const std::map<std::string, FileMetadata> local = manager->snapshot().files;
    service->setIsApplyingRemote(true);

    int downloads = 0;
    for (const auto &[path, json] : remote) {
        const std::optional<FileMetadata> remoteMetadata = FileMetadata::fromJSON(json);
        if (!remoteMetadata || !isSafeKey(path))
            continue;
        const std::optional<std::string> known = journal_->hash(path);
        const auto localEntry = local.find(path);
        if (localEntry != local.end()) {
            const std::string &localHash = localEntry->second.contentHash;
            if (localHash == remoteMetadata->contentHash) {
                journal_->set(path, localHash);
                continue;
            }
            if (known && *known == remoteMetadata->contentHash) {
                // Only the local file changed since both sides agreed: keep it and make sure it goes out.
                pendingUpserts_.insert(path);
                continue;
            }
            // The room's version wins; a local edit that never reached the room is kept in the Trash.
        } else if (known && *known == remoteMetadata->contentHash) {
            // Deleted here and the room still has the version both sides agreed on. The deletion is usually on its
            // way; but the watcher takes a deletion that closely follows the bridge's own write for the write's
            // echo, and such a deletion would never go out: it is sent after this pass unless it went already.
            pendingRemovals_.insert(path);
            continue;
        }
        const std::optional<std::string> value = document.mapValue(contentMap, path);
        if (!value)
            continue;
        const std::optional<std::string> bytes = FileContentCoding::decode(*value);
        if (!bytes) {
            log("Could not decode content for: " + path);
            continue;
        }
        if (writeRemoteFile(path, *bytes, FileTreeSnapshot::hashData(*bytes), known, true))
            ++downloads;
    }

    int deletions = 0;
    if (hasPerformedInitialSync) {
        for (const auto &[path, metadata] : local) {
            if (remote.contains(path))
                continue;
            const std::optional<std::string> known = journal_->hash(path);
            if (!known || *known != metadata.contentHash || !roomRemoved(path)) {
                // Never reached the room (new, changed or unsent here): keep it and send it.
                pendingUpserts_.insert(path);
                continue;
            }
            if (trashRemotelyDeleted(path, *known))
                ++deletions;
        }
        // A file the bridge wrote moments ago is on disk and in the journal before the watcher has reported it to
        // the snapshot; when the room deletes it meanwhile, the deletion must still reach the disk.
        std::vector<std::pair<std::string, std::string>> unseen;
        for (const auto &[path, hash] : journal_->entries()) {
            if (!remote.contains(path) && !local.contains(path))
                unseen.emplace_back(path, hash);
        }
        for (const auto &[path, hash] : unseen) {
            if (isSafeKey(path) && roomRemoved(path) && trashRemotelyDeleted(path, hash))
                ++deletions;
        }
    }

    if (downloads > 0 || deletions > 0)
        log("Applied " + std::to_string(downloads) + " downloads, " + std::to_string(deletions) + " deletions");
    journal_->save();
    if (onSyncCompleted)
        onSyncCompleted();
    service->setIsApplyingRemote(false);
    schedulePendingPush();
}

void FileSyncBridge::schedulePendingPush()
{
    emit pendingStateChanged();
    if (pushScheduled_ || (pendingUpserts_.empty() && pendingRemovals_.empty()))
        return;
    pushScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        pushScheduled_ = false;
        if (!fileManager)
            return;
        FileTreeSnapshot::Diff diff;
        const auto &files = fileManager->snapshot().files;
        for (const std::string &path : pendingUpserts_) {
            if (const auto it = files.find(path); it != files.end())
                diff.modified.push_back(it->second);
        }
        for (const std::string &path : pendingRemovals_) {
            // A pass may have written the file again since; its echo has not reached the snapshot yet.
            if (!files.contains(path) && !onDisk(path).exists)
                diff.deleted.push_back(path);
        }
        pendingUpserts_.clear();
        pendingRemovals_.clear();
        emit pendingStateChanged();
        if (!diff.isEmpty())
            pushLocalChanges(diff);
    });
}

} // namespace velkari
