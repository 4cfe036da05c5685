/*
 * Turns one board's "fault." keys into a BoardFaults value. The fallback given for each key
 * repeats the member's initializer in the struct, so the two must be changed together. Keys are
 * read once here; counted faults are then used up in the returned copy.
 */
#include "faults.h"

#include <string>

namespace ksim {

BoardFaults BoardFaults::fromConfig(const ConfigSection &cfg)
{
    BoardFaults f;
    f.openFailures = cfg.getInt32("fault.open_fail_count", 0);
    f.infoFailures = cfg.getInt32("fault.info_fail_count", 0);
    f.settingsFailures = cfg.getInt32("fault.settings_fail_count", 0);
    f.configureFails = cfg.getBool("fault.configure_fail", false);
    f.frontPanelDisabled = cfg.getBool("fault.frontpanel_disabled", false);
    f.unplugAtMs = cfg.getMs("fault.unplug_at_ms", -1);
    f.unplugAfterConfigureMs = cfg.getMs("fault.unplug_after_configure_ms", -1);
    f.unplugAfterPipeReads = cfg.getInt("fault.unplug_after_pipe_reads", -1);
    f.replugAfterMs = cfg.getMs("fault.replug_after_ms", -1);
    f.wireOutsFail = cfg.getBool("fault.wireouts_fail", false);
    f.countingReadFailures = cfg.getInt32("fault.counting_read_fail_count", 0);
    f.countingBadHeaders = cfg.getInt32("fault.counting_bad_header_count", 0);
    f.countingStall = cfg.getBool("fault.counting_stall", false);
    f.scanDropBytes = cfg.getInt("fault.scan_drop_bytes", 0);
    f.scanDropAtByte = cfg.getInt("fault.scan_drop_at_byte", 0);
    f.scanBadCountdownAt = cfg.getInt("fault.scan_bad_countdown_at", -1);
    f.scanStaleBytes = cfg.getInt("fault.scan_stale_bytes", 0);
    f.wireOutsFailAtMs = cfg.getMs("fault.wireouts_fail_at_ms", -1);
    for (const std::string &item : cfg.getList("fault.pipe_fail")) {
        try {
            // Base 0 follows the prefix, so "0xA0" and "160" both give 160, while "010" is octal
            // and gives 8. std::logic_error covers both exceptions stoi throws, so one bad item
            // does not stop the rest.
            f.pipeFailEndpoints.push_back(std::stoi(item, nullptr, 0));
        } catch (const std::logic_error &) {
            // Not a number or beyond an int: no pipe has that endpoint.
        }
    }
    f.vddNeverAllowed = cfg.getBool("fault.vdd_never_allowed", false);
    f.humidityCrcErrors = cfg.getInt32("fault.humidity_crc_errors", 0);
    f.intensityTrips = cfg.getInt32("fault.intensity_trips", 0);
    // Keeps three bits, so 9 becomes 1.
    f.protectionLight = cfg.getInt32("fault.protection_light", 0) & 7;
    f.ddr3NeverReady = cfg.getBool("fault.ddr3_never_ready", false);
    f.gateNeverLocks = cfg.getBool("fault.gate_never_locks", false);
    return f;
}

} // namespace ksim
