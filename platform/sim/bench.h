// The lab bench shared by the boards of one simulated system: the sensor chip both boards read
// (its supplies, bias and operating voltages, mask and gate are set through the boards), the
// light falling on it, the laser and scanning clocks, and the environment. Guarded by its own
// mutex; a board takes its own lock first and the bench lock second, never the reverse.
#pragma once

#include "photonmodel.h"
#include "simconfig.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>

namespace ksim {

// Half of the sensor served by a board: 0 master, 1 slave.
enum Half { MasterHalf = 0, SlaveHalf = 1 };

struct SensorState
{
    std::array<bool, 2> vdd{false, false}; // sensor supply of each half
    bool vopEnabled = false;               // SPAD operating voltage switched on (master)
    int vopCode = 0;                       // VOP DAC code 0..255
    // Bias DAC codes (12 bit): recharge, hold, quench, mono.
    int vrechargeCode = 0;
    int vholdCode = 0;
    int vqCode = 0;
    int vmonoCode = 0;
    bool driveStrengthHigh = false;
    bool peltierOn = false;
    bool breakdownMode = false;
    std::bitset<320> chipMask;        // applied chip mask, global pixel numbers
    std::bitset<320> pendingChipMask; // entries collected between mask start and mask end
    bool overloadTripped = false;     // intensity protection has switched VOP off
    // Brightness of the light source on the bench (1 = the configured light; 0 = dark). Not set
    // through the boards: tests turn the light up or down while the boards run.
    double lightLevel = 1.0;
    bool protectionSuspended = false; // gate reconfiguration in progress

    // Gate (wire-in 0x06 on the master), as the host programmed it.
    bool gateEnabled = false;
    int gateWidth = 0;    // w recovered from the width word
    int gateOffset = 0;   // offset in gate steps
    int gateStepSize = 0; // step size of a stepping run
    bool gateLocked = false;
    double gateDuty = 1.0; // fraction of the light and dark counts the gate lets through
    // Laser-clock generator programming (wire-in 0x06 on the master).
    int laserClockSel = 0;
    int laserClockMultiplier = 0;
    bool slowGateClock = false;
    std::array<uint32_t, 6> drpValues{};
    bool laserClockLocked = false;

    static double vopVolts(int code) { return 1.25 * (17.0 + code / 12.7); }
    static double biasVolts(int code) { return code / 4095.0 * 1.25; }
    static double vmonoVolts(int code) { return code / 4095.0 * 2.0; }
    double vop() const { return vopVolts(vopCode); }
};

// Clocks arriving at the boards' inputs (bench.* keys). A frequency of 0 means absent.
// Temperatures and humidity around the boards (bench.* keys; a board's own section may override
// the board-side values for that board, see SensorEngine).
struct Environment
{
    double fpgaC = 45.0;         // FPGA die
    double mainPcbC = 30.0;      // master board sensor, first channel
    double chipPcbC = 25.0;      // master board sensor, second channel: the sensor chip's carrier
    double humidityTempC = 24.0; // humidity sensor (slave)
    double humidityRh = 30.0;    // relative humidity in %
    double chipTempC() const { return chipPcbC; }
};

struct BenchClocks
{
    double laserHz = 40e6;
    double frameHz = 0;
    double lineHz = 0;
    double dwellHz = 0;
};

class Bench
{
public:
    explicit Bench(const ConfigSection &cfg)
        : config_(cfg)
        , photons_(cfg)
    {
        clocks.laserHz = cfg.getHz("laser_hz", 40e6);
        clocks.frameHz = cfg.getHz("frame_hz", 0);
        clocks.lineHz = cfg.getHz("line_hz", 0);
        clocks.dwellHz = cfg.getHz("dwell_hz", 0);
        environment.fpgaC = cfg.getDouble("fpga_temp_c", environment.fpgaC);
        environment.mainPcbC = cfg.getDouble("main_pcb_temp_c", environment.mainPcbC);
        environment.chipPcbC = cfg.getDouble("chip_pcb_temp_c", environment.chipPcbC);
        environment.humidityTempC = cfg.getDouble("humidity_temp_c", environment.humidityTempC);
        environment.humidityRh = cfg.getDouble("humidity_rh", environment.humidityRh);
        overloadCps = cfg.getCps("overload_cps", overloadCps);
        vopMaxVolts = cfg.getDouble("vop_max_v", vopMaxVolts);
        // Read again while the boards run (a value there cannot be refused): checked here.
        for (const char *key : {"pulse_delay_ps", "pulse_sigma_ps", "dead_time_ns"})
            cfg.getDouble(key);
        cfg.getInt("counting_pattern");
    }

    const ConfigSection &config() const { return config_; }
    std::mutex &mutex() { return mutex_; }
    // Immutable: readable without the lock.
    const PhotonModel &photons() const { return photons_; }

    // Guarded by mutex().
    SensorState sensor;
    BenchClocks clocks;
    Environment environment;
    // The intensity protection trips when the strongest pixel's light at the present bias
    // exceeds this rate (cps); 0 = never by light.
    double overloadCps = 2e6;
    // A VOP above this (actual volts) is logged as a hazard on the master's command log.
    double vopMaxVolts = 35.0;

private:
    ConfigSection config_;
    PhotonModel photons_;
    std::mutex mutex_;
};

} // namespace ksim
