// Helpers of the device-link tests: a capture of the Qt debug stream, a single board brought up
// in the test thread, and the board's wire writes from its command log.
#pragma once

#include "simtest.h"
#include "usb.h"

#include <QList>
#include <QMutex>
#include <QPair>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <memory>

namespace usbtest {

using Writes = QList<QPair<int, quint32>>;

// Collects every Qt message while it lives (from any thread).
class MessageLog
{
public:
    MessageLog();
    ~MessageLog();
    QStringList lines() const;
    bool contains(const QString &text) const; // some line contains the text
    int count(const QString &text) const;

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg);
    QtMessageHandler previous_ = nullptr;
};

// A scanning run of x by y elements and `frames` frames at a dwell of `dwellUs` µs.
USB::counting_config scanConfig(int x, int y, int frames, double dwellUs);

// Changed wire-in values a board received since `mark`, in delivery order.
Writes writesSince(const std::string &board, size_t mark);
size_t logMark(const std::string &board);

// One board's device link in the test thread, brought up on its own (the partner is counted as
// ready), with spies on its signals.
struct Board
{
    explicit Board(bool master);
    ~Board();
    // Brings the board up; false when initComplete did not report success.
    bool open();

    std::atomic<int> ready{1};
    std::unique_ptr<USB> usb;
    QSignalSpy initComplete;
    QSignalSpy allowVDD;
    QSignalSpy connectionLost;
    QSignalSpy errorIntensity;
    QSignalSpy resultSpeed;
    QSignalSpy resultTemperatures;
    QSignalSpy resultDebug;
    QSignalSpy resultRunningFreqs;
    QSignalSpy resultMask;
    QSignalSpy resultGate;
    QSignalSpy progress;
    std::string name;
};

} // namespace usbtest
