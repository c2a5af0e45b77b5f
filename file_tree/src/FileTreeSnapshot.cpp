#include "file_tree/FileTreeSnapshot.h"

#include "sync_ignore/SyncIgnore.h"
#include <utf8/Utf8.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velkari {

namespace {

constexpr std::size_t chunkSize = 65536;

class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

const EVP_MD *sha256()
{
    // Fetched once: an implicit fetch on every digest shows up when hashing thousands of small files.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string hexDigest(const unsigned char *digest, unsigned length)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned i = 0; i < length; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
    return out;
}

// Reads the rest of the file into `buffer` (at most `capacity` bytes), 64 KiB per read. Returns the byte count, or -1
// with errno set when a read fails; `atEnd` tells whether the file is used up.
std::ptrdiff_t readChunks(int fd, unsigned char *buffer, std::size_t capacity, bool &atEnd)
{
    std::size_t length = 0;
    atEnd = false;
    while (length < capacity) {
        const ssize_t n = ::read(fd, buffer + length, std::min(chunkSize, capacity - length));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            atEnd = true;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(length);
}

bool hashSequentially(int fd, EVP_MD_CTX *ctx, int &readError)
{
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    for (bool atEnd = false; !atEnd;) {
        const std::ptrdiff_t n = readChunks(fd, buffer.get(), chunkSize, atEnd);
        if (n < 0) {
            readError = errno;
            return false;
        }
        EVP_DigestUpdate(ctx, buffer.get(), static_cast<std::size_t>(n));
    }
    return true;
}

// Copying a large file out of the page cache costs about a seventh of hashing it. A reader thread does the copying
// next to the hashing so that the hashing core does nothing else. Reads stay 64 KiB each, gathered into a ring of
// four 512 KiB slots; waking a thread is costly (on virtual machines especially), so the reader, which is the faster
// one, fills the whole ring and is woken again only once half of it is free, and the hasher is woken only when it
// had caught up. Memory stays at the ring's 2 MiB.
bool hashPipelined(int fd, EVP_MD_CTX *ctx, int &readError)
{
    constexpr std::size_t slotSize = 8 * chunkSize;
    constexpr std::size_t slotCount = 4;
    struct Slot {
        std::unique_ptr<unsigned char[]> bytes = std::make_unique_for_overwrite<unsigned char[]>(slotSize);
        std::size_t length = 0;
        int error = 0;
        bool last = false;
    };
    std::array<Slot, slotCount> slots;
    std::mutex mutex;
    std::condition_variable readerWake, hasherWake;
    std::size_t filled = 0; // slots read and not yet hashed, in ring order
    bool readerWaiting = false, hasherWaiting = false, stop = false;

    std::thread reader;
    try {
        reader = std::thread([&] {
            for (std::size_t i = 0;; i = (i + 1) % slotCount) {
                {
                    std::unique_lock lock(mutex);
                    while (filled == slotCount && !stop) {
                        readerWaiting = true;
                        readerWake.wait(lock);
                    }
                    readerWaiting = false;
                    if (stop)
                        return;
                }
                // Slot i is free: the hasher is at most `filled` slots behind.
                Slot &slot = slots[i];
                bool atEnd = false;
                const std::ptrdiff_t n = readChunks(fd, slot.bytes.get(), slotSize, atEnd);
                slot.error = n < 0 ? errno : 0;
                slot.length = n < 0 ? 0 : static_cast<std::size_t>(n);
                slot.last = atEnd || n < 0;
                bool wake;
                {
                    std::lock_guard lock(mutex);
                    ++filled;
                    wake = hasherWaiting;
                }
                if (wake)
                    hasherWake.notify_one();
                if (slot.last)
                    return;
            }
        });
    } catch (const std::system_error &) {
        return hashSequentially(fd, ctx, readError);
    }

    bool ok = true;
    for (std::size_t i = 0;; i = (i + 1) % slotCount) {
        {
            std::unique_lock lock(mutex);
            while (filled == 0) {
                hasherWaiting = true;
                hasherWake.wait(lock);
            }
            hasherWaiting = false;
        }
        const Slot &slot = slots[i];
        if (slot.error != 0) {
            readError = slot.error;
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, slot.bytes.get(), slot.length);
        const bool last = slot.last;
        bool wake;
        {
            std::lock_guard lock(mutex);
            --filled;
            wake = readerWaiting && filled <= slotCount / 2;
        }
        if (wake)
            readerWake.notify_one();
        if (last)
            break;
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    readerWake.notify_one();
    reader.join();
    return ok;
}

// Hashes an open file in 64 KiB chunks; any read error counts as a failure, like a file that cannot be opened.
std::optional<std::string> hashDescriptor(int fd, std::error_code &error)
{
    struct stat info {
    };
    if (::fstat(fd, &info) != 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    // Only a regular file has content to sync; reading a FIFO or a device could block or never end.
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), sha256(), nullptr)) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return std::nullopt;
    }
    constexpr off_t pipelineFrom = 1024 * 1024;
    int readError = 0;
    bool ok;
    if (info.st_size >= pipelineFrom) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        ok = hashPipelined(fd, ctx.get(), readError);
    } else {
        ok = hashSequentially(fd, ctx.get(), readError);
    }
    if (!ok) {
        error.assign(readError, std::generic_category());
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    error.clear();
    return hexDigest(digest, length);
}

