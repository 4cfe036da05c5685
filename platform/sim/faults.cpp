#include "faults.h"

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
    return f;
}

} // namespace ksim
