/*
 * Hands out zeroed blocks for secrets and wipes each before giving it back, with SecretBytes as
 * the owner built on that pair. Blocks normally are mappings of their own; while a test hook is
 * set, they come from the hook and are entered in a map, by which release tells the two kinds
 * apart. One mutex guards the hooks and the map, and the live count is atomic. Release needs the
 * size asked for at allocation, since the wipe and the unmapped length follow from it.
 */
#include "platform/secret_bytes.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace platform {

namespace {

std::atomic<size_t> gAlive{0};

// The tests' source of blocks, and the release of each block it gave.
struct TestMemory {
  std::mutex mutex;
  std::function<void*(size_t)> allocate;
  std::shared_ptr<std::function<void(void*, size_t)>> release;
  std::map<void*, std::shared_ptr<std::function<void(void*, size_t)>>> given;
};

TestMemory& testMemory() {
  static auto* memory = new TestMemory();  // outlives every holder, static ones included
  return *memory;
}

// Rounds up to whole pages: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192.
size_t pagesFor(size_t n) {
  static const size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return (n + page - 1) / page * page;
}

}  // namespace

void* allocateSecret(size_t n) {
  if (n == 0) n = 1;
  {
    TestMemory& t = testMemory();
    std::lock_guard lock(t.mutex);
    if (t.allocate) {
      void* p = t.allocate(n);
      if (!p) throw std::bad_alloc();
      std::memset(p, 0, n);
      // Shares the release function in force now, so replacing the hooks later does not change
      // where this block goes.
      t.given.emplace(p, t.release);
      ++gAlive;
      return p;
    }
  }
  const size_t length = pagesFor(n);
  // Anonymous mappings start zero-filled, so this path needs no memset.
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Left out of core dumps; a kernel without the advice still gives working memory.
  (void)::madvise(p, length, MADV_DONTDUMP);
  ++gAlive;
  return p;
}

void releaseSecret(void* p, size_t n) noexcept {
  if (!p) return;
  if (n == 0) n = 1;
  // Unlike a plain memset, this wipe is not optimized away as a write nobody reads.
  OPENSSL_cleanse(p, n);
  --gAlive;
  std::shared_ptr<std::function<void(void*, size_t)>> release;
  bool fromTest = false;
  {
    TestMemory& t = testMemory();
    std::lock_guard lock(t.mutex);
    if (auto it = t.given.find(p); it != t.given.end()) {
      release = std::move(it->second);
      t.given.erase(it);
      fromTest = true;
    }
  }
  if (fromTest) {
    // Called after the lock is dropped, so a hook that itself allocates or releases a secret does
    // not deadlock.
    if (release && *release) (*release)(p, n);
    return;
  }
  ::munmap(p, pagesFor(n));
}

size_t secretBlocksAlive() noexcept { return gAlive.load(); }

void setSecretMemoryForTesting(std::function<void*(size_t)> allocate, std::function<void(void*, size_t)> release) {
  TestMemory& t = testMemory();
  std::lock_guard lock(t.mutex);
  t.allocate = std::move(allocate);
  t.release = std::make_shared<std::function<void(void*, size_t)>>(std::move(release));
}

// ---------------------------------------------------------------------------------------

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  data_ = static_cast<uint8_t*>(allocateSecret(bytes.size()));
  size_ = bytes.size();
  std::memcpy(data_, bytes.data(), size_);
}

SecretBytes SecretBytes::zeroed(size_t n) {
  SecretBytes out;
  if (n == 0) return out;
  out.data_ = static_cast<uint8_t*>(allocateSecret(n));
  out.size_ = n;
  return out;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // The copy is complete before the move wipes the old bytes, so a failed allocation leaves this
  // holder unchanged.
  if (this != &other) *this = SecretBytes(other);
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this check, a self-move would wipe the very bytes it should keep.
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  releaseSecret(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || CRYPTO_memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace platform
