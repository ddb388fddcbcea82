#include "Utils/SpillTable.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace vlutils {

namespace {

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string_view blobAt(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  const int n = sqlite3_column_bytes(stmt, column);
  return data && n > 0 ? std::string_view(static_cast<const char*>(data), static_cast<size_t>(n)) : std::string_view();
}

// The first key after every key that begins with `prefix` (empty: there is none).
std::string pastPrefix(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last != 0xFF) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace

std::unique_ptr<SpillTable> SpillTable::create(size_t cacheBytes) {
  std::unique_ptr<SpillTable> table(new SpillTable());
  // "" is a database of its own that lives in a temporary file of no name.
  if (sqlite3_open_v2("", &table->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  // Nothing of it must survive a crash, so it keeps no journal and never waits for the disk; one
  // transaction stays open for its whole life (nothing is ever committed to a file that goes).
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(std::max<size_t>(cacheBytes >> 10, 16));
  const bool ready = exec(table->db_, "PRAGMA journal_mode=OFF") && exec(table->db_, "PRAGMA synchronous=OFF") &&
                     exec(table->db_, "PRAGMA temp_store=FILE") && exec(table->db_, cache.c_str()) &&
                     exec(table->db_, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID") &&
                     exec(table->db_, "BEGIN");
  auto prepare = [&](const char* sql, sqlite3_stmt** stmt) {
    return sqlite3_prepare_v3(table->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK;
  };
  if (!ready || !prepare("INSERT OR IGNORE INTO t(k, v) VALUES(?1, ?2)", &table->insert_) ||
      !prepare("SELECT v FROM t WHERE k = ?1", &table->find_) ||
      !prepare("SELECT k, v FROM t WHERE k >= ?1 ORDER BY k", &table->from_)) {
    return nullptr;
  }
  return table;
}

SpillTable::~SpillTable() {
  for (sqlite3_stmt* stmt : {insert_, find_, from_}) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* SpillTable::bound(sqlite3_stmt* stmt, std::string_view a, std::string_view b, int count) const {
  sqlite3_reset(stmt);
  // A zero-length blob binds as an empty blob, never as NULL.
  static const char kNone = 0;
  const char* pa = a.empty() ? &kNone : a.data();
  const char* pb = b.empty() ? &kNone : b.data();
  if (sqlite3_bind_blob64(stmt, 1, pa, a.size(), SQLITE_STATIC) != SQLITE_OK) return nullptr;
  if (count == 2 && sqlite3_bind_blob64(stmt, 2, pb, b.size(), SQLITE_STATIC) != SQLITE_OK) return nullptr;
  return stmt;
}

SpillTable::Result SpillTable::insert(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (failed_) return Result::Failed;
  sqlite3_stmt* s = bound(insert_, key, value, 2);
  if (!s || sqlite3_step(s) != SQLITE_DONE) {
    sqlite3_reset(insert_);
    // A failed write may have left the open transaction rolled back or a page half written:
    // nothing of the table can be trusted from here on.
    failed_ = true;
    return Result::Failed;
  }
  const bool added = sqlite3_changes(db_) > 0;
  sqlite3_reset(insert_);
  if (!added) return Result::Present;
  ++size_;
  return Result::Done;
}

void SpillTable::insertMany(std::vector<Entry>& entries, const std::function<void(size_t, Result)>& done) {
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
  for (const size_t i : order) done(i, insert(entries[i].first, entries[i].second));
}

SpillTable::Result SpillTable::find(std::string_view key, std::string* value) const {
  std::lock_guard lock(mutex_);
  if (failed_) return Result::Failed;
  sqlite3_stmt* s = bound(find_, key, {}, 1);
  const int rc = s ? sqlite3_step(s) : SQLITE_ERROR;
  Result out = Result::Missing;
  if (rc == SQLITE_ROW) {
    if (value) value->assign(blobAt(s, 0));
    out = Result::Present;
  } else if (rc != SQLITE_DONE) {
    failed_ = true;
    out = Result::Failed;
  }
  sqlite3_reset(find_);
  return out;
}

bool SpillTable::forEachFrom(std::string_view from,
                             const std::function<bool(std::string_view, std::string_view)>& each) const {
  std::lock_guard lock(mutex_);
  if (failed_) return false;
  sqlite3_stmt* s = bound(from_, from, {}, 1);
  int rc = s ? sqlite3_step(s) : SQLITE_ERROR;
  while (rc == SQLITE_ROW) {
    if (!each(blobAt(s, 0), blobAt(s, 1))) {
      rc = SQLITE_DONE;
      break;
    }
    rc = sqlite3_step(s);
  }
  sqlite3_reset(from_);
  if (rc != SQLITE_DONE) failed_ = true;
  return rc == SQLITE_DONE;
}

bool SpillTable::forEachWithPrefix(std::string_view prefix,
                                   const std::function<bool(std::string_view, std::string_view)>& each) const {
  const std::string end = pastPrefix(prefix);
  return forEachFrom(prefix, [&](std::string_view key, std::string_view value) {
    if (!end.empty() && key >= std::string_view(end)) return false;
    return each(key, value);
  });
}

size_t SpillTable::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

bool SpillTable::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace vlutils
