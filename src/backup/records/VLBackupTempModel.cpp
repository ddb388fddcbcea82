/*
 * Turns a backup record between JSON, the text of "backupinfo.ini" and a live model whose
 * accounts, system modules and apps are grouped in categories. Reading fills the item lists and
 * the category totals together and makes the model the delegate of its items. During a run
 * backupItem adds each reported status to the counters of the item's category, and the statistics
 * and done checks read those categories. Writing the ini adds the sections of a group once one
 * item of it has succeeded. A model must belong to a shared pointer before it is filled, or its
 * items get no delegate.
 */
#include "backup/records/VLBackupTempModel.h"

#include <filesystem>
#include <limits>
#include <set>

#include "Utils/VLLog.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupModuleNumbers.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/records/VLBackupValueText.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/VLLockedField.h"
#include "backup/records/VLRecordNames.h"
#include "platform/files.h"
#include "platform/user_defaults.h"

using nlohmann::json;

namespace {

const char* const kHeader = "headerinfo";
const char* const kOverview = "overview";

VLBackupCategoryPtr makeCategory(VLBackupCategoryType type) { return std::make_shared<VLBackupCategory>(type); }

void addSelectedCount(const VLBackupCategoryPtr& c, uint64_t n) { c->setSelectedtotalCount(c->selectedtotalCount() + n); }

// The error_code overload reports a failure instead of throwing, so a folder that cannot be
// examined counts as one without the entry.
bool entryExists(const std::string& folder, const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(folder) / name, ec);
}

// Numbers of outside JSON as integers the record fields can take: a floating-point value
// becomes the nearest 64-bit integer (NaN 0), so no conversion overflows.
void tameNumbers(json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    int64_t v = 0;
    // Only NaN differs from itself. It has to be caught first: it fails both range tests below and
    // would reach the cast, which is undefined for NaN.
    if (d != d) {
      v = 0;
    } else if (d >= 9.2e18) {
      // The limit lies a little under 2^63 (about 9.223e18), so every double that reaches the cast
      // fits in int64_t. A value such as 1e19 ends here as the largest integer.
      v = std::numeric_limits<int64_t>::max();
    } else if (d <= -9.2e18) {
      v = std::numeric_limits<int64_t>::min();
    } else {
      // The cast drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
      v = static_cast<int64_t>(d);
    }
    // Replaces the value in place and changes its JSON type too, so a status stored as 2.0 later
    // passes an is_number_integer test.
    j = v;
  } else if (j.is_object() || j.is_array()) {
    // Goes by reference through array elements or object values, so nested numbers change in the
    // same tree. Strings, booleans and numbers that are already integers stay as they are.
    for (auto& e : j) tameNumbers(e);
  }
}

// Each accepted name is followed by a comma, the last one too: {"sms", "Memo"} gives "sms,Memo,"
// and an empty list gives an empty string. A name that cannot be a section name is left out, since
// nothing could be stored under it.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!VLIniDictionary::isValidSectionName(n)) continue;
    out += n + ",";
  }
  return out;
}

// A section of an item: a name the description can hold (not one of the two sections every
// description has).
bool isItemSectionName(const std::string& name) { return vlrecord::canHoldItemName(name); }

// Two overloads keep the signedness of the field. An unsigned 18446744073709551615 prints as it
// stands, where a conversion to the signed type would print -1.
std::string text(uint64_t v) { return std::to_string(v); }
std::string text(int64_t v) { return std::to_string(v); }
std::string flag(bool v) { return v ? "1" : "0"; }

