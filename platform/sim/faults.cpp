#include "faults.h"

#include <string>

namespace ksim {

BoardFaults BoardFaults::fromConfig(const ConfigSection &cfg)
{
    BoardFaults f;
    f.openFailures = int(cfg.getInt("fault.open_fail_count", 0));
    f.infoFailures = int(cfg.getInt("fault.info_fail_count", 0));
    f.settingsFailures = int(cfg.getInt("fault.settings_fail_count", 0));
    f.configureFails = cfg.getBool("fault.configure_fail", false);
    f.frontPanelDisabled = cfg.getBool("fault.frontpanel_disabled", false);
    f.unplugAtMs = cfg.getDouble("fault.unplug_at_ms", -1);
    f.unplugAfterConfigureMs = cfg.getDouble("fault.unplug_after_configure_ms", -1);
    f.unplugAfterPipeReads = cfg.getInt("fault.unplug_after_pipe_reads", -1);
    f.replugAfterMs = cfg.getDouble("fault.replug_after_ms", -1);
    f.wireOutsFail = cfg.getBool("fault.wireouts_fail", false);
    f.countingReadFailures = int(cfg.getInt("fault.counting_read_fail_count", 0));
    f.countingBadHeaders = int(cfg.getInt("fault.counting_bad_header_count", 0));
    f.countingStall = cfg.getBool("fault.counting_stall", false);
    f.scanDropBytes = cfg.getInt("fault.scan_drop_bytes", 0);
    f.scanDropAtByte = cfg.getInt("fault.scan_drop_at_byte", 0);
    f.scanBadCountdownAt = cfg.getInt("fault.scan_bad_countdown_at", -1);
    f.scanStaleBytes = cfg.getInt("fault.scan_stale_bytes", 0);
    f.wireOutsFailAtMs = cfg.getDouble("fault.wireouts_fail_at_ms", -1);
    for (const std::string &item : cfg.getList("fault.pipe_fail")) {
        try {
            f.pipeFailEndpoints.push_back(std::stoi(item, nullptr, 0));
        } catch (...) {
        }
    }
    f.vddNeverAllowed = cfg.getBool("fault.vdd_never_allowed", false);
    f.humidityCrcErrors = int(cfg.getInt("fault.humidity_crc_errors", 0));
    f.intensityTrips = int(cfg.getInt("fault.intensity_trips", 0));
    f.protectionLight = int(cfg.getInt("fault.protection_light", 0)) & 7;
    f.ddr3NeverReady = cfg.getBool("fault.ddr3_never_ready", false);
    f.gateNeverLocks = cfg.getBool("fault.gate_never_locks", false);
    return f;
}

} // namespace ksim
