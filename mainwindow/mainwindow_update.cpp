// MainWindow: the update check (the update document of the web server, the new-version and
// latest-version notices) and the notice of a software version that is no longer supported.
#include "mainwindow.h"

#include "kestrixversion.h"
#include "stdoutwriter.h"
#include "updatedocument.h"
#include "webendpoint.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTimer>

#include <utility>

namespace {

QVersionNumber programVersion()
{
    return QVersionNumber::fromString(QStringLiteral(KESTRIX_VERSION));
}

const QString kNewVersion = QStringLiteral("A new software version is available.");
const QString kLatestVersion
    = QStringLiteral("You are currently using the latest software version.");

} // namespace

void MainWindow::on_actionCheck_updates_triggered()
{
    manualUpdateCheck = true;
    checkUpdate();
}

void MainWindow::checkUpdate()
{
    const QUrl url = webendpoint::url(QStringLiteral("/software/Kestrix_update.xml"));
    if (url.isEmpty()) {
        qDebug() << "Update check not possible: no web address";
        applyUpdateAnswer({});
        return;
    }
    auto *manager = new QNetworkAccessManager(this);
    connect(manager, &QNetworkAccessManager::finished, this, &MainWindow::checkUpdateVersion);
    connect(manager, &QNetworkAccessManager::finished, manager, &QObject::deleteLater);
    QNetworkReply *reply = manager->get(webendpoint::request(url));
    // A document longer than any update document is not fetched to its end.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > kMaxUpdateDocumentBytes || total > kMaxUpdateDocumentBytes) {
            qDebug() << "Update document too long, not read";
            reply->abort();
        }
    });
}

void MainWindow::checkUpdateVersion(QNetworkReply *rep)
{
    // An answer that comes while the closing report is awaited is of no use any more.
    if (shuttingDown)
        return;
    QByteArray document;
    if (rep->error() == QNetworkReply::NoError)
        document = rep->read(kMaxUpdateDocumentBytes + 1);
    else
        qDebug() << "Update check failed:" << rep->errorString();
    applyUpdateAnswer(document);
}

// A failed fetch reads as an empty document: nothing is known, and only a manual check says so.
void MainWindow::applyUpdateAnswer(const QByteArray &document)
{
    const UpdateDocument doc = parseUpdateDocument(document);
    latestVersion = doc.latest;
    deprecatedBuild = doc.deprecated;
    const QUrl download = httpsDownloadAddress(doc.downloadAddress);
    if (!doc.downloadAddress.isEmpty() && download.isEmpty())
        qDebug() << "Download address is not an https address, not offered:" << doc.downloadAddress;
    const bool manual = std::exchange(manualUpdateCheck, false);
    if (versionAbove(doc.latest, programVersion()) && !download.isEmpty())
        showNewVersion(doc.latest, doc.changeLog, download);
    else if (manual)
        showLatestVersion(doc.latest);
}

void MainWindow::showNewVersion(const QVersionNumber &latest,
                                const QString &changeLog,
                                const QUrl &download)
{
    const QString versions = QStringLiteral("Current version: %1, new version: %2")
                                 .arg(programVersion().toString(), latest.toString());
    if (!interactive()) {
        writeStdoutLine(QStringLiteral("Notice: ") + kNewVersion + QLatin1Char(' ') + versions
                        + QStringLiteral(". Download: ") + download.toString());
        return;
    }
    QMessageBox box(this);
    box.setIcon(QMessageBox::Information);
    box.setText(kNewVersion);
    box.setInformativeText(versions);
    box.setDetailedText(changeLog);
    box.setStandardButtons(QMessageBox::Open | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Open);
    box.button(QMessageBox::Open)->setText(QStringLiteral("Download now"));
    if (box.exec() == QMessageBox::Open)
        QDesktopServices::openUrl(download);
}

void MainWindow::showLatestVersion(const QVersionNumber &latest)
{
    const QString versions = QStringLiteral("Current version: %1, available version: %2")
                                 .arg(programVersion().toString(), latest.toString());
    if (!interactive()) {
        writeStdoutLine(QStringLiteral("Notice: ") + kLatestVersion + QLatin1Char(' ') + versions);
        return;
    }
    QMessageBox box(QMessageBox::Information, QString(), kLatestVersion, QMessageBox::Ok, this);
    box.setInformativeText(versions);
    box.exec();
}

// The running version is older than a version the web server has marked as no longer supported:
// the user is told, no measurement is asked for any more, and the program ends a second after
// the notice.
void MainWindow::processErrorDeprecated()
{
    qDebug() << "Deprecated software version detected";
    deprecatedVersion = true;
    const QString site = webendpoint::siteAddress();
    showNotice(QMessageBox::Warning,
               QStringLiteral("Warning"),
               QStringLiteral("This software is no longer supported and should no longer be used. "
                              "Please update to the latest version available through ")
                   + (site.isEmpty() ? QStringLiteral("the maker's web site") : site)
                   + QStringLiteral("."));
    QTimer::singleShot(1000, QCoreApplication::instance(), &QCoreApplication::quit);
}