// Decides whether the sections of a group are written to the ini. Null entries are skipped, and an
// empty list gives false.
template <class Item>
bool anyDone(const std::vector<std::shared_ptr<Item>>& list) {
  for (const auto& i : list)
    if (i && i->backupStatus() == VLBackupItemStatusSucceeded) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

VLBackupTempModel::VLBackupTempModel() { construct(); }

// Brings the model back to empty, with a fresh header and one empty category in each of the nine
// slots that are not media. initWithDic calls it first, so items and totals from an earlier fill
// cannot mix with the new ones.
void VLBackupTempModel::construct() {
  currentHandledSzie = 0;
  overview.reset();
  accounts.clear();
  apps.clear();
  systemItems.clear();
  setPicture(nullptr);
  setVideo(nullptr);
  setAudio(nullptr);
  setDoc(nullptr);
  headerinfo = std::make_shared<VLBackupHeader>();
  accoutCategory = makeCategory(VLBackupCategoryTypeContacts);
  smsCategory = makeCategory(VLBackupCategoryTypeMessages);
  calllogCategory = makeCategory(VLBackupCategoryTypeCallLog);
  memoCategory = makeCategory(VLBackupCategoryTypeMemo);
  calendarCategory = makeCategory(VLBackupCategoryTypeCalendar);
  keychainCategory = makeCategory(VLBackupCategoryTypeKeychain);
  systemConfiCategory = makeCategory(VLBackupCategoryTypeSystemSettings);
  appAndDataCategory = makeCategory(VLBackupCategoryTypeAppsAndData);
  recordCategory = makeCategory(VLBackupCategoryTypeRecordings);
}

// Skips construct(), so no categories are made up front. The ini reader depends on this: it
// creates a category when it has something for it, and an empty slot then means the record has
// none of that kind.
VLBackupTempModel::VLBackupTempModel(Bare) {}

// The result is empty while no shared pointer owns the model, as in its constructor. It is weak
// because the model owns its items; an owning pointer back would form a cycle that keeps both
// alive.
std::weak_ptr<VLBackupAndRestoreItemDelegate> VLBackupTempModel::itemDelegate() {
  auto self = weak_from_this().lock();
  if (!self) return {};
  return std::static_pointer_cast<VLBackupAndRestoreItemDelegate>(self);
}

// ---------------------------------------------------------------------------------------
// JSON form

void VLBackupTempModel::initWithDic(const json& input, bool filterSucceededItems) {
  // Comes before the type check, so input that is not an object still leaves a valid, empty model
  // with all its categories.
  construct();
  if (!input.is_object()) return;
  // Works on a copy because the input is const and tameNumbers rewrites values in place. This must
  // happen before any field is read.
  json dic = input;
  tameNumbers(dic);

  auto header = dic.find("headerinfo");
  // An empty header object is passed over and the blank header from construct() stays. An empty
  // overview object, in contrast, does create an overview.
  if (header != dic.end() && header->is_object() && !header->empty()) {
    headerinfo = std::make_shared<VLBackupHeader>();
    headerinfo->initWithDic(*header);
  }
  auto ov = dic.find("overview");
  if (ov != dic.end() && ov->is_object()) {
    overview = std::make_shared<VLBackupOverview>();
    overview->initWithDic(*ov);
  }

  // Collects the objects listed under a key. A missing key, or one that holds no array, gives an
  // empty list, and elements that are not objects are dropped. With the filter on, an entry also
  // needs an integer "backupStatus" equal to the succeeded value, so an entry without a status is
  // left out.
  auto entries = [&](const char* key) {
    std::vector<json> out;
    auto it = dic.find(key);
    if (it == dic.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      if (filterSucceededItems) {
        auto s = e.find("backupStatus");
        if (s == e.end() || !s->is_number_integer() || s->get<int64_t>() != VLBackupItemStatusSucceeded) continue;
      }
      out.push_back(e);
    }
    return out;
  };

  const auto delegate = itemDelegate();
  // The names the ini reader takes: none that could leave the record folder.
  std::vector<std::shared_ptr<VLAccountInfo>> newAccounts;
  for (const auto& e : entries("accounts")) {
    auto a = std::make_shared<VLAccountInfo>();
    a->initWithDic(e);
    newAccounts.push_back(a);
    a->setDelegate(delegate);
    // Contacts are counted by record, not by account: accounts with 10 and 5 contacts make a
    // selected count of 15. Apps, further down, count as 1 each.
    addSelectedCount(accoutCategory, a->total_count);
    accoutCategory->selectedtotalSize += a->file_size();
    a->category = VLBackupCategoryTypeContacts;
    // Loaded items start over as waiting, even when the filter let them in because they had
    // succeeded.
    a->setBackupStatus(VLBackupItemStatusWaiting);
  }

  std::vector<std::shared_ptr<VLAppInfo>> newApps;
  for (const auto& e : entries("apps")) {
    auto a = std::make_shared<VLAppInfo>();
    a->initWithDic(e);
    // The name is checked before anything is added, so a refused app leaves no trace in the count
    // or the size.
    if (!vlrecord::canReadItemName(vlrecord::ItemKind::App, a->app_package)) continue;
    a->setDelegate(delegate);
    a->category = VLBackupCategoryTypeAppsAndData;
    addSelectedCount(appAndDataCategory, 1);
    appAndDataCategory->selectedtotalSize += a->file_size();
    a->setBackupStatus(VLBackupItemStatusWaiting);
    newApps.push_back(a);
  }

  std::vector<std::shared_ptr<VLSystemInfo>> newSystems;
  for (const auto& e : entries("systemItems")) {
    auto s = std::make_shared<VLSystemInfo>();
    s->initWithDic(e);
    if (!vlrecord::canReadItemName(vlrecord::ItemKind::Module, s->module_name)) continue;
    s->setDelegate(delegate);
    const std::string& name = s->module_name;
    // Stays null unless the module is one of the five that have a category to themselves. Those
    // take the module's figures directly, while the others add to a shared category.
    VLBackupCategoryPtr single;
    VLBackupCategoryType type = VLBackupCategoryTypeSystemSettings;
    if (name == "sms") {
      single = smsCategory, type = VLBackupCategoryTypeMessages;
    } else if (name == "calllog") {
      single = calllogCategory, type = VLBackupCategoryTypeCallLog;
    } else if (name == "Memo") {
      single = memoCategory, type = VLBackupCategoryTypeMemo;
    } else if (name == "calendar") {
      single = calendarCategory, type = VLBackupCategoryTypeCalendar;
    } else if (name == "qzKeyChain") {
      single = keychainCategory, type = VLBackupCategoryTypeKeychain;
    }
    if (single) {
      s->category = type;
      // Set and not added, because one module is the whole category, and its count is the number
      // of records. An "sms" entry with total_count 120 shows 120, whereas a settings module with
      // the same count adds just 1.
      single->setSelectedtotalCount(s->total_count);
      single->selectedtotalSize = s->file_size();
    } else if (name == "soundrecorder" || name == "callRecorder") {
      // A recorder module without records adds nothing to the totals, but it is still appended to
      // the item list below.
      if (s->total_count > 0) {
        addSelectedCount(recordCategory, 1);
        recordCategory->selectedtotalSize += s->file_size();
      }
    } else {
      s->category = VLBackupCategoryTypeSystemSettings;
      if (s->total_count > 0) {
        addSelectedCount(systemConfiCategory, 1);
        systemConfiCategory->selectedtotalSize += s->file_size();
      }
    }
    s->setBackupStatus(VLBackupItemStatusWaiting);
    newSystems.push_back(s);
  }

  accounts = std::move(newAccounts);
  systemItems = std::move(newSystems);
  apps = std::move(newApps);
  // Works on systemItems, so it has to follow the assignment above.
  moduleTypeMapFromFile();

  // Clears each category in which nothing was counted, so that later code can take a null slot as
  // "nothing of this kind". The loop holds pointers to the members because resetting copies would
  // leave the members set. A record with apps alone keeps only appAndDataCategory of these nine.
  for (VLBackupCategoryPtr* slot : {&accoutCategory, &appAndDataCategory, &smsCategory, &calllogCategory, &memoCategory,
                                    &calendarCategory, &keychainCategory, &systemConfiCategory, &recordCategory}) {
    if (*slot && (*slot)->selectedtotalCount() == 0) slot->reset();
  }
}

// The model is made first and filled second. Filling it inside a constructor would be too early
// for itemDelegate(), which needs the shared pointer to exist.
std::shared_ptr<VLBackupTempModel> VLBackupTempModel::modelWithDic(const json& dic, bool filterSucceededItems) {
  auto model = std::make_shared<VLBackupTempModel>();
  model->initWithDic(dic, filterSucceededItems);
  return model;
}

// Gives null, after logging, for a missing or empty path, an unreadable file, text that does not
// parse and JSON whose top level is not an object. What remains is loaded with the filter on, so
// only entries marked as succeeded reach the model.
std::shared_ptr<VLBackupTempModel> VLBackupTempModel::initWithJsonPath(const std::optional<std::string>& path, bool) {
  if (!path || path->empty()) {
    VLLOG_ERROR(VLLogCommon, "jsonPath 不存在");
    return nullptr;
  }
  auto bytes = platform::readWholeFile(*path);
  if (!bytes) {
    VLLOG_ERROR(VLLogCommon, "无效的json数据:%s", "unreadable file");
    return nullptr;
  }
  json parsed;
  try {
    // parse throws on malformed text; the catch turns that into the same null result as the other
    // failures.
    parsed = json::parse(*bytes);
  } catch (const json::exception& e) {
    VLLOG_ERROR(VLLogCommon, "无效的json数据:%s", e.what());
    return nullptr;
  }
  if (!parsed.is_object()) {
    VLLOG_ERROR(VLLogCommon, "无效的json数据:%s", "not an object");
    return nullptr;
  }
  return modelWithDic(parsed, true);
}

// Empty item lists leave their key out altogether. initWithDic reads a missing key as an empty
// list, so nothing is lost by this.
json VLBackupTempModel::dictionary() const {
  json dict = json::object();
  if (headerinfo) dict["headerinfo"] = headerinfo->dictionary();
  if (!accounts.empty()) {
    json list = json::array();
    for (const auto& a : accounts) list.push_back(a->dictionary());
    dict["accounts"] = std::move(list);
  }
  if (!systemItems.empty()) {
    // Has to run before the items are turned into JSON, so that they are stored with their
    // file-side module numbers. The method is const, but the items are held by shared pointer and
    // can still be changed through it.
    moduleTypeMapToFile();
    json list = json::array();
    for (const auto& s : systemItems) list.push_back(s->dictionary());
    dict["systemItems"] = std::move(list);
  }
  if (!apps.empty()) {
    json list = json::array();
    for (const auto& a : apps) list.push_back(a->dictionary());
    dict["apps"] = std::move(list);
  }
  if (overview) dict["overview"] = overview->dictionary();
  return dict;
}

std::string VLBackupTempModel::description() const { return VLBaseModel::description(); }

// ---------------------------------------------------------------------------------------
// Reading "backupinfo.ini"

std::shared_ptr<VLBackupTempModel> VLBackupTempModel::initWithIniPath(const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    VLLOG_ERROR(VLLogCommon, "iniPath 不存在,%s", "(null)");
    return nullptr;
  }
  // A file that cannot be read is as one that holds no section.
  const auto bytes = VLIniDictionary::readFile(*path);
  // The files of the items are looked for beside the ini, so its parent folder becomes the record
  // folder: "/records/A/backupinfo.ini" gives "/records/A". Unreadable bytes become empty text,
  // which then fails the section check and gives null.
  return initWithIniData(bytes.value_or(std::string()), std::filesystem::path(*path).parent_path().string());
}

