#include "backup/engine/RecordFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "Utils/VLLog.h"
#include "backup/engine/BackupNames.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/fingerprint.h"

namespace fs = std::filesystem;

namespace recordfiles {

namespace {

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The components of a place in the record; nothing when one could leave its folder.
std::optional<std::vector<std::string>> components(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) {
      if (!backupnames::safeComponent(part)) return std::nullopt;
      out.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Missing when nothing of that name is in the folder, else Refused (it is there, but not what
// may be read).
EntryState stateOfFailure(int dirFd, const std::string& name, int err) {
  if (err == ENOENT) return EntryState::Missing;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return EntryState::Missing;
  return EntryState::Refused;
}

// The SHA-256 (hex) of an open file's content, read from its start through the descriptor itself
// (its offset is left where it was); nothing, with the reason, when it cannot be read.
// What one read of the whole file open on `fd` gave: its SHA-256 (hex), to hold to the record's
// list, and its fingerprint, for a later read of the same bytes to be held to.
struct Proof {
  std::string sha256Hex;
  platform::Fingerprint::Value fingerprint;
};

std::optional<Proof> proveOpenFile(int fd, std::string& why) {
  platform::Fingerprint fingerprint;
  const auto done = platform::digestOpenFile(platform::DigestAlgorithm::SHA256, fd, [&](platform::ByteView block) {
    fingerprint.update(block.data(), block.size());
  });
  if (!done) {
    why = done.error();
    return std::nullopt;
  }
  return Proof{platform::hexEncode(done.value()), fingerprint.value()};
}

std::mutex gOpenedObserverMutex;
std::shared_ptr<const std::function<void(const RecordFile&)>> gOpenedObserver;

// Tells the tests' observer, if any, of a file handed out ready.
void tellOpened(const RecordFile& file) {
  std::shared_ptr<const std::function<void(const RecordFile&)>> observer;
  {
    std::lock_guard lock(gOpenedObserverMutex);
    observer = gOpenedObserver;
  }
  if (observer) (*observer)(file);
}

}  // namespace

void setOpenedObserverForTesting(std::function<void(const RecordFile& file)> observer) {
  std::lock_guard lock(gOpenedObserverMutex);
  gOpenedObserver = observer ? std::make_shared<const std::function<void(const RecordFile&)>>(std::move(observer))
                             : nullptr;
}

// ---------------------------------------------------------------------------------- RecordFile

RecordFile::~RecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

RecordFile::RecordFile(RecordFile&& other) noexcept { *this = std::move(other); }

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_ = other.state_;
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    size_ = other.size_;
    listed_ = std::move(other.listed_);
    proved_ = std::move(other.proved_);
    other.state_ = EntryState::Missing;
  }
  return *this;
}

// ------------------------------------------------------------------------------- ContentCheck

ContentCheck::ContentCheck(std::string name, std::optional<vlrecord::ListedFile> listed,
                           std::optional<platform::Fingerprint::Value> proved)
    : name_(std::move(name)), listed_(std::move(listed)), proved_(proved) {
  if (!listed_) return;
  if (proved_) {
    fingerprint_.emplace();
  } else if (listed_->hasDigest) {
    digest_.emplace();
  }
}

bool ContentCheck::block(const uint8_t* data, size_t n) {
  if (!listed_) return true;
  read_ += n;
  if (read_ > listed_->bytes) {
    VLLOG_ERROR(VLLogCommon, "restore: %s holds more than the %llu bytes its backup wrote, as it is read to be sent",
                name_.c_str(), static_cast<unsigned long long>(listed_->bytes));
    return false;
  }
  if (fingerprint_) fingerprint_->update(data, n);
  if (digest_) digest_->update(data, n);
  return true;
}

bool ContentCheck::end() {
  if (!listed_) return true;
  if (read_ != listed_->bytes) {
    VLLOG_ERROR(VLLogCommon, "restore: %s gave %llu bytes where its backup wrote %llu, as it is read to be sent",
                name_.c_str(), static_cast<unsigned long long>(read_), static_cast<unsigned long long>(listed_->bytes));
    return false;
  }
  const bool same = fingerprint_ ? fingerprint_->value() == *proved_
                                 : !digest_ || digest_->finish() == listed_->sha256Hex();
  if (!same) {
    VLLOG_ERROR(VLLogCommon, "restore: %s is not the content its backup wrote, as it is read to be sent", name_.c_str());
    return false;
  }
  return true;
}

// -------------------------------------------------------------------------------- RecordFolder

std::shared_ptr<RecordFolder> RecordFolder::open(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<RecordFolder> f(new RecordFolder());
  f->fd_ = fd;
  f->path_ = folder;
  std::error_code ec;
  f->resolved_ = fs::read_symlink(fdPath(fd), ec).string();
  if (ec || f->resolved_.empty()) return nullptr;
  return f;
}

RecordFolder::~RecordFolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool RecordFolder::inside(int fd) const {
  std::error_code ec;
  const std::string where = fs::read_symlink(fdPath(fd), ec).string();
  if (ec) return false;
  if (where == resolved_) return true;
  const std::string prefix = resolved_ == "/" ? resolved_ : resolved_ + "/";
  return where.compare(0, prefix.size(), prefix) == 0;
}

int RecordFolder::openFolder(const std::string& rel, EntryState& state) const {
  const auto parts = components(rel);
  if (!parts) {
    state = EntryState::Refused;
    return -1;
  }
  // A descriptor of its own (not a dup: a listing must not move the record folder's offset).
  int cur = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) {
    state = EntryState::Refused;
    return -1;
  }
  for (const auto& part : *parts) {
    const int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      state = stateOfFailure(cur, part, errno);
      ::close(cur);
      return -1;
    }
    ::close(cur);
    cur = next;
  }
  if (!inside(cur)) {
    state = EntryState::Refused;
    ::close(cur);
    return -1;
  }
  state = EntryState::Ready;
  return cur;
}

