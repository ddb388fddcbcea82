#pragma once
// One field read or written under the lock that guards it: the thread-safe accessors of the
// record models and the record store.

#include <mutex>
#include <utility>

namespace vlbackup {

template <class T>
T lockedCopy(std::mutex& mutex, const T& field) {
  std::lock_guard<std::mutex> lk(mutex);
  return field;
}

template <class T, class V>
void lockedAssign(std::mutex& mutex, T& field, V&& value) {
  std::lock_guard<std::mutex> lk(mutex);
  field = std::forward<V>(value);
}

}  // namespace vlbackup
