// Lines the program writes to standard output for the user who started it (and for scripts that
// watch it): written in the local 8-bit encoding and flushed at once.
#pragma once

#include <QString>

#include <cstdio>

inline void writeStdoutLine(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
