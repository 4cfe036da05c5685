#include "tdcstream.h"

#include <QMutex>
#include <QMutexLocker>

namespace tdcstream {

namespace {

QMutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type != QtDebugMsg)
        return;
    QMutexLocker lock(&g_mutex);
    g_lines.append(msg);
}

} // namespace

DebugCapture::DebugCapture()
{
    clear();
    g_previous = qInstallMessageHandler(collect);
}

DebugCapture::~DebugCapture()
{
    qInstallMessageHandler(g_previous);
}

QStringList DebugCapture::lines() const
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

QStringList DebugCapture::linesStartingWith(const QString &prefix) const
{
    QStringList out;
    for (const QString &line : lines())
        if (line.startsWith(prefix))
            out.append(line);
    return out;
}

void DebugCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
}

std::unique_ptr<USBdatahandler> masterBoard()
{
    auto h = std::make_unique<USBdatahandler>(true);
    h->processInitComplete(true, true, 1, 0, {}, {}, true);
    return h;
}

USB::timing_config timingRecord(int tdcMode)
{
    USB::timing_config conf;
    conf.tdc_enable = true;
    conf.tdc_mode = tdcMode;
    conf.sync_divider = 32;
    conf.sync_period_ps = 25000;
    conf.hist_bins = 2500;
    return conf;
}

bool calibrateUniform(USBdatahandler &handler, int length)
{
    return calibrateLengths(handler, length, {});
}

bool calibrateLengths(USBdatahandler &handler, int length, const std::map<int, int> &lengthByRow)
{
    const int n = handler.pixelCount();
    std::vector<int> channels;
    for (int g = 0; g < n; g += 4)
        channels.push_back(g);
    channels.push_back(n);
    channels.push_back(225);
    std::vector<uint32_t> words;
    for (int ch : channels) {
        const auto other = lengthByRow.find(ch);
        const int taps = other == lengthByRow.end() ? length : other->second;
        for (int tap = 2; tap <= taps + 1; ++tap)
            for (int i = 0; i < 60; ++i)
                words.push_back(word(ch, i & 3, tap, i));
    }
    words.push_back(0xFFFFFFFFu);
    const QByteArray data = block(words);
    USB::timing_config conf = timingRecord(1);
    DebugCapture quiet; // one line per slot
    handler.processLengthCalibrationData(data, int(data.size()), 0, conf);
    handler.processFinishLengthCalibration(conf);
    return handler.calibrationValid();
}

} // namespace tdcstream