RecordFile RecordFolder::file(const std::string& rel, Read check) const {
  const auto slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (!backupnames::safeComponent(leaf)) {
    RecordFile out;
    out.name_ = rel;
    out.state_ = EntryState::Refused;
    return out;
  }
  EntryState state = EntryState::Missing;
  const int dir = openFolder(folder, state);
  if (dir < 0) {
    RecordFile out;
    out.name_ = rel;
    out.state_ = state;
    return out;
  }
  RecordFile out = fileIn(dir, rel, leaf, check);
  ::close(dir);
  return out;
}

RecordFile RecordFolder::fileIn(int dir, const std::string& rel, const std::string& leaf, Read check) const {
  RecordFile out;
  out.name_ = rel;
  // O_NONBLOCK: a named pipe planted in the record must not hold the restore up. O_NOATIME: a
  // record read back keeps its files' access times (no inode written for each file read); a file
  // of another owner refuses the flag and is opened without it.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, leaf.c_str(), kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir, leaf.c_str(), kFlags);
  if (fd < 0) {
    out.state_ = stateOfFailure(dir, leaf, errno);
    return out;
  }
  struct stat st {};
  // A file with a second name may be one outside the record: a record never holds such.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    out.state_ = EntryState::Refused;
    return out;
  }
  // O_NONBLOCK stays: it means nothing to a regular file's reads.
  vlrecord::ListedFile listed;
  const auto lookup = written_.lookUp(rel, &listed);
  // A list that can no longer be read says nothing of the file: it is never taken as written.
  if (lookup == vlrecord::RecordList::Lookup::Failed) {
    VLLOG_ERROR(VLLogCommon, "restore: %s cannot be held to the record's list of its files: the list cannot be read",
                rel.c_str());
    ::close(fd);
    out.state_ = EntryState::Damaged;
    return out;
  }
  // A kept list names every file its backup wrote: a file it does not name is none of them, and
  // nothing vouches for its content.
  if (lookup == vlrecord::RecordList::Lookup::Unlisted && listKept_) {
    VLLOG_ERROR(VLLogCommon, "restore: %s is not a file the record's list of its files names", rel.c_str());
    ::close(fd);
    out.state_ = EntryState::Damaged;
    return out;
  }
  const vlrecord::ListedFile* written = lookup == vlrecord::RecordList::Lookup::Listed ? &listed : nullptr;
  if (written && written->bytes != static_cast<uint64_t>(st.st_size)) {
    VLLOG_ERROR(VLLogCommon, "restore: %s holds %llu bytes where its backup wrote %llu", rel.c_str(),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(written->bytes));
    ::close(fd);
    out.state_ = EntryState::Damaged;
    return out;
  }
  if (check == Read::Content && written && written->hasDigest) {
    std::string why;
    const auto now = proveOpenFile(fd, why);
    if (!now || now->sha256Hex != written->sha256Hex()) {
      VLLOG_ERROR(VLLogCommon, "restore: %s is not the content its backup wrote (%s)", rel.c_str(),
                  now ? "another digest" : why.c_str());
      ::close(fd);
      out.state_ = EntryState::Damaged;
      return out;
    }
    out.proved_ = now->fingerprint;
  }
  out.fd_ = fd;
  out.path_ = fdPath(fd);
  out.size_ = static_cast<uint64_t>(st.st_size);
  out.state_ = EntryState::Ready;
  if (written) out.listed_ = listed;
  tellOpened(out);
  return out;
}

