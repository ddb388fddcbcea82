#pragma once
// Small text helpers shared by the layers above: strict UTF-8 checks, splitting, local time
// stamps and byte-count texts.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[i], or 0 when none
// does there: overlong forms, surrogates, values beyond U+10FFFF and cut-off sequences are
// not UTF-8. `i` must be less than text.size().
size_t utf8SequenceLength(std::string_view text, size_t i);

// Whether the whole text is well-formed UTF-8 (the empty text is).
bool isValidUtf8(std::string_view text);

// The pieces of `text` between occurrences of `separator`, empty pieces included ("a,,b"
// gives "a", "", "b"; "" gives one empty piece). An empty separator gives the whole text.
std::vector<std::string> splitString(std::string_view text, std::string_view separator);

// The first eight bytes of a text as a number that orders as the bytes do (a shorter text
// sorts first): a sort compares these keys and the whole texts only where they are equal.
inline uint64_t leadingBytesKey(std::string_view text) {
  uint64_t key = 0;
  const size_t n = text.size() < 8 ? text.size() : 8;
  for (size_t i = 0; i < n; ++i) key = key << 8 | static_cast<unsigned char>(text[i]);
  return n == 0 ? 0 : key << (8 * (8 - n));
}

// `seconds` since 1970 as local time in strftime's `format` (at most 63 characters of
// output); the current time when `seconds` can't be converted.
std::string formatLocalTime(time_t seconds, const char* format);

// The unit names of byte counts, one spelling for every text that shows a size: the first is
// the plain count, each next one a step of the unit.
inline constexpr const char* kByteUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
inline constexpr size_t kByteUnitCount = sizeof kByteUnits / sizeof kByteUnits[0];

// A size as people read it, 1024 to the unit: whole bytes below 1024 ("1 byte", "38 bytes"),
// then one decimal and the unit ("1.5 KB", "2.0 MB", "3.1 GB", "1.0 TB").
std::string byteSizeText(int64_t bytes);

// The same in 1000 to the unit, as transfer amounts and speeds are shown: "812 bytes", whole
// kilobytes ("34 KB"), megabytes with one decimal ("1.5 MB") and gigabytes with two
// ("2.25 GB"); a decimal part of zero is left out ("1 MB").
std::string decimalByteSizeText(uint64_t bytes);

}  // namespace platform
