#pragma once
// A table of byte-string keys and values, ordered by key (byte by byte, a shorter key before a
// longer one it begins), for the indices a run keeps of many thousands of files. Only a bounded
// part of it is held in memory (`cacheBytes`); the rest lies in an SQLite database of no name:
// SQLite makes it in the system's temporary folder and removes its name as soon as it has opened
// it, so it is gone when the table is closed or the process ends, however it ends. A table
// small enough for the cache never touches the disk.
//
// A write or read that fails (the disk full, an I/O error) leaves the table failed: every later
// call fails too, so a caller never mistakes a lost entry for one that was never kept.
//
// Every call may come from any thread: calls are taken one at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vlutils {

class SpillTable {
 public:
  static constexpr size_t kDefaultCacheBytes = 512u << 10;

  // Nothing when SQLite cannot open a database.
  static std::unique_ptr<SpillTable> create(size_t cacheBytes = kDefaultCacheBytes);
  ~SpillTable();
  SpillTable(const SpillTable&) = delete;
  SpillTable& operator=(const SpillTable&) = delete;

  enum class Result { Done, Present, Missing, Failed };

  // Keeps the value only when nothing is kept under the key yet: Done, Present (nothing
  // changed), or Failed.
  Result insert(std::string_view key, std::string_view value);
  // Inserts each entry as insert() does, in order of the keys (entries of one key in the order
  // given): a table past its cache takes entries in order many times faster than scattered ones.
  // `done` hears each entry's outcome by its place in `entries`; after Failed nothing more is
  // inserted (every later entry is Failed too).
  using Entry = std::pair<std::string, std::string>;
  void insertMany(std::vector<Entry>& entries, const std::function<void(size_t index, Result result)>& done);
  // The value kept under the key (into `value` when given): Present, Missing, or Failed.
  Result find(std::string_view key, std::string* value = nullptr) const;
  // Calls `each` with every entry whose key is not before `from`, in order of the keys, until it
  // returns false. The key and value are valid during the call only; `each` must not use this
  // table. False when the table could not be read.
  bool forEachFrom(std::string_view from,
                   const std::function<bool(std::string_view key, std::string_view value)>& each) const;
  // The entries whose key begins with `prefix`, in order of the keys, as forEachFrom gives them.
  bool forEachWithPrefix(std::string_view prefix,
                         const std::function<bool(std::string_view key, std::string_view value)>& each) const;
  size_t size() const;
  bool failed() const;

 private:
  SpillTable() = default;
  // The statement reset and bound to these blobs (the second only when `count` is 2).
  sqlite3_stmt* bound(sqlite3_stmt* stmt, std::string_view a, std::string_view b, int count) const;

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* from_ = nullptr;
  size_t size_ = 0;
  mutable bool failed_ = false;
};

}  // namespace vlutils