constexpr int openFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int openDirFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;

// The hash of an entry of an open directory, never through a symbolic link. Empty text when unreadable.
std::string hashAt(int dirFd, const char *name)
{
    FileDescriptor fd(::openat(dirFd, name, openFileFlags | O_NOFOLLOW));
    std::error_code error;
    return fd ? hashDescriptor(fd.get(), error).value_or(std::string()) : std::string();
}

FileMetadata::Time modificationTime(const struct stat &info)
{
    using std::chrono::nanoseconds;
    // A file may be stamped beyond the 292 years either side of 1970 that the clock holds (touch -d 2300-01-01);
    // it gets the nearest time held instead of an overflowed one.
    constexpr auto limit = nanoseconds::max().count() / 1000000000 - 1;
    const auto at = [](nanoseconds ns) {
        return FileMetadata::Time(std::chrono::duration_cast<FileMetadata::Time::duration>(ns));
    };
    if (info.st_mtim.tv_sec > limit)
        return at(nanoseconds::max());
    if (info.st_mtim.tv_sec < -limit)
        return at(nanoseconds::min());
    return at(std::chrono::seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec));
}

FileMetadata metadataAt(int dirFd, const char *name, const std::string &relativePath, const struct stat &info)
{
    return FileMetadata{relativePath, hashAt(dirFd, name), static_cast<std::int64_t>(info.st_size),
                        modificationTime(info), false};
}

// Only a file with other names is worth its identity.
bool hasOtherNames(const struct stat &info)
{
    return info.st_nlink > 1;
}

