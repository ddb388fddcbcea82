#include "Utils/VLUserFileManager.h"

#include "Utils/VLPropertyList.h"
#include "platform/standard_folders.h"
#include "platform/user_defaults.h"

VLUserFileManager::VLUserFileManager() : filePath_(platform::documentsDirectory() + "/" + kPreferencesFileName) {}

VLUserFileManager& VLUserFileManager::sharedManager() {
  static VLUserFileManager* manager = new VLUserFileManager();  // never destroyed
  return *manager;
}

bool VLUserFileManager::setPreference(const std::optional<std::string>& value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto read = VLPropertyList::readFile(filePath_);
  nlohmann::json dict = read && read->is_object() ? std::move(*read) : nlohmann::json::object();
  if (value) {
    dict[key] = *value;
  } else {
    dict.erase(key);
  }
  return platform::writeFileAtomically(filePath_, VLPropertyList::oldStyleText(dict), 0700);
}

std::optional<std::string> VLUserFileManager::getPreferenceForKey(const std::string& key) const {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = filePath_;
  }
  auto dict = VLPropertyList::readFile(path);
  if (!dict || !dict->is_object()) return std::nullopt;
  auto it = dict->find(key);
  if (it == dict->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string VLUserFileManager::filePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filePath_;
}

void VLUserFileManager::setFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  filePath_ = path;
}
