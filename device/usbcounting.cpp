// Device link: photon-counting measurements (classical and live read-outs, scanning, the basic
// measurement and the breakdown-voltage calibration).
#include "threadhandover.h"
#include "usb.h"

#include "messagelog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace {

using messagelog::kSeparator;
// Command words written to the Counting and Clocks wire-ins carry a selector in the top four bits
// and a value below it, so a value is masked to 28 bits before it is added and cannot spill into
// the selector.
constexpr uint32_t kField28 = 0x0FFFFFFF;
// The internal dwell word 0x78000000 already uses bit 27 as a flag, which leaves 27 bits for its
// clock count.
constexpr uint32_t kField27 = 0x07FFFFFF;
// Scan data is read in blocks of this fixed size, the last one included; the number of useful
// bytes travels beside the buffer.
constexpr long kScanBlock = 131072;
constexpr uint32_t kStopWord = 0xA0000000;
// Buffer fill above this at the start of a scan: stale data in the board's buffer.
constexpr uint32_t kStaleScanBytes = 56000;
// Buffer fill at or below this: the scan has not produced its first record yet.
constexpr uint32_t kScanStartedBytes = 6;

// Board clocks of `time` in units of `perNs` ns (1e6: ms, 1e3: µs), kept to the field's bits.
// Negative and out-of-range times do not reach the float-to-integer conversion.
uint32_t clockCount(double time, double perNs, double periodNs, uint32_t field)
{
    // For example 10 ms with a 9.92 ns clock gives 1e6 * 10 / 9.92 = 1008064.5, sent as 1008064.
    const double clocks = perNs * time / periodNs;
    // Written as a negated comparison so that NaN also ends here as 0.
    if (!(clocks > 0))
        return 0;
    // The cap at 2^62 keeps the conversion to int64_t defined. The mask then keeps the low bits
    // and does not saturate: 28 bits hold 268435455 clocks, about 2.66 s at 9.92 ns.
    return uint32_t(int64_t(std::min(clocks, 0x1.0p62))) & field;
}

// Bytes of one counting block for `n` channels.
long countingBlockBytes(int n)
{
    // Four header bytes come first, then 4 bytes per channel, then trailing bytes that are not
    // evaluated: 320 channels give 1288 bytes, 160 channels give 656.
    return 4L * n + (n == 160 ? 16 : 8);
}

// Accepts a block by the sum of its first four bytes alone. The caller must have read the whole
// block before asking.
bool headerOk(const unsigned char *block)
{
    return int(block[0]) + int(block[1]) + int(block[2]) + int(block[3]) == 736;
}

