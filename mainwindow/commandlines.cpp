#include "commandlines.h"

#include <QDebug>

void CommandLines::reset()
{
    pendingCommand.clear();
    discarding = false;
}

void CommandLines::dropped() const
{
    qDebug() << "Command server: line longer than" << maxLength << "bytes dropped";
}

void CommandLines::keep(const QByteArray &part)
{
    if (discarding)
        return;
    if (part.size() > maxLength) {
        dropped();
        discarding = true;
        return;
    }
    pendingCommand = part;
}

void CommandLines::take(const QByteArray &input, bool strict,
                        const std::function<bool(const QByteArray &)> &run)
{
    QByteArray whole = pendingCommand;
    pendingCommand.clear();
    whole += input;
    if (whole.isEmpty())
        return;

    qsizetype nl = whole.indexOf('\n');
    if (nl < 0) {
        if (strict) {
            keep(whole);
        } else if (discarding) {
            discarding = false; // loose mode: the bytes of this read end the over-long line
        } else if (whole.size() > maxLength) {
            dropped();
        } else {
            run(whole);
        }
        return;
    }
    qsizetype start = 0;
    for (; nl >= 0; nl = whole.indexOf('\n', start)) {
        const qsizetype at = start;
        const qsizetype length = nl - start;
        start = nl + 1;
        if (discarding) {
            discarding = false; // the end of an over-long line
            continue;
        }
        if (length > maxLength) {
            dropped();
            continue;
        }
        if (!run(whole.mid(at, length)))
            return;
    }
    if (start < whole.size())
        keep(whole.mid(start));
}