std::shared_ptr<VLBackupTempModel> VLBackupTempModel::initWithIniData(std::string_view bytes,
                                                                      const std::string& recordFolder) {
  auto dic = VLIniDictionary::initWithData(bytes);
  if (!dic || dic->allSections().empty()) {
    VLLOG_ERROR(VLLogCommon, "无法从此路径创建iniDic,%s/backupinfo.ini", recordFolder.c_str());
    return nullptr;
  }
  // Uses the Bare constructor so that categories appear only as the fill needs them. The shared
  // pointer must exist before the fill asks for the delegate.
  auto model = std::make_shared<VLBackupTempModel>(Bare{});
  model->fillConentWithIniDic(dic.get(), recordFolder);
  return model;
}

// Fills the model in three passes: contacts, system modules, apps. Each pass walks a name list
// from the overview, reads the values from the section bearing the item's name, and checks the
// record folder for the matching files. All accepted items start out selected and waiting.
void VLBackupTempModel::fillConentWithIniDic(const VLIniDictionary* dic, const std::optional<std::string>& recordPath) {
  if (!dic || !recordPath) return;
  const std::string& folder = *recordPath;
  headerinfo = VLBackupHeader::initWithIniDic(dic);
  overview = VLBackupOverview::initWithIniDic(dic);
  const auto delegate = itemDelegate();
  // One copy serves the whole fill. Every module is judged against the same list even if the
  // shared one is replaced meanwhile, and the lock is taken once instead of once per module.
  const auto support = VLBackupSupportItems::supportItems();
  auto supported = [&](const std::string& name) { return std::find(support.begin(), support.end(), name) != support.end(); };
  // A missing key reads as an empty string, so the conversions below need no case of their own for
  // it.
  auto value = [&](const std::string& key, const std::string& section) {
    return dic->valueForKey(key, section).value_or(std::string());
  };
  // A name the description lists twice is one section, so one item.
  std::set<std::string> seen;
  // Has a side effect: an accepted name is recorded, and asking again for the same kind and name
  // gives false, so call it once per listed entry. The kind is part of the key, which lets an app
  // and a module share a name. A name refused by canReadItemName is not recorded.
  auto usable = [&](vlrecord::ItemKind kind, const std::string& name) {
    return vlrecord::canReadItemName(kind, name) &&
           seen.insert(std::to_string(static_cast<int>(kind)) + "\n" + name).second;
  };

  // Contacts.
  if (overview->contact_infos && !overview->contact_infos->empty() &&
      (entryExists(folder, "contact.db") || entryExists(folder, "contact.tar"))) {
    // The contact file is shared by all accounts, so its presence was tested once above and not
    // per account, unlike the files of modules and apps.
    if (!accoutCategory) accoutCategory = makeCategory(VLBackupCategoryTypeContacts);
    std::vector<std::shared_ptr<VLAccountInfo>> list;
    for (const auto& name : *overview->contact_infos) {
      if (!usable(vlrecord::ItemKind::Account, name)) continue;
      auto a = std::make_shared<VLAccountInfo>();
      a->account_type = name;
      a->contact_type = vlbackup::integerValue(value("contact_type", name));
      a->total_count = vlbackup::unsignedValue(value("contact_count", name));
      a->account_name = value("account_name", name);
      a->account_id = vlbackup::integerValue(value("account_id", name));
      // Assigned only when the key is present, which keeps "no label" apart from an empty label.
      if (auto label = dic->valueForKey("account_label", name)) a->account_label = *label;
      a->isSelected = true;
      a->setDelegate(delegate);
      a->category = VLBackupCategoryTypeContacts;
      a->setBackupStatus(VLBackupItemStatusWaiting);
      accoutCategory->setCategory(VLBackupCategoryTypeContacts);
      addSelectedCount(accoutCategory, a->total_count);
      accoutCategory->totalCount += a->total_count;
      accoutCategory->selectedtotalSize += a->file_size();
      list.push_back(a);
    }
    accoutCategory->isSelected = true;
    accounts = list;
    // The category gets pointers to the same account objects as the accounts list, so a status
    // change is seen through both. Available and selected resources are equal because everything
    // starts selected.
    std::vector<VLBackupItemPtr> items(list.begin(), list.end());
    accoutCategory->setResources(items);
    accoutCategory->setSelectedResources(items);
    accoutCategory->isBelongIndex = 0;
  } else if (overview) {
    // Without a contact list or a contact file the list is unset, not emptied, and overviewFillIni
    // then leaves the "contact_info" key alone.
    overview->contact_infos.reset();
  }

  // System modules.
  if (overview->system_infos && !overview->system_infos->empty()) {
    // The loop walks this copy because names are erased from the overview's own list on the way;
    // erasing from the list being walked would invalidate its iterators.
    std::vector<std::string> names = *overview->system_infos;
    std::vector<std::shared_ptr<VLSystemInfo>> list;
    std::map<VLBackupCategoryType, std::vector<VLBackupItemPtr>> lists;
    std::vector<VLBackupItemPtr> supportedSettings;
    // Returns a reference to the member, so that assigning a new category through it fills the
    // model's slot. Types without a case of their own share the settings category.
    auto slotOf = [&](VLBackupCategoryType type) -> VLBackupCategoryPtr& {
      switch (type) {
        case VLBackupCategoryTypeMessages: return smsCategory;
        case VLBackupCategoryTypeCallLog: return calllogCategory;
        case VLBackupCategoryTypeMemo: return memoCategory;
        case VLBackupCategoryTypeCalendar: return calendarCategory;
        case VLBackupCategoryTypeKeychain: return keychainCategory;
        case VLBackupCategoryTypeRecordings: return recordCategory;
        default: return systemConfiCategory;
      }
    };
    for (const auto& name : names) {
      // The restore takes a module's ".db" file, or its ".tar" file when there is no ".db".
      if (!usable(vlrecord::ItemKind::Module, name) || (!entryExists(folder, name + ".db") && !entryExists(folder, name + ".tar"))) {
        std::erase(*overview->system_infos, name);
        continue;
      }
      auto s = std::make_shared<VLSystemInfo>();
      s->module_name = name;
      s->total_count = vlbackup::unsignedValue(value("count", name));
      s->setFile_size(vlbackup::unsignedValue(value("file_size", name)));
      s->module_type = vlbackup::integerValue(value("module_type", name));
      s->isSelected = true;
      // Only the settings branch below uses this to decide what is selected; the other modules are
      // selected whether or not the phone lists them.
      s->isSupport = supported(name);
      list.push_back(s);
      s->setDelegate(delegate);

      VLBackupCategoryType type = VLBackupCategoryTypeSystemSettings;
      if (name == "sms") type = VLBackupCategoryTypeMessages;
      else if (name == "calllog") type = VLBackupCategoryTypeCallLog;
      else if (name == "Memo") type = VLBackupCategoryTypeMemo;
      else if (name == "calendar") type = VLBackupCategoryTypeCalendar;
      else if (name == "qzKeyChain") type = VLBackupCategoryTypeKeychain;
      else if (name == "soundrecorder" || name == "callRecorder") type = VLBackupCategoryTypeRecordings;
      s->category = type;
      // After the Bare constructor the slot is null until the first module of its type arrives.
      // Later modules of that type find it filled and add to it.
      VLBackupCategoryPtr& slot = slotOf(type);
      if (!slot) slot = makeCategory(type);
      if (type == VLBackupCategoryTypeRecordings) {
        // A recorder module counts as 1 however many recordings it holds, and not at all when it
        // holds none. It stays in systemItems either way.
        if (s->total_count != 0) {
          slot->setCategory(type);
          addSelectedCount(slot, 1);
          slot->totalCount += 1;
          slot->selectedtotalSize += s->file_size();
          slot->isSelected = true;
          slot->isBelongIndex = 0;
          lists[type].push_back(s);
        }
      } else if (type == VLBackupCategoryTypeSystemSettings) {
        // A settings module may have a count of 0 and still carry data, so a size above 0 is
        // enough to include it.
        if (s->total_count != 0 || s->file_size() != 0) {
          slot->setCategory(type);
          // Unsupported settings are listed in the total but not selected. With three settings
          // modules of which the phone supports two, totalCount is 3 and the selected count is 2.
          if (s->isSupport) {
            addSelectedCount(slot, 1);
            supportedSettings.push_back(s);
          }
          slot->totalCount += 1;
          slot->isSelected = true;
          slot->selectedtotalSize += s->file_size();
          slot->isBelongIndex = 0;
          lists[type].push_back(s);
        }
      } else {
        // These categories hold one module, so its record count and size are set directly. With no
        // records the module is still listed, but the category is not selected.
        slot->setSelectedtotalCount(s->total_count);
        slot->totalCount = s->total_count;
        slot->selectedtotalSize = s->file_size();
        slot->isSelected = s->total_count > 0;
        slot->isBelongIndex = 0;
        lists[type].push_back(s);
      }
      s->setBackupStatus(VLBackupItemStatusWaiting);
    }
    for (auto type : {VLBackupCategoryTypeMessages, VLBackupCategoryTypeCallLog, VLBackupCategoryTypeMemo,
                      VLBackupCategoryTypeCalendar, VLBackupCategoryTypeKeychain, VLBackupCategoryTypeRecordings}) {
      // Binds the slot and tests it at once; a type that had no module has a null slot and is
      // passed over.
      if (VLBackupCategoryPtr& slot = slotOf(type)) {
        slot->setResources(lists[type]);
        slot->setSelectedResources(lists[type]);
      }
    }
    if (systemConfiCategory) {
      // Settings are handled apart from the loop above because here the two lists differ:
      // resources holds every counted module, the selected ones only those the phone supports.
      systemConfiCategory->setResources(lists[VLBackupCategoryTypeSystemSettings]);
      systemConfiCategory->setSelectedResources(supportedSettings);
      systemConfiCategory->backUpArray = supportedSettings;
    }
    systemItems = list;
    moduleTypeMapFromFile();
  }

  // Apps.
  if (overview->app_infos && !overview->app_infos->empty()) {
    if (!appAndDataCategory) appAndDataCategory = makeCategory(VLBackupCategoryTypeAppsAndData);
    std::vector<std::string> names = *overview->app_infos;
    std::vector<std::shared_ptr<VLAppInfo>> list;
    for (const auto& name : names) {
      // The name check comes first, so a refused name is not joined to the folder path. An app
      // also needs its package file, ".apk" or ".hap"; without one it is removed from the overview
      // and gets no item.
      if (!usable(vlrecord::ItemKind::App, name) || (!entryExists(folder, name + ".apk") && !entryExists(folder, name + ".hap"))) {
        std::erase(*overview->app_infos, name);
        continue;
      }
      auto a = std::make_shared<VLAppInfo>();
      a->app_package = name;
      a->app_name = value("app_name", name);
      a->version_code = vlbackup::unsignedValue(value("version_code", name));
      a->version_name = value("version_name", name);
      a->is_have_db = vlbackup::truthValue(value("is_have_db", name));
      a->apk_size = vlbackup::unsignedValue(value("apk_size", name));
      a->db_size = vlbackup::unsignedValue(value("db_size", name));
      a->cpu_abi = value("cpu_abi", name);
      int64_t dpi = vlbackup::integerValue(value("density_dpi", name));
      // Limits the value before the narrowing cast, so an oversized number cannot wrap: 3000000000
      // becomes 2147483647 and not a negative density.
      dpi = std::clamp<int64_t>(dpi, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      a->density_dpi = static_cast<int32_t>(dpi);
      a->current_language = value("current_language", name);
      a->is_bundle_app = vlbackup::truthValue(value("is_bundle_app", name));
      if (auto b = dic->valueForKey("bundle_info", name)) a->bundle_info = *b;
      a->is_hap_app = vlbackup::truthValue(value("is_hap_app", name));
      // The folder outweighs the description: with none of the three data entries present, the app
      // is treated as having no data, whatever its section says. This must precede the lines
      // below, since isSelectedBackupData is derived from db_size.
      if (!entryExists(folder, name + ".db") && !entryExists(folder, name + ".tar") &&
          !entryExists(folder, name + "_appDataTar")) {
        a->is_have_db = false;
        a->db_size = 0;
      }
      a->isSelected = true;
      a->isSelectedBackupData = a->db_size > 0;
      list.push_back(a);
      a->setDelegate(delegate);
      a->category = VLBackupCategoryTypeAppsAndData;
      appAndDataCategory->setCategory(VLBackupCategoryTypeAppsAndData);
      addSelectedCount(appAndDataCategory, 1);
      appAndDataCategory->totalCount += 1;
      appAndDataCategory->selectedtotalSize += a->file_size();
      appAndDataCategory->isBelongIndex = 0;
      a->setBackupStatus(VLBackupItemStatusWaiting);
    }
    appAndDataCategory->isSelected = true;
    apps = list;
    std::vector<VLBackupItemPtr> items(list.begin(), list.end());
    appAndDataCategory->setResources(items);
    appAndDataCategory->setSelectedResources(items);
  }
}

// ---------------------------------------------------------------------------------------
// Writing "backupinfo.ini"

std::unique_ptr<VLIniDictionary> VLBackupTempModel::iniDic() {
  return iniDicAtPath(VLBackFileManager::sharedManager().profileInIPath());
}

// Fills the dictionary obtained for the given path, where freshIniBytes starts from an empty one;
// fields that are not set therefore leave its existing values in place. Header and overview are
// written whenever the model has them. One succeeded item is enough for the sections of its whole
// group to be written. Gives null when no dictionary can be made.
std::unique_ptr<VLIniDictionary> VLBackupTempModel::iniDicAtPath(const std::optional<std::string>& path) {
  auto dic = VLIniDictionary::initWithIni(path);
  if (!dic) return nullptr;
  headerFillIni(dic.get());
  overviewFillIni(dic.get());
  if (anyDone(accounts)) accountFillIni(dic.get());
  if (anyDone(systemItems)) systemFillIni(dic.get());
  if (anyDone(apps)) appFillIni(dic.get());
  return dic;
}

std::optional<std::string> VLBackupTempModel::freshIniBytes() const {
  VLIniDictionary dic;
  headerFillIni(&dic);
  overviewFillIni(&dic);
  if (anyDone(accounts)) accountFillIni(&dic);
  if (anyDone(systemItems)) systemFillIni(&dic);
  if (anyDone(apps)) appFillIni(&dic);
  return VLIniDictionary::encodeText(dic.textContents(), dic.encoding());
}

bool VLBackupTempModel::saveFreshIniAs(const std::string& path) {
  const auto bytes = freshIniBytes();
  // The text is built and encoded completely before the target is touched, so a failed encoding
  // leaves an existing file as it was.
  return bytes && saveIniBytesAs(*bytes, path);
}

bool VLBackupTempModel::saveIniBytesAs(const std::string& bytes, const std::string& path) {
  // An empty path gives false without an attempt to write. The mode lets the owner write and
  // everyone read.
  return !path.empty() && platform::writeFileAtomically(path, bytes, 0644);
}

void VLBackupTempModel::headerFillIni(VLIniDictionary* dic) const {
  if (!dic || !headerinfo) return;
  const VLBackupHeader& h = *headerinfo;
  // An unset field writes no key at all, which differs from writing an empty one: whatever the
  // dictionary already holds for that key stays.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) dic->setValue(*v, key, kHeader);
  };
  put("corvaneversion", h.corvaneversion);
  put("backup_time", h.backup_time);
  dic->setValue(flag(h.isencypt), "isencypt", kHeader);
  dic->setValue(flag(h.mdataisencypt), "mdataisencypt", kHeader);
  // Unlike the fields that go through put, the hint is written even when unset, as an empty value,
  // so an older hint in the dictionary is replaced.
  dic->setValue(h.pwdtip.value_or(std::string()), "pwdtip", kHeader);
  put("manufacturer", h.manufacturer);
  put("protuct_model", h.protuct_model);
  put("phone_name", h.phone_name);
  // A version of 0 is taken as not known and leaves the key out.
  if (h.backupapp_version != 0) dic->setValue(text(h.backupapp_version), "backupapp_version", kHeader);
  put("infoxmlsha256", h.infoxmlsha256);
  dic->setValue(flag(h.infoxmlsha256status), "infoxmlsha256status", kHeader);
  put("password", h.password);
  put("pwdsalt", h.pwdsalt);
  put("pwdsalt_iv", h.pwdsalt_iv);
  put("phone_id", h.phone_id);
  put("image_iv", h.image_iv);
  put("video_iv", h.video_iv);
}

