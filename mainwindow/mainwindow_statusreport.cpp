// MainWindow: the status reports to the web server (system identity, versions and an event), one
// HTTPS GET each. A report is sent and forgotten; the last one (at closing, or the first after the
// deprecation notice) waits a bounded time for its answer and then ends the program.
#include "mainwindow.h"

#include "kestrixversion.h"
#include "webendpoint.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

// The report's address: the keys in their fixed order, each value percent-encoded on its own so
// that no text (an event with "&", "#" or "=") can change the query's structure.
QUrl reportUrl(std::initializer_list<std::pair<const char *, QString>> items)
{
    QUrl url = webendpoint::url(QStringLiteral("/log/logging.php"));
    if (url.isEmpty())
        return {};
    QByteArray query;
    for (const auto &[key, value] : items) {
        if (!query.isEmpty())
            query += '&';
        query += key;
        query += '=';
        query += QUrl::toPercentEncoding(value);
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

// Runs the events of the GUI thread (network and queued signals, no user input) until `reply`
// has finished or `ms` have passed; an unanswered request is then given up.
void awaitReply(QNetworkReply *reply, int ms)
{
    bool done = reply->isFinished();
    const QMetaObject::Connection c
        = QObject::connect(reply, &QNetworkReply::finished, [&done] { done = true; });
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    // Wakes the wait at the deadline (a precise timer: a coarse one may come early, and the wait
    // after it would last until some other event).
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    QEventLoop loop;
    while (!done && !deadline.hasExpired()) {
        wake.start(int(std::max<qint64>(1, deadline.remainingTime())));
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
    }
    QObject::disconnect(c);
    if (!done) {
        qDebug() << "Status report unanswered after" << ms << "ms, given up";
        reply->abort();
    }
}

} // namespace

// The system's serial, both board serials (master first), the software version in its shortest
// form ("2" for 2.0), the firmware and the hardware version.
void MainWindow::reportStatus(const QString &event)
{
    qDebug() << "Status report:" << event;
    processReportStatus(
        masterDeviceId,
        QString::fromStdString(masterSerial) + QStringLiteral(" / ")
            + QString::fromStdString(slaveSerial),
        QVersionNumber::fromString(QStringLiteral(KESTRIX_VERSION)).normalized().toString(),
        QString::number(fwVersion),
        QString::number(hwVersion),
        event);
}

void MainWindow::processReportStatus(const QString &mv_serial,
                                     const QString &dev_serial,
                                     const QString &sw_version,
                                     const QString &fw_version,
                                     const QString &hw_version,
                                     const QString &event)
{
    if (lastReportSent) {
        // The program is ending: the shutdown goes on without a further report.
        if (shuttingDown)
            finishShutdown();
        return;
    }

    QNetworkReply *reply = nullptr;
    const QUrl url = reportUrl({{"system", mv_serial},
                                {"serial", dev_serial},
                                {"software", sw_version},
                                {"firmware", fw_version},
                                {"hardware", hw_version},
                                {"event", event}});
    if (url.isEmpty()) {
        qDebug() << "Status report not sent: no web address";
    } else {
        auto *manager = new QNetworkAccessManager(this);
        connect(manager,
                &QNetworkAccessManager::finished,
                this,
                &MainWindow::processReportStatusComplete);
        connect(manager, &QNetworkAccessManager::finished, manager, &QObject::deleteLater);
        QNetworkRequest request = webendpoint::request(url);
        request.setRawHeader("User-Agent", QSysInfo::prettyProductName().toLocal8Bit());
        reply = manager->get(request);
    }

    if (!deprecatedVersion)
        return;

    // The last report of the program.
    lastReportSent = true;
    if (shuttingDown) {
        // Nothing of the window runs any more while the answer is awaited.
        for (QTimer *t : {laserClockTimer, gateTimer, progressTimer, ddr3Timer})
            if (t)
                t->stop();
    }
    if (reply)
        awaitReply(reply, kClosingReportWaitMs);
    qDebug() << "Report power down, close system result";
    if (shuttingDown)
        finishShutdown();
    else
        // The window's own shutdown follows (settings, supplies off, threads), without a report.
        QCoreApplication::quit();
}

void MainWindow::processReportStatusComplete(QNetworkReply *rep)
{
    qDebug() << "Status report result:" << rep << rep->error() << rep->errorString();
}
