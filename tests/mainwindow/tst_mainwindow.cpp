// The window with the simulated boards: construction, the processing system and its wiring,
// pixel maps, initialisation results, connection loss and the tear-down.
#include "intensitybar.h"
#include "isolatedsettings.h"
#include "kestrixversion.h"
#include "mainwindow.h"
#include "simtest.h"
#include "spectralprocessor.h"
#include "threadhandover.h"
#include "ui_mainwindow.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"
#include "windowtest.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

using windowtest::logged;

namespace {

// A lost board's system is back within this long of its replug: a few seconds, more in a
// sanitizer build (whose bring-up is several times slower, near 5 s at times), and far
// less than the surviving board's long run, which the window must not wait for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kBackWithinMs = 8000;
#else
constexpr double kBackWithinMs = 5000;
#endif

// The board's present time in milliseconds since its origin, the same scale as the timeMs of its
// log entries. The loss tests subtract an eventMs() of one board from this value of the other,
// which gives a duration only while both boards count from the same origin.
double nowMs(const std::shared_ptr<ksim::Board> &b)
{
    return b->msSinceOrigin(ksim::Clock::now());
}

// Time of the first board event with `text` in the log (-1: none).
double eventMs(const std::shared_ptr<ksim::Board> &b, const std::string &text)
{
    // The scan runs from the oldest entry, so if the same event was logged twice the earlier time
    // is returned. The loss tests unplug a board once, so its "plugged in" entry is the replug
    // they measure from.
    for (const ksim::LogEntry &e : b->log().entries())
        if (e.op == ksim::Op::Event && e.text == text)
            return e.timeMs;
    // No board time is meant by this value, so a caller has to rule it out before using it in a
    // difference: lossAndRediscovery() checks the result for > 0 first.
    return -1;
}

// Index of the board's last configuration in its command log: where the bring-up of the
// present system begins.
size_t lastConfiguration(const std::shared_ptr<ksim::Board> &b)
{
    // One copy of the log serves the whole search. The board's worker may add entries meanwhile,
    // and the index returned has to belong to the same list that was scanned.
    const std::vector<ksim::LogEntry> entries = b->log().entries();
    // The test compares before it decrements, so the unsigned index never wraps inside the body:
    // with three entries the body sees 2, 1 and 0, and with an empty log it is not entered.
    for (size_t i = entries.size(); i-- > 0;)
        if (entries[i].op == ksim::Op::Configure)
            return i;
    // Without a configuration the result is the end of the log as copied, so a search that starts
    // there sees only entries added later.
    return entries.size();
}

// Counts the attempts to open the board, since log entry `from`, that ended with a result other
// than 0. Zero therefore means that no attempt had to be repeated, but also holds if nobody tried,
// so the caller must know from elsewhere that the board was opened.
int failedOpens(const std::shared_ptr<ksim::Board> &b, size_t from)
{
    int n = 0;
    // The condition is a bool that is added as 0 or 1, so entries of other operations and
    // successful opens leave the sum as it is.
    for (const ksim::LogEntry &e : b->log().entries(from))
        n += e.op == ksim::Op::Open && e.result != 0;
    return n;
}

// The master's power-up since entry `from` reached the working point: VDD on, the ungated
// pixel voltages (Vq 0.7 V, Vrecharge 0.4 V) after it, the VOP enable and the full operating
// voltage after that.
bool fullPowerUp(const std::shared_ptr<ksim::Board> &master, size_t from, double vop)
{
    // The words come in the order in which they were written, so "after" in time becomes "further
    // back" in this vector. All iterators below point into this one copy, which is what allows one
    // search to start where another ended.
    const std::vector<uint32_t> words = master->log().wireWrites(0x04, from);
    // Finds the first `word` at or after `start` and gives cend() if there is none. Starting at a
    // found position rather than at the beginning is what turns a search for presence into a check
    // of the order.
    const auto at = [&](uint32_t word, std::vector<uint32_t>::const_iterator start) {
        return std::find(start, words.cend(), word);
    };
    // The voltage becomes a 12-bit code on a 1.25 V scale, cut off and not rounded, under a
    // channel number shifted to bit 12. For 0.7 V: 0.7 * 4095 / 1.25 = 2293.2, so 2293 or 0x8F5,
    // and the word is 0x1000A8F5. The same steps turn 0.4 V into 1310 or 0x51E and the word
    // 0x1000851E. The comparison is exact, so a different rounding would make the search fail.
    const uint32_t vq = 0x10000000u + (0xAu << 12) + uint32_t(0.7 * 4095 / 1.25);
    const uint32_t vrecharge = 0x10000000u + (0x8u << 12) + uint32_t(0.4 * 4095 / 1.25);
    // For a vop of 25 this is (20 - 17) * 12.7 = 38.1, cut off to 38, so the word is 0x20000026.
    // The bracket reaches zero at 21.25; a vop well below that would give a negative number, whose
    // conversion to an unsigned type is undefined.
    const uint32_t operating = 0x20000000u + uint32_t((vop / 1.25 - 17) * 12.7);
    // Takes the first VDD-on word since `from`. With a `from` that lies before an earlier
    // power-up, that earlier one would be found, so a caller that asks about a second system has
    // to pass the start of its bring-up.
    auto vdd = at(0xD0000001u, words.cbegin());
    if (vdd == words.cend())
        return false;
    // The search starts at the VDD word, so an enable that was written before VDD came on does not
    // count.
    auto enable = at(0xF0000001u, vdd);
    if (enable == words.cend())
        return false;
    // The pixel voltages come up with VDD (a preset that equals them is not sent again).
    auto q = at(vq, vdd);
    // Both pixel voltages are searched from the VDD word and not from each other. Either may come
    // first, and both may lie before or after the VOP enable.
    auto r = at(vrecharge, vdd);
    // The operating voltage alone is searched from the enable onwards: the same word written
    // earlier, with VOP still off, does not complete the power-up.
    return q != words.cend() && r != words.cend() && at(operating, enable) != words.cend();
}

// Sum of the counts the live view shows at present; 0 for an empty list. The loss test takes a
// positive sum as proof that data travels from the boards to the window again.
float liveTotal(MainWindow &w)
{
    const QList<float> &counts = w.form()->liveview->pixelCounts();
    // The start value sets the type of the running sum. With a plain 0 each addition would be cut
    // off to an int, and counts below one would vanish.
    return std::accumulate(counts.cbegin(), counts.cend(), 0.0f);
}

// Calls back each time the window enables or disables the first measurement page, as it happens.
class PageWatch : public QObject
{
public:
    // The window must already be built, because the page is looked up here and kept for good. The
    // parameter hides the member of the same name, so std::move() takes the parameter and leaves
    // the member filled.
    PageWatch(MainWindow &w, std::function<void(bool enabled)> changed)
        : page(w.form()->tabWidget->widget(2))
        , changed(std::move(changed))
    {
        // An event filter is called inside the setEnabled() call that causes the change, so the
        // callback runs before the window goes on with its next step. Nothing is lost between two
        // polls, but the callback also sees the window in the middle of its own work and should
        // only take notes.
        page->installEventFilter(this);
    }

protected:
    // Qt delivers EnabledChange after the state has changed, so isEnabled() already gives the new
    // value. The event also arrives when a parent widget is switched and the page follows it.
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (watched == page && e->type() == QEvent::EnabledChange)
            changed(page->isEnabled());
        // Only listens: false passes the event on, so the page and its children still react to it
        // as without the watch.
        return false;
    }

private:
    // Not owned. After the constructor it is dereferenced only while an event for this very widget
    // is being delivered, so the watch may outlive the window, as it does at the end of
    // lossAndRediscovery().
    QWidget *page;
    std::function<void(bool)> changed;
};

} // namespace

