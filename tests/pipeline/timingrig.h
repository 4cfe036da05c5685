// Timestamping on the simulated system: both boards' device links, data handlers and TDC
// handlers and the merger, each in a thread of its own, wired by the program's own wiring. What
// the window would receive is collected in the test thread.
#pragma once

#include "simtest.h"
#include "systemwiring.h"
#include "tdcengine.h"
#include "threadhandover.h"
#include "usb.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"
#include "workerthread.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace timingrig {

constexpr double kPeriodPs = 25000; // 40 MHz laser
constexpr int kBins = 250;
constexpr int kStepPs = 100;

// Both boards unthrottled, laser-synchronous light on every pixel, no emission lines.
inline std::string world(const std::string &master = {},
                         const std::string &both = {},
                         int lightCps = 20000)
{
    return "[board.master]\nvdd_allowed_delay_ms = 0\nbandwidth_mib_s = 0\n" + both + master
           + "[board.slave]\nbandwidth_mib_s = 0\n" + both
           + "[bench]\nlight_cps = " + std::to_string(lightCps) + "\nlines =\nhot_pixels =\n";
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
    std::unique_ptr<WorkerThread> linkThread, dataThread, tdcThread;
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

    BoardWorkers workers() const { return {usb, data, tdc}; }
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
            holdRunEnd(s);
        }
        wireBoards(side[0].workers(), side[1].workers());
        wireMerger(side[0].workers(), side[1].workers(), merger);
        for (Side &s : side) {
            observe(s);
            s.linkThread = std::make_unique<WorkerThread>(s.usb);
            s.dataThread = std::make_unique<WorkerThread>(s.data);
            s.tdcThread = std::make_unique<WorkerThread>(s.tdc);
            wireLinkThread(s.usb, s.linkThread->thread());
        }
        QObject::connect(merger, &USBdatamerger::resultTimers, &context, [this](QStringList items) {
            joined.append(items);
        });
        mergerThread = std::make_unique<WorkerThread>(merger);
        // The workers' threads have their event dispatchers (made before `started`) before any
        // device link posts to them; the flag makes that order visible to the thread sanitizer.
        auto count = [this] { workersStarted.fetch_add(1); };
        for (WorkerThread *t : {side[0].dataThread.get(),
                                side[0].tdcThread.get(),
                                side[1].dataThread.get(),
                                side[1].tdcThread.get(),
                                mergerThread.get()}) {
            QObject::connect(t->thread(), &QThread::started, count);
            t->start();
        }
        workersRunning = QTest::qWaitFor([&] { return workersStarted.load() == 5; }, 10000);
        for (Side &s : side)
            s.linkThread->start();
    }

    // All threads end before any worker is deleted: a TDC handler may still be working through
    // batches of its data handler's last run.
    ~System()
    {
        for (Side &s : side) {
            s.usb->timingRun = false;
            s.holdRunEndUntil = nullptr;
        }
        QList<WorkerThread *> threads{mergerThread.get()};
        for (Side &s : side)
            threads << s.linkThread.get() << s.dataThread.get() << s.tdcThread.get();
        stopWorkers(threads, kJoinMs);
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
    template<class Done> bool run(const USB::timing_config &conf, Done done, int timeoutMs = 60000)
    {
        settleMerger();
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
        return run(
            conf, [this](const Side &) { return !joined.isEmpty(); }, timeoutMs);
    }

    bool calibrateLength()
    {
        return run(record(1, 50), [](const Side &s) { return !s.calibration.isEmpty(); })
               && side[0].calibration.first() == QStringList{"TDC length calibration completed"}
               && side[1].calibration.first() == QStringList{"TDC length calibration completed"};
    }

    // Lets the merger work through what the boards have sent it and delivers its results here,
    // so that the merged result of a run that ended on the boards' results (a calibration, an
    // alignment) cannot land in the next run's.
    void settleMerger()
    {
        static int token = 0;
        QMetaObject::invokeMethod(
            merger, [] { handOverRelease(&token); }, Qt::BlockingQueuedConnection);
        handOverAcquire(&token);
        QCoreApplication::sendPostedEvents(&context);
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
    USBdatamerger *merger = new USBdatamerger; // in its thread once the System is built
    QList<QStringList> joined; // the merger's results: what the window and a client receive
    // What the window does on a board's errorClock (in the test thread).
    std::function<void()> onClockLost = [this] { windowClockReaction(); };

private:
    // Joins of the worker threads are bounded; a run that does not end is a failure of its own.
    static constexpr int kJoinMs = 60000;

    // Before the program's wiring, so that it runs before the run's end is queued to the data
    // handler.
    void holdRunEnd(Side &s)
    {
        QObject::connect(
            s.usb,
            &USB::finishTimestamping,
            s.usb,
            [&s](long double, long double, USB::timing_config) {
                if (const std::atomic<bool> *flag = s.holdRunEndUntil.load()) {
                    for (int i = 0; i < 20000 && !flag->load(); ++i)
                        QThread::msleep(1);
                }
            },
            Qt::DirectConnection);
    }

    void observe(Side &s)
    {
        USB *usb = s.usb;
        USBdatahandler *data = s.data;
        USBtdchandler *tdc = s.tdc;
        QObject::connect(&starter, &RunStarter::start, usb, &USB::getTimestampingMeasurement);

        // What the window receives, collected in the test thread.
        QObject::connect(usb,
                         &USB::initComplete,
                         &context,
                         [&s](bool ok, bool, int, int, QString, QString, bool, uint, uint, int) {
                             ++s.initCount;
                             s.initOk = ok;
                         });
        QObject::connect(usb, &USB::connectionLost, &context, [&s] { ++s.connectionLost; });
        QObject::connect(usb, &USB::resultDebug, &context, [&s](QStringList items, bool) {
            s.debug.append(items);
        });
        QObject::connect(tdc, &USBtdchandler::resultDebug, &context, [&s](QStringList items, bool) {
            s.debug.append(items);
        });
        QObject::connect(data, &USBdatahandler::resultTimers, &context, [&s](QStringList items) {
            s.dataTimers.append(items);
        });
        QObject::connect(data,
                         &USBdatahandler::resultCalibration,
                         &context,
                         [&s](QStringList items) { s.calibration.append(items); });
        QObject::connect(data, &USBdatahandler::errorClock, &context, [this, &s](bool master) {
            QCOMPARE(master, s.master);
            ++s.clockLost;
            if (onClockLost)
                onClockLost();
        });
        QObject::connect(tdc, &USBtdchandler::resultTimers, &context, [&s](QStringList items) {
            s.tdcTimers.append(items);
        });
        QObject::connect(tdc, &USBtdchandler::resultAlignment, &context, [&s](QStringList items) {
            s.alignment.append(items);
        });
        QObject::connect(tdc, &USBtdchandler::resultStream, &context, [&s](QByteArray bytes) {
            s.stream.append(bytes);
        });
        QObject::connect(
            data,
            &USBdatahandler::transferTimestamp,
            data,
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
    bool workersRunning = false;
    QObject context;
    std::unique_ptr<WorkerThread> mergerThread;
};

} // namespace timingrig
