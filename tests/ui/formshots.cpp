// Shows the main-window form in a plain QMainWindow on a real X display (Xvfb) and saves a
// screenshot of every page:
//   formshots <output-dir> [width height]
// Run through scripts/screenshot, which starts the X server. The host has no handlers, so the
// form is seen exactly as uic builds it, in the standard style sheet the program starts with;
// what the window changes at run time (hidden groups, panel heights, dark icons) is not shown.
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTextStream>
#include <QWidget>

namespace {

// Widgets of the shown page that got less room than their minimum size hint: clipped texts
// or squeezed controls, which the pictures alone make easy to miss.
void reportSqueezed(QWidget *page, int index)
{
    for (QWidget *w : page->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(page) || w->objectName().isEmpty()
            || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        // A size the form fixes itself (minimum or maximum set) is meant, not squeezed.
        const QSize hint
            = w->minimumSizeHint()
                  .expandedTo(w->minimumSize())
                  .boundedTo(w->maximumSize())
                  .boundedTo(w->minimumSize().isNull() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)
                                                       : w->minimumSize());
        const QSize size = w->size();
        if (size.width() < hint.width() || size.height() < hint.height())
            QTextStream(stdout) << "page " << index << ": " << w->objectName() << " is "
                                << size.width() << "x" << size.height() << ", needs "
                                << hint.width() << "x" << hint.height() << '\n';
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString outDir = args.value(1, QStringLiteral("."));
    const int width = args.value(2, QStringLiteral("1280")).toInt();
    const int height = args.value(3, QStringLiteral("800")).toInt();
    QDir().mkpath(outDir);

    QFile style(QStringLiteral(":/MvStyle.qss"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromLocal8Bit(style.readAll()));

    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    window.setGeometry(0, 0, width, height);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        QTextStream(stderr) << "window not exposed\n";
        return 1;
    }
    for (int i = 0; i < ui.tabWidget->count(); ++i) {
        ui.tabWidget->setCurrentIndex(i);
        QTest::qWait(300);
        reportSqueezed(ui.tabWidget->widget(i), i);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, width, height);
        const QString file = QStringLiteral("%1/page%2.png").arg(outDir).arg(i);
        if (!shot.save(file))
            return 1;
        QTextStream(stdout) << file << '\n';
    }
    return 0;
}
