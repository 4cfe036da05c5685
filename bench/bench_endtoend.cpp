// End to end: both simulated boards stream timestamps, each board through its own device link,
// data handler and TDC handler (histograms), every object in a thread of its own as in the
// program.
// BM_TimestampEndToEnd: the boards make their events as they go over an unthrottled link. The
// argument is the hit rate each board produces, in 0.1 M words/s: the link's word rate, and a
// rate the simulated board can produce in real time (so this one measures the simulator).
// BM_TimestampReplay: each board serves a stream made once before the run (26.2144 ms of hits at
// the link's word rate, a whole number of counter turns and reference intervals, so it joins up
// at every repeat) again and again; argument 1 at the link's rate, 2 at twice that (what the
// host's chain must sustain with flat memory), 0 unthrottled (as fast as the host reads). The run
// lasts --replay_seconds (30 by default; unthrottled at most 5). This one measures the host's
// chain. Printed: the MB/s each board's data was read at, and the MB/s its whole chain sustained
// (from the run's start to its histograms' end); blocks lost between the link and the decoder and
// timestamps lost between the decoder and the histograms (must be 0); the most blocks and
// timestamps ever queued between the threads (the host's memory for the stream); stream time the
// simulated boards dropped because they could not keep up; the busy share of each decoder and
// histogram thread (what the host's side of the chain needed of the time, so MB/s over busy is what
// it could take); and the process's resident memory during the run (start, peak, end, growth over
// the second half), which must stay flat.
#include "benchoptions.h"
#include "benchprocess.h"
#include "linkrates.h"
#include "systemwiring.h"
#include "tdcengine.h"
#include "usb.h"
#include "usbdatahandler.h"
#include "usbtdchandler.h"
#include "workerthread.h"
#include "world.h"

#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr double kRunMs = 4000;
constexpr int kMasterPixels = 150;
constexpr int kSlavePixels = 170;
// 32768 reference intervals of 32 periods of 25 ns, and 195 turns of the coarse counter.
constexpr double kReplayMs = 26.2144;

// Hits on every pixel adding up to `wordsPerSecond` per board; the link at `linkMiBs` (0:
// unthrottled); a replayed stream when `replay`.
std::string world(double wordsPerSecond, double linkMiBs, bool replay)
{
    const auto board = [=](const char *name, int pixels) {
        const double perPixel = wordsPerSecond / pixels;
        return std::string("[board.") + name + "]\nbandwidth_mib_s = " + std::to_string(linkMiBs)
               + "\nvdd_allowed_delay_ms = 0\n"
               + "fault.tdc_extra_cps = " + std::to_string(perPixel) + "\n"
               + (replay ? "tdc_replay_ms = " + std::to_string(kReplayMs) + "\n" : "");
    };
    return board("master", kMasterPixels) + board("slave", kSlavePixels);
}

using benchprocess::threadCpuSeconds;
using benchprocess::waitFor;

// One board's chain, wired as the program wires it, and what passed each of its links.
struct Chain
{
    explicit Chain(bool master, std::atomic<int> *ready)
        : usb(new USB(true, master, master ? "2231000M01" : "2231000S01", ready))
        , data(new USBdatahandler(master))
        , tdc(new USBtdchandler(master))
    {
        USB *u = usb;
        USBdatahandler *d = data;
        USBtdchandler *t = tdc;
        // Counted as each block leaves the link and each batch leaves the decoder, before the
        // program's rows queue them on; counted again once the next stage has taken them.
        QObject::connect(u, &USB::transferTimestampingData, u, [this] { ++blocksRead; });
        QObject::connect(
            d, &USBdatahandler::transferTimestamp, d, [this](int n) { stampsSent += n; });
        wireBoard({u, d, t});
        QObject::connect(u, &USB::initComplete, u, [this](bool ok) { initialised = ok ? 1 : -1; });
        QObject::connect(d, &USBdatahandler::resultCalibration, d, [this, d] {
            calibrated = d->calibrationValid() ? 1 : -1;
        });
        QObject::connect(u, &USB::transferTimestampingData, d, [this] { ++blocksDecoded; });
        QObject::connect(
            d, &USBdatahandler::transferTimestamp, t, [this](int n) { stampsFilled += n; });
        QObject::connect(
            u, &USB::finishTimestamping, u, [this](long double duration, long double bytes) {
                readMs = double(duration);
                readBytes = double(bytes);
            });
        QObject::connect(t, &USBtdchandler::resultTimers, t, [this] {
            doneAt = std::chrono::steady_clock::now().time_since_epoch().count();
            finished = true;
        });
        linkThread = std::make_unique<WorkerThread>(u);
        dataThread = std::make_unique<WorkerThread>(d);
        tdcThread = std::make_unique<WorkerThread>(t);
        wireLinkThread(u, linkThread->thread());
        linkThread->start();
        dataThread->start();
        tdcThread->start();
    }

