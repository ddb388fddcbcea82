// libFuzzer target: the agreement download: the server's XML answer, then the zip archive its
// content carries, unpacked into a folder of its own.
//
// - Texts the server writes into the answer's three fields (escaped as XML) read back exactly.
// - Whatever the archive holds, nothing is written outside the destination folder, and nothing
//   in it is a link, a device or a pipe.
//
// Input: byte 0 picks the form. Form 0: the rest is an answer. Form 1: the rest is split at
// two zero bytes into the three field texts, written as an answer and read back. Form 2: the
// rest is the archive.
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/AgreementAnswer.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = fuzzScratchFolder("agreement");
  return dir;
}

// Text an XML 1.0 document can carry as is (a carriage return is read as a line feed).
QString xmlText(const QByteArray& bytes) {
  QString out;
  for (const QChar c : QString::fromUtf8(bytes)) {
    const char16_t u = c.unicode();
    if ((u < 0x20 && u != '\t' && u != '\n') || u == 0xFFFE || u == 0xFFFF || c.isSurrogate()) continue;
    out += c;
  }
  return out;
}

void roundTrip(const QByteArray& rest) {
  QList<QByteArray> parts = rest.split('\0');
  while (parts.size() < 3) parts.append(QByteArray());
  const QString version = xmlText(parts[0]), ver = xmlText(parts[1]), content = xmlText(parts[2]);
  const QString doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetAgreementRsp><version>" + version.toHtmlEscaped() +
                      "</version><agreementVer>" + ver.toHtmlEscaped() + "</agreementVer><agreementContent>" +
                      content.toHtmlEscaped() + "</agreementContent></GetAgreementRsp>";
  VLAgreementAnswer answer;
  if (!VLParseAgreementAnswer(doc.toUtf8(), answer)) std::abort();
  if (answer.version != version || answer.agreementVer != ver || answer.agreementContent != content) std::abort();
}

void unpack(const uint8_t* data, size_t size) {
  const fs::path run = scratch() / "run";
  fs::remove_all(run);
  fs::create_directories(run);
  const fs::path zip = run / "archive.zip";
  const fs::path dest = run / "dest";
  { std::ofstream(zip, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size)); }
  QString error;
  (void)VLExtractZipArchive(QString::fromStdString(zip.string()), QString::fromStdString(dest.string()), &error);
  // Only the archive and the destination beside it; under it only folders and plain files.
  for (const auto& e : fs::directory_iterator(run))
    if (e.path() != zip && e.path() != dest) std::abort();
  for (const auto& e : fs::directory_iterator(scratch()))
    if (e.path() != run) std::abort();
  std::error_code ec;
  if (fs::exists(dest, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(dest, fs::directory_options::none, ec)) {
      const auto st = fs::symlink_status(e.path());
      if (st.type() != fs::file_type::regular && st.type() != fs::file_type::directory) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  switch (data[0] % 3) {
    case 0: {
      VLAgreementAnswer answer;
      (void)VLParseAgreementAnswer(rest, answer);
      break;
    }
    case 1: roundTrip(rest); break;
    default: unpack(data + 1, size - 1); break;
  }
  return 0;
}
