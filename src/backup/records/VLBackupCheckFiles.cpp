/*
 * Copies chosen files of a backup record into its "check" folder and records the SHA-256 of the
 * copies in "check.dat". Control runs in one chain: copy, compare each copy with its source, then
 * write the digests of those that agree. A file that fails on the way is logged and left out
 * without stopping the others.
 */
#include "backup/records/VLBackupCheckFiles.h"

#include <filesystem>

#include "Utils/VLLog.h"
#include "backup/records/VLBackupValueText.h"
#include "platform/crypto.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

namespace {

std::string fileDigest(const std::string& path) {
  auto digest = platform::digestFile(platform::DigestAlgorithm::SHA256, path);
  return digest.ok() ? platform::hexEncode(*digest) : std::string();
}

}  // namespace

std::vector<std::string> VLBackupCheckFiles::writeNeedResaveIniAndXmlListToCheckDir(const std::string& recordDir,
                                                                                   const std::vector<std::string>& names) {
  const fs::path record(recordDir);
  const fs::path check = record / "check";
  std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& name : names) {
    // Tested before any path is built from the name, since joining an absolute path with "/" would
    // discard the record folder.
    if (!vlbackup::isSafeRecordEntryName(name)) {
      VLLOG_INFO(VLLogCommon, "path not exist:%s", name.c_str());
      continue;
    }
    // The copy of "wechat.xml" still lands directly in "check", under its plain name.
    const fs::path source = name == "wechat.xml" ? record / "wechatTar" / "wechat.xml" : record / name;
    std::error_code ec;
    if (!fs::exists(check, ec)) {
      bool made = fs::create_directories(check, ec);
      VLLOG_INFO(VLLogCommon, "%s", made ? "check dir create sucess" : "check dir create failure");
    }
    if (!fs::exists(source, ec)) {
      VLLOG_INFO(VLLogCommon, "path not exist:%s", name.c_str());
      continue;
    }
    // Catches both a failed creation and a plain file that already bears the name "check".
    if (!fs::is_directory(check, ec)) {
      VLLOG_INFO(VLLogCommon, "path not exist:%s", check.c_str());
      continue;
    }
    const fs::path copy = check / name;
    // With copy_options::none an existing target is an error and is not overwritten, so a name
    // listed twice is copied and recorded once.
    fs::copy_file(source, copy, fs::copy_options::none, ec);
    if (ec) {
      VLLOG_INFO(VLLogCommon, "write %s data failure:%s", name.c_str(), ec.message().c_str());
      continue;
    }
    VLLOG_INFO(VLLogCommon, "write %s data success", name.c_str());
    copies.emplace_back(source.string(), copy.string());
  }
  return compareFileSha256(recordDir, copies);
}

std::vector<std::string> VLBackupCheckFiles::compareFileSha256(
    const std::string& recordDir, const std::vector<std::pair<std::string, std::string>>& copies) {
  std::vector<std::string> kept;
  for (const auto& [source, copy] : copies) {
    const std::string name = fs::path(copy).filename().string();
    const std::string a = fileDigest(source), b = fileDigest(copy);
    // A digest that could not be computed is an empty string; without the first test two
    // unreadable files would count as equal.
    if (!a.empty() && a == b) {
      VLLOG_INFO(VLLogCommon, "%s sha256 is equal", name.c_str());
      kept.push_back(copy);
    } else {
      VLLOG_INFO(VLLogCommon, "%s sha256 is not match equal", name.c_str());
    }
  }
  if (kept.empty()) return {};
  // If "check.dat" cannot be written, the result is empty although the copies remain in the
  // folder.
  if (!saveFileSha256ToCheckDat(recordDir, kept)) return {};
  std::vector<std::string> names;
  for (const auto& k : kept) names.push_back(fs::path(k).filename().string());
  return names;
}

bool VLBackupCheckFiles::saveFileSha256ToCheckDat(const std::string& recordDir, const std::vector<std::string>& files) {
  if (files.empty()) return false;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& f : files) entries.emplace_back(fs::path(f).filename().string(), fileDigest(f));
  bool ok = platform::writeFileAtomically((fs::path(recordDir) / "check" / "check.dat").string(), checkDatText(entries),
                                          0644);
  VLLOG_INFO(VLLogCommon, "%s", ok ? "write check.dat success" : "write check.dat failure");
  return ok;
}

std::string VLBackupCheckFiles::checkDatText(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (const auto& [name, digest] : entries) {
    // The separator goes before every entry but the first, which leaves no line end after the
    // last: ("a.ini", "12") and ("b.xml", "34") give "a.ini=12", CR LF, "b.xml=34".
    if (!text.empty()) text += "\r\n";
    text += name + "=" + digest;
  }
  return text;
}
