// What the USB link delivers, as the reference every throughput figure is divided by.
#pragma once

namespace linkrates {

// USB 3 link ceiling per board, bytes per second.
constexpr double kUsb3BytesPerSecond = 403e6;
// Timestamp words per second one board can deliver over USB 3 (4-byte words).
constexpr double kUsb3WordsPerSecond = 100.8e6;

} // namespace linkrates
