// libFuzzer target: the record list as the restore page reads it. A backup folder holds one
// record folder whose description files come from the input ("backupinfo.ini",
// "backupinfo.json", "info.xml" beside them or not, a media folder or not), with a few module,
// app and contact files; the folder is listed through the store the restore page lists with
// (VLBackFileManager::canRestoreFolderPaths), which reads the JSON form when there is an
// "info.xml", else the ini form.
//
// - Reading never fails with a fault. A folder with a description the list reads is listed
//   once, as a record or as unreadable; one without is not listed at all.
// - A record is the folder's: its folder and its description are the ones the list chose.
// - Every item a record names (contact accounts, system modules, apps), from either form,
//   names an entry of the record folder that cannot leave it; the ini form names each once per
//   kind (the JSON form may list a name twice, the later entry winning); what the ini form
//   names is there in the folder.
// - A record's description writes out as JSON that reads back to the same JSON.
//
// Input: byte 0: bit 0 "info.xml", bit 1 "backupinfo.ini", bit 2 "backupinfo.json", bit 3 a
// "picture" folder; bytes 1-2 the ini text's length (little-endian); the ini text; the rest is
// the JSON text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackRecord.h"
#include "backup/records/VLBackupTempModel.h"
#include "tests/fuzz/record_model_checks.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

const fs::path& backupFolder() {
  static const fs::path folder = fuzzScratchFolder("restore-list");
  return folder;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t iniLength = std::min<size_t>(data[1] | data[2] << 8, size - 3);
  const std::string ini(reinterpret_cast<const char*>(data + 3), iniLength);
  const std::string json(reinterpret_cast<const char*>(data + 3 + iniLength), size - 3 - iniLength);

  const fs::path root = backupFolder();
  const fs::path record = root / "2024-01-01_10-00-00";
  std::error_code ec;
  fs::remove_all(record, ec);
  fs::create_directories(record);
  for (const char* name : {"contact.db", "sms.db", "calllog.tar", "Memo.db", "wifi.db", "com.example.a.apk",
                           "com.example.b.hap"})
    write(record / name, "x");
  const bool hasInfo = flags & 1, hasIni = flags & 2, hasJson = flags & 4, hasMedia = flags & 8;
  if (hasInfo) write(record / "info.xml", "<info/>");
  if (hasIni) write(record / "backupinfo.ini", ini);
  if (hasJson) write(record / "backupinfo.json", json);
  if (hasMedia) {
    fs::create_directories(record / "picture" / "DCIM");
    write(record / "picture" / "DCIM" / "a.jpg", "x");
  }

  VLBackFileManager store(root.string());
  std::vector<std::string> unreadable;
  const auto records = store.canRestoreFolderPaths(&unreadable);

  // The description the list reads, if any.
  std::string profile;
  if (hasInfo && hasJson) profile = "backupinfo.json";
  else if (hasIni && (hasInfo || hasMedia)) profile = "backupinfo.ini";
  const size_t listed = (records ? records->size() : 0) + unreadable.size();
  if (listed != (profile.empty() ? 0u : 1u)) std::abort();
  if (!records || records->empty()) return 0;

  const auto& r = records->front();
  if (!r || fs::path(r->folderPath) != record || fs::path(r->profilePath) != record / profile) std::abort();
  if (r->infoPath != (hasInfo ? (record / "info.xml").string() : std::string())) std::abort();
  const auto& model = r->currentBackupTempModel;
  if (!model) std::abort();

  // What the ini form names must be in the folder (the list reads it knowing the folder).
  RecordEntryThere there;
  if (profile == "backupinfo.ini")
    there = [&](const std::string& name, const char* a, const char* b) {
      return fs::exists(record / (name + a), ec) || fs::exists(record / (name + b), ec);
    };
  checkRecordModel(*model, there, profile == "backupinfo.ini");
  return 0;
}
