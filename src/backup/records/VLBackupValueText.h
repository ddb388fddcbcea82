#pragma once
// The text forms of numbers and truth values in description files.

#include <cstdint>
#include <string>
#include <string_view>

namespace vlbackup {

// Leading white space, an optional sign and decimal digits; 0 without digits, the nearest
// limit when out of range.
int64_t integerValue(std::string_view text);
// The same clamped to [0, UINT64_MAX] (a negative text gives 0).
uint64_t unsignedValue(std::string_view text);
// True when, after leading white space, an optional sign and leading zeros, the text
// begins with Y, y, T, t or a digit 1 to 9.
bool truthValue(std::string_view text);

// Whether a name from a description may stand for a file or folder inside the record
// folder: not empty, no "/", no NUL, not "." or "..".
bool isSafeRecordEntryName(std::string_view name);

}  // namespace vlbackup
