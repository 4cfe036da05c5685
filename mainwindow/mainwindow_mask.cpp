// MainWindow: the mask configurator: the mask editor (pixel clicks, typed pixel numbers, the
// mask text), mask files (open, save, the start-up mask), and programming and resetting the
// boards' pixel masks.
#include "mainwindow.h"

#include "intensitybar.h"
#include "maskfile.h"
#include "messagelog.h"
#include "threadhandover.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringListModel>
#include <QTimer>

#include <optional>

namespace {

using messagelog::kSeparator;

constexpr float kMasked = 100.0f;
// Skipped parts of a mask file named one by one in the message log; the rest are counted.
constexpr qsizetype kSkippedShown = 10;

QString fileFilter()
{
    return QStringLiteral("Text Files (*.txt *.csv)");
}

} // namespace

void MainWindow::setDisabledPix(int pix)
{
    emit startSetDisabledPix(pix);
}

// ---- editor ----

void MainWindow::showMask()
{
    ui->pixelSelect_Mask->dataChanged(maskState, 0);
}

void MainWindow::clearMaskEditor()
{
    maskEdited = false;
    ui->textField_Mask->clear();
    ui->newline_Mask->clear();
    maskState.fill(0.0f);
    showMask();
}

// Toggles one pixel in the editor. The bar reports only its own pixels; anything else would
// not name a pixel of the sensor and is ignored.
void MainWindow::update_pixel_Mask(int pix)
{
    if (pix < 0 || pix >= maskfile::kPixels)
        return;
    if (!maskEdited) {
        ui->textField_Mask->clear();
        maskEdited = true;
    }
    if (maskState[pix] != kMasked) {
        maskState[pix] = kMasked;
        showMask();
        ui->textField_Mask->appendPlainText(QString::number(pix));
    } else {
        maskState[pix] = 0.0f;
        showMask();
        QStringList lines
            = ui->textField_Mask->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.removeAll(QString::number(pix));
        ui->textField_Mask->setPlainText(lines.join(QLatin1Char('\n')));
    }
    ui->save_Mask->setEnabled(!ui->textField_Mask->toPlainText().isEmpty());
}

// One typed pixel number toggles that pixel; anything else is answered in the line itself.
void MainWindow::on_newline_Mask_returnPressed()
{
    static const QRegularExpression separators(QStringLiteral("(\\,|\\n)"));
    const QStringList parts = ui->newline_Mask->text().split(separators);
    if (parts.size() != 1) {
        ui->newline_Mask->setText(QStringLiteral("Invalid input"));
        return;
    }
    const std::optional<int> pixel = maskfile::pixelNumber(parts.first());
    if (!pixel) {
        ui->newline_Mask->setText(QStringLiteral("Invalid pixel"));
        return;
    }
    update_pixel_Mask(*pixel);
    ui->newline_Mask->clear();
}

// ---- mask files ----

