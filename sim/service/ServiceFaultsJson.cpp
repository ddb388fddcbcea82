#include "sim/service/ServiceFaultsJson.h"

#include <map>
#include <mutex>

#include "Utils/VLLog.h"
#include "sim/SimRoot.h"

namespace sim::service {

void applyServiceFaultsFile(const std::string& serial, const std::filesystem::path& phoneDir) {
  // Compared by content: two writes within the file system's clock step share a time stamp.
  static std::mutex mutex;
  static std::map<std::string, std::string> applied;  // by file
  const auto path = serviceFaultsFile(phoneDir);
  auto text = readWholeFile(path);
  if (!text) return;
  {
    std::lock_guard lock(mutex);
    auto& last = applied[path.string()];
    if (last == *text) return;
    last = *text;
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    VLLOG_ERROR(VLLogBridge, "service faults of %s: %s is not a JSON object", serial.c_str(), path.c_str());
    return;
  }
  setFaults(serial, serviceFaultsFromJson(j));
  // Other backup knobs (and the counts a fault uses up) stay as they are.
  const BackupFaults current = backupFaults(serial);
  const BackupFaults wanted = backupFaultsFromJson(j, current);
  bool changed = false;
#define TAVIK_FAULT_CHANGED(field, name) changed = changed || wanted.field != current.field;
  TAVIK_BACKUP_FAULT_FIELDS(TAVIK_FAULT_CHANGED)
#undef TAVIK_FAULT_CHANGED
  if (changed) setBackupFaults(serial, wanted);
  VLLOG_INFO(VLLogBridge, "service faults of %s taken from %s", serial.c_str(), path.c_str());
}

}  // namespace sim::service
