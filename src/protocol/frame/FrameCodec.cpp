/*
 * Builds and reads the frames of both directions and cuts a byte stream into them. Numbers are
 * big-endian: id, sequence, a flag byte and a length, followed by a 64-byte check key in computer
 * frames and a 16-byte iv in encrypted ones. The length of an encrypted phone frame is that of the
 * plain text, whereas a computer frame gives the bytes on the wire. Encryption itself happens
 * outside: payloads are copied as they are. The splitter takes frames by moving a read position,
 * and later appends drop the taken bytes.
 */
#include "protocol/frame/FrameCodec.h"

#include <cstring>
#include <limits>

#include "platform/bulk_memory.h"

namespace frame {

namespace {
void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t getBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// Marks a header that cannot be valid; 0 already means that more bytes are needed. Test for it
// before using a result as a length.
constexpr size_t kBad = std::numeric_limits<size_t>::max();
}  // namespace

bool isEncryptWithProtobufMessageId(int32_t msgID) {
  switch (msgID) {
    case 1:
    case 2:
    case 13:
    case 21:
    case 71:
    case 73:
      return false;
    default:
      return true;
  }
}

ProBufMsg makeComputerMessage(int32_t msgID, const uint8_t* data, size_t len) {
  ProBufMsg m;
  m.msgID = msgID;
  // Bit 2 is required of computer frames by announcedLength, and bit 1 means encrypted: id 202
  // gets 3, id 21 gets 2.
  m.flag = 2;
  if (isEncryptWithProtobufMessageId(msgID)) m.flag |= 1;
  m.timeout = 1000;
  m.msglength = static_cast<uint32_t>(len);
  if (len) m.pdata.assign(data, data + len);
  return m;
}

std::vector<uint8_t> encodeComputerFrame(const ProBufMsg& msg) {
  const bool enc = msg.flag & 1;
  const size_t header = enc ? kComputerHeaderIv : kComputerHeader;
  // The smaller value keeps the copy inside pdata: with msglength 32 and 20 bytes present, 20 are
  // announced and sent.
  const size_t payload = std::min<size_t>(msg.msglength, msg.pdata.size());
  std::vector<uint8_t> out(header + payload);
  putBE32(out.data(), static_cast<uint32_t>(msg.msgID));
  putBE32(out.data() + 4, static_cast<uint32_t>(msg.seqID));
  out[8] = msg.flag;
  putBE32(out.data() + 9, static_cast<uint32_t>(payload));
  std::memcpy(out.data() + 13, msg.checkKey, 64);
  if (enc) std::memcpy(out.data() + 77, msg.iv, 16);
  if (payload) std::memcpy(out.data() + header, msg.pdata.data(), payload);
  return out;
}

// out needs room for the longer header when bit 1 is set; iv is read only then.
size_t encodePhoneHeader(int32_t msgID, int32_t seqID, uint8_t flag, uint32_t plainLength, const uint8_t* iv,
                         uint8_t* out) {
  putBE32(out, static_cast<uint32_t>(msgID));
  putBE32(out + 4, static_cast<uint32_t>(seqID));
  out[8] = flag;
  putBE32(out + 9, plainLength);
  if (!(flag & 1)) return kPhoneHeader;
  std::memcpy(out + 13, iv, 16);
  return kPhoneHeaderIv;
}

std::vector<uint8_t> encodePhoneFrame(const ProBufMsg& msg) {
  const bool enc = msg.flag & 1;
  const size_t payload = msg.pdata.size();
  std::vector<uint8_t> out((enc ? kPhoneHeaderIv : kPhoneHeader) + payload);
  // For an encrypted message pdata must already hold the padded ciphertext, since the receiver
  // derives its size from plainLength.
  const size_t header = encodePhoneHeader(msg.msgID, msg.seqID, msg.flag,
                                          enc ? msg.plainLength : static_cast<uint32_t>(payload), msg.iv, out.data());
  if (payload) std::memcpy(out.data() + header, msg.pdata.data(), payload);
  return out;
}

size_t FrameSplitter::frameLength(Direction dir, const uint8_t* data, size_t len, uint64_t maxPayload) {
  const size_t total = announcedLength(dir, data, len, maxPayload);
  if (total == 0 || total == kBad) return total;
  return len < total ? 0 : total;
}

size_t FrameSplitter::announcedLength(Direction dir, const uint8_t* data, size_t len, uint64_t maxPayload) {
  if (len < 4) return 0;
  const auto id = static_cast<int32_t>(getBE32(data));
  // Checked as soon as four bytes are in, so a wrong stream is refused without waiting for a whole
  // header.
  if (id < kMinMsgId || id > kMaxMsgId) return kBad;
  if (len < kPhoneHeader) return 0;
  const uint8_t flag = data[8];
  const auto rawLen = static_cast<int32_t>(getBE32(data + 9));
  // Read as signed, a length with the top bit set is negative and refused. The limit is applied
  // before any room is reserved for the frame.
  if (rawLen < 0 || static_cast<uint64_t>(rawLen) > maxPayload) return kBad;
  const bool enc = flag & 1;
  uint64_t header = 0;
  uint64_t payload = static_cast<uint64_t>(rawLen);
  if (dir == Direction::PhoneToComputer) {
    header = enc ? kPhoneHeaderIv : kPhoneHeader;
    // Padding adds 1 to 16 bytes, a full block when the length already fits: 20 gives 32, 32 gives
    // 48, 0 gives 16.
    if (enc) payload = payload + 16 - (payload % 16);
  } else {
    if (!(flag & 2)) return kBad;
    header = enc ? kComputerHeaderIv : kComputerHeader;
    if (enc && (payload == 0 || payload % 16 != 0)) return kBad;
  }
  return static_cast<size_t>(header + payload);
}

FrameSplitter::FrameSplitter(Direction dir, uint64_t maxPayload, size_t retainedBytes)
    : m_dir(dir), m_maxPayload(maxPayload), m_retainedBytes(retainedBytes) {}

void FrameSplitter::append(const uint8_t* data, size_t len) {
  if (!len) return;
  if (m_pos > 0 && m_pos == m_buf.size()) {
    m_buf.clear();
    m_pos = 0;
    if (m_buf.capacity() > m_retainedBytes) m_buf = std::vector<uint8_t>();
  } else if (m_pos > (1u << 20) && m_pos > m_buf.size() / 2) {
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
    m_pos = 0;
  }
  m_buf.insert(m_buf.end(), data, data + len);
  reserveForFront();
}

void FrameSplitter::reserveForFront() {
  // Once a frame's header is in, its whole length is known: make room for it at once rather
  // than growing the buffer step by step as a large answer arrives.
  const size_t total = announcedLength(m_dir, m_buf.data() + m_pos, m_buf.size() - m_pos, m_maxPayload);
  if (total != 0 && total != kBad && m_pos + total > m_buf.capacity()) platform::reserveLarge(m_buf, m_pos + total);
}

void FrameSplitter::append(std::vector<uint8_t>&& chunk) {
  if (m_pos == m_buf.size()) {
    // Nothing buffered. Room kept from an earlier large frame is reused (a large answer
    // otherwise faults in fresh pages every time) unless it is beyond what is worth keeping;
    // a chunk at least as large is taken over as it is.
    if (m_buf.capacity() > m_retainedBytes) m_buf = std::vector<uint8_t>();
    // After the reset above the capacity is 0, so the chunk is taken over whatever its size, and
    // m_pos restarts with it.
    if (chunk.capacity() >= m_buf.capacity()) {
      m_buf.swap(chunk);
      m_pos = 0;
      reserveForFront();
      return;
    }
  }
  append(chunk.data(), chunk.size());
}

// The pointer leads into the buffer and is void after the next append or clear. Bad does not move
// the position, so it comes back until clear is called.
SplitStatus FrameSplitter::next(const uint8_t*& frame, size_t& length) {
  const size_t avail = m_buf.size() - m_pos;
  const size_t n = frameLength(m_dir, m_buf.data() + m_pos, avail, m_maxPayload);
  if (n == kBad) return SplitStatus::Bad;
  if (n == 0) return SplitStatus::NeedMore;
  frame = m_buf.data() + m_pos;
  length = n;
  // The bytes stay where they are until the next append, which drops what was taken.
  m_pos += n;
  return SplitStatus::Frame;
}

SplitStatus FrameSplitter::next(std::vector<uint8_t>& frameBytes) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  const SplitStatus st = next(p, n);
  if (st == SplitStatus::Frame) frameBytes.assign(p, p + n);
  return st;
}

