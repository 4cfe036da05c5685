// End to end, scanning: both simulated boards (master 150 pixels, slave 170) scan, each through
// its own device link and data handler, and the merger joins their frames; every object in a
// thread of its own, wired as in the program, and a thread of its own standing in for the window.
// BM_ScanningReplay: a live series, as a user watching the image runs it for a long time: scans of
// 256 x 256 elements and 4 frames, each started again by the window as soon as the merger gave
// the last one's result (which clears the merger's frames: the merger keeps a scan's frames until
// then, so a series of scans holds its memory where one long scan would grow by a frame's images,
// 21 MB, with every frame). Each board serves two frames made once before the first scan (the
// simulator's scan_replay_frames, in a first scan before the series is timed) again and again;
// argument 1 at the link's rate, 2 at twice that (what the host's chain must sustain with flat
// memory), 0 unthrottled (as fast as the host reads). The series lasts --replay_seconds (30 by
// default); then the scan under way is the last. Printed, with the names of BM_TimestampReplay
// where they mean the same: the MB/s each board's data was read at, and the MB/s its whole chain
// sustained (from the series' start to the merger taking its last frame), and the ratio to the link
// inside the scans (from each scan's first block to its last: the window starts both boards' scans
// together, so the master, whose records are 20 bytes shorter, waits for the slave's scan to end);
// blocks lost between the link and the decoder and frames lost between the decoder and the merger
// (must be 0); the frames merged and the scans done; the most blocks and frames ever queued between
// the threads; the busy share of each decoder thread and of the merger's; and the process's
// resident memory during the series (start, peak, end, growth over the second half), which must
// stay flat; and per scan, the wait from the later board's last block to the scan's result and from
// the start to each board's first block.
#include "benchoptions.h"
#include "benchprocess.h"
#include "linkrates.h"
#include "photonmodel.h"
#include "systemwiring.h"
#include "usb.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"
#include "workerthread.h"
#include "world.h"

#include <QStringList>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using benchprocess::threadCpuSeconds;
using benchprocess::waitFor;
using Clock = std::chrono::steady_clock;

constexpr int kMasterPixels = 150;
constexpr int kSlavePixels = 170;
constexpr int kX = 256;
constexpr int kY = 256;
constexpr int kFramesPerScan = 4;
constexpr int kReplayFrames = 2;
// A dwell long enough that the link's first look at the buffer, right after the start, finds
// fewer bytes than it takes for stale data even on a loaded machine.
constexpr double kDwellUs = 100;

// The link at `linkMiBs` (0: unthrottled), serving replayed frames.
std::string world(double linkMiBs)
{
    std::string ini;
    for (const char *name : {"master", "slave"})
        ini += std::string("[board.") + name + "]\nbandwidth_mib_s = " + std::to_string(linkMiBs)
               + "\nvdd_allowed_delay_ms = 0\nscan_replay_frames = " + std::to_string(kReplayFrames)
               + "\n";
    return ini;
}

USB::counting_config scanRecord()
{
    USB::counting_config conf;
    conf.integration_time = kDwellUs;
    conf.frames = kFramesPerScan;
    conf.x_elements = kX;
    conf.y_elements = kY;
    conf.live = true;
    conf.image = true;
    return conf;
}

std::chrono::duration<double> since(Clock::time_point from, const std::atomic<Clock::rep> &at)
{
    return Clock::time_point(Clock::duration(at.load())) - from;
}

// What the window does in a live series: clears the merger and starts the same scan on both
// boards, and once the merger gave the scan's result starts the next one, until told to stop.
class Window : public QObject
{
public:
    Window(USB *master, USB *slave, USBdatamerger *merger)
        : links{master, slave}
        , merger(merger)
    {}

