/*
 * Turns SIGINT and SIGTERM into a Qt quit on Unix; elsewhere the function just reports false. The
 * socket pair and its notifier are set up before the handler is installed, so even an immediate
 * signal finds somewhere to write. That pair is the state the handler and the event loop share.
 */
#include "terminationsignals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QObject>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalSockets[2] = {-1, -1}; // [0] written by the handler, [1] read by the event loop

extern "C" void onTerminationSignal(int signalNumber)
{
    // The signal may land between a failed call and its errno check, and write() can overwrite the
    // value.
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    // Non-blocking: when the loop has not read earlier bytes yet, one more changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

bool quitOnTerminationSignals(QObject *parent)
{
    if (signalSockets[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalSockets) != 0) {
        qDebug() << "Termination signals: no socket pair, errno" << errno;
        return false;
    }
    for (int fd : signalSockets) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto *notifier = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        // Several signals can be waiting; one read takes up to 16 and the last is logged, so 2
        // then 15 prints 15.
        char bytes[16];
        ssize_t n = ::read(signalSockets[1], bytes, sizeof bytes);
        if (n <= 0)
            return;
        qDebug() << "Termination signal" << int(bytes[n - 1]) << "- closing the application";
        QCoreApplication::quit();
    });

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls that can be restarted resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM}) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            qDebug() << "Termination signals: cannot handle signal" << signalNumber;
            return false;
        }
    }
    return true;
}

#else

bool quitOnTerminationSignals(QObject *)
{
    return false; // Windows ends a console program through its own console events
}

#endif
