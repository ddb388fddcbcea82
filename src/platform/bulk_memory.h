#pragma once
// Memory for large blocks (the batches of a pull, the photo catalogue's record blocks): a block
// of a huge page (2 MiB) or more is aligned to and advised for huge pages. Fresh memory is
// otherwise faulted in one 4 KiB page at a time, and on a virtual machine each such fault can
// cost more than the work done on the page; with huge pages a block comes in a few faults. Where
// the system offers no huge pages the block behaves as ordinary memory. Smaller blocks are plain
// allocations. Nothing is touched (or zero-filled) until used.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <stdexcept>

namespace platform {

// Sets the process's allocator up once at start, before any thread runs: one arena for every
// thread, grown in steps of 32 MiB, and freed memory up to 64 MiB (blocks under 32 MiB
// included) kept for reuse. A thread that reads a large answer otherwise grows an arena of its
// own one 4 KiB page at a time, a system call and a fresh page fault each; the app's few busy
// threads seldom allocate at the same moment, so one arena serves them without waiting.
void configureAllocator() noexcept;

// At least `bytes`, aligned to `align` (a power of two); null when the memory could not be had.
// Freed with releaseBulk().
void* allocateBulk(size_t bytes, size_t align) noexcept;
void releaseBulk(void* block) noexcept;

// Advises the whole huge pages inside a large buffer that is about to be filled (a vector just
// reserved for a large answer), so that its fresh memory comes in a few faults. Advice only:
// smaller buffers, and systems without huge pages, are left as they are.
void adviseHugePages(void* data, size_t bytes) noexcept;

// Reserves room for `count` elements in a vector about to be filled, advising a large new
// buffer for huge pages.
template <class Vector>
void reserveLarge(Vector& v, size_t count) {
  if (count <= v.capacity()) return;
  v.reserve(count);
  adviseHugePages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

// The same as an upstream for the standard memory resources (throws std::bad_alloc).
class BulkResource : public std::pmr::memory_resource {
 public:
  static BulkResource* shared();

 private:
  void* do_allocate(size_t bytes, size_t align) override;
  void do_deallocate(void* block, size_t, size_t) override { releaseBulk(block); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// One block owned for a transfer's run.
class BulkMemory {
 public:
  explicit BulkMemory(size_t bytes);
  ~BulkMemory();
  BulkMemory(const BulkMemory&) = delete;
  BulkMemory& operator=(const BulkMemory&) = delete;

  // Null when the memory could not be had.
  uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

// Room for up to `capacity` records of T in one bulk block; records are made in it one after
// another (add) and destroyed with it. A list of records hands out pointers that share the
// block's ownership (share): one allocation for the whole list instead of one per record.
template <class T>
class RecordBlock {
 public:
  explicit RecordBlock(size_t capacity) : m_capacity(capacity) {
    m_records = static_cast<T*>(allocateBulk(std::max<size_t>(capacity, 1) * sizeof(T), alignof(T)));
    if (!m_records) throw std::bad_alloc();
  }
  ~RecordBlock() {
    for (size_t i = m_size; i > 0; --i) m_records[i - 1].~T();
    releaseBulk(m_records);
  }
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;

  size_t size() const { return m_size; }
  size_t capacity() const { return m_capacity; }
  // Makes the next record (default-made); throws std::length_error when the block is full.
  T& add() {
    if (m_size == m_capacity) throw std::length_error("record block full");
    T* record = new (m_records + m_size) T();
    ++m_size;
    return *record;
  }

  // A pointer to record i that keeps the whole block alive.
  static std::shared_ptr<T> share(const std::shared_ptr<RecordBlock>& block, size_t i) {
    return std::shared_ptr<T>(block, &block->m_records[i]);
  }

 private:
  T* m_records = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

}  // namespace platform