    void startScan()
    {
        startedAt = Clock::now().time_since_epoch().count();
        QMetaObject::invokeMethod(merger, "clearScanning", Qt::QueuedConnection);
        for (USB *u : links)
            u->countingRun = true;
        for (USB *u : links)
            QMetaObject::invokeMethod(u,
                                      "getScanningIntensityMeasurement",
                                      Qt::QueuedConnection,
                                      Q_ARG(USB::counting_config, scanRecord()));
    }

    void result(const QStringList &lines)
    {
        ++scans;
        const Clock::rep now = Clock::now().time_since_epoch().count();
        finishing += now - std::max(lastRead[0]->load(), lastRead[1]->load());
        if (!lines.isEmpty() && lines.constLast() == QLatin1String("ERROR")) {
            failure = lines.join(QLatin1Char(' ')).toStdString();
            done = true;
        } else if (keepGoing) {
            startScan();
        } else {
            doneAt = Clock::now().time_since_epoch().count();
            done = true;
        }
    }

    // Between series (every worker idle).
    void reset()
    {
        keepGoing = true;
        done = false;
        scans = 0;
        finishing = 0;
        starting = 0;
    }

    USB *links[2];
    USBdatamerger *merger;
    std::atomic<bool> keepGoing{true};
    std::atomic<bool> done{false};
    std::atomic<int> scans{0};
    std::atomic<Clock::rep> doneAt{0};
    std::string failure; // written before `done`
    // Between the scans of the series: from the later board's last block read to the scan's
    // result, and from the start of the next scan to each board's first block.
    const std::atomic<Clock::rep> *lastRead[2] = {};
    std::atomic<Clock::rep> startedAt{0};
    std::atomic<Clock::rep> finishing{0}, starting{0};
};

// One board's link and decoder, and what passed between them and on to the merger.
struct Board
{
    explicit Board(bool master, std::atomic<int> *ready)
        : usb(new USB(true, master, master ? "2231000M01" : "2231000S01", ready))
        , data(new USBdatahandler(master))
        , tdc(new USBtdchandler(master))
    {}

    BoardWorkers workers() const { return {usb, data, tdc}; }

    // Between series (every worker idle).
    void reset()
    {
        blocksRead = blocksDecoded = framesSent = framesTaken = 0;
        inScan = 0;
        inScanBlocks = 0;
    }

    // Counted as each block leaves the link and each frame the decoder, before the program's
    // rows queue them on; counted again once the next stage has taken them.
    void count(USBdatamerger *merger, Window *window)
    {
        QObject::connect(
            usb, &USB::initComplete, usb, [this](bool ok) { initialised = ok ? 1 : -1; });
        QObject::connect(usb,
                         &USB::transferScanningData,
                         usb,
                         [this, window](QByteArray, int, int packnr, USB::counting_config) {
                             ++blocksRead;
                             const Clock::rep now = Clock::now().time_since_epoch().count();
                             if (packnr == 0) {
                                 window->starting += now - window->startedAt;
                             } else {
                                 // The blocks after a scan's first: the link's rate inside scans.
                                 inScan += now - readAt;
                                 ++inScanBlocks;
                             }
                             readAt = now;
                         });
        QObject::connect(
            data, &USBdatahandler::transferScanningFrame, data, [this] { ++framesSent; });
        // After the program's rows, so these run once the next stage has taken the item.
        QObject::connect(usb, &USB::transferScanningData, data, [this] { ++blocksDecoded; });
        QObject::connect(data, &USBdatahandler::transferScanningFrame, merger, [this] {
            ++framesTaken;
            takenAt = Clock::now().time_since_epoch().count();
        });
    }

    USB *usb;
    USBdatahandler *data;
    USBtdchandler *tdc;
    std::unique_ptr<WorkerThread> linkThread, dataThread, tdcThread;
    std::atomic<int> initialised{0};
    std::atomic<int64_t> blocksRead{0}, blocksDecoded{0}, framesSent{0}, framesTaken{0};
    std::atomic<Clock::rep> readAt{0}, takenAt{0};
    std::atomic<Clock::rep> inScan{0};
    std::atomic<int64_t> inScanBlocks{0};
};

} // namespace

