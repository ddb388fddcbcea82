#include "backup/records/VLRecordNames.h"

#include "backup/records/VLIniDictionary.h"
#include "platform/text.h"

namespace vlrecord {

namespace {

constexpr size_t kLongestFileName = 255;

}  // namespace

bool canHoldItemName(std::string_view name) {
  return VLIniDictionary::isValidSectionName(name) && platform::isValidUtf8(name) && name != "headerinfo" &&
         name != "overview";
}

bool canHoldBundlePiece(std::string_view name) {
  // The list is one value: "," parts it and a line break would be written as a space.
  return canHoldFileName(name) && name.find_first_of(",\r\n") == std::string_view::npos;
}

bool canHoldFileName(std::string_view name, std::string_view suffix) {
  if (name.empty() || name == "." || name == ".." || name.size() + suffix.size() > kLongestFileName) return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return platform::isValidUtf8(name);
}

bool FileClaims::claim(const std::string& relativePath) {
  std::lock_guard lock(mutex_);
  return claimed_.insert(relativePath).second;
}

}  // namespace vlrecord
