#include "updatedocument.h"

#include <QXmlStreamReader>

namespace {

QVersionNumber versionText(QXmlStreamReader &xml)
{
    return QVersionNumber::fromString(xml.readElementText().trimmed());
}

} // namespace

UpdateDocument parseUpdateDocument(const QByteArray &xml)
{
    UpdateDocument doc;
    if (xml.size() > kMaxUpdateDocumentBytes)
        return doc;
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("UpdateInfo"))
        return doc;
    // Depth of the reader below UpdateInfo's start: the reading ends with UpdateInfo's end.
    int depth = 1;
    while (depth > 0 && !reader.atEnd()) {
        reader.readNext();
        if (reader.isEndElement()) {
            --depth;
            continue;
        }
        if (!reader.isStartElement())
            continue;
        const QStringView name = reader.name();
        if (name == QLatin1String("LatestBuildNo")) {
            doc.latest = versionText(reader);
        } else if (name == QLatin1String("DeprecatedBuildNo")) {
            doc.deprecated = versionText(reader);
        } else if (name == QLatin1String("ChangeLog")) {
            doc.changeLog = reader.readElementText();
        } else if (name == QLatin1String("DownloadUrl")) {
            while (reader.readNextStartElement()) {
                if (reader.name() == QLatin1String("windows"))
                    doc.downloadAddress = reader.readElementText().trimmed();
                else
                    reader.skipCurrentElement();
            }
        } else {
            ++depth;
        }
    }
    return doc;
}

bool versionAbove(const QVersionNumber &a, const QVersionNumber &b)
{
    return QVersionNumber::compare(a.normalized(), b.normalized()) > 0;
}

QUrl httpsDownloadAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return {};
    return url;
}
