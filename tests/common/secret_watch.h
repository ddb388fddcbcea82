#pragma once
// Secret blocks handed out from memory the test owns while a SecretWatch lives: the test can
// look at what a holder keeps while it lives, and at what it left behind once it let go. Blocks
// are kept (never freed) until the watch goes, so their bytes can still be read after release.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.h"

namespace testcommon {

class SecretWatch {
 public:
  struct Block {
    uint8_t* p = nullptr;
    size_t n = 0;
    bool released = false;
  };

  SecretWatch() : state_(std::make_shared<State>()) {
    platform::setSecretMemoryForTesting(
        [state = state_](size_t n) -> void* {
          auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64));
          std::lock_guard lock(state->mutex);
          state->blocks.push_back({p, n, false});
          return p;
        },
        [state = state_](void* p, size_t) {
          std::lock_guard lock(state->mutex);
          for (auto& b : state->blocks)
            if (b.p == p && !b.released) b.released = true;
        });
  }
  ~SecretWatch() {
    platform::setSecretMemoryForTesting(nullptr, nullptr);
    // A block still held goes back here later: its memory stays with the hooks' state, which
    // the platform keeps while the block lives.
    std::lock_guard lock(state_->mutex);
    for (const auto& b : state_->blocks)
      if (b.released) std::free(b.p);
    std::erase_if(state_->blocks, [](const Block& b) { return b.released; });
  }
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

  // Every block handed out so far.
  std::vector<Block> blocks() const {
    std::lock_guard lock(state_->mutex);
    return state_->blocks;
  }
  // Whether a block still held holds exactly these bytes (only blocks of their length are read).
  bool held(std::span<const uint8_t> bytes) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->blocks.begin(), state_->blocks.end(), [&](const Block& b) {
      return !b.released && b.n == bytes.size() && std::memcmp(b.p, bytes.data(), b.n) == 0;
    });
  }
  bool held(std::string_view text) const {
    return held(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Blocks handed out and not given back yet.
  size_t alive() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(
        std::count_if(state_->blocks.begin(), state_->blocks.end(), [](const Block& b) { return !b.released; }));
  }
  // Whether every block handed out was given back with nothing but zeros in it.
  bool allReleasedWiped() const {
    std::lock_guard lock(state_->mutex);
    return std::all_of(state_->blocks.begin(), state_->blocks.end(), [](const Block& b) {
      return b.released && std::all_of(b.p, b.p + b.n, [](uint8_t x) { return x == 0; });
    });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Block> blocks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testcommon
