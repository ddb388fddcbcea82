// libFuzzer target: the replies on a bridge sync connection as a pull reads them: packet
// headers (DATA, DONE, FAIL and any other id), each DATA packet's bytes, until the pull ends.
//
// Input: the bytes the phone sends after the pull's RECV request.
#include <cstdint>
#include <cstdlib>

#include "devicelink/VLSyncReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  uint64_t fileBytes = 0;
  for (;;) {
    const size_t left = size - at;
    const VLSyncReplyHeader h = VLParseSyncReplyHeader(data + at, left);
    if (left < kVLSyncHeaderBytes) {
      if (h.id != VLSyncReplyId::Unknown || h.value != 0) std::abort();  // a short read is no header
      break;
    }
    // Only the eight header bytes count.
    const VLSyncReplyHeader alone = VLParseSyncReplyHeader(data + at, kVLSyncHeaderBytes);
    if (alone.id != h.id || alone.value != h.value) std::abort();
    if (h.id == VLSyncReplyId::Unknown && h.value != 0) std::abort();
    at += kVLSyncHeaderBytes;
    const VLSyncPullStep step = VLSyncPullStepFor(h);
    if (step != VLSyncPullStep::Data) {
      if (step == VLSyncPullStep::Done && h.id != VLSyncReplyId::Done) std::abort();
      if (step == VLSyncPullStep::Refused && h.id != VLSyncReplyId::Fail) std::abort();
      break;
    }
    if (h.value > kVLMaxSyncPacket) std::abort();  // a packet the pull would take into its buffer
    if (h.value > size - at) break;                // the phone stopped mid-packet
    at += h.value;
    fileBytes += h.value;
  }
  if (fileBytes > size) std::abort();
  return 0;
}
