// Texts of the message log that the device link, the workers and the window share.
#pragma once

#include <QString>

namespace messagelog {

// Opens every message block in the log; the window trims the log by whole blocks at this line.
inline const QString kSeparator = QStringLiteral("----------------------------------------");

} // namespace messagelog
