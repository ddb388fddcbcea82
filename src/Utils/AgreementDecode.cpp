/*
 * Turns Base64 text into bytes in one pass: each accepted character adds six bits to an
 * accumulator, and a byte leaves it whenever eight are ready.
 */
#include "Utils/AgreementDecode.h"

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<platform::Bytes> AgreementDecode::decode(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return std::nullopt;
  // Three bytes per started group of four characters, less padding: "TQ==" gives 3 - 2 = 1. Line
  // breaks count here too, so the buffer may be larger than the data and the result is cut to what
  // was written.
  long long outLen = static_cast<long long>((n + 3) / 4 * 3);
  if (text[n - 1] == '=') --outLen;
  if (n >= 2 && text[n - 2] == '=') --outLen;
  if (outLen <= 0) return std::nullopt;

  platform::Bytes buffer(static_cast<size_t>(outLen));
  size_t written = 0;
  uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) continue;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (written < buffer.size()) buffer[written++] = static_cast<uint8_t>(accumulator >> bits);
    }
  }
  platform::Bytes out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written));
  platform::secureZero(buffer.data(), buffer.size());
  return out;
}
