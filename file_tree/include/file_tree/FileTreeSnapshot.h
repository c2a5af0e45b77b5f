#pragma once

#include "file_tree/FileMetadata.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace velkari {

class SyncIgnore;

// The synced regular files of a project folder, keyed by relative path. A plain value: copies are independent.
struct FileTreeSnapshot {
    struct Diff {
        std::vector<FileMetadata> added;    // new entries, with their metadata
        std::vector<FileMetadata> modified; // entries whose content hash changed, with the new metadata
        std::vector<std::string> deleted;   // relative paths whose entries were removed

        bool isEmpty() const { return added.empty() && modified.empty() && deleted.empty(); }
        bool operator==(const Diff &) const = default;
    };

    std::map<std::string, FileMetadata> files;
    // What the walk met that a room cannot carry, by the path's bytes: a regular file or a folder whose own name is
    // not valid UTF-8 (a room's keys are UTF-8 text) or holds a backslash (a path separator on other systems peers
    // use). Not hashed. A folder (isDirectory, size 0) is not entered: it stands for everything it holds, so a huge
    // one costs one entry. Hidden and ignored items are never among them.
    std::map<std::string, FileMetadata> unsupportedNames;
    // A file by its device and inode. The files of `files` that have other names as well (hard links) are kept by
    // it, both ways: a change written through one name is reported by the watcher for that name only, and is looked
    // for under the others (see apply).
    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        auto operator<=>(const FileIdentity &) const = default;
    };
    std::map<std::string, FileIdentity> linkedFiles;
    std::multimap<FileIdentity, std::string> linkedNames;

    bool operator==(const FileTreeSnapshot &) const = default;

    // Walks the folder without following symbolic links, skipping hidden items and everything the rules ignore
    // (ignored directories are not entered), and hashes every regular file. Never fails: an unreadable folder gives
    // the empty snapshot, unreadable items are left out.
    static FileTreeSnapshot scan(const std::filesystem::path &root, const SyncIgnore &ignore);
    // The same walk, noting in `unreadable` each folder that could not be opened or looked into, as "path/" ("" for
    // the root itself). A root that is missing or is not a folder is not noted: nothing of it is there.
    static FileTreeSnapshot scan(const std::filesystem::path &root, const SyncIgnore &ignore,
                                 std::vector<std::string> &unreadable);

    // What the walk of scan() finds when it reads no file: the regular files the rules keep and their bytes.
    struct Counts {
        std::int64_t fileCount = 0;
        std::int64_t totalSize = 0;
        bool listed = false; // false when the root could not be listed at all
        // The files larger than the walk's size limit, relative path to size; counted in the figures above too.
        std::map<std::string, std::int64_t> larger;
        // The names the walk leaves out as unsupportedNames are, a folder's path ending in '/'; not counted above.
        std::vector<std::string> unsupported;
    };
    // The walk of scan() without hashing, for summaries of a folder. `shouldStop` is asked before each item; once it
    // says so, the counts reached so far are given. Files larger than `sizeLimit` bytes are also named in `larger`.
    static Counts count(const std::filesystem::path &root, const SyncIgnore &ignore,
                        const std::function<bool()> &shouldStop = {},
                        std::int64_t sizeLimit = std::numeric_limits<std::int64_t>::max());

    // Whether a file or folder of this name (one path component) is left out for unsupportedNames.
    static bool isUnsupportedName(std::string_view name);

    // Takes over from `older` every entry below one of `folders` ("path/", or "" for everything) that this snapshot
    // lacks: what a scan could not read is no proof that it is gone.
    void keepEntriesBelow(const FileTreeSnapshot &older, const std::vector<std::string> &folders);

    // Re-examines the given absolute paths on disk (whatever the event that reported them), applies what it finds to
    // this snapshot and reports the changes. Symbolic links are never followed. A path that names a directory
    // stands for its whole subtree: gone, every entry below it leaves; present, its files are scanned as by scan().
    // Paths outside the root and hidden paths are dropped, and so is a path (or a folder's subtree) that cannot be
    // looked at for lack of permission: a failed look never becomes a deletion. A path through or to an unsupported
    // name (see unsupportedNames) updates the entry of that name only.
    // Never fails. `knownHashes` gives, by absolute path, the content hash of files the caller has just read itself
    // after their change was reported (the watcher, for the echo of the application's own write): such a file is
    // not read again. A later change of it is reported, and read, on its own.
    Diff update(std::span<const std::string> absolutePaths, const std::filesystem::path &root, const SyncIgnore &ignore,
                const std::unordered_map<std::string, std::string> *knownHashes = nullptr);

    // What update() learns from the disk for a batch of paths, before it touches the snapshot. Reading it needs no
    // snapshot, so it can be taken on another thread and merged later with apply(), into the snapshot as it is by
    // then: the merge compares with what the snapshot holds at that moment and reads nothing.
    struct Examined {
        struct Item {
            // `gone`: the entry and everything below it leave (missing, ignored, or not a regular file or folder).
            // `folder`: the entry leaves and the files found below it replace those it had, except below the folders
            // that could not be read. `file`: one regular file. `unsupported`: a file or folder for unsupportedNames.
            enum class Kind { gone, folder, file, unsupported } kind = Kind::gone;
            std::string key;
            FileMetadata file;
            std::vector<FileMetadata> found;            // sorted by path
            std::vector<std::string> unreadable;        // "path/" of each folder below that could not be read
            std::vector<FileMetadata> foundUnsupported; // below a folder, for unsupportedNames
            // The file, or the files found below the folder, that have other names too, for linkedFiles.
            std::vector<std::pair<std::string, FileIdentity>> links;
        };
        std::vector<Item> items;
    };
    // The reading half of update(): the same arguments, the same rules.
    static Examined examine(std::span<const std::string> absolutePaths, const std::filesystem::path &root,
                            const SyncIgnore &ignore,
                            const std::unordered_map<std::string, std::string> *knownHashes = nullptr);
    // The merging half of update(): what changes in this snapshot, reported as update() reports it. `bytesChange`,
    // when given, learns by how much totalSize() changed (the file count changes by added less deleted), so that a
    // caller keeping both need not walk the snapshot again. `otherNames`, when given, learns the other names (keys)
    // of the files with several names whose content changed, where the snapshot still holds another content: the
    // change went through one name and is to be read under these too (update() does so itself).
    Diff apply(Examined examined, std::int64_t *bytesChange = nullptr, std::vector<std::string> *otherNames = nullptr);

    // What leads from `older` to `newer`; an entry counts as modified only when its content hash changed.
    static Diff diff(const FileTreeSnapshot &older, const FileTreeSnapshot &newer);

    std::int64_t fileCount() const;
    std::int64_t totalSize() const;

    // True when a non-empty component of the "/"-separated path begins with ".".
    static bool containsHiddenComponent(std::string_view relativePath);

    // SHA-256 of the file's bytes as 64 lowercase hex digits, read in 65,536-byte chunks. Fails (nullopt, `error`
    // set) when the file cannot be opened or a read fails part-way.
    static std::optional<std::string> hashFile(const std::filesystem::path &file, std::error_code &error);
    // Throwing form: std::system_error carrying the platform's error.
    static std::string hashFile(const std::filesystem::path &file);
    // The same for a file the caller opened itself (for instance without following links); it must be a regular file.
    static std::optional<std::string> hashOpenFile(int fd, std::error_code &error);
    static std::string hashData(std::string_view bytes);

    // The key a snapshot uses for an absolute path: standardized ("." and ".." resolved lexically, repeated and
    // trailing "/" dropped) and with the standardized root and one "/" removed from its front. nullopt when the
    // path is not strictly inside the root (the prefix must end at a "/" boundary) or is not absolute.
    static std::optional<std::string> relativePath(std::string_view absolutePath, const std::filesystem::path &root);
    // "." and ".." resolved lexically, no symbolic link resolved, no trailing "/" (except for "/" itself).
    static std::string standardizedPath(std::string_view path);
};

} // namespace velkari
