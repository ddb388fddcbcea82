#pragma once
// An answer as the phone sends it on a request socket, recorded once: its payload enciphered
// under a session key of its own and framed. Fed to a request socket's receive path in reads of
// 64 KiB, it times the computer's side of an exchange (receiving, deciphering, parsing and what
// the caller's block makes of it) without the phone's side.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/frame/FrameCodec.h"
#include "protocol/request/ProtoBufManager.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/SecPrimitives.h"

namespace benchsupport {

struct RecordedAnswer {
  std::shared_ptr<SessionState> session;
  std::vector<uint8_t> wire;

  static RecordedAnswer of(int32_t msgId, const std::string& payload) {
    RecordedAnswer a;
    a.session = std::make_shared<SessionState>();
    a.session->ctx = std::make_shared<ProtoAuth>();
    SecAuth::sharedInstance().authReset(a.session->ctx.get());
    secprim::rand_bytes(a.session->ctx->m_aes_key, 32);
    ProBufMsg m;
    m.msgID = msgId;
    m.flag = 0;
    m.pdata.assign(payload.begin(), payload.end());
    SecAuth::encryptPhonePayload(a.session->ctx.get(), m);
    a.wire = frame::encodePhoneFrame(m);
    return a;
  }

  // The answer arriving on `manager` (a request socket of this answer's session), as the
  // socket's reads hand it over.
  void feed(ProtoBufManager& manager) const {
    constexpr size_t kRead = 65536;
    for (size_t off = 0; off < wire.size(); off += kRead) {
      const auto from = wire.begin() + static_cast<std::ptrdiff_t>(off);
      const auto to = from + static_cast<std::ptrdiff_t>(std::min(kRead, wire.size() - off));
      manager.parseReceivedData(std::vector<uint8_t>(from, to));
    }
  }
};

}  // namespace benchsupport