static void BM_ScanningReplay(benchmark::State &state)
{
    qRegisterMetaType<USB::counting_config>();
    // The argument is the link's rate as a multiple of the USB 3 link's (0: unthrottled).
    const double linkMiBs = double(state.range(0)) * linkrates::kUsb3BytesPerSecond / 1048576.0;
    const double runS = benchoptions::replaySeconds;
    if (!benchprocess::loadWorld(state, world(linkMiBs)))
        return;

    for (auto _ : state) {
        std::atomic<int> ready{0};
        Board master(true, &ready), slave(false, &ready);
        Board *boards[] = {&master, &slave};
        auto *merger = new USBdatamerger;
        auto *window = new Window(master.usb, slave.usb, merger);
        wireBoards(master.workers(), slave.workers());
        wireMerger(master.workers(), slave.workers(), merger);
        for (Board *b : boards)
            b->count(merger, window);
        window->lastRead[0] = &master.readAt;
        window->lastRead[1] = &slave.readAt;
        QObject::connect(merger, &USBdatamerger::resultCounters, window, &Window::result);
        WorkerThread mergerThread(merger), windowThread(window);
        for (Board *b : boards) {
            b->linkThread = std::make_unique<WorkerThread>(b->usb);
            b->dataThread = std::make_unique<WorkerThread>(b->data);
            b->tdcThread = std::make_unique<WorkerThread>(b->tdc);
            wireLinkThread(b->usb, b->linkThread->thread());
        }
        mergerThread.start();
        windowThread.start();
        for (Board *b : boards) {
            b->dataThread->start();
            b->tdcThread->start();
            b->linkThread->start();
        }
        const auto stop = [&] {
            window->keepGoing = false;
            waitFor([&] { return !master.usb->busy && !slave.usb->busy; }, 60);
            QThreadPool::globalInstance()->waitForDone();
            QList<WorkerThread *> threads{&windowThread, &mergerThread};
            for (Board *b : boards)
                threads << b->linkThread.get() << b->dataThread.get() << b->tdcThread.get();
            stopWorkers(threads, 60000);
        };
        if (!waitFor([&] { return master.initialised && slave.initialised; }, 60)
            || master.initialised < 0 || slave.initialised < 0) {
            state.SkipWithError("bring-up failed");
            stop();
            return;
        }
        // The sensor powered, and the merger given the boards' maps, as the window does.
        QList<int> maps[2];
        for (int i = 0; i < 2; ++i) {
            QMetaObject::invokeMethod(
                boards[i]->usb, "setVDDEnable", Qt::QueuedConnection, Q_ARG(bool, true));
            for (int ch = 0; ch < ksim::channelCount(1, i); ++ch)
                maps[i].append(ksim::channelToPixel(1, i, ch));
        }
        {
            ksim::Bench &bench = ksim::World::instance().board("master")->bench();
            std::lock_guard lock(bench.mutex());
            bench.sensor.vdd = {true, true};
            bench.sensor.vopEnabled = true;
            bench.sensor.vopCode = 74;
        }
        QMetaObject::invokeMethod(merger,
                                  "setPixMap",
                                  Qt::QueuedConnection,
                                  Q_ARG(QList<int>, maps[0]),
                                  Q_ARG(QList<int>, maps[1]));

        // A first scan, not timed, makes the replayed frames (and the images the chain reuses).
        window->keepGoing = false;
        QMetaObject::invokeMethod(
            window, [window] { window->startScan(); }, Qt::QueuedConnection);
        if (!waitFor([&] { return window->done.load(); }, 120) || !window->failure.empty()
            || !waitFor(
                [&] {
                    return !master.usb->busy && !slave.usb->busy
                           && master.blocksDecoded == master.blocksRead
                           && slave.blocksDecoded == slave.blocksRead;
                },
                60)) {
            state.SkipWithError(("first scan failed " + window->failure).c_str());
            stop();
            return;
        }
        window->reset();
        for (Board *b : boards)
            b->reset();

        double cpuBefore[3];
        for (int i = 0; i < 2; ++i)
            cpuBefore[i] = threadCpuSeconds(boards[i]->data);
        cpuBefore[2] = threadCpuSeconds(merger);
        benchprocess::ResidentWatch rss;
        int64_t queuedBlocks = 0, queuedFrames = 0;
        const auto from = Clock::now();
        QMetaObject::invokeMethod(
            window, [window] { window->startScan(); }, Qt::QueuedConnection);
        while (!window->done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::chrono::duration<double> t = Clock::now() - from;
            for (Board *b : boards) {
                queuedBlocks = std::max<int64_t>(queuedBlocks, b->blocksRead - b->blocksDecoded);
                queuedFrames = std::max<int64_t>(queuedFrames, b->framesSent - b->framesTaken);
            }
            rss.sample(t.count() >= runS / 2);
            if (t.count() >= runS)
                window->keepGoing = false;
            if (t.count() > 10 * runS + 60) {
                state.SkipWithError("series did not finish");
                stop();
                return;
            }
        }
        if (!window->failure.empty()) {
            state.SkipWithError(window->failure.c_str());
            stop();
            return;
        }
        const std::chrono::duration<double> took = since(from, window->doneAt);
        state.SetIterationTime(took.count());
        for (int i = 0; i < 2; ++i)
            state.counters[std::string("busy_decoder_") + (i == 0 ? "master" : "slave")]
                = (threadCpuSeconds(boards[i]->data) - cpuBefore[i]) / took.count();
        state.counters["busy_merger"] = (threadCpuSeconds(merger) - cpuBefore[2]) / took.count();

        double bytes = 0;
        int64_t blocksLost = 0, framesLost = 0;
        for (Board *b : boards) {
            const std::string role = b == &master ? "master" : "slave";
            const double boardBytes = double(b->blocksRead) * 131072;
            bytes += boardBytes;
            blocksLost += b->blocksRead - b->blocksDecoded;
            framesLost += b->framesSent - b->framesTaken;
            const double bytesPerSecond
                = boardBytes / std::max(1e-9, since(from, b->readAt).count());
            state.counters["MBps_" + role] = bytesPerSecond / 1e6;
            state.counters["MBps_chain_" + role]
                = boardBytes / std::max(1e-9, since(from, b->takenAt).count()) / 1e6;
            state.counters["x_usb3_link_" + role] = bytesPerSecond / linkrates::kUsb3BytesPerSecond;
            const double inScanS
                = std::chrono::duration<double>(Clock::duration(b->inScan.load())).count();
            state.counters["x_usb3_link_in_scan_" + role] = double(b->inScanBlocks) * 131072
                                                            / std::max(1e-9, inScanS)
                                                            / linkrates::kUsb3BytesPerSecond;
            state.counters["blocks_" + role] = double(b->blocksRead);
        }
        state.counters["blocks_lost"] = double(blocksLost);
        state.counters["frames_lost"] = double(framesLost);
        state.counters["frames_merged"]
            = double(std::min<int64_t>(master.framesTaken, slave.framesTaken));
        state.counters["scans"] = double(window->scans);
        // Per scan: the result's wait behind the later board's last block, and each board's
        // wait for its first block after the start.
        state.counters["scan_finish_ms"]
            = std::chrono::duration<double, std::milli>(Clock::duration(window->finishing.load()))
                  .count()
              / std::max(1, window->scans.load());
        state.counters["scan_start_ms"]
            = std::chrono::duration<double, std::milli>(Clock::duration(window->starting.load()))
                  .count()
              / std::max(1, 2 * window->scans.load());
        state.counters["queued_blocks_peak"] = double(queuedBlocks);
        state.counters["queued_frames_peak"] = double(queuedFrames);
        rss.report(state);
        state.SetBytesProcessed(int64_t(bytes));
        stop();
    }
}
BENCHMARK(BM_ScanningReplay)
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
