// The engine's use of the record's password keys and crypto task lists.
#include "backup/engine/EngineRecordAccess.h"

#include "backup/records/VLFileCryptoManager.h"

namespace enginerecord {

std::optional<platform::SecretBytes> applyPassword(const std::string& iniPath, std::string_view password) {
  if (password.empty()) return std::nullopt;
  auto mgr = VLFileCryptoManager::initWithIni(iniPath);
  if (!mgr->applyUserPassword(password, iniPath)) return std::nullopt;
  return mgr->fileCryptoKey();
}

std::optional<platform::SecretBytes> validatePassword(const std::string& iniPath, std::string_view password) {
  if (password.empty()) return std::nullopt;
  auto mgr = VLFileCryptoManager::initWithIni(iniPath);
  if (!mgr->validateUserPassword(password)) return std::nullopt;
  return mgr->fileCryptoKey();
}

platform::SecretBytes fixedFileKey() { return platform::SecretBytes(VLFileCryptoManager::defaultFileKey()); }

bool writeTasks(const std::string& xmlPath, const std::function<bool(const TaskSink& put)>& source) {
  return VLFileCryptoManager::writeTasks(xmlPath, [&](const VLFileCryptoManager::TaskSink& put) {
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
    for (const auto& t : tasks)
      if (!put(t)) return false;
    return true;
  });
}

bool eachTask(const std::string& xmlPath, const TaskEach& each, size_t* refused) {
  return VLFileCryptoManager::eachTask(
      xmlPath,
      [&](VLFileCryptoTask&& t) {
        return each({std::move(t.path), std::move(t.iVec), t.size, std::move(t.stored)});
      },
      refused);
}

std::optional<std::vector<Task>> loadTasks(const std::string& xmlPath, size_t* refused) {
  std::vector<Task> out;
  const bool read = eachTask(
      xmlPath,
      [&](Task&& t) {
        out.push_back(std::move(t));
        return true;
      },
      refused);
  if (!read) return std::nullopt;
  return out;
}

bool canReadTasks(const std::string& xmlPath) { return VLFileCryptoManager::canReadTasks(xmlPath); }

std::string storedPath(const Task& task) { return VLFileCryptoTask::storedPathOf(task.path, task.stored); }

}  // namespace enginerecord
