// Device-link records and bring-up against the simulated boards: both boards concurrently in
// their own threads, the log lists and initComplete arguments per design variant, the device
// settings, configuration failures and the master's wait for "VDD allowed".
#include "kestrixversion.h"
#include "systemwiring.h"
#include "usbtest.h"
#include "workerthread.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstring>
#include <memory>

using namespace usbtest;

namespace {

using Lines = QStringList;

// Both boards' device links in their own threads, as the window runs them.
struct System
{
    // Index 0 is the master and index 1 the slave in every array here. The handlers use context as
    // their receiver, which lives in the test thread, so signals emitted in a worker thread are
    // queued and run only while the test thread processes events. That is why the lists and
    // counters they fill need no lock.
    System()
    {
        for (int i = 0; i < 2; ++i) {
            // Both links get the same counter, through which each board learns that its partner
            // has reached the handshake.
            usb[i] = new USB(true, i == 0, i == 0 ? "2231000M01" : "2231000S01", &ready);
            threads[i] = std::make_unique<WorkerThread>(usb[i]);
            wireLinkThread(usb[i], threads[i]->thread());
            QObject::connect(
                usb[i],
                &USB::initComplete,
                &context,
                [this, i](bool ok,
                          bool master,
                          int hw,
                          int fw,
                          QString devSerial,
                          QString id,
                          bool tdc,
                          uint gating,
                          uint addFunc,
                          int speed) {
                    // Positions in this list are used by the tests: 0 is ok, 1 master, 2 and 3 the
                    // hardware and firmware versions, 4 the serial, 5 the id, 6 the TDC flag, 7
                    // gating, 8 addFunc and 9 the USB speed.
                    init[i].append(QVariantList{
                        ok, master, hw, fw, devSerial, id, tdc, gating, addFunc, speed});
                });
            QObject::connect(
                usb[i], &USB::resultDebug, &context, [this, i](QStringList items, bool append) {
                    // A failed check returns from this handler only. The test is marked as failed
                    // and the list is not recorded, but the test function itself carries on.
                    QVERIFY(append);
                    debug[i].append(items);
                });
            // The flag sent with the figure has to agree with the link it came from, so a speed
            // reported under the wrong board fails here.
            QObject::connect(usb[i], &USB::resultSpeed, &context, [this, i](bool master, double s) {
                QCOMPARE(master, i == 0);
                speed[i].append(s);
            });
            QObject::connect(usb[i], &USB::allowVDD, &context, [this, i] { ++allowVdd[i]; });
        }
    }
    // The workers have to stop before any member is destroyed, because the links hold a pointer to
    // ready and the handlers write into the lists of this object.
    ~System() { stopWorkers({threads[0].get(), threads[1].get()}, 60000); }
    void start()
    {
        // Neither start waits for the other board to come up, since the two bring-ups meet at a
        // handshake and have to overlap.
        threads[0]->start();
        threads[1]->start();
    }
    // Waits until each board has reported initComplete, and returns false if one has not done so
    // within the timeout. Events must be processed here, or the queued handlers would never fill
    // init. A true result says nothing about allowVDD, which comes later, so callers wait for that
    // separately.
    bool finished(int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!init[0].isEmpty() && !init[1].isEmpty())
                return true;
        }
        return false;
    }

    // Must outlive both worker threads, as the links keep its address. It stands at 2 once both
    // boards have been counted.
    std::atomic<int> ready{0};
    USB *usb[2] = {};
    std::unique_ptr<WorkerThread> threads[2];
    QObject context;
    QList<QVariantList> init[2];
    QList<QStringList> debug[2];
    QList<double> speed[2];
    int allowVdd[2] = {0, 0};
};

const QString kDdr3Line = QStringLiteral("system contains DDR3 memory controller for timestamping "
                                         "buffer.");

} // namespace

// Tests that depend on both boards meeting, bringUp and configurationFailure, run a System with
// two threads. The others that need hardware open a single Board in the test thread, and
// recordDefaults needs no board at all. Each test loads its own simulated world first, so no
// settings or faults carry over from the one before.
class TestUsbBringUp : public QObject
{
    Q_OBJECT

private slots:
    void recordDefaults();
    void bringUp_data();
    void bringUp();
    void deviceSettings_data();
    void deviceSettings();
    void configurationFailure_data();
    void configurationFailure();
    void waitsForVddAllowed();
    void openRetries();
    void boardLost_data();
    void boardLost();
};

