// MainWindow: the command server. A client on the same machine connects over TCP, sends text
// commands ended by line feeds and receives the replies and result streams. GUI thread only.
//
// Safety: the server listens on the loopback address only and accepts loopback peers only; one
// client is served at a time; a line longer than kMaxCommandLength is dropped whole; a client's
// input is taken in pieces of at most kClientReadBuffer bytes; a client that lets more than
// kMaxUnsentToClient bytes of replies pile up unread is disconnected.
#include "mainwindow.h"

#include "stdoutwriter.h"
#include "ui_mainwindow.h"
#include "usbtdchandler.h"

#include <QDebug>
#include <QHostAddress>
#include <QIcon>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int kDefaultPort = 9999;
constexpr int kLowestListedPort = 9990; // the port list runs from 9999 down to here
constexpr int kHighestPort = 65535;
constexpr int kLowestSearchedPort = 1; // a busy port gives way down to this one

} // namespace

void MainWindow::showServerState(const QString &picture, const QString &text)
{
    ui->status_Server->setPixmap(QIcon(picture).pixmap(50, 50));
    ui->label_Server->setText(text);
}

// Closes the listening socket and listens on the local host at `port`. When that fails, a port
// given on the command line gives way to the next lower free port; a port from the list moves
// the list to its next entry, whose selection tries again.
void MainWindow::changeServerPort(int port, bool dropdown)
{
    if (!commandServer)
        return;
    // No port above the highest exists: trying them one by one would end here too.
    port = std::min(port, kHighestPort);
    for (;;) {
        commandServer->close();
        const bool ok = port >= 0 && commandServer->listen(QHostAddress::LocalHost, quint16(port));
        if (ok && port == 0)
            port = commandServer->serverPort(); // port 0: the system chose a free one
        serverPort = port;
        ui->port_ServerExt->setText(QString::number(port));
        qDebug() << "TCP/IP port: " << port;
        qDebug() << "TCP/IP connection check" << ok;
        if (ok) {
            writeStdoutLine(QStringLiteral("TCP/IP port: ") + QString::number(port));
            return;
        }
        if (dropdown) {
            const int next = kDefaultPort + 1 - port;
            if (next >= 1 && next <= kDefaultPort - kLowestListedPort) {
                ui->port_Server->setCurrentIndex(next);
                return;
            }
        } else if (port > kLowestSearchedPort) {
            --port;
            continue;
        }
        // Port 0 would not be a lower port but any free one: the search ends at port 1.
        commandServer->close();
        qDebug() << "TCP/IP: no free port, the command server stays closed";
        showServerState(QStringLiteral(":/ServerOff.svg"), QStringLiteral("Server not available"));
        return;
    }
}

void MainWindow::on_port_Server_currentIndexChanged(int index)
{
    if (index < 0)
        return;
    serverPort = kDefaultPort - index;
    changeServerPort(kDefaultPort - index, true);
}

// Forgets a client: its signals no longer reach the window, and it is closed and deleted. A
// graceful close lets the replies already written go out first, for a few seconds at most.
void MainWindow::releaseClient(QTcpSocket *client, bool graceful)
{
    if (!client)
        return;
    disconnect(client, nullptr, this, nullptr);
    if (!graceful) {
        client->abort();
        client->deleteLater();
        return;
    }
    connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
    QTimer::singleShot(kClientCloseMs, client, [client] {
        client->abort();
        client->deleteLater();
    });
    client->disconnectFromHost();
    if (client->state() == QAbstractSocket::UnconnectedState)
        client->deleteLater();
}

void MainWindow::serverConnect()
{
    QTcpServer *server = qobject_cast<QTcpServer *>(sender());
    if (!server)
        server = commandServer;
    QTcpSocket *client = server ? server->nextPendingConnection() : nullptr;
    if (!client)
        return;
    // The server listens on the loopback address; anything else is not served.
    if (!client->peerAddress().isLoopback()) {
        qDebug() << "Command client refused:" << client->peerAddress().toString();
        releaseClient(client, false);
        return;
    }

    showServerState(QStringLiteral(":/ServerOn.svg"),
                    QStringLiteral("Server connected:\n Remote operation"));
    // The newest client is the one served; an earlier one is closed.
    if (commandClient && commandClient != client)
        releaseClient(commandClient, true);
    commandClient = client;
    // A part line of an earlier client is not joined to this client's first line.
    commandLines.reset();
    client->setReadBufferSize(kClientReadBuffer);
    client->write("Kestrix command server");
    client->flush();
    connect(client, &QTcpSocket::readyRead, this, &MainWindow::serverNewData);
    connect(client, &QTcpSocket::disconnected, this, [this, client] {
        if (client == commandClient)
            serverDisconnect();
    });
    clientConnected = true;
}

void MainWindow::serverDisconnect()
{
    dropClient(true);
}

void MainWindow::dropClient(bool graceful)
{
    // "Server ready" only while the server is open; without a system it is not available.
    if (ui && commandServer && commandServer->isListening())
        showServerState(QStringLiteral(":/ServerReady.svg"),
                        QStringLiteral("Server ready:\n LocalHost::"));
    QTcpSocket *client = commandClient;
    commandClient = nullptr;
    releaseClient(client, graceful);
    clientConnected = false;
}

void MainWindow::serverNewData()
{
    // A command that waits in an event loop lets more input arrive; it is read below, after the
    // current line, so that the lines keep their order.
    if (readingCommands)
        return;
    readingCommands = true;
    while (commandClient && commandClient->bytesAvailable() > 0) {
        const QTcpSocket *from = commandClient;
        // Lines already read from a client that has since been replaced are not carried out.
        commandLines.take(
            commandClient->readAll(), strictMode, [this, from](const QByteArray &line) {
                serverNewCommand(line);
                return commandClient == from;
            });
    }
    readingCommands = false;
}

void MainWindow::writeToClient(const QByteArray &data)
{
    if (!clientConnected || !commandClient)
        return;
    if (commandClient->bytesToWrite() + data.size() > kMaxUnsentToClient) {
        qDebug() << "Command client does not read its replies; connection closed";
        dropClient(false);
        return;
    }
    commandClient->write(data);
    commandClient->flush();
}

void MainWindow::replyToClient(const QString &text, const QByteArray &marker)
{
    if (!clientConnected)
        return;
    if (!text.isEmpty())
        writeToClient(text.toLocal8Bit());
    if (strictMode)
        writeToClient(marker);
}

void MainWindow::processResultServerBin(QByteArray data)
{
    writeToClient(data);
}

void MainWindow::processResultServer(QStringList items)
{
    if (!clientConnected)
        return;
    writeToClient(items.join(QLatin1Char('\n')).toLocal8Bit());
}

void MainWindow::processResultStream(QByteArray stream_data)
{
    if (!clientConnected || !commandClient)
        return;
    // The timestamp handlers hold back while much is still waiting to be sent.
    const qint64 waiting = commandClient->bytesToWrite();
    if (tdcHandlerMaster)
        tdcHandlerMaster->pending_stream_bytes = waiting;
    if (tdcHandlerSlave)
        tdcHandlerSlave->pending_stream_bytes = waiting;
    writeToClient(stream_data);
}
