#include "backup/records/VLRecordSizes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <filesystem>
#include <system_error>

#include "Utils/SpillTable.h"
#include "platform/files.h"
#include "Utils/VLLog.h"
#include "backup/records/VLBackFileManager.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

namespace vlrecord {

namespace {

constexpr std::string_view kFirstLine = "tavik record files 3";
constexpr std::string_view kUnsealedFirstLine = "tavik record files 2";
constexpr std::string_view kSizesOnlyFirstLine = "tavik record files 1";
constexpr size_t kDigestDigits = 64;

bool isDigest(std::string_view text) {
  if (text.size() != kDigestDigits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A digest's 64 lower-case hex digits as its 32 bytes; false when the text is no digest.
bool digestBytes(std::string_view hex, std::array<uint8_t, 32>& out) {
  if (!isDigest(hex)) return false;
  const auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return true;
}

std::string normalPath(const std::string& path) { return fs::path(path).lexically_normal().generic_string(); }

std::string escaped(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Files the list does not speak for: itself, the description written after it, and the
// store's marker of an unfinished folder.
bool leftOut(const std::string& rel) {
  return rel == kRecordSizesName || rel == "backupinfo.ini" ||
         rel.rfind(VLBackFileManager::kRecordMarker, 0) == 0 || rel.rfind("check/", 0) == 0;
}

std::string sha256Hex(std::string_view bytes) {
  ContentDigest d;
  d.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return d.finish();
}

}  // namespace

bool keepsRecordList(const std::optional<std::string>& programVersion) {
  return programVersion && *programVersion == thisProgramVersion();
}

const char* thisProgramVersion() { return TAVIK_APP_SHORT_VERSION; }

ContentDigest::ContentDigest() {
  auto d = platform::Digest::create(platform::DigestAlgorithm::SHA256);
  if (d.ok()) digest_.emplace(std::move(d.value()));
}

void ContentDigest::update(const uint8_t* data, size_t n) {
  if (digest_ && !digest_->update(platform::ByteView(data, n)).ok()) digest_.reset();
}

std::string ContentDigest::finish() {
  if (!digest_) return {};
  auto d = digest_->finish();
  digest_.reset();
  return d.ok() ? platform::hexEncode(d.value()) : std::string();
}

namespace {
// A file up to this size is hashed on the writer's own thread: a thread of its own would cost
// more than it saves.
constexpr uint64_t kHashedInline = 1 << 20;
}  // namespace

OverlappedDigest::~OverlappedDigest() { stop(); }

void OverlappedDigest::stop() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
}

uint8_t* OverlappedDigest::buffer(size_t n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty(); });
  current_ = free_.back();
  free_.pop_back();
  if (buffers_[current_].size() < n) buffers_[current_].resize(n);
  return buffers_[current_].data();
}

void OverlappedDigest::add(size_t n) {
  std::unique_lock lock(mutex_);
  const size_t b = std::exchange(current_, kBuffers);
  added_ += n;
  if (!hasher_.joinable() && added_ <= kHashedInline) {
    // Nothing is queued before it while no thread hashes: the order holds.
    digest_.update(buffers_[b].data(), n);
    free_.push_back(b);
    return;
  }
  queued_.emplace_back(b, n);
  if (!hasher_.joinable()) hasher_ = std::thread([this] { hashBlocks(); });
  lock.unlock();
  changed_.notify_all();
}

void OverlappedDigest::hashBlocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return finishing_ || !queued_.empty(); });
    if (queued_.empty()) return;
    const auto [b, n] = queued_.front();
    queued_.erase(queued_.begin());
    lock.unlock();
    digest_.update(buffers_[b].data(), n);
    lock.lock();
    free_.push_back(b);
    changed_.notify_all();
  }
}

std::string OverlappedDigest::finish() {
  stop();
  return digest_.finish();
}

