#pragma once
// Memory for the catalogue's large blocks (a list's records, a type's id index). A block of a
// few megabytes or more is aligned to and advised for huge pages, so that the kernel maps it a
// few megabytes at a time rather than page by page; smaller blocks are plain allocations.

#include <cstddef>
#include <memory_resource>

namespace mediamemory {

// At least `bytes`, aligned to `align` (a power of two); throws std::bad_alloc. Freed with
// release().
void* allocate(std::size_t bytes, std::size_t align);
void release(void* block);

// The same as an upstream for the standard memory resources.
class LargeBlocks : public std::pmr::memory_resource {
 public:
  static LargeBlocks* shared();

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override { return mediamemory::allocate(bytes, align); }
  void do_deallocate(void* block, std::size_t, std::size_t) override { mediamemory::release(block); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace mediamemory