// Pins the default values of the plain records, then looks at their raw bytes. The listed offsets
// must read zero in a freshly made record. They are fixed numbers, so adding, resizing or moving a
// field means working the lists out again.
void TestUsbBringUp::recordDefaults()
{
    const USB::counting_config c;
    QCOMPARE(c.master, true);
    QCOMPARE(c.from_board, false);
    QCOMPARE(c.integration_time, 10.0);
    QCOMPARE(c.frames, 1);
    QCOMPARE(c.gate_steps, 1);
    QCOMPARE(c.gate_step_size, 1);
    QCOMPARE(c.gate_step_time, 1.8e-11);
    QCOMPARE(c.x_elements, 1);
    QCOMPARE(c.y_elements, 1);
    QCOMPARE(c.gate_ratio, 1.0);
    QCOMPARE(c.count_mode, 0);
    QVERIFY(!c.live && !c.spectral && !c.save && !c.scan_file && !c.image && !c.stream);
    unsigned char bytes[sizeof c];
    std::memcpy(bytes, &c, sizeof c);
    for (int i : {2, 3, 4, 5, 6, 7, 18, 19, 66, 67, 68, 69, 70, 71})
        QCOMPARE(int(bytes[i]), 0);

    const USB::timing_config t;
    QCOMPARE(t.master, true);
    QCOMPARE(t.tdc_enable, false);
    QCOMPARE(t.integration_time, 10.0);
    QCOMPARE(t.command_bits, 255);
    QCOMPARE(t.tdc_mode, 0);
    QCOMPARE(t.sync_divider, 32.0);
    QCOMPARE(t.sync_period_ps, 0.0);
    QCOMPARE(t.raw, true);
    QCOMPARE(t.hist_bins, 0);
    QCOMPARE(t.hist_step_ps, 10);
    QCOMPARE(t.stream_mode, 0);
    std::memcpy(bytes, &t, sizeof t);
    for (int i : {3, 4, 5, 6, 7, 51, 63, 68, 69, 70, 71})
        QCOMPARE(int(bytes[i]), 0);

    const USB::res r;
    QVERIFY(!r.frontpanel_enabled && !r.configured && r.log_lines.isEmpty());
    const USB::counting_res cr;
    QCOMPARE(cr.zero_pixels, 0);
    QCOMPARE(cr.total_counts, 0.0);
    // Copying must leave the source intact, so both sides are compared. After the move only the
    // new object is checked, because the content of a moved-from list is not something to rely on.
    USB::res a;
    a.log_lines = {QStringLiteral("x")};
    USB::res b = a;
    QCOMPARE(b.log_lines, a.log_lines);
    USB::res moved = std::move(a);
    QCOMPARE(moved.log_lines, QStringList{QStringLiteral("x")});
}

