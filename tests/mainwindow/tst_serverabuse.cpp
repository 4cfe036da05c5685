// The command server against hostile clients: many clients coming and going at once, one that
// never reads its replies, and lines of random bytes or of the longest length. The window goes on
// serving, what it keeps for a client stays within its limits, and input it cannot carry out
// leaves the window and the boards as they were.
#include "formstate.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "procstats.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "windowprobe.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLineEdit>
#include <QMap>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

namespace {

const QByteArray kGreeting = "Kestrix command server";

QByteArray readBytes(QTcpSocket &s, qsizetype count, int ms = 5000)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < count && t.elapsed() < ms) {
        if (s.bytesAvailable() == 0)
            QTest::qWait(5);
        got += s.read(count - got.size());
    }
    return got;
}

// Where each board's command log stands.
QList<size_t> logPositions()
{
    return {simtest::board("master")->log().size(), simtest::board("slave")->log().size()};
}

// Wire-in writes to the boards since `from`, other than those of the window's status polls
// (the live counts on wire-in 0x01, the sensors on 0x05): "board endpoint=value" each.
QStringList boardWrites(const QList<size_t> &from)
{
    QStringList writes;
    int i = 0;
    for (const char *name : {"master", "slave"}) {
        for (const ksim::WireWrite &ww : simtest::board(name)->log().wireWrites(from[i]))
            if (ww.endpoint != 0x01 && ww.endpoint != 0x05)
                writes << QStringLiteral("%1 0x%2=0x%3")
                              .arg(QLatin1String(name))
                              .arg(ww.endpoint, 0, 16)
                              .arg(ww.value, 0, 16);
        ++i;
    }
    return writes;
}

} // namespace

class TestServerAbuse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void manyClientsComeAndGo();
    void clientThatNeverReads();
    void hostileLines_data();
    void hostileLines();

private:
    std::unique_ptr<QTcpSocket> connectClient();
    // Sockets the window let go of are deleted once the event loop has run.
    void settle();
    // A new client is greeted and receives what the window sends it.
    void stillServes();

    std::unique_ptr<MainWindow> w;
    int port = 0;
};

void TestServerAbuse::initTestCase()
{
    simtest::loadDefaultWorld();
    testsupport::useSettledSettings();
    w = std::make_unique<MainWindow>();
    w->serverPort = 0;
    QVERIFY(w->systemAvailable);
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    port = w->serverPort;
    QVERIFY(port > 0);
    // The status polls measure the laser and the laser clock is set up for it, which moves the
    // gate width; from then on the form changes only by what it is told.
    QTRY_VERIFY_WITH_TIMEOUT(w->laserClockFrequency > 0, 10000);
    QTest::qWait(1500);
}

void TestServerAbuse::cleanupTestCase()
{
    w.reset();
}

void TestServerAbuse::cleanup()
{
    if (w->clientConnected)
        w->serverDisconnect();
    w->strictMode = false;
}

std::unique_ptr<QTcpSocket> TestServerAbuse::connectClient()
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!s->waitForConnected(5000))
        return nullptr;
    if (readBytes(*s, kGreeting.size()) != kGreeting)
        return nullptr;
    return s;
}

void TestServerAbuse::settle()
{
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void TestServerAbuse::stillServes()
{
    auto c = connectClient();
    QVERIFY(c);
    QTRY_VERIFY(w->clientConnected);
    w->processResultServerBin("still here");
    QCOMPARE(readBytes(*c, 10), QByteArray("still here"));
    c->disconnectFromHost();
    QTRY_VERIFY(!w->clientConnected);
}

// Hundreds of clients in bursts of ten, each leaving its own way (closing, resetting the
// connection, after half a line or a whole one, or not at all until the next one comes): no
// socket, open file or thread is left behind, memory stays where it was, the form and the
// boards are as they were and the window serves the next client as the first.
void TestServerAbuse::manyClientsComeAndGo()
{
    stillServes(); // what the first client makes the window allocate once
    settle();
    const auto form = windowtest::formState(*w);
    const auto logs = logPositions();
    const int files = procstats::openFiles();
    const int threads = procstats::threads();
    const qint64 rss = procstats::residentKiB();

    QRandomGenerator rng(20);
    for (int burst = 0; burst < 30; ++burst) {
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 10; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, quint16(port));
            clients.push_back(std::move(s));
        }
        for (auto &s : clients)
            QVERIFY(s->waitForConnected(5000));
        for (auto &s : clients) {
            switch (rng.bounded(5)) {
            case 0:
                s->disconnectFromHost();
                break;
            case 1:
                s->abort();
                break;
            case 2:
                s->write("STA");
                s->disconnectFromHost();
                break;
            case 3:
                s->write("NOT A COMMAND\n");
                s->flush();
                s->abort();
                break;
            default:
                break; // stays until the burst ends
            }
        }
        QTest::qWait(20);
        clients.clear();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!w->clientConnected, 10000);
    // Replaced clients are given a few seconds to take their last replies.
    QTRY_VERIFY_WITH_TIMEOUT(w->findChildren<QTcpSocket *>().isEmpty(), 15000);
    settle();
    QVERIFY(w->commandServer->isListening());
    QCOMPARE(int(w->commandServer->serverPort()), port);
    QVERIFY(w->commandLines.pending().isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(
        procstats::openFiles() <= files,
        qPrintable(
            QStringLiteral("%1 open files, %2 before").arg(procstats::openFiles()).arg(files)),
        10000);
    QCOMPARE(procstats::threads(), threads);
    const qint64 grown = procstats::residentKiB() - rss;
    if (procstats::residentMemoryMeaningful())
        QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("%1 KiB more memory").arg(grown)));
    QCOMPARE(windowtest::changes(form, windowtest::formState(*w)), QString());
    QCOMPARE(boardWrites(logs), QStringList());
    stillServes();
}

