#pragma once
// The header of a reply on a bridge sync connection: a four-letter id and a little-endian
// 32-bit field (a length for DATA and FAIL, a time for DONE, the mode for STAT). Reading it is
// kept apart from the socket so that any eight bytes can be checked on their own.

#include <cstddef>
#include <cstdint>

enum class VLSyncReplyId { Data, Done, Fail, Okay, Stat, Dent, Unknown };

struct VLSyncReplyHeader {
  VLSyncReplyId id = VLSyncReplyId::Unknown;
  uint32_t value = 0;
};

inline constexpr size_t kVLSyncHeaderBytes = 8;
// The largest DATA packet the sync protocol carries.
inline constexpr uint32_t kVLMaxSyncPacket = 65536;
// The longest FAIL message read (a longer one is not read).
inline constexpr uint32_t kVLMaxSyncFailMessage = 65535;

// The header at the start of `bytes`; Unknown (value 0) when there are fewer than eight.
VLSyncReplyHeader VLParseSyncReplyHeader(const uint8_t* bytes, size_t size);

// What a pull does with a packet header read after its RECV request.
enum class VLSyncPullStep {
  Data,     // read `value` bytes of the file
  Done,     // the file is complete
  Refused,  // the phone refused: a message of `value` bytes follows
  Bad,      // any other id, or DATA longer than a packet can be: the pull fails
};
VLSyncPullStep VLSyncPullStepFor(const VLSyncReplyHeader& header);
