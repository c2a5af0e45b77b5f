/*
 * Builds the messages of the store's exception types; FileSystemError and StoreError keep their
 * text as UTF-8 bytes so what() can return a pointer owned by the exception.
 */
#include "StoreErrors.h"

#include <cstring>

namespace velkari {

QString ProjectManagerError::description() const
{
    switch (code_) {
    case noContext:
        break;
    }
    return QStringLiteral("Project manager not configured");
}

const char *ProjectManagerError::what() const noexcept
{
    return "Project manager not configured";
}

// An empty message falls back to the system text for the errno code, after the path.
FileSystemError::FileSystemError(int code, const QString &path, const QString &message)
    : code_(code), path_(path), description_(QStringLiteral("%1: %2").arg(
                                    path, message.isEmpty() ? QString::fromLocal8Bit(std::strerror(code)) : message)),
      what_(description_.toUtf8())
{
}

StoreError::StoreError(const QString &message) : message_(message), what_(message.toUtf8()) {}

} // namespace velkari
