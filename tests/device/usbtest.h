// Helpers of the device-link tests: a capture of the Qt debug stream, a single board brought up
// in the test thread, and the board's wire writes from its command log.
#pragma once

#include "logcapture.h"
#include "records.h"
#include "simtest.h"
#include "usb.h"

#include <QList>
#include <QPair>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <memory>

namespace usbtest {

using Writes = QList<QPair<int, quint32>>;

// Collects every Qt message while it lives (from any thread).
using MessageLog = testsupport::MessageLog;

// A scanning run of x by y elements and `frames` frames at a dwell of `dwellUs` µs (the name
// some tests still use for records::scan).
inline USB::counting_config scanConfig(int x, int y, int frames, double dwellUs)
{
    return records::scan(x, y, frames, dwellUs);
}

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