    ~Chain() { stopWorkers({linkThread.get(), dataThread.get(), tdcThread.get()}); }

    USB *usb;
    USBdatahandler *data;
    USBtdchandler *tdc;
    std::unique_ptr<WorkerThread> linkThread, dataThread, tdcThread;
    std::atomic<int> initialised{0};
    std::atomic<int> calibrated{0};
    std::atomic<int64_t> blocksRead{0}, blocksDecoded{0}, stampsSent{0}, stampsFilled{0};
    std::atomic<bool> finished{false};
    std::atomic<std::chrono::steady_clock::rep> doneAt{0};
    std::atomic<double> readMs{0}, readBytes{0};
};

} // namespace

static void runEndToEnd(benchmark::State &state, const std::string &worldText, double runMs)
{
    qRegisterMetaType<USB::timing_config>();
    QTemporaryDir dir;
    if (!benchprocess::loadWorld(state, worldText))
        return;

    for (auto _ : state) {
        std::atomic<int> ready{0};
        Chain master(true, &ready), slave(false, &ready);
        Chain *chains[] = {&master, &slave};
        for (Chain *c : chains)
            QMetaObject::invokeMethod(c->tdc, "setSavePath", Q_ARG(QString, dir.path()));
        if (!waitFor([&] { return master.initialised && slave.initialised; }, 60)
            || master.initialised < 0 || slave.initialised < 0) {
            state.SkipWithError("bring-up failed");
            return;
        }
        USB::timing_config conf;
        conf.sync_period_ps = 25000;
        conf.sync_divider = 32;
        conf.tdc_mode = 1;
        for (Chain *c : chains) {
            c->usb->timingRun = true;
            QMetaObject::invokeMethod(
                c->usb, "getTimestampingMeasurement", Q_ARG(USB::timing_config, conf));
        }
        if (!waitFor([&] { return master.calibrated && slave.calibrated; }, 120)
            || master.calibrated < 0 || slave.calibrated < 0) {
            state.SkipWithError("length calibration failed");
            return;
        }

        conf.tdc_mode = 0;
        conf.integration_time = runMs;
        conf.raw = false;
        conf.histogram = true;
        conf.hist_bins = 2500;
        conf.hist_step_ps = 10;
        double cpuBefore[2][2];
        for (int i = 0; i < 2; ++i) {
            cpuBefore[i][0] = threadCpuSeconds(chains[i]->data);
            cpuBefore[i][1] = threadCpuSeconds(chains[i]->tdc);
        }
        benchprocess::ResidentWatch rss;
        int64_t queuedBlocks = 0, queuedStamps = 0;
        const auto from = std::chrono::steady_clock::now();
        for (Chain *c : chains)
            QMetaObject::invokeMethod(
                c->usb, "getTimestampingMeasurement", Q_ARG(USB::timing_config, conf));
        while (!(master.finished && slave.finished)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::chrono::duration<double, std::milli> t
                = std::chrono::steady_clock::now() - from;
            for (Chain *c : chains) {
                queuedBlocks = std::max<int64_t>(queuedBlocks, c->blocksRead - c->blocksDecoded);
                queuedStamps = std::max<int64_t>(queuedStamps, c->stampsSent - c->stampsFilled);
            }
            rss.sample(t.count() >= runMs / 2);
            if (t.count() > 10 * runMs + 60000) {
                state.SkipWithError("run did not finish");
                return;
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
        state.SetIterationTime(took.count());
        for (int i = 0; i < 2; ++i) {
            const std::string role = i == 0 ? "master" : "slave";
            state.counters["busy_decoder_" + role]
                = (threadCpuSeconds(chains[i]->data) - cpuBefore[i][0]) / took.count();
            state.counters["busy_histograms_" + role]
                = (threadCpuSeconds(chains[i]->tdc) - cpuBefore[i][1]) / took.count();
        }

        double words = 0;
        int64_t blocksLost = 0, stampsLost = 0;
        double boardLostMs = 0;
        for (Chain *c : chains) {
            const bool isMaster = c == &master;
            const char *role = isMaster ? "master" : "slave";
            words += c->readBytes / 4;
            blocksLost += c->blocksRead - c->blocksDecoded;
            stampsLost += c->stampsSent - c->stampsFilled;
            const auto &stats
                = ksim::World::instance().board(role)->engine<ksim::TdcEngine>()->stats();
            boardLostMs += stats.lostMs;
            const double bytesPerSecond = c->readBytes / std::max(1e-9, c->readMs / 1000);
            state.counters[std::string("MBps_") + role] = bytesPerSecond / 1e6;
            // From the run's start to its histograms' end: what the whole chain sustained, the
            // decoding of blocks still queued when the link had read its last one included.
            const std::chrono::duration<double> chainSeconds
                = std::chrono::steady_clock::time_point(
                      std::chrono::steady_clock::duration(c->doneAt.load()))
                  - from;
            state.counters[std::string("MBps_chain_") + role]
                = c->readBytes / std::max(1e-9, chainSeconds.count()) / 1e6;
            state.counters[std::string("x_usb3_link_") + role]
                = bytesPerSecond / linkrates::kUsb3BytesPerSecond;
            state.counters[std::string("blocks_") + role] = double(c->blocksRead);
        }
        state.counters["blocks_lost"] = double(blocksLost);
        state.counters["stamps_lost"] = double(stampsLost);
        state.counters["queued_blocks_peak"] = double(queuedBlocks);
        state.counters["queued_stamps_peak"] = double(queuedStamps);
        state.counters["sim_dropped_ms"] = boardLostMs;
        rss.report(state);
        state.SetItemsProcessed(int64_t(words));
        state.SetBytesProcessed(int64_t(words * 4));
    }
}
static void BM_TimestampEndToEnd(benchmark::State &state)
{
    const double rate = double(state.range(0)) * 1e5; // the argument is in 0.1 M words/s
    runEndToEnd(state, world(rate, 0, false), kRunMs);
}
// At the link's word rate, and at 5 M words/s per board.
BENCHMARK(BM_TimestampEndToEnd)
    ->Arg(1008)
    ->Arg(50)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

static void BM_TimestampReplay(benchmark::State &state)
{
    // The argument is the link's rate as a multiple of the USB 3 link's (0: unthrottled).
    const double linkMiBs = double(state.range(0)) * linkrates::kUsb3BytesPerSecond / 1048576.0;
    // Unthrottled, the links read faster than the chain takes the stream and the rest waits in
    // memory (about 1.3 GB more for every second of the run here): at most 5 s, so that a whole
    // run of the benchmarks stays within the machine's memory.
    const double seconds = state.range(0) == 0 ? std::min(benchoptions::replaySeconds, 5.0)
                                               : benchoptions::replaySeconds;
    runEndToEnd(state, world(linkrates::kUsb3WordsPerSecond, linkMiBs, true), seconds * 1000);
}
BENCHMARK(BM_TimestampReplay)
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
