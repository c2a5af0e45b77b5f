#pragma once

#include <QHashFunctions>
#include <QString>

#include <exception>

namespace velkari {

// The project manager's own failure: it was asked to touch the store before the shell wired one in.
class ProjectManagerError : public std::exception
{
public:
    enum Code { noContext };

    explicit ProjectManagerError(Code code = noContext) : code_(code) {}

    Code code() const { return code_; }
    QString description() const;
    const char *what() const noexcept override;

    friend bool operator==(const ProjectManagerError &a, const ProjectManagerError &b) { return a.code_ == b.code_; }
    friend size_t qHash(const ProjectManagerError &error, size_t seed = 0) { return qHash(int(error.code_), seed); }

private:
    Code code_;
};

// A file-system failure (errno) on one path, passed through to the caller unchanged.
class FileSystemError : public std::exception
{
public:
    FileSystemError(int code, const QString &path, const QString &message = QString());

    int code() const { return code_; }
    QString path() const { return path_; }
    QString description() const { return description_; }
    const char *what() const noexcept override { return what_.constData(); }

private:
    int code_;
    QString path_;
    QString description_;
    QByteArray what_;
};

// The persistent store could not be opened, read or written.
class StoreError : public std::exception
{
public:
    explicit StoreError(const QString &message);

    QString description() const { return message_; }
    const char *what() const noexcept override { return what_.constData(); }

private:
    QString message_;
    QByteArray what_;
};

} // namespace velkari
