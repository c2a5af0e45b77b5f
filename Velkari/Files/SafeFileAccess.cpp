/*
 * Checks paths chosen by others and reaches files below a root folder through descriptors opened
 * one component at a time with O_NOFOLLOW, so a symbolic link on the way makes the open fail
 * instead of leading elsewhere. checkPath splits a relative path and rejects empty, dot and hidden
 * components. openParent then walks to the folder that holds the last component, making missing
 * folders when asked. Each public function acts relative to that folder's descriptor. Writes go to
 * a randomly named hidden file in the target's folder, and a rename puts it in place.
 */
#include "SafeFileAccess.h"

#include "FileDescriptor.h"

#include <file_tree/FileTreeSnapshot.h>
#include <sync_ignore/SyncIgnore.h>
#include <utf8/Utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velkari::SafeFileAccess {

namespace {

// Must run right after the failing call, before anything else can overwrite errno.
std::error_code lastError()
{
    return {errno, std::generic_category()};
}

using Fd = FileDescriptor;

// Splits on every '/' and keeps empty parts, so callers see them and reject them: "a//b/" gives
// "a", "", "b", "", and "" gives one empty part. The result therefore always holds at least one
// part.
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Any part starting with '.' is refused, so the hidden temporary names from temporaryName can
// never be reached through a checked path.
bool isSafeComponent(const std::string &part)
{
    return !part.empty() && part != "." && part != ".." && part.front() != '.';
}

// Opens the folder that holds the last component, walking down from root without following links. With `create`,
// missing folders are made on the way.
std::error_code openParent(const std::filesystem::path &root, const std::vector<std::string> &parts, bool create,
                           Fd &parent)
{
    // Only root is opened as given (a link there is followed); every component below it is opened
    // with O_NOFOLLOW.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return lastError();
    // Stops before the last part, which each caller opens, stats, creates or renames itself; for a
    // single-part path the parent is root.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!isSafeComponent(parts[i]))
            return std::make_error_code(std::errc::invalid_argument);
        int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A folder made at the same moment by someone else (EEXIST) counts as made; the reopen
        // still refuses a link put there in between.
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
                return lastError();
            fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            return lastError();
        dir = Fd(fd);
    }
    parent = std::move(dir);
    return {};
}

// Lighter than pathProblem: it has no UTF-8, backslash or length check and only guards the walk;
// `parts` is filled even when it fails.
std::error_code checkPath(std::string_view relativePath, std::vector<std::string> &parts)
{
    parts = components(relativePath);
    for (const std::string &part : parts) {
        if (!isSafeComponent(part) || part.find('\0') != std::string::npos)
            return std::make_error_code(std::errc::invalid_argument);
    }
    return {};
}

// Opens an existing item below root for reading, with `flags` added, never through a link.
std::error_code openFile(const std::filesystem::path &root, std::string_view relativePath, int flags, Fd &file)
{
    std::vector<std::string> parts;
    if (auto error = checkPath(relativePath, parts))
        return error;
    Fd parent;
    if (auto error = openParent(root, parts, false, parent))
        return error;
    // Callers add flags here; hashFile passes O_NONBLOCK so that opening a FIFO at the path does
    // not wait for a writer.
    file = Fd(::openat(parent.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
    return file ? std::error_code() : lastError();
}

// Gives ".velkari-" plus 16 hex digits, lowest nibble first, plus ".tmp"; the generator is per
// thread, so no lock is needed.
std::string temporaryName()
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".velkari-";
    uint64_t value = random();
    for (int i = 0; i < 16; ++i, value >>= 4)
        name += hex[value & 15];
    name += ".tmp";
    return name;
}

} // namespace

// The first failing check decides the message: "a/../b" gives "relative component", ".git/x" gives
// "hidden component", "/a" gives "absolute path", and a component over 255 bytes gives "component
// too long".
std::optional<std::string> pathProblem(std::string_view path)
{
    if (path.empty())
        return "empty path";
    if (!utf8::isValid(path))
        return "not valid UTF-8";
    if (path.find('\0') != std::string_view::npos)
        return "contains NUL";
    if (path.find('\\') != std::string_view::npos)
        return "contains a backslash";
    if (path.front() == '/')
        return "absolute path";
    for (const std::string &part : components(path)) {
        if (part.empty())
            return "empty component";
        if (part == "." || part == "..")
            return "relative component";
        if (part.front() == '.')
            return "hidden component";
        if (part.size() > 255)
            return "component too long";
    }
    return std::nullopt;
}

