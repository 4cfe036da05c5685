// Timestamping on the simulated system: both boards' device links, data handlers and TDC
// handlers and the merger, each in a thread of its own, wired as the program wires them. What
// the window would receive is collected in the test thread.
#pragma once

#include "simtest.h"
#include "tdcengine.h"
#include "usb.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"

#include <QObject>
#include <QTest>
#include <QThread>

#include <array>
#include <atomic>
#include <functional>
#include <string>

namespace timingrig {

constexpr double kPeriodPs = 25000; // 40 MHz laser
constexpr int kBins = 250;
constexpr int kStepPs = 100;

// Both boards unthrottled, laser-synchronous light on every pixel, no emission lines.
inline std::string world(const std::string &master = {}, const std::string &both = {},
                         int lightCps = 20000)
{
    return "[board.master]\nvdd_allowed_delay_ms = 0\nbandwidth_mib_s = 0\n" + both + master
           + "[board.slave]\nbandwidth_mib_s = 0\n" + both + "[bench]\nlight_cps = "
           + std::to_string(lightCps) + "\nlines =\nhot_pixels =\n";
}

inline USB::timing_config record(int mode, double ms)
{
    USB::timing_config c;
    c.tdc_mode = mode;
    c.integration_time = ms;
    c.sync_period_ps = kPeriodPs;
    c.sync_divider = 32;
    c.raw = false;
    return c;
}

inline USB::timing_config histogramRecord(int mode, double ms)
{
    USB::timing_config c = record(mode, ms);
    c.histogram = true;
    c.hist_bins = kBins;
    c.hist_step_ps = kStepPs;
    return c;
}

// The window's side of a run start: one signal, queued to both device links.
class RunStarter : public QObject
{
    Q_OBJECT

signals:
    void start(USB::timing_config conf);
};

// One board's three workers, each in its thread, and what they reported to the test thread.
struct Side
{
    USB *usb = nullptr;
    USBdatahandler *data = nullptr;
    USBtdchandler *tdc = nullptr;
    std::array<QThread, 3> threads;
    std::string name;
    bool master = true;

    int initCount = 0;
    bool initOk = false;
    int clockLost = 0;
    int connectionLost = 0;
    QList<QStringList> dataTimers, calibration, tdcTimers, alignment;
    QList<QStringList> debug; // message-log blocks of the device link and the TDC handler
    QByteArray stream;
    // Timestamps handed to the TDC handler that become raw lines (counted on the data
    // handler's thread).
    std::atomic<qint64> lineEntries{0};
    // While set, a run's end waits on the device link's thread (before it goes on to the data
    // handler) until the flag it points to is set, at most 20 s: a test fixes an order of
    // events so.
    std::atomic<const std::atomic<bool> *> holdRunEndUntil{nullptr};

    int pixels() const
    {
        return simtest::board(name)->engine<ksim::TdcEngine>()->model().pixelCount();
    }
    const ksim::TdcModel &model() const
    {
        return simtest::board(name)->engine<ksim::TdcEngine>()->model();
    }
    void clearResults()
    {
        dataTimers.clear();
        calibration.clear();
        tdcTimers.clear();
        alignment.clear();
        debug.clear();
        stream.clear();
        lineEntries = 0;
        clockLost = 0;
        connectionLost = 0;
    }
};

class System
{
public:
    System(const std::string &ini, const QString &savePath)
    {
        simtest::loadWorld(ini);
        for (int i = 0; i < 2; ++i) {
            Side &s = side[i];
            s.master = i == 0;
            s.name = s.master ? "master" : "slave";
            s.usb = new USB(true, s.master, s.master ? "2231000M01" : "2231000S01", &ready);
            s.data = new USBdatahandler(s.master);
            s.tdc = new USBtdchandler(s.master);
            s.tdc->setSavePath(savePath);
            wire(s);
            s.usb->moveToThread(&s.threads[0]);
            s.data->moveToThread(&s.threads[1]);
            s.tdc->moveToThread(&s.threads[2]);
            QObject::connect(&s.threads[0], &QThread::started, s.usb, &USB::open);
            for (QThread &t : s.threads)
                QObject::connect(&t, &QThread::finished,
                                 [this] { threadsFinished.fetch_add(1); });
        }
        for (Side &s : side) {
            QObject::connect(s.data, &USBdatahandler::resultTimers, merger,
                             &USBdatamerger::processResultTimers);
            QObject::connect(s.tdc, &USBtdchandler::resultTimers, merger,
                             &USBdatamerger::processResultTimers);
        }
        QObject::connect(merger, &USBdatamerger::resultTimers, &context,
                         [this](QStringList items) { joined.append(items); });
        merger->moveToThread(&mergerThread);
        QObject::connect(&mergerThread, &QThread::finished,
                         [this] { threadsFinished.fetch_add(1); });
        // The workers' threads have their event dispatchers (made before `started`) before any
        // device link posts to them; the flag makes that order visible to the thread sanitizer.
        auto count = [this] { workersStarted.fetch_add(1); };
        for (Side &s : side) {
            for (int t : {1, 2}) {
                QObject::connect(&s.threads[size_t(t)], &QThread::started, count);
                s.threads[size_t(t)].start();
            }
        }
        QObject::connect(&mergerThread, &QThread::started, count);
        mergerThread.start();
        workersRunning = QTest::qWaitFor([&] { return workersStarted.load() == 5; }, 10000);
        for (Side &s : side)
            s.threads[0].start();
    }