WrittenDigests::~WrittenDigests() {
  if (spill_ >= 0) ::close(spill_);
}

bool WrittenDigests::spillInto(const std::string& folder) {
  std::lock_guard lock(mutex_);
  if (spill_ >= 0) return !spillFailed_;  // one file a run
  spill_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spill_ < 0) {
    VLLOG_INFO(VLLogCommon, "backup: the digests taken are kept in memory (errno %d)", errno);
    return false;
  }
  spilled_ = 0;
  spillFailed_ = false;
  // What was kept so far goes first, so the order of the writes holds.
  return writeHeldBack();
}

void WrittenDigests::add(const Entry& entry) {
  std::lock_guard lock(mutex_);
  held_.push_back(entry);
  stale_ = true;
  if (held_.size() >= kHeldBack) writeHeldBack();
}

bool WrittenDigests::writeHeldBack() {
  if (spill_ < 0 || spillFailed_) return false;
  if (held_.empty()) return true;
  const size_t bytes = held_.size() * sizeof(Entry);
  const auto at = static_cast<off_t>(spilled_ * sizeof(Entry));
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pwrite(spill_, reinterpret_cast<const char*>(held_.data()) + done, bytes - done,
                               at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file system is full or failing: the file keeps the entries it holds whole, and
      // these and later ones stay in memory, after them.
      VLLOG_ERROR(VLLogCommon, "backup: the digests taken cannot be set aside (errno %d), kept in memory", errno);
      spillFailed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  spilled_ += held_.size();
  held_.clear();
  return true;
}

void WrittenDigests::keep(const std::string& path, std::string sha256Hex) {
  Entry entry{};
  entry.key = pathKey(normalPath(path)).bytes;
  entry.state = digestBytes(sha256Hex, entry.sha256) ? kWhole : kNotTaken;
  add(entry);
}

void WrittenDigests::forget(const std::string& path) {
  Entry entry{};
  entry.key = pathKey(normalPath(path)).bytes;
  entry.state = kForgotten;
  add(entry);
}

void WrittenDigests::clear() {
  std::lock_guard lock(mutex_);
  if (spill_ >= 0) ::close(spill_);
  spill_ = -1;
  spilled_ = 0;
  spillFailed_ = false;
  // Swapped out, so their memory goes too.
  std::vector<Entry>().swap(held_);
  std::vector<Entry>().swap(sorted_);
  stale_ = false;
}

void WrittenDigests::index() const {
  if (!stale_) return;
  std::vector<Entry> all;
  if (spill_ >= 0 && spilled_ > 0) {
    all.resize(spilled_);
    const size_t bytes = all.size() * sizeof(Entry);
    size_t done = 0;
    while (done < bytes) {
      const ssize_t n = ::pread(spill_, reinterpret_cast<char*>(all.data()) + done, bytes - done,
                                static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Entries that cannot be read back are not vouched for: their files are read for their
    // digests when the list is written.
    all.resize(done / sizeof(Entry));
  }
  all.insert(all.end(), held_.begin(), held_.end());
  // The last write of each path holds.
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // Kept in place: the index takes no second copy of the log.
  size_t kept = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (i + 1 == all.size() || all[i + 1].key != all[i].key) all[kept++] = all[i];
  all.resize(kept);
  sorted_ = std::move(all);
  stale_ = false;
}

std::optional<std::string> WrittenDigests::find(const std::string& path) const {
  const PathKey key = pathKey(normalPath(path));
  std::lock_guard lock(mutex_);
  index();
  const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key.bytes,
                                   [](const Entry& e, const std::array<uint8_t, 16>& k) { return e.key < k; });
  if (it == sorted_.end() || it->key != key.bytes || it->state == kForgotten) return std::nullopt;
  return it->state == kWhole ? platform::hexEncode(it->sha256) : std::string();
}

namespace {

// The list's lines as they are written, to whatever takes them: the first line, a line a file,
// and the end line with the count and the seal of every line before it.
class ListLines {
 public:
  explicit ListLines(const platform::ByteSink& sink) : sink_(sink) {}

  bool begin() { return sealed(std::string(kFirstLine) + "\n"); }
  // `digest` is "" for a file listed by its size alone.
  bool file(uint64_t bytes, const std::string& path, std::string_view digest) {
    std::string text = std::to_string(bytes);
    text.push_back('\t');
    text += escaped(path);
    if (!digest.empty()) {
      text.push_back('\t');
      text += digest;
    }
    text.push_back('\n');
    ++count_;
    return sealed(text);
  }
  bool end() { return sink_("end " + std::to_string(count_) + " " + seal_.finish() + "\n"); }

 private:
  bool sealed(const std::string& text) {
    seal_.update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return sink_(text);
  }

  const platform::ByteSink& sink_;
  ContentDigest seal_;
  size_t count_ = 0;
};

}  // namespace

std::string recordSizesText(const RecordSizes& sizes, const RecordDigests& digests) {
  std::string text;
  const platform::ByteSink append = [&](std::string_view bytes) {
    text.append(bytes);
    return true;
  };
  ListLines lines(append);
  lines.begin();
  for (const auto& [path, bytes] : sizes) {
    const auto digest = digests.find(path);
    lines.file(bytes, path, digest != digests.end() && isDigest(digest->second) ? digest->second : std::string());
  }
  lines.end();
  return text;
}

std::string ListedFile::sha256Hex() const { return hasDigest ? platform::hexEncode(sha256) : std::string(); }

namespace {

// A line longer than this is none a list holds: the writer meets a file by its whole path, at most
// PATH_MAX (4 KiB) long, so a line is at most some 8 KiB, every byte of its path escaped.
constexpr size_t kLongestLine = 64 << 10;
// The list's file is read this much at a time.
constexpr size_t kReadBlock = 64 << 10;

// An entry's value in the list's table: the size (8 bytes, the least significant first), whether
// the digest is known (1 byte, 0 or 1), and the digest's 32 bytes when it is.
constexpr size_t kPackedSize = 9;
constexpr size_t kPackedWithDigest = kPackedSize + 32;

std::string_view packedEntry(uint64_t bytes, const std::array<uint8_t, 32>* sha256,
                             std::array<char, kPackedWithDigest>& out) {
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<uint8_t>(bytes >> (8 * i)));
  out[8] = sha256 ? 1 : 0;
  if (!sha256) return std::string_view(out.data(), kPackedSize);
  std::copy(sha256->begin(), sha256->end(), out.begin() + kPackedSize);
  return std::string_view(out.data(), kPackedWithDigest);
}

// False when the value is none packedEntry gives.
bool unpackedEntry(std::string_view value, ListedFile& out) {
  if (value.size() < kPackedSize || static_cast<uint8_t>(value[8]) > 1) return false;
  out.hasDigest = value[8] == 1;
  if (value.size() != (out.hasDigest ? kPackedWithDigest : kPackedSize)) return false;
  out.bytes = 0;
  for (size_t i = 0; i < 8; ++i) out.bytes |= static_cast<uint64_t>(static_cast<uint8_t>(value[i])) << (8 * i);
  out.sha256 = {};
  if (out.hasDigest)
    for (size_t i = 0; i < out.sha256.size(); ++i) out.sha256[i] = static_cast<uint8_t>(value[kPackedSize + i]);
  return true;
}

// The one reader of the list's format. It takes the text in pieces of any length as they come,
// each whole line parsed as it completes and its file put into the list's table, the seal taken
// over the lines as they pass; only a line not yet ended is held.
class ListReader {
 public:
  enum class Outcome { List, NoList, NotKept };

  ListReader() : files_(vlutils::SpillTable::create()) {
    if (!files_) state_ = State::NotKept;
  }

  // Whether more text can change the outcome.
  bool reading() const { return state_ == State::Reading || state_ == State::Ended; }
  // Whether the first line is the present, sealed form's (the text begins as isSealedListText asks).
  bool beganSealed() const { return beganSealed_; }

  void add(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      if (state_ == State::Ended) state_ = State::NoList;  // nothing follows the end line
      if (state_ != State::Reading) return;
      const size_t eol = bytes.find('\n', at);
      const size_t n = (eol == std::string_view::npos ? bytes.size() : eol) - at;
      if (partial_.size() + n > kLongestLine) {
        state_ = State::NoList;
        return;
      }
      if (eol == std::string_view::npos) {
        partial_.append(bytes.substr(at));
        return;
      }
      if (partial_.empty()) {
        line(bytes.substr(at, n));
      } else {
        partial_.append(bytes.substr(at, n));
        line(partial_);
        partial_.clear();
      }
      at = eol + 1;
    }
  }

  // The text has ended: the list, when it is one.
  Outcome finish(RecordList& out) {
    switch (state_) {
      case State::Ended: break;
      case State::NotKept: return Outcome::NotKept;
      default: return Outcome::NoList;  // no end line: cut short
    }
    out = RecordList(std::move(files_), sealed_);
    return Outcome::List;
  }

 private:
  enum class State { Reading, Ended, NoList, NotKept };

  // One line, without its line feed.
  void line(std::string_view line) {
    if (first_) {
      if (line != kFirstLine && line != kUnsealedFirstLine && line != kSizesOnlyFirstLine) {
        state_ = State::NoList;
        return;
      }
      withDigests_ = line != kSizesOnlyFirstLine;
      sealed_ = beganSealed_ = line == kFirstLine;
      first_ = false;
      seal(line);
      return;
    }
    if (line.rfind("end ", 0) == 0) {
      keepPending();
      if (state_ != State::Reading) return;
      std::string_view count = line.substr(4);
      if (sealed_) {
        const size_t space = count.find(' ');
        if (space == std::string_view::npos) {
          state_ = State::NoList;
          return;
        }
        const std::string_view seal = count.substr(space + 1);
        count = count.substr(0, space);
        if (!isDigest(seal) || seal != seal_.finish()) {
          state_ = State::NoList;
          return;
        }
      }
      const auto n = decimal(count);
      state_ = n && *n == listed_ ? State::Ended : State::NoList;
      return;
    }
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      state_ = State::NoList;
      return;
    }
    const auto bytes = decimal(line.substr(0, tab));
    std::string_view rest = line.substr(tab + 1);
    std::optional<std::string_view> digest;
    if (const size_t second = rest.find('\t'); second != std::string_view::npos) {
      digest = rest.substr(second + 1);
      rest = rest.substr(0, second);
      if (!withDigests_ || !isDigest(*digest)) {
        state_ = State::NoList;
        return;
      }
    }
    const auto path = unescaped(rest);
    if (!bytes || !path || path->empty()) {
      state_ = State::NoList;
      return;
    }
    seal(line);
    std::array<uint8_t, 32> sha256{};
    const bool hasDigest = digest && digestBytes(*digest, sha256);
    std::array<char, kPackedWithDigest> value;
    // The writer lists the files in the order the walk meets them; the table keeps them in order,
    // and takes them a few thousand at a time, each batch in order of the paths.
    pending_.emplace_back(std::move(*path), std::string(packedEntry(*bytes, hasDigest ? &sha256 : nullptr, value)));
    if (pending_.size() >= kBatch) keepPending();
  }

  // The entries read and not yet in the table go in.
  void keepPending() {
    if (pending_.empty() || !files_) return;
    files_->insertMany(pending_, [&](size_t, vlutils::SpillTable::Result result) {
      switch (result) {
        case vlutils::SpillTable::Result::Done: ++listed_; break;
        case vlutils::SpillTable::Result::Present:  // a file named twice: no list
          if (state_ != State::NotKept) state_ = State::NoList;
          break;
        default: state_ = State::NotKept; break;
      }
    });
    pending_.clear();
  }

  void seal(std::string_view line) {
    seal_.update(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    const uint8_t eol = '\n';
    seal_.update(&eol, 1);
  }

  static constexpr size_t kBatch = 4096;
  std::shared_ptr<vlutils::SpillTable> files_;
  std::vector<vlutils::SpillTable::Entry> pending_;  // read, not yet in the table
  State state_ = State::Reading;
  std::string partial_;  // a line begun and not yet ended
  bool first_ = true;
  bool withDigests_ = true;
  bool sealed_ = false;
  bool beganSealed_ = false;
  uint64_t listed_ = 0;  // the files of the lines read
  ContentDigest seal_;
};

const char* const kCutOrAltered = "its list of files is cut short or altered";
const char* const kNotKept = "its list of files cannot be kept for its checks";

// What the list the reader has taken whole proves (no reader: there is no list, or it could not
// be read).
ListProof proofOf(ListReader* reader, std::string_view description, const std::optional<std::string>& programVersion) {
  ListProof out;
  const bool mustProve = keepsRecordList(programVersion) || (reader && reader->beganSealed());
  if (!reader) {
    out.state = mustProve ? ListProof::Damaged : ListProof::Unlisted;
    out.why = "its list of files is gone";
    return out;
  }
  RecordList list;
  const auto outcome = reader->finish(list);
  // A whole list of an earlier form is one an earlier build of this version wrote before lists were
  // sealed: it proves what it names, as it did then. A sealed list altered into that form does not
  // read at all.
  if (outcome != ListReader::Outcome::List) {
    out.state = mustProve ? ListProof::Damaged : ListProof::Unreadable;
    out.why = outcome == ListReader::Outcome::NotKept ? kNotKept : kCutOrAltered;
    out.notKept = outcome == ListReader::Outcome::NotKept;
    return out;
  }
  if (list.sealed()) {
    ListedFile listed;
    const auto found = list.lookUp(kDescriptionName, &listed);
    if (found != RecordList::Lookup::Listed || !listed.hasDigest || listed.bytes != description.size() ||
        listed.sha256Hex() != sha256Hex(description)) {
      out.state = ListProof::Damaged;
      out.why = found == RecordList::Lookup::Failed ? kNotKept : "its description is not the one its backup wrote";
      out.notKept = found == RecordList::Lookup::Failed;
      return out;
    }
  }
  out.state = ListProof::Proved;
  out.list = std::move(list);
  return out;
}

}  // namespace

