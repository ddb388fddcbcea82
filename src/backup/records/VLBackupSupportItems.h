#pragma once
// The module names that the connected phone's backup service can restore. The engine sets
// the list when the phone reports it (its `supportItems`); the description readers and
// the system-settings category read it. Thread-safe.

#include <string>
#include <vector>

class VLBackupSupportItems {
 public:
  VLBackupSupportItems() = delete;

  static std::vector<std::string> supportItems();
  static void setSupportItems(std::vector<std::string> items);
  static bool contains(const std::string& moduleName);
};
