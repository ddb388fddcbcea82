/*
 * Builds a phone frame in one block and sends it: the header first, then the payload written by a
 * callback, then, if asked, AES-CBC over the payload in place. The protobuf and string senders
 * merely supply such a callback to sendPhonePayload. A failure before the send returns false with
 * nothing on the socket, although the session's sequence number may already be used up.
 */
#include "sim/service/PhoneFrames.h"

#include <google/protobuf/message_lite.h>

#include <cstring>
#include <limits>
#include <memory>

#include "platform/bulk_memory.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/security/SecPrimitives.h"
#include "sim/service/ServiceInternal.h"

namespace sim::service {

namespace {

struct Release {
  void operator()(uint8_t* p) const noexcept { platform::releaseBulk(p); }
};
using Block = std::unique_ptr<uint8_t, Release>;

Block block(size_t bytes) { return Block(static_cast<uint8_t*>(platform::allocateBulk(bytes, 16))); }

}  // namespace

bool sendPhonePayload(Conn& conn, Session* session, int32_t msgID, size_t size,
                      const std::function<bool(uint8_t*)>& fill, bool encrypt) {
  // The header carries the plain length in 32 bits; the cipher works in int lengths.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()) - 32) return false;
  if (encrypt && !session) return false;
  // fetch_add returns the old value, so a counter at 4 gives this frame number 5, and two threads
  // cannot draw the same number.
  const int32_t seq = session ? session->phoneSeq.fetch_add(1) + 1 : 0;
  const auto plainLength = static_cast<uint32_t>(size);
  if (!encrypt) {
    Block frame = block(frame::kPhoneHeader + size);
    if (!frame) return false;
    const size_t header = frame::encodePhoneHeader(msgID, seq, 0, plainLength, nullptr, frame.get());
    if (!fill(frame.get() + header)) return false;
    return conn.send(frame.get(), header + size);
  }
  // The payload is written behind the header and encrypted where it lies (padding included).
  Block frame = block(frame::kPhoneHeaderIv + size + 16);
  if (!frame) return false;
  uint8_t iv[16];
  if (!secprim::rand_bytes(iv, 16)) return false;
  const size_t header = frame::encodePhoneHeader(msgID, seq, 1, plainLength, iv, frame.get());
  uint8_t* payload = frame.get() + header;
  if (!fill(payload)) return false;
  int cipherLength = 0;
  // The padding adds 1 to 16 bytes, so 32 plain bytes become 48. That is what the extra 16 bytes
  // of the block are for, and why the send uses cipherLength while the header states the plain
  // length.
  if (secprim::aes_cbc_pkcs7(payload, static_cast<int>(size), payload, &cipherLength, session->auth->m_aes_key, iv,
                             32, true) != 0)
    return false;
  return conn.send(frame.get(), header + static_cast<size_t>(cipherLength));
}

bool sendPhoneFrame(Conn& conn, Session* session, int32_t msgID, const google::protobuf::MessageLite& msg,
                    bool encrypt) {
  // ByteSizeLong also caches the sizes that the serializer in the callback relies on, so msg must
  // not change in between.
  return sendPhonePayload(
      conn, session, msgID, msg.ByteSizeLong(),
      [&](uint8_t* out) {
        msg.SerializeWithCachedSizesToArray(out);
        return true;
      },
      encrypt);
}

bool sendPhoneBytes(Conn& conn, Session* session, int32_t msgID, const std::string& bytes, bool encrypt) {
  return sendPhonePayload(
      conn, session, msgID, bytes.size(),
      [&](uint8_t* out) {
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        return true;
      },
      encrypt);
}

}  // namespace sim::service
