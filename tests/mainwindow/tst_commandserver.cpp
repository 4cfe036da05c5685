// The command server of the window with the simulated boards: listening on the local host,
// accepting clients, the replies, the framing of the input in loose and strict mode and the
// limits that keep a client from exhausting memory.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "usbtdchandler.h"
#include "windowprobe.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QByteArray kGreeting = "Kestrix command server";

// Reads from `s` until `count` bytes have arrived or `ms` pass. Client and server share this
// thread, so the wait runs the event loop.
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

} // namespace

class TestCommandServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { testsupport::useSettledSettings(); }
    void cleanup();

    void listensOnTheLocalHostOnly();
    void clientSession();
    void newestClientIsServed();
    void framing_data();
    void framing();
    void overlongInput_data() { framing_data(); }
    void overlongInput();
    void streamBackPressure();
    void busyPortGivesWayToALowerOne();
    void reopensAfterRediscovery();

private:
    // Connects a client and reads its greeting.
    std::unique_ptr<QTcpSocket> connectClient();
    QByteArray pending() const { return w->commandLines.pending(); }
    QString serverLabel() const { return w->form()->label_Server->text(); }

    std::unique_ptr<MainWindow> w;
    int port = 0;
};

void TestCommandServer::initTestCase()
{
    simtest::loadDefaultWorld();
    testsupport::useSettledSettings(); // no breakdown calibration due at the first live result
    w = std::make_unique<MainWindow>();
    // As the program entry does; port 0 lets the system choose a free port.
    w->serverPort = 0;
    QVERIFY(w->systemAvailable);
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    QVERIFY(w->commandServer->isListening());
    port = w->serverPort;
    QVERIFY(port > 0);
}

void TestCommandServer::cleanupTestCase()
{
    w.reset();
}

void TestCommandServer::cleanup()
{
    // Every test leaves without a client; the next one starts from the ready state.
    if (w->clientConnected)
        w->serverDisconnect();
    w->strictMode = false;
}

std::unique_ptr<QTcpSocket> TestCommandServer::connectClient()
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!s->waitForConnected(5000))
        return nullptr;
    if (readBytes(*s, kGreeting.size()) != kGreeting)
        return nullptr;
    return s;
}

