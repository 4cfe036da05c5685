// The mask configurator: pixel clicks and typed numbers in the editor, mask files (what they
// mark, what is refused), the open and save dialogs, programming with its end, and on the
// simulated boards the start-up mask, the chip and channel masks and the live counts.
#include "bench.h"
#include "intensitybar.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "maskfile.h"
#include "simtest.h"
#include "stdoutcapture.h"
#include "ui_mainwindow.h"
#include "windowtest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <bitset>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

using testsupport::StdoutCapture;

namespace {

using windowtest::Client;

// The next file dialog that opens is answered with `path` (an empty path cancels it); its
// caption and filters are kept in `seen`.
struct DialogAnswer
{
    QString caption;
    QStringList filters;
    bool answered = false;
};
void answerFileDialog(const QString &path, DialogAnswer *seen)
{
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, path, seen] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            if (!dialog || !dialog->isVisible())
                continue;
            timer->stop();
            timer->deleteLater();
            seen->caption = dialog->windowTitle();
            seen->filters = dialog->nameFilters();
            seen->answered = true;
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                // Replacing a file that exists is what the user wants here.
                dialog->setOption(QFileDialog::DontConfirmOverwrite);
                // Typed as the user would (the file name line keeps its focus in a save
                // dialog, and then selectFile leaves it alone).
                auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                if (name)
                    name->setText(path);
                else
                    dialog->selectFile(path);
                static_cast<QDialog *>(dialog)->accept(); // the file dialog checks the answer
            }
            return;
        }
    });
    timer->start();
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

QList<int> maskedInEditor(const QList<float> &state)
{
    QList<int> pixels;
    for (int p = 0; p < int(state.size()); ++p)
        if (state[p] == 100.0f)
            pixels << p;
        else if (state[p] != 0.0f)
            pixels << -1000 - p; // neither masked nor clear: shows as a mismatch
    return pixels;
}

std::set<int> sorted(const QList<int> &l)
{
    return std::set<int>(l.cbegin(), l.cend());
}

std::set<int> bits(const std::bitset<320> &b)
{
    std::set<int> s;
    for (int i = 0; i < 320; ++i)
        if (b.test(size_t(i)))
            s.insert(i);
    return s;
}
std::set<int> bits(const std::bitset<256> &b)
{
    std::set<int> s;
    for (int i = 0; i < 256; ++i)
        if (b.test(size_t(i)))
            s.insert(i);
    return s;
}

std::set<int> chipMask(const std::shared_ptr<ksim::Board> &master)
{
    ksim::Bench &bench = master->bench();
    std::lock_guard lock(bench.mutex());
    return bits(bench.sensor.chipMask);
}

std::set<int> channelMask(const std::shared_ptr<ksim::Board> &board)
{
    std::lock_guard lock(board->mutex());
    return bits(board->design().channelMask);
}

const QStringList kStartButtons = {QStringLiteral("start_Counters"),
                                   QStringLiteral("start_Timers"),
                                   QStringLiteral("start_Pulse"),
                                   QStringLiteral("start_TestUSB")};

// Enabled by the window itself (a page without a system is disabled as a whole).
bool ownEnabled(const QWidget *w)
{
    return !w->testAttribute(Qt::WA_ForceDisabled);
}

bool startButtonsEnabled(MainWindow &w)
{
    for (const QString &name : kStartButtons)
        if (!ownEnabled(w.findChild<QPushButton *>(name)))
            return false;
    return true;
}

bool startButtonsDisabled(MainWindow &w)
{
    for (const QString &name : kStartButtons)
        if (ownEnabled(w.findChild<QPushButton *>(name)))
            return false;
    return true;
}

} // namespace

class TestMaskConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("KESTRIX_NONINTERACTIVE", "1");
        windowtest::installLog();
    }
    void init()
    {
        windowtest::clearLog();
        testsupport::useSettledSettings();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }

    // Without boards.
    void clicks();
    void typedNumbers_data();
    void typedNumbers();
    void maskFiles_data();
    void maskFiles();
    void refusedFiles_data();
    void refusedFiles();
    void pixelInNeitherMap();
    void programmingEnds();
    void fileDialogs();

    // With the simulated boards.
    void masksOnTheBoards();

