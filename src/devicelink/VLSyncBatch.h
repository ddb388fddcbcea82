#pragma once
// Many files over one bridge sync connection: a pull or push of a list of files pays the
// connection set-up (transport switch, "sync:") once instead of once per file, and keeps the
// next request in flight while the current file moves (a few files' answers outstanding on
// the connection), so the phone never waits for the computer between files. A file the phone
// refuses ends the connection; the files asked after it go again, once, on a new one.
//
// The connection is opened and its requests and replies written and read by the bridge sync
// client (VLADBCmd's sync connection and request forms, VLSyncReply's reply heads): the batch
// only keeps several files in flight on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devicelink/VLADBCmd.h"

namespace batchsync {

using Pair = std::pair<std::string, std::string>;  // (from, to)

// Pair `index` of a list that is not held: made when a batch asks for it, possibly from several
// batches' threads at once, and the same each time it is asked.
using MakePair = std::function<Pair(size_t index)>;

// The files of a batch: a whole list, pairs made as they are asked for, or every step-th file of
// either from its first, without a copy (several batches share one list). Index j of the batch
// is file first + j * step of the list. The list (or `make`) must outlive every batch of it.
struct Files {
  Files(const std::vector<Pair>& list) : all(&list), count(list.size()) {}  // NOLINT: a whole list
  Files(const MakePair& make, size_t size) : made(&make), count(size) {}
  Files(const Files& of, size_t from, size_t every)
      : all(of.all),
        made(of.made),
        first(of.listIndex(from)),
        step(of.step * every),
        count(from < of.size() ? (of.size() - from + every - 1) / every : 0) {}
  size_t size() const { return count; }
  size_t listIndex(size_t j) const { return first + j * step; }
  Pair operator[](size_t j) const { return all ? (*all)[listIndex(j)] : (*made)(listIndex(j)); }

  const std::vector<Pair>* all = nullptr;
  const MakePair* made = nullptr;
  size_t first = 0;
  size_t step = 1;
  size_t count;
};
using Done = std::function<void(size_t index, bool ok)>;
using Stop = std::function<bool()>;
// Bytes of the file at that index that just moved (a pull's block written, a push's block
// sent); a file that goes again counts only what passes the furthest point it reached.
using Moved = std::function<void(size_t index, uint64_t bytes)>;

// Receives the bytes of one pulled file. finish() follows the last byte (false: the file
// failed); a writer dropped without finish() discards what it wrote.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool write(const uint8_t* data, size_t n) = 0;
  virtual bool finish() = 0;
};
// The writer of the file at that index, or null when it cannot be made (the file fails).
using OpenWriter = std::function<std::unique_ptr<Writer>(size_t index)>;

// The file a push reads, made ready just before it goes (opened, or copied somewhere of its
// own) and let go once the phone has answered for it: `hold` keeps it meanwhile (a descriptor,
// a copy to remove). done() of the file runs while it is still held.
// Changes a push's bytes where they lie on their way, block after block from the file's start
// (e.g. decrypts them); false fails the file.
using Filter = std::function<bool(uint8_t* data, size_t n)>;
struct Source {
  std::string path;
  std::shared_ptr<void> hold;
  // With it, each attempt of the file sends the file's bytes through a filter of its own, made
  // here (null: the file fails); the phone then gets what the filter gives, of the same length.
  std::function<Filter()> filter;
  // A descriptor open on the file: read (from its start, whatever its offset) instead of opening
  // `path` again. It stays the holder's, open while `hold` lives.
  int fd = -1;
  // With it, each attempt of the file holds the bytes it reads to a check of its own, made here
  // (VLPushCheck: before any filter, and before the phone gets the file's end). A file that fails
  // its check fails at once, with no attempt more: the phone never gets its end.
  std::function<VLPushCheck()> check = nullptr;
};
// The source of the file at that index, or nothing when it cannot be made (the file fails).
using Prepare = std::function<std::optional<Source>(size_t index)>;

// Files outstanding on one connection: pushes sent whose answer is not read yet. Bounds what a
// batch holds open at once (its sources) whatever the number of files.
inline constexpr size_t kPushesInFlight = 16;

// Pulls (phone path, computer path) pairs, each written as a pulled file is (VLPullFile, placed
// as `placement` says); a failed file leaves nothing behind.
void pullAll(const std::string& serial, const Files& files, const Done& done, const Stop& stop,
             const Moved& moved = nullptr, VLPullPlacement placement = VLPullPlacement::Replace);
// Pulls into the writers `open` makes (the computer paths are then only names).
void pullAllInto(const std::string& serial, const Files& files, const OpenWriter& open, const Done& done,
                 const Stop& stop);
// Pushes (computer path, phone path) pairs. With `prepare`, each file's source comes from it
// (the computer paths are then only names).
void pushAll(const std::string& serial, const Files& files, const Done& done, const Stop& stop,
             const Moved& moved = nullptr, const Prepare& prepare = nullptr);

}  // namespace batchsync
