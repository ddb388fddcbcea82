#pragma once
// The in-memory description of one backup: header, overview, the contacts accounts, apps
// and system modules it holds, and the categories through which selection and progress
// are counted. Read from a record's "backupinfo.ini" or JSON description, written into
// "backupinfo.ini".
//
// Make models through std::make_shared (or the static readers): the items report status
// changes to the model through a weak reference to it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utils/VLBaseModel.h"
#include "backup/records/VLBackupAndRestoreItem.h"
#include "backup/records/VLBackupCategory.h"
#include "backup/records/VLBackupHeader.h"
#include "backup/records/VLBackupOverview.h"

class VLIniDictionary;
class VLBackupTempModel;

class VLBackupTempModelDelegate {
 public:
  virtual ~VLBackupTempModelDelegate() = default;
  // `category` is the slot of the item's category, or null.
  virtual void backupTempModel(VLBackupTempModel* model, VLBackupAndRestoreItem* item, VLBackupCategory* category) = 0;
};

class VLBackupTempModel : public VLBaseModel,
                          public VLBackupAndRestoreItemDelegate,
                          public std::enable_shared_from_this<VLBackupTempModel> {
 public:
  // A new model: empty header and lists, the nine non-media categories made.
  VLBackupTempModel();
  // A model without header, overview or categories (the ini reader starts from it).
  struct Bare {};
  explicit VLBackupTempModel(Bare);

  // --- Readers -------------------------------------------------------------------------
  // The JSON form, with or without keeping only the items that were backed up (status 3).
  void initWithDic(const nlohmann::json& dic) override { initWithDic(dic, false); }
  void initWithDic(const nlohmann::json& dic, bool filterSucceededItems);
  static std::shared_ptr<VLBackupTempModel> modelWithDic(const nlohmann::json& dic, bool filterSucceededItems);
  // A JSON description file, always filtered (the flag is not consulted); nothing when it
  // can't be read or parsed.
  static std::shared_ptr<VLBackupTempModel> initWithJsonPath(const std::optional<std::string>& path,
                                                             bool autoFilterSucceededItems = true);
  // A record's "backupinfo.ini"; nothing when it can't be read or holds no section.
  static std::shared_ptr<VLBackupTempModel> initWithIniPath(const std::optional<std::string>& path);
  // The same from the description's bytes as read, of the record in `recordFolder`.
  static std::shared_ptr<VLBackupTempModel> initWithIniData(std::string_view bytes, const std::string& recordFolder);
  // Fills header, overview, items and categories from the file, keeping only what the
  // record folder can restore.
  void fillConentWithIniDic(const VLIniDictionary* dic, const std::optional<std::string>& recordPath);

  // --- JSON form -----------------------------------------------------------------------
  // Renumbers the system modules to the file numbering first (as writing does).
  nlohmann::json dictionary() const override;
  std::string description() const override;

  // --- Writing "backupinfo.ini" --------------------------------------------------------
  // Opens the ini at the record store's current description path and writes the model
  // into it; the caller saves it. Nothing when the file there can't be decoded.
  std::unique_ptr<VLIniDictionary> iniDic();
  // The same at a given path.
  std::unique_ptr<VLIniDictionary> iniDicAtPath(const std::optional<std::string>& path);
  // Writes the model into a fresh description and saves it over `path` atomically: the old
  // file stays until the new one replaces it. False when the save failed.
  bool saveFreshIniAs(const std::string& path);
  // The bytes saveFreshIniAs writes (nothing when a text cannot be encoded), and their saving, for
  // a writer that must know them before the file is in place.
  std::optional<std::string> freshIniBytes() const;
  static bool saveIniBytesAs(const std::string& bytes, const std::string& path);
  void headerFillIni(VLIniDictionary* dic) const;
  void overviewFillIni(VLIniDictionary* dic) const;
  void accountFillIni(VLIniDictionary* dic) const;
  void systemFillIni(VLIniDictionary* dic) const;
  void appFillIni(VLIniDictionary* dic) const;

  // --- Module numbers ------------------------------------------------------------------
  void moduleTypeMapToFile() const;
  void moduleTypeMapFromFile() const;
  static const std::map<std::string, int64_t>& windowsModuleMap();   // name -> file number
  static const std::map<std::string, int64_t>& defulatModuleMap();   // name -> memory number

  // --- Selection and totals ------------------------------------------------------------
  void setIsSelected(bool selected);
  bool isSelected() const;
  uint64_t totoalSelectedSize() const;
  uint64_t totoalSelectedCount() const;

  // --- Progress (item delegate) and statistics -----------------------------------------
  void backupItem(VLBackupAndRestoreItem* item) override;
  bool isAllDoneFromBackupapp() const;
  // {"cateGories": [...], "cateGoriesSucceed": [...], "cateGoriesFailed": [...]}
  nlohmann::json caculateStatisticsWhenFinished() const;
  nlohmann::json caculateBackupStatisticsWhenFinished() const;
  // The slot of a category number (null for an empty slot or an unknown number).
  VLBackupCategoryPtr categoryForType(uint64_t type) const;

  void setDelegate(std::shared_ptr<VLBackupTempModelDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<VLBackupTempModelDelegate> delegate() const { return delegate_; }

  // --- Content -------------------------------------------------------------------------
  std::shared_ptr<VLBackupHeader> headerinfo;
  std::shared_ptr<VLBackupOverview> overview;
  std::vector<std::shared_ptr<VLAccountInfo>> accounts;
  std::vector<std::shared_ptr<VLAppInfo>> apps;
  std::vector<std::shared_ptr<VLSystemInfo>> systemItems;
  uint64_t currentHandledSzie = 0;

  VLBackupCategoryPtr accoutCategory;      // 0
  VLBackupCategoryPtr smsCategory;         // 1
  VLBackupCategoryPtr calllogCategory;     // 2
  VLBackupCategoryPtr memoCategory;        // 3
  VLBackupCategoryPtr calendarCategory;    // 5
  VLBackupCategoryPtr keychainCategory;    // 10
  VLBackupCategoryPtr systemConfiCategory; // 12
  VLBackupCategoryPtr appAndDataCategory;  // 11
  VLBackupCategoryPtr recordCategory;      // 4

  // Media slots (6, 8, 7, 9), locked.
  VLBackupCategoryPtr picture() const;
  void setPicture(VLBackupCategoryPtr c);
  VLBackupCategoryPtr video() const;
  void setVideo(VLBackupCategoryPtr c);
  VLBackupCategoryPtr audio() const;
  void setAudio(VLBackupCategoryPtr c);
  VLBackupCategoryPtr doc() const;
  void setDoc(VLBackupCategoryPtr c);

 private:
  void construct();
  std::weak_ptr<VLBackupAndRestoreItemDelegate> itemDelegate();

  std::shared_ptr<VLBackupTempModelDelegate> delegate_;
  mutable std::mutex mediaLock_;
  VLBackupCategoryPtr picture_, video_, audio_, doc_;
};
