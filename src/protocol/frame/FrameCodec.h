#pragma once
// The PB frame of the phone service protocol in both directions, and the frame splitter.
//
// Computer -> phone (big-endian): msgID(4) seqID(4) flag(1) msglength(4, bytes that follow)
//   checkKey(64 upper-hex) [iv(16) when flag & 1] payload. Header 77, or 93 with the IV.
// Phone -> computer (big-endian): msgID(4, 1..1000) seqID(4) flag(1) msglength(4, PLAIN length)
//   [iv(16) when flag & 1] payload; an encrypted payload is msglength + 16 - msglength % 16 bytes.
//   Header 13, or 29 with the IV. No check value.
//
// Both ends use this codec: the computer encodes the first form and splits/decodes the second;
// the simulated phone service does the opposite.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/security/ProBufMsg.h"

namespace frame {

inline constexpr size_t kComputerHeader = 77;
inline constexpr size_t kComputerHeaderIv = 93;
inline constexpr size_t kPhoneHeader = 13;
inline constexpr size_t kPhoneHeaderIv = 29;
inline constexpr int32_t kMinMsgId = 1;
inline constexpr int32_t kMaxMsgId = 1000;
// Largest payload either end accepts in one frame on a request or event socket: what one of
// those sockets may hold of an unfinished frame. Request answers and reports are far smaller
// (a folder answer of 100,000 entries is about 10-25 MiB); file data travels on stream sockets,
// whose splitter takes only the small stream response. A longer frame closes the channel.
inline constexpr uint64_t kDefaultMaxPayload = 64ull * 1024 * 1024;
// Largest stream response a stream socket accepts before its raw file data.
inline constexpr uint64_t kMaxStreamResponsePayload = 1024 * 1024;

// NO for the plain ids 1, 2, 13, 21, 71 and 73; YES for every other id.
bool isEncryptWithProtobufMessageId(int32_t msgID);

// A fresh record for an outgoing computer frame: flag 2 (+1 when the id is encrypted),
// time-out 1000, pdata = the serialised message.
ProBufMsg makeComputerMessage(int32_t msgID, const uint8_t* data, size_t len);

// Serialises a computer frame whose check value (and encryption) is done.
std::vector<uint8_t> encodeComputerFrame(const ProBufMsg& msg);
// Serialises a phone frame. For an encrypted frame pdata holds the ciphertext and plainLength the
// plain length (SecAuth::encryptPhonePayload prepares that); a plain frame carries pdata as is.
std::vector<uint8_t> encodePhoneFrame(const ProBufMsg& msg);
// Writes a phone frame's header into out (kPhoneHeader bytes, or kPhoneHeaderIv with the IV when
// flag & 1) and returns its length; the payload follows it. plainLength is the payload's plain
// length. For senders that build the payload in place behind the header.
size_t encodePhoneHeader(int32_t msgID, int32_t seqID, uint8_t flag, uint32_t plainLength, const uint8_t* iv,
                         uint8_t* out);

enum class Direction {
  PhoneToComputer,  // what the computer reads
  ComputerToPhone,  // what the phone service reads
};

enum class SplitStatus {
  NeedMore,  // no whole frame yet
  Frame,     // one frame was taken from the front
  Bad,       // the front can never begin a frame: the channel must be closed
};

// Reassembles frames from a byte stream: bytes are always appended to one buffer and frames
// are parsed from its start. A length beyond the cap, a negative length or an id out of range
// is Bad. Lengths use 64-bit arithmetic.
class FrameSplitter {
 public:
  // Room for frames up to this size is kept between frames and reused (a request socket, whose
  // large answers come one after another).
  static constexpr size_t kRetainedBytes = 16u << 20;
  // A channel whose large frames are rare (the event channel: one report naming every file of a
  // backup among thousands of small ones) keeps no more than this once a frame is taken whole.
  static constexpr size_t kSmallRetainedBytes = 64u << 10;
  explicit FrameSplitter(Direction dir, uint64_t maxPayload = kDefaultMaxPayload,
                         size_t retainedBytes = kRetainedBytes);
  // The room the buffer holds now, for checks.
  size_t capacity() const { return m_buf.capacity(); }

  void append(const uint8_t* data, size_t len);
  // Takes over a chunk as the buffer when nothing is buffered (no copy); appends otherwise.
  void append(std::vector<uint8_t>&& chunk);
  // Takes the next whole frame (its bytes) from the front.
  SplitStatus next(std::vector<uint8_t>& frameBytes);
  // The same without a copy: the frame's bytes stay in the splitter and remain valid until the
  // next append or clear.
  SplitStatus next(const uint8_t*& frame, size_t& length);
  // Moves whatever is buffered out (bytes that follow a frame and are not framed, e.g. stream data).
  std::vector<uint8_t> takeRest();
  size_t buffered() const { return m_buf.size() - m_pos; }
  void clear();

  // Looks at the front of data alone: whole-frame length, 0 when more bytes are needed, or
  // SIZE_MAX when the front is bad.
  static size_t frameLength(Direction dir, const uint8_t* data, size_t len, uint64_t maxPayload);
  // The whole length the front frame announces (header included), whether or not it is all
  // there; 0 when the header is not complete, SIZE_MAX when the front is bad.
  static size_t announcedLength(Direction dir, const uint8_t* data, size_t len, uint64_t maxPayload);

 private:
  Direction m_dir;
  uint64_t m_maxPayload;
  size_t m_retainedBytes;
  void reserveForFront();

  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;
};

// Builds the record of one whole phone frame (computer side): header fields, IV, plainLength and
// the padded msglength for an encrypted frame; pdata = the payload as received.
bool decodePhoneFrame(const uint8_t* data, size_t len, ProBufMsg& out);
// Builds the record of one whole computer frame (phone side): header fields, checkKey, IV and
// pdata as received (ciphertext when encrypted).
bool decodeComputerFrame(const uint8_t* data, size_t len, ProBufMsg& out);

}  // namespace frame
