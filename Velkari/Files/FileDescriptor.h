#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace velkari {

// An open file descriptor, closed when it goes.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Closes the file and gives the error closing it met (a write the file system could not keep), or 0.
    int close()
    {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        const int error = result == 0 ? 0 : errno;
        fd_ = -1;
        return error;
    }

private:
    int fd_;
};

} // namespace velkari
