// The agreement server's answer: its XML fields, and the zip archive its content carries.

#include "app/AgreementAnswer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "Utils/VLLog.h"

namespace {

bool safeEntryName(const QString& name) {
  if (name.isEmpty() || name.startsWith('/') || name.startsWith('\\')) return false;
  if (name.size() > 1 && name[1] == ':') return false;  // drive-letter names
  // Backslashes count as separators too, so "a\..\b" is refused like "a/../b", while "a..b" passes
  // because only a whole ".." component matters. The copy is needed because replace() changes the
  // string in place.
  const QStringList parts = QString(name).replace('\\', '/').split('/', Qt::SkipEmptyParts);
  for (const QString& p : parts)
    if (p == "..") return false;
  return true;
}

}  // namespace

bool VLParseAgreementAnswer(const QByteArray& data, VLAgreementAnswer& answer) {
  // Text is appended below, so values left from an earlier call must go first. When the XML breaks
  // off, the fields read up to that point stay filled although the result is false.
  answer = VLAgreementAnswer{};
  QXmlStreamReader xml(data);
  xml.setNamespaceProcessing(false);
  QString current;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::StartElement:
        current = xml.name().toString();
        break;
      case QXmlStreamReader::Characters:
        // A parser may report an element's text in pieces: they are joined.
        if (current == "version") answer.version += xml.text();
        else if (current == "agreementVer") answer.agreementVer += xml.text();
        else if (current == "agreementContent") answer.agreementContent += xml.text();
        break;
      case QXmlStreamReader::EndElement:
        // Without this, the blanks and line breaks between elements would be added to the field
        // just read. It also means that text after a nested element is dropped:
        // <version>1<b/>2</version> gives "1".
        current.clear();
        break;
      default:
        break;
    }
  }
  return !xml.hasError();
}

bool VLExtractZipArchive(const QString& archivePath, const QString& destination, QString* error) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_support_filter_none(a);
  const QByteArray path = QFile::encodeName(archivePath);
  if (archive_read_open_filename(a, path.constData(), 10240) != ARCHIVE_OK) {
    // The error text belongs to the archive object, so it is copied before archive_read_free.
    const QString why = QString::fromUtf8(archive_error_string(a) ? archive_error_string(a) : "cannot open");
    archive_read_free(a);
    return fail(why);
  }
  QDir dest(destination);
  if (!dest.mkpath(".")) {
    archive_read_free(a);
    return fail("cannot create the destination");
  }
  const QString root = QFileInfo(destination).absoluteFilePath();
  bool ok = true;
  struct archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const QString name = QString::fromUtf8(archive_entry_pathname_utf8(entry) ? archive_entry_pathname_utf8(entry)
                                                                             : archive_entry_pathname(entry));
    const mode_t type = archive_entry_filetype(entry);
    if (!safeEntryName(name) || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry)) {
      VLLOG_ERROR(VLLogConnect, "refused archive entry %s", name.toUtf8().constData());
      ok = false;
      if (error) *error = "refused entry " + name;
      // A refused entry doesn't end the run: the next header call skips its data, the remaining
      // entries are unpacked, and the result is false at the end.
      continue;
    }
    const QString target = QDir::cleanPath(root + "/" + name);
    // The slash belongs to the comparison: with the root /tmp/x, a target /tmp/xy/a would
    // otherwise pass as lying inside it.
    if (!target.startsWith(root + "/")) {
      ok = false;
      continue;
    }
    if (type == AE_IFDIR) {
      QDir().mkpath(target);
      continue;
    }
    // An archive may list a file without an entry for its folder, so the folder is made here as
    // well.
    QDir().mkpath(QFileInfo(target).absolutePath());
    // An existing file is overwritten, but a symbolic link in the last path component makes the
    // open fail. The modes stored in the archive are not used.
    const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      ok = false;
      if (error) *error = "cannot write " + name;
      continue;
    }
    if (archive_read_data_into_fd(a, fd) != ARCHIVE_OK) {
      ok = false;
      if (error) *error = "cannot unpack " + name;
    }
    ::close(fd);
  }
  // A complete read ends with ARCHIVE_EOF; any other code means the archive broke off. A reason
  // already noted for an entry is kept.
  if (r != ARCHIVE_EOF) {
    ok = false;
    if (error && error->isEmpty()) *error = QString::fromUtf8(archive_error_string(a) ? archive_error_string(a) : "bad archive");
  }
  archive_read_free(a);
  return ok;
}