RecordDir RecordFolder::folder(const std::string& rel) const {
  RecordDir out;
  out.record_ = this;
  out.rel_ = rel;
  out.fd_ = openFolder(rel, out.state_);
  return out;
}

EntryState RecordFolder::folderState(const std::string& rel) const {
  EntryState state = EntryState::Missing;
  const int dir = openFolder(rel, state);
  if (dir >= 0) ::close(dir);
  return state;
}

bool RecordFolder::writtenSize(const std::string& rel, uint64_t size) const {
  vlrecord::ListedFile written;
  switch (written_.lookUp(rel, &written)) {
    case vlrecord::RecordList::Lookup::Unlisted: return true;
    case vlrecord::RecordList::Lookup::Listed: return written.bytes == size;
    case vlrecord::RecordList::Lookup::Failed: return false;
  }
  return false;
}

bool RecordFolder::written(const std::string& rel) const {
  // A list that can no longer be read may name it: a file gone is then failed, never passed over.
  if (written_.lookUp(rel) != vlrecord::RecordList::Lookup::Unlisted) return true;
  bool below = false;
  const bool read = written_.forEachWithPrefix(rel + "/", [&](const vlrecord::ListedFile&) {
    below = true;
    return false;
  });
  return below || !read;
}

std::vector<std::string> RecordFolder::lostBelow(const std::string& rel, bool recursive,
                                                const std::function<bool(const std::string&)>& there) const {
  const std::string prefix = rel.empty() ? std::string() : rel + "/";
  std::vector<std::string> lost;
  const bool read = written_.forEachWithPrefix(prefix, [&](const vlrecord::ListedFile& f) {
    std::string inner = f.path.substr(prefix.size());
    if (!recursive && inner.find('/') != std::string::npos) return true;
    if (there(inner)) return true;
    VLLOG_ERROR(VLLogCommon, "restore: %s was written by the backup and is gone from the record", f.path.c_str());
    lost.push_back(std::move(inner));
    return true;
  });
  if (!read) {
    // What the backup wrote there is not known: the folder itself ("") stands for what it lost.
    VLLOG_ERROR(VLLogCommon,
                "restore: the files below %s cannot be held to the record's list of its files: the list cannot be read",
                rel.empty() ? "the record" : rel.c_str());
    lost.emplace_back();
  }
  return lost;
}

void RecordFolder::walk(int dirFd, bool recursive, const EachFile& each, size_t& refused) const {
  refused += platform::walkFolderTree(dirFd, true, [&](const platform::TreeEntry& e) {
    if (S_ISREG(e.st.st_mode) && e.st.st_nlink == 1 && backupnames::safeComponent(e.name)) {
      each(e.path, static_cast<uint64_t>(e.st.st_size));
    } else if (S_ISDIR(e.st.st_mode)) {
      return recursive ? platform::WalkStep::Go : platform::WalkStep::Skip;
    } else {
      VLLOG_ERROR(VLLogCommon, "restore: record entry refused (not a regular file of one name): %s", e.path.c_str());
      ++refused;
    }
    return platform::WalkStep::Go;
  });
}

FoundFiles RecordFolder::files(const std::string& rel, bool recursive) const {
  FoundFiles out;
  const auto inFound = [&](const std::string& inner) {
    return std::binary_search(out.files.begin(), out.files.end(), inner);
  };
  EntryState state = EntryState::Missing;
  const int top = openFolder(rel, state);
  if (top < 0) {
    out.missing = state == EntryState::Missing;
    if (state == EntryState::Refused) out.refused = 1;
    if (out.missing) out.lostFiles = lostBelow(rel, recursive, inFound);
    out.lost = out.lostFiles.size();
    return out;
  }
  std::vector<std::pair<std::string, uint64_t>> listed;  // file, size
  walk(top, recursive, [&](const std::string& file, uint64_t size) { listed.emplace_back(file, size); }, out.refused);
  std::sort(listed.begin(), listed.end());
  out.files.reserve(listed.size());
  out.sizes.reserve(listed.size());
  for (auto& [file, size] : listed) {
    out.files.push_back(std::move(file));
    out.sizes.push_back(size);
  }
  out.lostFiles = lostBelow(rel, recursive, inFound);
  out.lost = out.lostFiles.size();
  return out;
}

