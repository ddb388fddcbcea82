/*
 * Translates system-module numbers between the description file and memory, using the module name
 * as the link. One table of rows feeds two maps, and both the single lookups and the renumbering
 * of whole lists read from them. The result depends on the name and not on the current number, so
 * renumbering twice does no harm.
 */
#include "backup/records/VLBackupModuleNumbers.h"

#include <algorithm>
#include <cctype>

#include "Utils/VLLog.h"
#include "backup/records/VLBackupAndRestoreItem.h"

namespace {

struct Row {
  const char* name;
  int64_t file;
  int64_t memory;
};

// Each row is name, file number, memory number. Names must be in lower case, because lookups
// convert the requested name first. The columns do not differ by a fixed offset: "phonemanager" is
// 8 in the file and 7 in memory, "wificonfig" 7 and 8.
const Row kRows[] = {
    {"sms", 1, 2},           {"calllog", 2, 3},       {"calendar", 4, 4},       {"memo", 5, 5},
    {"alarm", 6, 6},         {"phonemanager", 8, 7},  {"wificonfig", 7, 8},     {"bookmark", 9, 10},
    {"weather", 10, 11},     {"qzlanucher", 11, 13},  {"harassment", 12, 15},   {"baiduinput", 13, 16},
    {"wallpaper", 14, 17},   {"smssetting", 15, 18},  {"systemui", 16, 19},     {"camera", 17, 20},
    {"phoneservice", 18, 21}, {"smartcare", 19, 22},  {"vdriver", 20, 23},      {"clock", 21, 24},
    {"setting", 22, 25},     {"sns", 23, 26},         {"soundrecorder", 24, 27}, {"callrecorder", 25, 28},
    {"qzkeychain", 26, 31},
};

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Module name -> one column of kRows.
std::map<std::string, int64_t> tableOf(int64_t Row::*column) {
  std::map<std::string, int64_t> t;
  for (const auto& r : kRows) t.emplace(r.name, r.*column);
  return t;
}

std::optional<int64_t> numberIn(const std::map<std::string, int64_t>& table, const std::string& moduleName) {
  auto it = table.find(lower(moduleName));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void mapWith(const std::vector<std::shared_ptr<VLSystemInfo>>& items, const std::map<std::string, int64_t>& table) {
  for (const auto& item : items) {
    if (!item) continue;
    const std::string name = lower(item->module_name);
    auto it = table.find(name);
    if (it != table.end()) {
      // Changes the shared item itself, so every holder sees the new number. After mapToFile,
      // "sms" carries 1 until mapFromFile sets it to 2 again.
      item->module_type = it->second;
    } else {
      VLLOG_ERROR(VLLogCommon, "找到的module 请核查更正moduleType对照表,%s", name.c_str());
    }
  }
}

}  // namespace

const std::map<std::string, int64_t>& VLBackupModuleNumbers::fileNumbers() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const auto table = tableOf(&Row::file);
  return table;
}

const std::map<std::string, int64_t>& VLBackupModuleNumbers::memoryNumbers() {
  static const auto table = tableOf(&Row::memory);
  return table;
}

std::optional<int64_t> VLBackupModuleNumbers::fileNumber(const std::string& moduleName) {
  return numberIn(fileNumbers(), moduleName);
}

std::optional<int64_t> VLBackupModuleNumbers::memoryNumber(const std::string& moduleName) {
  return numberIn(memoryNumbers(), moduleName);
}

void VLBackupModuleNumbers::mapToFile(const std::vector<std::shared_ptr<VLSystemInfo>>& items) {
  mapWith(items, fileNumbers());
}

void VLBackupModuleNumbers::mapFromFile(const std::vector<std::shared_ptr<VLSystemInfo>>& items) {
  mapWith(items, memoryNumbers());
}
