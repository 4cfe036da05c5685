// The colour scales of the displayed images and spectrograms, shared by the merger and the
// spectral processor: a three-band ramp from black through red and yellow to white, or with the
// channels reversed through blue and cyan, and grey images coloured with the red ramp.
#pragma once

#include <QImage>
#include <QRgb>

namespace colourmap {

// Colour of `count` on the scale 0 .. `max`: opaque black when max is below 1 (or not a
// number); counts outside the scale (and NaN, as 0) show the end colour of the scale.
QRgb ramp(double count, double max, bool blue);

// Format_RGB32 image of the size of `grey` (8- or 16-bit grey; other formats are converted to
// 16-bit grey) with every pixel in the red ramp colour of its grey value, scaled to `max`.
// A null image gives a null image.
QImage coloured(const QImage &grey, int max);

} // namespace colourmap