// Every prefix is asked about, so a file under an ignored folder is refused even when the file's
// own name matches no rule. For "build/out/a.txt" it asks about "build" and "build/out" with the
// second argument true, then about the full key with false.
std::optional<std::string> keyProblem(std::string_view key, const SyncIgnore &ignore)
{
    if (std::optional<std::string> problem = pathProblem(key))
        return problem;
    const std::vector<std::string> parts = components(key);
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string &part = parts[i];
        if (!prefix.empty())
            prefix += '/';
        prefix += part;
        const bool isLast = i + 1 == parts.size();
        if (ignore.isIgnored(prefix, !isLast))
            return "ignored by the folder's rules";
    }
    return std::nullopt;
}

std::error_code readFile(const std::filesystem::path &root, std::string_view relativePath, std::string &bytes,
                         std::uint64_t maxBytes)
{
    Fd file;
    if (auto error = openFile(root, relativePath, 0, file))
        return error;
    struct stat info {
    };
    if (::fstat(file.get(), &info) != 0)
        return lastError();
    if (!S_ISREG(info.st_mode))
        return std::make_error_code(std::errc::invalid_argument);
    // Cleared before the size check, so a refused or failed read leaves `bytes` empty rather than
    // holding old content.
    bytes.clear();
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes)
        return std::make_error_code(std::errc::file_too_large);
    // Read straight into the result (a caller that reuses it reads without allocating); the one byte more shows a
    // file that grew since fstat without another call.
    bytes.resize(static_cast<size_t>(info.st_size) + 1);
    size_t have = 0;
    for (;;) {
        if (have == bytes.size())
            bytes.resize(std::max<size_t>(have * 2, 65536));
        const ssize_t n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            bytes.clear();
            return lastError();
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
        // Still being written to: what was read is not the whole file either.
        if (have > maxBytes) {
            bytes.clear();
            return std::make_error_code(std::errc::file_too_large);
        }
    }
    bytes.resize(have);
    return {};
}

std::error_code hashFile(const std::filesystem::path &root, std::string_view relativePath, std::string &hash)
{
    Fd file;
    if (auto error = openFile(root, relativePath, O_NONBLOCK, file))
        return error;
    std::error_code error;
    std::optional<std::string> digest = FileTreeSnapshot::hashOpenFile(file.get(), error);
    // A failure that leaves `error` unset is still reported, as io_error.
    if (!digest)
        return error ? error : std::make_error_code(std::errc::io_error);
    hash = std::move(*digest);
    return {};
}

// Stats each component without following links. ENOENT gives missing with no error, while other
// stat or open failures set `error`. For "a/b/c": if "a" is a link the result is belowLink, and if
// "a" is a file it is belowFile.
ItemKind itemKind(const std::filesystem::path &root, std::string_view relativePath, std::error_code &error)
{
    error.clear();
    std::vector<std::string> parts;
    if ((error = checkPath(relativePath, parts)))
        return ItemKind::missing;
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        error = lastError();
        return ItemKind::missing;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        struct stat info {
        };
        if (::fstatat(dir.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                error = lastError();
            return ItemKind::missing;
        }
        const bool isLast = i + 1 == parts.size();
        if (S_ISLNK(info.st_mode))
            return isLast ? ItemKind::link : ItemKind::belowLink;
        if (isLast)
            return S_ISREG(info.st_mode)   ? ItemKind::regularFile
                   : S_ISDIR(info.st_mode) ? ItemKind::folder
                                           : ItemKind::other;
        if (!S_ISDIR(info.st_mode))
            return ItemKind::belowFile;
        Fd child(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
            error = lastError();
            return ItemKind::missing;
        }
        dir = std::move(child);
    }
    // Not reached: there is always at least one part, and the last one returns inside the loop.
    return ItemKind::missing;
}

std::error_code writeFileAtomically(const std::filesystem::path &root, std::string_view relativePath,
                                    std::string_view bytes)
{
    bool refused = false;
    // An empty mayReplace takes the plain fstatat branch below, so whatever is at the target is
    // replaced unless it is a folder.
    return writeFileAtomically(root, relativePath, bytes, {}, refused);
}