// The master and slave columns hold the complete log list of each board, in order, so an added,
// missing or reworded line fails the row. The init columns leave out the ok flag, role, serial and
// id, which are the same in every row and are put in by bringUp.
void TestUsbBringUp::bringUp_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<Lines>("master");
    QTest::addColumn<Lines>("slave");
    QTest::addColumn<QVariantList>("masterInit"); // hw, fw, tdc, gating kind, add_func, speed
    QTest::addColumn<QVariantList>("slaveInit");

    // Shared opening for rows that use USB 3 and firmware 21. Rows that change either one write
    // their lists out in full, because both are fixed in this text.
    const Lines head{"",
                     "Master system connected through USB3.",
                     "FPGA configuration successful.",
                     "FrontPanel support is enabled.",
                     "",
                     "Software version: " KESTRIX_VERSION,
                     "Firmware version: 21"};
    const Lines slaveHead{"",
                          "Slave system connected through USB3.",
                          "FPGA configuration successful.",
                          "FrontPanel support is enabled.",
                          "",
                          "Software version: " KESTRIX_VERSION,
                          "Firmware version: 21"};
    QTest::newRow("default system")
        << ""
        << head
               + Lines{"Hardware version: 1",
                       "Master FPGA serial: 2231000M01",
                       "Master system has the TDCs enabled and expects a 10 kHz to 120 MHz "
                       "synchronisation clock for timestamping.",
                       "Master system expects a synchronisation clock for gating from 1 kHz to "
                       "80 MHz.",
                       "Master system contains DDR3 memory controller for timestamping buffer.",
                       "Master system is ready."}
        << slaveHead
               + Lines{"Hardware version: 1",
                       "Slave FPGA serial: 2231000S01",
                       "Slave system has the TDCs enabled.",
                       "Slave system gets the synchronisation clock from the master.",
                       "Slave system contains DDR3 memory controller for timestamping "
                       "buffer.",
                       "Slave system is ready."}
        << QVariantList{1, 21, true, 0u, 1u, 3} << QVariantList{1, 21, true, 0u, 1u, 3};

    // A slower link is no failure: the bring-up adds the indented hint after the connection line
    // and goes on to ready, and the last init value becomes 2.
    QTest::newRow("USB 2")
        << "[board.master]\nusb_speed = 2\nbandwidth_mib_s = 400\n"
           "[board.slave]\nusb_speed = 2\nbandwidth_mib_s = 400\n"
        << Lines{"",
                 "Master system not connected through USB3.",
                 "\tFor optimal performance, please use USB3.",
                 "FPGA configuration successful.",
                 "FrontPanel support is enabled.",
                 "",
                 "Software version: " KESTRIX_VERSION,
                 "Firmware version: 21",
                 "Hardware version: 1",
                 "Master FPGA serial: 2231000M01",
                 "Master system has the TDCs enabled and expects a 10 kHz to 120 MHz "
                 "synchronisation clock for timestamping.",
                 "Master system expects a synchronisation clock for gating from 1 kHz to 80 MHz.",
                 "Master system contains DDR3 memory controller for timestamping buffer.",
                 "Master system is ready."}
        << Lines{"",
                 "Slave system not connected through USB3.",
                 "\tFor optimal performance, please use USB3.",
                 "FPGA configuration successful.",
                 "FrontPanel support is enabled.",
                 "",
                 "Software version: " KESTRIX_VERSION,
                 "Firmware version: 21",
                 "Hardware version: 1",
                 "Slave FPGA serial: 2231000S01",
                 "Slave system has the TDCs enabled.",
                 "Slave system gets the synchronisation clock from the master.",
                 "Slave system contains DDR3 memory controller for timestamping buffer.",
                 "Slave system is ready."}
        << QVariantList{1, 21, true, 0u, 1u, 2} << QVariantList{1, 21, true, 0u, 1u, 2};

    // The master list here has no line about a synchronisation clock for gating, although the
    // gating kind passed to initComplete is still 0 as in the default row.
    QTest::newRow("hardware 0, firmware 7")
        << "[board.master]\nhw_version = 0\nfw_version = 7\n"
           "[board.slave]\nhw_version = 0\nfw_version = 7\n"
        << Lines{"",
                 "Master system connected through USB3.",
                 "FPGA configuration successful.",
                 "FrontPanel support is enabled.",
                 "",
                 "Software version: " KESTRIX_VERSION,
                 "Firmware version: 7",
                 "Hardware version: 0",
                 "Master FPGA serial: 2231000M01",
                 "Master system has the TDCs enabled and expects a 10 kHz to 120 MHz "
                 "synchronisation clock for timestamping.",
                 "Master system contains DDR3 memory controller for timestamping buffer.",
                 "Master system is ready."}
        << Lines{"",
                 "Slave system connected through USB3.",
                 "FPGA configuration successful.",
                 "FrontPanel support is enabled.",
                 "",
                 "Software version: " KESTRIX_VERSION,
                 "Firmware version: 7",
                 "Hardware version: 0",
                 "Slave FPGA serial: 2231000S01",
                 "Slave system has the TDCs enabled.",
                 "Slave system gets the synchronisation clock from the master.",
                 "Slave system contains DDR3 memory controller for timestamping buffer.",
                 "Slave system is ready."}
        << QVariantList{0, 7, true, 0u, 1u, 3} << QVariantList{0, 7, true, 0u, 1u, 3};

    // Only the master is given gating kind 2, so the slave still reports 0 and keeps its line
    // about the master's clock. With add_func at 0 the DDR3 line disappears from both lists, and
    // the missing TDCs change the wording without stopping the boards from becoming ready.
    QTest::newRow("no TDCs, no DDR3, no gating")
        << "[board.master]\ntdc = 0\nadd_func = 0\ngating_kind = 2\n"
           "[board.slave]\ntdc = 0\nadd_func = 0\n"
        << head
               + Lines{"Hardware version: 1",
                       "Master FPGA serial: 2231000M01",
                       "Master system is capable of running TDCs, but they are not activated.",
                       "Master system has no gating functionality.",
                       "Master system is ready."}
        << slaveHead
               + Lines{"Hardware version: 1",
                       "Slave FPGA serial: 2231000S01",
                       "Slave system is capable of running TDCs, but they are not "
                       "activated.",
                       "Slave system gets the synchronisation clock from the master.",
                       "Slave system is ready."}
        << QVariantList{1, 21, false, 2u, 0u, 3} << QVariantList{1, 21, false, 0u, 0u, 3};
}