// Each test loads its simulated world before it builds a window, because the constructor already
// looks for boards and settles systemAvailable. Most checks poll with QTRY macros, which keep the
// event loop turning so that queued signals from the worker threads can reach the window. Tests
// that search the log for tear-down messages destroy the window with reset() first, since the
// messages of a destructor that runs at the end of the scope would come too late.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test. The variable has to be in the environment
    // before any window exists, and the log has to be installed before anything is logged that a
    // test wants to find with logged().
    void initTestCase()
    {
        qputenv("KESTRIX_NONINTERACTIVE", "1");
        windowtest::installLog();
    }
    // Runs before each test and again before each data row. Without the clearing, a thread warning
    // from an earlier test would be found by the next one and blamed on it.
    void init()
    {
        windowtest::clearLog();
        testsupport::useSettledSettings();
    }

    void unavailableWithoutBoards();
    void messageLogStaysBounded();
    void bringUpAndWiring();
    void pixelMaps_data();
    void pixelMaps();
    void configurationFailure();
    void deprecatedFlavour();
    void lossAndRediscovery();
    void lossDuringTheOtherBoardsRun_data();
    void lossDuringTheOtherBoardsRun();
    void hiddenWindowQuitsOnLoss();

private:
    // Every connection row of the processing system, checked one by one: each exists exactly
    // once (the first disconnect succeeds, a second finds nothing).
    void checkConnectionRows(MainWindow &w);
    // Snapshot of the threads that run the workers at this moment. The guarded pointers turn null
    // when a thread object is deleted, so a test can keep the list across a loss or a tear-down
    // and tell deleted threads from live ones without touching freed memory.
    static QList<QPointer<QThread>> threads(MainWindow &w)
    {
        QList<QPointer<QThread>> all;
        for (const WorkerThread *t : w.workerThreads())
            all.append(t->thread());
        return all;
    }
};

void TestMainWindow::unavailableWithoutBoards()
{
    simtest::loadWorld("[world]\nboards =\n");
    auto w = std::make_unique<MainWindow>();
    QVERIFY(!w->systemAvailable);
    QVERIFY(!pagesEnabled(*w));
    // These pages need boards and stay shut, whereas tab 1 must remain open and be the one in
    // front, so that the user does not face a disabled page.
    for (int tab : {2, 3, 4, 6, 7})
        QVERIFY(!w->form()->tabWidget->isTabEnabled(tab));
    QVERIFY(w->form()->tabWidget->isTabEnabled(1));
    QCOMPARE(w->form()->tabWidget->currentIndex(), 1);
    QCOMPARE(w->progressBar->format(), QStringLiteral("System unavailable"));
    QCOMPARE(w->form()->label_OnOff->text(), QStringLiteral("Not connected"));
    QCOMPARE(w->workerThreadCount(), 0);
    QTest::qWait(700); // a discovery retry finds nothing and builds nothing
    QCOMPARE(w->workerThreadCount(), 0);
    // Destroyed here and not at the end of the scope, because Qt prints the warning searched for
    // below from the destructor of a thread that still runs. The other tests end in the same way
    // for the same reason.
    w.reset();
    QVERIFY(!logged(QStringLiteral("Destroyed while thread")));
}

// A fault that repeats adds its lines again and again: the message log keeps the newest whole
// messages within its bound. A result that replaces the log, as a client receives it, and a
// single message longer than the bound are shown whole.
void TestMainWindow::messageLogStaysBounded()
{
    simtest::loadWorld("[world]\nboards =\n");
    auto w = std::make_unique<MainWindow>();
    const qsizetype bound = MainWindow::kMaxLogLines;
    // Each message built here starts with this line and contains it only once, so counting
    // separators in the log further down counts messages.
    const QString sep(40, QLatin1Char('-'));
    auto message = [&](const QString &title, qsizetype lines) {
        QStringList m{sep, title};
        for (qsizetype k = 2; k < lines; ++k)
            m << QString::number(k);
        return m;
    };
    const QStringList histogram = message(QStringLiteral("Pulse distribution"), 1030);
    const QStringList fault{sep,
                            QStringLiteral("Intensity measurement: failed to read from system")};
    const QStringList refusal = message(QStringLiteral("Measurement refused"), 3);

    // With false the message replaces the log, which also removes the start-up lines, so the
    // comparison two lines on can name the whole content: 1030 + 2 = 1032 lines. This needs a
    // bound of at least 1032, or the histogram would already be dropped.
    w->processResultDebug(histogram, false);
    w->processResultDebug(fault, true);
    QCOMPARE(w->debugModel->stringList(), histogram + fault);

    // Messages of 3 and 2 lines take turns, so this adds about 2.5 times the bound. For a bound of
    // 2000 that would be 5000 lines, enough to push out the histogram and all early messages
    // whatever the trimming does in detail.
    for (qsizetype i = 0; i < bound; ++i)
        w->processResultDebug(i % 2 ? fault : refusal, true);
    QStringList log = w->debugModel->stringList();
    // Whole messages leave the log, so it may end below the bound, but not by much: the longest
    // dropped here has 3 lines, and it goes only if the log would be too long with it. The log is
    // thus at most 2 lines short, and anything shorter means that too much was removed.
    QVERIFY2(log.size() <= bound && log.size() > bound - 3,
             qPrintable(QString::number(log.size())));
    QVERIFY(!log.contains(QStringLiteral("Pulse distribution")));
    // Whole messages, the newest last.
    QCOMPARE(log.first(), sep);
    const qsizetype messages = log.count(sep);
    // Counted from the newest end the log consists of pairs of refusal and fault with 3 + 2 = 5
    // lines. An odd message left over at the old end is a fault with 2 lines. Five messages, for
    // example, give 5 / 2 * 5 + 1 * 2 = 12 lines. A message cut in the middle would break this
    // sum.
    QCOMPARE(log.size(), messages / 2 * 5 + (messages % 2) * 2);
    // The last index of the loop is bound - 1, and only an odd index sends the fault. The expected
    // end therefore relies on an even bound.
    QCOMPARE(log.mid(log.size() - 5), refusal + fault);

    // Longer than the bound by itself: appending it must drop everything older, but not cut the
    // newest message. The replacing message after it is longer still and differs in its title, so
    // that a log left unchanged would not pass.
    const QStringList huge = message(QStringLiteral("Long report"), bound + 5);
    w->processResultDebug(huge, true);
    QCOMPARE(w->debugModel->stringList(), huge);
    const QStringList replacing = message(QStringLiteral("Replacing report"), bound + 7);
    w->processResultDebug(replacing, false);
    QCOMPARE(w->debugModel->stringList(), replacing);
}

