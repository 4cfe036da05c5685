// The update document from the web server: any bytes read as one, and the text of the input as a
// download address. Only an https address with a host comes out as one to open; the version
// order of any two versions read (from the document or the input's lines) is strict and does
// not depend on trailing zero segments.
#include "fuzzinput.h"
#include "updatedocument.h"

#include <QList>
#include <QString>

namespace {

FUZZ_HELPER void checkAddress(const QString &address)
{
    const QUrl url = httpsDownloadAddress(address);
    if (url.isEmpty())
        return;
    fuzzinput::require(url.isValid());
    fuzzinput::require(url.scheme() == QLatin1String("https"));
    fuzzinput::require(!url.host().isEmpty());
}

FUZZ_HELPER QVersionNumber withZero(const QVersionNumber &v)
{
    QList<int> segments = v.segments();
    segments.append(0);
    return QVersionNumber(segments);
}

FUZZ_HELPER void checkOrder(const QVersionNumber &a, const QVersionNumber &b)
{
    using fuzzinput::require;
    require(!versionAbove(a, a));
    require(!versionAbove(withZero(a), a) && !versionAbove(a, withZero(a)));
    const bool above = versionAbove(a, b);
    const bool below = versionAbove(b, a);
    require(!(above && below));
    require((!above && !below) == (a.normalized() == b.normalized()));
    require(versionAbove(a.normalized(), b) == above && versionAbove(a, b.normalized()) == above);
    require(versionAbove(withZero(a), b) == above);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const UpdateDocument doc = parseUpdateDocument(bytes);
    fuzzinput::require(doc.downloadAddress == doc.downloadAddress.trimmed());
    checkAddress(doc.downloadAddress);
    const QString text = QString::fromUtf8(bytes);
    checkAddress(text);

    QList<QVersionNumber> versions{doc.latest, doc.deprecated};
    for (const QString &line : text.split(QLatin1Char('\n')).mid(0, 4))
        versions.append(QVersionNumber::fromString(line));
    for (const QVersionNumber &a : versions)
        for (const QVersionNumber &b : versions)
            checkOrder(a, b);
    return 0;
}