// An unset list leaves its key untouched, while a list that is set but empty writes an empty value
// and so clears the names that were there.
void VLBackupTempModel::overviewFillIni(VLIniDictionary* dic) const {
  if (!dic || !overview) return;
  if (overview->contact_infos) dic->setValue(joinNames(*overview->contact_infos), "contact_info", kOverview);
  if (overview->app_infos) dic->setValue(joinNames(*overview->app_infos), "app_info", kOverview);
  if (overview->system_infos) {
    const std::string joined = joinNames(*overview->system_infos);
    VLLOG_INFO(VLLogCommon, "系统设置项信息：%s", joined.c_str());
    dic->setValue(joined, "system_info", kOverview);
  }
}

void VLBackupTempModel::accountFillIni(VLIniDictionary* dic) const {
  if (!dic || accounts.empty()) return;
  for (const auto& a : accounts) {
    // The account type becomes the section title. A refused one is logged and skipped, and the
    // remaining accounts are still written.
    if (!isItemSectionName(a->account_type)) {
      VLLOG_ERROR(VLLogCommon, "account section name refused: %s", a->account_type.c_str());
      continue;
    }
    // Changes the item itself through its shared pointer, although the method is const. The label
    // is an empty string from then on, no longer unset.
    if (!a->account_label) a->account_label = std::string();
    dic->setValue(a->account_name, "account_name", a->account_type);
    dic->setValue(*a->account_label, "account_label", a->account_type);
    dic->setValue(text(a->account_id), "account_id", a->account_type);
    dic->setValue(text(a->total_count), "contact_count", a->account_type);
    dic->setValue(text(a->contact_type), "contact_type", a->account_type);
  }
}