// Runs both boards through one bring-up and compares everything they reported with the row, then
// looks into the message log and the simulator's record of wire writes for effects that no signal
// shows.
void TestUsbBringUp::bringUp()
{
    QFETCH(QString, ini);
    QFETCH(Lines, master);
    QFETCH(Lines, slave);
    QFETCH(QVariantList, masterInit);
    QFETCH(QVariantList, slaveInit);
    simtest::loadWorld("[board.master]\nvdd_allowed_delay_ms = 50\n" + ini.toStdString());
    // Created before the system, so that messages from the very start of the opening are caught.
    MessageLog messages;
    System sys;
    sys.start();
    QVERIFY(sys.finished());

    // The outer list has exactly one entry, so each board must deliver its whole log in a single
    // resultDebug signal.
    QCOMPARE(sys.debug[0], QList<QStringList>{master});
    QCOMPARE(sys.debug[1], QList<QStringList>{slave});
    const QVariantList m = sys.init[0].first();
    const QVariantList s = sys.init[1].first();
    // Rebuilds the full argument list around the row's six values. For the default row, mid(0, 2)
    // gives 1 and 21, which go before the serial and id, and mid(2) gives true, 0, 1 and 3, which
    // go after them. The outer parentheses keep the commas from splitting the macro's arguments.
    QCOMPARE(m,
             (QVariantList{true, true} + masterInit.mid(0, 2)
              + QVariantList{"2231000M01", "Mv_L1_MSTR"} + masterInit.mid(2)));
    QCOMPARE(s,
             (QVariantList{true, false} + slaveInit.mid(0, 2)
              + QVariantList{"2231000S01", "Mv_L1_SLV"} + slaveInit.mid(2)));
    // allowVDD follows initComplete on each board.
    QTRY_COMPARE(sys.allowVdd[0], 1);
    // Both checks have to wait, because finished() returns as soon as initComplete has arrived and
    // this signal may still be queued or not yet sent.
    QTRY_COMPARE(sys.allowVdd[1], 1);
    // The bring-up speed test only reports its figure.
    QCOMPARE(sys.speed[0].size(), 1);
    QCOMPARE(sys.speed[1].size(), 1);
    QVERIFY(sys.speed[0].first() > 1 && sys.speed[1].first() > 1);
    QCOMPARE(sys.ready.load(), 2);

    QVERIFY(messages.contains(QStringLiteral("USB opening")));
    QVERIFY(messages.contains(QStringLiteral("VDD allowed after ")));
    // Both images went to the temporary directory and were removed after the configuration.
    QStringList images;
    // The prefix is 15 characters long with its final space, so mid(15) leaves just the path.
    for (const QString &l : messages.lines())
        if (l.startsWith(QStringLiteral("Remove bitfile ")))
            images << l.mid(15);
    QCOMPARE(images.size(), 2);
    for (const QString &path : images) {
        QVERIFY(path.startsWith(QDir::tempPath()));
        QVERIFY(!QFile::exists(path));
    }

    // The memory controller's clock is started when the design has one.
    const bool ddr3 = master.contains("Master system contains DDR3 memory controller for "
                                      "timestamping buffer.");
    const auto words = simtest::board("master")->log().wireWrites(0x02);
    const bool started = std::find(words.begin(), words.end(), 0x70000000u) != words.end();
    // Compared in both directions: the word must be among the writes when the expected list names
    // the memory controller, and must be absent when it does not.
    QCOMPARE(started, ddr3);
    // The board saw its system reset first.
    QCOMPARE(simtest::board("slave")->log().wireWrites(0x00).front(), 1u);
}

