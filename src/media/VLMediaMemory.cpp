#include "media/VLMediaMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace mediamemory {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocate(std::size_t bytes, std::size_t align) {
  const bool huge = bytes >= kHugePage;
  const std::size_t alignment = std::max({align, sizeof(void*), huge ? kHugePage : std::size_t{0}});
  void* block = nullptr;
  if (posix_memalign(&block, alignment, std::max<std::size_t>(bytes, 1)) != 0) throw std::bad_alloc();
  // Only a hint: without huge pages the block is mapped page by page as usual.
  if (huge) madvise(block, (bytes + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);
  return block;
}

void release(void* block) { std::free(block); }

LargeBlocks* LargeBlocks::shared() {
  static LargeBlocks* resource = new LargeBlocks();
  return resource;
}

}  // namespace mediamemory
