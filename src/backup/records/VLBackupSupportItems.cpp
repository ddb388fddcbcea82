/*
 * Keeps one process-wide list of names behind one mutex. The setter swaps in a whole new list,
 * while readers copy or search it under the same lock, so a reader meets the old list or the new
 * one.
 */
#include "backup/records/VLBackupSupportItems.h"

#include <algorithm>
#include <mutex>

namespace {
std::mutex& supportLock() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& supportList() {
  static std::vector<std::string> list;
  return list;
}
}  // namespace

std::vector<std::string> VLBackupSupportItems::supportItems() {
  std::lock_guard<std::mutex> lk(supportLock());
  return supportList();
}

void VLBackupSupportItems::setSupportItems(std::vector<std::string> items) {
  std::lock_guard<std::mutex> lk(supportLock());
  supportList() = std::move(items);
}

bool VLBackupSupportItems::contains(const std::string& moduleName) {
  std::lock_guard<std::mutex> lk(supportLock());
  const auto& list = supportList();
  return std::find(list.begin(), list.end(), moduleName) != list.end();
}
