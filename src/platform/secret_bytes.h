#pragma once
// Memory for secrets (a password, the keys derived from it, session keys) and the one holder
// of them. Each block is a mapping of whole pages of its own, marked so that a core dump leaves
// it out, and its bytes are wiped (OPENSSL_cleanse) before it is given back. A holder wipes on
// destruction and on clear(); a move hands the block itself over, so the holder moved from keeps
// no copy, and a holder assigned to wipes what it held before.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace platform {

// A zeroed block of at least n bytes (n > 0), page aligned; throws std::bad_alloc when the
// system has no memory for it.
void* allocateSecret(size_t n);
// Wipes the n bytes at p and gives the block back (p null: nothing).
void releaseSecret(void* p, size_t n) noexcept;
// Blocks allocated and not yet released.
size_t secretBlocksAlive() noexcept;

// Tests only: blocks come from `allocate` (n bytes, suitably aligned) from now on, and each
// goes back to `release` once it is wiped, even after the hooks were replaced. Empty functions
// restore the system's pages for blocks allocated from then on.
void setSecretMemoryForTesting(std::function<void*(size_t)> allocate, std::function<void(void*, size_t)> release);

// Secret bytes in a block of their own. Copies are independent holders (each its own block).
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::span<const uint8_t> bytes);
  explicit SecretBytes(std::string_view text)
      : SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {}
  // n zero bytes.
  static SecretBytes zeroed(size_t n);

  SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  // Wipes the bytes and gives their block back; the holder is then empty.
  void clear() noexcept;

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // A range of bytes: a holder passes as a ByteView (std::span<const uint8_t>) where one is taken.
  uint8_t* begin() noexcept { return data_; }
  uint8_t* end() noexcept { return data_ + size_; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }
  std::span<const uint8_t> view() const noexcept { return {data_, size_}; }
  // The bytes as text (a password is its UTF-8 bytes).
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Equal bytes, compared in a time that does not depend on where they differ.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// An allocator over secret blocks, for an object that keeps secrets among other fields
// (std::allocate_shared<T>(SecretAllocator<T>())).
template <class T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() noexcept = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(allocateSecret(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { releaseSecret(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SecretAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace platform
