#pragma once
// The [overview] of a backup description: the section names of the accounts, apps and
// system modules that the backup holds.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utils/VLBaseModel.h"

class VLIniDictionary;

class VLBackupOverview : public VLBaseModel {
 public:
  VLBackupOverview() = default;

  // Filled from the dictionary's [overview]; nothing without a dictionary. A list is split
  // at "," with empty pieces removed; a missing key leaves the list absent.
  static std::shared_ptr<VLBackupOverview> initWithIniDic(const VLIniDictionary* dic);

  std::optional<std::vector<std::string>> contact_infos;
  std::optional<std::vector<std::string>> app_infos;
  std::optional<std::vector<std::string>> system_infos;

 protected:
  void properties(VLModelProperties& p) override;
};
