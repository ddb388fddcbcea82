/*
 * Decodes the fixed eight-byte head of a sync reply and tells a pull what to do with it, using
 * nothing but the bytes passed in.
 */
#include "devicelink/VLSyncReply.h"

#include <cstring>

VLSyncReplyHeader VLParseSyncReplyHeader(const uint8_t* bytes, size_t size) {
  VLSyncReplyHeader h;
  if (!bytes || size < kVLSyncHeaderBytes) return h;
  static constexpr struct {
    char name[5];
    VLSyncReplyId id;
  } kIds[] = {{"DATA", VLSyncReplyId::Data}, {"DONE", VLSyncReplyId::Done}, {"FAIL", VLSyncReplyId::Fail},
              {"OKAY", VLSyncReplyId::Okay}, {"STAT", VLSyncReplyId::Stat}, {"DENT", VLSyncReplyId::Dent}};
  for (const auto& k : kIds) {
    if (std::memcmp(bytes, k.name, 4) == 0) h.id = k.id;
  }
  if (h.id == VLSyncReplyId::Unknown) return h;
  // The first byte is the lowest, so bytes 00 00 01 00 give 65536. The casts keep the shift by 24
  // unsigned.
  h.value = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
            static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
  return h;
}

VLSyncPullStep VLSyncPullStepFor(const VLSyncReplyHeader& header) {
  switch (header.id) {
    case VLSyncReplyId::Data:
      // The limit is inclusive: 65536 is still Data, 65537 is Bad.
      return header.value <= kVLMaxSyncPacket ? VLSyncPullStep::Data : VLSyncPullStep::Bad;
    case VLSyncReplyId::Done:
      return VLSyncPullStep::Done;
    case VLSyncReplyId::Fail:
      return VLSyncPullStep::Refused;
    default:
      return VLSyncPullStep::Bad;
  }
}
