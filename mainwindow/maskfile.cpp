#include "maskfile.h"

#include <bitset>

namespace maskfile {
namespace {

constexpr qsizetype kShownPartLength = 40;

// The reason `part` is no pixel, or none with the pixel in `pixel`.
std::optional<Skip> classify(QStringView part, int *pixel)
{
    const QStringView trimmed = part.trimmed();
    if (trimmed.isEmpty())
        return Skip::Empty;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok, 10);
    if (!ok)
        return Skip::NotANumber;
    if (value < 0 || value >= kPixels)
        return Skip::OutOfRange;
    *pixel = int(value);
    return std::nullopt;
}

} // namespace

std::optional<int> pixelNumber(QStringView part)
{
    int pixel = 0;
    if (classify(part, &pixel))
        return std::nullopt;
    return pixel;
}

Contents parse(QStringView text)
{
    if (text.startsWith(QChar(0xFEFF)))
        text = text.mid(1);
    Contents contents;
    std::bitset<kPixels> seen;
    qsizetype index = 0;
    qsizetype start = 0;
    while (true) {
        qsizetype end = start;
        while (end < text.size() && text[end] != QLatin1Char(',') && text[end] != QLatin1Char('\n'))
            ++end;
        const QStringView part = text.mid(start, end - start);
        int pixel = 0;
        std::optional<Skip> skip = classify(part, &pixel);
        if (!skip && seen.test(size_t(pixel)))
            skip = Skip::Repeated;
        if (skip) {
            contents.skipped.append(
                {index, part.trimmed().left(kShownPartLength).toString(), *skip});
        } else {
            seen.set(size_t(pixel));
            contents.pixels.append(pixel);
        }
        if (end >= text.size())
            break;
        start = end + 1;
        ++index;
    }
    return contents;
}

QString describe(const SkippedPart &part)
{
    QString reason;
    switch (part.reason) {
    case Skip::Empty:
        reason = QStringLiteral("empty");
        break;
    case Skip::NotANumber:
        reason = QStringLiteral("not a number");
        break;
    case Skip::OutOfRange:
        reason = QStringLiteral("no pixel 0 to %1").arg(kPixels - 1);
        break;
    case Skip::Repeated:
        reason = QStringLiteral("listed before");
        break;
    }
    return QStringLiteral("part %1 \"%2\": %3").arg(part.index + 1).arg(part.text, reason);
}

} // namespace maskfile
