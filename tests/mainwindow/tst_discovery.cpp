// Device discovery of the main window against simulated systems: role markers, the marker
// written from the status word, ignored boards and retried opens.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"

#include <QApplication>
#include <QTest>

using namespace ksim;

namespace {

int count(const std::shared_ptr<Board> &b, Op op)
{
    int n = 0;
    for (const LogEntry &e : b->log().entries())
        n += e.op == op;
    return n;
}

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void init() { testsupport::useSettledSettings(); }
    void recognition_data();
    void recognition();
    void markerFromStatusBit();
    void retriedOpen();
    void passRepeatsUntilTwoBoards();
    void boardsAreClosedAfterThePass();
};

void TestDiscovery::recognition_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("available");

    QTest::newRow("master and slave") << "" << true;
    QTest::newRow("no board") << "[world]\nboards =\n" << false;
    QTest::newRow("one board") << "[world]\nboards = master\n" << false;
    QTest::newRow("foreign product beside the pair")
        << "[world]\nboards = master, other, slave\n[board.other]\nrole = slave\n"
           "serial = 1111111111\nproduct = XEM6310-LX45\n"
        << true;
    QTest::newRow("foreign product as slave")
        << "[world]\nboards = master, slave\n[board.slave]\nproduct = XEM7310-A75\n"
        << false;
    QTest::newRow("device ID not beginning Mv_L")
        << "[world]\nboards = master, slave\n[board.slave]\ndevice_id = Xv_L1_SLV\n"
        << false;
    QTest::newRow("marker case differs")
        << "[world]\nboards = master, slave\n[board.slave]\ndevice_id = Mv_L1_slv\n"
           "retains_configuration = 1\nmaster_flavour = 0\n"
        << true; // no marker: the status bit gives it "_SLV"
    QTest::newRow("both markers count as master, no slave left")
        << "[world]\nboards = master, slave\n[board.slave]\ndevice_id = Mv_L1_MSTR_SLV\n"
        << false;
    QTest::newRow("a third board of this system")
        << "[world]\nboards = master, slave, spare\n[board.spare]\nrole = slave\n"
           "serial = 2231000S02\n"
        << false;
}

void TestDiscovery::recognition()
{
    QFETCH(QString, ini);
    QFETCH(bool, available);
    simtest::loadWorld(ini.toStdString());
    MainWindow w;
    QCOMPARE(w.systemAvailable, available);
}

void TestDiscovery::markerFromStatusBit()
{
    simtest::loadWorld("[board.master]\ndevice_id = Mv_L1\nretains_configuration = 1\n"
                       "[board.slave]\ndevice_id = Mv_L1\nretains_configuration = 1\n");
    auto master = simtest::board("master");
    auto slave = simtest::board("slave");
    {
        MainWindow w;
        QVERIFY(w.systemAvailable);
        QCOMPARE(master->deviceId(), std::string("Mv_L1_MSTR"));
        QCOMPARE(slave->deviceId(), std::string("Mv_L1_SLV"));
        QCOMPARE(count(master, Op::SetDeviceId), 1);
        // The next pass finds the stored markers and writes nothing.
        w.checkDevices();
        QVERIFY(w.systemAvailable);
    }
    QCOMPARE(count(master, Op::SetDeviceId), 1);
    QCOMPARE(count(slave, Op::SetDeviceId), 1);

    // An unconfigured board answers no wire-outs: bit 24 reads 0 and it becomes a slave.
    simtest::loadWorld("[world]\nboards = master, slave\n[board.master]\ndevice_id = Mv_L1\n");
    MainWindow w;
    QVERIFY(!w.systemAvailable);
    QCOMPARE(simtest::board("master")->deviceId(), std::string("Mv_L1_SLV"));
}

void TestDiscovery::retriedOpen()
{
    simtest::loadWorld("[board.slave]\nfault.open_fail_count = 2\nfault.info_fail_count = 1\n");
    MainWindow w;
    QVERIFY(w.systemAvailable);
    auto slave = simtest::board("slave");
    QCOMPARE(count(slave, Op::Open), 3);
    QCOMPARE(count(slave, Op::DeviceInfo), 2);

    // A board that never opens is skipped for the pass instead of holding the window.
    simtest::loadWorld("[board.slave]\nfault.open_fail_count = 1000000\n");
    MainWindow broken;
    QVERIFY(!broken.systemAvailable);
}

// Without a system the window looks again every 500 ms; a board plugged in later is found, and
// so is a system whose device list failed once.
void TestDiscovery::passRepeatsUntilTwoBoards()
{
    simtest::loadWorld("[world]\nboards = master, slave\n[board.slave]\nplugged = 0\n"
                       "fault.replug_after_ms = 1200\n");
    auto master = simtest::board("master");
    MainWindow w;
    QVERIFY(!w.systemAvailable);
    QCOMPARE(count(master, Op::Open), 1);
    QTest::qWait(800);
    QCOMPARE(count(master, Op::Open), 2); // the pass 500 ms later
    QTRY_VERIFY_WITH_TIMEOUT(w.systemAvailable, 5000);
    // Found: no further pass; only the system's own link opens the board once more.
    const int opens = count(master, Op::Open);
    QTRY_COMPARE_WITH_TIMEOUT(count(master, Op::Open), opens + 1, 5000);
    QTest::qWait(700);
    QCOMPARE(count(master, Op::Open), opens + 1);

    // A device list that cannot be created is reported with the library's text and retried.
    simtest::loadWorld("[world]\nenumerate.fail_count = 1\nenumerate.error_text = no bus\n");
    QTest::ignoreMessage(QtDebugMsg, "USB device list failed: no bus");
    MainWindow late;
    QVERIFY(!late.systemAvailable);
    QTRY_VERIFY_WITH_TIMEOUT(late.systemAvailable, 5000);
}

void TestDiscovery::boardsAreClosedAfterThePass()
{
    simtest::loadDefaultWorld();
    MainWindow w;
    QVERIFY(w.systemAvailable);
    for (const char *serial : {"2231000M01", "2231000S01"}) {
        okFrontPanel_HANDLE h = okFrontPanel_Construct();
        QCOMPARE(okFrontPanel_OpenBySerial(h, serial), ok_NoError);
        okFrontPanel_Destruct(h);
    }
}

QTEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