private:
    std::unique_ptr<MainWindow> boardlessWindow()
    {
        simtest::loadWorld("[world]\nboards =\n");
        auto w = std::make_unique<MainWindow>();
        // The mask page as an initialised system has it.
        w->form()->tabWidget->setTabEnabled(7, true);
        w->form()->open_Mask->setEnabled(true);
        w->form()->reset_Mask->setEnabled(true);
        return w;
    }
    // The editor shows exactly `pixels`: on the bar, in maskState and as the text, in order.
    static bool editorShows(MainWindow &w, const QList<int> &pixels)
    {
        const QStringList lines
            = w.form()->textField_Mask->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList expected;
        for (int p : pixels)
            expected << QString::number(p);
        const bool ok = lines == expected && sorted(maskedInEditor(w.maskState)) == sorted(pixels)
                        && w.form()->pixelSelect_Mask->pixelCounts() == w.maskState;
        if (!ok)
            qWarning("editor shows \"%s\"", qPrintable(lines.join(',')));
        return ok;
    }
    QString path(const QString &name) const { return dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> dir;
};

// Clicking toggles a pixel: marked and listed, then unmarked and its line gone; an emptied text
// disables saving; the first click after a reset starts a new text.
void TestMaskConfig::clicks()
{
    auto w = boardlessWindow();
    Ui::MainWindow *f = w->form();
    f->textField_Mask->setPlainText(QStringLiteral("left from before"));
    w->update_pixel_Mask(3);
    w->update_pixel_Mask(5);
    w->update_pixel_Mask(319);
    QCOMPARE(f->textField_Mask->toPlainText(), QStringLiteral("3\n5\n319"));
    QVERIFY(f->save_Mask->isEnabled());
    w->update_pixel_Mask(3);
    QVERIFY(editorShows(*w, {5, 319}));
    // Not a pixel of the sensor: nothing happens (and nothing is indexed).
    w->update_pixel_Mask(-1);
    w->update_pixel_Mask(320);
    QVERIFY(editorShows(*w, {5, 319}));
    w->update_pixel_Mask(5);
    w->update_pixel_Mask(319);
    QVERIFY(editorShows(*w, {}));
    QVERIFY(f->textField_Mask->toPlainText().isEmpty());
    QVERIFY(!f->save_Mask->isEnabled());

    // The reset clears the editor but keeps the stored mask.
    w->update_pixel_Mask(8);
    w->maskArray = {8};
    QSignalSpy resets(w.get(), &MainWindow::startResetMask);
    f->newline_Mask->setText(QStringLiteral("12"));
    f->reset_Mask->click();
    QCOMPARE(resets.size(), 1);
    QVERIFY(editorShows(*w, {}));
    QVERIFY(f->newline_Mask->text().isEmpty());
    QCOMPARE(w->progressBar->format(), QStringLiteral("Resetting mask"));
    QVERIFY(!w->statusTimer->isActive());
    QVERIFY(startButtonsDisabled(*w));
    QCOMPARE(w->maskArray, QList<int>{8});
    f->textField_Mask->setPlainText(QStringLiteral("typed after the reset"));
    w->update_pixel_Mask(9);
    QCOMPARE(f->textField_Mask->toPlainText(), QStringLiteral("9"));
}

void TestMaskConfig::typedNumbers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("toggled"); // -1: none
    QTest::addColumn<QString>("lineAfter");

    QTest::newRow("a pixel") << "12" << 12 << "";
    QTest::newRow("with spaces") << " 7 " << 7 << "";
    QTest::newRow("last pixel") << "319" << 319 << "";
    QTest::newRow("a word is no pixel 0") << "pixel" << -1 << "Invalid pixel";
    QTest::newRow("nothing typed") << "" << -1 << "Invalid pixel";
    QTest::newRow("below the range") << "-1" << -1 << "Invalid pixel";
    QTest::newRow("above the range") << "320" << -1 << "Invalid pixel";
    QTest::newRow("too large for an int") << "99999999999" << -1 << "Invalid pixel";
    QTest::newRow("two numbers") << "3,4" << -1 << "Invalid input";
}