std::vector<uint8_t> FrameSplitter::takeRest() {
  std::vector<uint8_t> rest(m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos), m_buf.end());
  clear();
  return rest;
}

void FrameSplitter::clear() {
  // Has to come before clear, after which the range is empty and nothing would be overwritten.
  std::fill(m_buf.begin(), m_buf.end(), 0);
  m_buf.clear();
  m_pos = 0;
}

// On false, out may already be partly filled. data must not point into out.pdata, whose room is
// reused.
bool decodePhoneFrame(const uint8_t* data, size_t len, ProBufMsg& out) {
  if (len < kPhoneHeader) return false;
  // The payload's room is kept: a caller that reuses its record copies into it.
  std::vector<uint8_t> room = std::move(out.pdata);
  out = ProBufMsg();
  room.clear();
  out.pdata = std::move(room);
  out.flag = data[8];
  const bool enc = out.flag & 1;
  const size_t header = enc ? kPhoneHeaderIv : kPhoneHeader;
  if (len < header) return false;
  out.msgID = static_cast<int32_t>(getBE32(data));
  out.seqID = static_cast<int32_t>(getBE32(data + 4));
  const uint32_t announced = getBE32(data + 9);
  uint64_t wire = announced;
  if (enc) {
    std::memcpy(out.iv, data + 13, 16);
    out.plainLength = announced;
    // Computed in 64 bits, as an announced length near the 32-bit limit would wrap to a small
    // number.
    wire = static_cast<uint64_t>(announced) + 16 - (announced % 16);
  }
  if (len - header < wire) return false;
  out.msglength = static_cast<uint32_t>(wire);
  platform::reserveLarge(out.pdata, static_cast<size_t>(wire));
  out.pdata.assign(data + header, data + header + wire);
  return true;
}

bool decodeComputerFrame(const uint8_t* data, size_t len, ProBufMsg& out) {
  if (len < kComputerHeader) return false;
  out = ProBufMsg();
  out.flag = data[8];
  const bool enc = out.flag & 1;
  const size_t header = enc ? kComputerHeaderIv : kComputerHeader;
  if (len < header) return false;
  out.msgID = static_cast<int32_t>(getBE32(data));
  out.seqID = static_cast<int32_t>(getBE32(data + 4));
  const uint32_t wire = getBE32(data + 9);
  std::memcpy(out.checkKey, data + 13, 64);
  if (enc) std::memcpy(out.iv, data + 77, 16);
  // Cannot underflow, since len was checked against header above. The length is already that on
  // the wire, so no padding is added as for phone frames.
  if (len - header < wire) return false;
  out.msglength = wire;
  out.pdata.assign(data + header, data + header + wire);
  return true;
}

}  // namespace frame