    // All threads end before any worker is deleted: a TDC handler may still be working through
    // batches of its data handler's last run. The counter of finished threads makes that order
    // visible to the thread sanitizer.
    ~System()
    {
        for (Side &s : side) {
            s.usb->timingRun = false;
            s.holdRunEndUntil = nullptr;
        }
        for (Side &s : side) {
            for (QThread &t : s.threads) {
                t.quit();
                t.wait();
            }
        }
        mergerThread.quit();
        mergerThread.wait();
        while (threadsFinished.load() < 7)
            QThread::yieldCurrentThread();
        for (Side &s : side) {
            delete s.tdc;
            delete s.data;
            delete s.usb;
        }
        delete merger;
    }

    // Waits for both bring-ups (the `count`-th of each board), then powers the sensor (VDD of
    // both halves, VOP above every breakdown) so that the light reaches the pixels.
    bool bringUp(int count = 1)
    {
        if (!workersRunning
            || !QTest::qWaitFor(
                [&] { return side[0].initCount == count && side[1].initCount == count; }, 60000))
            return false;
        powerSensor();
        return side[0].initOk && side[1].initOk;
    }

    // The sensor powered as the window leaves it after a bring-up.
    static void powerSensor()
    {
        ksim::Bench &bench = ksim::World::instance().bench();
        std::lock_guard lock(bench.mutex());
        bench.sensor.vdd = {true, true};
        bench.sensor.vopEnabled = true;
        bench.sensor.vopCode = 90; // 30.1 V: well above every breakdown
    }

    // Starts the same run on both boards, as the window does, and waits until `done` holds.
    template<class Done>
    bool run(const USB::timing_config &conf, Done done, int timeoutMs = 60000)
    {
        joined.clear();
        for (Side &s : side) {
            s.clearResults();
            s.usb->timingRun = true;
        }
        emit starter.start(conf);
        return QTest::qWaitFor([&] { return done(side[0]) && done(side[1]); }, timeoutMs);
    }

    // A measurement run until the merger has joined both boards' results.
    bool measure(const USB::timing_config &conf, int timeoutMs = 60000)
    {
        return run(conf, [this](const Side &) { return !joined.isEmpty(); }, timeoutMs);
    }

    bool calibrateLength()
    {
        return run(record(1, 50), [](const Side &s) { return !s.calibration.isEmpty(); })
               && side[0].calibration.first() == QStringList{"TDC length calibration completed"}
               && side[1].calibration.first() == QStringList{"TDC length calibration completed"};
    }

    // The window's reaction to a lost sync clock: both run flags cleared, both TDC handlers
    // told to end with "ERROR".
    void windowClockReaction()
    {
        for (Side &s : side) {
            s.usb->timingRun = false;
            s.tdc->clock_error = true;
        }
    }

