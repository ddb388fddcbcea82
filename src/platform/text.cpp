/*
 * Checks UTF-8, splits strings and formats times and byte counts. The functions keep no state of
 * their own; isValidUtf8() steps through a text by the lengths that utf8SequenceLength() reports,
 * and both size formatters take their unit names from kByteUnits.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // The lead byte's high bits give the length and its low bits start the code point. E2 82 AC
  // starts with 2, then grows to 0x82 and 0x20AC, six bits per following byte.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Rejects overlong forms: C0 AF decodes to 0x2F, which fits in one byte.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> splitString(std::string_view text, std::string_view separator) {
  // An empty separator would be found at every position without moving start, so the loop would
  // never end.
  if (separator.empty()) return {std::string(text)};
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(separator, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + separator.size();
  }
}

std::string formatLocalTime(time_t seconds, const char* format) {
  struct tm tm {};
  // The conversion fails when the year doesn't fit in struct tm.
  if (!localtime_r(&seconds, &tm)) {
    time_t now = time(nullptr);
    localtime_r(&now, &tm);
  }
  char buf[64];
  // strftime returns 0 when the result doesn't fit, which gives an empty string.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string byteSizeText(int64_t bytes) {
  char buf[64];
  double v = static_cast<double>(bytes);
  if (v < 1024.0) {
    // Whole bytes need no decimal.
    std::snprintf(buf, sizeof buf, "%lld %s", static_cast<long long>(bytes), bytes == 1 ? "byte" : kByteUnits[0]);
    return buf;
  }
  // 1536 is divided once, giving 1.5 and unit 1: "1.5 KB".
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < kByteUnitCount) {
    v /= 1024.0;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kByteUnits[unit]);
  return buf;
}

std::string decimalByteSizeText(uint64_t bytes) {
  char buf[64];
  const double d = static_cast<double>(bytes);
  if (bytes < 1000) std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(bytes), kByteUnits[0]);
  else if (bytes < 1000000) std::snprintf(buf, sizeof buf, "%.0f %s", d / 1e3, kByteUnits[1]);
  else if (bytes < 1000000000) std::snprintf(buf, sizeof buf, "%.1f %s", d / 1e6, kByteUnits[2]);
  else std::snprintf(buf, sizeof buf, "%.2f %s", d / 1e9, kByteUnits[3]);
  std::string s = buf;
  // "1.0 MB" reads "1 MB".
  for (const char* zero : {".0 ", ".00 "})
    if (auto at = s.find(zero); at != std::string::npos) s.erase(at, std::strlen(zero) - 1);
  return s;
}

}  // namespace platform
