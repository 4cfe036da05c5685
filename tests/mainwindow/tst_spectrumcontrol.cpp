// The spectral view from the window against the simulated boards: a spectral measurement over a
// chosen wavelength range shows the simulated emission lines as its peaks and writes its run
// file, the live spectrum follows the light on the bench, and a start called while its button
// is disabled (no supply, another run) neither starts nor stops anything. Without boards: the
// wavelength range on the plot, the colour fill, the peak labels and the end of a run.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "qcustomplot.h"
#include "simtest.h"
#include "spectralprocessor.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"
#include "windowtest.h"
#include "world.h"

#include <QFile>
#include <QGradient>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <mutex>

namespace {

void drain(QObject *worker)
{
    QMetaObject::invokeMethod(
        worker, [] {}, Qt::BlockingQueuedConnection);
}

// Light and dark as the simulator's defaults, with the emission lines on whole pixels (a line
// between two pixels lights both alike and need not read as one peak) and no hot pixels.
const std::string kSpectralWorld
    = "[bench]\nhot_pixels =\nlines = 64:12000:1.2, 141:20000:1, 230:8000:1.5\n";

void setLightLevel(double level)
{
    ksim::Bench &bench = ksim::World::instance().bench();
    std::lock_guard lock(bench.mutex());
    bench.sensor.lightLevel = level;
}

// Largest value of the spectrum curve (0 while it has none).
double curveMaximum(QCustomPlot *plot)
{
    double best = 0;
    for (auto it = plot->graph(0)->data()->constBegin(); it != plot->graph(0)->data()->constEnd();
         ++it)
        best = std::max(best, it->value);
    return best;
}

double curveValueAt(QCustomPlot *plot, double key)
{
    auto it = plot->graph(0)->data()->findBegin(key, false);
    return it != plot->graph(0)->data()->constEnd() && it->key == key ? it->value : -1;
}

} // namespace

class TestSpectrumControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("KESTRIX_NONINTERACTIVE", "1"); }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        testsupport::useSettledSettings();
    }
    void cleanup() { window.reset(); }

    // With the simulated boards.
    void measurementShowsEmissionLines();
    void liveSpectrumFollowsLight();
    void disabledStartDoesNothing_data();
    void disabledStartDoesNothing();

    // The window alone.
    void wavelengthRange();
    void peakLabelsAndRunEnd();

private:
    // The window with both boards up and powered, results under `dir`, the noise correction on
    // (the boards' counts as they come: no matrix is loaded), the spectral tab shown over
    // 400 to 720 nm (one nm per pixel).
    bool bringUp();
    Ui::MainWindow *ui() const { return window->form(); }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QTemporaryDir> dir;
};

bool TestSpectrumControl::bringUp()
{
    simtest::loadWorld(kSpectralWorld);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.resize(1600, 1000);
    w.show();
    if (!QTest::qWaitFor([&w] { return pagesEnabled(w) && w.vopEnabled; }, 30000))
        return false;
    emit w.startSetSavePath(dir->path() + QLatin1Char('/'));
    drain(w.dataMerger);
    drain(w.spectralProcessor);
    w.dataMerger->noise_correction = true;
    ui()->tabWidget->setCurrentIndex(3);
    ui()->set_SpectrumWavelengthMin->setValue(400);
    ui()->set_SpectrumWavelengthMax->setValue(720);
    return true;
}

// ---- with the simulated boards ----

