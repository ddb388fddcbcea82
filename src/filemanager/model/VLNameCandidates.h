#pragma once
// Free names for name conflicts and small path comparisons on phone and computer paths:
// "photo.jpg" -> "photo(1).jpg" -> "photo(2).jpg", "Album" -> "Album(1)".

#include <string>
#include <string_view>

namespace vlnames {

// The next candidate path for a file: the number in brackets before the extension.
std::string renameFileName(std::string_view path);
// The next candidate path for a name without extension (folders).
std::string renameWithoutSuffix(std::string_view path);
inline std::string renameFolderName(std::string_view path) { return renameWithoutSuffix(path); }
// Whether the text is one 32-bit integer, optionally signed, with white space around it.
bool checkDigit(std::string_view text);
// Same components, compared as case-sensitive texts.
bool isEqualToPath(std::string_view a, std::string_view b);
// The last component of the path's parent folder.
std::string parentFolderName(std::string_view path);

}  // namespace vlnames