void TestMainWindow::bringUpAndWiring()
{
    simtest::loadDefaultWorld();
    auto w = std::make_unique<MainWindow>();
    w->show();
    // The boards are found inside the constructor, so this holds at once. The pages open only
    // after the boards have been initialised in their threads, and are therefore polled for.
    QVERIFY(w->systemAvailable);
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    // One thread for each of the eight workers: for both boards the USB object, the data handler
    // and the TDC handler, and one data merger and one spectral processor for the two together.
    QCOMPARE(w->workerThreadCount(), 8);
    QCOMPARE(w->windowTitle(), QStringLiteral("Kestrix v" KESTRIX_VERSION " - Lumetra"));
    QCOMPARE(w->form()->label_OnOff->text(), QStringLiteral("Connected"));
    QVERIFY(!w->form()->group_TimersTDC->isHidden());

    const QStringList log = w->debugModel->stringList();
    const QStringList header = {QStringLiteral("----------------------------------------"),
                                QStringLiteral("Kestrix read-out application."),
                                QStringLiteral("Lumetra"),
                                QString()};
    QCOMPARE(log.mid(0, 4), header);
    // value() gives an empty string when the log is shorter than that, so a missing line fails the
    // check instead of stopping the program as an index out of range would.
    QVERIFY(log.value(4).startsWith(QStringLiteral("FrontPanel DLL loaded. Version: ")));
    QCOMPARE(log.value(6),
             QStringLiteral("Connecting to 2 devices operating as the master and slave."));
    // Both bring-up reports were appended after the header.
    QVERIFY2(log.size() > 10, qPrintable(log.join('|')));

    // Pixel maps of hardware version 1 went to the workers.
    QCOMPARE(w->pixmapMaster.size(), 150);
    // Together the two maps hold 150 + 170 = 320 pixels; pixelMaps() checks that these are all
    // different.
    QCOMPARE(w->pixmapSlave.size(), 170);

    // Both the threads and the master object are remembered before the tear-down through guarded
    // pointers, the only kind that may still be read after reset().
    const QList<QPointer<QThread>> running = threads(*w);
    QPointer<USB> master = w->usbMaster;
    // This takes the wiring apart, so only the tear-down may follow. The connection from
    // USB::close to deleteLater goes too, and the window still has to get rid of the master
    // object, which the null check below demands.
    checkConnectionRows(*w);

    w.reset();
    // The row check took the threads' own deletions away: they must still have stopped.
    for (const QPointer<QThread> &t : running)
        QVERIFY(t.isNull() || t->isFinished());
    QVERIFY(master.isNull());
    QVERIFY(!logged(QStringLiteral("Destroyed while thread")));
}

// Waits until every worker has finished what its thread was running, so that disconnecting
// below comes after the workers' last calls (marked for the thread sanitizer, which cannot see
// Qt's own locks).
static void quiesce(const QList<QObject *> &workers)
{
    // Only the address matters, as the mark that release and acquire share. Being static it can be
    // named in the lambda without a capture.
    static int token = 0;
    for (QObject *worker : workers) {
        // The call is queued behind what the worker already has to do, and this thread waits until
        // it has run. So each worker needs a running event loop in another thread: with a worker
        // living in the calling thread the wait would never end.
        QMetaObject::invokeMethod(
            worker, [] { handOverRelease(&token); }, Qt::BlockingQueuedConnection);
        handOverAcquire(&token);
    }
}

