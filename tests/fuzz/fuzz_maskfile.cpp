// Mask-file text: the bytes of a file as the mask editor reads them (UTF-8), or any UTF-16 text.
// The pixels taken are in 0..319, each once, and are exactly the distinct pixel numbers of the
// text's parts in their order; written back as the editor writes a mask file (one pixel a line)
// and read again they give the same list and nothing skipped. Every skipped part can be told.
#include "fuzzinput.h"
#include "maskfile.h"

#include <QList>
#include <QString>

#include <bitset>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using fuzzinput::require;
    if (size == 0)
        return 0;
    QString text;
    if (data[0] & 1) { // any UTF-16 code units, lone surrogates included
        for (size_t i = 1; i + 1 < size; i += 2)
            text.append(QChar(char16_t(data[i] | data[i + 1] << 8)));
    } else {
        text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    }

    const maskfile::Contents contents = maskfile::parse(text);

    // A model of the splitting: the parts between commas and line feeds, each named pixel once.
    QString body = text;
    if (body.startsWith(QChar(0xFEFF)))
        body.remove(0, 1);
    const QStringList parts
        = body.replace(QLatin1Char('\n'), QLatin1Char(',')).split(QLatin1Char(','));
    QList<int> expected;
    std::bitset<maskfile::kPixels> seen;
    for (const QString &part : parts) {
        const std::optional<int> pixel = maskfile::pixelNumber(part);
        if (!pixel)
            continue;
        require(*pixel >= 0 && *pixel < maskfile::kPixels);
        // Surrounding white space does not change what a part names.
        require(maskfile::pixelNumber(QStringLiteral(" \t") + part + QStringLiteral("\r "))
                == pixel);
        if (!seen.test(size_t(*pixel))) {
            seen.set(size_t(*pixel));
            expected.append(*pixel);
        }
    }
    require(contents.pixels == expected);
    require(contents.pixels.size() + contents.skipped.size() == parts.size());
    qsizetype lastIndex = -1;
    for (const maskfile::SkippedPart &part : contents.skipped) {
        require(part.index > lastIndex && part.index < parts.size());
        lastIndex = part.index;
        require(part.text.size() <= 40);
        require(!maskfile::describe(part).isEmpty());
    }

    // Written back the way the editor saves a mask, then read as a file again.
    QStringList lines;
    for (int pixel : contents.pixels)
        lines << QString::number(pixel);
    const maskfile::Contents again
        = maskfile::parse(QString::fromUtf8(lines.join(QLatin1Char('\n')).toUtf8()));
    require(again.pixels == contents.pixels);
    // An empty mask is an empty text: one empty part, nothing else.
    for (const maskfile::SkippedPart &part : again.skipped)
        require(contents.pixels.isEmpty() && part.reason == maskfile::Skip::Empty);
    return 0;
}