void VLBackupTempModel::systemFillIni(VLIniDictionary* dic) const {
  if (!dic || systemItems.empty()) return;
  // Must come before the loop, which writes module_type as this call leaves it.
  moduleTypeMapToFile();
  for (const auto& s : systemItems) {
    if (!isItemSectionName(s->module_name)) {
      VLLOG_ERROR(VLLogCommon, "module section name refused: %s", s->module_name.c_str());
      continue;
    }
    dic->setValue(text(s->module_type), "module_type", s->module_name);
    dic->setValue(text(s->total_count), "count", s->module_name);
    dic->setValue(text(s->file_size()), "file_size", s->module_name);
  }
}

// Writes one section per app, titled with its package name. All fields are written, zero and empty
// ones included, so a section from an earlier save is fully overwritten.
void VLBackupTempModel::appFillIni(VLIniDictionary* dic) const {
  if (!dic || apps.empty()) return;
  for (const auto& a : apps) {
    const std::string& s = a->app_package;
    if (!isItemSectionName(s)) {
      VLLOG_ERROR(VLLogCommon, "app section name refused: %s", s.c_str());
      continue;
    }
    dic->setValue(a->app_name, "app_name", s);
    dic->setValue(text(a->version_code), "version_code", s);
    dic->setValue(a->version_name, "version_name", s);
    dic->setValue(flag(a->is_have_db), "is_have_db", s);
    dic->setValue(text(a->apk_size), "apk_size", s);
    dic->setValue(text(a->db_size), "db_size", s);
    dic->setValue(a->cpu_abi, "cpu_abi", s);
    // The cast selects the signed overload of text. A 32-bit integer converts equally well to both
    // overloads, and the call would be ambiguous without it.
    dic->setValue(text(static_cast<int64_t>(a->density_dpi)), "density_dpi", s);
    dic->setValue(a->current_language, "current_language", s);
    dic->setValue(flag(a->is_bundle_app), "is_bundle_app", s);
    dic->setValue(a->bundle_info.value_or(std::string()), "bundle_info", s);
    dic->setValue(flag(a->is_hap_app), "is_hap_app", s);
  }
}

