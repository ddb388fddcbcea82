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
#include <set>
#include <string>

#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLBackupValueText.h"
#include "backup/records/VLIniDictionary.h"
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

  std::set<std::string> seen;
  for (const auto& a : model->accounts) {
    if (!a || !seen.insert("account\n" + a->account_type).second) std::abort();
  }
  for (const auto& s : model->systemItems) {
    if (!s || !vlbackup::isSafeRecordEntryName(s->module_name) || !seen.insert("module\n" + s->module_name).second)
      std::abort();
    if (!exists(s->module_name + ".db") && !exists(s->module_name + ".tar")) std::abort();
  }
  for (const auto& a : model->apps) {
    if (!a || !vlbackup::isSafeRecordEntryName(a->app_package) || !seen.insert("app\n" + a->app_package).second)
      std::abort();
    if (!exists(a->app_package + ".apk") && !exists(a->app_package + ".hap")) std::abort();
  }

  const nlohmann::json form = model->dictionary();
  (void)model->description();
  auto again = VLBackupTempModel::modelWithDic(form, false);
  if (!again) std::abort();
  const auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  if (text(again->dictionary()) != text(form)) std::abort();
  return 0;
}
