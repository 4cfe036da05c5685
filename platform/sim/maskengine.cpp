/*
 * Keeps two separate masks: the board's own channel mask, and the sensor's pixel mask, which only
 * the master may change and which is shared under the bench mutex. Pixel entries collect in a
 * pending copy and take effect together when the apply word arrives.
 */
#include "maskengine.h"

#include "bench.h"
#include "board.h"

namespace ksim {

void MaskEngine::onSystemReset(TimePoint)
{
    board_.design().channelMask.reset();
    if (!board_.isMaster())
        return;
    std::lock_guard lock(board_.bench().mutex());
    SensorState &s = board_.bench().sensor;
    s.chipMask.reset();
    s.pendingChipMask.reset();
    s.driveStrengthHigh = false;
}

void MaskEngine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    const uint32_t cmd = value >> 28;
    const uint32_t data = value & 0x0FFFFFFF;
    if (endpoint == 0x01) {
        if (value == 0xF0000000) {
            board_.design().channelMask.reset();
        } else if (cmd == 0xE) {
            if (data < uint32_t(board_.pixelCount()))
                board_.design().channelMask.set(data);
            else
                board_.logEvent("mask entry for a channel the board does not have", now);
        }
        return;
    }
    if (endpoint != 0x07 || value == 0 || !board_.isMaster())
        return; // the chip's mask and drivers are wired to the master
    std::lock_guard lock(board_.bench().mutex());
    SensorState &s = board_.bench().sensor;
    switch (cmd) {
    case 0x1:
        s.pendingChipMask.reset();
        // The active mask is cleared too, so no pixel is masked between start and apply.
        s.chipMask.reset();
        break;
    case 0x2:
        if (data >= 1 && data <= 320)
            s.pendingChipMask.set(320 - data);
        else
            board_.logEvent("chip mask entry out of range", now);
        break;
    case 0x3:
        // The pending copy is kept, so later entries add to it.
        s.chipMask = s.pendingChipMask;
        break;
    case 0x4:
        s.driveStrengthHigh = (data & 1) != 0;
        break;
    default:
        break;
    }
}

} // namespace ksim
