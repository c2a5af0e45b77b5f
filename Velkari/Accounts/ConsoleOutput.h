#pragma once

#include <QString>

#include <cstdio>

namespace velkari {

// One line on standard output, flushed at once so that lines from several components keep their order.
inline void writeOutputLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace velkari
