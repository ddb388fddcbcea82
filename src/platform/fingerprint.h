#pragma once
// A fast fingerprint of bytes (XXH3, 128 bits): whether two reads of a file gave the same bytes,
// at a small part of a cryptographic digest's cost. It guards against bytes that changed by
// accident or by another program's writes, not against bytes chosen to match it: where the bytes
// themselves are to be vouched for, a digest (crypto.h) does that, and this only tells that a
// later read gave the bytes the digest was taken of.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class Fingerprint {
 public:
  using Value = std::array<uint8_t, 16>;

  Fingerprint();
  ~Fingerprint();
  Fingerprint(Fingerprint&&) noexcept;
  Fingerprint& operator=(Fingerprint&&) noexcept;
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;

  void update(const uint8_t* data, size_t n);
  // The fingerprint of every byte given so far; more bytes may follow.
  Value value() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
