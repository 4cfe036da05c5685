// The functional blocks of the simulated design, one per concern.
#include "board.h"
#include "designengine.h"
#include "tdcengine.h"
#include "testpatternengine.h"

namespace ksim {

void installEngines(Board &board)
{
    board.addEngine(std::make_unique<DesignEngine>(board));
    board.addEngine(std::make_unique<TdcEngine>(board));
    board.addEngine(std::make_unique<TestPatternEngine>(board));
}

} // namespace ksim
