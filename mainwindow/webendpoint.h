// The web server of the update document and the status reports. Its address is the build-time
// setting KESTRIX_WEB_BASE, replaced by the environment variable of the same name when that is
// set (also when set empty): "https://" and a host, optionally a port and a path prefix. Only an
// https address is used; without one nothing is requested. KESTRIX_WEB_CA may name a PEM file of
// further certificate authorities to trust (for test servers); the server's certificate is always
// verified.
#pragma once

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

namespace webendpoint {

// The address `path` (starting with "/") below the base address; an empty QUrl when there is no
// usable base address.
QUrl url(const QString &path);

// The base address without its path, for texts that name the web site ("https://host"); empty
// when there is no usable base address.
QString siteAddress();

// A request for `url` whose TLS set-up verifies the peer against the system's authorities and
// those of KESTRIX_WEB_CA. Transfers that stall for kTransferTimeoutMs are given up.
QNetworkRequest request(const QUrl &url);
inline constexpr int kTransferTimeoutMs = 30000;

} // namespace webendpoint
