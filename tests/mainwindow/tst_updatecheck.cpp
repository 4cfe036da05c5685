// The update check against a local HTTPS server: what the update document says and what the
// window makes of it (the new-version and latest-version notices, the download, the version
// members the settings keep), failed fetches, and the notice of a deprecated version after which
// the program ends.
#include "mainwindow.h"
#include "simtest.h"
#include "stdoutcapture.h"
#include "ui_mainwindow.h"
#include "updatedocument.h"
#include "webserver.h"
#include "windowtest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <unistd.h>

using testsupport::StdoutCapture;

namespace {

// The content goes in as it stands, without escaping, so a row writes its own entities, such as
// &amp; in a change log. The root name matters: the parser rows expect nothing to be read under a
// different root.
QByteArray updateInfo(const QByteArray &inner)
{
    return "<?xml version=\"1.0\"?>\n<UpdateInfo>\n" + inner + "\n</UpdateInfo>\n";
}

// Used both to publish the document on the test server and to compare the target of the request,
// so it must equal the path the window asks for.
const QByteArray kDocument = "/kx/software/Kestrix_update.xml";
// Rows append the available version to this text. After a failed fetch there is none, so the whole
// expected line is this prefix with its trailing space. The 2.0 in both prefixes ties the tests to
// the running version: a version change means new prefixes and new rows.
const QString kLatestPrefix = QStringLiteral(
    "Notice: You are currently using the latest software version. Current version: 2.0, "
    "available version: ");
const QString kNewPrefix = QStringLiteral(
    "Notice: A new software version is available. Current version: 2.0, new version: ");

// Collects the addresses the program asks the desktop to open.
class Opened : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this slot by the name given as a string, "open", with the address as
    // its argument. A rename would still compile and then fail at run time.
    void open(const QUrl &url) { urls << url; }
};

} // namespace

// The tests steer the window through environment variables, which the whole process shares. Each
// test starts a server first, then builds a window pointed at it; cleanup() puts the variables
// back.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { windowtest::clearLog(); }
    // Runs after every data row, also a failed one, so a row that swaps the certificate file,
    // empties the address or allows dialogs leaves nothing behind for the next. The address is
    // only removed here because window() sets it again.
    void cleanup()
    {
        qunsetenv("KESTRIX_WEB_BASE");
        qputenv("KESTRIX_WEB_CA", certs.caFile.toLocal8Bit());
        qputenv("KESTRIX_NONINTERACTIVE", "1");
    }

    void readsTheDocument_data();
    void readsTheDocument();
    void answers_data();
    void answers();
    void downloadDialog_data();
    void downloadDialog();
    void deprecatedVersionEndsTheProgram();

private:
    // A window without boards whose update check goes to `server`.
    std::unique_ptr<MainWindow> window(const webtest::Server &server);

    // A member, so the settings directory exists until the last test has run and is deleted with
    // the test object.
    QTemporaryDir config;
    webtest::Certificates certs;
};

void TestUpdateCheck::initTestCase()
{
    QVERIFY(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit()); // never the user's settings
    qputenv("KESTRIX_NONINTERACTIVE", "1");
    windowtest::installLog();
    // A failure here keeps Qt Test from running any of the test functions, which all count on
    // these certificates or on the settings directory above.
    QVERIFY2(certs.make(), qPrintable(certs.error));
    qputenv("KESTRIX_WEB_CA", certs.caFile.toLocal8Bit());
}

// The server must already be started, since its address includes the port. answers() changes the
// web variables after this call and expects the change to count, so the window has to read them at
// the check and not keep them from its construction.
std::unique_ptr<MainWindow> TestUpdateCheck::window(const webtest::Server &server)
{
    qputenv("KESTRIX_WEB_BASE", server.base().toUtf8());
    simtest::loadWorld("[world]\nboards =\n");
    return std::make_unique<MainWindow>();
}