RecordList::RecordList(std::shared_ptr<vlutils::SpillTable> files, bool sealed)
    : files_(std::move(files)), sealed_(sealed) {}

RecordList::Lookup RecordList::lookUp(std::string_view path, ListedFile* file) const {
  if (!files_) return Lookup::Unlisted;
  std::string value;
  switch (files_->find(path, &value)) {
    case vlutils::SpillTable::Result::Present: break;
    case vlutils::SpillTable::Result::Missing: return Lookup::Unlisted;
    default: return Lookup::Failed;
  }
  ListedFile entry;
  if (!unpackedEntry(value, entry)) return Lookup::Failed;
  if (file) {
    *file = std::move(entry);
    file->path = path;
  }
  return Lookup::Listed;
}

std::optional<ListedFile> RecordList::find(std::string_view path) const {
  ListedFile file;
  if (lookUp(path, &file) != Lookup::Listed) return std::nullopt;
  return file;
}

bool RecordList::forEachWithPrefix(std::string_view prefix, const std::function<bool(const ListedFile&)>& each) const {
  if (!files_) return true;
  bool whole = true;
  ListedFile file;
  const bool read = files_->forEachWithPrefix(prefix, [&](std::string_view key, std::string_view value) {
    if (!unpackedEntry(value, file)) {
      whole = false;
      return false;
    }
    file.path = key;
    return each(file);
  });
  return read && whole;
}

