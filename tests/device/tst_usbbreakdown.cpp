// Breakdown-voltage calibration of the master against the simulated sensor: it finds the
// sensor's breakdown, and each way it fails is reached by a bench setting.
// The calibration's own settling times make each run take seconds: built twice, once with the
// short searches and once (KESTRIX_BREAKDOWN_LIMIT) with the two long ones, so both run at once.
#include "usbtest.h"

#include <QtTest>

#include <cmath>
#include <memory>

using usbtest::Board;

namespace {

struct Outcome
{
    double volts = 0;
    int code = 99;
};

Outcome calibrate(const std::string &ini)
{
    // The calibration's wire writes are read back from its start, seconds of operations.
    simtest::loadWorld("[world]\ncommand_log_entries = 1000000\n" + ini);
    Board b(true);
    if (!b.open())
        return {};
    b.usb->setVDDEnable(true);
    {
        ksim::Bench &bench = simtest::board("master")->bench();
        std::lock_guard lock(bench.mutex());
        bench.sensor.vdd[1] = true; // the slave's half of the sensor
    }
    b.usb->setVOPEnable(true);
    QSignalSpy result(b.usb.get(), &USB::resultCalibrateBreakdown);
    const size_t mark = usbtest::logMark("master");
    b.usb->calibrateBreakdown();
    if (result.size() != 1)
        return {};
    // Calibration mode is switched on for the run and off at its end.
    const auto writes = usbtest::writesSince("master", mark);
    QList<quint32> mode;
    for (const auto &w : writes) {
        if (w.first == 0x04 && (w.second >> 28) == 0xC)
            mode.append(w.second);
    }
    if (mode != QList<quint32>{0xC0000001, 0xC0000000})
        return {};
    return {result.at(0).at(0).toDouble(), result.at(0).at(1).toInt()};
}

} // namespace

class TestUsbBreakdown : public QObject
{
    Q_OBJECT

private slots:
    void findsTheBreakdown_data();
    void findsTheBreakdown();
    void failures_data();
    void failures();
};

void TestUsbBreakdown::findsTheBreakdown_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<double>("breakdown"); // the sensor's threshold in actual VOP volts
#ifndef KESTRIX_BREAKDOWN_LIMIT
    // Thresholds of 22.38 V: the rise stops at 22.5 V and the fall at the first dark step.
    QTest::newRow("near 22 V") << "[bench]\nbreakdown_v = 22.38\nbreakdown_sigma_v = 0.01\n"
                               << 22.38;
#else
    // The default sensor (thresholds spread around 25.5 V): rises for about 20 s.
    QTest::newRow("default sensor") << "" << 25.5;
#endif
}

void TestUsbBreakdown::findsTheBreakdown()
{
    QFETCH(QString, ini);
    QFETCH(double, breakdown);
    // The calibration reports the breakdown 1.7 V below the edge it finds in VOP terms.
    usbtest::MessageLog messages;
    const Outcome r = calibrate(ini.toStdString());
    QCOMPARE(r.code, 0);
    QVERIFY2(std::abs(r.volts - (breakdown - 1.7)) <= 0.1 + 1e-9,
             qPrintable(QString::number(r.volts)));
    const QString volts = QString::number(r.volts);
    QVERIFY(messages.contains(QStringLiteral("Calibrate breakdown finished true \"Calibrate "
                                             "breakdown %1 V\" %1")
                                  .arg(volts)));
}

void TestUsbBreakdown::failures_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("code");
#ifndef KESTRIX_BREAKDOWN_LIMIT
    QTest::newRow("no data") << "[board.master]\nfault.counting_read_fail_count = 1\n" << -1;
    QTest::newRow("counts below 22 V") << "[bench]\nbreakdown_v = 21.5\n" << -2;
#else
    // Rises through every step up to 29 V (about 25 s).
    QTest::newRow("dark above 28.5 V") << "[bench]\nbreakdown_v = 30\n" << -3;
#endif
}

void TestUsbBreakdown::failures()
{
    QFETCH(QString, ini);
    QFETCH(int, code);
    const Outcome r = calibrate(ini.toStdString());
    QCOMPARE(r.code, code);
    QCOMPARE(r.volts, 21.0);
}

QTEST_GUILESS_MAIN(TestUsbBreakdown)
#include "tst_usbbreakdown.moc"
