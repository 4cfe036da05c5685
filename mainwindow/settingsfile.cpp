#include "settingsfile.h"

#include "kestrixversion.h"

#include <QSettings>
#include <QVariant>

#include <climits>
#include <cmath>

namespace settingsfile {

namespace {

// A real number, 0 when the value is missing, not a number or not finite.
double real(const QVariant &value)
{
    bool ok = false;
    const double d = value.toDouble(&ok);
    return ok && std::isfinite(d) ? d : 0.0;
}

// A whole number: the value read as a real and truncated, held within the range of an int.
int whole(const QVariant &value)
{
    const double d = std::trunc(real(value));
    if (d <= double(INT_MIN))
        return INT_MIN;
    if (d >= double(INT_MAX))
        return INT_MAX;
    return int(d);
}

bool flag(const QVariant &value)
{
    return value.toBool();
}

QString breakdownKey(const QString &masterSerial)
{
    return QStringLiteral("settings/Vbd_") + masterSerial;
}

} // namespace

std::unique_ptr<QSettings> open()
{
    return std::make_unique<QSettings>(QSettings::IniFormat,
                                       QSettings::UserScope,
                                       QString::fromLatin1(kOrganization),
                                       QString::fromLatin1(kApplication));
}

Values read(QSettings &f, const QString &masterSerial)
{
    Values v;
    const auto get = [&f](const char *key) { return f.value(QLatin1String(key)); };

    v.vop = real(get("settings/VOP"));
    v.unsafePowerDowns = whole(get("settings/unsafe_powerdown"));
    v.unsafeError = flag(get("settings/unsafe_error"));
    v.hasUnsafeError = f.contains(QStringLiteral("settings/unsafe_error"));
    v.vq = real(get("settings/Vq"));
    v.vhold = real(get("settings/Vhold"));
    v.vrecharge = real(get("settings/Vrecharge"));
    v.vmono = real(get("settings/Vmono"));
    v.vdrive = whole(get("settings/Vdrive")) != 0;
    v.breakdownVoltage = real(f.value(breakdownKey(masterSerial)));
    v.tcpPortIndex = whole(get("settings/tcp_port"));
    v.savePath = get("settings/save_path").toString();
    v.fans = flag(get("settings/fan_speed"));

    v.countersClassicalTime = real(get("ui/counters_classical_integration_time"));
    v.countersScanningTime = real(get("ui/counters_scanning_integration_time"));
    v.countersSave = flag(get("ui/counters_save_box"));
    v.countersExtDwell = flag(get("ui/counters_scanning_extdwell_box"));
    v.countersExtFrame = flag(get("ui/counters_scanning_extframe_box"));
    v.countersRaw = flag(get("ui/counters_scanning_raw_box"));
    v.countersImage = flag(get("ui/counters_scanning_image_box"));
    v.countersScanning = flag(get("ui/counters_scanning_box"));
    v.countersX = whole(get("ui/counters_scanning_X"));
    v.countersY = whole(get("ui/counters_scanning_Y"));
    v.countersFrames = whole(get("ui/counters_scanning_frames"));
    v.countersGatedSteps = whole(get("ui/counters_gated_steps"));
    v.countersGatedStepSize = real(get("ui/counters_gated_step_size"));
    v.spectrumTime = real(get("ui/spectrum_integration_time"));
    v.spectrumFrames = whole(get("ui/spectrum_frames"));
    v.spectrumLmin = whole(get("ui/spectrum_lmin"));
    v.spectrumLmax = whole(get("ui/spectrum_lmax"));
    v.spectrumSave = flag(get("ui/spectrum_save_box"));
    v.timersTime = real(get("ui/timers_integration_time"));
    v.timersHistStep = whole(get("ui/timers_tdc_hist_bin_width"));
    v.timersHistSplit = flag(get("ui/timers_tdc_hist_split_box"));
    v.timersX = whole(get("ui/timers_image_X"));
    v.timersY = whole(get("ui/timers_image_Y"));
    v.timersRaw = flag(get("ui/timers_raw_box"));
    v.timersImage = flag(get("ui/timers_image_box"));
    v.timersHist = flag(get("ui/timers_tdc_hist_box"));
    v.gatedWidth = whole(get("ui/gated_width"));
    v.gatedOffset = whole(get("ui/gated_offset"));
    v.gateRatioCalibrated = real(get("ui/gate_ratio_calibrated"));
    v.gateWidthCalibrated = real(get("ui/gate_width_calibrated"));
    v.laserFreqCalibrated = real(get("ui/laser_freq_calibrated"));
    v.gatedEnable = flag(get("ui/gated_enable_box"));
    v.darkMode = flag(get("ui/darkmode"));

    v.deprecatedVersion = QVersionNumber::fromString(get("update/deprecatedversion").toString());
    v.newVersion = QVersionNumber::fromString(get("update/newversion").toString());
    v.lastChecked = get("update/last_checked").toString();
    return v;
}

void write(QSettings &f, const Values &v, const QString &masterSerial, const QString &today)
{
    const auto set
        = [&f](const char *key, const QVariant &value) { f.setValue(QLatin1String(key), value); };

    set("settings/VOP", v.vop);
    set("settings/unsafe_powerdown", v.unsafePowerDowns);
    set("settings/unsafe_error", v.unsafeError);
    set("settings/Vq", v.vq);
    set("settings/Vhold", v.vhold);
    set("settings/Vrecharge", v.vrecharge);
    set("settings/Vmono", v.vmono);
    set("settings/Vdrive", int(v.vdrive));
    f.setValue(breakdownKey(masterSerial), v.breakdownVoltage);
    set("settings/tcp_port", v.tcpPortIndex);
    set("settings/save_path", v.savePath);
    set("settings/fan_speed", v.fans);

    set("ui/counters_classical_integration_time", v.countersClassicalTime);
    set("ui/counters_scanning_integration_time", v.countersScanningTime);
    set("ui/counters_save_box", v.countersSave);
    set("ui/counters_scanning_extdwell_box", v.countersExtDwell);
    set("ui/counters_scanning_extframe_box", v.countersExtFrame);
    set("ui/counters_scanning_raw_box", v.countersRaw);
    set("ui/counters_scanning_image_box", v.countersImage);
    set("ui/counters_scanning_box", v.countersScanning);
    set("ui/counters_scanning_X", v.countersX);
    set("ui/counters_scanning_Y", v.countersY);
    set("ui/counters_scanning_frames", v.countersFrames);
    set("ui/counters_gated_steps", v.countersGatedSteps);
    set("ui/counters_gated_step_size", v.countersGatedStepSize);
    set("ui/spectrum_integration_time", v.spectrumTime);
    set("ui/spectrum_frames", v.spectrumFrames);
    set("ui/spectrum_lmin", v.spectrumLmin);
    set("ui/spectrum_lmax", v.spectrumLmax);
    set("ui/spectrum_save_box", v.spectrumSave);
    set("ui/timers_integration_time", v.timersTime);
    set("ui/timers_tdc_hist_bin_width", v.timersHistStep);
    set("ui/timers_tdc_hist_split_box", v.timersHistSplit);
    set("ui/timers_image_X", v.timersX);
    set("ui/timers_image_Y", v.timersY);
    set("ui/timers_raw_box", v.timersRaw);
    set("ui/timers_image_box", v.timersImage);
    set("ui/timers_tdc_hist_box", v.timersHist);
    set("ui/gated_width", v.gatedWidth);
    set("ui/gated_offset", v.gatedOffset);
    set("ui/gate_ratio_calibrated", v.gateRatioCalibrated);
    set("ui/gate_width_calibrated", v.gateWidthCalibrated);
    set("ui/laser_freq_calibrated", v.laserFreqCalibrated);
    set("ui/gated_enable_box", v.gatedEnable);
    set("ui/darkmode", v.darkMode);

    set("update/version", QStringLiteral(KESTRIX_VERSION));
    set("update/deprecatedversion", v.deprecatedVersion.toString());
    set("update/newversion", v.newVersion.toString());
    set("update/last_checked", today);
}

bool isFirstRun(QSettings &f)
{
    const QVersionNumber stored
        = QVersionNumber::fromString(f.value(QStringLiteral("update/version")).toString());
    return stored < QVersionNumber(0, 1);
}

void writeFirstRun(QSettings &f)
{
    f.setValue(QStringLiteral("settings/VOP"), 6);
    f.setValue(QStringLiteral("settings/Vq"), 0.7);
    f.setValue(QStringLiteral("settings/Vhold"), 0.75);
    f.setValue(QStringLiteral("settings/Vrecharge"), 0.4);
    f.setValue(QStringLiteral("settings/Vmono"), 1);
    f.setValue(QStringLiteral("settings/Vdrive"), 1);
    f.setValue(QStringLiteral("settings/fan_speed"), 1);
    f.setValue(QStringLiteral("ui/darkmode"), 1);
}

QString flush(QSettings &f)
{
    f.sync();
    switch (f.status()) {
    case QSettings::NoError:
        return {};
    case QSettings::AccessError:
        return QStringLiteral("%1 cannot be written").arg(f.fileName());
    case QSettings::FormatError:
        return QStringLiteral("%1 is not a settings file that can be read").arg(f.fileName());
    }
    return QStringLiteral("%1: unknown failure").arg(f.fileName());
}

} // namespace settingsfile
