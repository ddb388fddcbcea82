/*
 * Keeps byte buffers in a list ordered by last use, with a map from key to list node, and drops
 * entries from the old end when their bytes exceed the limit. One mutex guards list, map, total
 * and limit, which must change together. Most static calls forward to the shared instance; reading
 * and writing files uses neither its lock nor its entries.
 */
#include "Utils/VLCacheManager.h"

#include <filesystem>
#include <fstream>

#include "platform/standard_folders.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

VLCacheManager& VLCacheManager::sharedManager() {
  static VLCacheManager* manager = new VLCacheManager();  // never destroyed
  return *manager;
}

std::string VLCacheManager::cachePath() { return cachePathCreateIfNoExists(true); }

std::string VLCacheManager::cachePathCreateIfNoExists(bool create) {
  const std::string path = platform::cachesDirectory() + "/dataCache/";
  if (create) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      // Checked without the trailing slash and without following links, so a plain file or
      // dangling link in the folder's place is found and removed before the folder is created.
      if (fs::exists(fs::symlink_status(platform::cachesDirectory() + "/dataCache", ec))) {
        fs::remove(platform::cachesDirectory() + "/dataCache", ec);
      }
      // Errors end in ec and are dropped; the returned path does not prove that the folder exists.
      fs::create_directories(path, ec);
    }
  }
  return path;
}

void VLCacheManager::clearDataCache() {
  sharedManager().removeAllObjects();
  const std::string folder = cachePathCreateIfNoExists(false);
  std::error_code ec;
  // Cutting the last slash makes a link at this place count as itself: the link is deleted, not
  // the folder it points to.
  if (fs::exists(fs::symlink_status(folder.substr(0, folder.size() - 1), ec))) {
    fs::remove_all(folder.substr(0, folder.size() - 1), ec);
  }
}

void VLCacheManager::memoryCacheWithData(Data data, const std::string& key) {
  sharedManager().setObject(std::make_shared<const Data>(std::move(data)), key);
}

void VLCacheManager::memoryCacheWithData(DataPtr data, const std::string& key) {
  sharedManager().setObject(std::move(data), key);
}

VLCacheManager::DataPtr VLCacheManager::dataFromMemoryCacheByKey(const std::string& key) {
  return sharedManager().objectForKey(key);
}

// This is a full lookup, so asking also marks the entry as most recently used.
bool VLCacheManager::isExistCacheByRemotePath(const std::string& key) { return dataFromMemoryCacheByKey(key) != nullptr; }

void VLCacheManager::removeCacheByRemotePath(const std::string& key) { sharedManager().removeObjectForKey(key); }

VLCacheManager::DataPtr VLCacheManager::dataFromDiskCacheByPath(const std::string& path) {
  if (path.empty()) return nullptr;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // An empty file gives an empty buffer, not null, so callers can tell it from a failed read.
  auto data = std::make_shared<Data>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  return data;
}

bool VLCacheManager::diskCacheWithData(const Data& data, const std::string& path) {
  return platform::writeFileAtomically(path, std::string(data.begin(), data.end()), 0644);
}

void VLCacheManager::thumbnailDataFromMedia(const std::string& thumbnailPath, const std::function<void(DataPtr)>& block) {
  DataPtr data = dataFromMemoryCacheByKey(thumbnailPath);
  // Bytes read from disk are not put into the memory cache; the next call reads the file again
  // unless someone stores them.
  if (!data) data = dataFromDiskCacheByPath(thumbnailPath);
  if (block) block(std::move(data));
}

void VLCacheManager::setObject(DataPtr data, const std::string& key) {
  if (!data) {
    // Must run before the lock below is taken, since removeObjectForKey() locks the same
    // non-recursive mutex.
    removeObjectForKey(key);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    // The old size leaves the total before the new one enters: replacing 10 bytes with 4 takes it
    // from 10 to 0 to 4.
    totalCost_ -= it->second->data->size();
    lru_.erase(it->second);
    index_.erase(it);
  }
  totalCost_ += data->size();
  lru_.push_front(Entry{key, std::move(data)});
  index_.emplace(key, lru_.begin());
  // With a limit of 100, adding 50 bytes to an older 60 makes 110 and evicts the 60. An entry of
  // 120 evicts everything, itself last.
  evictLocked();
}

VLCacheManager::DataPtr VLCacheManager::objectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without invalidating its iterator, so the map needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->data;
}

void VLCacheManager::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  totalCost_ -= it->second->data->size();
  lru_.erase(it->second);
  index_.erase(it);
}

void VLCacheManager::removeAllObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  lru_.clear();
  index_.clear();
  totalCost_ = 0;
}

size_t VLCacheManager::totalCost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalCost_;
}

size_t VLCacheManager::totalCostLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

void VLCacheManager::setTotalCostLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
  evictLocked();
}

void VLCacheManager::evictLocked() {
  // A limit of 0 means no limit, as with the platform's cache.
  while (limit_ != 0 && totalCost_ > limit_ && !lru_.empty()) {
    totalCost_ -= lru_.back().data->size();
    // The key lives in the list node, so the map entry has to go before pop_back() destroys it.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}
