#include "sim/service/ServiceFaultsJson.h"

#include <map>
#include <mutex>

#include "Utils/VLLog.h"
#include "sim/SimRoot.h"

namespace sim::service {

void applyServiceFaultsFile(const std::string& serial, const std::filesystem::path& phoneDir) {
  static std::mutex mutex;
  static std::map<std::string, std::filesystem::file_time_type> applied;
  const auto path = serviceFaultsFile(phoneDir);
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(path, ec);
  if (ec) return;
  {
    std::lock_guard lock(mutex);
    auto it = applied.find(serial);
    if (it != applied.end() && it->second == stamp) return;
    applied[serial] = stamp;
  }
  auto text = readWholeFile(path);
  if (!text) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    VLLOG_ERROR(VLLogBridge, "service faults of %s: %s is not a JSON object", serial.c_str(), path.c_str());
    return;
  }
  setFaults(serial, serviceFaultsFromJson(j));
  VLLOG_INFO(VLLogBridge, "service faults of %s taken from %s", serial.c_str(), path.c_str());
}

}  // namespace sim::service