// Uses QObject::disconnect() as the probe, since it returns whether it removed a connection. The
// check is therefore destructive: it first lets the workers come to rest, then builds the tables,
// and only the loops at the end touch the wiring.
void TestMainWindow::checkConnectionRows(MainWindow &w)
{
    using Row = std::function<bool()>;
    quiesce({w.usbMaster,
             w.usbSlave,
             w.dataHandlerMaster,
             w.dataHandlerSlave,
             w.tdcHandlerMaster,
             w.tdcHandlerSlave,
             w.dataMerger,
             w.spectralProcessor});
    // Short local names for the window's objects: the lambdas copy these pointers, and the macro
    // below turns the same names into the label of each row. A failure thus reads like "um
    // &USB::close -> umT &QThread::quit".
    MainWindow *win = &w;
    USB *um = w.usbMaster, *us = w.usbSlave;
    USBdatahandler *dm = w.dataHandlerMaster, *ds = w.dataHandlerSlave;
    USBtdchandler *tm = w.tdcHandlerMaster, *ts = w.tdcHandlerSlave;
    USBdatamerger *mg = w.dataMerger;
    SpectralProcessor *sp = w.spectralProcessor;
    QThread *umT = w.usbMasterThread ? w.usbMasterThread->thread() : nullptr;
    QThread *usT = w.usbSlaveThread ? w.usbSlaveThread->thread() : nullptr;
    Ui::MainWindow *ui = w.form();
    IntensityBar *lv = ui->liveview, *lvc = ui->liveview_Counters, *lvs = ui->liveview_Spectrum,
                 *lvt = ui->liveview_Timers, *mask = ui->pixelSelect_Mask;
    // A failing check returns from this helper only; bringUpAndWiring() goes on with its
    // tear-down. It stands before the tables because they are meaningless with a pointer missing.
    QVERIFY(um && us && dm && ds && tm && ts && mg && sp && umT && usT);

// Makes one pair of label and lambda. Signal, receiver and slot are all given, so a call removes
// just this link and leaves other receivers of the same signal connected. Building the pair
// changes nothing; the disconnect happens when the lambda is called.
#define ROW(s, sig, r, slot)                                                                       \
    {                                                                                              \
#s " " #sig " -> " #r " " #slot, [=] { return QObject::disconnect(s, sig, r, slot); }      \
    }
    // A connection added to or removed from the processing system needs its row changed here as
    // well. A missing connection fails the check, whereas an additional one is noticed only if it
    // is listed in `absent`.
    const QList<QPair<const char *, Row>> rows = {
        ROW(umT, &QThread::started, um, &USB::open),
        ROW(usT, &QThread::started, us, &USB::open),
        ROW(um, &USB::close, umT, &QThread::quit),
        ROW(um, &USB::close, um, &QObject::deleteLater),
        ROW(us, &USB::close, usT, &QThread::quit),
        ROW(us, &USB::close, us, &QObject::deleteLater),
        ROW(umT, &QThread::finished, umT, &QObject::deleteLater),
        ROW(usT, &QThread::finished, usT, &QObject::deleteLater),
        ROW(um, &USB::initComplete, win, &MainWindow::processInitComplete),
        ROW(um, &USB::initComplete, dm, &USBdatahandler::processInitComplete),
        ROW(um, &USB::initComplete, tm, &USBtdchandler::processInitComplete),
        ROW(um, &USB::initComplete, mg, &USBdatamerger::processInitComplete),
        ROW(us, &USB::initComplete, win, &MainWindow::processInitComplete),
        ROW(us, &USB::initComplete, ds, &USBdatahandler::processInitComplete),
        ROW(us, &USB::initComplete, ts, &USBtdchandler::processInitComplete),
        ROW(um, &USB::allowVDD, win, &MainWindow::processAllowVDD),
        ROW(um, &USB::connectionLost, win, &MainWindow::processConnectionLost),
        ROW(us, &USB::connectionLost, win, &MainWindow::processConnectionLost),
        ROW(um, &USB::resultSpeed, win, &MainWindow::processResultSpeed),
        ROW(us, &USB::resultSpeed, win, &MainWindow::processResultSpeed),
        ROW(um, &USB::errorIntensity, win, &MainWindow::processErrorIntensity),
        ROW(um, &USB::resultCalibrateBreakdown, win, &MainWindow::processResultCalibrateBreakdown),
        ROW(um, &USB::progress, win, &MainWindow::processProgress),
        ROW(mg, &USBdatamerger::progress, win, &MainWindow::processProgress),
        ROW(um, &USB::progressRead, win, &MainWindow::processReadProgress),
        ROW(us, &USB::progressRead, win, &MainWindow::processReadProgress),
        ROW(dm, &USBdatahandler::progressHandler, win, &MainWindow::processHandlerProgress),
        ROW(ds, &USBdatahandler::progressHandler, win, &MainWindow::processHandlerProgress),
        ROW(um, &USB::resultDebug, win, &MainWindow::processResultDebug),
        ROW(us, &USB::resultDebug, win, &MainWindow::processResultDebug),
        ROW(um, &USB::resultTemperatures, win, &MainWindow::processResultTemperatures),
        ROW(us, &USB::resultTemperatures, win, &MainWindow::processResultTemperatures),
        ROW(um, &USB::resultRunningFreqs, win, &MainWindow::processResultRunningFreqs),
        ROW(um, &USB::resultMask, win, &MainWindow::processResultMask),
        ROW(um, &USB::resultGate, win, &MainWindow::processResultGate),
        ROW(um, &USB::transferLiveCountingData, mg, &USBdatamerger::processLiveCountingData),
        ROW(us, &USB::transferLiveCountingData, mg, &USBdatamerger::processLiveCountingData),
        ROW(um,
            &USB::transferClassicalCountingData,
            mg,
            &USBdatamerger::processClassicalCountingData),
        ROW(us,
            &USB::transferClassicalCountingData,
            mg,
            &USBdatamerger::processClassicalCountingData),
        ROW(um, &USB::transferScanningData, dm, &USBdatahandler::processScanningData),
        ROW(us, &USB::transferScanningData, ds, &USBdatahandler::processScanningData),
        ROW(dm, &USBdatahandler::transferScanningFrame, mg, &USBdatamerger::processScanningFrame),
        ROW(ds, &USBdatahandler::transferScanningFrame, mg, &USBdatamerger::processScanningFrame),
        ROW(dm, &USBdatahandler::transferScanningLive, mg, &USBdatamerger::processScanningLive),
        ROW(ds, &USBdatahandler::transferScanningLive, mg, &USBdatamerger::processScanningLive),
        ROW(dm,
            &USBdatahandler::transferScanningLiveSpecial,
            mg,
            &USBdatamerger::processScanningLiveSpecial),
        ROW(ds,
            &USBdatahandler::transferScanningLiveSpecial,
            mg,
            &USBdatamerger::processScanningLiveSpecial),
        ROW(dm, &USBdatahandler::transferTimestamp, tm, &USBtdchandler::processTimestamp),
        ROW(ds, &USBdatahandler::transferTimestamp, ts, &USBtdchandler::processTimestamp),
        ROW(dm, &USBdatahandler::startClearData, tm, &USBtdchandler::clearData),
        ROW(ds, &USBdatahandler::startClearData, ts, &USBtdchandler::clearData),
        ROW(dm,
            &USBdatahandler::finishFineAlignment,
            tm,
            &USBtdchandler::processFinishFineAlignment),
        ROW(ds,
            &USBdatahandler::finishFineAlignment,
            ts,
            &USBtdchandler::processFinishFineAlignment),
        ROW(dm, &USBdatahandler::finishTimestamping, tm, &USBtdchandler::processFinishTimestamping),
        ROW(ds, &USBdatahandler::finishTimestamping, ts, &USBtdchandler::processFinishTimestamping),
        ROW(mg, &USBdatamerger::transferSpectralData, sp, &SpectralProcessor::processSpectralData),
        ROW(sp, &SpectralProcessor::resultSpectrum, win, &MainWindow::processResultSpectrum),
        ROW(sp,
            &SpectralProcessor::resultSpectrumFrames,
            win,
            &MainWindow::processResultSpectrumFrames),
        ROW(sp, &SpectralProcessor::resultSpectrumTop, win, &MainWindow::processResultSpectrumTop),
        ROW(sp,
            &SpectralProcessor::resultSpectrumImage,
            win,
            &MainWindow::processResultSpectrumImage),
        ROW(sp, &SpectralProcessor::resultStream, win, &MainWindow::processResultStream),
        // A board's lines of a failed run reach the window through the merger (once a run).
        ROW(um, &USB::resultCounters, mg, &USBdatamerger::processCountingFailure),
        ROW(us, &USB::resultCounters, mg, &USBdatamerger::processCountingFailure),
        ROW(mg, &USBdatamerger::resultCounters, win, &MainWindow::processResultCounters),
        ROW(mg,
            &USBdatamerger::resultCountersCurves,
            win,
            &MainWindow::processResultCountersCurves),
        ROW(mg, &USBdatamerger::resultImage, win, &MainWindow::processResultImage),
        ROW(mg, &USBdatamerger::resultLive, win, &MainWindow::processResultLive),
        ROW(mg, &USBdatamerger::resultLive, lv, &IntensityBar::dataChanged),
        ROW(mg, &USBdatamerger::resultLive, lvc, &IntensityBar::dataChanged),
        ROW(mg, &USBdatamerger::resultLive, lvs, &IntensityBar::dataChanged),
        ROW(mg, &USBdatamerger::resultLive, lvt, &IntensityBar::dataChanged),
        ROW(mg, &USBdatamerger::resultCalibration, win, &MainWindow::processResultCalibration),
        ROW(mg, &USBdatamerger::resultGateRatio, win, &MainWindow::processResultGateRatio),
        ROW(um,
            &USB::transferLengthCalibrationData,
            dm,
            &USBdatahandler::processLengthCalibrationData),
        ROW(us,
            &USB::transferLengthCalibrationData,
            ds,
            &USBdatahandler::processLengthCalibrationData),
        ROW(um, &USB::transferTimestampingData, dm, &USBdatahandler::processTimestampingData),
        ROW(us, &USB::transferTimestampingData, ds, &USBdatahandler::processTimestampingData),
        ROW(um, &USB::finishLengthCalibration, dm, &USBdatahandler::processFinishLengthCalibration),
        ROW(us, &USB::finishLengthCalibration, ds, &USBdatahandler::processFinishLengthCalibration),
        ROW(um, &USB::finishFineAlignment, dm, &USBdatahandler::processFinishFineAlignment),
        ROW(us, &USB::finishFineAlignment, ds, &USBdatahandler::processFinishFineAlignment),
        ROW(um, &USB::finishCoarseAlignment, dm, &USBdatahandler::processFinishCoarseAlignment),
        ROW(us, &USB::finishCoarseAlignment, ds, &USBdatahandler::processFinishCoarseAlignment),
        ROW(um, &USB::finishTimestamping, dm, &USBdatahandler::processFinishTimestamping),
        ROW(us, &USB::finishTimestamping, ds, &USBdatahandler::processFinishTimestamping),
        ROW(dm, &USBdatahandler::errorSave, win, &MainWindow::processErrorSave),
        ROW(ds, &USBdatahandler::errorSave, win, &MainWindow::processErrorSave),
        ROW(dm, &USBdatahandler::errorScan, win, &MainWindow::processErrorScan),
        ROW(ds, &USBdatahandler::errorScan, win, &MainWindow::processErrorScan),
        ROW(dm, &USBdatahandler::errorScan, mg, &USBdatamerger::processErrorScan),
        ROW(ds, &USBdatahandler::errorScan, mg, &USBdatamerger::processErrorScan),
        ROW(dm, &USBdatahandler::errorClock, win, &MainWindow::processErrorClock),
        ROW(ds, &USBdatahandler::errorClock, win, &MainWindow::processErrorClock),
        ROW(dm, &USBdatahandler::errorClock, tm, &USBtdchandler::processErrorClock),
        ROW(ds, &USBdatahandler::errorClock, ts, &USBtdchandler::processErrorClock),
        ROW(dm, &USBdatahandler::errorClock, ds, &USBdatahandler::processErrorClockPartner),
        ROW(ds, &USBdatahandler::errorClock, dm, &USBdatahandler::processErrorClockPartner),
        ROW(dm, &USBdatahandler::errorClockPartner, tm, &USBtdchandler::processErrorClock),
        ROW(ds, &USBdatahandler::errorClockPartner, ts, &USBtdchandler::processErrorClock),
        ROW(dm, &USBdatahandler::errorStream, tm, &USBtdchandler::processErrorStream),
        ROW(ds, &USBdatahandler::errorStream, ts, &USBtdchandler::processErrorStream),
        ROW(dm, &USBdatahandler::errorStream, win, &MainWindow::processErrorStream),
        ROW(ds, &USBdatahandler::errorStream, win, &MainWindow::processErrorStream),
        ROW(dm, &USBdatahandler::resultTimers, mg, &USBdatamerger::processResultTimers),
        ROW(ds, &USBdatahandler::resultTimers, mg, &USBdatamerger::processResultTimers),
        ROW(dm, &USBdatahandler::resultLiveCounts, win, &MainWindow::processResultLiveCounts),
        ROW(ds, &USBdatahandler::resultLiveCounts, win, &MainWindow::processResultLiveCounts),
        ROW(dm, &USBdatahandler::resultCalibration, mg, &USBdatamerger::processResultCalibration),
        ROW(ds, &USBdatahandler::resultCalibration, mg, &USBdatamerger::processResultCalibration),
        ROW(tm, &USBtdchandler::transferTimersFrame, mg, &USBdatamerger::processTimersFrame),
        ROW(ts, &USBtdchandler::transferTimersFrame, mg, &USBdatamerger::processTimersFrame),
        ROW(tm, &USBtdchandler::transferTimersLive, mg, &USBdatamerger::processTimersLive),
        ROW(ts, &USBtdchandler::transferTimersLive, mg, &USBdatamerger::processTimersLive),
        ROW(tm, &USBtdchandler::resultAlignment, mg, &USBdatamerger::processResultAlignment),
        ROW(ts, &USBtdchandler::resultAlignment, mg, &USBdatamerger::processResultAlignment),
        ROW(tm, &USBtdchandler::resultHistogram, win, &MainWindow::processResultHistogram),
        ROW(ts, &USBtdchandler::resultHistogram, win, &MainWindow::processResultHistogram),
        ROW(tm, &USBtdchandler::resultStream, win, &MainWindow::processResultStream),
        ROW(ts, &USBtdchandler::resultStream, win, &MainWindow::processResultStream),
        ROW(tm, &USBtdchandler::resultTimers, mg, &USBdatamerger::processResultTimers),
        ROW(ts, &USBtdchandler::resultTimers, mg, &USBdatamerger::processResultTimers),
        ROW(mg, &USBdatamerger::resultStream, win, &MainWindow::processResultStream),
        ROW(mg, &USBdatamerger::resultTimers, win, &MainWindow::processResultTimers),
        ROW(mg, &USBdatamerger::errorSave, win, &MainWindow::processErrorSave),
        ROW(tm, &USBtdchandler::errorSave, win, &MainWindow::processErrorSave),
        ROW(ts, &USBtdchandler::errorSave, win, &MainWindow::processErrorSave),
        ROW(tm, &USBtdchandler::resultDebug, win, &MainWindow::processResultDebug),
        ROW(ts, &USBtdchandler::resultDebug, win, &MainWindow::processResultDebug),
        ROW(sp, &SpectralProcessor::errorSave, win, &MainWindow::processErrorSave),
        ROW(mask, &IntensityBar::pixMouse, win, &MainWindow::updateBar),
        ROW(lv, &IntensityBar::pixTotal, win, &MainWindow::updateBar),
        ROW(lv, &IntensityBar::pixMouse, win, &MainWindow::updateBar),
        ROW(lvc, &IntensityBar::pixMouse, win, &MainWindow::updateBar),
        ROW(lvs, &IntensityBar::pixMouse, win, &MainWindow::updateBar),
        ROW(lvt, &IntensityBar::pixMouse, win, &MainWindow::updateBar),
        ROW(lv, &IntensityBar::pixClicked, win, &MainWindow::setDisabledPix),
        ROW(lvc, &IntensityBar::pixClicked, mg, &USBdatamerger::setActiveCountersCurve),
        ROW(lvc, &IntensityBar::pixClicked, mg, &USBdatamerger::setActiveCountersImagePixel),
        ROW(lvs, &IntensityBar::pixClicked, mg, &USBdatamerger::setActiveTimersImagePixel),
        ROW(lvt, &IntensityBar::pixClicked, mg, &USBdatamerger::setActiveTimersImagePixel),
        ROW(lvt, &IntensityBar::pixClicked, win, &MainWindow::change_histogram_Pix),
        ROW(mask, &IntensityBar::pixClicked, win, &MainWindow::update_pixel_Mask),
        // The window's own requests.
        ROW(win, &MainWindow::startCheckStatus, um, &USB::checkStatus),
        ROW(win, &MainWindow::startCheckStatus, us, &USB::checkStatus),
        ROW(win, &MainWindow::startResetConnectionMaster, um, &USB::resetConnection),
        ROW(win, &MainWindow::startResetConnectionSlave, us, &USB::resetConnection),
        ROW(win, &MainWindow::startResetSystem, um, &USB::resetSystem),
        ROW(win, &MainWindow::startResetSystem, us, &USB::resetSystem),
        ROW(win, &MainWindow::startCalibrateBreakdown, um, &USB::calibrateBreakdown),
        ROW(win, &MainWindow::startResetIntensityOverload, um, &USB::resetIntensityOverload),
        ROW(win, &MainWindow::startClearScanning, mg, &USBdatamerger::clearScanning),
        ROW(win, &MainWindow::startClearSpectrum, sp, &SpectralProcessor::clearSpectrum),
        ROW(win, &MainWindow::startClearTimers, mg, &USBdatamerger::clearTimers),
        ROW(win, &MainWindow::startTestUSB, um, &USB::testUSB),
        ROW(win, &MainWindow::startTestUSB, us, &USB::testUSB),
        ROW(win, &MainWindow::startSetUSBTimeOut, um, &USB::setUSBTimeOut),
        ROW(win, &MainWindow::startSetUSBTimeOut, us, &USB::setUSBTimeOut),
        ROW(win, &MainWindow::startSetDisabledPix, lv, &IntensityBar::setDisabledPix),
        ROW(win, &MainWindow::startSetDisabledPix, lvc, &IntensityBar::setDisabledPix),
        ROW(win, &MainWindow::startSetDisabledPix, lvs, &IntensityBar::setDisabledPix),
        ROW(win, &MainWindow::startSetDisabledPix, lvt, &IntensityBar::setDisabledPix),
        ROW(win, &MainWindow::startSetDDR3Clock, um, &USB::setDDR3Clock),
        ROW(win, &MainWindow::startSetDDR3Clock, us, &USB::setDDR3Clock),
        ROW(win, &MainWindow::startSetLaserClock, um, &USB::setLaserClock),
        ROW(win, &MainWindow::startSetGate, um, &USB::setGate),
        ROW(win, &MainWindow::startSetVq, um, &USB::setVq),
        ROW(win, &MainWindow::startSetVhold, um, &USB::setVhold),
        ROW(win, &MainWindow::startSetVrecharge, um, &USB::setVrecharge),
        ROW(win, &MainWindow::startSetVmono, um, &USB::setVmono),
        ROW(win, &MainWindow::startSetDriveStrength, um, &USB::setDriveStrength),
        ROW(win, &MainWindow::startSetVOP, um, &USB::setVOP),
        ROW(win, &MainWindow::startSetVOPEnable, um, &USB::setVOPEnable),
        ROW(win, &MainWindow::startSetVDDEnable, um, &USB::setVDDEnable),
        ROW(win, &MainWindow::startSetVDDEnable, us, &USB::setVDDEnable),
        ROW(win, &MainWindow::startSetFanEnable, um, &USB::setFanEnable),
        ROW(win, &MainWindow::startSetFanEnable, us, &USB::setFanEnable),
        ROW(win, &MainWindow::startSetPeltierEnable, um, &USB::setPeltierEnable),
        ROW(win, &MainWindow::startResetMask, um, &USB::resetMask),
        ROW(win, &MainWindow::startResetMask, us, &USB::resetMask),
        ROW(win, &MainWindow::startSetMask, um, &USB::setMask),
        ROW(win, &MainWindow::startSetMask, us, &USB::setMask),
        ROW(win, &MainWindow::startSetDummies, um, &USB::setDummies),
        ROW(win, &MainWindow::startSetDummies, us, &USB::setDummies),
        ROW(win, &MainWindow::startSetPixMap, dm, &USBdatahandler::setPixMap),
        ROW(win, &MainWindow::startSetPixMap, ds, &USBdatahandler::setPixMap),
        ROW(win, &MainWindow::startSetPixMap, tm, &USBtdchandler::setPixMap),
        ROW(win, &MainWindow::startSetPixMap, ts, &USBtdchandler::setPixMap),
        ROW(win, &MainWindow::startSetPixMap, mg, &USBdatamerger::setPixMap),
        ROW(win, &MainWindow::startGetPulseDistributionMaster, um, &USB::getPulseDistribution),
        ROW(win, &MainWindow::startGetPulseDistributionSlave, us, &USB::getPulseDistribution),
        ROW(win,
            &MainWindow::startGetClassicalIntensityMeasurement,
            um,
            &USB::getClassicalIntensityMeasurement),
        ROW(win,
            &MainWindow::startGetClassicalIntensityMeasurement,
            us,
            &USB::getClassicalIntensityMeasurement),
        ROW(win,
            &MainWindow::startGetScanningIntensityMeasurement,
            um,
            &USB::getScanningIntensityMeasurement),
        ROW(win,
            &MainWindow::startGetScanningIntensityMeasurement,
            us,
            &USB::getScanningIntensityMeasurement),
        ROW(win,
            &MainWindow::startGetTimestampingMeasurement,
            um,
            &USB::getTimestampingMeasurement),
        ROW(win,
            &MainWindow::startGetTimestampingMeasurement,
            us,
            &USB::getTimestampingMeasurement),
        ROW(win, &MainWindow::startLoadAlignment, dm, &USBdatahandler::loadAlignment),
        ROW(win, &MainWindow::startLoadAlignment, ds, &USBdatahandler::loadAlignment),
        ROW(win,
            &MainWindow::startSetActiveSpectralWavelengths,
            sp,
            &SpectralProcessor::setActiveSpectralWavelengths),
        ROW(win,
            &MainWindow::startSetActiveSpectralFrame,
            sp,
            &SpectralProcessor::setActiveSpectralFrame),
        ROW(win,
            &MainWindow::startResetCountersImage,
            mg,
            &USBdatamerger::setActiveCountersImagePixel),
        ROW(win, &MainWindow::startResetTimersImage, mg, &USBdatamerger::setActiveTimersImagePixel),
        ROW(win,
            &MainWindow::startSetActiveCountersImageFrame,
            mg,
            &USBdatamerger::setActiveCountersImageFrame),
        ROW(win,
            &MainWindow::startSetActiveTimersImageFrame,
            mg,
            &USBdatamerger::setActiveTimersImageFrame),
        ROW(win, &MainWindow::startSetActiveHistMaster, tm, &USBtdchandler::setActiveHist),
        ROW(win, &MainWindow::startSetActiveHistSlave, ts, &USBtdchandler::setActiveHist),
        ROW(win, &MainWindow::startSetSavePath, tm, &USBtdchandler::setSavePath),
        ROW(win, &MainWindow::startSetSavePath, ts, &USBtdchandler::setSavePath),
        ROW(win, &MainWindow::startSetSavePath, mg, &USBdatamerger::setSavePath),
        ROW(win, &MainWindow::startSetSavePath, sp, &SpectralProcessor::setSavePath),
    };
    // Requests for the master only must not reach the slave.
    const QList<QPair<const char *, Row>> absent = {
        ROW(win, &MainWindow::startSetVOP, us, &USB::setVOP),
        ROW(win, &MainWindow::startSetVOPEnable, us, &USB::setVOPEnable),
        ROW(win, &MainWindow::startSetGate, us, &USB::setGate),
        ROW(win, &MainWindow::startSetLaserClock, us, &USB::setLaserClock),
        ROW(win, &MainWindow::startCalibrateBreakdown, us, &USB::calibrateBreakdown),
        ROW(win, &MainWindow::startSetPeltierEnable, us, &USB::setPeltierEnable),
        ROW(win, &MainWindow::startResetConnectionMaster, us, &USB::resetConnection),
        ROW(us, &USB::initComplete, mg, &USBdatamerger::processInitComplete),
        ROW(us, &USB::allowVDD, win, &MainWindow::processAllowVDD),
        ROW(dm, &USBdatahandler::errorStream, ts, &USBtdchandler::processErrorStream),
        ROW(ds, &USBdatahandler::errorStream, tm, &USBtdchandler::processErrorStream),
        ROW(um, &USB::resultCounters, win, &MainWindow::processResultCounters),
        ROW(us, &USB::resultCounters, win, &MainWindow::processResultCounters),
        // A partner's lost clock goes through the partner's data handler, never straight across.
        ROW(dm, &USBdatahandler::errorClock, ts, &USBtdchandler::processErrorClock),
        ROW(ds, &USBdatahandler::errorClock, tm, &USBtdchandler::processErrorClock),
    };
#undef ROW

    // The first row without a connection ends the check, and the rows after it stay connected.
    for (const auto &row : rows)
        QVERIFY2(row.second(), row.first);
    for (const auto &row : rows)
        QVERIFY2(!row.second(), (QByteArray("connected twice: ") + row.first).constData());
    // Here the probe must find nothing, so false is the good result and these rows change no
    // wiring as long as they pass.
    for (const auto &row : absent)
        QVERIFY2(!row.second(), (QByteArray("must not exist: ") + row.first).constData());
}

