#pragma once
// The phone's side of the VDB login and of the command key that every VDB request carries.
//
// Login, per phone serial:
//   1. challenge: "VDB AUTHENTICRES" + version + challenge digits. Version "2000" sends the
//      20-byte token in clear (40 hex digits); "3000" sends it encrypted with the VDB public
//      key, PKCS#1 v1.5 (512 hex digits).
//   2. identification: "VDB AUTHENTICPCIDENT" + 40 hex nonce + " " + 512 hex signature.
//      2000: PKCS#1 v1.5 signature, SHA-1 DigestInfo around the token;
//      3000: verify-recover gives salt(20) || SHA-256(salt || token).
//      On success the shared key is SHA-256(nonce || token) and a flag character is chosen.
//   3. every later request carries 73 characters: flag + 64 upper-hex
//      SHA-256(first 8 bytes of the command, NUL-padded || counter as 8 digits || key)
//      + the same 8 counter digits.
// The computer makes counters on several threads at once, so they may arrive out of order:
// the verifier accepts any counter not used before since the last login.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

inline constexpr const char* kVdbRequest = "VDB AUTHENTICREQUSET";
inline constexpr const char* kVdbChallengePrefix = "VDB AUTHENTICRES";
inline constexpr const char* kVdbIdentPrefix = "VDB AUTHENTICPCIDENT";
inline constexpr const char* kVdbConfirm = "VDB AUTHENTICCONFIRM";
inline constexpr const char* kVdbAbort = "VDB AUTHENTICEXABORT";
inline constexpr size_t kCommandKeyLength = 73;

// Small crypto helpers (over the platform crypto layer). generateRsaKeyPair returns an error
// text, empty on success.
std::string generateRsaKeyPair(unsigned bits, std::string& publicPem, std::string& privatePem);
std::vector<uint8_t> sha256(const void* data, size_t size);
std::string toHexUpper(const std::vector<uint8_t>& bytes);
bool fromHex(const std::string& hex, std::vector<uint8_t>& out);

// Computer-side helpers, used by the tests to play the app's part.
std::string makeCommandKey(char flag, const std::vector<uint8_t>& key, const std::string& command, long counter);
bool signToken2000(const std::string& privatePemPath, const std::vector<uint8_t>& token, std::vector<uint8_t>& sig);
bool signToken3000(const std::string& privatePemPath, const std::vector<uint8_t>& token, std::vector<uint8_t>& sig);
bool decryptChallenge3000(const std::string& privatePemPath, const std::vector<uint8_t>& challenge,
                          std::vector<uint8_t>& token);

// The login state of one phone and the checker of its command keys. Thread-safe; one
// instance per serial lives as long as the bridge server process (see verifierFor()).
class CommandKeyVerifier {
 public:
  explicit CommandKeyVerifier(std::string publicKeyPath) : publicKeyPath_(std::move(publicKeyPath)) {}

  // Makes a new challenge for the given version ("2000" or "3000"); the reply text without
  // any "OKAY". Any other version gives a reply with that version and 40 random digits.
  std::string challenge(const std::string& version);

  // Checks an identification payload (starting with "VDB AUTHENTICPCIDENT"). On success the
  // phone is logged in with a fresh flag and key; returns the confirmation text.
  // Empty on failure.
  std::string identify(const std::string& payload);

  // Splits payload into command + key and checks the key. On success command holds the
  // request without its key. Fails when not logged in, the key is malformed or wrong, or its
  // counter was used before.
  bool verifyKeyed(const std::string& payload, std::string& command);
  // The same for a command and key text given apart.
  bool verify(const std::string& command, const std::string& keyText);

  // Forgets the login (the phone restarts its VDB service, or a test makes it lapse).
  void reset();
  bool loggedIn() const;
  char flag() const;

 private:
  std::string publicKeyPath_;
  mutable std::mutex mutex_;
  std::string version_;
  std::vector<uint8_t> token_;
  std::vector<uint8_t> key_;
  char flag_ = 0;
  bool loggedIn_ = false;
  std::set<long> usedCounters_;
};

// The process-wide verifier of a serial (created on first use with the given public key).
std::shared_ptr<CommandKeyVerifier> verifierFor(const std::string& serial, const std::string& publicKeyPath);
// Drops every verifier (tests that start a fresh server in the same process).
void resetAllVerifiers();

}  // namespace sim