// Reads a mask file into the editor and the three lists that program the boards. Only a
// regular file of at most maskfile::kMaxFileBytes is read; otherwise (or when it cannot be
// opened) nothing changes and the answer is false. Parts that name no pixel, or a pixel named
// before, are left out and listed in the message log.
bool MainWindow::processMaskData(const QString &fileName)
{
    if (fileName.isEmpty())
        return false;
    const QFileInfo info(fileName);
    QString refusal;
    if (!info.exists())
        refusal = QStringLiteral("it does not exist");
    else if (!info.isFile())
        refusal = QStringLiteral("it is not a regular file");
    else if (info.size() > maskfile::kMaxFileBytes)
        refusal = QStringLiteral("it is larger than %1 bytes").arg(maskfile::kMaxFileBytes);
    QFile file(fileName);
    QByteArray bytes;
    if (refusal.isEmpty()) {
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            refusal = file.errorString();
        else
            bytes = file.read(maskfile::kMaxFileBytes + 1); // the file may have grown since
        if (refusal.isEmpty() && bytes.size() > maskfile::kMaxFileBytes)
            refusal = QStringLiteral("it is larger than %1 bytes").arg(maskfile::kMaxFileBytes);
    }
    if (!refusal.isEmpty()) {
        qDebug().noquote() << "Mask file" << fileName << "not read:" << refusal;
        appendToLog(
            {kSeparator, QStringLiteral("Mask file %1 not read: %2").arg(fileName, refusal)});
        return false;
    }

    ui->textField_Mask->clear();
    ui->newline_Mask->clear();
    maskState.fill(0.0f);
    maskEdited = true;

    const maskfile::Contents contents = maskfile::parse(QString::fromUtf8(bytes));
    maskArray = contents.pixels;
    maskArrayMaster.clear();
    maskArraySlave.clear();
    QStringList lines;
    for (int pixel : contents.pixels) {
        maskState[pixel] = kMasked;
        lines << QString::number(pixel);
        // A pixel that no board serves stays in the sensor's mask only.
        if (const qsizetype channel = pixmapMaster.indexOf(pixel); channel >= 0)
            maskArrayMaster.append(int(channel));
        if (const qsizetype channel = pixmapSlave.indexOf(pixel); channel >= 0)
            maskArraySlave.append(int(channel));
    }
    ui->textField_Mask->setPlainText(lines.join(QLatin1Char('\n')));
    showMask();
    ui->save_Mask->setEnabled(!lines.isEmpty());

    // Empty parts (a final line feed, two separators in a row) are harmless; the others mean
    // the file did not say what its writer meant.
    QStringList skipped;
    qsizetype count = 0;
    for (const maskfile::SkippedPart &part : contents.skipped) {
        if (part.reason == maskfile::Skip::Empty)
            continue;
        if (++count <= kSkippedShown)
            skipped << maskfile::describe(part);
    }
    if (count > kSkippedShown)
        skipped << QStringLiteral("and %1 more").arg(count - kSkippedShown);
    if (count > 0) {
        qDebug().noquote() << "Mask file" << fileName << "skipped" << count << "parts";
        appendToLog(
            QStringList{kSeparator,
                        QStringLiteral("Mask file %1: %2 parts skipped").arg(fileName).arg(count)}
            + skipped);
    }
    return true;
}

// Sends the stored mask to both boards; the master's report ends it (processResultMask). An
// empty mask clears the boards' masks instead, which the boards do not report: it ends here.
void MainWindow::programMask()
{
    if (maskArray.isEmpty()) {
        emit startResetMask();
        processResultMask();
        return;
    }
    statusTimer->stop();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB,
                                                       ui->save_Mask})
        w->setEnabled(false);
    emitQueued([this] { emit startSetMask(maskArray, maskArrayMaster, maskArraySlave); });
}

void MainWindow::on_open_Mask_clicked()
{
    const QString fileName = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open Mask Data"), QString(), fileFilter());
    processMaskData(fileName);
    programMask();
}

// Saving is also how an edited mask is programmed: the text is written, read back and sent.
void MainWindow::on_save_Mask_clicked()
{
    const QString fileName = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save Mask Data"), QString(), fileFilter());
    if (fileName.isEmpty())
        return;
    const QByteArray text = ui->textField_Mask->toPlainText().toUtf8();
    QFile file(fileName);
    const bool saved = file.open(QIODevice::ReadWrite) && file.resize(0)
                       && file.write(text) == text.size() && file.flush();
    file.close();
    if (!saved) {
        showNotice(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("Save failed."));
        return;
    }
    processMaskData(fileName);
    programMask();
}

// Clears the boards' masks and the editor; the stored mask stays for the next power-up.
void MainWindow::on_reset_Mask_clicked()
{
    statusTimer->stop();
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->start_Counters, ui->start_Timers, ui->start_Pulse, ui->start_TestUSB})
        w->setEnabled(false);
    progressBar->setFormat(QStringLiteral("Resetting mask"));
    emit startResetMask();
    clearMaskEditor();
}

// The boards have programmed a mask (or cleared it).
void MainWindow::processResultMask()
{
    emit startSetDriveStrength(true);
    appendToLog({kSeparator, QStringLiteral("Pixel mask programming complete")});
    replyToClient(QStringLiteral("Mask configuration successful."), QByteArrayLiteral("DONE"));
    ui->save_Mask->setEnabled(true);
    enableButtons();
}
