/*
 * Gives the device tests a USB object with signal spies attached before it is opened, and a way to
 * read the simulated board's wire log. A test takes logMark before an action and passes it to
 * writesSince afterwards to get only that action's writes, in log order.
 */
#include "usbtest.h"

namespace usbtest {

Writes writesSince(const std::string &board, size_t mark)
{
    Writes out;
    for (const ksim::WireWrite &w : simtest::board(board)->log().wireWrites(mark))
        out.append({w.endpoint, w.value});
    return out;
}

size_t logMark(const std::string &board)
{
    return simtest::board(board)->log().size();
}

// The spies take usb.get(), so usb must be declared before them in the class: members are
// initialised in declaration order.
Board::Board(bool master)
    : usb(std::make_unique<USB>(true, master, master ? "2231000M01" : "2231000S01", &ready))
    , initComplete(usb.get(), &USB::initComplete)
    , allowVDD(usb.get(), &USB::allowVDD)
    , connectionLost(usb.get(), &USB::connectionLost)
    , errorIntensity(usb.get(), &USB::errorIntensity)
    , resultSpeed(usb.get(), &USB::resultSpeed)
    , resultTemperatures(usb.get(), &USB::resultTemperatures)
    , resultDebug(usb.get(), &USB::resultDebug)
    , resultRunningFreqs(usb.get(), &USB::resultRunningFreqs)
    , resultMask(usb.get(), &USB::resultMask)
    , resultGate(usb.get(), &USB::resultGate)
    , progress(usb.get(), &USB::progress)
    , name(master ? "master" : "slave")
{}

Board::~Board() = default;

bool Board::open()
{
    usb->open();
    // Succeeds only if initComplete came exactly once, with true, before usb->open() returned.
    return initComplete.size() == 1 && initComplete.at(0).at(0).toBool();
}

} // namespace usbtest