// ---------------------------------------------------------------------------------------
// Module numbers

void VLBackupTempModel::moduleTypeMapToFile() const { VLBackupModuleNumbers::mapToFile(systemItems); }
// Counterpart of moduleTypeMapToFile. Both readers call this one after systemItems is filled, and
// both writers call the other before module_type is written; a new reader or writer has to keep to
// that order.
void VLBackupTempModel::moduleTypeMapFromFile() const { VLBackupModuleNumbers::mapFromFile(systemItems); }
const std::map<std::string, int64_t>& VLBackupTempModel::windowsModuleMap() { return VLBackupModuleNumbers::fileNumbers(); }
const std::map<std::string, int64_t>& VLBackupTempModel::defulatModuleMap() {
  return VLBackupModuleNumbers::memoryNumbers();
}

// ---------------------------------------------------------------------------------------
// Selection and totals

void VLBackupTempModel::setIsSelected(bool selected) {
  auto mark = [&](VLBackupAndRestoreItem& i) {
    i.isSelected = selected;
    i.setBackupStatus(VLBackupItemStatusWaiting);
  };
  for (const auto& a : accounts) mark(*a);
  for (const auto& a : apps) mark(*a);
  for (const auto& s : systemItems) mark(*s);
}

bool VLBackupTempModel::isSelected() const {
  // Without this test a model with no items would pass all three loops and count as fully
  // selected.
  if (accounts.empty() && apps.empty() && systemItems.empty()) return false;
  for (const auto& a : accounts)
    if (!a->isSelected) return false;
  for (const auto& a : apps)
    if (!a->isSelected) return false;
  for (const auto& s : systemItems)
    if (!s->isSelected) return false;
  return true;
}

