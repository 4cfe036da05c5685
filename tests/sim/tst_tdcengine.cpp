// The simulated board's TDC block through the FrontPanel interface: runs started by wire-in 0x02
// words and read from pipe 0xA1 in 1 MiB blocks; what each mode streams, its pacing and end,
// the true values behind the words (delay lines, pixel offsets) and the stream faults.
#include "bench.h"
#include "okfrontpanel.h"
#include "simtest.h"
#include "tdcengine.h"
#include "tdcwords.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

using namespace ksim;
using namespace ksim::tdcwords;

namespace {

constexpr long kBlock = 1048576;
constexpr double kPeriod40 = 25000.0; // ps at 40 MHz

struct Event
{
    int channel;
    double t; // ps since the stream start, unwrapped
};

class Rig
{
public:
    explicit Rig(const std::string &ini, const char *serial = "2231000M01")
    {
        simtest::loadWorld(ini);
        board = simtest::board(serial);
        h = okFrontPanel_Construct();
        ok = okFrontPanel_OpenBySerial(h, serial) == ok_NoError;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("image.bit"));
        {
            std::ofstream out(path.toStdString());
            out << "KESTRIX-SIM-BITSTREAM 1\n";
        }
        ok = ok && okFrontPanel_ConfigureFPGA(h, path.toLocal8Bit().constData()) == ok_NoError;
        okFrontPanel_SetTimeout(h, 1000);
        setMemoryReady(true);
        Bench &bench = board->bench();
        std::lock_guard lock(bench.mutex());
        bench.sensor.vdd = {true, true};
        bench.sensor.vopEnabled = true;
        bench.sensor.vopCode = 68; // 27.9 V: above every breakdown
    }
    ~Rig() { okFrontPanel_Destruct(h); }

    void setMemoryReady(bool ready)
    {
        std::lock_guard lock(board->mutex());
        board->design().ddr3Ready = ready;
        board->design().ddr3Clock = ready;
    }
    TdcEngine &engine() { return *board->engine<TdcEngine>(); }
    int pixels() { return engine().model().pixelCount(); }

    void wire(uint32_t value)
    {
        okFrontPanel_SetWireInValue(h, 0x02, value, 0xFFFFFFFF);
        okFrontPanel_UpdateWireIns(h);
    }
    // The device link's set-up and start of a run.
    void start(uint32_t startBits, double ms, uint32_t stream)
    {
        wire(0);
        wire(kSetupWord);
        wire(0x10000000 + (startBits & 0x0FFFFFFF));
        wire(0x20000000 + (uint32_t(1e6 * ms / (1024 * 9.92)) & 0x0FFFFFFF));
        wire(stream);
    }
    long readBlock(std::vector<uint32_t> &words)
    {
        words.assign(size_t(kBlock / 4), 0);
        return okFrontPanel_ReadFromBlockPipeOut(
            h, 0xA1, 4096, kBlock, reinterpret_cast<unsigned char *>(words.data()));
    }
    // Reads blocks until the one whose last word is the end marker; false on a read error.
    bool readRun(std::vector<std::vector<uint32_t>> &blocks, int maxBlocks = 400)
    {
        for (int i = 0; i < maxBlocks; ++i) {
            std::vector<uint32_t> b;
            if (readBlock(b) != kBlock)
                return false;
            blocks.push_back(b);
            if (b.back() == kEndMarker)
                return true;
        }
        return false;
    }

    // TDC words of a run as events with unwrapped times (filler and end marker left out).
    std::vector<Event> events(const std::vector<std::vector<uint32_t>> &blocks)
    {
        std::vector<Event> out;
        double base = 0, last = -1;
        for (const auto &b : blocks) {
            for (uint32_t w : b) {
                if (w == kFiller || w == kEndMarker)
                    continue;
                const int ch = int(w >> 24);
                const double t = decodeTime(w, engine().model().channelTaps(ch));
                if (last >= 0 && base + t < last - kCounterWrapPs / 2)
                    base += kCounterWrapPs;
                last = base + t;
                out.push_back({ch, last});
            }
        }
        return out;
    }

    std::shared_ptr<Board> board;
    okFrontPanel_HANDLE h = nullptr;
    bool ok = false;
};

const char *kBright = "[world]\nseed = 5\n[bench]\nlight_cps = 400000\nlines =\n";

} // namespace

class TdcEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void timedMeasurementStream();
    void photonsCarryThePixelPhase();
    void lengthCalibrationCodeDensity_data();
    void lengthCalibrationCodeDensity();
    void coarseAlignmentHits();
    void continuousRunEndsAfterStop();
    void sparseRunsStillCompleteBlocks();
    void dummyMarkers();
    void coarseWordsWithoutTdcs();
    void referenceFaults_data();
    void referenceFaults();
    void rateAboveTheLinkLosesData();
    void replayJoinsUpAtEveryRepeat();
    void readFaults();
    void memoryNotReadyStalls();
    void fakeCounterRunsOnAcrossRuns();
};

void TdcEngineTest::timedMeasurementStream()
{
    Rig rig(kBright);
    QVERIFY(rig.ok);
    const int n = rig.pixels();
    QCOMPARE(n, 150);
    QElapsedTimer timer;
    timer.start();
    rig.start(255, 20.0, 0x30000025); // divider 32
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks));
    QVERIFY(timer.elapsed() >= 19);
    // Only the last block carries the end marker, and only as its last word.
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto &b = blocks[i];
        QCOMPARE(std::count(b.begin(), b.end(), kEndMarker), i + 1 == blocks.size() ? 1 : 0);
    }
    const std::vector<Event> ev = rig.events(blocks);
    std::vector<double> refs;
    std::map<int, int> perChannel;
    double last = -1;
    for (const Event &e : ev) {
        // Time order, to within a tap: lines of different lengths quantise differently.
        QVERIFY(e.t >= last - kCoarsePeriodPs / 100);
        last = e.t;
        QVERIFY(e.channel <= n);
        if (e.channel == n)
            refs.push_back(e.t);
        else
            ++perChannel[e.channel];
    }
    // One reference word every 32 edges for the run's 20 ms (1968 units of 1024 clocks).
    const double runPs = durationNs(1968) * 1e3;
    const double expected = runPs / (32 * kPeriod40);
    QVERIFY2(std::abs(double(refs.size()) - expected) <= 2,
             qPrintable(QString::number(refs.size())));
    for (size_t i = 1; i < refs.size(); ++i)
        QVERIFY(std::abs(refs[i] - refs[i - 1] - 32 * kPeriod40) < 100);
    QVERIFY(last <= runPs + 10 * kPeriod40);
    // Every pixel counts, about at its rate: the 400 kcps background peaks mid-array.
    QCOMPARE(int(perChannel.size()), n);
    for (const auto &[ch, count] : perChannel)
        QVERIFY2(count > 2000, qPrintable(QStringLiteral("%1: %2").arg(ch).arg(count)));
    QCOMPARE(rig.engine().stats().blocks, int64_t(blocks.size()));
}

void TdcEngineTest::photonsCarryThePixelPhase()
{
    // Hits follow the laser at the pixel's phase offset plus the decay: relative to the latest
    // reference word, modulo the sync period, their median is phase + lifetime * ln 2.
    Rig rig(std::string(kBright) + "lifetime_ps = 2000\n");
    QVERIFY(rig.ok);
    const int n = rig.pixels();
    rig.start(255, 20.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks));
    const TdcModel &m = rig.engine().model();
    std::map<int, std::vector<double>> phases;
    double ref = -1;
    for (const Event &e : rig.events(blocks)) {
        if (e.channel == n) {
            ref = e.t;
        } else if (ref >= 0 && e.channel < n) {
            phases[e.channel].push_back(std::fmod(e.t - ref, kPeriod40));
        }
    }
    int checked = 0;
    double bias = 0;
    for (auto &[ch, v] : phases) {
        if (v.size() < 3000)
            continue;
        std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
        const double median = v[v.size() / 2];
        const double truth = m.phaseOffsetPs(ch) + 2000 * std::log(2.0);
        bias += median - truth;
        QVERIFY2(std::abs(median - truth) < 200,
                 qPrintable(
                     QStringLiteral("pixel %1 median %2 truth %3").arg(ch).arg(median).arg(truth)));
        ++checked;
    }
    QVERIFY(checked > 100);
    QVERIFY2(std::abs(bias / checked) < 15, qPrintable(QString::number(bias / checked)));
}

