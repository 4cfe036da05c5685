// The simulator's configuration file: INI text of any content parsed and, when it parses, loaded
// as the simulated system (a refused value leaves the system as it was). Each board of a loaded
// system is then opened, configured and its wire-outs and sensors read, which turns the
// configured values into the words the program reads.
#include "fuzzinput.h"
#include "okfrontpanel.h"
#include "world.h"

#include <cstdio>
#include <string>

namespace {

std::string imagePath(bool master)
{
    static const std::string dir = fuzzinput::scratchDirectory().path().toStdString();
    const std::string path = dir + (master ? "/master.bit" : "/slave.bit");
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f,
                     "KESTRIX-SIM-BITSTREAM 1\nrole=%s\ndesign=spectro_top_tdc\n",
                     master ? "master" : "slave");
        std::fclose(f);
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    imagePath(true);
    imagePath(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string masterImage = imagePath(true);
    static const std::string slaveImage = imagePath(false);
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    auto cfg = ksim::Config::parse(text, &error);
    ksim::World &world = ksim::World::instance();
    if (!cfg || !world.load(*cfg, &error)) {
        fuzzinput::require(!error.empty());
        return 0;
    }
    okError_HANDLE listError = nullptr;
    okFrontPanelDevices_HANDLE devices = okFrontPanelDevices_Construct(nullptr, &listError);
    if (!devices) {
        if (listError)
            okError_Free(listError);
        return 0;
    }
    const int count = okFrontPanelDevices_GetCount(devices);
    for (int i = 0; i < count && i < 4; ++i) {
        char serial[64] = {};
        if (okFrontPanelDevices_GetSerial(devices, i, serial, sizeof serial) != ok_NoError)
            continue;
        okFrontPanel_HANDLE board = okFrontPanel_Construct();
        if (okFrontPanel_OpenBySerial(board, serial) == ok_NoError) {
            okTDeviceInfo info;
            okFrontPanel_GetDeviceInfoWithSize(board, &info, sizeof info);
            const bool master = std::string(info.deviceID).find("SLV") == std::string::npos;
            okFrontPanel_ConfigureFPGA(board, (master ? masterImage : slaveImage).c_str());
            okFrontPanel_SetWireInValue(board, 0x05, 0x10000000, 0xFFFFFFFF);
            okFrontPanel_UpdateWireIns(board);
            okFrontPanel_SetWireInValue(board, 0x05, 0x20000000, 0xFFFFFFFF);
            okFrontPanel_UpdateWireIns(board);
            if (okFrontPanel_UpdateWireOuts(board) == ok_NoError)
                for (int ep = 0x20; ep <= 0x30; ++ep)
                    okFrontPanel_GetWireOutValue(board, ep);
            okFrontPanel_Close(board);
        }
        okFrontPanel_Destruct(board);
    }
    okFrontPanelDevices_Destruct(devices);
    return 0;
}
