// The status reports on a local HTTPS server: what a report carries and how, at the system's
// start, on events and at closing; a closing report that gets no answer does not keep the
// program from ending; a server whose certificate is not trusted receives nothing.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "webserver.h"
#include "windowprobe.h"
#include "windowtest.h"

#include <QElapsedTimer>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using Query = QList<std::pair<QString, QString>>;

const QStringList kKeys{"system", "serial", "software", "firmware", "hardware", "event"};

QStringList keys(const webtest::Request &r)
{
    QStringList k;
    for (const auto &item : r.query())
        k << item.first;
    return k;
}

QString value(const webtest::Request &r, const QString &key)
{
    for (const auto &item : r.query())
        if (item.first == key)
            return item.second;
    return {};
}

// The latest request whose event contains `text`; null when none has come.
const webtest::Request *withEvent(const webtest::Server &server, const QString &text)
{
    for (auto r = server.requests.crbegin(); r != server.requests.crend(); ++r)
        if (value(*r, QStringLiteral("event")).contains(text))
            return &*r;
    return nullptr;
}

} // namespace

class TestStatusReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init()
    {
        windowtest::clearLog();
        testsupport::useSettledSettings(); // no breakdown calibration runs into the closing
    }
    void cleanup()
    {
        qunsetenv("KESTRIX_WEB_BASE");
        qputenv("KESTRIX_WEB_CA", certs.caFile.toLocal8Bit());
    }

    void reportsAtStartOnEventsAndAtClose();
    void valuesAreEncodedOnTheirOwn_data();
    void valuesAreEncodedOnTheirOwn();
    void closingWithoutAnAnswer_data();
    void closingWithoutAnAnswer();

private:
    webtest::Certificates certs;
};

void TestStatusReport::initTestCase()
{
    qputenv("KESTRIX_NONINTERACTIVE", "1");
    windowtest::installLog();
    QVERIFY2(certs.make(), qPrintable(certs.error));
    qputenv("KESTRIX_WEB_CA", certs.caFile.toLocal8Bit());
}

// The boot report once both boards are up, the first temperature report and an excess-bias
// change while the system runs, and the closing report, which has reached the server when the
// window is gone.
void TestStatusReport::reportsAtStartOnEventsAndAtClose()
{
    webtest::Server server;
    QVERIFY(server.start(certs));
    qputenv("KESTRIX_WEB_BASE", server.base().toUtf8());
    simtest::loadDefaultWorld();
    auto w = std::make_unique<MainWindow>();
    w->resize(1600, 1000);
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(withEvent(server, QStringLiteral("Boot, USB")), 10000);
    // The temperature report comes with the first readings.
    QTRY_VERIFY_WITH_TIMEOUT(withEvent(server, QStringLiteral(" °C / ")), 15000);
    QVERIFY(value(*withEvent(server, QStringLiteral(" °C / ")), "event").endsWith(" RHD"));
    const double vex = w->form()->set_Vex->value();
    w->form()->set_Vex->setValue(vex + 0.5);
    const QString vexText = QString::number(w->form()->set_Vex->value(), 'g') + " Vex";
    // (The power-up may set the excess bias again after this change, with a report of its own.)
    QTRY_VERIFY_WITH_TIMEOUT(withEvent(server, " / " + vexText + " / "), 10000);

    const QString system = w->masterDeviceId;
    const QString firmware = QString::number(w->fwVersion);
    const QString hardware = QString::number(w->hwVersion);
    QVERIFY(!system.isEmpty());
    w.reset();
    const webtest::Request *closing
        = withEvent(server, QStringLiteral("Close, system power down safely"));
    QVERIFY(closing);
    QCOMPARE(server.requests.last().target, closing->target);

    for (const webtest::Request &r : server.requests) {
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.path(), QByteArray("/kx/log/logging.php"));
        QCOMPARE(keys(r), kKeys);
        QCOMPARE(value(r, "system"), system);
        QCOMPARE(value(r, "serial"), QStringLiteral("2231000M01 / 2231000S01"));
        QVERIFY(r.target.contains("serial=2231000M01%20%2F%202231000S01&"));
        QCOMPARE(value(r, "software"), QStringLiteral("2"));
        QVERIFY2(value(r, "firmware") == firmware, qPrintable(value(r, "event")));
        QCOMPARE(value(r, "hardware"), hardware);
        QCOMPARE(r.headers.value("user-agent"), QSysInfo::prettyProductName().toLocal8Bit());
    }
}

