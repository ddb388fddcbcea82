// libFuzzer target: a record's description read above the ini layer, as the restore lists a
// record: header, overview, contacts accounts, system modules and apps.
//
// - Every item taken names an entry of the record folder that cannot leave it, once, and (for
//   apps and modules) one whose file is there.
// - The JSON form of what was read reads back to the same JSON form.
//
// Input: the description's bytes ("backupinfo.ini"), in any encoding the ini reader takes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLIniDictionary.h"
#include "tests/fuzz/record_model_checks.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

// A record folder holding a few module, app and contact files (the corpus names them).
const fs::path& recordFolder() {
  static const fs::path folder = [] {
    const fs::path f = fuzzScratchFolder("record");
    for (const char* name : {"contact.db", "sms.db", "calllog.tar", "Memo.db", "calendar.db", "soundrecorder.tar",
                             "wifi.db", "com.example.a.apk", "com.example.b.hap", "com.example.c.apk"})
      std::ofstream(f / name) << "x";
    return f;
  }();
  return folder;
}

bool exists(const std::string& name) {
  std::error_code ec;
  return fs::exists(recordFolder() / name, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = recordFolder();
  auto dic = VLIniDictionary::initWithData(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dic) return 0;
  auto model = std::make_shared<VLBackupTempModel>(VLBackupTempModel::Bare{});
  model->fillConentWithIniDic(dic.get(), folder.string());

  checkRecordModel(*model, [](const std::string& name, const char* a, const char* b) {
    return exists(name + a) || exists(name + b);
  }, true);
  return 0;
}