// Three frames over 400 to 720 nm: the three strongest peaks are the bench's emission lines, at
// the wavelength of their pixel and labelled 2.5 % above the curve; the run file holds the
// wavelengths and the three spectra; the slider covers the frames.
void TestSpectrumControl::measurementShowsEmissionLines()
{
    QVERIFY(bringUp());
    MainWindow &w = *window;
    ui()->box_SpectrumMeas->click();
    QVERIFY(!ui()->start_Spectrum->isHidden());
    ui()->set_SpectrumIntegrationTime->setValue(50);
    ui()->set_SpectrumFrames->setValue(3);
    ui()->box_SpectrumSave->setChecked(true);
    QList<USB::counting_config> runs;
    connect(&w,
            &MainWindow::startGetClassicalIntensityMeasurement,
            this,
            [&runs](USB::counting_config conf) { runs << conf; });

    ui()->start_Spectrum->click();
    QCOMPARE(runs.size(), 1);
    const USB::counting_config conf = runs.first();
    QVERIFY(conf.spectral && conf.save && !conf.live);
    QCOMPARE(conf.frames, 3);
    QCOMPARE(conf.integration_time, 50.0);
    QCOMPARE(conf.gate_steps, 1);
    QCOMPARE(w.progressTicksExpected, (3 * 50 - 1) / 50);
    QCOMPARE(w.progressBar->format(), QStringLiteral("Measuring"));
    for (QWidget *b : std::initializer_list<QWidget *>{
             ui()->start_Counters, ui()->start_Timers, ui()->start_Pulse, ui()->start_TestUSB})
        QVERIFY(!b->isEnabled());
    QVERIFY(ui()->start_Spectrum->isEnabled()); // the stop button now
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 20000);
    QVERIFY(ui()->start_Spectrum->icon().isNull());

    QCustomPlot *plot = ui()->plot_Spectrum;
    QCOMPARE(plot->graph(0)->dataCount(), 320);
    QCOMPARE(plot->xAxis->range().lower, 400.0);
    QCOMPARE(plot->xAxis->range().upper, 719.0);
    // Ascending by count: the weakest line first.
    std::vector<ksim::EmissionLine> lines = ksim::World::instance().bench().photons().lines();
    QCOMPARE(lines.size(), size_t(3));
    std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) {
        return a.peakCps < b.peakCps;
    });
    // The labels of the last set of peaks are filled from index 0 on.
    int strongest = -1;
    for (int i = 0; i < MainWindow::kSpectrumPeaks; ++i)
        if (w.spectrumTopLabels[i] && !w.spectrumTopLabels[i]->text().isEmpty())
            strongest = i;
    QVERIFY(strongest >= 2);
    for (int k = 0; k < 3; ++k) {
        QCPItemText *label = w.spectrumTopLabels[strongest - 2 + k];
        const double nm = 400 + lines[size_t(k)].pixel;
        QCOMPARE(label->text(), QStringLiteral("%1 nm").arg(nm));
        QCOMPARE(label->position->key(), nm);
        QCOMPARE(label->position->value(), 1.025 * curveValueAt(plot, nm));
    }
    QVERIFY(!ui()->image_Spectrum->pixmap().isNull());
    QVERIFY(!ui()->image_SpectrumPlay->isHidden());
    QCOMPARE(ui()->image_SpectrumSlider->maximum(), 2);
    QCOMPARE(ui()->image_SpectrumSlider->value(), 2);
    QCOMPARE(ui()->image_SpectrumFrame->text(), QStringLiteral("Frame 2"));

    QFile file(dir->path() + QStringLiteral("/data/spectrum/Run000.txt"));
    QTRY_VERIFY(file.exists());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList text = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
    QCOMPARE(text.size(), 5); // four lines, each ending with a newline
    QStringList wavelengths;
    for (int i = 0; i < 320; ++i)
        wavelengths << QString::number(400 + i);
    QCOMPARE(text.at(0), wavelengths.join(QLatin1Char(',')));
    for (int r = 1; r <= 3; ++r)
        QCOMPARE(text.at(r).split(QLatin1Char(',')).size(), 320);
}

// In live mode the spectrum follows the light: dark, it falls to the dark counts; brighter, it
// rises above what it was.
void TestSpectrumControl::liveSpectrumFollowsLight()
{
    QVERIFY(bringUp());
    MainWindow &w = *window;
    QVERIFY(ui()->box_SpectrumLive->isChecked());
    QVERIFY(ui()->start_Spectrum->isHidden());
    QCustomPlot *plot = ui()->plot_Spectrum;
    int spectra = 0;
    connect(
        w.spectralProcessor, &SpectralProcessor::resultSpectrum, this, [&spectra] { ++spectra; });
    auto settle = [&spectra] {
        const int now = spectra;
        return QTest::qWaitFor([&] { return spectra >= now + 3; }, 10000);
    };
    QVERIFY(settle());
    const double lit = curveMaximum(plot);
    // The strongest line (20000 cps at pixel 141) over 10 ms.
    QVERIFY2(lit > 50, qPrintable(QString::number(lit)));
    QCOMPARE(plot->xAxis->range().lower, 400.0);

    setLightLevel(0);
    QVERIFY(settle());
    QVERIFY2(curveMaximum(plot) < 0.1 * lit, qPrintable(QString::number(curveMaximum(plot))));

    setLightLevel(3);
    QVERIFY(settle());
    QVERIFY2(curveMaximum(plot) > 2 * lit, qPrintable(QString::number(curveMaximum(plot))));
    setLightLevel(1);
}

void TestSpectrumControl::disabledStartDoesNothing_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("spectralStart"); // the start called: spectral or counting
    QTest::newRow("supply off, spectral") << "vdd off" << true;
    QTest::newRow("counting run, spectral") << "counting run" << true;
    QTest::newRow("spectral run, counting") << "spectral run" << false;
}