void TestCommandServer::listensOnTheLocalHostOnly()
{
    QCOMPARE(w->commandServer->serverAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(int(w->commandServer->serverPort()), port);
    // A port from the command line is shown as such.
    QVERIFY(!w->form()->port_ServerExt->isHidden());
    QCOMPARE(w->form()->port_ServerExt->text(), QString::number(port));
    QCOMPARE(serverLabel(), QStringLiteral("Server ready:\n LocalHost::"));
    QVERIFY(!w->clientConnected);
}

// Connect, replies of both kinds, leaving; a reply made while nobody is connected is lost and
// does not reach the next client.
void TestCommandServer::clientSession()
{
    auto a = connectClient();
    QVERIFY(a);
    QTRY_VERIFY(w->clientConnected);
    QCOMPARE(serverLabel(), QStringLiteral("Server connected:\n Remote operation"));

    w->processResultServerBin("Fans are enabled.");
    w->processResultServerBin("DONE");
    QCOMPARE(readBytes(*a, 21), QByteArray("Fans are enabled.DONE"));
    w->processResultServer({QStringLiteral("Master: 2231000M01"), QStringLiteral("DDR3: 1")});
    QCOMPARE(readBytes(*a, 26), QByteArray("Master: 2231000M01\nDDR3: 1"));

    a->disconnectFromHost();
    QTRY_VERIFY(!w->clientConnected);
    QCOMPARE(serverLabel(), QStringLiteral("Server ready:\n LocalHost::"));
    w->processResultServerBin("lost");
    w->processResultServer({QStringLiteral("lost too")});

    auto b = connectClient();
    QVERIFY(b);
    QTRY_VERIFY(w->clientConnected);
    w->processResultServerBin("X");
    QCOMPARE(readBytes(*b, 100, 300), QByteArray("X"));
}

// A second client gets the greeting and from then on every reply; the first is closed, and its
// leaving does not end the second one's session.
void TestCommandServer::newestClientIsServed()
{
    auto first = connectClient();
    QVERIFY(first);
    QTRY_VERIFY(w->clientConnected);
    auto second = connectClient();
    QVERIFY(second);
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(w->clientConnected);
    QCOMPARE(serverLabel(), QStringLiteral("Server connected:\n Remote operation"));

    w->processResultServerBin("for the second");
    QCOMPARE(readBytes(*second, 14), QByteArray("for the second"));
    QVERIFY(first->readAll().isEmpty());

    // The first one's input is no longer read.
    first->write("R\nV");
    QTest::qWait(100);
    QVERIFY(pending().isEmpty());
    second->write("R\nQ");
    QTRY_COMPARE(pending(), QByteArray("Q"));
    QVERIFY(w->clientConnected);

    // A part line of an earlier client does not join the next client's first line.
    second.reset();
    QTRY_VERIFY(!w->clientConnected);
    auto third = connectClient();
    QVERIFY(third);
    QTRY_VERIFY(w->clientConnected);
    QVERIFY(pending().isEmpty());
}

void TestCommandServer::framing_data()
{
    QTest::addColumn<bool>("strict");
    QTest::newRow("loose") << false;
    QTest::newRow("strict") << true;
}

// What the window keeps after each read shows how it cut the input (the lines themselves go to
// the command set, which answers nothing yet).
void TestCommandServer::framing()
{
    QFETCH(bool, strict);
    w->strictMode = strict;
    auto c = connectClient();
    QVERIFY(c);
    QTRY_VERIFY(w->clientConnected);

    c->write("R\nV");
    QTRY_COMPARE(pending(), QByteArray("V"));
    // Without a line end: in loose mode the bytes go out at once, in strict mode they wait.
    c->write("QUIT");
    if (strict) {
        QTRY_COMPARE(pending(), QByteArray("VQUIT"));
        c->write("\n");
    }
    QTRY_VERIFY(pending().isEmpty());
    QVERIFY(w->clientConnected);
}

// Input without a line end cannot make the window keep more than the longest line, in either
// mode; the line is dropped and the following lines are read as before.
void TestCommandServer::overlongInput()
{
    QFETCH(bool, strict);
    w->strictMode = strict;
    auto c = connectClient();
    QVERIFY(c);
    QTRY_VERIFY(w->clientConnected);

    const QByteArray chunk(1 << 20, 'x');
    for (int i = 0; i < 8; ++i)
        c->write(chunk);
    QTRY_VERIFY_WITH_TIMEOUT(c->bytesToWrite() == 0, 20000);
    QTest::qWait(200);
    QVERIFY(pending().size() <= MainWindow::kMaxCommandLength);

    c->write("xx\nR\nV");
    QTRY_COMPARE(pending(), QByteArray("V"));
    QVERIFY(w->clientConnected);
    QCOMPARE(c->state(), QAbstractSocket::ConnectedState);
}

// Before each block of a stream the timestamp handlers learn how much still waits to be sent.
void TestCommandServer::streamBackPressure()
{
    auto c = connectClient();
    QVERIFY(c);
    QTRY_VERIFY(w->clientConnected);
    QVERIFY(w->tdcHandlerMaster && w->tdcHandlerSlave);

    // The client reads nothing, so most of a large block stays waiting in the window's socket.
    const QByteArray block(32 << 20, 's');
    w->processResultStream(block);
    const qint64 waiting = w->commandClient->bytesToWrite();
    QVERIFY(waiting > 0);
    w->processResultStream("end");
    QCOMPARE(qint64(w->tdcHandlerMaster->pending_stream_bytes), waiting);
    QCOMPARE(qint64(w->tdcHandlerSlave->pending_stream_bytes), waiting);

    // The stream arrives whole and in order.
    QByteArray got = readBytes(*c, block.size() + 3, 20000);
    QCOMPARE(got.size(), block.size() + 3);
    QVERIFY(got.endsWith("send"));
    w->tdcHandlerMaster->pending_stream_bytes = 0;
    w->tdcHandlerSlave->pending_stream_bytes = 0;
}

// A port from the command line that is taken gives way to the next lower free one.
void TestCommandServer::busyPortGivesWayToALowerOne()
{
    QTcpServer blocker;
    QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
    const int busy = blocker.serverPort();
    w->changeServerPort(busy, false);
    QVERIFY(w->commandServer->isListening());
    QVERIFY2(w->serverPort < busy, qPrintable(QString::number(w->serverPort)));
    QCOMPARE(int(w->commandServer->serverPort()), w->serverPort);
    QCOMPARE(w->form()->port_ServerExt->text(), QString::number(w->serverPort));
    port = w->serverPort;
    auto c = connectClient();
    QVERIFY(c);
}

// A lost system closes the server; when discovery brings the system back, the new server opens
// on the port the first one used (given on the command line).
void TestCommandServer::reopensAfterRediscovery()
{
    w.reset();
    simtest::loadWorld("[board.slave]\nfault.unplug_after_configure_ms = 2500\n"
                       "fault.replug_after_ms = 300\n");
    w = std::make_unique<MainWindow>();
    w->serverPort = 0;
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    port = w->serverPort;
    auto c = connectClient();
    QVERIFY(c);
    QTRY_VERIFY(w->clientConnected);

    // What the status timer does once the system is up: the boards are polled and the
    // missing one is noticed.
    QTimer poll;
    connect(&poll, &QTimer::timeout, w.get(), [this] {
        if (!pagesEnabled(*w))
            return;
        emit w->startSetVDDEnable(true);
        emit w->startCheckStatus();
    });
    poll.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(!pagesEnabled(*w), 15000);
    QVERIFY(!w->commandServer->isListening());
    QCOMPARE(serverLabel(), QStringLiteral("Server not available"));
    // A client leaving now does not make the closed server look ready.
    c.reset();
    QTRY_VERIFY(!w->clientConnected);
    QCOMPARE(serverLabel(), QStringLiteral("Server not available"));

    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 40000);
    poll.stop();
    QVERIFY(w->commandServer->isListening());
    QCOMPARE(int(w->commandServer->serverPort()), port);
    QCOMPARE(serverLabel(), QStringLiteral("Server ready:\n LocalHost::"));
    QVERIFY(connectClient());
}

QTEST_MAIN(TestCommandServer)
#include "tst_commandserver.moc"
