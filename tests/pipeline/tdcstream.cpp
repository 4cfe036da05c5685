/*
 * Prepares a data handler and timing records for tests, and calibrates the handler from a
 * synthetic run built out of the wanted tap count of each delay line.
 */
#include "tdcstream.h"

namespace tdcstream {

std::unique_ptr<USBdatahandler> masterBoard()
{
    auto h = std::make_unique<USBdatahandler>(true);
    h->processInitComplete(true, true, 1, 0, {}, {}, true);
    return h;
}

USB::timing_config timingRecord(int tdcMode)
{
    USB::timing_config conf = records::timing(tdcMode);
    conf.tdc_enable = true;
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
    // For 150 pixels the rows are 0, 4, ... 148, then 150 and 225.
    for (int g = 0; g < n; g += 4)
        channels.push_back(g);
    channels.push_back(n);
    channels.push_back(225);
    std::vector<uint32_t> words;
    for (int ch : channels) {
        const auto other = lengthByRow.find(ch);
        const int taps = other == lengthByRow.end() ? length : other->second;
        // Codes 2 to taps + 1 are the ones wordAtTap() produces for a line of that length. Each
        // gets 60 words, 15 for each value of i & 3.
        for (int tap = 2; tap <= taps + 1; ++tap)
            for (int i = 0; i < 60; ++i)
                words.push_back(word(ch, i & 3, tap, i));
    }
    words.push_back(0xFFFFFFFFu);
    const QByteArray data = block(words);
    USB::timing_config conf = timingRecord(1);
    // A named object, so it lasts through both handler calls below.
    const testsupport::MessageLog quiet(testsupport::MessageLog::Keep::Nothing); // a line a slot
    handler.processLengthCalibrationData(data, int(data.size()), 0, conf);
    handler.processFinishLengthCalibration(conf);
    return handler.calibrationValid();
}

} // namespace tdcstream
