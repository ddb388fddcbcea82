#pragma once
// The security context of one phone session: handshake token, the two session keys, the counter
// of the computer's frames and the replay record of the other direction. Both ends keep one per
// session. All fields are zero after reset; secrets are wiped when the context is destroyed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct ProtoAuth {
  uint8_t m_reserved_a[17]{};
  uint8_t m_reserved_b[17]{};
  uint8_t m_token1[17]{};     // first half of the phone's token: key of the handshake proof and of the KDF
  uint8_t m_token2[17]{};     // second half of the token
  uint8_t m_pc_key[33]{};     // HMAC key of the check value of the computer's frames
  uint8_t m_aes_key[33]{};    // AES-256 key of frame payloads and data streams
  uint8_t m_phone_key[33]{};  // HMAC key of the phone-direction mode; nothing derives it
  uint8_t m_reserved_c[33]{};
  int32_t m_phone_seqID = 0;              // highest accepted id of the replay record
  std::atomic<int32_t> m_pc_seqID{0};     // counter of the computer's frames (shared by all sockets)
  int32_t m_phone_seqIDs[40]{};           // ring of accepted ids
  uint32_t m_index = 0;                   // number of ids written into the ring
  std::mutex m_replayMutex;               // guards the replay record (several sockets verify at once)

  // A context in secret memory of its own (platform::SecretBytes' kind: left out of core dumps,
  // wiped when given back). Every session of this side makes its context here.
  static std::shared_ptr<ProtoAuth> create();

  ProtoAuth() = default;
  ProtoAuth(const ProtoAuth&) = delete;
  ProtoAuth& operator=(const ProtoAuth&) = delete;
  ~ProtoAuth();

  // Zeroes every field (AuthReset).
  void reset();
  // True once the session keys are in place.
  bool keyed() const { return m_keyed.load(); }
  void setKeyed(bool v) { m_keyed.store(v); }
  // True once this side has read the phone's token and sent its proof of it: only then may the
  // phone's confirmation key the session (keys from a token never read would be known to all).
  bool tokenProved() const { return m_tokenProved.load(); }
  void setTokenProved(bool v) { m_tokenProved.store(v); }

 private:
  std::atomic<bool> m_keyed{false};
  std::atomic<bool> m_tokenProved{false};
};
