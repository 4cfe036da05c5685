// Failures during photon-counting runs, through the window as a user starts the runs on the
// simulated boards: one fault of one board per row (unplugged, its counting pipe failing, one
// failed read, one bad header), in a classical or a scanning run. Every run ends on both boards,
// in the merger and in the window, with its failure on the page, in the status bar and for a
// command client; then a normal run of the same kind succeeds. A board unplugged and plugged in
// again is found again within a few seconds, with counts in the live view.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "usb.h"
#include "usbdatamerger.h"
#include "windowtest.h"

#include "intensitybar.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStringListModel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>
#include <numeric>

namespace {

using windowtest::Client;
using windowtest::drain;

enum class Fault { Unplug, PipeFails, ReadFailsOnce, BadHeaderOnce };

// Switches a fault of a running board on (or the pipe fault off again).
void setFault(const std::string &board, Fault fault, bool on)
{
    const auto b = simtest::board(board);
    if (fault == Fault::Unplug) {
        if (on)
            b->unplug(ksim::Clock::now());
        return;
    }
    std::lock_guard lock(b->mutex());
    ksim::BoardFaults &f = b->faults();
    switch (fault) {
    case Fault::PipeFails:
        f.pipeFailEndpoints = on ? std::vector<int>{0xA0} : std::vector<int>{};
        break;
    case Fault::ReadFailsOnce:
        f.countingReadFailures = on ? 1 : 0;
        break;
    case Fault::BadHeaderOnce:
        f.countingBadHeaders = on ? 1 : 0;
        break;
    case Fault::Unplug:
        break;
    }
}

double liveTotal(IntensityBar *bar)
{
    const QList<float> counts = bar->pixelCounts();
    return std::accumulate(counts.cbegin(), counts.cend(), 0.0);
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("KESTRIX_NONINTERACTIVE", "1"); }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        testsupport::useSettledSettings();
    }
    void cleanup() { window.reset(); }

    void faultEndsRun_data();
    void faultEndsRun();

private:
    bool bringUp(const std::string &world);
    // A classical run of 400 read-outs of 10 ms, or a scan of 3 frames of 100 x 100 points at
    // 200 us: both run for seconds, so a board that is not stopped is seen still running.
    void setRun(bool scanning);
    bool runStarted() const
    {
        return window->usbMaster && window->usbSlave && window->usbMaster->countingRun
               && window->usbSlave->countingRun && !ui()->start_Timers->isEnabled();
    }
    bool ready() const { return pagesEnabled(*window) && ui()->start_Timers->isEnabled(); }
    Ui::MainWindow *ui() const { return window->form(); }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QTemporaryDir> dir;
};

bool TestFaultMatrix::bringUp(const std::string &world)
{
    if (world.empty())
        simtest::loadDefaultWorld();
    else
        simtest::loadWorld(world);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.resize(1600, 1000);
    w.show();
    // The system is up once the sensor supply is on and the run controls are enabled.
    if (!QTest::qWaitFor([this] { return ready(); }, 30000))
        return false;
    emit w.startSetSavePath(dir->path() + QLatin1Char('/'));
    drain(w.dataMerger.data());
    ui()->tabWidget->setCurrentIndex(2);
    return true;
}

void TestFaultMatrix::setRun(bool scanning)
{
    if (scanning) {
        ui()->box_CountersScanning->click();
        ui()->set_CountersXelements->setValue(100);
        ui()->set_CountersYelements->setValue(100);
        ui()->set_CountersFrames->setValue(3);
        ui()->set_CountersIntegrationTimeScanning->setValue(200);
    } else {
        ui()->box_CountersClassical->click();
        ui()->set_CountersFrames->setValue(400);
        ui()->set_CountersIntegrationTimeClassical->setValue(10);
    }
}

void TestFaultMatrix::faultEndsRun_data()
{
    QTest::addColumn<bool>("scanning");
    QTest::addColumn<QString>("board");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("failure"); // the line that names it (empty: the board is lost)
    QTest::addColumn<QString>("reason");

    const QString measurement = QStringLiteral("Measurement failed");
    const QString scan = QStringLiteral("Scan failed");
    QTest::newRow("classical: unplug mid-run")
        << false << "slave" << Fault::Unplug << QString() << QString();
    QTest::newRow("classical: counting pipe fails (master)")
        << false << "master" << Fault::PipeFails << measurement
        << QStringLiteral("Failed to read from system");
    QTest::newRow("classical: counting pipe fails (slave)")
        << false << "slave" << Fault::PipeFails << measurement
        << QStringLiteral("Failed to read from system");
    QTest::newRow("classical: one read fails (slave)")
        << false << "slave" << Fault::ReadFailsOnce << measurement
        << QStringLiteral("Failed to read from system");
    QTest::newRow("classical: bad header once (master)")
        << false << "master" << Fault::BadHeaderOnce << measurement
        << QStringLiteral("Incorrect data header received");
    QTest::newRow("scanning: unplug mid-run")
        << true << "master" << Fault::Unplug << QString() << QString();
    QTest::newRow("scanning: counting pipe fails (master)")
        << true << "master" << Fault::PipeFails << scan
        << QStringLiteral("Insufficient data received");
    QTest::newRow("scanning: counting pipe fails (slave)")
        << true << "slave" << Fault::PipeFails << scan
        << QStringLiteral("Insufficient data received");
}

