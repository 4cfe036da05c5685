// A capture of the Qt message stream for the tests: the lines the program and its workers write
// (from any thread), while the capture lives.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testsupport {

// Collects messages from the moment it is made until it is destroyed. Captures nest: a message
// goes to the newest capture alive, so a helper may silence its own chatter without taking the
// test's lines away.
class MessageLog
{
public:
    // Which messages go into the lines.
    enum class Keep { All, Debug, Warning, Nothing };
    // Which messages also go on to the handler that was installed before (the test's output).
    enum class Echo { Nothing, AboveDebug, All };

    explicit MessageLog(Keep keep = Keep::All, Echo echo = Echo::Nothing);
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList lines() const;
    QStringList linesStartingWith(const QString &prefix) const;
    bool contains(const QString &text) const; // some line contains the text
    int count(const QString &text) const;     // lines that contain the text
    void clear();
    // Runs the event loop until some line contains the text; false after `timeoutMs`.
    bool waitFor(const QString &text, int timeoutMs = 5000) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg);

    const Keep keep_;
    const Echo echo_;
    MessageLog *outer_ = nullptr; // the capture that was newest before this one
    QStringList lines_;           // guarded by the capture mutex
};

} // namespace testsupport
