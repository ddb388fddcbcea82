#pragma once
// Small pieces every request handler of the simulated phone service uses: reading a request,
// building its answer, and file times as the phone reports them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "sim/service/ServiceInternal.h"

namespace sim::service {

// The internal storage as the phone names it.
inline constexpr const char* kInternal = "/storage/emulated/0";

template <class M>
bool parse(M& m, const std::vector<uint8_t>& payload) {
  return m.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

template <class M>
Answer reply(int32_t id, const M& m) {
  Answer a;
  a.msgID = id;
  m.SerializeToString(&a.payload);
  return a;
}

inline Answer noAnswer() {
  Answer a;
  a.none = true;
  return a;
}

// Milliseconds since 1970 of a file time, exactly (no reading of the two clocks' now, which
// would move a whole second back now and then).
inline int64_t toMillis(std::filesystem::file_time_type t) {
  const auto sys = std::chrono::floor<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(t));
  return sys.time_since_epoch().count();
}

}  // namespace sim::service
