#include "sim/service/FolderListing.h"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/text.h"
#include "sim/service/WriteAccess.h"

namespace sim::service {

namespace {

using google::protobuf::io::CodedOutputStream;
using Wire = google::protobuf::internal::WireFormatLite;

// Entries per claim of a status worker: large enough that the shared counter is rarely
// touched, small enough that the workers finish together.
constexpr size_t kClaim = 512;
// Below this many entries the statuses are read on the calling thread alone.
constexpr size_t kSpreadFrom = 4096;
constexpr unsigned kMaxWorkers = 4;

// FileInfo's fields as the answer fills them (field numbers of the message).
enum : int { kName = 2, kDirectory = 3, kHidden = 4, kWrite = 5, kModified = 6, kSize = 7, kPath = 9 };
constexpr int kFileInfos = 2;  // FileInfoReponse.file_infos

FolderListing::Status statusOf(int dirFd, const WriteAccess& access, const char* name) {
  struct statx st {};
  FolderListing::Status s{};
  const bool ok = ::statx(dirFd, name, 0, WriteAccess::kMask | STATX_MTIME | STATX_SIZE, &st) == 0;
  s.directory = ok && S_ISDIR(st.stx_mode);
  s.writable = access.writable(name, ok ? &st : nullptr);
  s.modifiedMs = ok ? static_cast<int64_t>(st.stx_mtime.tv_sec) * 1000 + st.stx_mtime.tv_nsec / 1000000 : 0;
  s.size = ok && S_ISREG(st.stx_mode) ? static_cast<int64_t>(st.stx_size) : 0;
  return s;
}

// "folder/": what an entry's name is appended to for its full path.
std::string childPrefix(const std::string& phonePath) {
  std::string base = phonePath;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? base : base + "/";
}

bool leadsOutside(DIR* dir, const dirent* e, const PhoneContext& phone, const std::string& prefix) {
  bool link = e->d_type == DT_LNK;
  if (e->d_type == DT_UNKNOWN) {
    struct stat st {};
    link = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }
  // Only a link can lead outside the storage; plain entries of a resolved folder stay inside.
  return link && !phone.resolve(prefix + e->d_name);
}

bool isDotEntry(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Entry indexes in name order (strcmp's byte order): sorted on each name's leading bytes, with
// the whole names compared only where those are equal.
std::vector<uint32_t> nameOrder(const char* names, const std::vector<uint32_t>& offsets) {
  struct Key {
    uint64_t lead;
    uint32_t index;
  };
  std::vector<Key> keys(offsets.size());
  for (uint32_t i = 0; i < offsets.size(); ++i) keys[i] = {platform::leadingBytesKey(names + offsets[i]), i};
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    return std::strcmp(names + offsets[a.index], names + offsets[b.index]) < 0;
  });
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  return order;
}

}  // namespace

std::vector<std::string> entryNames(DIR* dir, const PhoneContext& phone, const std::string& phonePath) {
  const std::string prefix = childPrefix(phonePath);
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir)) {
    if (!isDotEntry(e->d_name) && !leadsOutside(dir, e, phone, prefix)) out.emplace_back(e->d_name);
  }
  return out;
}

FolderListing FolderListing::read(const PhoneContext& phone, const std::filesystem::path& host,
                                  const std::string& phonePath) {
  FolderListing l;
  l.prefix_ = childPrefix(phonePath);
  const std::unique_ptr<DIR, int (*)(DIR*)> held(::opendir(host.c_str()), &::closedir);
  if (!held) return l;
  DIR* dir = held.get();
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (isDotEntry(e->d_name) || leadsOutside(dir, e, phone, l.prefix_)) continue;
    l.offsets_.push_back(static_cast<uint32_t>(l.names_.size()));
    l.names_.append(e->d_name, std::strlen(e->d_name) + 1);
  }
  const size_t n = l.offsets_.size();
  const WriteAccess access(fd);
  const char* names = l.names_.data();

  // The statuses are claimed in runs by a few workers while this thread puts the names in
  // order, then joins in for what is left.
  l.status_.resize(n);
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t begin = next.fetch_add(kClaim); begin < n; begin = next.fetch_add(kClaim)) {
      const size_t end = std::min(n, begin + kClaim);
      for (size_t i = begin; i < end; ++i) l.status_[i] = statusOf(fd, access, names + l.offsets_[i]);
    }
  };
  std::vector<std::thread> workers;
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joinAll{workers};  // also when the sort below throws
  if (n >= kSpreadFrom) {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned count = std::min(kMaxWorkers, cores - 1);
    workers.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) workers.emplace_back(drain);
    } catch (const std::system_error&) {
      // No more threads to be had: those started and this one do the work.
    }
  }
  l.order_ = nameOrder(names, l.offsets_);
  drain();
  for (auto& w : workers) w.join();

  for (uint32_t i = 0; i < n; ++i) {
    const size_t inner = l.entrySize(i);
    l.encodedSize_ += 1 + CodedOutputStream::VarintSize64(inner) + inner;
  }
  return l;
}

size_t FolderListing::nameLength(uint32_t i) const {
  const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : names_.size();
  return end - offsets_[i] - 1;  // each name is followed by its NUL
}

size_t FolderListing::entrySize(uint32_t i) const {
  const size_t name = nameLength(i);
  const Status& s = status_[i];
  return 1 + Wire::LengthDelimitedSize(name) + 3 * (1 + Wire::kBoolSize) + 1 + Wire::Int64Size(s.modifiedMs) + 1 +
         Wire::Int64Size(s.size) + 1 + Wire::LengthDelimitedSize(prefix_.size() + name);
}

uint8_t* FolderListing::encode(uint8_t* out) const {
  auto text = [](int field, const char* a, size_t an, const char* b, size_t bn, uint8_t* to) {
    to = Wire::WriteTagToArray(field, Wire::WIRETYPE_LENGTH_DELIMITED, to);
    to = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(an + bn), to);
    std::memcpy(to, a, an);
    if (bn) std::memcpy(to + an, b, bn);
    return to + an + bn;
  };
  for (const uint32_t i : order_) {
    const char* name = names_.data() + offsets_[i];
    const size_t length = nameLength(i);
    const Status& s = status_[i];
    out = Wire::WriteTagToArray(kFileInfos, Wire::WIRETYPE_LENGTH_DELIMITED, out);
    out = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(entrySize(i)), out);
    out = text(kName, name, length, nullptr, 0, out);
    out = Wire::WriteBoolToArray(kDirectory, s.directory, out);
    out = Wire::WriteBoolToArray(kHidden, name[0] == '.', out);
    out = Wire::WriteBoolToArray(kWrite, s.writable, out);
    out = Wire::WriteInt64ToArray(kModified, s.modifiedMs, out);
    out = Wire::WriteInt64ToArray(kSize, s.size, out);
    out = text(kPath, prefix_.data(), prefix_.size(), name, length, out);
  }
  return out;
}

void FolderListing::appendTo(google::protobuf::RepeatedPtrField<message::FileInfo>& out) const {
  out.Reserve(static_cast<int>(out.size() + order_.size()));
  for (const uint32_t i : order_) {
    const char* name = names_.data() + offsets_[i];
    const Status& s = status_[i];
    auto& info = *out.Add();
    info.set_file_name(name);
    info.set_directory(s.directory);
    info.set_hidden(name[0] == '.');
    info.set_write(s.writable);
    info.set_last_modifiled(s.modifiedMs);
    info.set_size(s.size);
    info.set_path(prefix_ + name);
  }
}

}  // namespace sim::service
