#include "usbtest.h"

namespace usbtest {

namespace {
QMutex messageMutex;
QStringList *messages = nullptr;
} // namespace

MessageLog::MessageLog()
{
    QMutexLocker lock(&messageMutex);
    messages = new QStringList;
    previous_ = qInstallMessageHandler(&MessageLog::handler);
}

MessageLog::~MessageLog()
{
    qInstallMessageHandler(previous_);
    QMutexLocker lock(&messageMutex);
    delete messages;
    messages = nullptr;
}

void MessageLog::handler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    QMutexLocker lock(&messageMutex);
    if (messages)
        messages->append(msg);
}

QStringList MessageLog::lines() const
{
    QMutexLocker lock(&messageMutex);
    return messages ? *messages : QStringList{};
}

bool MessageLog::contains(const QString &text) const { return count(text) > 0; }

int MessageLog::count(const QString &text) const
{
    int n = 0;
    for (const QString &l : lines())
        n += l.contains(text);
    return n;
}

USB::counting_config scanConfig(int x, int y, int frames, double dwellUs)
{
    USB::counting_config c;
    c.x_elements = x;
    c.y_elements = y;
    c.frames = frames;
    c.integration_time = dwellUs;
    return c;
}

Writes writesSince(const std::string &board, size_t mark)
{
    Writes out;
    for (const ksim::WireWrite &w : simtest::board(board)->log().wireWrites(mark))
        out.append({w.endpoint, w.value});
    return out;
}

size_t logMark(const std::string &board) { return simtest::board(board)->log().size(); }

Board::Board(bool master)
    : usb(std::make_unique<USB>(true, master, master ? "2231000M01" : "2231000S01", &ready))
    , initComplete(usb.get(), &USB::initComplete)
    , allowVDD(usb.get(), &USB::allowVDD)
    , connectionLost(usb.get(), &USB::connectionLost)
    , errorIntensity(usb.get(), &USB::errorIntensity)
    , resultSpeed(usb.get(), &USB::resultSpeed)
    , resultTemperatures(usb.get(), &USB::resultTemperatures)
    , resultDebug(usb.get(), &USB::resultDebug)
    , resultRunningFreqs(usb.get(), &USB::resultRunningFreqs)
    , resultMask(usb.get(), &USB::resultMask)
    , resultGate(usb.get(), &USB::resultGate)
    , progress(usb.get(), &USB::progress)
    , name(master ? "master" : "slave")
{}

Board::~Board() = default;

bool Board::open()
{
    usb->open();
    return initComplete.size() == 1 && initComplete.at(0).at(0).toBool();
}

} // namespace usbtest