void TestMaskConfig::typedNumbers()
{
    QFETCH(QString, typed);
    QFETCH(int, toggled);
    QFETCH(QString, lineAfter);
    auto w = boardlessWindow();
    Ui::MainWindow *f = w->form();
    w->update_pixel_Mask(0);
    f->newline_Mask->setText(typed);
    QTest::keyClick(f->newline_Mask, Qt::Key_Return);
    QCOMPARE(f->newline_Mask->text(), lineAfter);
    QVERIFY(editorShows(*w, toggled < 0 ? QList<int>{0} : QList<int>{0, toggled}));
}

void TestMaskConfig::maskFiles_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QList<int>>("pixels");
    QTest::addColumn<QList<int>>("masterChannels");
    QTest::addColumn<QList<int>>("slaveChannels");
    QTest::addColumn<QString>("logged"); // empty: no skipped-parts block

    // Pixel 141 is master channel 2, 7 master channel 4, 5 master channel 113; 190 is slave
    // channel 0, 6 slave channel 66, 235 slave channel 124.
    QTest::newRow("final line feed") << QByteArray("141\n190\n") << QList<int>{141, 190}
                                     << QList<int>{2} << QList<int>{0} << QString();
    QTest::newRow("a pixel twice") << QByteArray("7,7") << QList<int>{7} << QList<int>{4}
                                   << QList<int>{} << "part 2 \"7\": listed before";
    QTest::newRow("words") << QByteArray("5,hot,6\ndead") << QList<int>{5, 6} << QList<int>{113}
                           << QList<int>{66} << "part 2 \"hot\": not a number";
    QTest::newRow("out of range") << QByteArray("-1\n235\n320\n100000") << QList<int>{235}
                                  << QList<int>{} << QList<int>{124}
                                  << "Mask file %1: 3 parts skipped";
    QTest::newRow("Windows line ends, UTF-8 mark")
        << QByteArray("\xEF\xBB\xBF"
                      "7\r\n190\r\n")
        << QList<int>{7, 190} << QList<int>{4} << QList<int>{0} << QString();
    QTest::newRow("many words: the first ten are named")
        << QByteArray("a,b,c,d,e,f,g,h,i,j,k,l,141") << QList<int>{141} << QList<int>{2}
        << QList<int>{} << "and 2 more";
    QTest::newRow("nothing but a line feed")
        << QByteArray("\n") << QList<int>{} << QList<int>{} << QList<int>{} << QString();
}

// A file replaces the editor's mask: it marks its pixels (none toggled), each once, in file
// order, and gives each board the channels of the pixels it serves.
void TestMaskConfig::maskFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(QList<int>, pixels);
    QFETCH(QList<int>, masterChannels);
    QFETCH(QList<int>, slaveChannels);
    QFETCH(QString, logged);
    auto w = boardlessWindow();
    w->createPixMap(1);
    QVERIFY(w->processMaskData(writeFile(path("before.txt"), "200\n141")));
    QVERIFY(editorShows(*w, {200, 141}));
    w->form()->newline_Mask->setText(QStringLiteral("typed"));

    const QString file = writeFile(path("mask.csv"), contents);
    QVERIFY(w->processMaskData(file));
    QCOMPARE(w->maskArray, pixels);
    QCOMPARE(w->maskArrayMaster, masterChannels);
    QCOMPARE(w->maskArraySlave, slaveChannels);
    QVERIFY(editorShows(*w, pixels));
    QVERIFY(w->form()->newline_Mask->text().isEmpty());
    QCOMPARE(w->form()->save_Mask->isEnabled(), !pixels.isEmpty());
    const QStringList log = w->debugModel->stringList();
    if (logged.isEmpty())
        QVERIFY2(!log.join('\n').contains(QStringLiteral("skipped")), qPrintable(log.join('\n')));
    else
        QVERIFY2(log.contains(logged.contains(QLatin1String("%1")) ? logged.arg(file) : logged),
                 qPrintable(log.join('\n')));
}

