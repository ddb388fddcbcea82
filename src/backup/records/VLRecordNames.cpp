#include "backup/records/VLRecordNames.h"

#include <algorithm>

#include "Utils/SpillTable.h"
#include "Utils/VLLog.h"
#include "backup/records/VLBackupValueText.h"
#include "backup/records/VLIniDictionary.h"
#include "platform/crypto.h"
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

std::optional<std::string> fittingFileName(std::string_view name, std::string_view suffix, unsigned attempt) {
  if (attempt == 0 || name.empty() || !platform::isValidUtf8(name)) return std::nullopt;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  // Appended rather than `"~" + std::to_string(...)`: GCC 12 warns (-Wrestrict) on that inlined form.
  std::string tag(1, '~');
  tag += std::to_string(attempt);
  if (tag.size() + suffix.size() >= kLongestFileName) return std::nullopt;
  size_t keep = std::min(name.size(), kLongestFileName - suffix.size() - tag.size());
  // Never part of a character: a UTF-8 continuation byte is 10xxxxxx.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  if (keep == 0) return std::nullopt;
  return std::string(name.substr(0, keep)) + tag;
}

bool canReadItemName(ItemKind kind, std::string_view name) {
  // An account names no file of the record (its contacts are "contact.db").
  return kind == ItemKind::Account || vlbackup::isSafeRecordEntryName(name);
}

PathKey pathKey(std::string_view path) {
  PathKey key;
  const auto digest = platform::sha256(platform::asBytes(path));
  // Without a digest (the crypto library could not start) every path shares the zero key: a
  // second claim then fails rather than two files sharing one place.
  if (digest.ok()) std::memcpy(key.bytes.data(), digest.value().data(), key.bytes.size());
  return key;
}

FileClaims::FileClaims(size_t cacheBytes) : claimed_(vlutils::SpillTable::create(cacheBytes)) {}

FileClaims::~FileClaims() = default;

bool FileClaims::claim(const std::string& relativePath) {
  const PathKey key = pathKey(relativePath);
  const std::string_view entry(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  // The key is the whole entry; the table takes one call at a time, whichever thread it comes from.
  const auto result = claimed_ ? claimed_->insert(entry, {}) : vlutils::SpillTable::Result::Failed;
  if (result == vlutils::SpillTable::Result::Failed) {
    std::call_once(failureLogged_, [] {
      VLLOG_ERROR(VLLogCommon, "backup: the record's file claims cannot be kept; no further file is claimed");
    });
  }
  return result == vlutils::SpillTable::Result::Done;
}

}  // namespace vlrecord