FileTreeSnapshot::FileIdentity identityOf(const struct stat &info)
{
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void addLink(FileTreeSnapshot &snapshot, std::string key, FileTreeSnapshot::FileIdentity identity)
{
    snapshot.linkedNames.emplace(identity, key);
    snapshot.linkedFiles.insert_or_assign(std::move(key), identity);
}

void forgetLink(FileTreeSnapshot &snapshot, const std::string &key)
{
    if (snapshot.linkedFiles.empty())
        return;
    const auto it = snapshot.linkedFiles.find(key);
    if (it == snapshot.linkedFiles.end())
        return;
    const auto [first, last] = snapshot.linkedNames.equal_range(it->second);
    for (auto name = first; name != last; ++name) {
        if (name->second == key) {
            snapshot.linkedNames.erase(name);
            break;
        }
    }
    snapshot.linkedFiles.erase(it);
}

FileMetadata unsupportedEntry(std::string relativePath, const struct stat &info)
{
    const bool isDirectory = S_ISDIR(info.st_mode);
    return FileMetadata{std::move(relativePath), std::string(),
                        isDirectory ? 0 : static_cast<std::int64_t>(info.st_size), modificationTime(info), isDirectory};
}

std::optional<std::vector<std::string>> entryNames(int dirFd)
{
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given, so hand it a copy and keep ours for openat.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::nullopt;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        // Hidden items (this also drops "." and "..") are neither recorded nor entered.
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Missing, or a link or a file where a folder should be: nothing of ours is there. Any other failure to look (no
// permission, no descriptors left) says nothing about what is there.
bool isGone(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// Depth-first walk below an open directory whose relative path is `prefix` ("" for the root, else ending in "/").
// Symbolic links are never followed: items are examined with lstat semantics and entered with O_NOFOLLOW. Folders
// that could not be opened or listed are passed over and, when asked, noted in `unreadable` as "path/". Each regular
// file the rules keep goes to `visit(dirFd, name, relativePath, info)`. A file or folder of an unsupported name is
// neither visited nor entered; when asked, it is noted in `unsupported`. `shouldStop`, when given, is asked before
// each item and ends the walk once it says so. False when the directory itself could not be listed.
template <typename Visit>
bool walk(int dirFd, const std::string &prefix, const SyncIgnore &ignore, const Visit &visit,
          std::vector<std::string> *unreadable = nullptr, std::vector<FileMetadata> *unsupported = nullptr,
          const std::function<bool()> *shouldStop = nullptr)
{
    const auto names = entryNames(dirFd);
    if (!names) {
        if (unreadable)
            unreadable->push_back(prefix);
        return false;
    }
    for (const std::string &name : *names) {
        if (shouldStop && (*shouldStop)())
            break;
        std::string relativePath = prefix + name;
        struct stat info {
        };
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // A folder that can be listed but not searched names its items without letting them be looked at;
            // only an item that vanished since the listing is known to be gone.
            if (errno != ENOENT && unreadable && (unreadable->empty() || unreadable->back() != prefix))
                unreadable->push_back(prefix);
            continue;
        }
        const bool isDirectory = S_ISDIR(info.st_mode);
        if (ignore.isIgnored(relativePath, isDirectory))
            continue;
        if (FileTreeSnapshot::isUnsupportedName(name)) {
            if (unsupported && (isDirectory || S_ISREG(info.st_mode)))
                unsupported->push_back(unsupportedEntry(std::move(relativePath), info));
            continue;
        }
        if (isDirectory) {
            FileDescriptor child(::openat(dirFd, name.c_str(), openDirFlags));
            if (child)
                walk(child.get(), relativePath + '/', ignore, visit, unreadable, unsupported, shouldStop);
            else if (unreadable && !isGone(errno))
                unreadable->push_back(relativePath + '/');
        } else if (S_ISREG(info.st_mode)) {
            visit(dirFd, name, std::move(relativePath), info);
        }
    }
    return true;
}

std::string absoluteRoot(const std::filesystem::path &root)
{
    std::error_code error;
    const std::filesystem::path absolute = root.is_absolute() ? root : std::filesystem::absolute(root, error);
    return FileTreeSnapshot::standardizedPath(error ? root.native() : absolute.native());
}

// What a relative path names below the root, reached one real directory at a time so that no symbolic link on the
// way is followed.
struct Probe {
    // `unknown`: the file system would not say (no permission, no descriptors left), which proves nothing.
    enum class Kind { none, directory, regularFile, other, unknown } kind = Kind::none;
    struct stat info {
    };
    FileDescriptor parent; // the open directory that holds the item
    std::string name;
};

Probe::Kind failureKind(int error)
{
    return isGone(error) ? Probe::Kind::none : Probe::Kind::unknown;
}

Probe probe(int rootFd, const std::string &relativePath)
{
    Probe result;
    FileDescriptor current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        result.kind = Probe::Kind::unknown;
        return result;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relativePath.find('/', start);
        if (slash == std::string::npos)
            break;
        const std::string component = relativePath.substr(start, slash - start);
        FileDescriptor next(::openat(current.get(), component.c_str(), openDirFlags));
        if (!next) {
            result.kind = failureKind(errno);
            return result;
        }
        current = std::move(next);
        start = slash + 1;
    }
    result.name = relativePath.substr(start);
    if (::fstatat(current.get(), result.name.c_str(), &result.info, AT_SYMLINK_NOFOLLOW) != 0) {
        result.kind = failureKind(errno);
        return result;
    }
    result.kind = S_ISDIR(result.info.st_mode)   ? Probe::Kind::directory
                  : S_ISREG(result.info.st_mode) ? Probe::Kind::regularFile
                                                 : Probe::Kind::other;
    result.parent = std::move(current);
    return result;
}

// Where the first component of an unsupported name ends in the relative path, or npos when there is none.
std::size_t unsupportedComponentEnd(std::string_view relativePath)
{
    for (std::size_t start = 0; start < relativePath.size();) {
        std::size_t end = relativePath.find('/', start);
        if (end == std::string_view::npos)
            end = relativePath.size();
        if (FileTreeSnapshot::isUnsupportedName(relativePath.substr(start, end - start)))
            return end;
        start = end + 1;
    }
    return std::string_view::npos;
}

// A scan never enters an ignored directory, so a folder that appears below one is not walked either. (Directory
// rules are not tried on a directory's parents by the rules themselves.)
bool insideIgnoredDirectory(const std::string &relativePath, const SyncIgnore &ignore)
{
    for (std::size_t slash = relativePath.find('/'); slash != std::string::npos;
         slash = relativePath.find('/', slash + 1))
        if (ignore.isIgnored(std::string_view(relativePath).substr(0, slash), true))
            return true;
    return false;
}

} // namespace

std::optional<std::string> FileTreeSnapshot::hashFile(const std::filesystem::path &file, std::error_code &error)
{
    FileDescriptor fd(::open(file.c_str(), openFileFlags));
    if (!fd) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return hashDescriptor(fd.get(), error);
}

std::optional<std::string> FileTreeSnapshot::hashOpenFile(int fd, std::error_code &error)
{
    return hashDescriptor(fd, error);
}

std::string FileTreeSnapshot::hashFile(const std::filesystem::path &file)
{
    std::error_code error;
    auto hash = hashFile(file, error);
    if (!hash)
        throw std::filesystem::filesystem_error("cannot hash file", file, error);
    return std::move(*hash);
}

std::string FileTreeSnapshot::hashData(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256(), nullptr);
    return hexDigest(digest, length);
}

