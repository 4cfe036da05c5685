// MainWindow: the slots and helpers that the measurement control, the result views, the
// supervision, the settings and the command server complete. The processing
// system is wired to them already; until their topics are built they take their arguments and
// do nothing, except where the shutdown sequence depends on them.
#include "mainwindow.h"

#include "kestrixversion.h"
#include "messagelog.h"

#include <QDebug>
#include <QStringListModel>

#include <algorithm>

// One command line from the command client. No command is known yet: every line is ignored
// without a reply, as unknown commands are.
void MainWindow::serverNewCommand(QByteArray commandReceived)
{
    Q_UNUSED(commandReceived);
}

// Adds lines to the end of the message log. Past kMaxLogLines the oldest lines go: whole
// messages (each starts with the separator line) where the log has them, never lines of the
// ones just added.
void MainWindow::appendToLog(const QStringList &lines)
{
    QStringList log = debugModel->stringList() + lines;
    const qsizetype newest = log.size() - lines.size();
    qsizetype cut = log.size() - kMaxLogLines;
    if (cut > 0) {
        const qsizetype message = log.indexOf(messagelog::kSeparator, cut);
        if (message >= 0)
            cut = message;
        log.remove(0, std::min(cut, newest));
    }
    debugModel->setStringList(log);
}
