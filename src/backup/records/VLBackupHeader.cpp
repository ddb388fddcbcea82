/*
 * Fills the header and the overview of a backup description from a parsed INI dictionary, and
 * names their fields for the model's property list. Both initWithIniDic methods borrow the
 * dictionary for the call and return a new object, or null when given none. Keys missing from the
 * dictionary leave the defaults in place, so a partial description still loads.
 */
#include "backup/records/VLBackupHeader.h"

#include "backup/records/VLBackupOverview.h"
#include "backup/records/VLBackupValueText.h"
#include "backup/records/VLIniDictionary.h"

void VLBackupHeader::properties(VLModelProperties& p) {
  p.add("corvaneversion", corvaneversion);
  p.add("backup_time", backup_time);
  p.add("isencypt", isencypt);
  p.add("mdataisencypt", mdataisencypt);
  p.add("pwdtip", pwdtip);
  p.add("manufacturer", manufacturer);
  p.add("protuct_model", protuct_model);
  p.add("phone_name", phone_name);
  p.add("marketing_name", marketing_name);
  p.add("backupapp_version", backupapp_version);
  p.add("infoxmlsha256", infoxmlsha256);
  p.add("pwdsalt_iv", pwdsalt_iv);
  p.add("password", password);
  p.add("infoxmlsha256status", infoxmlsha256status);
  p.add("pwdsalt", pwdsalt);
  p.add("phone_id", phone_id);
  p.add("image_iv", image_iv);
  p.add("video_iv", video_iv);
  VLBaseModel::properties(p);
}

std::shared_ptr<VLBackupHeader> VLBackupHeader::initWithIniDic(const VLIniDictionary* dic) {
  if (!dic) return nullptr;
  auto h = std::make_shared<VLBackupHeader>();
  const std::string section = "headerinfo";
  auto text = [&](const char* key, std::optional<std::string>& field) {
    // A field is touched only if its key is present, so an absent text stays nullopt. The flags
    // below keep false in the same way.
    if (auto v = dic->valueForKey(key, section)) field = *v;
  };
  auto flag = [&](const char* key, bool& field) {
    if (auto v = dic->valueForKey(key, section)) field = vlbackup::truthValue(*v);
  };
  // The keys are matched as spelled, "isencypt" and "protuct_model" included; correcting one here
  // would make the lookup miss the entry in existing descriptions.
  text("corvaneversion", h->corvaneversion);
  text("backup_time", h->backup_time);
  flag("isencypt", h->isencypt);
  flag("mdataisencypt", h->mdataisencypt);
  text("pwdtip", h->pwdtip);
  text("manufacturer", h->manufacturer);
  text("protuct_model", h->protuct_model);
  text("phone_name", h->phone_name);
  if (auto v = dic->valueForKey("backupapp_version", section)) h->backupapp_version = vlbackup::integerValue(*v);
  text("infoxmlsha256", h->infoxmlsha256);
  text("pwdsalt_iv", h->pwdsalt_iv);
  text("password", h->password);
  flag("infoxmlsha256status", h->infoxmlsha256status);
  text("pwdsalt", h->pwdsalt);
  text("phone_id", h->phone_id);
  text("image_iv", h->image_iv);
  text("video_iv", h->video_iv);
  return h;
}

void VLBackupOverview::properties(VLModelProperties& p) {
  p.add("contact_infos", contact_infos);
  p.add("app_infos", app_infos);
  p.add("system_infos", system_infos);
  VLBaseModel::properties(p);
}

std::shared_ptr<VLBackupOverview> VLBackupOverview::initWithIniDic(const VLIniDictionary* dic) {
  if (!dic) return nullptr;
  auto o = std::make_shared<VLBackupOverview>();
  auto list = [&](const char* key, std::optional<std::vector<std::string>>& field) {
    auto v = dic->valueForKey(key, "overview");
    if (!v) return;
    std::vector<std::string> names;
    size_t start = 0;
    // Traced for "a,,b" (size 4): "a" is taken and start becomes 2; the comma at 2 gives an empty
    // piece, which is skipped; "b" runs to the end, start becomes 5 and the loop stops. Names are
    // not trimmed.
    while (start <= v->size()) {
      size_t comma = v->find(',', start);
      // Needed for the last piece: npos + 1 wraps to 0, which would start the scan again and never
      // end.
      if (comma == std::string::npos) comma = v->size();
      if (comma > start) names.push_back(v->substr(start, comma - start));
      start = comma + 1;
    }
    // A key that is present but yields no names gives an empty list, which differs from the absent
    // list of a missing key.
    field = std::move(names);
  };
  // The file's keys are singular, while the model's property names are plural.
  list("contact_info", o->contact_infos);
  list("system_info", o->system_infos);
  list("app_info", o->app_infos);
  return o;
}