void TestFaultMatrix::faultEndsRun()
{
    QFETCH(bool, scanning);
    QFETCH(QString, board);
    QFETCH(Fault, fault);
    QFETCH(QString, failure);
    QFETCH(QString, reason);
    const bool lost = fault == Fault::Unplug;

    Client client;
    QVERIFY(client.open());
    // The window goes before the connection it writes to.
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    QVERIFY(bringUp(lost ? "[board." + board.toStdString() + "]\nfault.replug_after_ms = 300\n"
                         : std::string()));
    MainWindow &w = *window;
    w.commandClient = client.peer;
    w.clientConnected = true;
    setRun(scanning);

    // The fault strikes once the run is under way on both boards.
    ui()->start_Counters->click();
    QTRY_VERIFY_WITH_TIMEOUT(runStarted(), 5000);
    QTest::qWait(150);
    setFault(board.toStdString(), fault, true);
    QElapsedTimer sinceFault;
    sinceFault.start();

    if (lost) {
        // The window finds the board gone, and the system comes back after the replug with its
        // run controls and a live view that counts.
        QTRY_VERIFY_WITH_TIMEOUT(!pagesEnabled(w), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(ready(), 8000);
        QVERIFY2(sinceFault.elapsed() < 8000, qPrintable(QString::number(sinceFault.elapsed())));
        QCOMPARE(w.workerThreadCount(), 8);
        QTRY_VERIFY_WITH_TIMEOUT(liveTotal(ui()->liveview_Counters) > 0, 5000);
        w.commandClient = nullptr;
        w.clientConnected = false;
        // The new system starts with the classical mode selected.
        ui()->tabWidget->setCurrentIndex(2);
        setRun(scanning);
    } else {
        // The run ends in the window with the failure on the page, in the bar and for the
        // client, and on both boards: the other one does not read out the rest of its run.
        QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.usbMaster->busy && !w.usbSlave->busy, 2000);
        QVERIFY2(sinceFault.elapsed() < 3000, qPrintable(QString::number(sinceFault.elapsed())));
        QVERIFY(!w.usbMaster->countingRun && !w.usbSlave->countingRun);
        const QStringList lines = w.countersModel->stringList();
        QVERIFY2(lines.contains(failure) && lines.contains(reason)
                     && lines.constLast() == QLatin1String("ERROR"),
                 qPrintable(lines.join('|')));
        QCOMPARE(w.progressBar->format(), failure);
        QVERIFY(ui()->start_Counters->isEnabled());
        QVERIFY(ui()->start_Counters->icon().isNull()); // a start button again
        const QByteArray told = lines.mid(3).join(QLatin1Char('\n')).toLocal8Bit();
        QTRY_COMPARE(client.received, told);
        setFault(board.toStdString(), fault, false);
        // The other board's end of the same run adds nothing.
        QTest::qWait(300);
        QCOMPARE(client.received, told);
        QCOMPARE(w.countersModel->stringList(), lines);
    }

    // The next run of the same kind runs normally.
    if (scanning) {
        ui()->set_CountersXelements->setValue(10);
        ui()->set_CountersYelements->setValue(6);
        ui()->set_CountersFrames->setValue(1);
    } else {
        ui()->set_CountersFrames->setValue(3);
    }
    ui()->start_Counters->click();
    QVERIFY(!ui()->start_Timers->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 10000);
    const QStringList lines = w.countersModel->stringList();
    QCOMPARE(lines.value(1),
             scanning ? QStringLiteral("Scanning photon counting measurement.")
                      : QStringLiteral("Classical photon counting measurement."));
    QVERIFY2(!lines.contains(QStringLiteral("ERROR")), qPrintable(lines.join('|')));
    if (!scanning)
        QCOMPARE(lines.size(), 3 + 3);
    QCOMPARE(w.progressBar->format(), QStringLiteral("System ready"));
    w.clientConnected = false;
}

QTEST_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
