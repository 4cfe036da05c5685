// The functional blocks of the simulated design, one per concern.
#include "board.h"
#include "countingengine.h"
#include "designengine.h"
#include "testpatternengine.h"

namespace ksim {

void installEngines(Board &board)
{
    board.addEngine(std::make_unique<DesignEngine>(board));
    board.addEngine(std::make_unique<TestPatternEngine>(board));
    board.addEngine(std::make_unique<CountingEngine>(board));
}

} // namespace ksim
