// The engine's use of the record's password keys and crypto task lists.
#include "backup/engine/EngineRecordAccess.h"

#include "backup/records/VLFileCryptoManager.h"
#include "devicelink/VLADBCmd.h"

namespace enginerecord {

// An empty password returns before the manager is created, so the ini is not touched. The key
// comes from the same manager that has just applied the password.
std::optional<platform::SecretBytes> applyPassword(const std::string& iniPath, std::string_view password) {
  if (password.empty()) return std::nullopt;
  auto mgr = VLFileCryptoManager::initWithIni(iniPath);
  if (!mgr->applyUserPassword(password, iniPath)) return std::nullopt;
  return mgr->fileCryptoKey();
}

namespace {

// The file key of `password` when it matches the keys `mgr` read; nothing otherwise.
std::optional<platform::SecretBytes> keyIfValid(VLFileCryptoManager& mgr, std::string_view password) {
  if (password.empty() || !mgr.validateUserPassword(password)) return std::nullopt;
  return mgr.fileCryptoKey();
}

}  // namespace

std::optional<platform::SecretBytes> validatePassword(const std::string& iniPath, std::string_view password) {
  // The empty test comes first so that no ini is read for nothing. The manager is a temporary that
  // lives until keyIfValid has returned, and the key leaves by value.
  return password.empty() ? std::nullopt : keyIfValid(*VLFileCryptoManager::initWithIni(iniPath), password);
}

std::optional<platform::SecretBytes> validatePasswordOf(std::string_view description, std::string_view password) {
  return password.empty() ? std::nullopt
                          : keyIfValid(*VLFileCryptoManager::initWithDescription(description), password);
}

platform::SecretBytes fixedFileKey() { return platform::SecretBytes(VLFileCryptoManager::defaultFileKey()); }

bool writeTasks(const std::string& xmlPath, const std::function<bool(const TaskSink& put)>& source) {
  return VLFileCryptoManager::writeTasks(xmlPath, [&](const VLFileCryptoManager::TaskSink& put) {
    // One entry serves the whole list, so each field must be assigned for each task: were `stored`
    // skipped when unset, a task without it would keep the name of the task before. A field added
    // to Task needs its line here too.
    VLFileCryptoTask entry;
    return source([&](const Task& t) {
      entry.path = t.path;
      entry.iVec = t.iv;
      entry.size = t.size;
      entry.stored = t.stored;
      return put(entry);
    });
  });
}

bool saveTasks(const std::vector<Task>& tasks, const std::string& xmlPath) {
  return writeTasks(xmlPath, [&](const TaskSink& put) {
    // Stops at the first task `put` turns down. An empty list puts nothing and still counts as
    // success here.
    for (const auto& t : tasks)
      if (!put(t)) return false;
    return true;
  });
}

namespace {

// The records library's entry as the engine's task.
VLFileCryptoManager::TaskEach asTasks(const TaskEach& each) {
  // Holds `each` by reference, so the returned function must not outlive the caller's `each`; both
  // eachTask overloads use it only as an argument of their own call.
  return [&each](VLFileCryptoTask&& t) {
    // The values are matched to Task's members by position, so reordering those members breaks
    // this line.
    return each({std::move(t.path), std::move(t.iVec), t.size, std::move(t.stored)});
  };
}

// The entries a reading hands over, gathered; nothing when it fails.
std::optional<std::vector<Task>> gathered(const std::function<bool(const TaskEach& each)>& read) {
  // Entries gathered before a failure are dropped: three received and then a false reading give
  // nothing, not three. A readable list without entries gives an empty vector instead.
  std::vector<Task> out;
  if (!read([&](Task&& t) {
        out.push_back(std::move(t));
        return true;
      }))
    return std::nullopt;
  return out;
}

}  // namespace

bool eachTask(const std::string& xmlPath, const TaskEach& each, size_t* refused) {
  return VLFileCryptoManager::eachTask(xmlPath, asTasks(each), refused);
}

bool eachTask(int fd, const ReadCheck& check, const TaskEach& each, size_t* refused) {
  return VLFileCryptoManager::eachTask(fd, check, asTasks(each), refused);
}

std::optional<std::vector<Task>> loadTasks(const std::string& xmlPath, size_t* refused) {
  return gathered([&](const TaskEach& each) { return eachTask(xmlPath, each, refused); });
}

std::optional<std::vector<Task>> loadTasks(int fd, const ReadCheck& check, size_t* refused) {
  return gathered([&](const TaskEach& each) { return eachTask(fd, check, each, refused); });
}

bool canReadTasks(int fd, const ReadCheck& check) { return VLFileCryptoManager::canReadTasks(fd, check); }

// Only the path and the stored name decide the place; `iv` and `size` play no part.
std::string storedPath(const Task& task) { return VLFileCryptoTask::storedPathOf(task.path, task.stored); }

}  // namespace enginerecord
