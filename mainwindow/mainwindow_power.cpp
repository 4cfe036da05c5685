// MainWindow: switching the sensor supply (VDD) on and off.
#include "mainwindow.h"

#include "messagelog.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QDebug>
#include <QLocale>
#include <QPushButton>
#include <QStringListModel>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

using messagelog::kSeparator;

// Pixel-voltage presets by excess bias (indexed by whole volts above 1.9 V with gating, above
// 2.0 V without).
constexpr double kGatedVmono[8] = {1.0, 1.0, 1.0, 1.05, 1.2, 1.3, 1.3, 1.4};
constexpr double kUngatedVhold[8] = {0.725, 0.725, 0.7375, 0.75, 0.775, 0.8, 0.8125, 0.825};

// Whole volts of `excess` above `offset`, within the preset tables (the spin box keeps the
// excess bias between 4 and 7 V; a hair of tolerance keeps decimal steps on their volt).
int presetIndex(double excess, double offset)
{
    return std::clamp(int(std::floor(excess - offset + 1e-9)), 0, 7);
}

QString shortest(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

} // namespace

void MainWindow::on_set_Vex_valueChanged(double vex, bool gated)
{
    if (!vopEnabled)
        return;
    if (gated) {
        ui->set_Vq->setValue(0.6);
        ui->set_Vrecharge->setValue(0);
        ui->set_Vhold->setValue(0);
        ui->set_Vmono->setValue(kGatedVmono[presetIndex(vex, 1.9)]);
    } else {
        ui->set_Vq->setValue(0.7);
        ui->set_Vrecharge->setValue(0.4);
        ui->set_Vhold->setValue(kUngatedVhold[presetIndex(vex, 2.0)]);
    }
    emit startSetVq(ui->set_Vq->value());
    emit startSetVrecharge(ui->set_Vrecharge->value());
    emit startSetVhold(ui->set_Vhold->value());
    emit startSetVmono(ui->set_Vmono->value());
    emit startSetVOP(vex + breakdownVoltage);
    reportStatus(QStringLiteral("%1 Vq / %2 Vhold / %3 Vrech / %4 Vmono / %5 Vex / %6 Vbd")
                     .arg(shortest(ui->set_Vq->value()),
                          shortest(ui->set_Vhold->value()),
                          shortest(ui->set_Vrecharge->value()),
                          shortest(ui->set_Vmono->value()),
                          shortest(ui->set_Vex->value()),
                          shortest(breakdownVoltage)));
}

void MainWindow::on_actionDisable_VDD_triggered()
{
    if (vddEnabled) {
        vddEnabled = false;
        vopEnabled = false;
        statusTimer->stop();
        for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                           ui->start_Spectrum,
                                                           ui->start_Timers,
                                                           ui->start_Pulse,
                                                           ui->start_TestUSB})
            w->setEnabled(false);
        ui->actionDisable_VDD->setText(QStringLiteral("Enable VDD"));
        while ((usbMaster && usbMaster->busy) || (usbSlave && usbSlave->busy)) {
            qDebug() << "Meas in progress";
            QThread::msleep(1);
        }
        emit startSetVOPEnable(false);
        QThread::msleep(200);
        emit startSetVDDEnable(false);
        QThread::msleep(400);
        appendToLog({kSeparator, QStringLiteral("Disabled VDD")});
        return;
    }

    vddEnabled = true;
    ui->actionDisable_VDD->setText(QStringLiteral("Disable VDD"));
    emit startSetVDDEnable(true);
    QThread::msleep(400);
    // The mask reset, the stepped pixel voltages and the drive strength follow here once the
    // voltage controls exist; the operating voltage starts 0.2 V below its working point, which
    // the first live result completes.
    emit startSetVOP(breakdownVoltage + ui->set_Vex->value() - 0.2);
    appendToLog({kSeparator, QStringLiteral("Enabled VDD")});
    // The last programmed mask is sent again here once the mask configurator exists.
    enableButtons();
}
