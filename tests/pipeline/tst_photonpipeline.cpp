// The simulator's photon model through the merger and the spectral processor: counts drawn
// from the model's dark rates calibrate the noise matrix, which flags exactly the model's hot
// pixels; a spectral run of the model's light then shows its emission lines as the strongest
// peaks at their wavelengths; gated and ungated packs give a gate ratio equal to the fraction of
// counts the model's gate lets through.
#include "bench.h"
#include "mergerrig.h"
#include "photonmodel.h"
#include "simconfig.h"
#include "spectralprocessor.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

using namespace mergerrig;

namespace {

const char *kBench = R"(
[bench]
hot_pixels = 12, 100, 201, 287
hot_cps = 25000
dark_cps = 120
light_cps = 3000
lines = 60:40000:1.2, 150:90000:1.0, 250:60000:1.3
seed = 7
)";

// Counts of one pack of `seconds` from a per-pixel rate (cps): Poisson around rate x time.
class PackSource
{
public:
    PackSource(std::function<double(int)> rate, double seconds)
        : rate_(std::move(rate))
        , seconds_(seconds)
    {}
    // The model's dark counts, with its light or in the dark.
    PackSource(const ksim::PhotonModel &model, bool light, double seconds)
        : PackSource(
            [&model, light](int pixel) {
                return model.darkRate(pixel) + (light ? model.lightRate(pixel) : 0.0);
            },
            seconds)
    {}
    int operator()(int /*pack*/, int pixel)
    {
        std::poisson_distribution<int> dist(rate_(pixel) * seconds_);
        return dist(rng_);
    }

private:
    std::function<double(int)> rate_;
    double seconds_;
    std::mt19937_64 rng_{12345};
};

} // namespace

class TestPhotonPipeline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<USB::counting_config>(); }

    void darkCalibrationThenSpectralRun()
    {
        std::string error;
        const auto config = ksim::Config::parse(kBench, &error);
        QVERIFY2(config.has_value(), error.c_str());
        const ksim::PhotonModel model(config->section("bench"));

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(tmp.path()));
        auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });

        USBdatamerger merger;
        useStandardMaps(merger);
        merger.processInitComplete(true, true, 1, 1, "SIM0001", "MV0001", true);
        QVERIFY(!merger.noise_correction);

        // Noise calibration in the dark.
        QSignalSpy calibrated(&merger, &USBdatamerger::resultCalibration);
        PackSource dark(model, false, 0.1);
        classicalRun(merger, records::noiseCalibration(), 200, std::ref(dark));
        QCOMPARE(calibrated.size(), 1);
        QVERIFY(merger.noise_correction);

        QFile file("Noisy_matrix_SIM0001.txt");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), kPixels);
        QList<int> hot;
        for (int i = 0; i < kPixels; ++i) {
            const double rate = lines[i].toDouble();
            if (rate > 10000)
                hot.append(i);
            else // the calibrated rate is within a few per cent of the model's
                QVERIFY2(std::abs(rate - model.darkRate(i)) < 0.15 * model.darkRate(i) + 5,
                         qPrintable(QString("pixel %1: %2").arg(i).arg(rate)));
        }
        const QList<int> modelHot(model.hotPixels().begin(), model.hotPixels().end());
        QCOMPARE(hot, modelHot);

        // A spectral run under light: the merger corrects the counts and hands them on.
        SpectralProcessor spectral;
        connect(&merger,
                &USBdatamerger::transferSpectralData,
                &spectral,
                &SpectralProcessor::processSpectralData);
        spectral.setActiveSpectralWavelengths(400, 720);
        spectral.clearSpectrum();
        QSignalSpy tops(&spectral, &SpectralProcessor::resultSpectrumTop);
        QSignalSpy spectrum(&spectral, &SpectralProcessor::resultSpectrum);
        QSignalSpy frames(&spectral, &SpectralProcessor::resultSpectrumFrames);

        USB::counting_config conf = records::classical(3, 100);
        conf.spectral = true;
        PackSource light(model, true, 0.1);
        classicalRun(merger, conf, 3, std::ref(light));
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.at(0).at(0).toInt(), 3);
        QVERIFY(!spectrum.isEmpty());

        // The hot pixels no longer stand out (uncorrected they would count about ten times
        // their neighbours).
        const QList<float> last = spectrum.last().at(1).value<QList<float>>();
        QCOMPARE(last.size(), kPixels);
        for (int p : modelHot) {
            const double around = 0.5 * (last[p - 1] + last[p + 1]);
            QVERIFY2(last[p] < 2 * around, qPrintable(QString("hot pixel %1").arg(p)));
        }

        // The last set of peaks: the three lines, strongest last, at 400 nm + their pixel.
        qsizetype first = tops.size() - 1;
        while (first > 0 && tops.at(first).at(0).toInt() != 0)
            --first;
        QVERIFY(tops.size() - first >= 3);
        auto top = [&](int fromLast) { return tops.at(tops.size() - 1 - fromLast); };
        QCOMPARE(top(0).at(1).toDouble(), 550.0); // 90000 cps at pixel 150
        QCOMPARE(top(1).at(1).toDouble(), 650.0); // 60000 cps at pixel 250
        QCOMPARE(top(2).at(1).toDouble(), 460.0); // 40000 cps at pixel 60
        QVERIFY(top(0).at(2).toDouble() > 8000);
    }

    void gateRatioIsTheGateDuty_data()
    {
        QTest::addColumn<double>("duty");
        QTest::newRow("10 ns of a 25 ns period") << 0.4;
        QTest::newRow("narrow gate") << 0.08;
    }

    // The gate-ratio calibration: a gated pack, then an ungated one, of the model's light and
    // dark counts through the sensor as it stands; the ratio of their totals is the fraction
    // the gate lets through.
    void gateRatioIsTheGateDuty()
    {
        QFETCH(double, duty);
        std::string error;
        const auto config = ksim::Config::parse(kBench, &error);
        QVERIFY2(config.has_value(), error.c_str());
        const ksim::PhotonModel model(config->section("bench"));
        ksim::SensorState ungated;
        ungated.vdd = {true, true};
        ungated.vopEnabled = true;
        ungated.vopCode = int((28.5 / 1.25 - 17.0) * 12.7); // about 3 V above breakdown
        ksim::SensorState gated = ungated;
        gated.gateEnabled = true;
        gated.gateLocked = true;
        gated.gateDuty = duty;
        auto sensor = [&model](const ksim::SensorState &s) {
            return [&model, s](int pixel) { return model.countRate(pixel, s, 25.0); };
        };

        USBdatamerger merger;
        useStandardMaps(merger);
        QSignalSpy ratio(&merger, &USBdatamerger::resultGateRatio);
        USB::counting_config conf = records::gateRatioStep(2, 200);
        classicalRun(merger, conf, 1, PackSource(sensor(gated), 0.2));
        conf.count_mode = 3;
        classicalRun(merger, conf, 1, PackSource(sensor(ungated), 0.2));
        QCOMPARE(ratio.size(), 1);
        const double got = ratio.at(0).at(0).toFloat();
        QVERIFY2(std::abs(got - duty) < 0.02 * duty, qPrintable(QString::number(got)));
    }
};

QTEST_GUILESS_MAIN(TestPhotonPipeline)
#include "tst_photonpipeline.moc"
