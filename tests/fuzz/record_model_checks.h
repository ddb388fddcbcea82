#pragma once
// What every reader of a record's description must give, for the targets that read one: each
// module and app by a name that cannot leave the record folder and (when `there` is given) one
// whose file is in the folder; and a JSON form that reads back to the same JSON form. A name
// may come twice in the JSON form (the later entry's counters win), never in the ini form,
// whose sections are one per name (`oncePerName`).
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLBackupValueText.h"

// there(name, ext1, ext2): whether "<name><ext1>" or "<name><ext2>" is in the record folder.
using RecordEntryThere = std::function<bool(const std::string&, const char*, const char*)>;

inline void checkRecordModel(const VLBackupTempModel& model, const RecordEntryThere& there, bool oncePerName) {
  std::set<std::string> seen;
  const auto once = [&](const char* kind, const std::string& name) {
    return !oncePerName || seen.insert(kind + ("\n" + name)).second;
  };
  for (const auto& a : model.accounts)
    if (!a || !once("account", a->account_type)) std::abort();
  for (const auto& s : model.systemItems) {
    if (!s || !vlbackup::isSafeRecordEntryName(s->module_name) || !once("module", s->module_name))
      std::abort();
    if (there && !there(s->module_name, ".db", ".tar")) std::abort();
  }
  for (const auto& a : model.apps) {
    if (!a || !vlbackup::isSafeRecordEntryName(a->app_package) || !once("app", a->app_package))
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
