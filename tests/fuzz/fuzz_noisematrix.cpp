// The noise-matrix file as the merger loads it for the master board's serial, and the dark-count
// correction of live counting that applies it (hot pixels included), with any gate ratio and
// integration time.
#include "fuzzinput.h"
#include "usbdatamerger.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    fuzzinput::scratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using fuzzinput::edgeOr;
    FuzzedDataProvider in(data, size);
    USB::counting_config conf;
    conf.gate_ratio = edgeOr<double>(in, {1.0, 0.5, 0.0, -1.0, 1e300, NAN});
    conf.integration_time = edgeOr<double>(in, {10.0, 1000.0, 0.0, -5.0, 1e300, NAN});
    const uint8_t countFill = in.ConsumeIntegral<uint8_t>();
    const std::string content = in.ConsumeRemainingBytesAsString();
    const QString serial = QStringLiteral("FUZZ01");
    {
        QFile file(QStringLiteral("Noisy_matrix_") + serial + QStringLiteral(".txt"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(content.data(), qint64(content.size()));
    }
    USBdatamerger merger;
    QList<int> mapM(150), mapS(170);
    for (int i = 0; i < 150; ++i)
        mapM[i] = i;
    for (int i = 0; i < 170; ++i)
        mapS[i] = 150 + i;
    merger.setPixMap(mapM, mapS);
    merger.processInitComplete(true, true, 1, 21, serial, serial, true);
    merger.noise_correction = true;
    QList<int> counts(170);
    for (int i = 0; i < 170; ++i)
        counts[i] = (i * countFill) % 1000 + (i % 37 == 0 ? 100000 : 0);
    conf.master = true;
    merger.processLiveCountingData(counts.mid(0, 150), conf);
    conf.master = false;
    merger.processLiveCountingData(counts, conf);
    return 0;
}
