#pragma once
// The written size of every file a record holds, and the SHA-256 of its content where the
// backup could take it as the bytes were written, kept in a file of the record's own
// ("recordfiles.lst") that the backup writes at its end, before the description. A restore
// compares each file it reads with it, so a file emptied, cut, grown or changed after its backup
// never goes back as whole. A record made before this list existed has none and restores as
// before; a list without digests checks sizes only.
//
// The list is text: a first line naming the format, one line per file ("<bytes>\t<path>", then
// "\t<64 lower-case hex digits>" when the file's digest is known; the path relative to the record
// with "/" between its parts, "\", tab, line feed and carriage return written as "\\", "\t",
// "\n", "\r"), and a last line "end <number of files> <SHA-256 of every line before it>", so a
// list cut short or altered is no list. The list names every file of the record with its digest,
// the description too: its bytes are known before it is written, and it is written after the list.
// The earlier forms ("tavik record files 1" without digests, "tavik record files 2" whose last line
// has no digest of its own and which leaves the description out) still read, unsealed.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backup/records/VLRecordNames.h"
#include "platform/crypto.h"

namespace vlutils {
class SpillTable;
}

namespace vlrecord {

// The list's name in the record folder (a name no item of a record can take).
inline constexpr const char* kRecordSizesName = "recordfiles.lst";
// The record's description, which the list names too.
inline constexpr const char* kDescriptionName = "backupinfo.ini";

// Whether a record whose description names this program version must hold a whole, sealed list
// of its files: a record of this version without one has lost it, and nothing it holds can be
// proved. Records of other versions and of other programs restore as they did.
bool keepsRecordList(const std::optional<std::string>& programVersion);
// The version of this program, as its records name it.
const char* thisProgramVersion();

using RecordSizes = std::map<std::string, uint64_t>;  // path in the record -> bytes
using RecordDigests = std::map<std::string, std::string>;  // path in the record -> SHA-256, hex

// One file a record's list names: its size, and the SHA-256 of its content when the backup took it.
struct ListedFile {
  std::string path;  // its place in the record
  uint64_t bytes = 0;
  bool hasDigest = false;
  std::array<uint8_t, 32> sha256{};
  std::string sha256Hex() const;  // "" without a digest
};

// What the list says of a record's files, ordered by path. A restore holds it from its start to its
// end; its entries lie in a table of which only a bounded part is held in memory
// (`vlutils::SpillTable`: the rest in a file of no name in the system's temporary folder), each
// keyed by its path, its value the size, whether the digest is known and the digest's 32 bytes, so
// the memory held for a record of many thousands of files stays bounded. A table that cannot
// be read or written any more fails every look-up (`Failed`): a file is then never taken as written.
class RecordList {
 public:
  // A list that names no file.
  RecordList() = default;
  // A list over a table of entries as the list's reader keeps them (a test gives one that failed).
  RecordList(std::shared_ptr<vlutils::SpillTable> files, bool sealed);

  enum class Lookup { Listed, Unlisted, Failed };
  // Whether the list names the file (its entry into `file` when given), or its table failed.
  Lookup lookUp(std::string_view path, ListedFile* file = nullptr) const;
  // The file's entry; nothing when the list does not name it or its table failed.
  std::optional<ListedFile> find(std::string_view path) const;
  // Calls `each` with every file whose path begins with `prefix`, in order of the paths, until it
  // returns false (`each` must not use this list). False when the table failed.
  bool forEachWithPrefix(std::string_view prefix, const std::function<bool(const ListedFile&)>& each) const;
  // The list proved itself whole by its last line (the present form).
  bool sealed() const { return sealed_; }
  // Its table cannot be read any more: nothing it says holds.
  bool failed() const;

 private:
  std::shared_ptr<vlutils::SpillTable> files_;
  bool sealed_ = false;
};

// The SHA-256 of a file's content, taken block by block as its bytes pass, in the form the list
// keeps it (lower-case hex); "" when the digest could not be taken.
class ContentDigest {
 public:
  ContentDigest();
  void update(const uint8_t* data, size_t n);
  std::string finish();

 private:
  std::optional<platform::Digest> digest_;
};

// The same digest of a file written block after block, taken beside the writes: once the file
// has grown past a few blocks, the blocks are hashed on a thread of their own while the next ones
// arrive. A block is written into one of the buffers this gives and handed back once written
// (not copied); the buffers are few, so a writer faster than the digest waits for one.
class OverlappedDigest {
 public:
  OverlappedDigest() = default;
  ~OverlappedDigest();
  OverlappedDigest(const OverlappedDigest&) = delete;
  OverlappedDigest& operator=(const OverlappedDigest&) = delete;

  // A buffer of at least n bytes for the next block.
  uint8_t* buffer(size_t n);
  // The block in the buffer last given, n bytes of it, is written: it joins the digest.
  void add(size_t n);
  // The digest of every block added ("" when it could not be taken).
  std::string finish();

 private:
  void hashBlocks();
  void stop();