int le32(const unsigned char *p)
{
    // Each byte is widened to uint32_t before its shift, because shifting a promoted int by 24
    // could reach the sign bit. Bytes 10 27 00 00 (hex) give 10000.
    return int(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

} // namespace

// ---- classical and live read-outs ----

void USB::getClassicalIntensityMeasurement(USB::counting_config conf)
{
    // Programs the board once, then reads one block per frame and gate step and emits each as its
    // own signal. The power check comes before the flags are raised, so this return has nothing to
    // undo.
    if (!powered) {
        emit connectionLost();
        return;
    }
    // Modes 1 and 3 switch the gate off before counting, and mode 1 first rewrites the Counting
    // and SensorChip wire-ins. The other modes leave the gate as it was set.
    if (conf.count_mode == 1) {
        board.wireIn(WireIn::Counting, 0);
        board.wireIn(WireIn::Counting, 0xF0000000);
        board.wireIn(WireIn::SensorChip, 0);
        board.wireIn(WireIn::SensorChip, 0x10000000);
        setGate(false, -1, 0, 0);
        emit progress(QStringLiteral("Calibrating noise"), 0);
    } else if (conf.count_mode == 3) {
        setGate(false, -1, 0, 0);
    }

    // A live read-out keeps its "last read-out" state to itself: the run flag belongs to the
    // measurement the window may be starting meanwhile.
    const bool live = conf.live;
    busy = true;
    if (!live)
        countingRun = true;
    // The stamp goes into the local copy of the record, which accompanies each result signal, so a
    // receiver can tell which board the data came from.
    if (stampRecords) {
        conf.master = isMaster;
        conf.from_board = true;
    }

    // Zero or negative values count as one; otherwise the "minus one" fields below would wrap
    // around to huge numbers.
    const int gateSteps = std::max(1, conf.gate_steps);
    const int frames = std::max(1, conf.frames);
    bool stepping = false;
    if (gateSteps >= 2) {
        // The step size is sent as 2 * size + 1, so a size of 1 goes out as 3 and a size of 5 as
        // 11.
        board.wireIn(WireIn::Clocks,
                     0x20000000u + ((2u * uint32_t(conf.gate_step_size) + 1u) & kField28));
        stepping = true;
    }
    const uint32_t clocks = clockCount(conf.integration_time, 1e6, clockPeriodNs, kField28);
    board.wireIn(WireIn::Counting, 0);
    board.wireIn(WireIn::Counting, 0x10000000);
    // The low 16 bits hold the gate steps minus one and bit 16 says that stepping is on: 10 steps
    // give 0x30010009, a single step 0x30000000.
    board.wireIn(WireIn::Counting,
                 0x30000000u + (uint32_t(gateSteps - 1) & 0xFFFFu) + (stepping ? 0x10000u : 0u));
    board.wireIn(WireIn::Counting, 0x60000000u + (uint32_t(frames - 1) & kField28));
    // The duration goes out last, when steps and frames are already set;
    // getBasicIntensityMeasurement keeps the same order.
    board.wireIn(WireIn::Counting, 0x20000000u + clocks);

    const int n = pixelCount;
    const long blockBytes = countingBlockBytes(n);
    std::vector<unsigned char> block(static_cast<size_t>(blockBytes));
    // The product is formed in 64 bits because frames times steps can exceed an int. The loop also
    // stops at INT_MAX, since the read-out index is emitted as an int.
    const int64_t readouts = int64_t(frames) * int64_t(gateSteps);
    for (int64_t i = 0; i < readouts && i <= INT_MAX; ++i) {
        bool last = i == readouts - 1;
        // A live request ends after its first read-out. A stop request is seen here, before the
        // read, so one more block is still fetched and delivered as the last one.
        if (live || !countingRun) {
            last = true;
            // The record is shortened to describe what was measured. With 10 gate steps, stopping
            // at i = 3 gives 1 frame of 4 steps, and stopping at i = 25 gives 2 frames with the
            // steps left at 10.
            if (gateSteps < i) {
                conf.frames = int(i / gateSteps);
            } else {
                conf.frames = 1;
                conf.gate_steps = int(i + 1);
            }
        }
        // Unlike the basic measurement, this loop does not poll the buffer fill first; the
        // returned byte count is what tells whether the block arrived.
        const long got = board.readPipe(PipeOut::CountingData, blockBytes, block.data());
        if (got != blockBytes || !headerOk(block.data())) {
            const bool readFailed = got != blockBytes;
            emitQueued([&] {
                emit resultDebug({kSeparator,
                                  readFailed
                                      ? QStringLiteral("Classical intensity measurement: failed to "
                                                       "read from system")
                                      : QStringLiteral("Classical intensity measurement: incorrect "
                                                       "header")},
                                 true);
            });
            // A board that no longer answers is lost, one that does is stopped; a run ends with
            // its result lines either way (the merger ends the run of both boards with them).
            const bool lost = !board.updateWireOuts();
            if (lost)
                emit connectionLost();
            else
                board.wireIn(WireIn::Counting, kStopWord);
            // A failed live read-out leaves only the debug lines. For a run the reason is picked
            // by priority: lost connection, then failed read, then wrong header.
            if (!live) {
                QString reason = QStringLiteral("Incorrect data header received");
                if (lost)
                    reason = QStringLiteral("Connection to the system lost");
                else if (readFailed)
                    reason = QStringLiteral("Failed to read from system");
                emitQueued([&] {
                    emit resultCounters({kSeparator,
                                         QStringLiteral("Classical photon counting measurement."),
                                         QString(),
                                         QStringLiteral("Measurement failed"),
                                         reason,
                                         QStringLiteral("ERROR")});
                });
            }
            // This return bypasses the clean-up at the end of the method, so both flags are
            // released here; otherwise the board would keep looking busy to the GUI thread.
            if (!live)
                countingRun = false;
            busy = false;
            return;
        }
        QList<int> counts;
        counts.reserve(n);
        // Channel c starts at byte 4 + 4 * c, just behind the header, so channel 2 is at byte 12.
        for (int c = 0; c < n; ++c)
            counts.append(le32(block.data() + 4 + 4 * c));
        // Read-outs follow each other quickly; a lagging receiver reads Qt's copies of them.
        if (live)
            emitQueued([&] { emit transferLiveCountingData(counts, conf); });
        else
            emitQueued([&] { emit transferClassicalCountingData(counts, int(i), conf); });
        if (last) {
            // The stop word is also sent after a run that completed normally, not just after an
            // early stop.
            board.wireIn(WireIn::Counting, kStopWord);
            break;
        }
    }

    // For the log only: no result depends on these bits, and live read-outs skip the extra board
    // access.
    if (!live && isMaster) {
        board.updateWireOuts();
        const uint32_t gate = board.wireOut(WireOut::GateStatus);
        qDebug() << "Gate status:" << bool(gate & (1u << 18)) << bool(gate & (1u << 16))
                 << bool(gate & (1u << 17));
    }
    if (!live)
        countingRun = false;
    busy = false;
}

// ---- scanning ----

void USB::getScanningIntensityMeasurement(USB::counting_config conf)
{
    // Programs the scan, waits for the first data, then reads fixed blocks until the computed
    // total is reached. This method never sets countingRun: it has to be true already when the
    // slot runs, or the scan ends as aborted.
    if (!powered) {
        emit connectionLost();
        return;
    }
    busy = true;
    if (stampRecords) {
        conf.master = isMaster;
        conf.from_board = true;
    }
    QStringList list{kSeparator,
                     QStringLiteral("Start scanning/imaging photon counting measurement.")};
    qDebug() << "Scanning: " << conf.x_elements << conf.y_elements << conf.frames
             << conf.gate_steps;
    // Packet numbers restart at 0 with each scan; receivers get them along with the blocks.
    packageCount = 0;

    // Bytes of one record, with one record per x/y element and scan frame: 322 for 320 channels,
    // 164 for 160. A 100 x 100 scan with one frame and one gate step on 320 channels therefore
    // totals 3220000 bytes.
    const int64_t recordBytes = pixelCount == 160 ? 164 : pixelCount + 2;
    const int64_t scanFrames = int64_t(conf.frames) * int64_t(conf.gate_steps);
    const int64_t total
        = int64_t(conf.y_elements) * int64_t(conf.x_elements) * scanFrames * recordBytes;
    // Sizes the board's fields cannot carry, or a block count beyond the packet numbering.
    const bool sizeOk = conf.x_elements >= 1 && conf.y_elements >= 1 && conf.frames >= 1
                        && conf.gate_steps >= 1 && conf.gate_steps <= 65536
                        && uint32_t(conf.x_elements) <= kField28
                        && uint32_t(conf.y_elements) <= kField28 && scanFrames <= kField28
                        && (total + kScanBlock - 1) / kScanBlock <= INT_MAX;
    // A refused scan returns before the first wire-in write, so the board keeps its previous
    // set-up. The run still gets its result lines and the flags are released.
    if (!sizeOk) {
        qDebug() << "Scan refused, invalid size";
        list << QString() << QStringLiteral("Scan not started")
             << QStringLiteral("Invalid scan size") << QStringLiteral("ERROR");
        emitQueued([&] { emit resultCounters(QStringList(list.cbegin(), list.cend())); });
        countingRun = false;
        busy = false;
        return;
    }

    bool stepping = false;
    if (conf.gate_steps >= 2) {
        board.wireIn(WireIn::Clocks,
                     0x20000000u + ((2u * uint32_t(conf.gate_step_size) + 1u) & kField28));
        stepping = true;
    }
    board.wireIn(WireIn::Counting, 0);
    board.wireIn(WireIn::Counting, 0x10000000);
    board.wireIn(WireIn::Counting,
                 0x30000000u + (uint32_t(conf.gate_steps - 1) & 0xFFFFu)
                     + (stepping ? 0x10000u : 0u));
    // Elements and scan frames are sent as they are, while the classical read-out sends its frames
    // minus one. The size check above guarantees they fit, so no mask is needed.
    board.wireIn(WireIn::Counting, 0x40000000u + uint32_t(conf.x_elements));
    board.wireIn(WireIn::Counting, 0x50000000u + uint32_t(conf.y_elements));
    board.wireIn(WireIn::Counting, 0x60000000u + uint32_t(scanFrames));
    // Bit 27 selects the internal dwell time, here in µs rather than ms: 10 µs at 9.92 ns gives
    // 1008 clocks.
    if (conf.ext_dwell) {
        board.wireIn(WireIn::Counting, 0x70000000);
    } else {
        const uint32_t dwell = clockCount(conf.integration_time, 1e3, clockPeriodNs, kField27);
        board.wireIn(WireIn::Counting, 0x78000000u + dwell);
    }
    board.wireIn(WireIn::Counting, conf.ext_frame ? 0x88000000u : 0x80000000u);
    // Sent after size, dwell and frame source are set; from here on the code waits for data.
    board.wireIn(WireIn::Counting, 0x90000000u);

    // A board that cannot be reached ends the wait at once: the run then fails with its lines.
    bool lost = !board.updateWireOuts();
    // After a failed update the fill value would be out of date, so 0 is used and the fill is not
    // read.
    uint32_t waiting = lost ? 0 : board.wireOut(WireOut::BufferFill);
    qDebug() << "Scanning counter start value: " << isMaster << waiting;

    int64_t received = 0;
    bool stopped = false;
    bool timedOut = false;
    if (lost) {
        emit connectionLost();
    } else if (waiting > kStaleScanBytes) {
        // Neither stopped nor timedOut is set on this path, so the scan is reported below as
        // failed with insufficient data.
        qDebug() << "Scan terminated, too much data";
        board.wireIn(WireIn::Counting, kStopWord);
    } else {
        QElapsedTimer timer;
        timer.start();
        // Five seconds per time-out period, calculated in 64 bits because the nanosecond value
        // does not fit an int.
        const qint64 limitNs = qint64(timeoutPeriods) * 5'000'000'000LL;
        // Polls the board without sleeping. A stop request and the time limit are checked on each
        // pass, and the two flags keep the causes apart for the result lines.
        while (waiting <= kScanStartedBytes) {
            if (timer.nsecsElapsed() > limitNs || !countingRun) {
                qDebug() << "Scan not starting" << timer.nsecsElapsed() / 1000;
                board.wireIn(WireIn::Counting, kStopWord);
                if (countingRun)
                    timedOut = true;
                else
                    stopped = true;
                break;
            }
            if (!board.updateWireOuts()) {
                emit connectionLost();
                // Leaves waiting at or below the threshold, so the block loop is skipped.
                break;
            }
            waiting = board.wireOut(WireOut::BufferFill);
        }
        if (waiting > kScanStartedBytes) {
            // Rounds up to whole blocks: 3220000 bytes need 25. The size check has already ensured
            // that the number fits an int.
            const int blocks = int((total + kScanBlock - 1) / kScanBlock);
            for (int b = 0; b < blocks; ++b) {
                // A stop takes effect between blocks; a transfer already under way is completed
                // first.
                if (!countingRun) {
                    board.wireIn(WireIn::Counting, kStopWord);
                    stopped = true;
                    break;
                }
                // Progress is in thousandths: block 5 of 25 reports 200. The 64-bit product avoids
                // overflow for long scans.
                emit progress(QStringLiteral("Measuring"), int(int64_t(b) * 1000 / blocks));
                // Each block gets a new buffer because the signal hands it over as a shared
                // QByteArray, and a receiver may still be reading it when the next block arrives.
                // It can start uninitialized because it is emitted only after a full read.
                QByteArray buffer(kScanBlock, Qt::Uninitialized);
                const long got
                    = board.readBlockPipe(PipeOut::CountingData,
                                          blockSize,
                                          kScanBlock,
                                          reinterpret_cast<unsigned char *>(buffer.data()));
                if (got != kScanBlock) {
                    emitQueued([&] {
                        emit resultDebug({kSeparator,
                                          QStringLiteral("Scanning/imaging intensity measurement: "
                                                         "failed to read from system")},
                                         true);
                    });
                    // A board that no longer answers is lost; otherwise the run still ends
                    // with its result lines below.
                    if (!board.updateWireOuts())
                        emit connectionLost();
                    break;
                }
                // The last block is read in full but only partly used: with 3220000 bytes in 25
                // blocks its length is 3220000 - 24 * 131072 = 74272.
                const int length = b == blocks - 1 ? int(total - int64_t(blocks - 1) * kScanBlock)
                                                   : int(kScanBlock);
                emit transferScanningData(buffer, length, packageCount, conf);
                received += length;
                ++packageCount;
            }
        }
    }

    // Only useful bytes are counted, so this one test catches every early end: stop, time-out,
    // stale buffer, short read or lost board. The total is at least one record, so a scan without
    // data cannot pass as finished.
    if (received < total) {
        qDebug() << "Scanning failed: " << received << total;
        list << QString();
        if (stopped) {
            list << QStringLiteral("Scan aborted") << QStringLiteral("ERROR");
            emitQueued([&] { emit resultCounters(QStringList(list.cbegin(), list.cend())); });
        } else if (timedOut) {
            list << QStringLiteral("Scan not started") << QStringLiteral("No clocks detected")
                 << QStringLiteral("Check the dwell/line/frame clock configuration")
                 << QStringLiteral("ERROR");
            emitQueued([&] { emit resultCounters(QStringList(list.cbegin(), list.cend())); });
        } else {
            list << QStringLiteral("Scan failed") << QStringLiteral("Insufficient data received")
                 << QStringLiteral("This usually indicates a USB buffer limitation")
                 << QStringLiteral("ERROR");
            emitQueued([&] { emit resultCounters(QStringList(list.cbegin(), list.cend())); });
            emitQueued([&] {
                emit resultDebug({kSeparator,
                                  QStringLiteral("Scanning/imaging intensity "
                                                 "measurement: could not finish data "
                                                 "transfer")},
                                 true);
            });
        }
    } else {
        // Success is announced by this signal alone; the result lines in list are sent only for
        // scans that did not complete.
        emit finishScanning(conf);
    }
    countingRun = false;
    busy = false;
}

// ---- basic measurement ----

USB::counting_res USB::getBasicIntensityMeasurement(double measurement_time)
{
    counting_res res;
    // The pair -1 and -1.0 marks failure and stays in place until a block has been read and its
    // header accepted. calibrateBreakdown tests for exactly this pair, so an early return must
    // leave it untouched.
    res.zero_pixels = -1;
    res.total_counts = -1.0;
    if (!powered) {
        emit connectionLost();
        return res;
    }
    const uint32_t clocks = clockCount(measurement_time, 1e6, clockPeriodNs, kField28);
    board.wireIn(WireIn::Counting, 0);
    board.wireIn(WireIn::Counting, 0x10000000);
    // The step and frame fields hold "count minus one", so these two bare words ask for one gate
    // step and one frame.
    board.wireIn(WireIn::Counting, 0x30000000);
    board.wireIn(WireIn::Counting, 0x60000000);
    board.wireIn(WireIn::Counting, 0x20000000u + clocks);

    const int n = pixelCount;
    const long blockBytes = countingBlockBytes(n);
    // Block size in 4-byte words, compared with the buffer fill below: 322 for 320 channels, 164
    // for 160.
    const uint32_t blockWords = uint32_t(blockBytes / 4);
    const QStringList readFailure{
        kSeparator, QStringLiteral("Intensity measurement: failed to read from system")};

    // Wait for the read-out, but not beyond its time plus the transfer time-out.
    QElapsedTimer timer;
    timer.start();
    // A 1000 ms measurement with one time-out period may take up to 8500 ms.
    const qint64 limitMs = qint64(measurement_time) + qint64(timeoutPeriods) * 7500;
    for (;;) {
        // Sleeping before each poll keeps the wait from loading the link and the thread; the pipe
        // is read only once a whole block is waiting.
        QThread::msleep(1);
        if (!board.updateWireOuts()) {
            emit resultDebug(readFailure, true);
            emit connectionLost();
            return res;
        }
        if (board.wireOut(WireOut::BufferFill) >= blockWords)
            break;
        if (timer.elapsed() > limitMs) {
            qDebug() << "Intensity measurement: no data after" << timer.elapsed() << "ms";
            emit resultDebug(readFailure, true);
            return res;
        }
    }

    std::vector<unsigned char> block(static_cast<size_t>(blockBytes));
    if (board.readPipe(PipeOut::CountingData, blockBytes, block.data()) != blockBytes) {
        emit resultDebug(readFailure, true);
        return res;
    }
    if (!headerOk(block.data())) {
        emitQueued([&] {
            emit resultDebug(
                {kSeparator, QStringLiteral("Intensity measurement: incorrect header")}, true);
        });
        return res;
    }
    // From here the result counts as valid. The sum is a double, so adding up all channels cannot
    // overflow an int.
    res.zero_pixels = 0;
    res.total_counts = 0;
    res.counts.reserve(n);
    for (int c = 0; c < n; ++c) {
        const int count = le32(block.data() + 4 + 4 * c);
        res.total_counts += count;
        res.counts.append(count);
        if (count == 0)
            ++res.zero_pixels;
    }
    return res;
}

// ---- breakdown-voltage calibration ----

void USB::calibrateBreakdown()
{
    // Searches for the voltage at which the channels begin to count. It starts at 22 V, where no
    // counts are expected, climbs in 0.5 V steps until fewer than 20% of the channels read zero,
    // then descends in 0.1 V steps until more than 80% do. That edge minus 1.7 V is the result.
    if (!powered) {
        emit connectionLost();
        return;
    }
    // A calibration nobody numbered (ticket 0) is not stopped this way.
    const unsigned ticket = calibrationTicket;
    // The ticket was copied once above, so a later request does not change which calibration this
    // is. One stop number covers all tickets up to it.
    const auto stopRequested = [this, ticket] { return ticket != 0 && stoppedTicket >= ticket; };
    if (stopRequested()) {
        qDebug() << "Calibrate breakdown stopped before it began";
        return;
    }
    calibrating = true;
    // Clears the flag on every way out, including the early returns through stop().
    const auto done = qScopeGuard([this] { calibrating = false; });
    // Waits `ms`, false as soon as the calibration is to stop.
    const auto pause = [&stopRequested](int ms) {
        QElapsedTimer t;
        t.start();
        // Sleeps at most 10 ms at a time, so a stop is noticed quickly. The remainder is
        // recalculated from the elapsed time, so sleeps that run long do not add up.
        for (qint64 left = ms; left > 0; left = ms - t.elapsed()) {
            if (stopRequested())
                return false;
            QThread::msleep(ulong(std::min<qint64>(left, 10)));
        }
        return !stopRequested();
    };
    // Undoes the 0xC0000001 power word written below and emits no result. A new exit after that
    // word must do the same.
    const auto stop = [this] {
        qDebug() << "Calibrate breakdown stopped";
        board.wireIn(WireIn::Power, 0xC0000000);
    };
    board.wireIns({{WireIn::Counting, 0}, {WireIn::Clocks, 0}, {WireIn::SensorChip, 0}});
    board.wireIns({{WireIn::Counting, 0xF0000000},
                   {WireIn::Clocks, 0x10100000},
                   {WireIn::SensorChip, 0x10000000}});
    board.wireIn(WireIn::Power, 0xC0000001);
    setVq(0.65);

    const int n = pixelCount;
    const auto failed
        = [](const counting_res &r) { return r.zero_pixels == -1 && r.total_counts == -1.0; };

    // The voltage is stepped in tenths so repeated steps do not drift.
    int tenths = 220;
    double v = 22;
    // Forgetting the last code makes the next voltage word count as new, so it is sent even if it
    // equals the previous one.
    lastVopCode = -1;
    setVOP(v);
    if (!pause(2500))
        return stop();
    counting_res r = getBasicIntensityMeasurement(1000);
    int code = 0;
    if (failed(r))
        code = -1;
    else if (r.zero_pixels < 0.8 * n || r.total_counts != 0)
        code = -2;
    qDebug() << "Calibrate breakdown start process" << 22 << r.total_counts << r.zero_pixels << n
             << code;

    int step = 0;
    const auto report = [&](bool rising) {
        ++step;
        // Each step adds 62.5 thousandths, so the bar is full after 16 steps and is capped there,
        // however many more follow.
        emit progress(QStringLiteral("Calibrating breakdown (%1 V)").arg(v),
                      std::min(1000, int(step * 62.5)));
        if (rising)
            qDebug() << "Calibrate breakdown " << v << rising;
        else
            qDebug() << "Calibrate breakdown " << v << rising << r.zero_pixels;
    };

    bool rising = true;
    while (code == 0) {
        if (rising) {
            lastVopCode = -1;
            setVOP(v);
            if (!pause(500))
                return stop();
            r = getBasicIntensityMeasurement(1000);
            if (failed(r)) {
                code = -1;
                break;
            }
            // With 320 channels, 64 or more zeros mean the voltage is still too low. The limit is
            // tested after measuring, so 29.0 V is the highest voltage tried before the search
            // gives up with -3.
            if (r.zero_pixels >= 0.2 * n) {
                if (tenths > 285) {
                    code = -3;
                    break;
                }
                tenths += 5;
                v = tenths / 10.0;
                report(true);
                continue;
            }
            // Falls through to the descent, which first measures again at the voltage just
            // reached.
            rising = false;
        }
        setVOP(v);
        if (!pause(500))
            return stop();
        r = getBasicIntensityMeasurement(1000);
        if (failed(r)) {
            code = -1;
            break;
        }
        // Being back at 22 V, or never having left it, means there is no edge inside the range;
        // this is tested before the edge so that 22 V is never accepted as one.
        if (tenths <= 220) {
            code = -2;
            break;
        }
        if (r.zero_pixels > 0.8 * n)
            break; // the edge: code 0
        tenths -= 1;
        v = tenths / 10.0;
        report(false);
    }

    if (stopRequested())
        return stop(); // asked to stop during its last measurement
    // Rounded to a tenth of a volt: an edge at 25.3 V gives 23.6 V.
    double result = std::floor((v - 1.7) * 10 + 0.5) / 10;
    QString text;
    if (code != 0) {
        // A failed search reports a fixed 21 V, so the receiver has to look at the code: 0 is
        // success, -1 a failed measurement, -2 no valid edge above 22 V, -3 the upper limit
        // reached.
        result = 21;
        text = QStringLiteral("Calibrate breakdown failed");
    } else {
        text = QStringLiteral("Calibrate breakdown %1 V").arg(result);
    }
    qDebug() << "Calibrate breakdown finished" << isMaster << text << result;
    emit resultCalibrateBreakdown(result, code);
    board.wireIn(WireIn::Power, 0xC0000000);
}
