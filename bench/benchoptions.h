// Options of kestrix_bench beyond Google Benchmark's own, taken off the command line first.
#pragma once

namespace benchoptions {

// How long a replayed end-to-end run lasts, s (--replay_seconds=N).
inline double replaySeconds = 30;

} // namespace benchoptions
