// A local HTTPS server on the loopback address for the tests of the update check and the status
// reports, with throw-away certificates made by the openssl tool (by CTest before the test, or by
// the test itself when started alone): a certificate authority, a server certificate for
// 127.0.0.1 signed by it, and a second authority that signed nothing (a client that trusts only
// that one must refuse the server).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslServer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <utility>

namespace webtest {

struct Certificates
{
    QTemporaryDir dir;
    QString caFile;      // trusted by clients that take KESTRIX_WEB_CA = caFile
    QString otherCaFile; // an authority that did not sign the server's certificate
    QString serverCertFile;
    QString serverKeyFile;
    QString error; // why make() failed

    bool make();
};

// One request as the server read it.
struct Request
{
    QByteArray method;
    QByteArray target;                    // path and query as sent, still percent-encoded
    QMap<QByteArray, QByteArray> headers; // names in lower case

    QByteArray path() const
    {
        const qsizetype q = target.indexOf('?');
        return q < 0 ? target : target.left(q);
    }
    // The query's keys in their order with their decoded values.
    QList<std::pair<QString, QString>> query() const;
};

class Server : public QObject
{
public:
    // Answer: documents by path (404 for others). Silent: reads requests, never answers.
    enum class Mode { Answer, Silent };

    explicit Server(Mode mode = Mode::Answer);
    bool start(const Certificates &certs);
    // "https://127.0.0.1:<port>" followed by `prefix`.
    QString base(const QString &prefix = QStringLiteral("/kx")) const;
    void setDocument(const QByteArray &path, const QByteArray &body) { documents[path] = body; }

    QList<Request> requests;
    int handshakes = 0; // TLS handshakes a client started

private:
    void serve(QSslSocket *socket);

    Mode mode;
    QSslServer server;
    QMap<QByteArray, QByteArray> documents;
};

} // namespace webtest
