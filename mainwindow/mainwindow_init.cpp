// MainWindow: the initialisation results of the boards (system available or unavailable) and the
// loss of the connection.
#include "mainwindow.h"

#include "intensitybar.h"
#include "kestrixversion.h"
#include "stdoutwriter.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QString kUsb2Warning = QStringLiteral(
    "The system is not connected through a USB3 connection. This reduces the available "
    "bandwidth and can lead to failed measurements. Please check your connection when running "
    "into issues. ");
const QString kUnsafeWarning = QStringLiteral(
    "The system has been unsafely disconnected. This can lead to permanent damage to the sensor. "
    "Please close the software first, before unplugging the system from its power supply. ");

} // namespace

// Dialogs are allowed only with a window and while the variable is not exactly "1"; unset, empty
// or any other text leaves the program interactive.
bool MainWindow::interactive() const
{
    return !headless && qEnvironmentVariable("KESTRIX_NONINTERACTIVE") != QLatin1String("1");
}

// With dialogs off, the notice becomes one stdout line, such as "Notice: Warning: ..." followed by
// the text, and the call returns at once. Otherwise exec() holds the caller until the box is
// closed, but runs its own event loop meanwhile: timers and queued board reports still reach this
// window. Callers must therefore have their state settled before they call.
void MainWindow::showNotice(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    if (!interactive()) {
        writeStdoutLine(QStringLiteral("Notice: ") + title + QStringLiteral(": ") + text);
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.exec();
}

void MainWindow::setLinkPictures(bool connected)
{
    const QString usb = connected ? QStringLiteral(":/USBon.svg") : QStringLiteral(":/USBoff.svg");
    // The picture leaves 6 pixels of the bar's height free; max() keeps the side at 1 or more, so
    // a bar 4 pixels high gives 1 and not -2.
    const int side = std::max(1, statusBar()->height() - 6);
    linkStatusLabel->setPixmap(QIcon(usb).pixmap(side, side));
    ui->status_OnOff->setPixmap(QIcon(usb).pixmap(45, 45));
    ui->label_OnOff->setText(connected ? QStringLiteral("Connected")
                                       : QStringLiteral("Not connected"));
    ui->status_Server->setPixmap(
        QIcon(connected ? QStringLiteral(":/ServerReady.svg") : QStringLiteral(":/ServerOff.svg"))
            .pixmap(50, 50));
    ui->label_Server->setText(connected ? QStringLiteral("Server ready:\n LocalHost::")
                                        : QStringLiteral("Server not available"));
}

// A successful report is counted per board, and only the one that completes the count sets the
// system up. A failed one runs the second half, which puts state and widgets back to "no system".
// processConnectionLost() uses that half too, so it can run for a board failure as well as for a
// lost link, and more than once for one loss.
void MainWindow::processInitComplete(bool success,
                                     bool master,
                                     int hw_version,
                                     int fw_version,
                                     QString dev_serial,
                                     QString mv_serial,
                                     bool tdc_ena,
                                     uint sync_freq_target,
                                     uint add_func,
                                     int speed)
{
    Q_UNUSED(sync_freq_target);
    if (shuttingDown)
        return;

    if (success) {
        ++initReports;
        if (master)
            usbSpeedMaster = speed;
        else
            usbSpeedSlave = speed;
        // With two boards found, the first report leaves the count at 1 and only its USB speed is
        // kept; the second makes it 2 and goes on. The versions, serials and TDC flag used below
        // are thus those of whichever board reports last. checkDevices() sets the count back to 0
        // on each pass.
        if (initReports != boardsFound)
            return;

        if (mv_serial.contains(QStringLiteral("L0"))) {
            afterDelay(500, &MainWindow::processErrorDeprecated);
            return;
        }
        if (mv_serial.contains(QStringLiteral("L1")))
            flavourQuenlow = 1;
        hwVersion = hw_version;
        fwVersion = fw_version;
        // Set only after the "L0" return above, so that a system turned away there does not count
        // as one that had come up when its connection is lost.
        systemWasAvailable = true;

        setWindowTitle(QStringLiteral("Kestrix v" KESTRIX_VERSION " - Lumetra"));
        for (int tab : kMeasurementTabs)
            ui->tabWidget->setTabEnabled(tab, true);
        // click() emits clicked() and so runs the handlers as a press by the operator would;
        // setChecked() would not emit that signal.
        ui->box_CountersScanning->click();
        ui->box_CountersClassical->click();

        ui->save_Debug->setEnabled(true);
        ui->set_Vex->setEnabled(true);
        ui->histogram_Timers->hide();
        ui->open_Mask->setEnabled(true);
        ui->reset_Mask->setEnabled(true);
        ui->group_Voltages->show();
        ui->group_Temps->show();

        createPixMap(hw_version);

        if (hw_version == 1) {
            for (QWidget *w : std::initializer_list<QWidget *>{
                     ui->set_Vq, ui->set_Vhold, ui->set_Vrecharge, ui->set_Vdrive})
                w->setEnabled(true);
            for (QWidget *w : std::initializer_list<QWidget *>{ui->set_Vq,
                                                               ui->set_Vhold,
                                                               ui->set_Vrecharge,
                                                               ui->set_Vmono,
                                                               ui->set_Vdrive,
                                                               ui->label_Vq,
                                                               ui->label_Vhold,
                                                               ui->label_Vrecharge,
                                                               ui->label_Vmono,
                                                               ui->label_Vdrive})
                w->hide();
            // This setup runs again whenever a system comes back. Without UniqueConnection each
            // return would add a connection, and one timeout would call the slot several times.
            connect(laserClockTimer,
                    &QTimer::timeout,
                    this,
                    &MainWindow::updateLaserClock,
                    Qt::UniqueConnection);
        }

        if (add_func == 1) {
            ddr3Capable = true;
            connect(ddr3Timer,
                    &QTimer::timeout,
                    this,
                    &MainWindow::processSetDDR3Clock,
                    Qt::UniqueConnection);
        }

        setLinkPictures(true);

        bool ok = false;
        // Seven decimal digits fit an int, where a full ten-digit serial might not: "1234567890"
        // gives 1234567. A prefix that is not a number gives 0.
        serialPrefixValue = dev_serial.left(7).toInt(&ok, 10);
        if (!ok)
            serialPrefixValue = 0;

        tdcEnabled = tdc_ena;
        if (tdcEnabled) {
            ui->group_TimersTDC->show();
        } else {
            ui->group_TimersTDC->hide();
            ui->box_TimersRaw->setChecked(true);
            ui->box_TimersHist->setChecked(false);
            ui->box_TimersImage->setChecked(false);
            // setChecked() does not emit clicked(), so the handler is called by hand to bring the
            // rest of the page in line with raw mode.
            on_box_TimersRaw_clicked();
        }

        // The timer is started by edits of gate width and offset. delay_set_gate() stops it first
        // thing, so a burst of edits ends in a single gate command.
        connect(
            gateTimer, &QTimer::timeout, this, &MainWindow::delay_set_gate, Qt::UniqueConnection);

        commandServer = new QTcpServer(this);
        if (serverPort == 9999) {
            ui->port_Server->show();
        } else if (ui->port_ServerExt->isHidden()) {
            // Once shown here, this field is not hidden again when the system goes, so the next
            // initialisation takes the branch below. isHidden() asks about the widget itself and
            // not whether it is on screen, so the test also works when the window is never shown.
            ui->port_ServerExt->show();
            ui->port_ServerExt->setText(QString::number(serverPort));
            changeServerPort(serverPort, false);
        } else {
            // A later initialisation with a port from the command line: the new server opens
            // on the port the first one ended up on.
            ui->port_Server->show();
            changeServerPort(serverPort, false);
        }
        // A plain connection is enough, as the server object is new at each initialisation.
        connect(commandServer, &QTcpServer::newConnection, this, &MainWindow::serverConnect);

        // The name is relative, so the file is looked for in the current working directory.
        if (QFile::exists(QStringLiteral("Config_Mask.txt"))) {
            processMaskData(QStringLiteral("Config_Mask.txt"));
            afterDelay(1550, &MainWindow::programMask);
        }

        checkSettings();
        readSettings();

        // One slow board is enough for the warning. It comes after the setup because the dialog
        // holds this function until it is closed; only the boot status below waits for it.
        if (usbSpeedMaster <= 2 || usbSpeedSlave <= 2)
            showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kUsb2Warning);

        reportStatus(QStringLiteral("Boot, USB%1 / USB%2, speed %3 MB/s")
                         .arg(usbSpeedMaster)
                         .arg(usbSpeedSlave)
                         .arg(usbSpeed, 0, 'g'));
        return;
    }

    // Unavailable. A board's own report (the processing system still runs) means its bring-up
    // failed.
    const bool boardFailed = systemConnected;
    // Other slots read a null pointer as "system lost": the poll between the two gate-ratio runs
    // ends on it. The objects are not deleted here.
    usbMaster = nullptr;
    usbSlave = nullptr;
    // The power state belongs to the boards that are gone: the next system starts from the
    // window's initial one, so that its bring-up runs the whole power-up again (VDD, then the
    // VOP enable, the presets and the operating voltage with the first live result).
    const bool fansChosen = operatorFans(); // kept in the settings as the operator left it
    fanRestorePending = false;
    vddEnabled = false;
    vopEnabled = false;
    peltierEnabled = true;
    fansEnabled = true;
    intensityShutdown = false;
    ui->actionDisable_VDD->setText(QStringLiteral("Enable VDD"));

    // This half may run again for the second board's report. Removing a connection that is no
    // longer there, or closing a closed server, has no effect.
    disconnect(statusTimer, &QTimer::timeout, this, &MainWindow::updateTime);
    if (commandServer) {
        disconnect(commandServer, &QTcpServer::newConnection, this, &MainWindow::serverConnect);
        commandServer->close();
    }
    // A client of the lost system is let go once the last results of its runs, queued behind
    // this report, have been written to it; it can reconnect when the system is back.
    if (clientConnected) {
        // QPointer turns null if the socket is deleted before the call runs. The other two tests
        // spare a newer client that has taken its place, and any client if the system is connected
        // again by then.
        QMetaObject::invokeMethod(
            this,
            [this, client = QPointer<QTcpSocket>(commandClient)] {
                if (client && client == commandClient && !systemConnected)
                    dropClient(true);
            },
            Qt::QueuedConnection);
    }

    for (int tab : kMeasurementTabs)
        ui->tabWidget->setTabEnabled(tab, false);
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->group_Voltages, ui->group_Freqs, ui->group_Temps, ui->group_TimersTDC})
        w->hide();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB,
                                                       ui->save_Debug,
                                                       ui->set_Vq,
                                                       ui->set_Vhold,
                                                       ui->set_Vrecharge,
                                                       ui->set_Vmono,
                                                       ui->set_Vex,
                                                       ui->set_Vdrive})
        w->setEnabled(false);
    ui->box_TimersRaw->setChecked(true);
    ui->box_TimersHist->setChecked(false);
    ui->box_TimersImage->setChecked(false);
    on_box_TimersRaw_clicked();
    progressBar->setFormat(QStringLiteral("System unavailable"));
    setLinkPictures(false);
    ui->port_Server->hide();
    tdcAligned = false;
    tdcEnabled = false;

    // Only a system that had come up can be lost unsafely.
    if (initReports > 0 && systemWasAvailable) {
        unsafeDisconnect = true;
        ++unsafePowerDowns;
        reportStatus(
            QStringLiteral("System disconnected unsafely, %1 times").arg(unsafePowerDowns));
        // fansEnabled was reset to true above, so the operator's choice is put in just for the
        // save; otherwise the reset value would be stored. Afterwards it returns to true for the
        // next system.
        fansEnabled = fansChosen;
        writeSettings();
        fansEnabled = true;
        // Cleared before the dialog below, whose event loop can deliver the other board's report.
        // That report then finds no initialised system, so one loss is counted and announced once.
        boardsFound = 0;
        initReports = 0;
        masterSerial.clear();
        slaveSerial.clear();
        systemWasAvailable = false;
        showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kUnsafeWarning);
    }

    if (boardFailed && headless)
        endHeadlessBringUp(master ? QStringLiteral("the master board failed")
                                  : QStringLiteral("the slave board failed"));
}