void TestUpdateCheck::readsTheDocument_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("deprecated");
    QTest::addColumn<QString>("changeLog");
    QTest::addColumn<QString>("address");

    // The linux block comes first and has a windows element of its own, so taking the first
    // windows element found would give the address ending in /no. The right address has blanks
    // around it that must be trimmed.
    QTest::newRow("all elements, other platforms skipped")
        << updateInfo("<LatestBuildNo>2.1</LatestBuildNo><DeprecatedBuildNo>1.5</DeprecatedBuildNo>"
                      "<ChangeLog>Faster &amp; safer</ChangeLog><DownloadUrl><linux><windows>"
                      "https://x.invalid/no</windows></linux><windows> https://x.invalid/k.exe "
                      "</windows><mac>m</mac></DownloadUrl>")
        << "2.1"
        << "1.5"
        << "Faster & safer"
        << "https://x.invalid/k.exe";
    // Unknown elements are searched, unlike the blocks of other platforms, and line breaks around
    // a version are trimmed.
    QTest::newRow("known elements inside others")
        << updateInfo("<Release><Build><LatestBuildNo>\n  2.0.1\n</LatestBuildNo></Build>"
                      "</Release><DownloadUrl><windows>https://x.invalid/a</windows></DownloadUrl>")
        << "2.0.1"
        << ""
        << ""
        << "https://x.invalid/a";
    QTest::newRow("another root") << QByteArray(
        "<Update><LatestBuildNo>3.0</LatestBuildNo></Update>")
                                  << ""
                                  << ""
                                  << ""
                                  << "";
    QTest::newRow("nothing after the root's end")
        << QByteArray("<UpdateInfo></UpdateInfo><LatestBuildNo>3.0</LatestBuildNo>") << ""
        << ""
        << ""
        << "";
    // The version element was closed before the text broke off, so 2.2 counts; the change log was
    // not, so its "x" is dropped.
    QTest::newRow("broken off: what came before stays")
        << QByteArray("<UpdateInfo><LatestBuildNo>2.2</LatestBuildNo><ChangeLog>x") << "2.2"
        << ""
        << ""
        << "";
    QTest::newRow("not XML") << QByteArray("HTTP error page") << ""
                             << ""
                             << ""
                             << "";
    // The filler alone is as long as the limit, so with the tags around it the document exceeds it
    // whatever the limit's value. The expected result is empty throughout: even the version
    // standing before the filler is not read.
    QByteArray padded = updateInfo("<LatestBuildNo>2.1</LatestBuildNo><ChangeLog>"
                                   + QByteArray(kMaxUpdateDocumentBytes, 'x') + "</ChangeLog>");
    QTest::newRow("longer than an update document") << padded << ""
                                                    << ""
                                                    << ""
                                                    << "";
}

void TestUpdateCheck::readsTheDocument()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, latest);
    QFETCH(QString, deprecated);
    QFETCH(QString, changeLog);
    QFETCH(QString, address);
    // Versions are compared as text, which keeps 2.0 and 2.0.0 apart and turns a missing version
    // into an empty string.
    const UpdateDocument doc = parseUpdateDocument(xml);
    QCOMPARE(doc.latest.toString(), latest);
    QCOMPARE(doc.deprecated.toString(), deprecated);
    QCOMPARE(doc.changeLog, changeLog);
    QCOMPARE(doc.downloadAddress, address);
}

