#pragma once
// The service's fault knobs (ServiceFaults) as JSON, for processes other than the one the
// service runs in: `tavik-sim fault ROOT SERIAL NAME VALUE` writes a knob into
// phones/<serial>/service_faults.json, and the service inside a simulator root's bridge tool
// takes the file over whenever it changes (within a quarter of a second).
//
// Names are the knobs' names in snake case ("storage_quota", "hostile_names", ...). The file also
// holds the backup service's knobs a demo needs (BackupFaults), under the same kind of names.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"

namespace sim::service {

// Every knob with its JSON name; a new knob is one line here.
#define TAVIK_SERVICE_FAULT_FIELDS(X)                  \
  X(streamStateFailed, "stream_state_failed")          \
  X(streamTruncateAfter, "stream_truncate_after")      \
  X(streamStallMs, "stream_stall_ms")                  \
  X(answerDelayMs, "answer_delay_ms")                  \
  X(dropNextRequest, "drop_next_request")              \
  X(authFailedNextRequest, "auth_failed_next_request") \
  X(refuseHandshake, "refuse_handshake")               \
  X(holdAnswers, "hold_answers")                       \
  X(storageQuota, "storage_quota")                     \
  X(caseInsensitive, "case_insensitive")               \
  X(hostileNames, "hostile_names")                     \
  X(reportOwnChanges, "report_own_changes")            \
  X(searchBatchSize, "search_batch_size")              \
  X(searchIntervalMs, "search_interval_ms")            \
  X(copyBytesPerSecond, "copy_bytes_per_second")       \
  X(dropFinishReports, "drop_finish_reports")          \
  X(listStateOverride, "list_state_override")          \
  X(mkdirStateOverride, "mkdir_state_override")        \
  X(deleteStateOverride, "delete_state_override")

// The backup service's knobs kept in the same file.
#define TAVIK_BACKUP_FAULT_FIELDS(X) \
  X(verifyUser, "verify_user")

inline constexpr const char* kServiceFaultsFileName = "service_faults.json";

inline std::filesystem::path serviceFaultsFile(const std::filesystem::path& phoneDir) {
  return phoneDir / kServiceFaultsFileName;
}

inline nlohmann::json serviceFaultsToJson(const ServiceFaults& f, const BackupFaults& b = {}) {
  nlohmann::json j = nlohmann::json::object();
#define TAVIK_FAULT_TO_JSON(field, name) j[name] = f.field;
  TAVIK_SERVICE_FAULT_FIELDS(TAVIK_FAULT_TO_JSON)
#undef TAVIK_FAULT_TO_JSON
#define TAVIK_FAULT_TO_JSON(field, name) j[name] = b.field;
  TAVIK_BACKUP_FAULT_FIELDS(TAVIK_FAULT_TO_JSON)
#undef TAVIK_FAULT_TO_JSON
  return j;
}

#define TAVIK_FAULT_FROM_JSON(field, name)                      \
  if (auto it = j.find(name); it != j.end()) {                  \
    try {                                                       \
      f.field = it->get<decltype(f.field)>();                   \
    } catch (const nlohmann::json::exception&) {                \
    }                                                           \
  }

// Knobs missing from j, or of another type, keep their defaults.
inline ServiceFaults serviceFaultsFromJson(const nlohmann::json& j) {
  ServiceFaults f;
  if (!j.is_object()) return f;
  TAVIK_SERVICE_FAULT_FIELDS(TAVIK_FAULT_FROM_JSON)
  return f;
}

// The backup knobs of j over f; those missing from j, or of another type, keep f's values.
inline BackupFaults backupFaultsFromJson(const nlohmann::json& j, BackupFaults f = {}) {
  if (!j.is_object()) return f;
  TAVIK_BACKUP_FAULT_FIELDS(TAVIK_FAULT_FROM_JSON)
  return f;
}
#undef TAVIK_FAULT_FROM_JSON

// Takes phones/<serial>/service_faults.json over as the phone's knobs (the backup knobs it
// holds too) when the file changed since the last call for it. Nothing happens while
// there is no such file.
void applyServiceFaultsFile(const std::string& serial, const std::filesystem::path& phoneDir);

}  // namespace sim::service