std::string FileTreeSnapshot::standardizedPath(std::string_view path)
{
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out;
}

std::optional<std::string> FileTreeSnapshot::relativePath(std::string_view absolutePath,
                                                          const std::filesystem::path &root)
{
    if (!absolutePath.starts_with('/'))
        return std::nullopt;
    const std::string path = standardizedPath(absolutePath);
    const std::string base = absoluteRoot(root);
    if (base == "/")
        return path.substr(1);
    // "/a/proj" is no prefix of "/a/project2/x": the root must end where a component ends.
    if (!path.starts_with(base))
        return std::nullopt;
    if (path.size() == base.size())
        return std::string();
    if (path[base.size()] != '/')
        return std::nullopt;
    return path.substr(base.size() + 1);
}

bool FileTreeSnapshot::isUnsupportedName(std::string_view name)
{
    return name.find('\\') != std::string_view::npos || !utf8::isValid(name);
}

bool FileTreeSnapshot::containsHiddenComponent(std::string_view relativePath)
{
    std::size_t start = 0;
    while (start < relativePath.size()) {
        if (relativePath[start] == '.')
            return true;
        const std::size_t slash = relativePath.find('/', start);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return false;
}

namespace {

// Hashes the files a walk finds on a few worker threads while the walk goes on. Files are handed over in groups of
// one folder, each group holding its own copy of the folder's descriptor (so the walk may close and reuse its own),
// and at most a bounded number of groups wait: the descriptors held stay few whatever the size of the tree. Each
// file is opened below its folder's descriptor without following a link, exactly as when the walk hashes it.
unsigned scanThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores / 2, 1u, 4u);
}

class ParallelHashing
{
public:
    explicit ParallelHashing(unsigned threads)
    {
        try {
            for (unsigned i = 0; i < threads; ++i)
                workers_.emplace_back([this] { run(); });
        } catch (const std::system_error &) {
            // Fewer threads than asked (none at all: the walk hashes each file itself).
        }
    }
    ParallelHashing(const ParallelHashing &) = delete;
    ParallelHashing &operator=(const ParallelHashing &) = delete;
    ~ParallelHashing() { finish(); }

