#pragma once
// The agreement server's answer: the fields of its XML, and the zip archive its content
// carries (Qt Core and libarchive only, no widgets).

#include <QByteArray>
#include <QString>

// The fields the update reads; an element's text given in pieces is joined.
struct VLAgreementAnswer {
  QString version;
  QString agreementVer;
  QString agreementContent;
};
// Reads the answer's fields; false when the XML is not well formed.
bool VLParseAgreementAnswer(const QByteArray& data, VLAgreementAnswer& answer);

// Unpacks a zip archive into a folder with libarchive. Entries with an absolute name or a
// ".." component, links and special files are refused, and nothing is written for them.
// Returns false (with a reason) when the archive cannot be read or an entry was refused.
bool VLExtractZipArchive(const QString& archivePath, const QString& destination, QString* error = nullptr);
