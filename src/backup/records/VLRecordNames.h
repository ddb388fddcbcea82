#pragma once
// What a record can hold: the names its description can carry and give back unchanged, the file
// names its folder can hold, and one owner per record file. A backup checks each name here
// before it calls an item saved; the description writer and the restore read the same rules.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vlutils {
class SpillTable;
}

namespace vlrecord {

// An item's name (contacts account type, system module name, app package) that the description
// can hold as its section and list in [overview]: valid UTF-8, no line break, "]" or ",", and
// none of the description's own sections.
bool canHoldItemName(std::string_view name);

// A further package file of a split app as "bundle_info" lists it: a file name the record can
// hold, without "," or a line break.
bool canHoldBundlePiece(std::string_view name);

// A file name the record folder can hold once `suffix` is added to it (".enc" for a file stored
// encrypted): one path component of at most 255 bytes in all, valid UTF-8, not "." or "..",
// no "/", "\" or NUL.
bool canHoldFileName(std::string_view name, std::string_view suffix = {});

// A name the record folder can hold with `suffix` (".enc") for a file whose own name is too long
// for that: the longest beginning of the name that ends on a whole character and leaves room
// for the suffix and "~<attempt>", then "~<attempt>". Names that begin alike get the same
// beginning: the caller claims the name (FileClaims) and asks with the next attempt while it is
// taken. Nothing for a name that is not valid UTF-8 or holds "/", "\" or NUL, or attempt 0.
std::optional<std::string> fittingFileName(std::string_view name, std::string_view suffix, unsigned attempt);

// Whether a description's item may stand for entries of the record folder: a module's or an
// app's name may not be empty, ".", ".." or hold "/" or NUL (it names the item's files); an
// account's names no file. Both readers of a description, the ini file and the JSON form, take
// every item through here.
enum class ItemKind { Account, Module, App };
bool canReadItemName(ItemKind kind, std::string_view name);

// A path held as 16 bytes (the first half of its SHA-256) where a backup keeps one for each of
// its files: a record of many thousands of files costs a few dozen bytes a file, not the
// path's. Two paths share a key only by odds no backup meets.
struct PathKey {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const PathKey&) const = default;
};
struct PathKeyHash {
  size_t operator()(const PathKey& key) const noexcept {
    size_t h = 0;
    std::memcpy(&h, key.bytes.data(), sizeof h);
    return h;
  }
};
PathKey pathKey(std::string_view path);

// The files of one record being written, each with one owner: a second claim of a path fails,
// so two items never share (or overwrite) one record file. Paths are relative to the record.
// The claims are kept by their keys in a table that holds a bounded part of them in memory and
// sets the rest aside on the disk (vlutils::SpillTable), so a record of hundreds of thousands of
// files costs no more memory than one of a few thousand; a small record's never leave memory.
// Once the table fails (no database, a write or read that failed), every later claim fails too:
// a path it can no longer tell taken is taken. Claims may come from several threads at once.
class FileClaims {
 public:
  // About 8,000 claims stay in memory; past them each claim may read a part set aside (a few
  // microseconds), against a transfer of hundreds for the file claimed.
  static constexpr size_t kDefaultCacheBytes = 256u << 10;

  explicit FileClaims(size_t cacheBytes = kDefaultCacheBytes);
  ~FileClaims();
  FileClaims(const FileClaims&) = delete;
  FileClaims& operator=(const FileClaims&) = delete;

  bool claim(const std::string& relativePath);

 private:
  const std::unique_ptr<vlutils::SpillTable> claimed_;
  std::once_flag failureLogged_;
};

}  // namespace vlrecord
