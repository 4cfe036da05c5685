// Fault switches of a simulated board, read from its configuration section ("fault." keys).
// Counted faults are used up one failure at a time; timed ones are evaluated against the
// board's timeline whenever the host touches the board.
#pragma once

#include "simconfig.h"

#include <cstdint>
#include <vector>

namespace ksim {

struct BoardFaults
{
    int openFailures = 0;               // fault.open_fail_count: OpenBySerial fails this many times
    int infoFailures = 0;               // fault.info_fail_count: GetDeviceInfoWithSize fails
    int settingsFailures = 0;           // fault.settings_fail_count: GetDeviceSettings fails
    bool configureFails = false;        // fault.configure_fail: ConfigureFPGA returns an error
    bool frontPanelDisabled = false;    // fault.frontpanel_disabled: the design does not answer
    double unplugAtMs = -1;             // fault.unplug_at_ms: since the world was loaded
    double unplugAfterConfigureMs = -1; // fault.unplug_after_configure_ms
    int64_t unplugAfterPipeReads = -1;  // fault.unplug_after_pipe_reads
    double replugAfterMs = -1;          // fault.replug_after_ms: after the board went away
    bool wireOutsFail = false;          // fault.wireouts_fail: UpdateWireOuts always fails
    double wireOutsFailAtMs = -1;       // fault.wireouts_fail_at_ms: fails from then on
    std::vector<int> pipeFailEndpoints; // fault.pipe_fail: reads of these pipes fail
    bool vddNeverAllowed = false;       // fault.vdd_never_allowed: wire-out 0x30 stays 0
    int humidityCrcErrors = 0;          // fault.humidity_crc_errors: humidity words with a bad CRC
    int intensityTrips = 0;             // fault.intensity_trips: protection trips (-1 = always)
    int protectionLight = 0;            // fault.protection_light: bits 6-8 of wire-out 0x23
    bool ddr3NeverReady = false;        // fault.ddr3_never_ready: wire-out 0x22 bit 14 stays 0
    bool gateNeverLocks = false;        // fault.gate_never_locks: gate apply always fails

    // Counting and scanning (pipe 0xA0).
    int countingReadFailures = 0;    // fault.counting_read_fail_count: counting reads that fail
    int countingBadHeaders = 0;      // fault.counting_bad_header_count: blocks with a bad header
    bool countingStall = false;      // fault.counting_stall: read-outs never complete
    int64_t scanDropBytes = 0;       // fault.scan_drop_bytes: stream bytes lost to an overflow
    int64_t scanDropAtByte = 0;      // fault.scan_drop_at_byte: where in the stream they are lost
    int64_t scanBadCountdownAt = -1; // fault.scan_bad_countdown_at: element with a wrong countdown
    int64_t scanStaleBytes = 0; // fault.scan_stale_bytes: left in the buffer when a scan starts

    static BoardFaults fromConfig(const ConfigSection &cfg);
};

// Consumes one failure of a counted fault: true when this call must fail.
inline bool consume(int &remaining)
{
    if (remaining <= 0)
        return false;
    --remaining;
    return true;
}

} // namespace ksim
