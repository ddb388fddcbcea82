#pragma once
// Moving through a gathered read or write: after a call moved `done` bytes, the pieces already
// filled (or sent) are skipped and the first one left is cut at the point reached.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Advances `pieces`/`count` past `done` bytes; true while some piece still has room.
template <class Count>
inline bool advanceIovecs(iovec*& pieces, Count& count, size_t done) {
  while (count > 0 && done >= pieces->iov_len) {
    done -= pieces->iov_len;
    ++pieces;
    --count;
  }
  if (count > 0) {
    pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + done;
    pieces->iov_len -= done;
  }
  return count > 0;
}

}  // namespace platform