// Only version 1 has a map. The versions below and above it stand for unknown hardware and must
// give two empty lists.
void TestMainWindow::pixelMaps_data()
{
    QTest::addColumn<int>("hw");
    QTest::addColumn<int>("masterSize");
    QTest::addColumn<int>("slaveSize");
    QTest::newRow("hw0") << 0 << 0 << 0;
    QTest::newRow("hw1") << 1 << 150 << 170;
    QTest::newRow("hw2") << 2 << 0 << 0;
}

// Calls createPixMap() directly on a window without boards, so that no bring-up sends a map of its
// own and the single signal seen comes from this call.
void TestMainWindow::pixelMaps()
{
    QFETCH(int, hw);
    QFETCH(int, masterSize);
    QFETCH(int, slaveSize);
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    QSignalSpy spy(&w, &MainWindow::startSetPixMap);
    w.createPixMap(hw);
    // The signal is expected for unknown versions too, with empty lists, so the workers are told
    // about them as well. The size is checked before the arguments are read, because at(0) needs
    // an entry.
    QCOMPARE(spy.size(), 1);
    const QList<int> m = spy.at(0).at(0).value<QList<int>>();
    const QList<int> s = spy.at(0).at(1).value<QList<int>>();
    QCOMPARE(m.size(), masterSize);
    QCOMPARE(s.size(), slaveSize);
    if (hw == 1) {
        // The sizes above add up to 320 entries. If 320 different values remain in the set and
        // they run from 0 to 319, each pixel number occurs exactly once and no pixel belongs to
        // both boards.
        std::set<int> all(m.begin(), m.end());
        all.insert(s.begin(), s.end());
        QCOMPARE(int(all.size()), 320);
        QCOMPARE(*all.begin(), 0);
        QCOMPARE(*all.rbegin(), 319);
        // The set has lost the order, which decides the pixel that a channel is shown at. The
        // first three entries of one list and the last two of the other, at 168 and 169 of 170,
        // serve as samples of it.
        QCOMPARE(m.mid(0, 3), (QList<int>{267, 59, 141}));
        QCOMPARE(s.mid(168), (QList<int>{28, 318}));
    }
}

