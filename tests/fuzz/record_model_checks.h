#pragma once
// What every reader of a record's description must give, for the targets that read one: each
// contact account once; each module and app by a name that cannot leave the record folder,
// once, and (when `there` is given) one whose file is in the folder; and a JSON form that reads
// back to the same JSON form.
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLBackupValueText.h"

// there(name, ext1, ext2): whether "<name><ext1>" or "<name><ext2>" is in the record folder.
using RecordEntryThere = std::function<bool(const std::string&, const char*, const char*)>;

inline void checkRecordModel(const VLBackupTempModel& model, const RecordEntryThere& there) {
  std::set<std::string> seen;
  for (const auto& a : model.accounts)
    if (!a || !seen.insert("account\n" + a->account_type).second) std::abort();
  for (const auto& s : model.systemItems) {
    if (!s || !vlbackup::isSafeRecordEntryName(s->module_name) || !seen.insert("module\n" + s->module_name).second)
      std::abort();
    if (there && !there(s->module_name, ".db", ".tar")) std::abort();
  }
  for (const auto& a : model.apps) {
    if (!a || !vlbackup::isSafeRecordEntryName(a->app_package) || !seen.insert("app\n" + a->app_package).second)
      std::abort();
    if (there && !there(a->app_package, ".apk", ".hap")) std::abort();
  }

  const nlohmann::json form = model.dictionary();
  (void)model.description();
  auto again = VLBackupTempModel::modelWithDic(form, false);
  if (!again) std::abort();
  const auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  if (text(again->dictionary()) != text(form)) std::abort();
}
