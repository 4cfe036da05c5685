// Reading the phase-offset file (C-locale integers, fixed name, bounded read).
#include "phaseoffsets.h"

#include <QDir>
#include <QFile>

namespace phaseoffsets {

// The role alone picks the name, so a file written for one role is not found by read() for the
// other.
QString fileName(bool master)
{
    return master ? QStringLiteral("Lumetra_tdc_phase_offsets_master.txt")
                  : QStringLiteral("Lumetra_tdc_phase_offsets_slave.txt");
}

QString filePath(bool master)
{
    return QDir::current().filePath(fileName(master));
}

bool parse(const QByteArray &content, int count, QList<int> *offsetsPs)
{
    if (count <= 0 || offsetsPs == nullptr)
        return false;
    // A line feed after the last number counts as a further, empty part: "5\n7\n" with count 2
    // splits into three parts and is refused.
    const QList<QByteArray> parts = content.split('\n');
    if (parts.size() != count)
        return false;
    QList<int> values(count);
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        const int v = parts[i].toInt(&ok, 10);
        values[i] = ok ? v : 0;
    }
    *offsetsPs = values;
    return true;
}

bool read(bool master, int count, QList<int> *offsetsPs)
{
    QFile file(filePath(master));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // One byte more than the limit is asked for, so content of exactly 65536 bytes passes while
    // anything longer shows up without being read whole.
    const QByteArray content = file.read(kMaxFileBytes + 1);
    if (content.size() > kMaxFileBytes)
        return false;
    return parse(content, count, offsetsPs);
}

} // namespace phaseoffsets