// The first reason wins: later calls return at the flag, so one failure is printed and one exit is
// scheduled. The process ends with code 1, which a calling script can tell from a normal end.
void MainWindow::endHeadlessBringUp(const QString &reason)
{
    if (headlessFailed)
        return;
    headlessFailed = true;
    qDebug() << "Bring-up failed, closing the application";
    writeStdoutLine(
        QStringLiteral("System could not be brought up (%1), closing the application").arg(reason));
    // The application is the timer's context, so the exit does not depend on this window still
    // existing.
    QTimer::singleShot(100, QCoreApplication::instance(), [] { QCoreApplication::exit(1); });
}

void MainWindow::processConnectionLost()
{
    if (shuttingDown)
        return;
    qDebug() << "Lost connection";
    // Read before processInitComplete(), which clears systemWasAvailable; the headless branch
    // below needs the earlier value.
    const bool cameUp = systemWasAvailable;
    stopSystem();

    const QList<float> zeros(320, 0.0f);
    ui->liveview->dataChanged(zeros, 0);
    ui->liveview_Counters->dataChanged(zeros, 0);
    ui->liveview_Spectrum->dataChanged(zeros, 0);
    ui->liveview_Timers->dataChanged(zeros, 0);

    // The failure half uses none of the versions, serials or speeds, so placeholders will do.
    processInitComplete(
        false, false, 0, 0, QStringLiteral("0000000000"), QString(), false, 0, 0, 0);
    // processInitComplete() clears this only for a system that had come up; here it is cleared for
    // a loss during bring-up too.
    boardsFound = 0;

    // Both boards report the loss: one discovery pass follows it.
    if (discoveryPending)
        return;
    // Only the discovery branch clears this flag again. In the branches that end the program it
    // stays set, so the second board's report stops at the test above and is not mistaken for a
    // failed bring-up once systemWasAvailable has been cleared.
    discoveryPending = true;
    if (isVisible()) {
        QTimer::singleShot(100, this, [this] {
            discoveryPending = false;
            checkDevices();
        });
    } else if (headless && !cameUp) {
        // Lost before it came up: the bring-up failed.
        endHeadlessBringUp(QStringLiteral("a board was lost"));
    } else if (!headlessFailed) {
        // Without a visible window there is nobody to wait for a reconnection, so the program ends
        // normally with code 0. After a failed bring-up this is skipped, as the exit with code 1
        // is already scheduled.
        QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
    }
}