void TestMaskConfig::refusedFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("directory") << "directory";
    QTest::newRow("named pipe") << "fifo";
    QTest::newRow("device") << "device";
    QTest::newRow("above the size cap") << "large";
}

// Only regular files up to the size cap are read; anything else leaves the editor and the
// stored mask as they were (a pipe is not even opened: that would wait for a writer).
void TestMaskConfig::refusedFiles()
{
    QFETCH(QString, kind);
    auto w = boardlessWindow();
    w->createPixMap(1);
    QVERIFY(w->processMaskData(writeFile(path("before.txt"), "141")));
    QString file = path("refused");
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("refused")));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (kind == QLatin1String("device")) {
        file = QStringLiteral("/dev/zero");
    } else if (kind == QLatin1String("large")) {
        // Valid text all through, a byte too long.
        QByteArray text(maskfile::kMaxFileBytes + 1, ' ');
        text[0] = '7';
        QVERIFY(!writeFile(file, text).isEmpty());
    }
    QVERIFY(!w->processMaskData(file));
    QCOMPARE(w->maskArray, QList<int>{141});
    QCOMPARE(w->maskArrayMaster, QList<int>{2});
    QVERIFY(editorShows(*w, {141}));
    QVERIFY(w->debugModel->stringList().join('\n').contains(
        QStringLiteral("Mask file %1 not read").arg(file)));
}

// Without the maps of a known hardware version no pixel has a board channel: the pixels stay in
// the sensor's mask, and no channel (no -1) is listed for a board.
void TestMaskConfig::pixelInNeitherMap()
{
    auto w = boardlessWindow();
    w->createPixMap(0);
    QVERIFY(w->processMaskData(writeFile(path("mask.txt"), "5\n6")));
    QSignalSpy sent(w.get(), &MainWindow::startSetMask);
    w->programMask();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).at(0).value<QList<int>>(), (QList<int>{5, 6}));
    QCOMPARE(sent.at(0).at(1).value<QList<int>>(), QList<int>{});
    QCOMPARE(sent.at(0).at(2).value<QList<int>>(), QList<int>{});
}

// Programming waits for the master's report, which ends it: buttons back, the log, the client's
// reply. An empty mask, which the boards would not report, clears the boards' masks and ends at
// once.
void TestMaskConfig::programmingEnds()
{
    auto w = boardlessWindow();
    Ui::MainWindow *f = w->form();
    w->vddEnabled = true; // the supply is on: the end of a request enables the start buttons
    w->enableButtons();
    QVERIFY(startButtonsEnabled(*w));
    QSignalSpy sent(w.get(), &MainWindow::startSetMask);
    QSignalSpy resets(w.get(), &MainWindow::startResetMask);
    QSignalSpy drive(w.get(), &MainWindow::startSetDriveStrength);

    w->maskArray.clear();
    w->programMask();
    QCOMPARE(sent.size(), 0);
    QCOMPARE(resets.size(), 1);
    QVERIFY(startButtonsEnabled(*w));
    QVERIFY(w->statusTimer->isActive());
    QVERIFY(
        w->debugModel->stringList().endsWith(QStringLiteral("Pixel mask programming complete")));

    Client client;
    QVERIFY(client.open());
    w->commandClient = client.peer;
    w->clientConnected = true;
    w->strictMode = true;
    auto disconnect = qScopeGuard([&w] { w->clientConnected = false; });
    w->maskArray = {4};
    w->maskArrayMaster = {113};
    w->programMask();
    QCOMPARE(sent.size(), 1);
    QVERIFY(startButtonsDisabled(*w));
    QVERIFY(!f->save_Mask->isEnabled());
    QVERIFY(!w->statusTimer->isActive());
    drive.clear();
    w->processResultMask();
    QVERIFY(startButtonsEnabled(*w));
    QVERIFY(f->save_Mask->isEnabled());
    QVERIFY(w->statusTimer->isActive());
    QCOMPARE(drive.size(), 1);
    QCOMPARE(drive.at(0).at(0).toBool(), true);
    QTRY_COMPARE(client.received, QByteArray("Mask configuration successful.DONE"));
}

