/*
 * Feeds bytes into a heap-held XXH3 state; reading the value leaves that state unchanged, so
 * updates may continue afterwards.
 */
#include "platform/fingerprint.h"

#include <xxhash.h>

#include <new>

namespace platform {

struct Fingerprint::State {
  XXH3_state_t* xxh = nullptr;
  State() : xxh(XXH3_createState()) {
    if (!xxh || XXH3_128bits_reset(xxh) != XXH_OK) throw std::bad_alloc();
  }
  ~State() { XXH3_freeState(xxh); }
};

Fingerprint::Fingerprint() : state_(std::make_unique<State>()) {}
Fingerprint::~Fingerprint() = default;
// The moved-from object is left without a state: assign to it or destroy it, nothing else.
Fingerprint::Fingerprint(Fingerprint&&) noexcept = default;
Fingerprint& Fingerprint::operator=(Fingerprint&&) noexcept = default;

void Fingerprint::update(const uint8_t* data, size_t n) {
  if (n > 0) (void)XXH3_128bits_update(state_->xxh, data, n);
}

Fingerprint::Value Fingerprint::value() const {
  XXH128_canonical_t canonical;
  // Canonical form is big-endian on every machine.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh));
  Value out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = canonical.digest[i];
  return out;
}

}  // namespace platform
