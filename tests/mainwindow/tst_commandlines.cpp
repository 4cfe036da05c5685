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
        *row("two lines in one read")
            << Chunks{"R\nV\n"} << strict << Chunks{"R", "V"} << QByteArray();
        *row("part line waits for its end")
            << Chunks{"R\nV", "\n"} << strict << Chunks{"R", "V"} << QByteArray();
        *row("part line joins the next read")
            << Chunks{"F,", "1\nT,h"} << strict << (strict ? Chunks{"F,1"} : Chunks{"F,", "1"})
            << QByteArray("T,h");
        *row("empty lines are handed out")
            << Chunks{"\n\n"} << strict << Chunks{"", ""} << QByteArray();
        *row("carriage return stays in the line")
            << Chunks{"R\r\n"} << strict << Chunks{"R\r"} << QByteArray();
        *row("empty read") << Chunks{""} << strict << Chunks{} << QByteArray();
        *row("no line end") << Chunks{"QUIT"} << strict << (strict ? Chunks{} : Chunks{"QUIT"})
                            << (strict ? QByteArray("QUIT") : QByteArray());
        // After a line end the rest waits in both modes; in loose mode the next read without a
        // line end then goes out together with it.
        *row("kept part and a read without line end")
            << Chunks{"R\nV", "QUIT"} << strict << (strict ? Chunks{"R"} : Chunks{"R", "VQUIT"})
            << (strict ? QByteArray("VQUIT") : QByteArray());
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
// not touched and the kept bytes never pass the limit. In loose mode a read without a line end
// is a command of its own, so a line counts as too long when one read of it (joined to the bytes
// kept from before) is; the rest of that line, up to its line end, is dropped with it.
void TestCommandLines::overlongLines_data()
{
    QTest::addColumn<Chunks>("reads");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<Chunks>("lines");
    QTest::addColumn<QByteArray>("pending");

    const QByteArray limit(8, 'a');
    const QByteArray over(9, 'b');
    // Each row: the reads, then the lines handed out and the bytes kept after in loose and in
    // strict mode.
    auto row = [](const char *name,
                  const Chunks &reads,
                  const Chunks &loose,
                  const QByteArray &loosePending,
                  const Chunks &strict,
                  const QByteArray &strictPending) {
        QTest::addRow("loose: %s", name) << reads << false << loose << loosePending;
        QTest::addRow("strict: %s", name) << reads << true << strict << strictPending;
    };
    row("at the limit", {limit + "\n"}, {limit}, {}, {limit}, {});
    row("complete line", {"R\n" + over + "\nV\n"}, {"R", "V"}, {}, {"R", "V"}, {});
    row("read without line end, rest in the next read", {over, "V\nS\n"}, {"S"}, {}, {"S"}, {});
    row("over several reads",
        {"R\n" + over, over, over + "\nV\nS"},
        {"R", "V"},
        "S",
        {"R", "V"},
        "S");
    row("kept part too long, reads without line end follow",
        {"R\n" + over, "tail", "V\nS\n"},
        {"R", "S"},
        {},
        {"R", "S"},
        {});
    row("kept part grows past the limit",
        {"R\nabcde", "fghij", "k\nV\n"},
        {"R", "V"},
        {},
        {"R", "V"},
        {});
    row("over-long read, then more reads without line end",
        {over, "tail", "more", "\nV\n"},
        {"V"},
        {},
        {"V"},
        {});
    // Reads within the limit are commands in loose mode, even when together they pass it.
    row("line within the limit per read",
        {"abcde", "fghij", "\nV\n"},
        {"abcde", "fghij", "", "V"},
        {},
        {"V"},
        {});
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
