// Program entry: application identity, command line, splash screen, the main window, the
// headless tray icon, the style sheet and the event loop.
#include "kestrixversion.h"
#include "mainwindow.h"
#include "startup.h"
#include "stdoutwriter.h"
#include "terminationsignals.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSplashScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

// 200 polls of 2 ms bound the wait for the system to about 400 ms.
constexpr int kAvailabilityPolls = 200;
constexpr int kPollIntervalMs = 2;
// Frame 0 is the pixmap the splash starts with, so the animation steps through 1 to 29: 29 x 80
// ms, about 2.3 s.
constexpr int kSplashFrames = 30;
constexpr int kFrameIntervalMs = 80;

} // namespace

int main(int argc, char *argv[])
{
    // On Linux standard output already reaches the starting terminal; nothing to attach.
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrix"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRIX_VERSION));
    QCoreApplication::setOrganizationName(QStringLiteral("Morvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("morvane.example"));

    // Taken from Qt's list after QApplication has removed the options it handles itself, so the
    // parser's fixed positions hold.
    const StartupOptions options = parseStartupArguments(QCoreApplication::arguments());
    // Ctrl-C or a service manager's stop ends the event loop like a quit: the shutdown below
    // then powers the sensor down as after any other quit.
    quitOnTerminationSignals(&app);

    // Built in headless mode too, though not shown there, so the close timer and the final reset
    // need no case of their own.
    auto splash = std::make_unique<QSplashScreen>(QPixmap(QStringLiteral(":/Splash00.jpg")),
                                                  Qt::WindowStaysOnTopHint);
    if (!options.headless)
        splash->show();

    auto window = std::make_unique<MainWindow>();
    window->setProperty("platform", QStringLiteral("windows"));
    window->serverPort = options.port;
    window->strictMode = options.strict;
    window->headless = options.headless;

    // Declared outside the branch so that they outlive it. Neither the menu nor the tray icon
    // takes ownership of what it is given, so these pointers must hold the objects until the event
    // loop has returned.
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> trayMenu;
    std::unique_ptr<QAction> showAction;
    std::unique_ptr<QAction> hideAction;
    std::unique_ptr<QAction> quitAction;
    if (options.headless) {
        showAction = std::make_unique<QAction>(QStringLiteral("Show"));
        QObject::connect(
            showAction.get(), &QAction::triggered, window.get(), &QWidget::showMaximized);
        hideAction = std::make_unique<QAction>(QStringLiteral("Hide"));
        QObject::connect(hideAction.get(), &QAction::triggered, window.get(), &QWidget::hide);
        quitAction = std::make_unique<QAction>(QStringLiteral("Quit"));
        QObject::connect(quitAction.get(), &QAction::triggered, &app, &QCoreApplication::quit);
        trayMenu = std::make_unique<QMenu>();
        trayMenu->addAction(showAction.get());
        trayMenu->addAction(hideAction.get());
        trayMenu->addSeparator();
        trayMenu->addAction(quitAction.get());
        tray = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/Icon.svg")));
        if (options.trayMenu)
            tray->setContextMenu(trayMenu.get());
        tray->setVisible(true);
    }

    QFile styleFile(QStringLiteral(":/MvStyle.qss"));
    if (styleFile.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromLocal8Bit(styleFile.readAll()));

    // Both delays count from here while the steps below block this thread: up to 400 ms of polling
    // plus 2320 ms of animation is roughly 2.7 s, just short of the 3 s at which the window
    // appears. More or slower frames eat into that margin.
    QTimer::singleShot(3500, splash.get(), &QWidget::close);
    if (!options.headless)
        QTimer::singleShot(3000, window.get(), &QWidget::showMaximized);

    window->setWindowIcon(QIcon(QPixmap(QStringLiteral(":/Icon.svg"))));

    for (int pollsLeft = kAvailabilityPolls - 1; pollsLeft >= 0; --pollsLeft) {
        if (window->systemAvailable) {
            qDebug() << "System is available, show animation" << pollsLeft;
            QThread::msleep(kPollIntervalMs);
            break;
        }
        QThread::msleep(kPollIntervalMs);
    }

    // Headless with a system available matches none of the three branches and goes straight to the
    // event loop.
    if (!options.headless && window->systemAvailable) {
        for (int i = 1; i < kSplashFrames; ++i) {
            QThread::msleep(kFrameIntervalMs);
            splash->setPixmap(
                QPixmap(QStringLiteral(":/Splash%1.jpg").arg(i, 2, 10, QLatin1Char('0'))));
        }
    } else if (!options.headless) {
        qDebug() << "Close splash screen";
        splash->close();
        window->showMaximized();
    } else if (!window->systemAvailable) {
        qDebug() << "No system connected, closing the application";
        writeStdoutLine(QStringLiteral("No system connected, closing the application"));
        // quit() has no effect before exec() has started, so a timer delivers it once the loop
        // runs.
        QTimer::singleShot(100, &app, &QCoreApplication::quit);
    }

    const int rc = QApplication::exec();
    // Widgets must not outlive the application object. The tray icon goes before the menu it
    // points to, and the menu before its actions.
    window.reset();
    tray.reset();
    trayMenu.reset();
    showAction.reset();
    hideAction.reset();
    quitAction.reset();
    splash.reset();
    return rc;
}