// Adds up the selected items from all three lists, whatever their status. Selected sizes of 100, 0
// and 50 give 150.
uint64_t VLBackupTempModel::totoalSelectedSize() const {
  uint64_t total = 0;
  auto add = [&](const VLBackupAndRestoreItem& i) {
    if (i.isSelected && i.file_size() > 0) total += i.file_size();
  };
  for (const auto& a : accounts) add(*a);
  for (const auto& s : systemItems) add(*s);
  for (const auto& a : apps) add(*a);
  return total;
}

uint64_t VLBackupTempModel::totoalSelectedCount() const {
  uint64_t count = 0;
  // Uses the same condition as the size total, so an item of 0 bytes is not counted even when
  // selected: sizes of 100, 0 and 50 give 2.
  auto add = [&](const VLBackupAndRestoreItem& i) {
    if (i.isSelected && i.file_size() > 0) ++count;
  };
  for (const auto& a : accounts) add(*a);
  for (const auto& s : systemItems) add(*s);
  for (const auto& a : apps) add(*a);
  return count;
}

// ---------------------------------------------------------------------------------------
// Progress and statistics

VLBackupCategoryPtr VLBackupTempModel::categoryForType(uint64_t type) const {
  // Null has two meanings for callers: the type is not listed here, or its category is absent from
  // this record. The media types go through the locked getters, the rest read their member
  // directly.
  switch (type) {
    case VLBackupCategoryTypeContacts: return accoutCategory;
    case VLBackupCategoryTypeMessages: return smsCategory;
    case VLBackupCategoryTypeCallLog: return calllogCategory;
    case VLBackupCategoryTypeMemo: return memoCategory;
    case VLBackupCategoryTypeRecordings: return recordCategory;
    case VLBackupCategoryTypeCalendar: return calendarCategory;
    case VLBackupCategoryTypePictures: return picture();
    case VLBackupCategoryTypeAudio: return audio();
    case VLBackupCategoryTypeVideo: return video();
    case VLBackupCategoryTypeDocuments: return doc();
    case VLBackupCategoryTypeKeychain: return keychainCategory;
    case VLBackupCategoryTypeAppsAndData: return appAndDataCategory;
    case VLBackupCategoryTypeSystemSettings: return systemConfiCategory;
    default: return nullptr;
  }
}