    // A regular file the walk found in the folder open at `dirFd`; `relativePath` is the folder's path ("" or
    // ending in "/") followed by `name`.
    void add(int dirFd, const std::string &name, std::string relativePath, const struct stat &info)
    {
        const std::string_view prefix = std::string_view(relativePath).substr(0, relativePath.size() - name.size());
        if (workers_.empty()) {
            FileMetadata metadata = metadataAt(dirFd, name.c_str(), relativePath, info);
            done_.push_back(std::move(metadata));
            return;
        }
        // Within one folder's listing the walk's descriptor for it stays the same; a new prefix is another folder.
        if (!group_.entries.empty() && (group_.prefix != prefix || group_.entries.size() == groupSize))
            submit();
        if (!group_.directory) {
            auto copy = std::make_shared<FileDescriptor>(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
            if (!*copy) {
                // Out of descriptors: this one file is hashed through the walk's own.
                FileMetadata metadata = metadataAt(dirFd, name.c_str(), relativePath, info);
                std::lock_guard lock(mutex_);
                done_.push_back(std::move(metadata));
                return;
            }
            group_.directory = std::move(copy);
            group_.prefix = prefix;
        }
        group_.entries.push_back({name, std::move(relativePath), info});
    }

    // Waits for every file handed over; gives their metadata, in no particular order.
    std::vector<FileMetadata> finish()
    {
        if (!group_.entries.empty())
            submit();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        workerWake_.notify_all();
        for (std::thread &worker : workers_)
            worker.join();
        workers_.clear();
        return std::move(done_);
    }

private:
    static constexpr std::size_t groupSize = 64;
    static constexpr std::size_t maxWaiting = 32;
    struct Entry {
        std::string name;
        std::string relativePath;
        struct stat info;
    };
    struct Group {
        std::shared_ptr<FileDescriptor> directory;
        std::string prefix;
        std::vector<Entry> entries;
    };

    void submit()
    {
        std::unique_lock lock(mutex_);
        while (waiting_.size() >= maxWaiting)
            walkWake_.wait(lock);
        waiting_.push_back(std::move(group_));
        lock.unlock();
        workerWake_.notify_one();
        group_ = Group();
    }

    void run()
    {
        std::vector<FileMetadata> hashed;
        for (;;) {
            Group group;
            {
                std::unique_lock lock(mutex_);
                while (waiting_.empty() && !closed_)
                    workerWake_.wait(lock);
                if (waiting_.empty())
                    break;
                group = std::move(waiting_.front());
                waiting_.pop_front();
            }
            walkWake_.notify_one();
            for (Entry &entry : group.entries)
                hashed.push_back(
                    metadataAt(group.directory->get(), entry.name.c_str(), entry.relativePath, entry.info));
        }
        std::lock_guard lock(mutex_);
        for (FileMetadata &metadata : hashed)
            done_.push_back(std::move(metadata));
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable workerWake_, walkWake_;
    std::deque<Group> waiting_;
    bool closed_ = false;
    Group group_;
    std::vector<FileMetadata> done_;
};

FileTreeSnapshot scanNoting(const std::filesystem::path &root, const SyncIgnore &ignore,
                            std::vector<std::string> *unreadable)
{
    FileTreeSnapshot snapshot;
    // The root itself may be a link to the user's folder; only what lies below it is walked without following.
    FileDescriptor rootFd(::open(absoluteRoot(root).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!rootFd) {
        if (unreadable && failureKind(errno) == Probe::Kind::unknown)
            unreadable->push_back(std::string());
        return snapshot;
    }
    // Hashing is most of a scan's work and each file is hashed on its own: a few threads share it. The walk, one
    // listing and one look per item, stays on this thread.
    ParallelHashing hashing(scanThreads());
    std::vector<FileMetadata> unsupported;
    std::vector<std::pair<std::string, FileTreeSnapshot::FileIdentity>> links;
    walk(
        rootFd.get(), std::string(), ignore,
        [&](int dirFd, const std::string &name, std::string relativePath, const struct stat &info) {
            if (hasOtherNames(info))
                links.emplace_back(relativePath, identityOf(info));
            hashing.add(dirFd, name, std::move(relativePath), info);
        },
        unreadable, &unsupported);
    for (FileMetadata &metadata : hashing.finish()) {
        std::string key = metadata.relativePath;
        snapshot.files.insert_or_assign(std::move(key), std::move(metadata));
    }
    for (FileMetadata &metadata : unsupported) {
        std::string key = metadata.relativePath;
        snapshot.unsupportedNames.insert_or_assign(std::move(key), std::move(metadata));
    }
    for (auto &[key, identity] : links)
        addLink(snapshot, std::move(key), identity);
    return snapshot;
}

} // namespace

FileTreeSnapshot::Counts FileTreeSnapshot::count(const std::filesystem::path &root, const SyncIgnore &ignore,
                                                 const std::function<bool()> &shouldStop, std::int64_t sizeLimit)
{
    Counts counts;
    FileDescriptor rootFd(::open(absoluteRoot(root).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!rootFd)
        return counts;
    // Once asked to stop, every folder of the walk stops, whatever the question would say next.
    bool stopped = false;
    const std::function<bool()> stop = [&] { return stopped || (stopped = shouldStop && shouldStop()); };
    std::vector<FileMetadata> unsupported;
    counts.listed = walk(
        rootFd.get(), std::string(), ignore,
        [&](int, const std::string &, std::string relativePath, const struct stat &info) {
            const auto size = static_cast<std::int64_t>(info.st_size);
            counts.fileCount += 1;
            counts.totalSize += size;
            if (size > sizeLimit)
                counts.larger.emplace(std::move(relativePath), size);
        },
        nullptr, &unsupported, &stop);
    for (const FileMetadata &metadata : unsupported)
        counts.unsupported.push_back(metadata.isDirectory ? metadata.relativePath + '/' : metadata.relativePath);
    std::sort(counts.unsupported.begin(), counts.unsupported.end());
    return counts;
}

FileTreeSnapshot FileTreeSnapshot::scan(const std::filesystem::path &root, const SyncIgnore &ignore)
{
    return scanNoting(root, ignore, nullptr);
}

FileTreeSnapshot FileTreeSnapshot::scan(const std::filesystem::path &root, const SyncIgnore &ignore,
                                        std::vector<std::string> &unreadable)
{
    return scanNoting(root, ignore, &unreadable);
}

void FileTreeSnapshot::keepEntriesBelow(const FileTreeSnapshot &older, const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders) {
        for (auto it = older.files.lower_bound(folder); it != older.files.end() && it->first.starts_with(folder);
             ++it) {
            files.insert(*it);
            if (const auto link = older.linkedFiles.find(it->first); link != older.linkedFiles.end())
                addLink(*this, link->first, link->second);
        }
        for (auto it = older.unsupportedNames.lower_bound(folder);
             it != older.unsupportedNames.end() && it->first.starts_with(folder); ++it)
            unsupportedNames.insert(*it);
    }
}

FileTreeSnapshot::Diff FileTreeSnapshot::update(std::span<const std::string> absolutePaths,
                                                const std::filesystem::path &root, const SyncIgnore &ignore,
                                                const std::unordered_map<std::string, std::string> *knownHashes)
{
    std::vector<std::string> otherNames;
    Diff diff = apply(examine(absolutePaths, root, ignore, knownHashes), nullptr, &otherNames);
    // Each round reads only names whose content differs from what was just read under another: it ends once the
    // names agree (a name read again that changed meanwhile is at most another round per change).
    const std::string base = absoluteRoot(root);
    while (!otherNames.empty()) {
        std::vector<std::string> paths;
        for (const std::string &key : otherNames)
            paths.push_back(base + '/' + key);
        otherNames.clear();
        Diff more = apply(examine(paths, root, ignore), nullptr, &otherNames);
        diff.added.insert(diff.added.end(), more.added.begin(), more.added.end());
        diff.modified.insert(diff.modified.end(), more.modified.begin(), more.modified.end());
        diff.deleted.insert(diff.deleted.end(), more.deleted.begin(), more.deleted.end());
    }
    return diff;
}

FileTreeSnapshot::Examined FileTreeSnapshot::examine(std::span<const std::string> absolutePaths,
                                                     const std::filesystem::path &root, const SyncIgnore &ignore,
                                                     const std::unordered_map<std::string, std::string> *knownHashes)
{
    using Item = Examined::Item;
    Examined examined;
    examined.items.reserve(absolutePaths.size());
    FileDescriptor rootFd(::open(absoluteRoot(root).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    const Probe::Kind withoutRoot = rootFd ? Probe::Kind::none : failureKind(errno);

    for (const std::string &absolutePath : absolutePaths) {
        auto relative = relativePath(absolutePath, root);
        if (!relative || relative->empty() || containsHiddenComponent(*relative))
            continue;
        // Below an unsupported name nothing is synced: the change is one to the entry of that name.
        const std::size_t unsupportedEnd = unsupportedComponentEnd(*relative);
        const bool unsupported = unsupportedEnd != std::string::npos;
        if (unsupported)
            relative->resize(unsupportedEnd);
        Item item{.kind = Item::Kind::gone,
                  .key = std::move(*relative),
                  .file = {},
                  .found = {},
                  .unreadable = {},
                  .foundUnsupported = {},
                  .links = {}};
        const std::string &key = item.key;
        Probe probed =
            rootFd ? probe(rootFd.get(), key) : Probe{.kind = withoutRoot, .info = {}, .parent = {}, .name = {}};
        // What cannot be looked at now is left as it is: a failed look must not become a deletion on every peer.
        if (probed.kind == Probe::Kind::unknown)
            continue;
        const bool isDirectory = probed.kind == Probe::Kind::directory;

        if (ignore.isIgnored(key, isDirectory) || (isDirectory && insideIgnoredDirectory(key, ignore)) ||
            probed.kind == Probe::Kind::none || probed.kind == Probe::Kind::other) {
            // Links, devices and sockets are never synced, the same as in a scan.
            item.kind = Item::Kind::gone;
        } else if (unsupported) {
            item.kind = Item::Kind::unsupported;
            item.file = unsupportedEntry(key, probed.info);
        } else if (isDirectory) {
            // Created or moved in: its files are new to us. A file it replaced is gone. Entries below a folder that
            // cannot be read now stay: a failed read must not turn into deletions on every peer.
            item.kind = Item::Kind::folder;
            FileDescriptor dir(::openat(probed.parent.get(), probed.name.c_str(), openDirFlags));
            if (dir)
                walk(
                    dir.get(), key + '/', ignore,
                    [&](int dirFd, const std::string &name, std::string k, const struct stat &info) {
                        if (hasOtherNames(info))
                            item.links.emplace_back(k, identityOf(info));
                        item.found.push_back(metadataAt(dirFd, name.c_str(), k, info));
                    },
                    &item.unreadable, &item.foundUnsupported);
            else
                item.unreadable.push_back(key + '/');
            std::sort(item.found.begin(), item.found.end(),
                      [](const FileMetadata &a, const FileMetadata &b) { return a.relativePath < b.relativePath; });
        } else {
            item.kind = Item::Kind::file;
            if (hasOtherNames(probed.info))
                item.links.emplace_back(key, identityOf(probed.info));
            const std::string *known = nullptr;
            if (knownHashes) {
                if (const auto it = knownHashes->find(absolutePath); it != knownHashes->end())
                    known = &it->second;
            }
            if (known)
                item.file = FileMetadata{key, *known, static_cast<std::int64_t>(probed.info.st_size),
                                         modificationTime(probed.info), false};
            else
                item.file = metadataAt(probed.parent.get(), probed.name.c_str(), key, probed.info);
        }
        examined.items.push_back(std::move(item));
    }
    return examined;
}

FileTreeSnapshot::Diff FileTreeSnapshot::apply(Examined examined, std::int64_t *bytesChange,
                                               std::vector<std::string> *otherNames)
{
    using Item = Examined::Item;
    Diff diff;
    std::int64_t bytes = 0;
    const auto store = [&](std::string key, FileMetadata metadata) {
        bytes += metadata.size;
        forgetLink(*this, key);
        const auto it = files.lower_bound(key);
        if (it == files.end() || it->first != key) {
            diff.added.push_back(metadata);
            files.emplace_hint(it, std::move(key), std::move(metadata));
            return;
        }
        bytes -= it->second.size;
        if (it->second.contentHash != metadata.contentHash)
            diff.modified.push_back(metadata);
        it->second = std::move(metadata);
    };
    const auto removeEntry = [&](const std::string &key) {
        const auto it = files.find(key);
        if (it == files.end())
            return;
        bytes -= it->second.size;
        forgetLink(*this, key);
        files.erase(it);
        diff.deleted.push_back(key);
    };
    // Removes the entries under "key/" except those `keep` holds (sorted by path) and those below a folder that could
    // not be read. A directory that is gone or replaced takes its files with it.
    const auto removeBelow = [&](const std::string &key, const std::vector<FileMetadata> &keep,
                                 const std::vector<std::string> &unreadable) {
        const std::string prefix = key + '/';
        const auto kept = [&](const std::string &path) {
            const auto at =
                std::lower_bound(keep.begin(), keep.end(), path,
                                 [](const FileMetadata &a, const std::string &b) { return a.relativePath < b; });
            return at != keep.end() && at->relativePath == path;
        };
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) {
            const auto below = [&](const std::string &folder) { return it->first.starts_with(folder); };
            if (kept(it->first) || std::any_of(unreadable.begin(), unreadable.end(), below)) {
                ++it;
                continue;
            }
            bytes -= it->second.size;
            diff.deleted.push_back(it->first);
            forgetLink(*this, it->first);
            it = files.erase(it);
        }
    };

    // The unsupported names at `key` and below it go, except those below a folder that could not be read.
    const auto forgetUnsupported = [&](const std::string &key, const std::vector<std::string> &unreadable) {
        unsupportedNames.erase(key);
        const std::string prefix = key + '/';
        for (auto it = unsupportedNames.lower_bound(prefix);
             it != unsupportedNames.end() && it->first.starts_with(prefix);) {
            const auto below = [&](const std::string &folder) { return it->first.starts_with(folder); };
            if (std::any_of(unreadable.begin(), unreadable.end(), below))
                ++it;
            else
                it = unsupportedNames.erase(it);
        }
    };

    for (Item &item : examined.items) {
        switch (item.kind) {
        case Item::Kind::gone:
            removeEntry(item.key);
            removeBelow(item.key, {}, {});
            forgetUnsupported(item.key, {});
            break;
        case Item::Kind::folder:
            removeEntry(item.key);
            removeBelow(item.key, item.found, item.unreadable);
            for (FileMetadata &metadata : item.found) {
                std::string key = metadata.relativePath;
                store(std::move(key), std::move(metadata));
            }
            forgetUnsupported(item.key, item.unreadable);
            for (FileMetadata &metadata : item.foundUnsupported) {
                std::string key = metadata.relativePath;
                unsupportedNames.insert_or_assign(std::move(key), std::move(metadata));
            }
            break;
        case Item::Kind::file:
            removeBelow(item.key, {}, {});
            forgetUnsupported(item.key, {});
            store(std::move(item.key), std::move(item.file));
            break;
        case Item::Kind::unsupported:
            // Entries of the name's bytes are never in `files`, nor anything below it.
            forgetUnsupported(item.key, {});
            unsupportedNames.insert_or_assign(std::move(item.key), std::move(item.file));
            break;
        }
        for (auto &[key, identity] : item.links)
            addLink(*this, std::move(key), identity);
    }
    // A file written through one of its names changed under the others as well; those that still hold another
    // content are to be read again. Only files with several names cost anything here.
    if (otherNames && !linkedFiles.empty()) {
        std::set<std::string> others;
        for (const FileMetadata &changed : diff.modified) {
            const auto link = linkedFiles.find(changed.relativePath);
            if (link == linkedFiles.end())
                continue;
            const auto [first, last] = linkedNames.equal_range(link->second);
            for (auto name = first; name != last; ++name) {
                const auto other = files.find(name->second);
                if (other != files.end() && other->second.contentHash != changed.contentHash)
                    others.insert(name->second);
            }
        }
        otherNames->assign(others.begin(), others.end());
    }
    if (bytesChange)
        *bytesChange = bytes;
    return diff;
}

FileTreeSnapshot::Diff FileTreeSnapshot::diff(const FileTreeSnapshot &older, const FileTreeSnapshot &newer)
{
    Diff diff;
    for (const auto &[key, entry] : newer.files) {
        const auto it = older.files.find(key);
        if (it == older.files.end())
            diff.added.push_back(entry);
        else if (it->second.contentHash != entry.contentHash)
            diff.modified.push_back(entry);
    }
    for (const auto &[key, entry] : older.files)
        if (!newer.files.contains(key))
            diff.deleted.push_back(key);
    return diff;
}

std::int64_t FileTreeSnapshot::fileCount() const
{
    std::int64_t count = 0;
    for (const auto &[key, entry] : files)
        count += entry.isDirectory ? 0 : 1;
    return count;
}

std::int64_t FileTreeSnapshot::totalSize() const
{
    std::int64_t total = 0;
    for (const auto &[key, entry] : files)
        total += entry.size;
    return total;
}

} // namespace velkari
