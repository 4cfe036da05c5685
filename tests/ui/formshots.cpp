// Shows the main window on a real X display (Xvfb) and saves a screenshot of every page:
//   formshots <output-dir> [width height] [dark]
// Run through tests/ui/screenshot.sh, which starts the X server.
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString outDir = args.value(1, QStringLiteral("."));
    const int width = args.value(2, QStringLiteral("1280")).toInt();
    const int height = args.value(3, QStringLiteral("800")).toInt();
    const bool dark = args.value(4) == QLatin1String("dark");
    QDir().mkpath(outDir);

    QFile style(dark ? QStringLiteral(":/MvStyleDark.qss") : QStringLiteral(":/MvStyle.qss"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromLocal8Bit(style.readAll()));

    MainWindow window;
    window.setGeometry(0, 0, width, height);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        QTextStream(stderr) << "window not exposed\n";
        return 1;
    }
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    if (!tabs)
        return 1;
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        QTest::qWait(300);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, width, height);
        const QString file = QStringLiteral("%1/page%2%3.png")
                                 .arg(outDir)
                                 .arg(i)
                                 .arg(dark ? QStringLiteral("-dark") : QString());
        if (!shot.save(file))
            return 1;
        QTextStream(stdout) << file << '\n';
    }
    return 0;
}
