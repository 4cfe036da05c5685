// Helpers of the window tests: the collected log lines of the program and its workers (and,
// from the form probe, the state in which the window has enabled its measurement pages).
#pragma once

#include "logcapture.h"
#include "windowprobe.h"

#include <QString>
#include <QtGlobal>

namespace windowtest {

// Keeps every message; shows warnings (and with KESTRIX_TEST_VERBOSE everything) as usual.
inline testsupport::MessageLog &log()
{
    using testsupport::MessageLog;
    // Never destroyed: workers may still log while the program ends.
    static MessageLog *instance = new MessageLog(MessageLog::Keep::All,
                                                 qEnvironmentVariableIsSet("KESTRIX_TEST_VERBOSE")
                                                     ? MessageLog::Echo::All
                                                     : MessageLog::Echo::AboveDebug);
    return *instance;
}

// Starts the collection (once, from initTestCase: it lasts to the end of the program).
inline void installLog()
{
    log();
}

inline void clearLog()
{
    log().clear();
}

inline bool logged(const QString &text)
{
    return log().contains(text);
}

} // namespace windowtest