// The rows have no section header of their own. The test puts their text straight after the
// slave's section, so the keys apply to that board.
void TestUsbBringUp::deviceSettings_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("written");
    QTest::newRow("factory values") << "" << false;
    // Disabled fans alone are no reason to rewrite the settings, so the stored 0 must survive the
    // opening.
    QTest::newRow("fans off only") << "settings.XEM7360_FAN_ENABLE = 0\n" << false;
    QTest::newRow("other VADJ1") << "settings.XEM7360_VADJ1_VOLTAGE = 250\n" << true;
    QTest::newRow("other VADJ3") << "settings.XEM7360_VADJ3_VOLTAGE = 120\n" << true;
    QTest::newRow("other fan threshold") << "settings.XEM7360_FAN_TEMP_THRESHOLD = 20\n" << true;
    QTest::newRow("fan mode 1") << "settings.XEM7360_FAN_MODE = 1\n" << true;
}

// Opens the slave alone and checks that its stored settings are either rewritten as a whole and
// saved once, or not touched at all.
void TestUsbBringUp::deviceSettings()
{
    QFETCH(QString, ini);
    QFETCH(bool, written);
    simtest::loadWorld("[board.slave]\nbandwidth_mib_s = 0\n" + ini.toStdString());
    // Taken after the world is loaded and before the board is opened, so it holds the row's values
    // as the link will find them.
    const auto before = simtest::board("slave")->storedSettings();
    MessageLog messages;
    Board b(false);
    QVERIFY(b.open());
    QCOMPARE(messages.contains(QStringLiteral("Write initial FPGA settings")), written);
    int saves = 0;
    for (const ksim::LogEntry &e : simtest::board("slave")->log().entries())
        saves += e.op == ksim::Op::SaveSettings;
    QCOMPARE(saves, written ? 1 : 0);
    const auto after = simtest::board("slave")->storedSettings();
    if (written) {
        // One differing value brings back the full set. With VADJ1 stored as 250, for example, it
        // must return to 330 with the other five as listed. The maps are compared whole, so a
        // leftover extra key would fail as well.
        const std::map<std::string, uint32_t> expected{{"XEM7360_VADJ1_VOLTAGE", 330},
                                                       {"XEM7360_VADJ2_VOLTAGE", 330},
                                                       {"XEM7360_VADJ3_VOLTAGE", 180},
                                                       {"XEM7360_FAN_MODE", 0},
                                                       {"XEM7360_FAN_ENABLE", 1},
                                                       {"XEM7360_FAN_TEMP_THRESHOLD", 13}};
        QVERIFY(after == expected);
    } else {
        QVERIFY(after == before);
    }
}

void TestUsbBringUp::configurationFailure_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("failing"); // 0 master, 1 slave
    QTest::addColumn<QString>("line");

    QTest::newRow("master image refused") << "[board.master]\nfault.configure_fail = 1\n"
                                          << 0 << "FPGA configuration failed.";
    // A board that still answers with an earlier design must not pass for a configured one: the
    // refused image counts as a failure all the same.
    QTest::newRow("old design still answers")
        << "[board.slave]\nfault.configure_fail = 1\nretains_configuration = 1\n"
        << 1 << "FPGA configuration failed.";
    QTest::newRow("slave design without FrontPanel")
        << "[board.slave]\nfault.frontpanel_disabled = 1\n"
        << 1 << "FrontPanel support is not enabled.";
}

// One board fails its configuration while the other is healthy. The failing one must still report
// initComplete, with ok false and zero versions, and the healthy one must complete its bring-up
// and get its VDD.
void TestUsbBringUp::configurationFailure()
{
    QFETCH(QString, ini);
    QFETCH(int, failing);
    QFETCH(QString, line);
    simtest::loadWorld("[board.master]\nvdd_allowed_delay_ms = 0\n" + ini.toStdString());
    System sys;
    sys.start();
    QVERIFY(sys.finished());
    // Gives the other index: 1 when the master fails and 0 when the slave does.
    const int good = 1 - failing;
    const QVariantList f = sys.init[failing].first();
    QCOMPARE(f.at(0).toBool(), false);
    QCOMPARE(f.at(2).toInt(), 0); // no versions
    QCOMPARE(f.at(3).toInt(), 0);
    QCOMPARE(f.at(6).toBool(), false);
    QVERIFY(sys.debug[failing].first().contains(line));
    QVERIFY(!sys.debug[failing].first().contains(
        (failing ? QStringLiteral("Slave ") : QStringLiteral("Master ")) + "system is ready."));
    QVERIFY(sys.speed[failing].isEmpty());
    // The partner is not held up at the handshake.
    QCOMPARE(sys.init[good].first().at(0).toBool(), true);
    QTRY_COMPARE(sys.allowVdd[good], 1);
    // There is no event to wait for when a signal is expected not to come. This pause processes
    // events for 50 ms, so a stray allowVDD would be counted before the check.
    QTest::qWait(50);
    QCOMPARE(sys.allowVdd[failing], 0);
}

