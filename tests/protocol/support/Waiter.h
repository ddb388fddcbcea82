#pragma once
// Waits for a value handed over from another thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "tests/common/wait.h"

template <class T>
class Waiter {
 public:
  void set(T v) {
    std::lock_guard<std::mutex> lock(m_);
    if (!value_) value_ = std::move(v);
    ++count_;
    cv_.notify_all();
  }
  // The value once set; nullopt only past the tests' hang bound.
  std::optional<T> wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, testcommon::kHangBound, [&] { return value_.has_value(); });
    return value_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  int count_ = 0;
};