void TestMainWindow::configurationFailure()
{
    simtest::loadWorld("[board.master]\nfault.configure_fail = 1\n");
    auto w = std::make_unique<MainWindow>();
    w->show();
    // The workers are started whether or not a board can be configured, so their number reaches 8
    // here as well. Waiting for it makes sure that the bring-up was tried before the checks for an
    // unavailable window begin.
    QTRY_VERIFY_WITH_TIMEOUT(w->workerThreadCount() == 8, 5000);
    // The slave comes up, the master reports failure: the window stays unavailable while the
    // workers keep running, and nothing counts as an unsafe disconnection.
    QTest::qWait(3000);
    QVERIFY(!pagesEnabled(*w));
    QCOMPARE(w->progressBar->format(), QStringLiteral("System unavailable"));
    QCOMPARE(w->unsafePowerDowns, 0);
    QCOMPARE(w->workerThreadCount(), 8);
    w.reset();
    QVERIFY(!logged(QStringLiteral("Destroyed while thread")));
}

void TestMainWindow::deprecatedFlavour()
{
    // Both boards carry other device identifiers than in the default world. They can be opened and
    // initialised, but the window must not open its pages for them.
    simtest::loadWorld("[board.master]\ndevice_id = Mv_L0_MSTR\n"
                       "[board.slave]\ndevice_id = Mv_L0_SLV\n");
    auto w = std::make_unique<MainWindow>();
    w->show();
    // Waits for the reports of both boards, since closed pages prove nothing while the
    // initialisation still runs. The short wait after it gives the window time to open them if it
    // wrongly wanted to.
    QTRY_VERIFY_WITH_TIMEOUT(w->initReports == 2, 30000);
    QTest::qWait(200);
    QVERIFY(!pagesEnabled(*w));
    QCOMPARE(w->flavourQuenlow, 0);
    w.reset();
}

