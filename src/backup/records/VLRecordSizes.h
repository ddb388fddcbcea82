#pragma once
// The written size of every file a record holds, kept in a file of the record's own
// ("recordfiles.lst") that the backup writes at its end, before the description. A restore
// compares each file it reads with it, so a file emptied, cut or grown after its backup never
// goes back as whole. A record made before this list existed has none and restores as before.
//
// The list is text: a first line naming the format, one line per file ("<bytes>\t<path>", the
// path relative to the record with "/" between its parts, "\", tab, line feed and carriage
// return written as "\\", "\t", "\n", "\r"), and a last line "end <number of files>", so a list
// cut short is no list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vlrecord {

// The list's name in the record folder (a name no item of a record can take).
inline constexpr const char* kRecordSizesName = "recordfiles.lst";

using RecordSizes = std::map<std::string, uint64_t>;  // path in the record -> bytes

// Every regular file below the record folder as it now lies on the disk (no link followed;
// the list itself and the description left out).
std::optional<RecordSizes> measureRecordFiles(const std::string& recordFolder);

// The list's text, and its reading; nothing when the text is not a whole list of this format.
std::string recordSizesText(const RecordSizes& sizes);
std::optional<RecordSizes> readRecordSizes(std::string_view text);

// Measures the record's files and saves the list into it (written in full, then renamed into
// place). False when a file could not be measured or the list could not be written.
bool saveRecordSizes(const std::string& recordFolder);

}  // namespace vlrecord