void TestUpdateCheck::answers_data()
{
    QTest::addColumn<QByteArray>("document"); // empty: the server has none (404)
    QTest::addColumn<bool>("manual");
    QTest::addColumn<QString>("server"); // "trusted", "untrusted", "no address"
    QTest::addColumn<QString>("notice"); // the one line written, empty for none
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("deprecated");

    const QByteArray address = "<DownloadUrl><windows>https://x.invalid/k.exe</windows>"
                               "</DownloadUrl>";
    const QString download = QStringLiteral(". Download: https://x.invalid/k.exe");
    QTest::newRow("newer version with an address")
        << updateInfo("<LatestBuildNo>2.1</LatestBuildNo>" + address) << false << "trusted"
        << kNewPrefix + "2.1" + download << "2.1"
        << "";
    QTest::newRow("newer by a third segment")
        << updateInfo("<LatestBuildNo>2.0.1</LatestBuildNo>" + address) << false << "trusted"
        << kNewPrefix + "2.0.1" + download << "2.0.1"
        << "";
    // This row and the next use the same document: with no newer version a manual check gets an
    // answer, an automatic one stays silent.
    QTest::newRow("same version, manual check")
        << updateInfo("<LatestBuildNo>2.0</LatestBuildNo>" + address) << true << "trusted"
        << kLatestPrefix + "2.0"
        << "2.0"
        << "";
    QTest::newRow("same version, automatic check")
        << updateInfo("<LatestBuildNo>2.0</LatestBuildNo>" + address) << false << "trusted"
        << ""
        << "2.0"
        << "";
    // QVersionNumber itself orders 2.0 below 2.0.0, so a plain comparison would offer this version
    // and also call the running one deprecated. Trailing zeros must not count.
    QTest::newRow("2.0.0 is not newer, deprecates nothing")
        << updateInfo("<LatestBuildNo>2.0.0</LatestBuildNo><DeprecatedBuildNo>2.0.0"
                      "</DeprecatedBuildNo>"
                      + address)
        << true << "trusted" << kLatestPrefix + "2.0.0"
        << "2.0.0"
        << "2.0.0";
    // Here and in the next two rows 2.1 is kept as the latest version, but without an https
    // address for windows it is not offered. A manual check then gets the latest-version notice,
    // an automatic one nothing.
    QTest::newRow("newer without an address element")
        << updateInfo("<LatestBuildNo>2.1</LatestBuildNo><DownloadUrl><mac>https://x.invalid/m"
                      "</mac></DownloadUrl>")
        << true << "trusted" << kLatestPrefix + "2.1"
        << "2.1"
        << "";
    QTest::newRow("newer with a plain http address")
        << updateInfo("<LatestBuildNo>2.1</LatestBuildNo><DownloadUrl><windows>"
                      "http://x.invalid/k.exe</windows></DownloadUrl>")
        << true << "trusted" << kLatestPrefix + "2.1"
        << "2.1"
        << "";
    QTest::newRow("newer with a file address")
        << updateInfo("<LatestBuildNo>2.1</LatestBuildNo><DownloadUrl><windows>"
                      "file:///tmp/k.exe</windows></DownloadUrl>")
        << false << "trusted"
        << ""
        << "2.1"
        << "";
    // 2.5 lies above the running 2.0, yet the check itself is expected to write just the offer of
    // 2.6, with no line about the deprecation.
    QTest::newRow("deprecated build")
        << updateInfo("<LatestBuildNo>2.6</LatestBuildNo><DeprecatedBuildNo>2.5"
                      "</DeprecatedBuildNo>"
                      + address)
        << false << "trusted" << kNewPrefix + "2.6" + download << "2.6"
        << "2.5";
    QTest::newRow("no document on the server, manual check")
        << QByteArray() << true << "trusted" << kLatestPrefix << ""
        << "";
    QTest::newRow("document too long")
        << updateInfo("<LatestBuildNo>2.1</LatestBuildNo>" + address + "<ChangeLog>"
                      + QByteArray(kMaxUpdateDocumentBytes, 'x') + "</ChangeLog>")
        << true << "trusted" << kLatestPrefix << ""
        << "";
    QTest::newRow("untrusted certificate")
        << updateInfo("<LatestBuildNo>2.1</LatestBuildNo>" + address) << true << "untrusted"
        << kLatestPrefix << ""
        << "";
    QTest::newRow("no web address") << updateInfo("<LatestBuildNo>2.1</LatestBuildNo>" + address)
                                    << true << "no address" << kLatestPrefix << ""
                                    << "";
}