bool RecordList::failed() const { return files_ && files_->failed(); }

std::optional<RecordList> readRecordList(std::string_view text) {
  ListReader reader;
  reader.add(text);
  RecordList list;
  if (reader.finish(list) != ListReader::Outcome::List) return std::nullopt;
  return list;
}

bool isSealedListText(std::string_view text) {
  return text.substr(0, kFirstLine.size() + 1) == std::string(kFirstLine) + "\n";
}

ListProof proveRecordList(const std::optional<std::string>& listText, std::string_view description,
                          const std::optional<std::string>& programVersion) {
  if (!listText) return proofOf(nullptr, description, programVersion);
  ListReader reader;
  reader.add(*listText);
  return proofOf(&reader, description, programVersion);
}

ListProof proveRecordList(int listFd, std::string_view description, const std::optional<std::string>& programVersion) {
  if (listFd < 0) return proofOf(nullptr, description, programVersion);
  ListReader reader;
  std::vector<char> block(kReadBlock);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(listFd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    // A list whose bytes cannot all be read is as one that cannot be read at all; past a line
    // that makes it no list, the rest is still read to learn that.
    if (n < 0) return proofOf(nullptr, description, programVersion);
    if (n == 0) break;
    at += n;
    if (reader.reading()) reader.add(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  return proofOf(&reader, description, programVersion);
}

bool saveRecordSizes(const std::string& recordFolder, const WrittenDigests* digests,
                     const std::optional<std::string>& description) {
  const fs::path folder(recordFolder);
  bool told = false;  // a failure the walk has logged already
  const auto produce = [&](const platform::ByteSink& sink, const std::string& temporaryPath) {
    ListLines lines(sink);
    if (!lines.begin()) return false;
    const std::string temporary = fs::path(temporaryPath).lexically_relative(folder).generic_string();
    const std::string top = !recordFolder.empty() && recordFolder.back() == '/' ? recordFolder : recordFolder + "/";
    bool written = true;
    const size_t unread = platform::walkFolderTree(recordFolder, true, [&](const platform::TreeEntry& e) {
      if (S_ISDIR(e.st.st_mode)) return e.path == "check" ? platform::WalkStep::Skip : platform::WalkStep::Go;
      if (!S_ISREG(e.st.st_mode) || leftOut(e.path) || e.path == temporary) return platform::WalkStep::Go;
      const std::string path = top + e.path;
      std::string digest = digests ? digests->find(path).value_or(std::string()) : std::string();
      if (!isDigest(digest)) {
        const auto now = platform::digestFile(platform::DigestAlgorithm::SHA256, path);
        if (!now.ok()) {
          VLLOG_ERROR(VLLogCommon, "backup: a file of the record cannot be read for its digest: %s", e.path.c_str());
          told = true;
          written = false;
          return platform::WalkStep::Stop;
        }
        digest = platform::hexEncode(now.value());
      }
      written = lines.file(static_cast<uint64_t>(e.st.st_size), e.path, digest);
      return written ? platform::WalkStep::Go : platform::WalkStep::Stop;
    });
    if (!written) return false;
    if (unread != 0) {
      VLLOG_ERROR(VLLogCommon, "backup: the record's files cannot be measured: %zu entries could not be read", unread);
      told = true;
      return false;
    }
    if (description && !lines.file(description->size(), kDescriptionName, sha256Hex(*description))) return false;
    return lines.end();
  };
  if (!platform::writeFileAtomically((folder / kRecordSizesName).string(), produce, 0644)) {
    if (!told)
      VLLOG_ERROR(VLLogCommon, "backup: the list of the record's files cannot be written: %s", recordFolder.c_str());
    return false;
  }
  return true;
}

}  // namespace vlrecord