// A start called while its button is disabled, as the command set may call it, sends nothing
// and stops nothing: the run of the other tab goes on to its end.
void TestSpectrumControl::disabledStartDoesNothing()
{
    QFETCH(QString, state);
    QFETCH(bool, spectralStart);
    QVERIFY(bringUp());
    MainWindow &w = *window;
    ui()->box_SpectrumMeas->click();
    if (state == QLatin1String("vdd off")) {
        w.on_actionDisable_VDD_triggered();
    } else if (state == QLatin1String("counting run")) {
        ui()->tabWidget->setCurrentIndex(2);
        ui()->box_CountersClassical->click();
        ui()->set_CountersIntegrationTimeClassical->setValue(10);
        ui()->set_CountersFrames->setValue(150);
        ui()->start_Counters->click();
    } else {
        ui()->set_SpectrumIntegrationTime->setValue(10);
        ui()->set_SpectrumFrames->setValue(150);
        ui()->start_Spectrum->click();
    }
    QPushButton *own = spectralStart ? ui()->start_Spectrum : ui()->start_Counters;
    QVERIFY(!own->isEnabled());
    const bool running = state != QLatin1String("vdd off");
    if (running)
        QTRY_VERIFY_WITH_TIMEOUT(w.usbMaster->countingRun && w.usbSlave->countingRun, 5000);

    QSignalSpy sent(&w, &MainWindow::startGetClassicalIntensityMeasurement);
    QSignalSpy scans(&w, &MainWindow::startGetScanningIntensityMeasurement);
    QSignalSpy cleared(&w, &MainWindow::startClearSpectrum);
    if (spectralStart)
        w.on_start_Spectrum_clicked();
    else
        w.on_start_Counters_clicked();
    QCOMPARE(sent.size(), 0);
    QCOMPARE(scans.size(), 0);
    QCOMPARE(cleared.size(), 0);
    QVERIFY(!w.spectralProcessor->spectrum_stop);
    QCOMPARE(w.usbMaster->countingRun.load(), running);
    QCOMPARE(w.usbSlave->countingRun.load(), running);
    QVERIFY(!own->isEnabled());
    if (!running)
        return;
    // The run of the other tab ends by itself, with all its frames.
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 20000);
    if (state == QLatin1String("counting run")) {
        QCOMPARE(w.countersModel->stringList().size(), 3 + 150);
    } else {
        QCOMPARE(ui()->image_SpectrumSlider->maximum(), 149);
    }
}

// ---- the window alone ----

// The plot shows the chosen range from the start and follows it; the limits keep 30 nm apart;
// the fill has the colours of the wavelengths inside the range, at their places.
void TestSpectrumControl::wavelengthRange()
{
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    w.show();
    Ui::MainWindow *f = w.form();
    QCustomPlot *plot = f->plot_Spectrum;
    f->tabWidget->setTabEnabled(3, true);
    f->tabWidget->setCurrentIndex(3);
    QCOMPARE(plot->xAxis->range().lower, 100.0);
    QCOMPARE(plot->xAxis->range().upper, 800.0);

    QSignalSpy ranges(&w, &MainWindow::startSetActiveSpectralWavelengths);
    f->set_SpectrumWavelengthMin->setValue(400);
    f->set_SpectrumWavelengthMax->setValue(700);
    QCOMPARE(ranges.size(), 2);
    QCOMPARE(ranges.last().at(0).toDouble(), 400.0);
    QCOMPARE(ranges.last().at(1).toDouble(), 700.0);
    QCOMPARE(plot->xAxis->range().lower, 400.0);
    QCOMPARE(plot->xAxis->range().upper, 700.0);
    QCOMPARE(f->set_SpectrumWavelengthMax->minimum(), 430);
    QCOMPARE(f->set_SpectrumWavelengthMin->maximum(), 670);
    const QGradientStops stops = plot->graph(0)->brush().gradient()->stops();
    QCOMPARE(stops.size(), 13);
    for (int i = 0; i < 13; ++i) {
        QVERIFY(std::abs(stops.at(i).first - i / 12.0) < 1e-9);
        QCOMPARE(stops.at(i).second, w.spectrumColors.at(2 + i)); // 400 nm is colour 2
    }

    // The upper limit cannot come closer than 30 nm to the lower one.
    f->set_SpectrumWavelengthMax->setValue(1500);
    f->set_SpectrumWavelengthMin->setValue(780);
    QCOMPARE(f->set_SpectrumWavelengthMax->minimum(), 810);
    f->set_SpectrumWavelengthMax->setValue(800);
    QCOMPARE(f->set_SpectrumWavelengthMax->value(), 810);
    QCOMPARE(f->set_SpectrumWavelengthMin->maximum(), 780);
    QCOMPARE(ranges.last().at(0).toDouble(), 780.0);
    QCOMPARE(ranges.last().at(1).toDouble(), 810.0);
    QCOMPARE(plot->xAxis->range().upper, 810.0);

    // No visible colour in the range: no stops of its own (the gradient's defaults).
    f->set_SpectrumWavelengthMin->setValue(100);
    f->set_SpectrumWavelengthMax->setValue(130);
    QCOMPARE(plot->graph(0)->brush().gradient()->stops(), QLinearGradient().stops());
}

