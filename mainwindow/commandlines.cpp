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

void CommandLines::take(const QByteArray &input,
                        bool strict,
                        const std::function<bool(const QByteArray &)> &run)
{
    QByteArray whole = pendingCommand;
    pendingCommand.clear();
    whole += input;
    if (whole.isEmpty())
        return;

    qsizetype nl = whole.indexOf('\n');
    if (nl < 0) {
        // Loose mode: a read without a line end is a command of its own, unless it is too long
        // or belongs to a line being skipped; then it is dropped, and so is the rest of its line
        // up to the next line end (keep() skips it).
        if (!strict && !discarding && whole.size() <= maxLength)
            run(whole);
        else
            keep(whole);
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
