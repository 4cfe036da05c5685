/*
 * Checks how a list of startup words turns into the headless, tray menu, port and strict settings.
 * The data method fills a table with one row per command line and the values expected from it, and
 * the test method runs once per row and compares all four results. The words are positional:
 * program name, mode, menu option, port and strictness. A word that is left out or not recognised
 * gives the default for its place, which is false, true, 9999 and false in that order.
 */
#include "startup.h"

#include <QTest>

class TestStartupArguments : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void TestStartupArguments::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<bool>("trayMenu");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("strict");

    const QString prog = QStringLiteral("kestrix");
    QTest::newRow("no arguments") << QStringList{prog} << false << true << 9999 << false;
    QTest::newRow("all four") << QStringList{prog, "headless", "no-options", "5000", "strict"}
                              << true << false << 5000 << true;
    QTest::newRow("GUI options loose")
        << QStringList{prog, "GUI", "options", "1234", "loose"} << false << true << 1234 << false;
    QTest::newRow("mode differs in case")
        << QStringList{prog, "gui"} << false << true << 9999 << false;
    // Matching is exact, so the capital H loses headless mode, yet the next word is still read and
    // turns the tray menu off.
    QTest::newRow("Headless in caps")
        << QStringList{prog, "Headless", "no-options"} << false << false << 9999 << false;
    QTest::newRow("Strict in caps") << QStringList{prog, "headless", "options", "9999", "Strict"}
                                    << true << true << 9999 << false;
    QTest::newRow("unknown option word")
        << QStringList{prog, "headless", "menu"} << true << true << 9999 << false;
    QTest::newRow("port not a number")
        << QStringList{prog, "GUI", "options", "abc"} << false << true << 9999 << false;
    // 99999999999 does not fit an int, whose maximum is 2147483647. The 2147483647 row further
    // down does fit and is refused only for being above 65535.
    QTest::newRow("port beyond int")
        << QStringList{prog, "GUI", "options", "99999999999"} << false << true << 9999 << false;
    QTest::newRow("port zero") << QStringList{prog, "GUI", "options", "0"} << false << true << 0
                               << false;
    // A port the system cannot listen on falls back to the default; 0 lets the system choose.
    for (const char *port : {"-5", "-1", "65536", "70000", "2147483647"})
        QTest::addRow("port %s out of range", port)
            << QStringList{prog, "GUI", "options", port} << false << true << 9999 << false;
    QTest::newRow("port 1") << QStringList{prog, "GUI", "options", "1"} << false << true << 1
                            << false;
    QTest::newRow("port 65535") << QStringList{prog, "GUI", "options", "65535"} << false << true
                                << 65535 << false;
    QTest::newRow("port in hex is not base 10")
        << QStringList{prog, "GUI", "options", "0x10"} << false << true << 9999 << false;
    QTest::newRow("extra arguments ignored")
        << QStringList{prog, "headless", "options", "80", "strict", "extra"} << true << true << 80
        << true;
}

void TestStartupArguments::parse()
{
    QFETCH(QStringList, args);
    const StartupOptions o = parseStartupArguments(args);
    QTEST(o.headless, "headless");
    QTEST(o.trayMenu, "trayMenu");
    QTEST(o.port, "port");
    QTEST(o.strict, "strict");
}

QTEST_GUILESS_MAIN(TestStartupArguments)
#include "tst_startuparguments.moc"