void TdcEngineTest::lengthCalibrationCodeDensity_data()
{
    QTest::addColumn<int>("group");
    QTest::newRow("first group") << 0;
    QTest::newRow("group 4") << 4;
    QTest::newRow("last partial group") << 148;
    QTest::newRow("reference and markers") << 150;
}

void TdcEngineTest::lengthCalibrationCodeDensity()
{
    QFETCH(int, group);
    Rig rig("[world]\nseed = 9\n");
    QVERIFY(rig.ok);
    const int n = rig.pixels();
    rig.start(kSourceLengthCalibration + uint32_t(group), 50.0, 0x30000039);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks));
    std::map<int, std::vector<int>> hist; // channel -> counts per column (tap - 2)
    for (const auto &b : blocks) {
        for (uint32_t w : b) {
            if (w == kFiller || w == kEndMarker)
                continue;
            const TdcFields f = unpackTdc(w);
            auto &h = hist[f.channel];
            h.resize(256, 0);
            QVERIFY(f.tap >= 2);
            ++h[size_t(f.tap - 2)];
        }
    }
    std::vector<int> expected;
    if (group < n) {
        for (int c = group; c < std::min(n, group + 4); ++c)
            expected.push_back(c);
    } else {
        expected = {n, 225};
    }
    QCOMPARE(int(hist.size()), int(expected.size()));
    const TdcModel &m = rig.engine().model();
    for (int c : expected) {
        QVERIFY(hist.count(c));
        const auto &h = hist[c];
        const int taps = m.channelTaps(c);
        int highest = -1;
        for (int col = 0; col < 256; ++col) {
            if (h[size_t(col)] >= 51)
                highest = col;
        }
        // The host's rule finds the line length exactly; nothing lies beyond it.
        QCOMPARE(highest + 1, taps);
        for (int col = taps; col < 256; ++col)
            QCOMPARE(h[size_t(col)], 0);
        for (int col = 0; col < taps; ++col)
            QVERIFY(h[size_t(col)] > 80 && h[size_t(col)] < 240);
    }
    // The four pixels of a group share one line; lines are between 100 and 190 taps.
    if (group < n)
        QCOMPARE(m.channelTaps(group), m.channelTaps(std::min(n - 1, group + 3)));
    for (int g = 0; g < m.groupCount(); ++g)
        QVERIFY(m.groupTaps(g) >= 100 && m.groupTaps(g) <= 190);
}

void TdcEngineTest::coarseAlignmentHits()
{
    Rig rig("[world]\nseed = 11\n[board.master]\ntdc.coarse_offset_max = 5\n");
    QVERIFY(rig.ok);
    const int n = rig.pixels();
    const TdcModel &m = rig.engine().model();
    std::map<int, int> seen;
    for (int pixel : {0, 17, 149}) {
        rig.start(kSourceCoarseAlignment + uint32_t(pixel), 5.0, 0x30000021);
        std::vector<std::vector<uint32_t>> blocks;
        QVERIFY(rig.readRun(blocks));
        double ref = -1;
        int hits = 0;
        for (const Event &e : rig.events(blocks)) {
            if (e.channel == n) {
                ref = e.t;
                continue;
            }
            QCOMPARE(e.channel, pixel);
            QVERIFY(ref >= 0);
            const int periods = int(std::floor((e.t - ref) / kPeriod40));
            QCOMPARE(periods, m.coarseOffsetPeriods(pixel));
            ++hits;
        }
        QVERIFY(hits > 4000);
        ++seen[m.coarseOffsetPeriods(pixel)];
    }
}

void TdcEngineTest::continuousRunEndsAfterStop()
{
    Rig rig("[world]\nseed = 3\n");
    QVERIFY(rig.ok);
    QElapsedTimer sinceStart;
    sinceStart.start();
    rig.start(255, 10.0, 0x30000027);
    std::vector<uint32_t> b;
    for (int i = 0; i < 3; ++i) { // 300 ms: well beyond the 10 ms duration word
        QCOMPARE(rig.readBlock(b), kBlock);
        QVERIFY(b.back() != kEndMarker);
    }
    rig.wire(kStopWord);
    // The run ends with the stream as far as the stop: the blocks of the time that passed
    // until then (one at least every 100 ms; a loaded machine can make that much more than
    // the 300 ms read so far), not one more.
    const int dueBlocks = int(sinceStart.elapsed() / 100) + 2;
    std::vector<std::vector<uint32_t>> rest;
    QVERIFY(rig.readRun(rest, dueBlocks));
    QCOMPARE(rig.engine().stats().stopWords, int64_t(1));
    QVERIFY(rig.engine().stats().endDelivered);
    // Nothing follows the end-marker block.
    okFrontPanel_SetTimeout(rig.h, 100);
    QCOMPARE(rig.readBlock(b), long(ok_Timeout));
}

