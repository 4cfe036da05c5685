// The update document of the web server: which version is the newest, which versions are no
// longer supported, the change log and the download address of the Windows build.
//
//   <UpdateInfo>
//     <LatestBuildNo>2.1</LatestBuildNo>
//     <DeprecatedBuildNo>1.5</DeprecatedBuildNo>
//     <ChangeLog>...</ChangeLog>
//     <DownloadUrl><windows>https://...</windows><other>...</other></DownloadUrl>
//   </UpdateInfo>
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

struct UpdateDocument
{
    QVersionNumber latest;     // null when not given
    QVersionNumber deprecated; // null when not given
    QString changeLog;
    QString downloadAddress; // the text of DownloadUrl/windows, as given
};

// Documents longer than this are not read (nor fetched past it).
inline constexpr qsizetype kMaxUpdateDocumentBytes = 64 * 1024;

// Reads an update document. Anything that is not one (another root element, no XML, a document
// longer than kMaxUpdateDocumentBytes) gives an empty result; a document that breaks off keeps
// what was read before the break. Elements the reader does not know are looked into, so the
// known ones are also found deeper down; DownloadUrl children other than "windows" are skipped.
UpdateDocument parseUpdateDocument(const QByteArray &xml);

// Version order with trailing zero segments ignored: 2.0.0 is the same version as 2.0.
bool versionAbove(const QVersionNumber &a, const QVersionNumber &b);

// `address` as a URL to open: only a valid https address with a host; otherwise empty.
QUrl httpsDownloadAddress(const QString &address);