void TestUsbBringUp::waitsForVddAllowed()
{
    // Long enough that the wait outlasts the speed test before it (slow under the sanitizers,
    // and slower still on a machine loaded by other work).
    simtest::loadWorld("[board.master]\nvdd_allowed_delay_ms = 8000\nbandwidth_mib_s = 0\n");
    MessageLog messages;
    Board b(true);
    QElapsedTimer t;
    t.start();
    QVERIFY(b.open());
    // open() may return only after the wait is over. The limit is 50 ms below the configured 8000
    // to leave room for timing differences.
    QVERIFY2(t.elapsed() >= 7950, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(b.allowVDD.size(), 1);
    // Shows that at least one poll found VDD not yet allowed, so the wait really took place.
    QVERIFY(messages.contains(QStringLiteral("VDD allowed 0")));
    // Polled every 10 ms until allowed.
    int polls = 0;
    for (const ksim::LogEntry &e : simtest::board("master")->log().entries())
        polls += e.op == ksim::Op::WireOuts;
    // Polling every 10 ms for the whole 8000 ms would give about 800 reads. The speed test takes
    // part of that time and a loaded machine polls more slowly, so the limit is set far lower.
    QVERIFY2(polls > 20, qPrintable(QString::number(polls)));
}

// Each injected fault must be logged once per failed attempt and then overcome. Two refused
// openings give two messages, and the device info and settings faults give one each, with open()
// succeeding in the end.
void TestUsbBringUp::openRetries()
{
    simtest::loadWorld("[board.slave]\nbandwidth_mib_s = 0\nfault.open_fail_count = 2\n"
                       "fault.info_fail_count = 1\nfault.settings_fail_count = 1\n");
    MessageLog messages;
    Board b(false);
    QVERIFY(b.open());
    QCOMPARE(messages.count(QStringLiteral("USB opening failed: ")), 2);
    QCOMPARE(messages.count(QStringLiteral("USB getting device info failed: ")), 1);
    QCOMPARE(messages.count(QStringLiteral("USB getting device settings failed: ")), 1);
}

void TestUsbBringUp::boardLost_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("master");
    QTest::newRow("never opens") << "[board.slave]\nplugged = 0\n" << false;
    // The first wire-out update after the reset fails.
    QTest::newRow("no status word") << "[board.slave]\nfault.wireouts_fail_at_ms = 50\n" << false;
    // The failure at 1500 ms comes long before VDD would be allowed at 20000 ms. The test's limit
    // of 15000 ms therefore shows that the wait was broken off and not sat out.
    QTest::newRow("during the VDD wait")
        << "[board.master]\nvdd_allowed_delay_ms = 20000\nfault.wireouts_fail_at_ms = 1500\n"
        << true;
}

void TestUsbBringUp::boardLost()
{
    // A board that stops answering during its bring-up is reported lost rather than keeping
    // its thread (and the partner) waiting.
    QFETCH(QString, ini);
    QFETCH(bool, master);
    simtest::loadWorld("[board.master]\nbandwidth_mib_s = 0\n[board.slave]\nbandwidth_mib_s = 0\n"
                       + ini.toStdString());
    Board b(master);
    QElapsedTimer t;
    t.start();
    QVERIFY(!b.open());
    QVERIFY2(t.elapsed() < 15000, qPrintable(QString::number(t.elapsed())));
    // initComplete is sent even for a lost board, with the right role and zero versions, so
    // whoever waits for it gets an answer. The loss itself is reported once through
    // connectionLost, and allowVDD never follows.
    const QList<QVariant> init = b.initComplete.first();
    QCOMPARE(init.at(1).toBool(), master);
    QCOMPARE(init.at(2).toInt(), 0);
    QCOMPARE(init.at(3).toInt(), 0);
    QCOMPARE(b.connectionLost.size(), 1);
    QCOMPARE(b.allowVDD.size(), 0);
    QCOMPARE(b.ready.load(), 2); // counted, so the partner goes on
}

// A core application without a GUI is enough, and it is needed for the queued signals to be
// delivered.
QTEST_GUILESS_MAIN(TestUsbBringUp)
#include "tst_usbbringup.moc"
