// The command server's line splitting: reads of any bytes, in strict and loose mode, with a
// small line limit. Every command handed on is a line without its line feed and within the
// limit, the bytes kept never exceed the limit, and in strict mode the commands are exactly the
// stream's complete lines that fit the limit, whatever the cuts between the reads.
#include "commandlines.h"
#include "fuzzinput.h"

#include <QList>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using fuzzinput::require;
    FuzzedDataProvider in(data, size);
    const qsizetype limit = in.ConsumeIntegralInRange<qsizetype>(0, 40);
    const bool strict = in.ConsumeBool();
    const bool stops = in.ConsumeBool(); // the command handler may refuse to go on
    CommandLines lines(limit);
    QByteArray stream;
    QList<QByteArray> commands;
    bool stopped = false;
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeIntegralInRange(0, 15) == 0) {
            lines.reset();
            stream.clear();
            commands.clear();
            stopped = false;
            continue;
        }
        const QByteArray read = fuzzinput::bytes(in, 96);
        const uint8_t stopAt = stops ? in.ConsumeIntegral<uint8_t>() : 0;
        stream += read;
        lines.take(read, strict, [&](const QByteArray &command) {
            require(!command.contains('\n'));
            require(command.size() <= limit);
            commands.append(command);
            if (stops && stopAt == commands.size() % 256) {
                stopped = true;
                return false;
            }
            return true;
        });
        require(lines.pending().size() <= limit);
        require(!lines.pending().contains('\n'));
    }
    if (!strict || stopped)
        return 0;
    // Strict mode: the complete lines of the stream, those within the limit.
    QList<QByteArray> expected;
    const QList<QByteArray> parts = stream.split('\n');
    for (qsizetype i = 0; i + 1 < parts.size(); ++i)
        if (parts[i].size() <= limit)
            expected.append(parts[i]);
    require(commands == expected);
    const QByteArray tail = parts.last();
    require(lines.pending() == (tail.size() <= limit ? tail : QByteArray()));
    return 0;
}