    std::array<Side, 2> side;
    QList<QStringList> joined; // the merger's results: what the window and a client receive
    // What the window does on a board's errorClock (in the test thread).
    std::function<void()> onClockLost = [this] { windowClockReaction(); };

private:
    void wire(Side &s)
    {
        USB *usb = s.usb;
        USBdatahandler *data = s.data;
        USBtdchandler *tdc = s.tdc;
        // First, so that it runs before the run's end is queued to the data handler.
        QObject::connect(
            usb, &USB::finishTimestamping, usb,
            [&s](long double, long double, USB::timing_config) {
                if (const std::atomic<bool> *flag = s.holdRunEndUntil.load()) {
                    for (int i = 0; i < 20000 && !flag->load(); ++i)
                        QThread::msleep(1);
                }
            },
            Qt::DirectConnection);
        QObject::connect(&starter, &RunStarter::start, usb, &USB::getTimestampingMeasurement);
        QObject::connect(usb, &USB::initComplete, data, &USBdatahandler::processInitComplete);
        QObject::connect(usb, &USB::initComplete, tdc, &USBtdchandler::processInitComplete);
        QObject::connect(usb, &USB::transferTimestampingData, data,
                         &USBdatahandler::processTimestampingData);
        QObject::connect(usb, &USB::transferLengthCalibrationData, data,
                         &USBdatahandler::processLengthCalibrationData);
        QObject::connect(usb, &USB::finishTimestamping, data,
                         &USBdatahandler::processFinishTimestamping);
        QObject::connect(usb, &USB::finishFineAlignment, data,
                         &USBdatahandler::processFinishFineAlignment);
        QObject::connect(usb, &USB::finishCoarseAlignment, data,
                         &USBdatahandler::processFinishCoarseAlignment);
        QObject::connect(usb, &USB::finishLengthCalibration, data,
                         &USBdatahandler::processFinishLengthCalibration);
        QObject::connect(data, &USBdatahandler::startClearData, tdc, &USBtdchandler::clearData);
        QObject::connect(data, &USBdatahandler::transferTimestamp, tdc,
                         &USBtdchandler::processTimestamp);
        QObject::connect(data, &USBdatahandler::finishTimestamping, tdc,
                         &USBtdchandler::processFinishTimestamping);
        QObject::connect(data, &USBdatahandler::finishFineAlignment, tdc,
                         &USBtdchandler::processFinishFineAlignment);
        QObject::connect(data, &USBdatahandler::errorStream, tdc,
                         &USBtdchandler::processErrorStream);
        for (Side &other : side) {
            if (other.tdc)
                QObject::connect(data, &USBdatahandler::errorClock, other.tdc,
                                 &USBtdchandler::processErrorClock);
            if (other.data && other.data != data)
                QObject::connect(other.data, &USBdatahandler::errorClock, tdc,
                                 &USBtdchandler::processErrorClock);
        }

        // What the window receives, collected in the test thread.
        QObject::connect(usb, &USB::initComplete, &context,
                         [&s](bool ok, bool, int, int, QString, QString, bool, uint, uint, int) {
                             ++s.initCount;
                             s.initOk = ok;
                         });
        QObject::connect(usb, &USB::connectionLost, &context, [&s] { ++s.connectionLost; });
        QObject::connect(usb, &USB::resultDebug, &context,
                         [&s](QStringList items, bool) { s.debug.append(items); });
        QObject::connect(tdc, &USBtdchandler::resultDebug, &context,
                         [&s](QStringList items, bool) { s.debug.append(items); });
        QObject::connect(data, &USBdatahandler::resultTimers, &context,
                         [&s](QStringList items) { s.dataTimers.append(items); });
        QObject::connect(data, &USBdatahandler::resultCalibration, &context,
                         [&s](QStringList items) { s.calibration.append(items); });
        QObject::connect(data, &USBdatahandler::errorClock, &context,
                         [this, &s](bool master) {
                             QCOMPARE(master, s.master);
                             ++s.clockLost;
                             if (onClockLost)
                                 onClockLost();
                         });
        QObject::connect(tdc, &USBtdchandler::resultTimers, &context,
                         [&s](QStringList items) { s.tdcTimers.append(items); });
        QObject::connect(tdc, &USBtdchandler::resultAlignment, &context,
                         [&s](QStringList items) { s.alignment.append(items); });
        QObject::connect(tdc, &USBtdchandler::resultStream, &context,
                         [&s](QByteArray bytes) { s.stream.append(bytes); });
        QObject::connect(
            data, &USBdatahandler::transferTimestamp, data,
            [&s, data](int packlen, QList<int> pixelnrs, QList<int>, QList<int>) {
                // Every entry but the empty ones and the marker line's slot gives a raw line.
                const int n = data->pixelCount();
                qint64 lines = 0;
                for (int i = 0; i < packlen && i < pixelnrs.size(); ++i)
                    lines += pixelnrs[i] >= 0 && pixelnrs[i] != n + 1;
                s.lineEntries += lines;
            },
            Qt::DirectConnection);
    }

    std::atomic<int> ready{0};
    RunStarter starter;
    std::atomic<int> workersStarted{0};
    std::atomic<int> threadsFinished{0};
    bool workersRunning = false;
    QObject context;
    QThread mergerThread;
    USBdatamerger *merger = new USBdatamerger;
};

} // namespace timingrig
