// Helpers of the window tests: the collected log lines of the program and its workers (and,
// from the form probe, the state in which the window has enabled its measurement pages).
#pragma once

#include "windowprobe.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace windowtest {

struct Log
{
    QMutex mutex; // the workers log from their threads
    QStringList lines;
    QtMessageHandler previous = nullptr;
};

inline Log &log()
{
    static Log instance;
    return instance;
}

// Keeps every message; shows warnings (and with KESTRIX_TEST_VERBOSE everything) as usual.
inline void collect(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    {
        QMutexLocker lock(&log().mutex);
        log().lines << msg;
    }
    static const bool verbose = qEnvironmentVariableIsSet("KESTRIX_TEST_VERBOSE");
    if ((verbose || type != QtDebugMsg) && log().previous)
        log().previous(type, ctx, msg);
}

inline void installLog() { log().previous = qInstallMessageHandler(collect); }

inline void clearLog()
{
    QMutexLocker lock(&log().mutex);
    log().lines.clear();
}

inline bool logged(const QString &text)
{
    QMutexLocker lock(&log().mutex);
    return log().lines.join('\n').contains(text);
}

} // namespace windowtest
