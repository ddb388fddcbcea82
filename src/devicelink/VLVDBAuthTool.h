#pragma once
// VDB login (challenge and signature over the local vdb server) and the command key that
// every VDB request carries. One authentication slot per phone serial (32 slots). The slot
// table is guarded, so handshakes and key making on several threads never see half-written
// slots. The signing key is read from the key file named by the settings
// (VLBridgeSettings::vdbPrivateKeyPath); no key material is built into the program.
//
// Secrets (keys, nonces, tokens, signatures) are never written to the log.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.h"

class VLDevice;

struct vdb_auth_slot {
  uint8_t flag = 0;
  std::array<uint8_t, 20> nonce{};
  std::array<uint8_t, 20> token{};
  std::array<uint8_t, 32> key{};
  std::string version;
  int32_t counter = 0;
  std::optional<std::string> serial;
};

class VLVDBAuthTool {
 public:
  static VLVDBAuthTool& sharedInstance();

  // Handshake for a serial: 0 confirmed; -1000/-1 request not out or connection failed;
  // -3 no challenge; -1 bad version or undecryptable challenge; -9 no identification
  // (no signature or the random source failed); -6 no/short confirmation; -7 refused.
  int32_t vdbauth_connect(const std::string& serial);
  // The command key text for a serial and command (empty when the slot has flag 0).
  std::string vdbKey(const std::string& serial, const std::string& cmd);
  int findAuth(const std::string& serial);
  int32_t vdbauth_connect_rsa(int slot, int version, const std::shared_ptr<VLDevice>& device);

  // Loads (or reloads) the signing key from the settings' key file. False when unreadable.
  bool reloadKey();
  bool hasKey() const;

  // Snapshot of a slot (tests).
  vdb_auth_slot slot(int index) const;
  // Clears every slot (tests).
  void resetTable();

  // Signing routines over the key pair.
  static bool auth_random_bytes(uint8_t* buf, size_t count);
  std::optional<std::vector<uint8_t>> auth_sign(const std::array<uint8_t, 20>& token) const;
  std::optional<std::vector<uint8_t>> auth_sign_new(const std::array<uint8_t, 20>& token) const;
  // Reads the phone's answer to the challenge request (before any authentication): 0 with the
  // token and its version (2000 or 3000) in ver; -3 when the answer holds no challenge; -1 for
  // a short answer, another version or a challenge that does not decrypt. version gets the
  // version text once the answer is long enough to name one.
  int32_t readChallenge(const std::string& reply, std::optional<std::string>& version, std::array<uint8_t, 20>& token,
                        int& ver) const;
  int auth_decrypt_challenge(const std::vector<uint8_t>& challenge, std::array<uint8_t, 20>& token) const;
  // Identification without its 4 length digits: returns 577, or -7 when no signature came out.
  int auth_make_pcident(std::string& out, const std::array<uint8_t, 20>& nonce, const std::array<uint8_t, 20>& token,
                        int version) const;
  static std::string auth_command_key(int32_t counter, uint8_t flag, const std::array<uint8_t, 32>& key,
                                      const std::string& cmd);

 private:
  VLVDBAuthTool();
  int findAuthLocked(const std::string& serial);

  mutable std::mutex mutex_;
  std::array<vdb_auth_slot, 32> table_{};
  std::optional<platform::RsaKey> key_;
};