// Peak labels: whole nanometres 2.5 % above the peak, a new set clears the surplus of the last
// one, a wavelength below 1 leaves its label. Empty results draw nothing; the end of a run of
// one frame shows no play controls; of several, the slider over them.
void TestSpectrumControl::peakLabelsAndRunEnd()
{
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    w.resize(1600, 1000);
    w.show();
    Ui::MainWindow *f = w.form();
    f->tabWidget->setTabEnabled(3, true);
    f->tabWidget->setCurrentIndex(3);

    w.processResultSpectrumTop(0, 600.2, 10);
    w.processResultSpectrumTop(1, 550.0, 20);
    w.processResultSpectrumTop(2, 532.4, 1000);
    QCOMPARE(w.spectrumTopLabels[2]->text(), QStringLiteral("532 nm"));
    QCOMPARE(w.spectrumTopLabels[2]->position->key(), 532.4);
    QCOMPARE(w.spectrumTopLabels[2]->position->value(), 1025.0);
    QCOMPARE(w.spectrumTopLabels[2]->color(), QColor(Qt::red));
    w.processResultSpectrumTop(0, 0, 0); // a flat spectrum: no peak
    QCOMPARE(w.spectrumTopLabels[0]->text(), QStringLiteral("600 nm"));
    QVERIFY(w.spectrumTopLabels[1]->text().isEmpty());
    QVERIFY(w.spectrumTopLabels[2]->text().isEmpty());
    QVERIFY(!w.spectrumTopLabels[3]);
    w.processResultSpectrumTop(5, 500, 1); // no such label
    w.processResultSpectrumTop(-1, 500, 1);

    // Empty and uneven lists: nothing out of range; the axis keeps the chosen range.
    w.processResultSpectrum({}, {}, 0, 0);
    QCOMPARE(f->plot_Spectrum->xAxis->range().lower, 100.0);
    w.processResultSpectrum({400, 401, 402}, {5, 6}, 6, 0);
    QCOMPARE(f->plot_Spectrum->graph(0)->dataCount(), 2);
    QCOMPARE(f->plot_Spectrum->xAxis->range().upper, 401.0);
    QCOMPARE(f->plot_Spectrum->yAxis->range().upper, 7.2);

    QImage spectrogram(320, 4, QImage::Format_RGB32);
    spectrogram.fill(Qt::blue);
    w.processResultSpectrumImage(spectrogram);
    QVERIFY(!f->group_SpectrumImage->isHidden());
    QVERIFY(w.spectrogramHeight > 0);

    // The run ends with the supply on (it re-enables the start buttons).
    w.vddEnabled = true;
    w.processResultSpectrumFrames(1);
    QVERIFY(f->image_SpectrumPlay->isHidden());
    QCOMPARE(f->image_SpectrumSlider->maximum(), 0);
    QCOMPARE(f->start_Spectrum->isEnabled(), true);
    QCOMPARE(f->image_SpectrumSlider->minimumHeight(), w.spectrogramHeight);
    QCOMPARE(f->image_SpectrumSlider->maximumHeight(), w.spectrogramHeight);
    w.streamMode = 1;
    w.processResultSpectrumFrames(0); // an empty run only ends it
    QCOMPARE(f->image_SpectrumSlider->maximum(), 0);
    QCOMPARE(w.streamMode, 0);
    w.processResultSpectrumFrames(4);
    QVERIFY(!f->image_SpectrumPlay->isHidden());
    QVERIFY(f->image_SpectrumText->isHidden());
    QCOMPARE(f->image_SpectrumSlider->maximum(), 3);
    QCOMPARE(f->image_SpectrumFrame->text(), QStringLiteral("Frame 3"));

    // Playing: every spectrum shown moves the slider on, after the last back to frame 0.
    QSignalSpy frames(&w, &MainWindow::startSetActiveSpectralFrame);
    f->image_SpectrumPlay->click();
    QVERIFY(w.spectrumPlaying);
    QTRY_COMPARE(f->image_SpectrumSlider->value(), 0);
    QCOMPARE(frames.last().at(0).toInt(), 0);
    w.processResultSpectrum({400, 401}, {1, 2}, 2, 0);
    QTRY_COMPARE(f->image_SpectrumSlider->value(), 1);
    f->image_SpectrumPlay->click();
    QVERIFY(!w.spectrumPlaying);
}

QTEST_MAIN(TestSpectrumControl)
#include "tst_spectrumcontrol.moc"
