/*
 * Large blocks come from posix_memalign and, from 2 MiB up, are aligned to and advised for huge
 * pages. allocateBulk does the allocating: BulkResource turns its null into std::bad_alloc, while
 * BulkMemory keeps the null with a size of 0 for its owner to test. Blocks go back through
 * releaseBulk, which is plain free.
 */
#include "platform/bulk_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void configureAllocator() noexcept {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TOP_PAD, 32 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void* allocateBulk(size_t bytes, size_t align) noexcept {
  const bool huge = bytes >= kHugePage;
  // A huge block takes whole huge pages, so the advice covers only memory of its own.
  const size_t size = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : std::max<size_t>(bytes, 1);
  // A request for 5 MiB becomes 6 MiB aligned to 2 MiB.
  const size_t alignment = std::max({align, sizeof(void*), huge ? kHugePage : size_t{0}});
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) return nullptr;
  if (huge) ::madvise(block, size, MADV_HUGEPAGE);  // advice only: ignored where unsupported
  return block;
}

void releaseBulk(void* block) noexcept { std::free(block); }

void adviseHugePages(void* data, size_t bytes) noexcept {
  if (bytes < 2 * kHugePage) return;  // no whole huge page is sure to lie inside
  // The start rounds up and the end down: 4 MiB at address 3 MiB spans 3 to 7 MiB, so just 4 to 6
  // MiB is advised.
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

BulkResource* BulkResource::shared() {
  static BulkResource* resource = new BulkResource();
  return resource;
}

void* BulkResource::do_allocate(size_t bytes, size_t align) {
  void* block = allocateBulk(bytes, align);
  if (!block) throw std::bad_alloc();
  return block;
}

BulkMemory::BulkMemory(size_t bytes) {
  if (bytes == 0) return;
  m_data = static_cast<uint8_t*>(allocateBulk(bytes, kHugePage));
  if (m_data) m_size = bytes;
}

BulkMemory::~BulkMemory() { releaseBulk(m_data); }

}  // namespace platform
