// Cuts the byte stream of a command client into command lines: each line ends with a line feed
// (a carriage return stays part of the line). In loose mode bytes that arrive without any line
// feed are a command of their own; in strict mode they wait for their line end. A line longer
// than the limit is dropped whole, so that a client cannot make the kept bytes grow without end;
// in loose mode that is a read (with the bytes kept from before) longer than the limit, and the
// rest of its line, up to the next line feed, is dropped with it.
#pragma once

#include <QByteArray>

#include <functional>

class CommandLines
{
public:
    explicit CommandLines(qsizetype maxLength)
        : maxLength(maxLength)
    {}

    // Joins `input` to the bytes kept from before and hands every complete command to `run`,
    // in order, each before the next. `run` returns false to stop: the rest of `input` is then
    // dropped.
    void take(const QByteArray &input,
              bool strict,
              const std::function<bool(const QByteArray &)> &run);
    // Forgets the kept bytes (a new client starts afresh).
    void reset();
    // Bytes after the last line end, waiting for the rest of their line.
    const QByteArray &pending() const { return pendingCommand; }

private:
    void keep(const QByteArray &part);
    void dropped() const;

    qsizetype maxLength;
    QByteArray pendingCommand;
    bool discarding = false; // the rest of an over-long line is being skipped
};
