// Helpers of the window tests: the collected log lines of the program and its workers (and,
// from the form probe, the state in which the window has enabled its measurement pages).
#pragma once

#include "logcapture.h"
#include "windowprobe.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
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

// Waits until `worker` has handled everything queued to it so far.
inline void drain(QObject *worker)
{
    QMetaObject::invokeMethod(
        worker, [] {}, Qt::BlockingQueuedConnection);
}

// A local client connection whose server side the window writes to.
struct Client
{
    QTcpServer server;
    QTcpSocket socket;
    QTcpSocket *peer = nullptr;
    QByteArray received;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!socket.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        peer = server.nextPendingConnection();
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        return peer != nullptr;
    }
};

} // namespace windowtest
