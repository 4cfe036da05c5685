/*
 * Routes Qt's messages to the newest of a stack of captures, linked through outer_ from g_newest.
 * The first capture installs the static handler, and the last one to go puts the earlier handler
 * back. One mutex guards the stack and the stored lines, as messages can arrive from other
 * threads.
 */
#include "logcapture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTest>

namespace testsupport {

namespace {

// The workers log from their threads while a test makes and drops captures in its own.
QMutex g_mutex;
MessageLog *g_newest = nullptr;
QtMessageHandler g_previous = nullptr; // the handler before the first capture

bool wanted(MessageLog::Keep keep, QtMsgType type)
{
    switch (keep) {
    case MessageLog::Keep::All:
        return true;
    case MessageLog::Keep::Debug:
        return type == QtDebugMsg;
    case MessageLog::Keep::Warning:
        return type == QtWarningMsg;
    case MessageLog::Keep::Nothing:
        return false;
    }
    return false;
}

bool echoed(MessageLog::Echo echo, QtMsgType type)
{
    return echo == MessageLog::Echo::All
           || (echo == MessageLog::Echo::AboveDebug && type != QtDebugMsg);
}

} // namespace

MessageLog::MessageLog(Keep keep, Echo echo)
    : keep_(keep)
    , echo_(echo)
{
    QMutexLocker lock(&g_mutex);
    outer_ = g_newest;
    g_newest = this;
    // The lock is held across the installation, so a thread that logs at once waits until
    // g_previous is set.
    if (!outer_)
        g_previous = qInstallMessageHandler(&MessageLog::handler);
}

MessageLog::~MessageLog()
{
    QMutexLocker lock(&g_mutex);
    // Captures end in the reverse order of their making (they live in scopes).
    Q_ASSERT(g_newest == this);
    g_newest = outer_;
    if (!outer_)
        qInstallMessageHandler(g_previous);
}

void MessageLog::handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    QtMessageHandler forward = nullptr;
    {
        QMutexLocker lock(&g_mutex);
        MessageLog *log = g_newest;
        if (!log)
            return;
        if (wanted(log->keep_, type))
            log->lines_.append(msg);
        if (echoed(log->echo_, type))
            forward = g_previous;
    }
    // Called with the mutex released, so a slow handler does not hold up other threads that log or
    // read the lines.
    if (forward)
        forward(type, ctx, msg);
}

QStringList MessageLog::lines() const
{
    QMutexLocker lock(&g_mutex);
    return lines_;
}

QStringList MessageLog::linesStartingWith(const QString &prefix) const
{
    QStringList out;
    for (const QString &line : lines())
        if (line.startsWith(prefix))
            out.append(line);
    return out;
}

bool MessageLog::contains(const QString &text) const
{
    return count(text) > 0;
}

int MessageLog::count(const QString &text) const
{
    int n = 0;
    // The loop runs over a copy taken under the lock, so new messages do not disturb it. A line
    // counts once, however often it holds the text.
    for (const QString &line : lines())
        n += line.contains(text);
    return n;
}

void MessageLog::clear()
{
    QMutexLocker lock(&g_mutex);
    lines_.clear();
}

bool MessageLog::waitFor(const QString &text, int timeoutMs) const
{
    // Events are processed between checks, so work queued to the test's thread can still produce
    // the awaited message.
    return QTest::qWaitFor([&] { return contains(text); }, timeoutMs);
}

} // namespace testsupport
