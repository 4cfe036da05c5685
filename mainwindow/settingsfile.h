// The settings file: the operator's last values and the update state, kept between program runs
// in one INI file in the user's scope. This layer only turns the file into values and back; the
// window decides what to do with them (mainwindow_settings.cpp).
//
// Reading never trusts the file: a missing or unreadable value reads as 0, false or empty, a
// number that is not finite reads as 0, and numbers that the form takes as whole numbers are
// kept within the range of an int, so that every value can be handed to a widget as it is.
#pragma once

#include <QString>
#include <QVersionNumber>

#include <memory>

class QSettings;

namespace settingsfile {

// Identity of the file: the program's organisation and application names.
inline constexpr char kOrganization[] = "Morvane";
inline constexpr char kApplication[] = "Kestrix";

// The file in INI format and user scope (opened anew by each use, written through when it goes).
std::unique_ptr<QSettings> open();

struct Values
{
    // "settings" group.
    double vop = 0; // the excess bias, or (above 16 V) an absolute operating voltage
    int unsafePowerDowns = 0;
    bool unsafeError = false;
    bool hasUnsafeError = false; // the file has the key at all
    double vq = 0;
    double vhold = 0;
    double vrecharge = 0;
    double vmono = 0;
    bool vdrive = false;
    double breakdownVoltage = 0; // of the master board the file was read for
    int tcpPortIndex = 0;
    QString savePath;
    bool fans = false;

    // "ui" group.
    double countersClassicalTime = 0; // 0: the group has never been written
    double countersScanningTime = 0;
    bool countersSave = false;
    bool countersExtDwell = false;
    bool countersExtFrame = false;
    bool countersRaw = false;
    bool countersImage = false;
    bool countersScanning = false;
    int countersX = 0;
    int countersY = 0;
    int countersFrames = 0;
    int countersGatedSteps = 0;
    double countersGatedStepSize = 0;
    double spectrumTime = 0;
    int spectrumFrames = 0;
    int spectrumLmin = 0;
    int spectrumLmax = 0;
    bool spectrumSave = false;
    double timersTime = 0;
    int timersHistStep = 0;
    bool timersHistSplit = false;
    int timersX = 0;
    int timersY = 0;
    bool timersRaw = false;
    bool timersImage = false;
    bool timersHist = false;
    int gatedWidth = 0;
    int gatedOffset = 0;
    double gateRatioCalibrated = 0;
    double gateWidthCalibrated = 0;
    double laserFreqCalibrated = 0;
    bool gatedEnable = false;
    bool darkMode = false;

    // "update" group.
    QVersionNumber deprecatedVersion;
    QVersionNumber newVersion;
    QString lastChecked; // "yyyy-MM-dd" of the last write
};

// The stored values, with the breakdown voltage of the master board `masterSerial`.
Values read(QSettings &file, const QString &masterSerial);

// Stores every value (settings, then ui, then update), the program version as "update/version"
// and `today` ("yyyy-MM-dd") as "update/last_checked". The values the window does not read back
// (the raw and image boxes) are stored as well.
void write(QSettings &file,
           const Values &values,
           const QString &masterSerial,
           const QString &today);

// No settings of this program version's format yet ("update/version" missing or below 0.1).
bool isFirstRun(QSettings &file);
// The values of a first run: the voltages, the fans on and the dark theme. Nothing else.
void writeFirstRun(QSettings &file);

// Writes pending changes out; an empty text when that worked, otherwise what went wrong.
QString flush(QSettings &file);

} // namespace settingsfile
