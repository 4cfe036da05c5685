/*
 * Writes wire-out 0x20, where a configured status_word replaces the word built from the board's
 * status.
 */
#include "designengine.h"

#include "board.h"

namespace ksim {

void DesignEngine::wireOuts(TimePoint, WireOuts &out)
{
    const ConfigSection &cfg = board_.config();
    out.at(0x20)
        = cfg.has("status_word") ? uint32_t(cfg.getInt("status_word")) : board_.status().word();
}

} // namespace ksim