// One check per row (the menu's when manual), answered by the server: the notice written for a
// user without a window and the versions the window keeps for the settings. Versions known
// before the check do not survive a failed one.
void TestUpdateCheck::answers()
{
    QFETCH(QByteArray, document);
    QFETCH(bool, manual);
    QFETCH(QString, server);
    QFETCH(QString, notice);
    QFETCH(QString, latest);
    QFETCH(QString, deprecated);
    // Declared before the window, so it is destroyed after it and is still there while the window
    // closes.
    webtest::Server web;
    QVERIFY(web.start(certs));
    if (!document.isEmpty())
        web.setDocument(kDocument, document);
    auto w = window(web);
    if (server == "untrusted")
        qputenv("KESTRIX_WEB_CA", certs.otherCaFile.toLocal8Bit());
    // Must follow window(), which sets this variable itself and would overwrite an earlier value.
    if (server == "no address")
        qputenv("KESTRIX_WEB_BASE", "");
    // No row's document names 9.9, so a change of this member shows that the answer was handled.
    // That works for failures too, which leave an empty version. The 1.0 below must likewise give
    // way to the row's value.
    w->latestVersion = QVersionNumber(9, 9);
    w->deprecatedBuild = QVersionNumber(1, 0);

    // Capturing starts after the window is built, so lines written while it opens are not counted.
    StdoutCapture out;
    if (manual)
        w->form()->actionCheck_updates->trigger();
    else
        w->checkUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(w->latestVersion != QVersionNumber(9, 9), 10000);
    // Leaves time for output that follows the change of the version, including a second line that
    // should not be there.
    QTest::qWait(50);
    const QStringList lines = out.lines();
    // Restored before the comparisons, so that their failure messages reach the real output.
    out.restore();

    QCOMPARE(lines, notice.isEmpty() ? QStringList() : QStringList{notice});
    QCOMPARE(w->latestVersion.toString(), latest);
    QCOMPARE(w->deprecatedBuild.toString(), deprecated);
    // Only a version above the running one makes it deprecated.
    QCOMPARE(versionAbove(w->deprecatedBuild, QVersionNumber(2, 0)), deprecated == "2.5");
    QVERIFY(!w->manualUpdateCheck);
    if (server == "trusted") {
        QCOMPARE(web.requests.size(), 1);
        QCOMPARE(web.requests.first().target, kDocument);
    } else {
        // With the wrong certificate authority the connection gets as far as one handshake and no
        // request follows; without an address there is no connection at all.
        QCOMPARE(web.requests.size(), 0);
        QCOMPARE(web.handshakes, server == "untrusted" ? 1 : 0);
    }
}

void TestUpdateCheck::downloadDialog_data()
{
    QTest::addColumn<QByteArray>("windows");
    QTest::addColumn<bool>("download"); // "Download now" rather than Cancel
    QTest::addColumn<QString>("opened");
    QTest::newRow("download now") << QByteArray("https://x.invalid/k.exe") << true
                                  << "https://x.invalid/k.exe";
    QTest::newRow("cancel") << QByteArray("https://x.invalid/k.exe") << false << "";
    // The row would accept a download, so an empty result shows that no dialog came up, not that
    // it was cancelled.
    QTest::newRow("plain http: no dialog") << QByteArray("http://x.invalid/k.exe") << true << "";
}