// Open and save go through their dialogs: a file opened is read and programmed; a cancelled
// open programs the stored mask; a cancelled save does nothing; a failed save says so and
// programs nothing; a saved mask reads back as the editor showed it and is programmed.
void TestMaskConfig::fileDialogs()
{
    auto w = boardlessWindow();
    Ui::MainWindow *f = w->form();
    w->createPixMap(1);
    QSignalSpy sent(w.get(), &MainWindow::startSetMask);
    QSignalSpy resets(w.get(), &MainWindow::startResetMask);
    DialogAnswer seen;

    const QString opened = writeFile(path("opened.txt"), "7\n190");
    answerFileDialog(opened, &seen);
    w->on_open_Mask_clicked();
    QVERIFY(seen.answered);
    QCOMPARE(seen.caption, QStringLiteral("Open Mask Data"));
    QCOMPARE(seen.filters, QStringList{QStringLiteral("Text Files (*.txt *.csv)")});
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).at(0).value<QList<int>>(), (QList<int>{7, 190}));
    QCOMPARE(sent.at(0).at(1).value<QList<int>>(), QList<int>{4});
    QCOMPARE(sent.at(0).at(2).value<QList<int>>(), QList<int>{0});

    seen = {};
    answerFileDialog(QString(), &seen);
    w->on_open_Mask_clicked();
    QVERIFY(seen.answered);
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.at(1).at(0).value<QList<int>>(), (QList<int>{7, 190}));

    w->update_pixel_Mask(190);
    w->update_pixel_Mask(31);
    const QString edited = f->textField_Mask->toPlainText();
    QCOMPARE(edited, QStringLiteral("7\n31"));
    // Checked once standard output is back (the test's own report goes there too).
    QString notices;
    DialogAnswer cancelled, failed;
    {
        StdoutCapture out;
        answerFileDialog(QString(), &cancelled);
        w->on_save_Mask_clicked();
        // A device that takes no file.
        answerFileDialog(QStringLiteral("/dev/full"), &failed);
        w->on_save_Mask_clicked();
        notices = out.text();
    }
    QVERIFY(cancelled.answered && failed.answered);
    QCOMPARE(cancelled.caption, QStringLiteral("Save Mask Data"));
    QCOMPARE(cancelled.filters, QStringList{QStringLiteral("Text Files (*.txt *.csv)")});
    QCOMPARE(notices.count(QStringLiteral("Notice: ")), 1);
    QVERIFY2(notices.contains(QStringLiteral("Notice: Error: Save failed.\n")),
             qPrintable(notices));
    QCOMPARE(sent.size(), 2);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(f->textField_Mask->toPlainText(), edited);

    const QString saved = path("saved.txt");
    seen = {};
    answerFileDialog(saved, &seen);
    w->on_save_Mask_clicked();
    QVERIFY(seen.answered);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("7\n31"));
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent.at(2).at(0).value<QList<int>>(), (QList<int>{7, 31}));
    QCOMPARE(sent.at(2).at(1).value<QList<int>>(), (QList<int>{4, 37}));
    QCOMPARE(sent.at(2).at(2).value<QList<int>>(), QList<int>{});
    QCOMPARE(f->textField_Mask->toPlainText(), edited);
}

