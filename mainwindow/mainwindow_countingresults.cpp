// MainWindow: photon-counting results. The result lines of a run, the count curves, the images
// of the counting and timestamping tabs with their frame play sequences, and the failed scan.
#include "mainwindow.h"

#include "qcustomplot.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QPixmap>
#include <QSlider>
#include <QSplitter>
#include <QStringListModel>
#include <QTimer>

#include <algorithm>

void MainWindow::processResultCounters(QStringList items)
{
    qDebug().noquote()
        << QStringLiteral("Time: %1 ms").arg(double(millisecondClock() - runStartClock), 0, 'f', 0);
    ui->label_CountersLiveCounts->hide();
    countersModel->setStringList(items);

    if (clientConnected) {
        qDebug() << "Send counts to server";
        // The client gets the results without the heading block.
        writeToClient(items.mid(3).join(QLatin1Char('\n')).toLocal8Bit());
        if (strictMode)
            writeToClient(QByteArrayLiteral("DONE"));
    }

    // A failed run ends on both boards and ends a live series; the bar names the failure.
    const bool failed = !items.isEmpty() && items.constLast() == QLatin1String("ERROR");
    if (failed) {
        if (usbMaster)
            usbMaster->countingRun = false;
        if (usbSlave)
            usbSlave->countingRun = false;
        liveScanning = false;
        ui->scroll_Counters->setEnabled(true);
    }

    // The last lines of a run the lost system ended: the window stays unavailable until the
    // boards are back.
    if (!usbMaster || !usbSlave) {
        liveScanning = false;
        streamMode = 0;
        return;
    }
    if (liveScanning) {
        // The next scan of a live series starts at once.
        emit startClearScanning();
        startScan();
    } else {
        enableButtons();
        streamMode = 0;
        if (failed)
            progressBar->setFormat(failureHeadline(items));
    }
}

QString MainWindow::failureHeadline(const QStringList &items)
{
    // The first line after the heading block names the failure.
    for (qsizetype i = 3; i < items.size(); ++i)
        if (!items.at(i).isEmpty())
            return items.at(i);
    return QStringLiteral("ERROR");
}

void MainWindow::processResultCountersCurves(QList<double> frames,
                                             QList<double> counts,
                                             bool avg,
                                             bool gated)
{
    QCustomPlot *plot = ui->curves_Counters;
    // A curve without values has nothing to draw either.
    if (frames.isEmpty() || counts.isEmpty()) {
        plot->hide();
        return;
    }
    const auto [low, top] = std::minmax_element(counts.cbegin(), counts.cend());
    const double topValue = *top;
    const double lowValue = *low;
    const double last = frames.last();

    if (!avg) {
        // Running curve, smoothed from the front (each step uses the value just smoothed).
        for (qsizetype i = 0; i + 2 < counts.size(); ++i)
            counts[i + 1] = 0.2 * counts[i] + 0.6 * counts[i + 1] + 0.2 * counts[i + 2];
        plot->graph(curveIndex)->setData(frames, counts);
        if (topValue > plot->yAxis->range().upper)
            plot->yAxis->setRange(plot->yAxis->range().lower, 1.2 * topValue);
        plot->replot(QCustomPlot::rpRefreshHint);
        // The last ten running curves stay visible.
        if (++curveIndex == 10)
            curveIndex = 0;
        return;
    }

    plot->show();
    plot->graph(10)->setData(frames, counts);
    plot->xAxis->setRange(0, last);
    plot->yAxis->setRange(0.8 * lowValue, 1.2 * topValue);
    plot->xAxis->setLabel(gated ? QStringLiteral("Gate step time [ps]")
                                : QStringLiteral("Frame [#]"));
    plot->replot(QCustomPlot::rpRefreshHint);
    if (curveIndex == 10)
        curveIndex = 0;
}

void MainWindow::processResultImage(int mode, QImage image, int pix)
{
    QWidget *group = nullptr;
    QPushButton *caption = nullptr;
    QLabel *label = nullptr;
    QSplitter *splitter = nullptr;
    bool wide = false;
    if (mode == 0 && ui->box_CountersImage->isChecked()) {
        group = ui->group_CountersImage;
        caption = ui->image_CountersText;
        label = ui->image_Counters;
        splitter = ui->splitter_Counters;
        wide = ui->box_CountersLive->isChecked();
    } else if (mode == 1 && ui->box_TimersImage->isChecked()) {
        timersImageSeen = true;
        group = ui->group_TimersImage;
        caption = ui->image_TimersText;
        label = ui->image_Timers;
        splitter = ui->splitter_TimersImage;
    }

    if (label) {
        group->show();
        caption->setText(pix == selectedPixel ? QStringLiteral("Image combined")
                                              : QStringLiteral("Image pixel %1").arg(pix));
        const int splitterWidth = splitter->width();
        const int targetWidth = wide ? splitterWidth : int(0.75 * splitterWidth);
        const QPixmap pixmap = QPixmap::fromImage(image).scaled(
            targetWidth, label->height() - 12, Qt::KeepAspectRatio, Qt::FastTransformation);
        label->setPixmap(pixmap);
        splitter->setSizes({splitterWidth - pixmap.width(), pixmap.width()});
    }

    // A play sequence goes on with one frame per shown image.
    if (countersPlaying)
        QTimer::singleShot(50, this, &MainWindow::increment_image_CountersPlaySequence);
    if (timersPlaying)
        QTimer::singleShot(50, this, &MainWindow::increment_image_TimersPlaySequence);
}

void MainWindow::increment_image_CountersPlaySequence()
{
    stepSlider(ui->image_CountersSlider);
}

void MainWindow::increment_image_TimersPlaySequence()
{
    stepSlider(ui->image_TimersSlider);
}

void MainWindow::processErrorScan()
{
    // Ends the boards' scan loops.
    if (usbMaster)
        usbMaster->countingRun = false;
    if (usbSlave)
        usbSlave->countingRun = false;
    // A live series ends with its failed scan: the window is idle again, and the next press of
    // the start button starts a run instead of only ending the series.
    liveScanning = false;
    ui->scroll_Counters->setEnabled(true);
    writeToClient(
        QByteArrayLiteral("The scan has failed. Received incorrect data from the USB. ERROR"));
    // The failure shows on the page and in the bar.
    ui->label_CountersLiveCounts->hide();
    countersModel->setStringList({QStringLiteral("----------------------------------------"),
                                  QStringLiteral("Scanning photon counting measurement."),
                                  QString(),
                                  QStringLiteral("Scan failed"),
                                  QStringLiteral("Received incorrect data from the USB"),
                                  QStringLiteral("ERROR")});
    enableButtons();
    progressBar->setFormat(QStringLiteral("Scan failed"));
}
