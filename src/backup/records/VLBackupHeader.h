#pragma once
// The [headerinfo] of a backup description: which program made it, when, on which phone,
// whether it is encrypted and what checks the password, the digest of "info.xml" and the
// IVs of the two media databases.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Utils/VLBaseModel.h"

class VLIniDictionary;

class VLBackupHeader : public VLBaseModel {
 public:
  VLBackupHeader() = default;

  // Filled from the dictionary's [headerinfo]; nothing without a dictionary.
  static std::shared_ptr<VLBackupHeader> initWithIniDic(const VLIniDictionary* dic);

  std::optional<std::string> corvaneversion;
  std::optional<std::string> backup_time;  // "yyyy-MM-dd HH:mm:ss", local time
  bool isencypt = false;
  bool mdataisencypt = false;
  std::optional<std::string> pwdtip;
  std::optional<std::string> manufacturer;
  std::optional<std::string> protuct_model;
  std::optional<std::string> phone_name;
  std::optional<std::string> marketing_name;  // memory only; no key of the file
  int64_t backupapp_version = 0;
  std::optional<std::string> infoxmlsha256;
  std::optional<std::string> pwdsalt_iv;
  std::optional<std::string> password;
  bool infoxmlsha256status = false;
  std::optional<std::string> pwdsalt;
  std::optional<std::string> phone_id;  // SHA-256 of the serial number, lowercase hex
  std::optional<std::string> image_iv;
  std::optional<std::string> video_iv;

 protected:
  void properties(VLModelProperties& p) override;
};
