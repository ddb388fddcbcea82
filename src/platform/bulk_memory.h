#pragma once
// Room for bulk transfers (the batches of a pull): one piece of memory that the system may back
// with huge pages. Fresh memory is otherwise faulted in one 4 KiB page at a time, and on a
// virtual machine each such fault can cost more than the work done on the page; with huge pages
// a pull's working memory comes in a few faults. Where the system offers no huge pages the piece
// behaves as ordinary memory. Nothing is touched (or zero-filled) until used.

#include <cstddef>
#include <cstdint>

namespace platform {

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

}  // namespace platform
