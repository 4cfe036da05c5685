// Word-level board access and bounded retries.
#include "boardio.h"

#include <QDebug>
#include <QString>
#include <QThread>

namespace {

constexpr int kRetryIntervalMs = 10;

} // namespace

void BoardIo::wireIn(WireIn endpoint, uint32_t value) const
{
    // The mask 0xFFFFFFFF replaces all 32 bits of the word, so a caller passes the complete value
    // and no bit of an earlier command survives. The value reaches the board only with the update
    // that follows.
    okFrontPanel_SetWireInValue(handle, int(endpoint), value, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(handle);
}

void BoardIo::wireIns(std::initializer_list<std::pair<WireIn, uint32_t>> values) const
{
    // Values are only staged in this loop; the single update after it sends them together. If an
    // endpoint is listed twice, the later value wins.
    for (const auto &[endpoint, value] : values)
        okFrontPanel_SetWireInValue(handle, int(endpoint), value, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(handle);
}

bool BoardIo::updateWireOuts() const
{
    return okFrontPanel_UpdateWireOuts(handle) >= 0;
}

uint32_t BoardIo::wireOut(WireOut endpoint) const
{
    return okFrontPanel_GetWireOutValue(handle, int(endpoint));
}

long BoardIo::readPipe(PipeOut endpoint, long length, unsigned char *data) const
{
    return okFrontPanel_ReadFromPipeOut(handle, int(endpoint), length, data);
}

long BoardIo::readBlockPipe(PipeOut endpoint, int blockSize, long length, unsigned char *data) const
{
    return okFrontPanel_ReadFromBlockPipeOut(handle, int(endpoint), blockSize, length, data);
}

RetryBudget::RetryBudget(qint64 limitMs)
    : limitMs(limitMs)
{
    timer.start();
}

void RetryBudget::restart()
{
    timer.restart();
}

int RetryBudget::retry(const char *what, const std::function<int()> &attempt)
{
    int rc = 0;
    // The attempt runs before the clock is checked, so even a spent budget gives one try. With a
    // limit of 0 a failing operation runs exactly once.
    while ((rc = attempt()) != 0) {
        qDebug().noquote() << QStringLiteral("%1: %2").arg(QLatin1String(what)).arg(rc);
        if (timer.elapsed() >= limitMs)
            break;
        QThread::msleep(kRetryIntervalMs);
    }
    return rc;
}