// On the simulated boards: "Config_Mask.txt" in the working directory is programmed at start;
// the chip's mask is the editor's, each board masks the channels of its pixels, and masked
// pixels count nothing in the live view while the others see the light. A click and a save
// reprogram the boards; the reset clears their masks.
void TestMaskConfig::masksOnTheBoards()
{
    simtest::loadWorld("[bench]\nlight_cps = 20000\n");
    auto master = simtest::board("master");
    auto slave = simtest::board("slave");
    const QString cwd = QDir::currentPath();
    auto restore = qScopeGuard([&cwd] { QDir::setCurrent(cwd); });
    auto w = std::make_unique<MainWindow>();
    // The window works in its program's folder; the start-up mask is looked up there.
    QVERIFY(QDir::setCurrent(dir->path()));
    QVERIFY(!writeFile(path("Config_Mask.txt"), "141\n190\n7,7\nhot\n400\n4\n").isEmpty());
    Ui::MainWindow *f = w->form();
    w->resize(1600, 1000);
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    QCOMPARE(w->maskArray, (QList<int>{141, 190, 7, 4}));
    QTRY_VERIFY_WITH_TIMEOUT(
        w->debugModel->stringList().contains(QStringLiteral("Pixel mask programming complete")),
        10000);
    QTRY_VERIFY_WITH_TIMEOUT(w->vopEnabled && startButtonsEnabled(*w), 10000);
    QVERIFY(editorShows(*w, {141, 190, 7, 4}));

    const auto boardsFollowEditor = [&] {
        const std::set<int> editor = sorted(maskedInEditor(w->maskState));
        std::set<int> masterChannels, slaveChannels;
        for (int p : editor) {
            if (const qsizetype c = w->pixmapMaster.indexOf(p); c >= 0)
                masterChannels.insert(int(c));
            if (const qsizetype c = w->pixmapSlave.indexOf(p); c >= 0)
                slaveChannels.insert(int(c));
        }
        return chipMask(master) == editor && channelMask(master) == masterChannels
               && channelMask(slave) == slaveChannels;
    };
    QTRY_VERIFY_WITH_TIMEOUT(boardsFollowEditor(), 5000);
    QCOMPARE(channelMask(master), (std::set<int>{2, 4})); // pixels 141 and 7
    QCOMPARE(channelMask(slave), (std::set<int>{0, 26})); // pixels 190 and 4

    // Live results read after the programming: the masked pixels count nothing.
    const auto liveShowsMask = [&] {
        int results = 0;
        QMetaObject::Connection c
            = connect(f->liveview, &IntensityBar::pixTotal, this, [&results] { ++results; });
        const bool ok = QTest::qWaitFor([&results] { return results >= 3; }, 10000);
        disconnect(c);
        const QList<float> counts = f->liveview->pixelCounts();
        int unmaskedDark = 0;
        for (int p = 0; p < 320; ++p) {
            const bool masked = w->maskState[p] == 100.0f;
            if (masked && counts[p] != 0.0f) {
                qWarning("masked pixel %d counts %f", p, double(counts[p]));
                return false;
            }
            unmaskedDark += !masked && counts[p] <= 0.0f;
        }
        if (unmaskedDark > 0)
            qWarning("%d unmasked pixels without counts", unmaskedDark);
        return ok && unmaskedDark == 0;
    };
    QVERIFY(liveShowsMask());

    // A click on the mask bar, then saving, programs the edited mask.
    f->tabWidget->setCurrentIndex(7);
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    IntensityBar *bar = f->pixelSelect_Mask;
    QTRY_VERIFY(bar->isVisible() && bar->width() > 0);
    QTest::qWait(50); // a first paint lays out the rows that map a position to a pixel
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
    const int clicked = bar->hoveredPixel();
    QList<int> expected = {141, 190, 7, 4};
    if (expected.contains(clicked))
        expected.removeAll(clicked);
    else
        expected << clicked;
    QVERIFY2(editorShows(*w, expected), qPrintable(QString::number(clicked)));
    DialogAnswer seen;
    answerFileDialog(path("edited.txt"), &seen);
    f->save_Mask->click();
    QVERIFY(seen.answered);
    QCOMPARE(sorted(w->maskArray), sorted(expected));
    QTRY_VERIFY_WITH_TIMEOUT(boardsFollowEditor() && startButtonsEnabled(*w), 10000);
    QVERIFY(liveShowsMask());

    // The reset clears both boards' masks and the editor, not the stored mask.
    f->reset_Mask->click();
    QTRY_VERIFY_WITH_TIMEOUT(chipMask(master).empty() && channelMask(master).empty()
                                 && channelMask(slave).empty(),
                             5000);
    QVERIFY(editorShows(*w, {}));
    QCOMPARE(sorted(w->maskArray), sorted(expected));
    w.reset();
}

QTEST_MAIN(TestMaskConfig)
#include "tst_maskconfig.moc"