std::error_code writeFileAtomically(const std::filesystem::path &root, std::string_view relativePath,
                                    std::string_view bytes,
                                    const std::function<bool(const std::string &hash)> &mayReplace, bool &refused)
{
    refused = false;
    std::vector<std::string> parts;
    if (auto error = checkPath(relativePath, parts))
        return error;
    Fd parent;
    // Missing folders are made before the temporary file, and they stay even when the write later
    // fails.
    if (auto error = openParent(root, parts, true, parent))
        return error;

    const std::string temp = temporaryName();
    // O_EXCL makes a name clash fail instead of writing into an existing file.
    Fd file(::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file)
        return lastError();
    // Closes and removes the temporary file. Every failure after it was created ends here or
    // unlinks it directly, so no hidden file is left behind.
    auto fail = [&](std::error_code error) {
        file.reset();
        ::unlinkat(parent.get(), temp.c_str(), 0);
        return error;
    };
    size_t written = 0;
    // Retries short writes and EINTR until every byte is written.
    while (written < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(lastError());
        }
        written += static_cast<size_t>(n);
    }

    // What is at the path is looked at once the new content is ready, right before it takes the path's place: a
    // version saved meanwhile is not replaced unless it may be.
    struct stat existing {
    };
    bool replacesFile = false;
    if (mayReplace) {
        // Opened without following a link and without waiting on a FIFO; anything but a missing target or a
        // regular file of accepted content is refused.
        Fd current(::openat(parent.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (current) {
            std::error_code error;
            std::optional<std::string> hash;
            if (::fstat(current.get(), &existing) == 0 && S_ISREG(existing.st_mode))
                hash = FileTreeSnapshot::hashOpenFile(current.get(), error);
            // A folder, FIFO or device gets no hash and is refused. Like a hash that mayReplace
            // turns down, it returns an empty error code with `refused` set.
            if (!hash || !mayReplace(*hash)) {
                refused = true;
                return fail({});
            }
            replacesFile = true;
        } else if (errno != ENOENT) {
            refused = true;
            return fail({});
        }
    } else if (::fstatat(parent.get(), parts.back().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // Without mayReplace, a link or special file at the target is simply replaced by the
        // rename, without keeping its mode.
        if (S_ISDIR(existing.st_mode))
            return fail(std::make_error_code(std::errc::is_a_directory));
        replacesFile = S_ISREG(existing.st_mode);
    }
    // The file replaced keeps its permissions.
    if (replacesFile && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        return fail(lastError());
    // release() hands the descriptor over so it is not closed twice. The close result is checked
    // because a write error may first show up there.
    if (::close(file.release()) != 0) {
        const std::error_code error = lastError();
        ::unlinkat(parent.get(), temp.c_str(), 0);
        return error;
    }
    // Both names are in the same folder, so the rename replaces the target in one step; a reader
    // sees the old or the new content, never a mix.
    if (::renameat(parent.get(), temp.c_str(), parent.get(), parts.back().c_str()) != 0) {
        const std::error_code error = lastError();
        ::unlinkat(parent.get(), temp.c_str(), 0);
        return error;
    }
    return {};
}

std::error_code moveFile(const std::filesystem::path &root, std::string_view fromPath, std::string_view toPath)
{
    std::vector<std::string> from;
    std::vector<std::string> to;
    if (auto error = checkPath(fromPath, from))
        return error;
    if (auto error = checkPath(toPath, to))
        return error;
    Fd fromParent;
    if (auto error = openParent(root, from, false, fromParent))
        return error;
    struct stat info {
    };
    // The source is stat'ed without following a link, so a link, folder or FIFO is refused with
    // invalid_argument.
    if (::fstatat(fromParent.get(), from.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    if (!S_ISREG(info.st_mode))
        return std::make_error_code(std::errc::invalid_argument);
    Fd toParent;
    if (auto error = openParent(root, to, true, toParent))
        return error;
    // RENAME_NOREPLACE makes an existing target fail with EEXIST; renameat2 and this flag are
    // Linux calls.
    if (::renameat2(fromParent.get(), from.back().c_str(), toParent.get(), to.back().c_str(), RENAME_NOREPLACE) != 0)
        return lastError();
    return {};
}

void removeEmptyFolders(const std::filesystem::path &root, std::string_view relativePath)
{
    std::vector<std::string> parts;
    // An unsafe path removes nothing.
    if (checkPath(relativePath, parts))
        return;
    // parts[0..n-2] are the folders; each round opens the parent of the deepest remaining one and removes it.
    while (parts.size() >= 2) {
        parts.pop_back();
        Fd parent;
        // For "a/b/c.txt", the first round opens "a" and removes "b", and the second opens root
        // and removes "a". The loop ends at one part, so root is never removed.
        if (openParent(root, parts, false, parent))
            return;
        // Fails on a folder that holds anything (ENOTEMPTY) and on a link (ENOTDIR): both end the walk.
        if (::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR) != 0)
            return;
    }
}

} // namespace velkari::SafeFileAccess
