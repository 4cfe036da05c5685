// Reading the per-board phase-offset file of the TDC pixel alignment: one fine offset in ps per
// pixel, written by the board's TDC handler after a fine alignment, read back by its data handler.
// Plain text in the current directory: N decimal integers, one per line, a single line feed
// between lines and none after the last.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace phaseoffsets {

// A file written for at most 170 pixels is about 2 KiB; anything far larger is not ours.
constexpr qint64 kMaxFileBytes = 65536;

// "Lumetra_tdc_phase_offsets_master.txt" or "Lumetra_tdc_phase_offsets_slave.txt".
QString fileName(bool master);
// The file of the role in the current directory.
QString filePath(bool master);

// Takes the offsets from file content when it splits at line feeds into exactly `count` parts
// (count above 0); a part that is not a decimal integer fitting an int gives 0. Otherwise
// returns false and leaves `offsetsPs` unchanged.
bool parse(const QByteArray &content, int count, QList<int> *offsetsPs);

// Reads the role's file; false (and `offsetsPs` unchanged) when it is missing, too large or
// does not hold exactly `count` values.
bool read(bool master, int count, QList<int> *offsetsPs);

} // namespace phaseoffsets
