#include "webendpoint.h"

#include "webaddress.h"

#include <QDebug>
#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace webendpoint {

namespace {

QUrl baseUrl()
{
    QString base = qEnvironmentVariableIsSet("KESTRIX_WEB_BASE")
                       ? qEnvironmentVariable("KESTRIX_WEB_BASE")
                       : QStringLiteral(KESTRIX_WEB_BASE_BUILT);
    base = base.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.isEmpty())
        return {};
    const QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        qDebug() << "Web address is not a plain https address, not used:" << base;
        return {};
    }
    return url;
}

} // namespace

QUrl url(const QString &path)
{
    QUrl url = baseUrl();
    if (url.isEmpty())
        return {};
    url.setPath(url.path() + path);
    return url;
}

QString siteAddress()
{
    const QUrl url = baseUrl();
    if (url.isEmpty())
        return {};
    return url.adjusted(QUrl::RemovePath).toString();
}

QNetworkRequest request(const QUrl &url)
{
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString caFile = qEnvironmentVariable("KESTRIX_WEB_CA");
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile);
        if (extra.isEmpty())
            qDebug() << "No certificates in KESTRIX_WEB_CA:" << caFile;
        tls.addCaCertificates(extra);
    }
    request.setSslConfiguration(tls);
    request.setTransferTimeout(kTransferTimeoutMs);
    return request;
}

} // namespace webendpoint
