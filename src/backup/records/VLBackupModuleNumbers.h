#pragma once
// System-module numbers: the phone's numbering (held in memory) and the numbering of the
// description file, looked up by the module name in lower case.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VLSystemInfo;

class VLBackupModuleNumbers {
 public:
  VLBackupModuleNumbers() = delete;

  // Lower-case name -> number in the file.
  static const std::map<std::string, int64_t>& fileNumbers();
  // Lower-case name -> number in memory (the phone's BackupSystemModuleType).
  static const std::map<std::string, int64_t>& memoryNumbers();

  static std::optional<int64_t> fileNumber(const std::string& moduleName);
  static std::optional<int64_t> memoryNumber(const std::string& moduleName);

  // Renumber every item by its name; an unknown name keeps its number and is logged.
  static void mapToFile(const std::vector<std::shared_ptr<VLSystemInfo>>& items);
  static void mapFromFile(const std::vector<std::shared_ptr<VLSystemInfo>>& items);
};