// With a user at the window: the dialog of a new version opens its https download address only
// when asked to; other addresses never get that far.
void TestUpdateCheck::downloadDialog()
{
    QFETCH(QByteArray, windows);
    QFETCH(bool, download);
    QFETCH(QString, opened);
    webtest::Server web;
    QVERIFY(web.start(certs));
    web.setDocument(kDocument,
                    updateInfo("<LatestBuildNo>2.1</LatestBuildNo><ChangeLog>Notes</ChangeLog>"
                               "<DownloadUrl><windows>"
                               + windows + "</windows></DownloadUrl>"));
    auto w = window(web);
    // Cleared only after the window is built; from here on the check may open a real dialog.
    // cleanup() sets it again.
    qunsetenv("KESTRIX_NONINTERACTIVE");
    Opened handler;
    // All three schemes are caught, so a wrongly opened http or file address is recorded here and
    // does not reach the real desktop.
    for (const char *scheme : {"https", "http", "file"})
        QDesktopServices::setUrlHandler(scheme, &handler, "open");
    // Declared after the handler and so run before its destruction, also when a failed comparison
    // leaves the function early. Otherwise QDesktopServices would keep a pointer to a dead object.
    const auto unset = qScopeGuard([] {
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(scheme);
    });

    QString text, informative, detailed, buttonText;
    QTimer answer;
    // A modal dialog runs its own event loop and holds up the code that opened it, so the answer
    // has to come from a timer firing inside that loop. Ticks without a message box do nothing.
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        text = box->text();
        informative = box->informativeText();
        detailed = box->detailedText();
        QAbstractButton *open = box->button(QMessageBox::Open);
        buttonText = open ? open->text() : QString();
        // Without an Open button the box is rejected as well; left open, it would block the test.
        if (open && download)
            open->click();
        else
            box->reject();
    });
    answer.start(20);
    w->checkUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(w->latestVersion == QVersionNumber(2, 1), 10000);
    QTest::qWait(100);
    answer.stop();

    if (windows.startsWith("https")) {
        QCOMPARE(text, QStringLiteral("A new software version is available."));
        QCOMPARE(informative, QStringLiteral("Current version: 2.0, new version: 2.1"));
        QCOMPARE(detailed, QStringLiteral("Notes"));
        QCOMPARE(buttonText, QStringLiteral("Download now"));
    } else {
        QCOMPARE(text, QString()); // an automatic check without an offer shows nothing
    }
    // Compares the whole list, so opening the address twice fails like not opening it.
    QCOMPARE(handler.urls, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opened)});
}

// The deprecation notice is written, the live requests stop and the program ends a second
// later. A report sent after the notice is the program's last: the one at closing is not sent
// again.
void TestUpdateCheck::deprecatedVersionEndsTheProgram()
{
    webtest::Server web;
    QVERIFY(web.start(certs));
    auto w = window(web);
    StdoutCapture out;
    QElapsedTimer t;
    // Posted to run inside exec() below, because a request to quit made before the event loop runs
    // has no effect.
    QTimer::singleShot(0, w.get(), [&] {
        t.start();
        w->processErrorDeprecated();
    });
    // A guard against hanging: if the program does not end by itself, exec() returns 2 and the
    // comparison fails.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(2); });
    QCOMPARE(QCoreApplication::exec(), 0);
    const qint64 ms = t.elapsed();
    // The lower bound sits a little under the second because Qt's default timers may fire slightly
    // early.
    QVERIFY2(ms >= 900 && ms < 5000, qPrintable(QString::number(ms)));
    const QStringList lines = out.lines();
    out.restore();
    // The port differs from run to run, so it is taken from the server's address as the part after
    // the last colon.
    QCOMPARE(lines,
             QStringList{QStringLiteral(
                             "Notice: Warning: This software is no longer supported and should no "
                             "longer be used. Please update to the latest version available "
                             "through https://127.0.0.1:%1.")
                             .arg(web.base(QString()).section(':', -1))});
    QVERIFY(w->deprecatedVersion);
    QVERIFY(windowtest::logged(QStringLiteral("Deprecated software version detected")));

    // The next report waits for its answer and ends the program; nothing is reported after it.
    QTimer::singleShot(0, w.get(), [&] { w->reportStatus(QStringLiteral("after the notice")); });
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(2); });
    QCOMPARE(QCoreApplication::exec(), 0);
    // One request in total: the notice itself sent no report, and the one just made did reach the
    // server.
    QCOMPARE(web.requests.size(), 1);
    w->reportStatus(QStringLiteral("later"));
    w.reset();
    // Gives a stray report, from the call above or from the closing window, time to arrive before
    // the count is checked again.
    QTest::qWait(200);
    QCOMPARE(web.requests.size(), 1);
}

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