// A client that reads nothing while replies pile up: the window keeps them up to its limit and
// then closes the connection, with the memory they took given back; its input up to then is
// still read, and the next client is served.
void TestServerAbuse::clientThatNeverReads()
{
    const qint64 rss = procstats::residentKiB();
    auto c = std::make_unique<QTcpSocket>();
    c->setReadBufferSize(4096); // takes no more from the connection than this
    c->connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(c->waitForConnected(5000));
    QTRY_VERIFY(w->clientConnected);

    const QByteArray reply(8 << 20, 'r');
    qint64 sent = 0;
    while (w->clientConnected && sent <= MainWindow::kMaxUnsentToClient + reply.size()) {
        w->processResultServerBin(reply);
        sent += reply.size();
        c->write("X\nPART");
        QCoreApplication::processEvents();
    }
    QVERIFY2(!w->clientConnected, "a client that never reads was kept");
    // Everything up to the limit was kept for it, nothing beyond.
    QVERIFY(sent > MainWindow::kMaxUnsentToClient - 2 * reply.size());
    QVERIFY(sent <= MainWindow::kMaxUnsentToClient + reply.size());
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), QAbstractSocket::UnconnectedState, 10000);
    settle();
    const qint64 grown = procstats::residentKiB() - rss;
    if (procstats::residentMemoryMeaningful())
        QVERIFY2(grown < 64 * 1024, qPrintable(QStringLiteral("%1 KiB more memory").arg(grown)));
    stillServes();
}

void TestServerAbuse::hostileLines_data()
{
    QTest::addColumn<bool>("strict");
    QTest::addColumn<int>("kind");
    for (const bool strict : {false, true}) {
        const char *mode = strict ? "strict" : "loose";
        QTest::addRow("random bytes, %s", mode) << strict << 0;
        QTest::addRow("longest lines, %s", mode) << strict << 1;
    }
}

// Thousands of lines of random bytes (line feeds, carriage returns, NUL and bytes above 127
// among them) in reads of random sizes, or hundreds of lines at the longest length, one byte
// under and one over it: the client stays connected, the part line kept never exceeds the
// longest line, the window and the boards are as they were, and the lines after still arrive.
void TestServerAbuse::hostileLines()
{
    QFETCH(bool, strict);
    QFETCH(int, kind);
    w->strictMode = strict;
    auto c = connectClient();
    QVERIFY(c);
    QTRY_VERIFY(w->clientConnected);
    const auto form = windowtest::formState(*w);
    const auto logs = logPositions();
    const qint64 rss = procstats::residentKiB();
    constexpr qsizetype kLongest = MainWindow::kMaxCommandLength;

    // Without commas, no line or loose-mode piece of one can be a command that starts or sets
    // anything (those all have arguments); a piece that happens to be "R", "D" or "V" only reads.
    QRandomGenerator rng(strict ? 7 : 8);
    QByteArray input;
    if (kind == 0) {
        for (int i = 0; i < 4000; ++i) {
            QByteArray line(rng.bounded(300), '\0');
            for (char &b : line)
                b = char(rng.bounded(256));
            line.replace(',', ';'); // see below
            input += line;
            input += '\n';
        }
    } else {
        for (int i = 0; i < 120; ++i) {
            const qsizetype length = kLongest + (i % 3) - 1;
            QByteArray line(length, '\0');
            for (char &b : line)
                b = char(' ' + rng.bounded(95));
            line.replace(',', ';');
            input += line;
            input += '\n';
        }
    }
    qsizetype at = 0;
    int writes = 0;
    while (at < input.size()) {
        const qsizetype cut = std::min<qsizetype>(1 + rng.bounded(200000), input.size() - at);
        c->write(input.mid(at, cut));
        at += cut;
        if (++writes % 8 == 0) {
            QTRY_VERIFY(c->bytesToWrite() == 0);
            QVERIFY(w->commandLines.pending().size() <= kLongest);
            QVERIFY(w->clientConnected);
        }
    }
    c->write("\nAFTER");
    QTRY_COMPARE_WITH_TIMEOUT(w->commandLines.pending(), QByteArray("AFTER"), 20000);
    QVERIFY(w->clientConnected);
    QCOMPARE(c->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(windowtest::changes(form, windowtest::formState(*w)), QString());
    QCOMPARE(boardWrites(logs), QStringList());
    QCOMPARE(w->strictMode, strict);
    QVERIFY(w->commandServer->isListening());
    const qint64 grown = procstats::residentKiB() - rss;
    if (procstats::residentMemoryMeaningful())
        QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("%1 KiB more memory").arg(grown)));
    // Replies to pieces that read ("R", "D", "V") may come first; the new answer comes last.
    w->processResultServerBin("answer");
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += c->readAll()).endsWith("answer"), 10000);
}

QTEST_MAIN(TestServerAbuse)
#include "tst_serverabuse.moc"