size_t RecordFolder::eachFileBelow(const std::string& rel, const EachFile& each) const {
  EntryState state = EntryState::Missing;
  const int top = openFolder(rel, state);
  if (top < 0) return state == EntryState::Refused ? 1 : 0;
  size_t refused = 0;
  walk(top, true, each, refused);
  return refused;
}

FolderWalk RecordFolder::eachFile(const std::string& rel, const EachFile& each) const {
  FolderWalk out;
  EntryState state = EntryState::Missing;
  const int top = openFolder(rel, state);
  if (top < 0) {
    out.missing = state == EntryState::Missing;
    if (state == EntryState::Refused) out.refused = 1;
    if (out.missing) out.lost = lostBelow(rel, false, [](const std::string&) { return false; }).size();
    return out;
  }
  // The folder stays open past its walk, for the look for the files the list names there.
  const int dirFd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  walk(top, false, each, out.refused);
  // There as a walk takes a file: a regular file of one name, by a name the record may hold.
  out.lost = lostBelow(rel, false, [&](const std::string& inner) {
               struct stat st {};
               return dirFd >= 0 && backupnames::safeComponent(inner) &&
                      ::fstatat(dirFd, inner.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                      st.st_nlink == 1;
             }).size();
  if (dirFd >= 0) ::close(dirFd);
  return out;
}

// ----------------------------------------------------------------------------------- RecordDir

RecordDir::~RecordDir() {
  if (fd_ >= 0) ::close(fd_);
}

RecordDir::RecordDir(RecordDir&& other) noexcept { *this = std::move(other); }

RecordDir& RecordDir::operator=(RecordDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    record_ = other.record_;
    rel_ = std::move(other.rel_);
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, EntryState::Missing);
  }
  return *this;
}

RecordFile RecordDir::file(const std::string& name, RecordFolder::Read check) const {
  const std::string rel = rel_.empty() ? name : rel_ + "/" + name;
  if (fd_ < 0 || !record_ || !backupnames::safeComponent(name)) {
    RecordFile out;
    out.name_ = rel;
    out.state_ = fd_ < 0 ? state_ : EntryState::Refused;
    return out;
  }
  return record_->fileIn(fd_, rel, name, check);
}

// ---------------------------------------------------------------------------------- OpenedAhead

namespace {
std::atomic<int64_t> gProvingAheadNs{0};
std::atomic<int64_t> gTakersKeptNs{0};
int64_t nanosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

OpenedAhead::Figures OpenedAhead::figures() {
  return {std::chrono::nanoseconds(gProvingAheadNs.load()), std::chrono::nanoseconds(gTakersKeptNs.load())};
}

OpenedAhead::OpenedAhead(size_t count, Open open, size_t ahead)
    : count_(count), open_(std::move(open)), ahead_(std::max<size_t>(ahead, 1)) {
  if (count_ > 0) thread_ = std::thread([this] { run(); });
}

OpenedAhead::~OpenedAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OpenedAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || opened_.size() < ahead_; });
    while (next_ < count_ && claimed_.count(next_)) ++next_;
    if (stop_ || next_ >= count_) return;
    const size_t index = next_++;
    opening_ = index;
    lock.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    auto file = open_(index);
    gProvingAheadNs += nanosSince(t0);
    lock.lock();
    opening_.reset();
    opened_.emplace(index, std::move(file));
    changed_.notify_all();
  }
}

std::optional<RecordFile> OpenedAhead::take(size_t index) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mutex_);
    if (opening_ == index) {
      changed_.wait(lock, [&] { return opening_ != index; });
      gTakersKeptNs += nanosSince(t0);
    }
    const auto found = opened_.find(index);
    if (found != opened_.end()) {
      auto file = std::move(found->second);
      opened_.erase(found);
      changed_.notify_all();
      return file;
    }
    // Not reached yet (or taken before): the caller opens it, and the thread passes it by.
    claimed_.insert(index);
  }
  auto file = open_(index);
  gTakersKeptNs += nanosSince(t0);
  return file;
}

}  // namespace recordfiles
