// The main window: GUI controller of the whole system (device discovery, connection of the
// workers, measurement control and result views). GUI thread only.
#pragma once

#include <QMainWindow>
#include <QString>

#include <string>

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Both boards were found by discovery; polled by the program entry before the event loop.
    bool systemAvailable = false;
    // Command-server options, stored by the program entry after construction.
    bool strictMode = false;
    int serverPort = 9999;

public slots:
    void checkDevices();
    void connectDevices();

private:
    // The form: every widget of the window, reached by its object name.
    Ui::MainWindow *ui = nullptr;

    // Discovery state.
    int boardsFound = 0;
    std::string masterSerial;
    std::string slaveSerial;
    QString masterDeviceId;
    int initReports = 0;
};