  static constexpr size_t kBuffers = 4;
  ContentDigest digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> buffers_[kBuffers];
  std::vector<size_t> free_ = {0, 1, 2, 3};
  std::vector<std::pair<size_t, size_t>> queued_;  // (buffer, bytes), oldest first
  size_t current_ = kBuffers;
  uint64_t added_ = 0;
  bool finishing_ = false;
  std::thread hasher_;
};

// The digests a backup takes of the files it writes, as their bytes pass (any thread). Kept by
// the file's path on the disk; a later write of the same file that takes no digest forgets it.
// Each is 49 bytes (the path's 16-byte key, whether it was taken, the digest) appended to a log.
// Once given a folder (spillInto), the log lies in a file of no name on that folder's file
// system, a few hundred entries held back at a time, so a backup of many thousands of files
// holds none of them while its files move; it is read back, in order of the keys, when the list
// is written. Without a folder, or where that file cannot be made or written, the log is held in
// memory.
class WrittenDigests {
 public:
  WrittenDigests() = default;
  ~WrittenDigests();
  WrittenDigests(const WrittenDigests&) = delete;
  WrittenDigests& operator=(const WrittenDigests&) = delete;

  // Digests kept from now on go to a file of no name in `folder` (gone when it is closed:
  // cleared, or the process ends); false when it cannot be made there (they stay in memory).
  bool spillInto(const std::string& folder);
  void keep(const std::string& path, std::string sha256Hex);
  void forget(const std::string& path);
  void clear();
  // What was kept for the file at this path: its digest (hex), or "" when it could not be taken;
  // nothing when no write of it was kept.
  std::optional<std::string> find(const std::string& path) const;

 private:
  // One write of a file: its key, its state (see below) and the digest, with no padding.
  struct Entry {
    std::array<uint8_t, 16> key;
    uint8_t state;  // kForgotten, kWhole, kNotTaken
    std::array<uint8_t, 32> sha256;
  };
  static_assert(sizeof(Entry) == 49);
  static constexpr uint8_t kForgotten = 0, kWhole = 1, kNotTaken = 2;
  static constexpr size_t kHeldBack = 512;  // entries gathered before one write to the file

  void add(const Entry& entry);
  bool writeHeldBack();  // under the lock; false when there is no file to write to
  void index() const;    // under the lock

  mutable std::mutex mutex_;
  int spill_ = -1;           // the log's file, when there is one
  uint64_t spilled_ = 0;     // entries whole in the file
  bool spillFailed_ = false;  // a write to it failed: later entries stay in memory
  // Entries not in the file: held back for it, or all of them when there is no file (or it
  // failed; the file's entries then come first).
  std::vector<Entry> held_;
  // The last entry of each key, in order of the keys: made when a look-up finds it stale.
  mutable std::vector<Entry> sorted_;
  mutable bool stale_ = false;
};

// The list's text, and its reading; nothing when the text is not a whole list of this format
// (cut short, or a line altered since it was written), or its entries could not be kept. A digest
// of a file the sizes do not name is left out. The reading takes the text line by line as it comes
// (the list's file a block at a time), each line's entry put into the list's table as it passes and
// the seal taken over the lines as they pass; a line longer than a list ever holds (64 KiB) is none.
std::string recordSizesText(const RecordSizes& sizes, const RecordDigests& digests = {});
std::optional<RecordList> readRecordList(std::string_view text);
// Whether the text begins as a list of the present, sealed form (whole or not).
bool isSealedListText(std::string_view text);

// What a record's list proves of it, for a restore and for the record listing.
struct ListProof {
  enum State {
    Unlisted,    // a record of an earlier version without the list: nothing to prove, read as before
    Unreadable,  // an earlier version's list that cannot be read (or kept for the checks): nothing
                 // checked
    Proved,      // the list is read (and, in the present form, sealed and naming the description)
    Damaged,     // the record cannot prove what it holds: its list is gone, cut or altered where this
                 // version writes one (or cannot be kept for the checks), or the description is not
                 // the one the backup wrote
  };
  State state = Unlisted;
  RecordList list;  // when Proved
  // Damaged or Unreadable only because this computer could not keep the list's entries for the
  // checks (its temporary folder full or failing): the record itself may be whole.
  bool notKept = false;
  const char* why = "";  // for the log, when Damaged
};
// `listText` is the list's bytes (nothing when it is missing or cannot be read), `description`
// the description's bytes as read, `programVersion` the version it names.
ListProof proveRecordList(const std::optional<std::string>& listText, std::string_view description,
                          const std::optional<std::string>& programVersion);
// The same, the list read from its file open as `listFd` (from its start, whatever the descriptor's
// offset; -1 when it is missing or cannot be opened) a block at a time: neither its text nor more
// than a bounded part of its entries is held. A list whose reading fails part way is as one that
// cannot be read.
ListProof proveRecordList(int listFd, std::string_view description, const std::optional<std::string>& programVersion);

// Saves the list into the record (written as the record folder is walked, then renamed into
// place), with the digests the backup took of its files; a file whose digest was not taken as it
// was written (a task list, a small file of the record's own) is read for it now. `description`
// is the description's bytes, written after the list: the list names them too. The list is
// written in the order the folder gives its files (a reader puts it in order), so a record of
// many files is listed without its names held in memory. False when a file could not be
// measured or read, or the list could not be written.
bool saveRecordSizes(const std::string& recordFolder, const WrittenDigests* digests = nullptr,
                     const std::optional<std::string>& description = std::nullopt);

}  // namespace vlrecord
