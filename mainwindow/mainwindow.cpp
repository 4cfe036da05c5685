// MainWindow: construction and tear-down.
#include "mainwindow.h"

#include "stdoutwriter.h"
#include "ui_mainwindow.h"
#include "usb.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QVector>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    qRegisterMetaType<QVector<double>>("QVector<double>");
    qRegisterMetaType<QVector<int>>("QVector<int>");
    qRegisterMetaType<QVector<QVector<unsigned char>>>("QVector<QVector<unsigned char>>");
    qRegisterMetaType<QList<QStringList>>("QList<QStringList>");
    qRegisterMetaType<QList<QByteArrayList>>("QList<QByteArrayList>");
    qRegisterMetaType<long double>("long double");
    qRegisterMetaType<USB::timing_config>("USB::timing_config");
    qRegisterMetaType<USB::counting_config>("USB::counting_config");

    // Relative result and configuration paths refer to the program's directory.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    writeStdoutLine(QStringLiteral("Kestrix software version: ") + QStringLiteral("2.0"));

    ui = new Ui::MainWindow;
    ui->setupUi(this);

    checkDevices();
}

MainWindow::~MainWindow()
{
    delete ui;
    ui = nullptr;
}