void TdcEngineTest::sparseRunsStillCompleteBlocks()
{
    // No laser and a closed shutter: a few dark counts only. Blocks still complete every
    // 100 ms, the end-marker block when the run's 350 ms are over.
    Rig rig("[bench]\nlaser_hz = 0\nshutter = 1\n");
    QVERIFY(rig.ok);
    QElapsedTimer timer;
    timer.start();
    rig.start(255, 350.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    std::vector<qint64> at;
    for (int i = 0; i < 10; ++i) {
        std::vector<uint32_t> b;
        QCOMPARE(rig.readBlock(b), kBlock);
        at.push_back(timer.elapsed());
        blocks.push_back(b);
        if (b.back() == kEndMarker)
            break;
    }
    QCOMPARE(int(blocks.size()), 4);
    for (size_t i = 0; i + 1 < at.size(); ++i)
        QVERIFY(at[i] >= 95 * qint64(i + 1) && at[i] < 100 * qint64(i + 1) + 60);
    QVERIFY(at.back() >= 349);
    QCOMPARE(rig.engine().stats().fillerBlocks, int64_t(3));
    size_t hits = 0;
    for (const Event &e : rig.events(blocks)) {
        QVERIFY(e.channel < 150);
        ++hits;
    }
    QVERIFY(hits > 1000 && hits < 20000); // about 150 pixels x 100 cps x 0.35 s, hot ones more
}

void TdcEngineTest::dummyMarkers()
{
    Rig rig("[bench]\nshutter = 1\ndark_cps = 0\nhot_pixels =\n[board.master]\n"
            "tdc.dummy_x = 4\ntdc.dummy_y = 3\ntdc.dummy_dwell_us = 10\n");
    QVERIFY(rig.ok);
    {
        std::lock_guard lock(rig.board->mutex());
        rig.board->design().dummyMarkers = true;
    }
    rig.start(255, 1.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks));
    std::vector<Event> markers;
    for (const Event &e : rig.events(blocks)) {
        if (e.channel > 150)
            markers.push_back(e);
    }
    // Frame and line start, then per element a dwell end; after a line's last element the
    // next line (or, after the last line, the next frame) starts with a separate word.
    QVERIFY(markers.size() > 100);
    QCOMPARE(markers[0].channel, 230);
    int element = 0;
    double lastDwell = markers[0].t;
    for (size_t i = 1; i < markers.size(); ++i) {
        QCOMPARE(markers[i].channel, 225);
        QVERIFY(std::abs(markers[i].t - lastDwell - 10e6) < 30);
        lastDwell = markers[i].t;
        if (element % 4 == 3) {
            if (i + 1 >= markers.size())
                break;
            ++i;
            QCOMPARE(markers[i].channel, element % 12 == 11 ? 230 : 226);
            QVERIFY(std::abs(markers[i].t - lastDwell) < 30);
        }
        ++element;
    }
    QVERIFY(element >= 90);
}

void TdcEngineTest::coarseWordsWithoutTdcs()
{
    Rig rig("[board.master]\ntdc = 0\n");
    QVERIFY(rig.ok);
    rig.start(255, 200.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks));
    int wraps = 0;
    uint32_t lastTicks = 0;
    int hits = 0;
    for (const auto &b : blocks) {
        for (uint32_t w : b) {
            if (w == kFiller || w == kEndMarker)
                continue;
            const int ch = int(w >> 24);
            const uint32_t ticks = w & 0xFFFFFF;
            QVERIFY(ch <= 150);
            if (ch == 150) {
                QCOMPARE(ticks, 0u); // the counter wrapped (every 166.4 ms)
                ++wraps;
                lastTicks = 0;
                continue;
            }
            QVERIFY(ticks >= lastTicks);
            lastTicks = ticks;
            ++hits;
        }
    }
    QCOMPARE(wraps, 1);
    QVERIFY(hits > 100);
}

