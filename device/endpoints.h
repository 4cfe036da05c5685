// Endpoints of the board design, named by what they carry. Wire-in words hold a command in the
// top four bits and its data below; wire-outs are read from the last snapshot; pipe-outs stream
// the board's data.
#pragma once

enum class WireIn : int {
    Reset = 0x00,             // system reset pulse
    Counting = 0x01,          // counting and scanning runs, channel mask of this board
    Timestamping = 0x02,      // TDC set-up and stream, DDR3 memory, dummy markers
    PulseDistribution = 0x03, // pulse width and distance histograms
    Power = 0x04,             // supplies, bias DACs, VOP, enables, overload reset
    Sensors = 0x05,           // temperature and humidity read-out
    Clocks = 0x06,            // gate, gate delay steps, laser clock
    SensorChip = 0x07,        // pixel mask of the sensor, drive strength, noise calibration
};

enum class WireOut : int {
    Status = 0x20,               // versions, clock flavour, TDCs, gating kind, additional function
    BufferFill = 0x21,           // words (basic read-out) or bytes (scanning) waiting on the board
    MemoryStatus = 0x22,         // DDR3 memory ready
    ProtectionOrHumidity = 0x23, // master: protection-light bits; slave: humidity-sensor word
    Temperature = 0x24,          // FPGA temperature and board-sensor reading
    LaserFrequency = 0x25,       // frequency counter of the laser clock
    FrameFrequency = 0x26,       // frequency counter of the frame clock
    LineFrequency = 0x27,        // frequency counter of the line clock
    DwellFrequency = 0x28,       // frequency counter of the dwell clock
    GateStatus = 0x29,           // gate locked, gate event
    VddAllowed = 0x30,           // the sensor supply may be switched on
};

enum class PipeOut : int {
    CountingData = 0xA0,   // counting blocks and the scanning stream
    TimestampData = 0xA1,  // TDC timestamp stream
    PulseHistogram = 0xA2, // pulse width or distance histogram of one SPAD
    SpeedTest = 0xA3,      // test pattern of the USB speed test
};

// Bit of the status word set on the board that feeds the synchronisation clock (the master).
inline constexpr int kStatusMasterBit = 24;
