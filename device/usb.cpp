// Device link: construction, bring-up (open, FPGA configuration) and the clock-generator table.
#include "usb.h"

const std::array<std::array<uint32_t, 6>, 32> USB::drpTable{{
    {4161, 0, 39168, 488, 6145, 6633},   {4226, 0, 39168, 488, 11265, 11753},
    {4291, 0, 35072, 488, 17409, 17897}, {4356, 0, 2304, 488, 17409, 17897},
    {4421, 0, 4352, 488, 28673, 29161},  {4486, 0, 38912, 313, 31745, 32233},
    {4551, 0, 38912, 444, 31745, 32233}, {4616, 0, 256, 369, 31745, 32233},
    {4681, 0, 256, 294, 31745, 32233},   {4746, 0, 6144, 244, 31745, 32233},
    {4811, 0, 6144, 194, 31745, 32233},  {4876, 0, 6144, 144, 31745, 32233},
    {4941, 0, 34816, 119, 31745, 32233}, {5006, 0, 34816, 94, 31745, 32233},
    {5071, 0, 34816, 69, 31745, 32233},  {5136, 0, 36864, 44, 31745, 32233},
    {5201, 0, 36864, 19, 31745, 32233},  {5266, 0, 36864, 19, 31745, 32233},
    {5331, 0, 36864, 250, 31745, 32233}, {5396, 0, 36864, 250, 31745, 32233},
    {5461, 0, 36864, 250, 31745, 32233}, {5526, 0, 36864, 250, 31745, 32233},
    {5591, 0, 36864, 250, 31745, 32233}, {5656, 0, 2048, 250, 31745, 32233},
    {5721, 0, 2048, 250, 31745, 32233},  {5786, 0, 2048, 250, 31745, 32233},
    {5851, 0, 2048, 250, 31745, 32233},  {5916, 0, 2048, 250, 31745, 32233},
    {5981, 0, 2048, 250, 31745, 32233},  {6046, 0, 2048, 250, 31745, 32233},
    {6111, 0, 2048, 250, 31745, 32233},  {6111, 0, 2048, 250, 31745, 32233},
}};

USB::USB(bool stampRecords, bool isMaster, std::string serial, std::atomic<int> *readyCount)
    : frontPanel(okFrontPanel_Construct())
    , stampRecords(stampRecords)
    , isMaster(isMaster)
    , serial(std::move(serial))
    , readyCount(readyCount)
    , logPrefix(isMaster ? QStringLiteral("Master ") : QStringLiteral("Slave "))
{}

USB::~USB()
{
    okFrontPanel_Close(frontPanel);
    okFrontPanel_Destruct(frontPanel);
}

// Stub: bring-up is built with the device-link work.
void USB::open() {}
void USB::resetConnection() {}
USB::res USB::initFPGA(QStringList items)
{
    res r;
    r.log_lines = items;
    return r;
}