void TdcEngineTest::referenceFaults_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<double>("gapPeriods");   // the irregular interval, in reference periods
    QTest::addColumn<double>("laterPeriods"); // the intervals after it
    QTest::newRow("sync gap") << "fault.tdc_sync_gap_at_ms = 4\nfault.tdc_sync_gap_ms = 1\n"
                              << 1251.0 << 1.0;
    QTest::newRow("two references missing") << "fault.tdc_missing_refs_at_ms = 4\n"
                                               "fault.tdc_missing_refs = 2\n"
                                            << 3.0 << 1.0;
    QTest::newRow("frequency jump") << "fault.tdc_sync_jump_at_ms = 4\n"
                                       "fault.tdc_sync_jump_factor = 1.25\n"
                                    << 0.8 << 0.8;
}

void TdcEngineTest::referenceFaults()
{
    QFETCH(QString, faults);
    QFETCH(double, gapPeriods);
    QFETCH(double, laterPeriods);
    // The light keeps words coming through the gap, so the test can follow the counter wraps.
    Rig rig("[board.master]\n" + faults.toStdString());
    QVERIFY(rig.ok);
    rig.start(255, 8.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks));
    std::vector<double> refs;
    for (const Event &e : rig.events(blocks)) {
        if (e.channel == 150)
            refs.push_back(e.t);
    }
    const double unit = 32 * kPeriod40;
    size_t irregular = 0;
    for (size_t i = 1; i < refs.size(); ++i) {
        const double d = (refs[i] - refs[i - 1]) / unit;
        if (std::abs(d - 1.0) > 0.15) {
            if (irregular == 0) {
                QVERIFY2(std::abs(d - gapPeriods) < 1.05,
                         qPrintable(QStringLiteral("interval %1 periods").arg(d)));
                QVERIFY(refs[i - 1] < 4.1e9 && refs[i - 1] > 3.9e9);
            } else {
                QVERIFY(std::abs(d - laterPeriods) < 0.05);
            }
            ++irregular;
        }
    }
    QVERIFY(irregular >= 1);
    if (laterPeriods == 1.0)
        QCOMPARE(irregular, size_t(1));
}

void TdcEngineTest::rateAboveTheLinkLosesData()
{
    // 150 pixels at 600 kcps each is 90 M words/s; a 40 MiB/s link carries 10 M/s. The 1 MiB
    // buffer fills and whole spans of the stream are lost, references included.
    Rig rig("[bench]\nshutter = 1\n[board.master]\nbandwidth_mib_s = 40\ntdc.buffer_mib = 1\n"
            "fault.tdc_extra_cps = 600000\n");
    QVERIFY(rig.ok);
    rig.start(255, 30.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks, 100));
    QVERIFY(rig.engine().stats().lostMs > 5.0);
    std::vector<double> refs;
    for (const Event &e : rig.events(blocks)) {
        if (e.channel == 150)
            refs.push_back(e.t);
    }
    const double expected = durationNs(2953) * 1e3 / (32 * kPeriod40);
    QVERIFY2(double(refs.size()) < 0.8 * expected, qPrintable(QString::number(refs.size())));
}

