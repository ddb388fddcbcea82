// libFuzzer target: the phone's answer to the VDB challenge request, read before any
// authentication. Whatever surrounds it, a challenge the phone built from a token gives back
// exactly that token; an answer without the challenge text is "no challenge"; nothing else is
// taken as a challenge.
//
// Input: byte 0 picks the form. Form 0 reads the rest as the whole answer. Forms 1 and 2 take a
// 20-byte token from the input, write it as a version 2000 (hex) or 3000 (encrypted to the
// signing key, then hex) challenge with the input's bytes around it, and read it back.
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLVDBAuthTool.h"
#include "platform/crypto.h"

namespace {

constexpr const char* kPrefix = "VDB AUTHENTICRES";

const platform::RsaKey& signingKey() {
  static const platform::RsaKey key = [] {
    auto k = platform::RsaKey::generate(2048);
    if (!k.ok()) std::abort();
    const auto pem = k->privatePem();
    if (!pem.ok()) std::abort();
    const auto path = std::filesystem::temp_directory_path() / ("tavik-vdb-fuzz-" + std::to_string(::getpid()) + ".pem");
    { std::ofstream(path, std::ios::trunc) << *pem; }
    VLBridgeSettings::shared().setVdbPrivateKeyPath(path.string());
    if (!VLVDBAuthTool::sharedInstance().reloadKey()) std::abort();
    std::filesystem::remove(path);
    return *k;
  }();
  return key;
}

std::string hex(const uint8_t* p, size_t n, bool upper) {
  static const char* const kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[upper][p[i] >> 4];
    out += kDigits[upper][p[i] & 15];
  }
  return out;
}

// A whole answer: every answer either names no challenge, or one of the two versions.
void readAnswer(const std::string& reply) {
  std::optional<std::string> version;
  std::array<uint8_t, 20> token{};
  int ver = 0;
  const int32_t rc = VLVDBAuthTool::sharedInstance().readChallenge(reply, version, token, ver);
  const size_t at = reply.find(kPrefix);
  if ((rc == -3) != (at == std::string::npos)) std::abort();
  if (rc != 0 && rc != -1 && rc != -3) std::abort();
  if (version.has_value() != (at != std::string::npos && reply.size() - at >= 20)) std::abort();
  if (version && *version != reply.substr(at + 16, 4)) std::abort();
  if (rc == 0 && !((*version == "2000" && ver == 2000) || (*version == "3000" && ver == 3000))) std::abort();
}

// A challenge built from a token, with the input's bytes before and after it.
void roundTrip(bool encrypted, const uint8_t* data, size_t size) {
  if (size < 21) return;
  std::array<uint8_t, 20> token{};
  std::copy(data, data + 20, token.begin());
  const bool upper = data[20] & 1;
  const size_t cut = data[20] >> 1;
  std::string around(reinterpret_cast<const char*>(data + 21), size - 21);
  // The text before the challenge must not hold a challenge of its own.
  std::string before = around.substr(0, std::min(cut, around.size()));
  if (before.find("VDB AUTH") != std::string::npos) return;
  const std::string after = around.substr(before.size());
  std::string body;
  if (encrypted) {
    auto sealed = platform::rsaEncrypt(signingKey(), platform::ByteView(token.data(), token.size()),
                                       platform::RsaPadding::PKCS1);
    if (!sealed.ok() || sealed->size() != 256) std::abort();
    body = "3000" + hex(sealed->data(), sealed->size(), upper);
  } else {
    body = "2000" + hex(token.data(), token.size(), upper);
  }
  // The prefix may be cut short by the text before it; the first whole one counts.
  std::string reply = before + kPrefix + body + after;
  if (reply.find(kPrefix) != before.size()) return;
  std::optional<std::string> version;
  std::array<uint8_t, 20> got{};
  int ver = 0;
  if (VLVDBAuthTool::sharedInstance().readChallenge(reply, version, got, ver) != 0) std::abort();
  if (got != token || ver != (encrypted ? 3000 : 2000)) std::abort();
  readAnswer(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)signingKey();
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: readAnswer(std::string(reinterpret_cast<const char*>(data + 1), size - 1)); break;
    case 1: roundTrip(false, data + 1, size - 1); break;
    default: roundTrip(true, data + 1, size - 1); break;
  }
  return 0;
}
