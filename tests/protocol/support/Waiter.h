#pragma once
// Waits for a value handed over from another thread, with a time-out.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

template <class T>
class Waiter {
 public:
  void set(T v) {
    std::lock_guard<std::mutex> lock(m_);
    if (!value_) value_ = std::move(v);
    ++count_;
    cv_.notify_all();
  }
  std::optional<T> wait(int ms = 30000) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return value_.has_value(); });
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
