// The computations of the temperature supervision and the laser clock: dew point, tolerated
// humidity and its levels, and the laser-clock mode for a laser frequency.
#include "supervision.h"

#include <QTest>

#include <cmath>

using supervision::HumidityLevel;

// Checks the plain functions behind the window's displays and laser clock with numbers alone, so
// limits and rounding can be tested without a window or boards.
class TestSupervisionMath : public QObject
{
    Q_OBJECT

private slots:
    void humidity_data();
    void humidity();
    void laserClock_data();
    void laserClock();
};

void TestSupervisionMath::humidity_data()
{
    QTest::addColumn<double>("temperature");
    QTest::addColumn<double>("rh");
    QTest::addColumn<bool>("peltier");
    QTest::addColumn<double>("dewPoint"); // NaN: none
    QTest::addColumn<double>("sensor");
    QTest::addColumn<double>("tolerated");
    QTest::addColumn<int>("level");

    const double none = std::nan("");
    // With the cooling on, the sensor is taken to be 15 degrees below the reading, so 25 °C gives
    // 10 °C. With it off the value is 8.5 °C, and the colder sensor tolerates less humidity, 35.07
    // % instead of 38.80 %.
    QTest::newRow("25 C 40 %, cooling on: above the tolerated")
        << 25.0 << 40.0 << true << 10.46 << 10.0 << 38.80 << int(HumidityLevel::Exceeded);
    QTest::newRow("25 C 40 %, cooling off")
        << 25.0 << 40.0 << false << 10.46 << 8.5 << 35.07 << int(HumidityLevel::Exceeded);
    QTest::newRow("36 %, cooling on: approaching")
        << 25.0 << 36.0 << true << 8.89 << 10.0 << 38.80 << int(HumidityLevel::Approaching);
    // 90 % of 38.80 is 34.92, so 34.9 is the last tenth that still counts as safe.
    QTest::newRow("34.9 %: just below 90 % of the tolerated")
        << 25.0 << 34.9 << true << 8.43 << 10.0 << 38.80 << int(HumidityLevel::Safe);
    QTest::newRow("dry air") << 24.0 << 30.0 << true << 5.35 << 9.0 << 38.51
                             << int(HumidityLevel::Safe);
    // Sensor temperature and tolerated humidity are still expected here, since they do not depend
    // on the measured humidity.
    QTest::newRow("no humidity: no dew point")
        << 25.0 << 0.0 << true << none << 10.0 << 38.80 << int(HumidityLevel::Safe);
    QTest::newRow("negative humidity: no dew point")
        << 25.0 << -3.0 << false << none << 8.5 << 35.07 << int(HumidityLevel::Safe);
}

void TestSupervisionMath::humidity()
{
    QFETCH(double, temperature);
    QFETCH(double, rh);
    QFETCH(bool, peltier);
    QFETCH(double, dewPoint);
    QFETCH(double, sensor);
    QFETCH(double, tolerated);
    QFETCH(int, level);

    const double td = supervision::dewPoint(temperature, rh);
    // NaN needs its own branch, because any difference with it is NaN and fails the tolerance
    // check. For the same reason an unexpected NaN fails in the other branch.
    if (std::isnan(dewPoint))
        QVERIFY(std::isnan(td));
    else
        QVERIFY2(std::abs(td - dewPoint) < 0.01, qPrintable(QString::number(td)));
    QCOMPARE(supervision::sensorTemperature(temperature, peltier), sensor);
    const double h = supervision::toleratedHumidity(temperature, peltier);
    QVERIFY2(std::abs(h - tolerated) < 0.01, qPrintable(QString::number(h)));
    QCOMPARE(int(supervision::humidityLevel(rh, h)), level);
    // The tolerated humidity is the one whose dew point is the sensor's temperature.
    QVERIFY(std::abs(supervision::dewPoint(temperature, h) - sensor) < 1e-9);
}

void TestSupervisionMath::laserClock_data()
{
    QTest::addColumn<double>("frequency");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("multiplier");
    QTest::addColumn<int>("sent");
    QTest::addColumn<double>("stepPs");
    QTest::addColumn<int>("widthLimit");

    // The width limit follows from the multiplier: half of it less 1 in mode 1 (24 gives 11), less
    // 1 in mode 0 (50 gives 49) and less 5 in mode 2 (400 gives 395).
    QTest::newRow("40 MHz") << 40e6 << true << 1 << 24 << 24 << 18.6 << 11;
    QTest::newRow("81.4 MHz") << 81.4e6 << true << 1 << 12 << 12 << 18.3 << 5;
    // 18 MHz itself still belongs to mode 1; the next row lies just under the limit and gets mode
    // 0.
    QTest::newRow("18 MHz: mode 1") << 18e6 << true << 1 << 54 << 54 << 18.4 << 26;
    QTest::newRow("just below 18 MHz: mode 0") << 17.99e6 << true << 0 << 26 << 26 << 19.1 << 25;
    QTest::newRow("10 MHz") << 10e6 << true << 0 << 50 << 50 << 17.9 << 49;
    QTest::newRow("9.6 MHz: mode 0") << 9.6e6 << true << 0 << 52 << 52 << 17.9 << 51;
    QTest::newRow("1 MHz") << 1e6 << true << 2 << 400 << 0 << 1250.0 << 395;
    // The multiplier less 5 would be 79995, so the cap of 65536 applies. The multiplier itself is
    // not capped, and in mode 2 a 0 is sent in its place.
    QTest::newRow("5 kHz: width limit capped")
        << 5000.0 << true << 2 << 80000 << 0 << 1250.0 << 65536;
    QTest::newRow("1 kHz: no laser clock") << 1000.0 << false << 0 << 0 << 0 << 0.0 << 0;
    QTest::newRow("82 MHz: no laser clock") << 82e6 << false << 0 << 0 << 0 << 0.0 << 0;
    QTest::newRow("0 Hz") << 0.0 << false << 0 << 0 << 0 << 0.0 << 0;
    QTest::newRow("0.5 Hz") << 0.5 << false << 0 << 0 << 0 << 0.0 << 0;
    QTest::newRow("not a number") << std::nan("") << false << 0 << 0 << 0 << 0.0 << 0;
}

void TestSupervisionMath::laserClock()
{
    QFETCH(double, frequency);
    QFETCH(bool, active);
    QFETCH(int, mode);
    QFETCH(int, multiplier);
    QFETCH(int, sent);
    QFETCH(double, stepPs);
    QFETCH(int, widthLimit);

    const supervision::LaserClock clock = supervision::laserClockFor(frequency);
    QCOMPARE(clock.active, active);
    // Without a laser clock the remaining fields are not checked; the zeros in those rows only
    // fill the columns.
    if (!active)
        return;
    QCOMPARE(clock.mode, mode);
    QCOMPARE(clock.multiplier, multiplier);
    QCOMPARE(clock.sentMultiplier, sent);
    // Seconds to picoseconds, rounded to one decimal as in the table.
    QCOMPARE(std::round(clock.stepTime * 1e13) / 10, stepPs);
    QCOMPARE(clock.widthLimit, widthLimit);
}

// No application object is created, as the functions under test need neither widgets nor an event
// loop.
QTEST_APPLESS_MAIN(TestSupervisionMath)
#include "tst_supervisionmath.moc"
