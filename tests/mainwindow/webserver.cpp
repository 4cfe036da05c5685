/*
 * Makes the certificates a local TLS test needs, then runs a small HTTP responder that records
 * what clients send. The certificates come first: Certificates::make() settles the four paths, and
 * Server::start() reads the server's certificate and key from them. Each connection then goes
 * through serve(), which splits the incoming bytes into requests, appends them to `requests` and,
 * unless the mode is silent, answers from `documents`. All of this runs on signals, so the thread
 * that owns the server must keep its event loop turning.
 */
#include "webserver.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QUrl>

namespace webtest {

namespace {

bool openssl(const QStringList &args, QString &error)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    // A program that can't be started also makes waitForFinished() return false, just like one
    // still running after 30 s. The exit code means something only after a normal exit, hence the
    // order of the checks.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = QStringLiteral("openssl %1: %2 %3")
                    .arg(args.join(' '), p.errorString(), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

bool makeAuthority(const QString &stem, const QString &name, QString &error)
{
    // The key is written unencrypted (-nodes), so openssl doesn't stop to ask for a passphrase.
    // The suffixes matter: make() passes the stem "ca" and later signs with ca.pem and ca.key.
    return openssl({"req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-days",
                    "2",
                    "-subj",
                    "/CN=" + name,
                    "-keyout",
                    stem + ".key",
                    "-out",
                    stem + ".pem",
                    "-addext",
                    "basicConstraints=critical,CA:TRUE",
                    "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"},
                   error);
}

} // namespace

bool Certificates::make()
{
    // Made by the test run (tests/mainwindow/makecerts.sh) when the test is started by CTest.
    const QString made = QStringLiteral(KESTRIX_WEB_CERTS "/");
    // Only these two files are looked for; ca.pem and server.key are taken to lie beside them.
    if (QFile::exists(made + "server.pem") && QFile::exists(made + "other.pem")) {
        caFile = made + "ca.pem";
        otherCaFile = made + "other.pem";
        serverCertFile = made + "server.pem";
        serverKeyFile = made + "server.key";
        return true;
    }
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary directory");
        return false;
    }
    // These files last as long as this object, because QTemporaryDir removes its directory when
    // destroyed.
    const QString d = dir.path() + QLatin1Char('/');
    caFile = d + "ca.pem";
    otherCaFile = d + "other.pem";
    serverCertFile = d + "server.pem";
    serverKeyFile = d + "server.key";
    QFile ext(d + "server.ext");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n");
    // Closing flushes the text to disk before the openssl process reads it.
    ext.close();
    // The order counts: signing the request needs the authority's files and the .csr from the
    // steps before. The chain stops at the first failure, so `error` describes that step.
    return makeAuthority(d + "ca", "Kestrix test authority", error)
           && makeAuthority(d + "other", "Kestrix other authority", error)
           && openssl({"req",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:prime256v1",
                       "-nodes",
                       "-subj",
                       "/CN=127.0.0.1",
                       "-keyout",
                       serverKeyFile,
                       "-out",
                       d + "server.csr"},
                      error)
           && openssl({"x509",
                       "-req",
                       "-in",
                       d + "server.csr",
                       "-CA",
                       caFile,
                       "-CAkey",
                       d + "ca.key",
                       "-CAcreateserial",
                       "-days",
                       "2",
                       "-extfile",
                       d + "server.ext",
                       "-out",
                       serverCertFile},
                      error);
}

QList<std::pair<QString, QString>> Request::query() const
{
    QList<std::pair<QString, QString>> items;
    const qsizetype q = target.indexOf('?');
    if (q < 0)
        return items;
    // Splitting comes before decoding, so an encoded & or = stays inside its value. "/kx?a=1&b"
    // gives (a, 1) and (b, empty), "k=x=y" gives (k, x=y), and a bare trailing "?" gives one pair
    // of empty strings.
    for (const QByteArray &item : target.mid(q + 1).split('&')) {
        const qsizetype eq = item.indexOf('=');
        const QByteArray key = eq < 0 ? item : item.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return items;
}

Server::Server(Mode mode)
    : mode(mode)
{
    // Counted at the start, so handshakes that later fail are included.
    connect(&server, &QSslServer::startedEncryptionHandshake, this, [this] { ++handshakes; });
    connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied. The cast
        // holds because QSslServer creates QSslSocket objects.
        while (QTcpSocket *s = server.nextPendingConnection())
            serve(static_cast<QSslSocket *>(s));
    });
}

bool Server::start(const Certificates &certs)
{
    QFile key(certs.serverKeyFile);
    if (!key.open(QIODevice::ReadOnly))
        return false;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(certs.serverCertFile));
    // The algorithm has to match the EC key that make() requests.
    tls.setPrivateKey(QSslKey(&key, QSsl::Ec));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Set before listening, so that the first client already meets the certificate. Port 0 lets
    // the system choose a free port, which is why base() is useful only after start().
    server.setSslConfiguration(tls);
    return server.listen(QHostAddress::LocalHost, 0);
}

QString Server::base(const QString &prefix) const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()) + prefix;
}

void Server::serve(QSslSocket *socket)
{
    socket->setParent(this);
    // Shared with the lambda, so a request that arrives in pieces is kept between readyRead
    // signals until its blank line comes.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        qsizetype end;
        // The blank line alone ends a request; bytes after it stay in the buffer as the beginning
        // of the next one.
        while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            buffer->remove(0, end + 4);
            Request r;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            r.method = first.value(0);
            r.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    r.headers[lines[i].left(colon).trimmed().toLower()]
                        = lines[i].mid(colon + 1).trimmed();
            }
            requests.append(r);
            // The request is already recorded here, and the connection stays open, so the client
            // is left waiting.
            if (mode == Mode::Silent)
                continue;
            const auto doc = documents.constFind(r.path());
            const QByteArray body = doc != documents.cend() ? *doc : QByteArray("not found");
            socket->write(
                (doc != documents.cend() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n")
                + QByteArray("Content-Type: text/xml\r\nContent-Length: ")
                + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // Qt closes the socket only after the pending answer has been written.
            socket->disconnectFromHost();
        }
    });
}

} // namespace webtest
