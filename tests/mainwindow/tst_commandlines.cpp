// Cutting a command client's byte stream into command lines, in loose and strict mode.
#include "commandlines.h"

#include <QTest>

using Chunks = QList<QByteArray>;

class TestCommandLines : public QObject
{
    Q_OBJECT

private slots:
    void framing_data();
    void framing();
    void overlongLines_data();
    void overlongLines();
    void stopAfterALine();
};

// Each row: the reads as they arrive, the mode, the lines handed out and the bytes kept after.
void TestCommandLines::framing_data()
{
    QTest::addColumn<Chunks>("reads");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<Chunks>("lines");
    QTest::addColumn<QByteArray>("pending");

    for (bool strict : {false, true}) {
        const char *mode = strict ? "strict: " : "loose: ";
        auto row = [&](const char *name) {
            return &QTest::newRow((QByteArray(mode) + name).constData());
        };
        *row("two lines in one read") << Chunks{"R\nV\n"} << strict << Chunks{"R", "V"}
                                      << QByteArray();
        *row("part line waits for its end") << Chunks{"R\nV", "\n"} << strict
                                            << Chunks{"R", "V"} << QByteArray();
        *row("part line joins the next read") << Chunks{"F,", "1\nT,h"} << strict
                                              << (strict ? Chunks{"F,1"} : Chunks{"F,", "1"})
                                              << QByteArray("T,h");
        *row("empty lines are handed out") << Chunks{"\n\n"} << strict << Chunks{"", ""}
                                           << QByteArray();
        *row("carriage return stays in the line") << Chunks{"R\r\n"} << strict
                                                  << Chunks{"R\r"} << QByteArray();
        *row("empty read") << Chunks{""} << strict << Chunks{} << QByteArray();
        *row("no line end") << Chunks{"QUIT"} << strict << (strict ? Chunks{} : Chunks{"QUIT"})
                            << (strict ? QByteArray("QUIT") : QByteArray());
        // After a line end the rest waits in both modes; in loose mode the next read without a
        // line end then goes out together with it.
        *row("kept part and a read without line end") << Chunks{"R\nV", "QUIT"} << strict
                                                      << (strict ? Chunks{"R"}
                                                                 : Chunks{"R", "VQUIT"})
                                                      << (strict ? QByteArray("VQUIT")
                                                                 : QByteArray());
        *row("bytes are not text") << Chunks{QByteArray("A\0B\n", 4)} << strict
                                   << Chunks{QByteArray("A\0B", 3)} << QByteArray();
    }
}

void TestCommandLines::framing()
{
    QFETCH(Chunks, reads);
    QFETCH(bool, strict);
    QFETCH(Chunks, lines);
    QFETCH(QByteArray, pending);

    CommandLines cl(64);
    Chunks out;
    for (const QByteArray &read : reads)
        cl.take(read, strict, [&](const QByteArray &line) {
            out << line;
            return true;
        });
    QCOMPARE(out, lines);
    QCOMPARE(cl.pending(), pending);
}

// A line longer than the limit is dropped whole, however it arrives; the lines around it are
// not touched and the kept bytes never pass the limit.
void TestCommandLines::overlongLines_data()
{
    QTest::addColumn<Chunks>("reads");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<Chunks>("lines");
    QTest::addColumn<QByteArray>("pending");

    const QByteArray limit(8, 'a');
    const QByteArray over(9, 'b');
    QTest::newRow("at the limit") << Chunks{limit + "\n"} << true << Chunks{limit}
                                  << QByteArray();
    QTest::newRow("complete line") << Chunks{"R\n" + over + "\nV\n"} << true
                                   << Chunks{"R", "V"} << QByteArray();
    QTest::newRow("strict: over several reads")
        << Chunks{"R\n" + over, over, over + "\nV\nS"} << true << Chunks{"R", "V"}
        << QByteArray("S");
    QTest::newRow("strict: grows past the limit while waiting")
        << Chunks{"abcde", "fghij", "k\nV\n"} << true << Chunks{"V"} << QByteArray();
    QTest::newRow("loose: read without line end") << Chunks{over, "V\n"} << false
                                                  << Chunks{"V"} << QByteArray();
    // In loose mode the end of a read ends the command, so the next read starts afresh.
    QTest::newRow("loose: kept part too long") << Chunks{"R\n" + over, "tail", "V\n"} << false
                                               << Chunks{"R", "V"} << QByteArray();
}

void TestCommandLines::overlongLines()
{
    QFETCH(Chunks, reads);
    QFETCH(bool, strict);
    QFETCH(Chunks, lines);
    QFETCH(QByteArray, pending);

    CommandLines cl(8);
    Chunks out;
    for (const QByteArray &read : reads) {
        cl.take(read, strict, [&](const QByteArray &line) {
            out << line;
            return true;
        });
        QVERIFY(cl.pending().size() <= 8);
    }
    QCOMPARE(out, lines);
    QCOMPARE(cl.pending(), pending);

    // A reset forgets a waiting part line and a line being skipped.
    cl.take(QByteArray(20, 'z'), true, [](const QByteArray &) { return true; });
    cl.reset();
    out.clear();
    cl.take("R\n", true, [&](const QByteArray &line) {
        out << line;
        return true;
    });
    QCOMPARE(out, Chunks{"R"});
}

void TestCommandLines::stopAfterALine()
{
    CommandLines cl(64);
    Chunks out;
    cl.take("R\nV\nS", false, [&](const QByteArray &line) {
        out << line;
        return false;
    });
    QCOMPARE(out, Chunks{"R"});
    QVERIFY(cl.pending().isEmpty());
}

QTEST_APPLESS_MAIN(TestCommandLines)
#include "tst_commandlines.moc"