void TestStatusReport::valuesAreEncodedOnTheirOwn_data()
{
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("event");
    QTest::newRow("query characters") << "SYS&event=forged"
                                      << "a&b=c#d+e?f;g";
    QTest::newRow("non-ASCII and blanks") << "L2 Lumetra"
                                          << "23.5 °C / 41 RHD";
    QTest::newRow("percent signs") << "100%"
                                   << "50 % %20 %zz";
    QTest::newRow("empty values") << ""
                                  << "";
}

// Whatever a value holds, the server reads back exactly the six values in their order.
void TestStatusReport::valuesAreEncodedOnTheirOwn()
{
    QFETCH(QString, system);
    QFETCH(QString, event);
    webtest::Server server;
    QVERIFY(server.start(certs));
    qputenv("KESTRIX_WEB_BASE", server.base(QStringLiteral("/")).toUtf8());
    simtest::loadWorld("[world]\nboards =\n");
    auto w = std::make_unique<MainWindow>();
    w->processReportStatus(system, "A / B", "2", "7", "1", event);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 10000);
    const webtest::Request &r = server.requests.first();
    QCOMPARE(r.path(), QByteArray("/log/logging.php"));
    const Query expected{{"system", system},
                         {"serial", "A / B"},
                         {"software", "2"},
                         {"firmware", "7"},
                         {"hardware", "1"},
                         {"event", event}};
    QCOMPARE(r.query(), expected);
    QTRY_VERIFY_WITH_TIMEOUT(windowtest::logged(QStringLiteral("Status report result:")), 10000);
}

void TestStatusReport::closingWithoutAnAnswer_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("maxMs");
    // The wait is bounded at 5 s; the rest is the shutdown of the boards (slower in the
    // sanitizer builds).
    QTest::newRow("server never answers") << "silent" << 12000;
    QTest::newRow("nobody listens") << "none" << 7000;
    QTest::newRow("untrusted certificate") << "untrusted" << 7000;
}

// The closing report of a running system gets no answer: the window still goes within seconds.
// An untrusted server sees the TLS handshakes but not a single request.
void TestStatusReport::closingWithoutAnAnswer()
{
    QFETCH(QString, server);
    QFETCH(int, maxMs);
    webtest::Server web(server == "silent" ? webtest::Server::Mode::Silent
                                           : webtest::Server::Mode::Answer);
    QVERIFY(web.start(certs));
    QString base = web.base();
    if (server == "none") {
        QTcpServer closed; // a port that was free a moment ago
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base = QStringLiteral("https://127.0.0.1:%1/kx").arg(closed.serverPort());
    }
    if (server == "untrusted")
        qputenv("KESTRIX_WEB_CA", certs.otherCaFile.toLocal8Bit());
    qputenv("KESTRIX_WEB_BASE", base.toUtf8());
    simtest::loadDefaultWorld();
    auto w = std::make_unique<MainWindow>();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(
        windowtest::logged(QStringLiteral("Status report result:")) || server == "silent", 10000);

    // A report while the system runs does not wait for its answer.
    QElapsedTimer t;
    t.start();
    w->reportStatus(QStringLiteral("probe"));
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));

    t.restart();
    w.reset();
    const qint64 ms = t.elapsed();
    QVERIFY2(ms < maxMs, qPrintable(QString::number(ms)));
    if (server == "silent") {
        QVERIFY(withEvent(web, QStringLiteral("probe")));
        QVERIFY(withEvent(web, QStringLiteral("Close, system power down safely")));
        QVERIFY(windowtest::logged(QStringLiteral("Status report unanswered after 5000 ms")));
    }
    if (server == "untrusted") {
        QVERIFY(web.handshakes >= 1);
        QCOMPARE(web.requests.size(), 0);
    }
}

QTEST_MAIN(TestStatusReport)
#include "tst_statusreport.moc"
