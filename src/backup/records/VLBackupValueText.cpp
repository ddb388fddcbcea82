/*
 * Parses numbers and truth values by one forward scan that keeps no state and stops at the first
 * character that doesn't fit, so "12ab" reads as 12 and a caller can't tell unreadable text from a
 * real 0 or false.
 */
#include "backup/records/VLBackupValueText.h"

#include <limits>

namespace vlbackup {

namespace {
// Spelled out so that neither the locale nor a negative char affects the result.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

int64_t integerValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number, which reaches the minimum without overflow.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t acc = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (overflow) continue;
    // Division truncates toward zero: at acc -922337203685477580 a digit 8 still fits and gives
    // kMin, while 9 overflows.
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) return negative ? kMin : kMax;
  if (negative) return acc;
  // Negating kMin would overflow, so "9223372036854775808" gives kMax.
  return acc == kMin ? kMax : -acc;
}

uint64_t unsignedValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '-') return 0;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t acc = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently.
    if (acc > (kMax - digit) / 10) return kMax;
    acc = acc * 10 + digit;
  }
  return acc;
}

bool truthValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Only zeros, or nothing, remained: "00" is false, while "-010" stops at its 1 and is true.
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool isSafeRecordEntryName(std::string_view name) {
  // A NUL would cut the name short as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace vlbackup
