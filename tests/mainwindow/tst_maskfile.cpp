// The mask text: which parts become pixels, which are skipped and why, and that the text the
// editor writes reads back as the same pixels.
#include "maskfile.h"

#include <QRandomGenerator>
#include <QTest>

#include <bitset>

using maskfile::Skip;

// Checks maskfile::parse and maskfile::pixelNumber, first against tables of fixed texts and then
// against generated ones. Each _data slot fills the rows that Qt Test feeds one at a time to the
// slot of the same name, so a new case needs only a new row. The two generated tests use no table:
// one builds valid text from known pixels, the other checks rules that must hold for arbitrary
// text. The metatype declared here lets a list of skip reasons serve as a table column.
Q_DECLARE_METATYPE(QList<Skip>)

class TestMaskFile : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void pixelNumber_data();
    void pixelNumber();
    void editorTextReadsBack();
    void randomTextGivesOnlyPixels();
};

void TestMaskFile::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("pixels");
    QTest::addColumn<QList<Skip>>("skipped");

    // The text after the last separator counts as a part even when nothing is there, hence the one
    // Empty.
    QTest::newRow("final line feed adds no pixel 0")
        << "3\n5\n"
        << QList<int>{3, 5} << QList<Skip>{Skip::Empty};
    QTest::newRow("a pixel twice is kept once")
        << "7,7" << QList<int>{7} << QList<Skip>{Skip::Repeated};
    QTest::newRow("words are no pixel 0")
        << "abc,4,x1" << QList<int>{4} << QList<Skip>{Skip::NotANumber, Skip::NotANumber};
    // 2147483648 is one more than a 32-bit int holds, yet it must be reported as out of range; the
    // 20-digit number in the next row, too big even for 64 bits, counts as no number.
    QTest::newRow("out of range, both ends kept")
        << "-1\n320\n0\n319\n2147483648" << QList<int>{0, 319}
        << QList<Skip>{Skip::OutOfRange, Skip::OutOfRange, Skip::OutOfRange};
    QTest::newRow("no decimal integer")
        << "0x10,1.5,1e2,99999999999999999999" << QList<int>{}
        << QList<Skip>{Skip::NotANumber, Skip::NotANumber, Skip::NotANumber, Skip::NotANumber};
    QTest::newRow("white space and stray carriage returns")
        << " 12 ,\t4\r\n+8\r" << QList<int>{12, 4, 8} << QList<Skip>{};
    // Five separators make six parts: 1, empty, 2, empty, 3, empty.
    QTest::newRow("commas and line feeds mixed, empty parts between")
        << "1,,2\n\n3," << QList<int>{1, 2, 3}
        << QList<Skip>{Skip::Empty, Skip::Empty, Skip::Empty};
    QTest::newRow("byte-order mark")
        << QStringLiteral("\uFEFF9\n10") << QList<int>{9, 10} << QList<Skip>{};
    QTest::newRow("empty text") << "" << QList<int>{} << QList<Skip>{Skip::Empty};
    QTest::newRow("order of the file is kept")
        << "300,2,150" << QList<int>{300, 2, 150} << QList<Skip>{};
}

void TestMaskFile::parse()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, pixels);
    QFETCH(QList<Skip>, skipped);
    const maskfile::Contents c = maskfile::parse(text);
    QCOMPARE(c.pixels, pixels);
    QList<Skip> reasons;
    // Only the reasons and their order are compared, not the rest of each skipped part.
    for (const maskfile::SkippedPart &p : c.skipped)
        reasons << p.reason;
    QCOMPARE(reasons, skipped);
}

void TestMaskFile::pixelNumber_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<int>("pixel"); // -1: none

    QTest::newRow("number") << "17" << 17;
    QTest::newRow("surrounding spaces") << "  5 " << 5;
    QTest::newRow("leading zeros") << "007" << 7;
    QTest::newRow("word") << "pixel" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("below the range") << "-1" << -1;
    QTest::newRow("above the range") << "320" << -1;
    QTest::newRow("two numbers") << "3 4" << -1;
}

void TestMaskFile::pixelNumber()
{
    QFETCH(QString, part);
    QFETCH(int, pixel);
    // Valid pixels start at 0, so -1 is free to stand for an empty result.
    QCOMPARE(maskfile::pixelNumber(part).value_or(-1), pixel);
}

// The editor writes one pixel per line, joined by line feeds: any such text is read back as the
// same pixels in the same order, without a skipped part.
void TestMaskFile::editorTextReadsBack()
{
    // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
    QRandomGenerator rng(17);
    for (int round = 0; round < 50; ++round) {
        QList<int> pixels;
        std::bitset<maskfile::kPixels> used;
        // Round 0 takes every pixel in ascending order; the later rounds take 1 to 39, as the
        // upper bound is exclusive.
        const int n = round == 0 ? maskfile::kPixels : int(rng.bounded(1, 40));
        while (pixels.size() < n) {
            const int p = round == 0 ? int(pixels.size()) : int(rng.bounded(maskfile::kPixels));
            // Pixels must be distinct, since parse would skip a second one as Repeated and the
            // lists would differ.
            if (!used.test(size_t(p))) {
                used.set(size_t(p));
                pixels << p;
            }
        }
        QStringList lines;
        for (int p : pixels)
            lines << QString::number(p);
        const QString text = lines.join(QLatin1Char('\n'));
        // The full mask is the longest text: 850 digits and 319 line feeds, 1169 bytes, which must
        // stay below the file limit.
        if (round == 0)
            QVERIFY(text.toUtf8().size() < maskfile::kMaxFileBytes);
        const maskfile::Contents c = maskfile::parse(text);
        QCOMPARE(c.pixels, pixels);
        QVERIFY(c.skipped.isEmpty());
    }
}

// Whatever the text, only pixels 0..319 come out, each once, and every part is accounted for.
void TestMaskFile::randomTextGivesOnlyPixels()
{
    QRandomGenerator rng(4711);
    const QString alphabet = QStringLiteral("0123456789,\n -+x\r\u00e9");
    for (int round = 0; round < 500; ++round) {
        QString text;
        const int length = int(rng.bounded(60));
        for (int i = 0; i < length; ++i)
            text += alphabet[int(rng.bounded(int(alphabet.size())))];
        const maskfile::Contents c = maskfile::parse(text);
        std::bitset<maskfile::kPixels> seen;
        for (int p : c.pixels) {
            // The range check comes first because bitset::test throws for an index outside the
            // set.
            QVERIFY2(p >= 0 && p < maskfile::kPixels, qPrintable(text));
            QVERIFY2(!seen.test(size_t(p)), qPrintable(text));
            seen.set(size_t(p));
        }
        // Each comma or line feed adds one part to the first, so "1,,2" has three: two pixels and
        // one skipped. Empty text still has one.
        const qsizetype parts = text.count(QLatin1Char(',')) + text.count(QLatin1Char('\n')) + 1;
        QCOMPARE(c.pixels.size() + c.skipped.size(), parts);
    }
}

QTEST_APPLESS_MAIN(TestMaskFile)
#include "tst_maskfile.moc"