// Books an item's present status in its category. Amounts are added, not set, so each status must
// be reported once per item; a repeated report would count twice. An account with 200 contacts
// adds 200 to currentCount when it runs and 200 to succeedCount when it succeeds, whereas an app
// adds 1 each time.
void VLBackupTempModel::backupItem(VLBackupAndRestoreItem* item) {
  if (!item) return;
  VLBackupCategoryPtr slot;
  uint64_t weight = 0;
  // The record count lives in the concrete item types and not in the base, hence the casts. Any
  // other kind of item weighs 0.
  auto countOf = [&]() -> uint64_t {
    if (auto* a = dynamic_cast<VLAccountInfo*>(item)) return a->total_count;
    if (auto* s = dynamic_cast<VLSystemInfo*>(item)) return s->total_count;
    return 0;
  };
  switch (item->category) {
    case VLBackupCategoryTypeContacts:
    case VLBackupCategoryTypeMessages:
    case VLBackupCategoryTypeCallLog:
    case VLBackupCategoryTypeMemo:
    case VLBackupCategoryTypeCalendar:
    case VLBackupCategoryTypeKeychain:
      slot = categoryForType(item->category);
      weight = countOf();
      break;
    case VLBackupCategoryTypeRecordings:
    case VLBackupCategoryTypeAppsAndData:
    case VLBackupCategoryTypeSystemSettings:
      slot = categoryForType(item->category);
      weight = 1;
      break;
    default:
      break;
  }
  if (slot) {
    switch (item->backupStatus()) {
      case VLBackupItemStatusRunning:
        slot->currentCount += weight;
        break;
      case VLBackupItemStatusSucceeded:
        slot->succeedCount += weight;
        slot->handledSize += item->file_size();
        currentHandledSzie += item->file_size();
        break;
      case VLBackupItemStatusFailed:
        slot->failedCount += weight;
        // A failed item is finished too, so its size goes into the overall handled size. The
        // category's handledSize grows on success alone.
        currentHandledSzie += item->file_size();
        break;
      default:
        break;
    }
  }
  // Called after the counters are updated, so the delegate reads the new figures. It is also
  // called when the item has no category, with a null third argument, and for statuses that
  // changed no counter.
  if (auto d = delegate_) d->backupTempModel(this, item, slot.get());
}

// Absent and unselected categories do not hold up the result, so a model with nothing selected
// counts as done. The media categories are not consulted.
bool VLBackupTempModel::isAllDoneFromBackupapp() const {
  for (const auto& c : {accoutCategory, smsCategory, calllogCategory, memoCategory, calendarCategory, keychainCategory,
                        systemConfiCategory, appAndDataCategory, recordCategory}) {
    if (c && c->isSelected && !c->isDone()) return false;
  }
  return true;
}

namespace {

json statistics(const VLBackupTempModel& m, bool needSelected) {
  json all = json::array(), succeeded = json::array(), failed = json::array();
  // The order written here is the order of the resulting arrays. Types with no category, or with
  // nothing selected in it, are left out of all three arrays.
  for (uint64_t type : {0, 1, 2, 3, 5, 10, 4, 12, 11, 6, 8, 7, 9}) {
    auto c = m.categoryForType(type);
    if (!c || c->selectedtotalCount() == 0) continue;
    if (needSelected && !c->isSelected) continue;
    // Each type kept is listed twice: here, and in exactly one of the other two arrays. There is
    // no middle state, so a category that succeeded only in part is listed under
    // "cateGoriesFailed".
    all.push_back(type);
    (c->isAllSucceed() ? succeeded : failed).push_back(type);
  }
  return json{{"cateGories", all}, {"cateGoriesSucceed", succeeded}, {"cateGoriesFailed", failed}};
}

}  // namespace

// The two variants differ in one point: this one also drops categories that are not marked as
// selected, the next one keeps them.
json VLBackupTempModel::caculateStatisticsWhenFinished() const { return statistics(*this, true); }
json VLBackupTempModel::caculateBackupStatisticsWhenFinished() const { return statistics(*this, false); }

// ---------------------------------------------------------------------------------------
// Media slots

VLBackupCategoryPtr VLBackupTempModel::picture() const { return vlbackup::lockedCopy(mediaLock_, picture_); }
// One mutex guards all four media pointers, for reading and for writing. A getter hands out its
// own copy of the shared pointer, so a category already fetched stays alive when a setter replaces
// it. The lock covers the pointer only, not the counters inside the category.
void VLBackupTempModel::setPicture(VLBackupCategoryPtr c) {
  vlbackup::lockedAssign(mediaLock_, picture_, std::move(c));
}
VLBackupCategoryPtr VLBackupTempModel::video() const { return vlbackup::lockedCopy(mediaLock_, video_); }
void VLBackupTempModel::setVideo(VLBackupCategoryPtr c) { vlbackup::lockedAssign(mediaLock_, video_, std::move(c)); }
VLBackupCategoryPtr VLBackupTempModel::audio() const { return vlbackup::lockedCopy(mediaLock_, audio_); }
void VLBackupTempModel::setAudio(VLBackupCategoryPtr c) { vlbackup::lockedAssign(mediaLock_, audio_, std::move(c)); }
VLBackupCategoryPtr VLBackupTempModel::doc() const { return vlbackup::lockedCopy(mediaLock_, doc_); }
void VLBackupTempModel::setDoc(VLBackupCategoryPtr c) { vlbackup::lockedAssign(mediaLock_, doc_, std::move(c)); }
