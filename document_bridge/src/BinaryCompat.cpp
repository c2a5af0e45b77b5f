#include "document_bridge/SyncDocument.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace velkari::BinaryCompat {

namespace {

[[noreturn]] void throwErrno(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

// The bytes go to a temporary file beside the target that replaces it only once complete, so a failed write
// (full disk, killed process) never leaves a truncated update where a good one was.
void writeFile(const std::string &path, std::span<const uint8_t> bytes)
{
    // open() rather than mkstemp() so the new file gets the usual permissions under the process's umask.
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        throwErrno("cannot write " + path);
    auto discard = [&] { ::unlink(temporary.c_str()); };
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            discard();
            throw std::system_error(error, std::generic_category(), "cannot write " + path);
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0) {
        const int error = errno;
        discard();
        throw std::system_error(error, std::generic_category(), "cannot write " + path);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        discard();
        throw std::system_error(error, std::generic_category(), "cannot write " + path);
    }
}

std::vector<uint8_t> readFile(const std::string &path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno("cannot open " + path);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("cannot read " + path);
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

} // namespace velkari::BinaryCompat
