// Test support: what the code under test writes to standard output (the notices of a window that
// shows no boxes), caught in a temporary file while the object lives.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace testsupport {

class StdoutCapture
{
public:
    StdoutCapture()
    {
        file.open();
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        ::dup2(file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written so far.
    QString text()
    {
        std::fflush(stdout);
        file.seek(0);
        return QString::fromLocal8Bit(file.readAll());
    }
    QStringList lines() { return text().split('\n', Qt::SkipEmptyParts); }

    // Standard output goes back where it went before; text() still reads what was caught.
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        saved = -1;
    }

private:
    QTemporaryFile file;
    int saved = -1;
};

} // namespace testsupport
