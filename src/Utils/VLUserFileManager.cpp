/*
 * Keeps text preferences in one property-list file by reading and rewriting the whole of it on
 * each change. A write reads, changes one key and writes back under mutex_, so two threads can't
 * lose each other's entries. Nothing is cached: each lookup reads the file again, so a path given
 * to setFilePath counts from the next call.
 */
#include "Utils/VLUserFileManager.h"

#include <cstdio>
#include <filesystem>

#include "Utils/VLLog.h"
#include "Utils/VLPropertyList.h"
#include "platform/standard_folders.h"
#include "platform/user_defaults.h"

namespace {

// A file that exists but holds no readable dictionary is renamed to "<name>.damaged" (one
// kept, the newest) before a write replaces it, so what it held can still be looked at.
void keepDamagedFileAside(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0) return;
  const std::string aside = path + ".damaged";
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    VLLOG_ERROR(VLLogCommon, "unreadable preferences kept aside as %s", aside.c_str());
  }
}

}  // namespace

VLUserFileManager::VLUserFileManager() : filePath_(platform::documentsDirectory() + "/" + kPreferencesFileName) {}

VLUserFileManager& VLUserFileManager::sharedManager() {
  static VLUserFileManager* manager = new VLUserFileManager();  // never destroyed
  return *manager;
}

bool VLUserFileManager::setPreference(const std::optional<std::string>& value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto read = VLPropertyList::readFile(filePath_);
  if (!read || !read->is_object()) keepDamagedFileAside(filePath_);
  // After a failed read the dictionary starts empty, so keys from an unreadable file survive only
  // in the copy kept aside.
  nlohmann::json dict = read && read->is_object() ? std::move(*read) : nlohmann::json::object();
  if (value) {
    dict[key] = *value;
  } else {
    dict.erase(key);
  }
  // An XML or binary file turns into old-style text here: an integer 5, which getPreferenceForKey
  // skips, reads as the text "5" afterwards.
  return platform::writeFileAtomically(filePath_, VLPropertyList::oldStyleText(dict), 0700);
}

std::optional<std::string> VLUserFileManager::getPreferenceForKey(const std::string& key) const {
  std::string path;
  {
    // The lock covers only the path. The file is read without it, which works because a write
    // replaces the file by rename.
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
