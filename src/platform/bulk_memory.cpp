#include "platform/bulk_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace platform {

namespace {
constexpr size_t kHugePage = 2u << 20;
}

BulkMemory::BulkMemory(size_t bytes) {
  if (bytes == 0) return;
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  m_data = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded));
  if (!m_data) return;
  m_size = bytes;
  ::madvise(m_data, rounded, MADV_HUGEPAGE);  // advice only: ignored where unsupported
}

BulkMemory::~BulkMemory() { std::free(m_data); }

}  // namespace platform
