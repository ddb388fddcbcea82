#pragma once
// The data cache: byte buffers fetched from the phone (thumbnails pulled over the bridge,
// app icons) kept in memory under a total cost limit of 50 MiB counted in bytes, plus the
// disk folder "<Caches>/dataCache/" where files copied from the phone for opening,
// previewing and dragging are placed. Both are emptied at start, at exit and at a few
// points of the interface (clearDataCache).
//
// The memory cache is thread-safe. When the total goes over the limit, the least recently
// used entries are evicted; an evicted entry reads as absent and is fetched again.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class VLCacheManager {
 public:
  using Data = std::vector<uint8_t>;
  using DataPtr = std::shared_ptr<const Data>;  // null: nothing

  static constexpr size_t kTotalCostLimit = 52428800;  // 0x3200000, 50 MiB

  // The shared cache.
  static VLCacheManager& sharedManager();

  // The disk cache folder "<Caches>/dataCache/", created when missing.
  static std::string cachePath();
  // The disk cache folder; with `create`, a missing folder (or a file in its place) is
  // replaced by a new folder with its missing parents. The path is returned either way.
  static std::string cachePathCreateIfNoExists(bool create);

  // Empties the memory cache and deletes the disk cache folder with its content.
  static void clearDataCache();

  // Stores bytes under a key (cost: their length), replacing an entry of the same key.
  static void memoryCacheWithData(Data data, const std::string& key);
  static void memoryCacheWithData(DataPtr data, const std::string& key);
  static DataPtr dataFromMemoryCacheByKey(const std::string& key);
  // Whether the memory cache holds bytes under the key (the disk is not looked at).
  static bool isExistCacheByRemotePath(const std::string& key);
  static void removeCacheByRemotePath(const std::string& key);

  // The whole content of a file, or null when it can't be read.
  static DataPtr dataFromDiskCacheByPath(const std::string& path);
  // Replaces the file at `path` with the bytes, creating its folder when missing.
  static bool diskCacheWithData(const Data& data, const std::string& path);

  // The thumbnail of a media record, whose thumbnail path is `thumbnailPath`: from the
  // memory cache, else read from the file at that path. Calls `block` exactly once,
  // synchronously, with the bytes or null.
  static void thumbnailDataFromMedia(const std::string& thumbnailPath, const std::function<void(DataPtr)>& block);

  // Instance side: the memory cache itself.
  void setObject(DataPtr data, const std::string& key);
  DataPtr objectForKey(const std::string& key);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  size_t totalCost() const;
  size_t totalCostLimit() const;
  void setTotalCostLimit(size_t limit);

 private:
  VLCacheManager() = default;
  void evictLocked();

  struct Entry {
    std::string key;
    DataPtr data;
  };
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t totalCost_ = 0;
  size_t limit_ = kTotalCostLimit;
};
