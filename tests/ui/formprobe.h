// A stand-in window for the form's tests: one slot per handler the form connects by object
// name, and the window's on_ slots that must stay unconnected, each counting its calls.
#pragma once

#include "ui_mainwindow.h"

#include <QHash>
#include <QMainWindow>
#include <QString>

// Records how often the handlers connected by object name run. build() fills the window from the
// generated form, whose last step, connectSlotsByName(), walks the meta-object of this class and
// links a slot named on_<object>_<signal> to the child of that name. A linked slot passes its own
// name to hit(), which raises its counter in hits. Tests then emit signals or operate widgets and
// compare the counters. Q_OBJECT and the slots section are essential, since a method missing from
// the meta-object is invisible to the connection by name.
class FormProbe : public QMainWindow
{
    Q_OBJECT

public:
    // Holds plain pointers to the form's objects. They are set by build() and mean nothing before
    // it; the objects themselves belong to the window.
    Ui::MainWindow ui;
    // Keyed by slot name, such as "on_actionQuit_triggered". A slot that has not run has no entry,
    // so size() is the number of different handlers that ran.
    QHash<QString, int> hits;

    // Kept out of the constructor so that a test can start catching messages before the
    // connections are made. Call it once per probe, as a second setupUi() would add a second set
    // of children.
    void build() { ui.setupUi(this); }
    void on_setTimeOutButton_clicked() { hit(__func__); }

public slots:
    // The parameter list is part of the match: the text after "on_tabWidget_", here
    // "currentChanged(int)", is looked up among the signals of tabWidget. The value itself does
    // not matter to the tests.
    void on_tabWidget_currentChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_tabWidget_tabBarClicked(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_actionQuit_triggered() { hit(__func__); }
    void on_actionHelp_triggered() { hit(__func__); }
    void on_actionDisable_VDD_triggered() { hit(__func__); }
    void on_actionCheck_updates_triggered() { hit(__func__); }
    void on_actionDisable_fans_triggered() { hit(__func__); }
    void on_actionToggle_histogram_triggered() { hit(__func__); }
    void on_actionToggle_liveviewscale_triggered() { hit(__func__); }
    void on_actionDisable_dummies_triggered() { hit(__func__); }
    void on_actionToggle_liveviewline_triggered() { hit(__func__); }
    void on_actionSet_path_triggered() { hit(__func__); }
    void on_actionDisable_noise_correction_triggered() { hit(__func__); }
    void on_actionCalibrate_breakdown_triggered() { hit(__func__); }
    void on_actionToggle_darkmode_triggered() { hit(__func__); }
    void on_actionSet_timeout_triggered() { hit(__func__); }
    void on_actionCalibrate_noise_triggered() { hit(__func__); }
    // Takes the bool of clicked(bool), where on_start_Counters_clicked() leaves it out. A slot may
    // accept fewer arguments than its signal carries, but not more.
    void on_box_CountersClassical_clicked(bool v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_box_CountersScanning_clicked(bool v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_CountersGatedStepSize_editingFinished() { hit(__func__); }
    void on_box_CountersExtDwell_stateChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_box_CountersLive_stateChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_box_CountersImage_stateChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_box_CountersRaw_stateChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_start_Counters_clicked() { hit(__func__); }
    void on_image_CountersText_clicked() { hit(__func__); }
    void on_image_CountersPlay_clicked() { hit(__func__); }
    void on_image_CountersSlider_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_box_SpectrumLive_clicked() { hit(__func__); }
    void on_box_SpectrumMeas_clicked() { hit(__func__); }
    void on_set_SpectrumWavelengthMin_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_SpectrumWavelengthMax_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_start_Spectrum_clicked() { hit(__func__); }
    void on_image_SpectrumPlay_clicked() { hit(__func__); }
    void on_image_SpectrumSlider_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_box_TimersHist_clicked() { hit(__func__); }
    void on_box_TimersImage_clicked() { hit(__func__); }
    void on_box_TimersRaw_clicked() { hit(__func__); }
    void on_start_Timers_clicked() { hit(__func__); }
    void on_histogram_TimersSlider_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_image_TimersText_clicked() { hit(__func__); }
    void on_image_TimersPlay_clicked() { hit(__func__); }
    void on_image_TimersSlider_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_start_TestUSB_clicked() { hit(__func__); }
    void on_start_Pulse_clicked() { hit(__func__); }
    void on_port_Server_currentIndexChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_Vq_valueChanged(double v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_Vhold_valueChanged(double v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_Vrecharge_valueChanged(double v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_Vmono_valueChanged(double v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_Vdrive_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_save_Debug_clicked() { hit(__func__); }
    void on_box_Gated_stateChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_slider_GatedWidth_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_GatedWidth_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_slider_GatedOffset_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_set_GatedOffset_valueChanged(int v0)
    {
        Q_UNUSED(v0);
        hit(__func__);
    }
    void on_button_CalibrateGateRatio_clicked() { hit(__func__); }
    void on_newline_Mask_returnPressed() { hit(__func__); }
    void on_save_Mask_clicked() { hit(__func__); }
    void on_open_Mask_clicked() { hit(__func__); }
    void on_reset_Mask_clicked() { hit(__func__); }
    // The window's own on_ slots that no object of the form matches. A name without an object
    // part draws no warning; the time-out dialog's button handler would ("No matching signal
    // for on_setTimeOutButton_clicked()"), so it is a plain member connected explicitly.
    void on_escape() { hit(__func__); }
    // The second parameter is what keeps this slot unconnected: valueChanged(double) supplies one
    // argument, and a slot that wants two cannot be matched.
    void on_set_Vex_valueChanged(double value, bool fromDrawing)
    {
        Q_UNUSED(value);
        Q_UNUSED(fromDrawing);
        hit(__func__);
    }

private:
    // Callers pass __func__, the bare function name without class or parameters. The first call
    // inserts 0 for the name and raises it to 1.
    void hit(const char *slot) { ++hits[QString::fromLatin1(slot)]; }
};
