// The functional blocks of the simulated design, one per concern.
#include "board.h"
#include "countingengine.h"
#include "ddr3engine.h"
#include "designengine.h"
#include "frequencyengine.h"
#include "gateclockengine.h"
#include "maskengine.h"
#include "powerengine.h"
#include "pulseengine.h"
#include "sensorengine.h"
#include "tdcengine.h"
#include "testpatternengine.h"

namespace ksim {

// Passes ownership of each engine to the board, while the engine keeps only a reference back to
// it. Ddr3Engine reads its ready delay from board.config() in its constructor, so the board's
// configuration must be in place before this call. A new engine takes part only once it is added
// here.
void installEngines(Board &board)
{
    board.addEngine(std::make_unique<DesignEngine>(board));
    board.addEngine(std::make_unique<PowerEngine>(board));
    board.addEngine(std::make_unique<SensorEngine>(board));
    board.addEngine(std::make_unique<GateClockEngine>(board));
    board.addEngine(std::make_unique<MaskEngine>(board));
    board.addEngine(std::make_unique<Ddr3Engine>(board));
    board.addEngine(std::make_unique<TdcEngine>(board));
    board.addEngine(std::make_unique<FrequencyEngine>(board));
    board.addEngine(std::make_unique<PulseEngine>(board));
    board.addEngine(std::make_unique<TestPatternEngine>(board));
    board.addEngine(std::make_unique<CountingEngine>(board));
}

} // namespace ksim
