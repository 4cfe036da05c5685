// Pixel-mask text: pixel numbers 0..319 in decimal, separated by commas or line feeds, as the
// mask editor writes and reads it. Pure functions, usable from any thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace maskfile {

inline constexpr int kPixels = 320;
// Mask files longer than this are not read. A mask of every pixel, as the editor writes it,
// takes 1.2 kB; the rest leaves room for hand-made files with spaces and line ends.
inline constexpr qint64 kMaxFileBytes = 64 * 1024;

enum class Skip {
    Empty,      // nothing between two separators (or after a final line feed)
    NotANumber, // not a decimal integer
    OutOfRange, // a number outside 0..319
    Repeated,   // a pixel listed before
};

struct SkippedPart
{
    qsizetype index = 0; // position of the part in the text, from 0
    QString text;        // the part without surrounding white space, at most 40 characters
    Skip reason = Skip::Empty;
};

struct Contents
{
    QList<int> pixels; // the pixels in text order, each once
    QList<SkippedPart> skipped;
};

// The pixel number of one part (surrounding white space ignored): none for anything but a
// decimal integer in 0..319.
std::optional<int> pixelNumber(QStringView part);

// Splits `text` at commas and line feeds (a leading byte-order mark ignored) and takes every
// part that names a pixel not named before; the others are listed as skipped.
Contents parse(QStringView text);

// One line that tells what was skipped and why, such as: part 3 "abc": not a number.
QString describe(const SkippedPart &part);

} // namespace maskfile