// The slave is unplugged once the system has reached its working point and plugged in again
// 300 ms later: the loss is noticed, the system comes back within a few seconds and runs its
// whole power-up again, up to a live view with counts.
void TestMainWindow::lossAndRediscovery()
{
    simtest::loadWorld("[board.slave]\nfault.replug_after_ms = 300\n");
    auto master = simtest::board("master");
    auto slave = simtest::board("slave");
    auto w = std::make_unique<MainWindow>();
    // The system comes up, is lost and comes back; on a slow run that can all happen between two
    // polls of the tabs, so the pages tell each change as it happens.
    QList<QPointer<QThread>> first;
    // Counts how often the pages opened. Together with `lost` and `first` it is written by the
    // callback, which runs in this thread inside the window's own calls, so no lock is needed.
    int upCount = 0;
    bool lost = false;
    PageWatch watch(*w, [&](bool enabled) {
        // The count goes up at each opening, but the threads are taken only at the first. A
        // closing counts as the loss only while the count is 1, so neither the closed pages before
        // the first bring-up nor a closing after the second one is taken for it.
        if (enabled && ++upCount == 1)
            first = threads(*w);
        else if (!enabled && upCount == 1)
            lost = true;
    });
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(upCount > 0, 30000);
    QCOMPARE(first.size(), 8);
    // Breakdown voltage plus the excess voltage set in the form. The value is read from the first
    // system and used again for the second, which must reach the same operating point.
    const double vop = w->breakdownVoltage + w->form()->set_Vex->value();
    QTRY_VERIFY_WITH_TIMEOUT(fullPowerUp(master, 0, vop), 10000);
    QVERIFY(w->vopEnabled);
    // Unplugged only after the voltages are up, because a board lost while powered is the case
    // that has to be counted as an unsafe power-down below.
    slave->unplug(ksim::Clock::now());

    // The window's status poll notices the missing board.
    QTRY_VERIFY_WITH_TIMEOUT(lost, 15000);
    // The window cannot switch anything off on a board that is gone, so it has to correct its own
    // picture: the loss is counted once, both supplies are marked as off and the menu offers to
    // enable VDD again.
    QCOMPARE(w->unsafePowerDowns, 1);
    QVERIFY(w->unsafeDisconnect);
    QVERIFY(!w->vddEnabled);
    QVERIFY(!w->vopEnabled);
    QCOMPARE(w->form()->actionDisable_VDD->text(), QStringLiteral("Enable VDD"));
    // Waits until all eight threads of the first system have been deleted, not just stopped. The
    // guarded pointers turn null at that point.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(first.begin(),
                                         first.end(),
                                         [](const QPointer<QThread> &t) { return t.isNull(); }),
                             10000);

    // Discovery finds the board again and the system comes back, once, within a few seconds
    // of the replug.
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 40000);
    const double replugged = eventMs(slave, "plugged in");
    QVERIFY(replugged > 0);
    // Read directly after the pages have opened, so the time spent in the polling above is
    // included and the limit applies to the whole way from the replug to a usable window.
    const double back = nowMs(master) - replugged;
    QVERIFY2(back < kBackWithinMs, qPrintable(QString::number(back)));
    QCOMPARE(w->workerThreadCount(), 8);
    QCOMPARE(w->unsafePowerDowns, 1);

    // The new system reaches its working point: the whole power-up on the master's log since
    // its new configuration, and counts in the live view.
    const size_t bringUp = lastConfiguration(master);
    // The index keeps the next check to the new bring-up. Searching from 0 would find the words of
    // the first power-up and pass without the second one having happened.
    QVERIFY(bringUp > 0);
    QTRY_VERIFY_WITH_TIMEOUT(fullPowerUp(master, bringUp, vop), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(w->vopEnabled && liveTotal(*w) > 0, 10000);
    QCOMPARE(w->progressBar->format(), QStringLiteral("System ready"));
    w.reset();
    QVERIFY(!logged(QStringLiteral("Destroyed while thread")));
}