void TdcEngineTest::replayJoinsUpAtEveryRepeat()
{
    // 26.2144 ms is 32768 reference intervals and 195 counter turns: served again and again, the
    // stream reads as one stream, full blocks at the link's pace until the run's time is up.
    Rig rig("[bench]\nshutter = 1\n[board.master]\nfault.tdc_extra_cps = 10000\n"
            "tdc_replay_ms = 26.2144\n");
    QVERIFY(rig.ok);
    QElapsedTimer timer;
    timer.start();
    rig.start(255, 400.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(rig.readRun(blocks, 400));
    QVERIFY(timer.elapsed() >= 399);
    QVERIFY(blocks.size() > 2);
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        QCOMPARE(std::count(blocks[i].begin(), blocks[i].end(), kFiller), 0);
        words.insert(words.end(), blocks[i].begin(), blocks[i].end());
    }
    // The served words repeat with the length of the stream made once.
    const double loopWords = 26.2144e9 / 1e12 * (10000.0 * 150 + 1.25e6);
    const auto again
        = std::search(words.begin() + 1000, words.end(), words.begin(), words.begin() + 64);
    QVERIFY(again != words.end());
    const size_t loop = size_t(again - words.begin());
    QVERIFY2(std::abs(double(loop) - loopWords) < 0.05 * loopWords,
             qPrintable(QString::number(loop)));
    QVERIFY(words.size() > 2 * loop);
    QVERIFY(std::equal(
        words.begin() + qsizetype(loop), words.begin() + qsizetype(2 * loop), words.begin()));
    // References 32 periods apart throughout, across every seam.
    std::vector<double> refs;
    for (const Event &e : rig.events(blocks))
        if (e.channel == 150)
            refs.push_back(e.t);
    QVERIFY(refs.size() > 3 * 32768);
    for (size_t i = 1; i < refs.size(); ++i)
        QVERIFY2(std::abs(refs[i] - refs[i - 1] - 32 * kPeriod40) < 100,
                 qPrintable(QString::number(i)));
}

void TdcEngineTest::readFaults()
{
    {
        Rig rig("[board.master]\nfault.tdc_fail_after_blocks = 1\n");
        QVERIFY(rig.ok);
        rig.start(255, 500.0, 0x30000025);
        std::vector<uint32_t> b;
        QCOMPARE(rig.readBlock(b), kBlock);
        QVERIFY(rig.readBlock(b) < 0);
    }
    {
        Rig rig("[board.master]\nfault.tdc_stall_after_blocks = 1\n");
        QVERIFY(rig.ok);
        okFrontPanel_SetTimeout(rig.h, 200);
        rig.start(255, 50.0, 0x30000025);
        std::vector<uint32_t> b;
        QCOMPARE(rig.readBlock(b), kBlock);
        QCOMPARE(rig.readBlock(b), long(ok_Timeout));
    }
    {
        // A system reset in the middle of a run ends the stream without an end marker.
        Rig rig("");
        QVERIFY(rig.ok);
        okFrontPanel_SetTimeout(rig.h, 200);
        rig.start(255, 500.0, 0x30000025);
        std::vector<uint32_t> b;
        QCOMPARE(rig.readBlock(b), kBlock);
        okFrontPanel_SetWireInValue(rig.h, 0x00, 1, 0xFFFFFFFF);
        okFrontPanel_UpdateWireIns(rig.h);
        QCOMPARE(rig.readBlock(b), long(ok_Timeout));
    }
}

void TdcEngineTest::memoryNotReadyStalls()
{
    Rig rig("");
    QVERIFY(rig.ok);
    rig.setMemoryReady(false);
    okFrontPanel_SetTimeout(rig.h, 200);
    rig.start(255, 10.0, 0x30000025);
    std::vector<uint32_t> b;
    QCOMPARE(rig.readBlock(b), long(ok_Timeout));
    // A design without the memory controller streams straight away.
    Rig direct("[board.master]\nadd_func = 0\n");
    QVERIFY(direct.ok);
    direct.setMemoryReady(false);
    direct.start(255, 10.0, 0x30000025);
    std::vector<std::vector<uint32_t>> blocks;
    QVERIFY(direct.readRun(blocks));
}

void TdcEngineTest::fakeCounterRunsOnAcrossRuns()
{
    Rig rig("[board.master]\ntdc.fake_counter = 1\ntdc.fake_counter_words_s = 20e6\n");
    QVERIFY(rig.ok);
    uint32_t expected = 1;
    int words = 0;
    for (int run = 0; run < 2; ++run) {
        rig.start(255, 20.0, 0x30000025);
        std::vector<std::vector<uint32_t>> blocks;
        QVERIFY(rig.readRun(blocks));
        for (const auto &b : blocks) {
            for (uint32_t w : b) {
                if (w == kFiller || w == kEndMarker)
                    continue;
                QCOMPARE(w & 0x3FFFFFF, expected);
                QVERIFY((w >> 24) <= 160 || (w >> 24) == 63 || (w >> 24) == 127);
                expected = nextFakeCounter(expected);
                ++words;
            }
        }
    }
    QVERIFY(std::abs(words - 800000) < 1000);
}

QTEST_GUILESS_MAIN(TdcEngineTest)
#include "tst_tdcengine.moc"
