#include "backup/records/VLRecordSizes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <filesystem>
#include <system_error>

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

std::vector<ListedFile>::const_iterator RecordList::lowerBound(std::string_view path) const {
  return std::lower_bound(files.begin(), files.end(), path,
                          [](const ListedFile& f, std::string_view p) { return std::string_view(f.path) < p; });
}

const ListedFile* RecordList::find(std::string_view path) const {
  const auto at = lowerBound(path);
  return at != files.end() && at->path == path ? &*at : nullptr;
}

RecordSizes RecordList::sizes() const {
  RecordSizes out;
  for (const auto& f : files) out.emplace_hint(out.end(), f.path, f.bytes);
  return out;
}

RecordDigests RecordList::digests() const {
  RecordDigests out;
  for (const auto& f : files)
    if (f.hasDigest) out.emplace_hint(out.end(), f.path, f.sha256Hex());
  return out;
}

std::optional<RecordList> readRecordList(std::string_view text) {
  RecordList list;
  auto& files = list.files;
  // One entry a line, made once: a record of many files is read without the list growing twice.
  files.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  size_t at = 0;
  bool first = true;
  bool withDigests = true;
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    const std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    if (first) {
      if (line != kFirstLine && line != kUnsealedFirstLine && line != kSizesOnlyFirstLine) return std::nullopt;
      withDigests = line != kSizesOnlyFirstLine;
      list.sealed = line == kFirstLine;
      first = false;
      continue;
    }
    if (line.rfind("end ", 0) == 0) {
      std::string_view count = line.substr(4);
      if (list.sealed) {
        const size_t space = count.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view seal = count.substr(space + 1);
        count = count.substr(0, space);
        if (!isDigest(seal) || seal != sha256Hex(text.substr(0, eol - line.size()))) return std::nullopt;
      }
      const auto n = decimal(count);
      if (!n || *n != files.size() || at != text.size()) return std::nullopt;
      // The writer lists the files in order; a list in another order is put in order, and one that
      // names a file twice is no list.
      const auto byPath = [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; };
      if (!std::is_sorted(files.begin(), files.end(), byPath)) std::sort(files.begin(), files.end(), byPath);
      if (std::adjacent_find(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
            return a.path == b.path;
          }) != files.end())
        return std::nullopt;
      return list;
    }
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const auto bytes = decimal(line.substr(0, tab));
    std::string_view rest = line.substr(tab + 1);
    std::optional<std::string_view> digest;
    if (const size_t second = rest.find('\t'); second != std::string_view::npos) {
      digest = rest.substr(second + 1);
      rest = rest.substr(0, second);
      if (!withDigests || !isDigest(*digest)) return std::nullopt;
    }
    auto path = unescaped(rest);
    if (!bytes || !path || path->empty()) return std::nullopt;
    ListedFile& file = files.emplace_back();
    file.path = std::move(*path);
    file.bytes = *bytes;
    if (digest) file.hasDigest = digestBytes(*digest, file.sha256);
  }
  return std::nullopt;  // no end line: cut short
}

bool isSealedListText(std::string_view text) {
  return text.substr(0, kFirstLine.size() + 1) == std::string(kFirstLine) + "\n";
}

ListProof proveRecordList(const std::optional<std::string>& listText, std::string_view description,
                          const std::optional<std::string>& programVersion) {
  ListProof out;
  const bool mustProve = keepsRecordList(programVersion) || (listText && isSealedListText(*listText));
  if (!listText) {
    out.state = mustProve ? ListProof::Damaged : ListProof::Unlisted;
    out.why = "its list of files is gone";
    return out;
  }
  auto list = readRecordList(*listText);
  // A whole list of an earlier form is one an earlier build of this version wrote before lists were
  // sealed: it proves what it names, as it did then. A sealed list altered into that form does not
  // read at all.
  if (!list) {
    out.state = mustProve ? ListProof::Damaged : ListProof::Unreadable;
    out.why = "its list of files is cut short or altered";
    return out;
  }
  if (list->sealed) {
    const ListedFile* listed = list->find(kDescriptionName);
    if (!listed || !listed->hasDigest || listed->bytes != description.size() ||
        listed->sha256Hex() != sha256Hex(description)) {
      out.state = ListProof::Damaged;
      out.why = "its description is not the one its backup wrote";
      return out;
    }
  }
  out.state = ListProof::Proved;
  out.list = std::move(*list);
  return out;
}

std::optional<RecordSizes> readRecordSizes(std::string_view text) {
  const auto list = readRecordList(text);
  if (!list) return std::nullopt;
  return list->sizes();
}

bool saveRecordSizes(const std::string& recordFolder, const WrittenDigests* digests,
                     const std::optional<std::string>& description) {
  const fs::path folder(recordFolder);
  bool told = false;  // a failure the walk has logged already
  const auto produce = [&](const platform::ByteSink& sink, const std::string& temporaryPath) {
    ListLines lines(sink);
    if (!lines.begin()) return false;
    const std::string temporary = fs::path(temporaryPath).lexically_relative(folder).generic_string();
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      if (ec) break;
      if (!fs::is_regular_file(st)) continue;
      const std::string rel = it->path().lexically_relative(folder).generic_string();
      if (leftOut(rel) || rel == temporary) continue;
      const uintmax_t bytes = it->file_size(ec);
      if (ec) break;
      std::string digest = digests ? digests->find(it->path().string()).value_or(std::string()) : std::string();
      if (!isDigest(digest)) {
        const auto now = platform::digestFile(platform::DigestAlgorithm::SHA256, it->path().string());
        if (!now.ok()) {
          VLLOG_ERROR(VLLogCommon, "backup: a file of the record cannot be read for its digest: %s", rel.c_str());
          told = true;
          return false;
        }
        digest = platform::hexEncode(now.value());
      }
      if (!lines.file(static_cast<uint64_t>(bytes), rel, digest)) return false;
    }
    if (ec) {
      VLLOG_ERROR(VLLogCommon, "backup: the record's files cannot be measured: %s", ec.message().c_str());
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