// Both directions are tested, as the two boards have different duties: the master carries the
// supplies, and some requests go to it alone.
void TestMainWindow::lossDuringTheOtherBoardsRun_data()
{
    QTest::addColumn<QString>("lost");
    QTest::newRow("slave lost, master scanning") << QStringLiteral("slave");
    QTest::newRow("master lost, slave scanning") << QStringLiteral("master");
}

// One board is unplugged (and plugged in again 300 ms later) during a long scan: the other
// board's run ends with the system, so the window does not wait for it, and the surviving board
// is free when discovery opens it again.
void TestMainWindow::lossDuringTheOtherBoardsRun()
{
    QFETCH(QString, lost);
    // The row's value names the section of the world file, so the replug is set up for the same
    // board that is unplugged below.
    simtest::loadWorld("[board." + lost.toStdString() + "]\nfault.replug_after_ms = 300\n");
    auto gone = simtest::board(lost.toStdString());
    auto survivor = simtest::board(lost == QLatin1String("slave") ? "master" : "slave");
    auto w = std::make_unique<MainWindow>();
    w->show();
    Ui::MainWindow *f = w->form();
    // Full operation is needed before the scan can start. The timers button is part of the
    // condition because it is expected to go off later, which would say nothing if it had never
    // been on.
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled && f->start_Timers->isEnabled(),
                             30000);

    // About 10 s of scanning: 50 x 50 points at 200 us, 20 frames.
    f->tabWidget->setCurrentIndex(2);
    f->box_CountersScanning->click();
    f->set_CountersXelements->setValue(50);
    f->set_CountersYelements->setValue(50);
    f->set_CountersFrames->setValue(20);
    // One frame takes 2500 points * 200 us = 0.5 s, and 20 frames take 10 s. That is more than
    // either value of kBackWithinMs, so a window that waited for the surviving board to finish
    // would miss the limit.
    f->set_CountersIntegrationTimeScanning->setValue(200);
    // Marks the log before the click, so that reads from the bring-up or the live view are not
    // mistaken for those of the scan.
    const size_t before = survivor->log().size();
    f->start_Counters->click();
    // Checked without polling: the other measurement has to be locked when the click returns,
    // before the event loop runs again.
    QVERIFY(!f->start_Timers->isEnabled());
    // True once the surviving board has delivered a read with the result 131072 since the start.
    // Reads that failed or returned another amount do not count, so the board is known to be in
    // the middle of its run when the other one is unplugged.
    auto scanning = [&] {
        for (const ksim::LogEntry &e : survivor->log().entries(before))
            if (e.op == ksim::Op::PipeRead && e.endpoint == 0xA0 && e.result == 131072)
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(scanning(), 10000);

    // The window's event loop keeps turning while the system goes.
    QElapsedTimer beat;
    beat.start();
    qint64 longestGap = 0;
    QTimer heartbeat;
    // restart() returns the time since the last beat and begins a new measurement. The timer can
    // fire only when the event loop of this thread turns, so if the window blocks it for 600 ms, a
    // gap of about that length is recorded in place of the usual 20 ms.
    connect(&heartbeat, &QTimer::timeout, this, [&] {
        longestGap = std::max(longestGap, beat.restart());
    });
    heartbeat.start(20);
    // Taken before the unplugging, so that every attempt of the discovery to open the surviving
    // board falls into the range that failedOpens() looks at.
    const size_t lossAt = survivor->log().size();
    gone->unplug(ksim::Clock::now());
    QTRY_VERIFY_WITH_TIMEOUT(!pagesEnabled(*w), 5000);
    // The surviving board's aborted run reports no ready system while the boards are gone.
    QTest::qWait(200);
    QVERIFY(!pagesEnabled(*w));
    QCOMPARE(w->progressBar->format(), QStringLiteral("System unavailable"));
    QVERIFY(!f->start_Counters->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 20000);
    // Stopped as soon as the system is back: the gaps should tell about the loss and the
    // rediscovery, not about the checks that follow.
    heartbeat.stop();
    QVERIFY2(longestGap < 1500, qPrintable(QString::number(longestGap)));
    const double back = nowMs(survivor) - eventMs(gone, "plugged in");
    QVERIFY2(back < kBackWithinMs, qPrintable(QString::number(back)));
    // Rediscovery opened the surviving board at its first attempt.
    QCOMPARE(failedOpens(survivor, lossAt), 0);
    QCOMPARE(w->workerThreadCount(), 8);
    // Polled, as the text may change later than the pages open.
    QTRY_COMPARE_WITH_TIMEOUT(w->progressBar->format(), QStringLiteral("System ready"), 10000);
    w.reset();
    QVERIFY(!logged(QStringLiteral("Destroyed while thread")));
    // The log was last cleared before this test, so both tear-downs are covered: the one after the
    // loss and the one of the reset() above.
    QVERIFY(!logged(QStringLiteral("Worker thread did not stop in time")));
}

void TestMainWindow::hiddenWindowQuitsOnLoss()
{
    // The board stays long enough for the bring-up to end first, also under the sanitizers on a
    // loaded machine.
    simtest::loadWorld("[board.master]\nfault.unplug_after_configure_ms = 8000\n");
    auto w = std::make_unique<MainWindow>();
    // The window is never shown, yet the system comes up as usual. This has to finish before the
    // board goes away, as the quit is of use only once exec() below is running.
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    // The window's status poll notices the missing board. Without a window there is nobody to
    // reconnect for: the application quits.
    // (Run the application's own loop: quitting ends only that one.)
    QTimer limit;
    // Keeps a window that does not quit from blocking the test for ever. The exit code 2 differs
    // from the 0 of a normal quit, so the comparison below tells the two ends apart.
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
    // Has to be longer than what is left of the 8 s until the unplugging plus the time the status
    // poll takes to notice it.
    limit.start(15000);
    QCOMPARE(QCoreApplication::exec(), 0);
    limit.stop();
    QVERIFY(!w->discoveryPending || !w->isVisible());
    // Quitting does not replace the bookkeeping: the loss of a powered board is counted once, as
    // with a visible window.
    QCOMPARE(w->unsafePowerDowns, 1);
    w.reset();
    QVERIFY(!logged(QStringLiteral("Destroyed while thread")));
}

// Creates the application object that the windows, qApp and exec() rely on, then runs the private
// slots in the order of their declaration. The include after it is needed because a class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
