// libFuzzer target: the phone's frames on a request socket, fed to the socket's receive path
// (ProtoBufManager::parseReceivedData) as its reader hands them over: split, deciphered under
// the session key, parsed as the pending request's answer (through the request's answer
// decoder when it has one: the folder list's, with the file manager's record sink) or handled
// as a step of the session handshake (the verify-code verdict, the phone's two handshake
// answers, through SecAuth), a refusal, a log report or any other frame.
//
// - A pending request is ended once: by an answer, an error or, at the end, by the socket
//   giving it up. It gets an answer (no error) only from a frame that could be deciphered.
// - The folder list's decoder and record sink: a folder answer handed on as such leaves in the
//   sink the visible records of the answer as the generated parse lists them.
// - The computer takes the phone's token only from the phone's step-one answer, whole: a token
//   taken is the phone's, and the phone's answer, as it came, is taken at that step.
// - The session is authorized only by the phone's confirmation arriving at the handshake's
//   last step, after the computer has read the phone's token and sent its proof of it; both
//   ends then hold the same session keys (frames the phone enciphers from then on decipher).
//
// Input: byte 0 bits 0-1 the handshake step the socket is at (0 none yet, 1 its first request
// sent, 2 its proof sent; 3 as 0); then a
// list of frames, each: id (2 bytes: with the top bit set, an index into the ids a request
// socket meets), flags, a damage position, a length byte and the payload. Flags: bit 0
// enciphered; bit 1 damaged (the low byte of the plain length, or a byte of the IV or payload;
// a frame whose length no longer holds ends the input); bit 2 cut into two reads; bit 3 a
// request is pending before the frame (bit 4: the folder list's, with its decoder and sink);
// bit 5 the payload is the phone's step-one answer (GetAuthResponse), bit 6 the phone's
// confirmation followed by the payload's bytes (bit 5 and 6: the step-one answer with one
// byte changed).
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocpp/tavikdesk.pb.h"
#include "filemanager/model/VLFile.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/request/ProtoBufManager.h"
#include "protocol/security/HandshakeKeys.h"
#include "protocol/security/SecAuth.h"

namespace {

void silent(google::protobuf::LogLevel, const char*, int, const std::string&) {}

const std::shared_ptr<HandshakeKeys>& keys() {
  static const std::shared_ptr<HandshakeKeys> made = [] {
    google::protobuf::SetLogHandler(&silent);
    auto k = HandshakeKeys::generateThrowAway();
    SecAuth::sharedInstance().setHandshakeKeys(k);
    return k;
  }();
  return made;
}

void startKey(ProtoAuth& ctx) {
  for (int i = 0; i < 32; ++i) ctx.m_aes_key[i] = static_cast<uint8_t>(i * 7 + 1);
  ctx.setKeyed(true);
}

bool sameToken(const ProtoAuth& a, const ProtoAuth& b) {
  return std::memcmp(a.m_token1, b.m_token1, 16) == 0 && std::memcmp(a.m_token2, b.m_token2, 16) == 0;
}
bool sameKeys(const ProtoAuth& a, const ProtoAuth& b) {
  return std::memcmp(a.m_aes_key, b.m_aes_key, 32) == 0 && std::memcmp(a.m_pc_key, b.m_pc_key, 32) == 0;
}

std::string authAnswer(const std::string& authKey) {
  message::GetAuthResponse r;
  r.set_auth_key(authKey);
  return r.SerializeAsString();
}

// What the computer reads of one frame: its id and, when it deciphers, its plain payload.
struct Seen {
  int32_t id = 0;
  bool deciphered = false;
  std::vector<uint8_t> plain;
};

// Nothing when the bytes are not one whole frame (a damaged length).
std::optional<Seen> seenBy(ProtoAuth* ctx, const std::vector<uint8_t>& bytes) {
  Seen s;
  frame::FrameSplitter split(frame::Direction::PhoneToComputer);
  split.append(bytes.data(), bytes.size());
  std::vector<uint8_t> one;
  ProBufMsg msg;
  if (split.next(one) != frame::SplitStatus::Frame || one.size() != bytes.size()) return std::nullopt;
  if (!frame::decodePhoneFrame(one.data(), one.size(), msg)) std::abort();
  s.id = msg.msgID;
  s.deciphered = !msg.encrypted() || SecAuth::sharedInstance().decryptProtobufData(ctx, msg) == 0;
  if (s.deciphered) s.plain = msg.pdata;
  return s;
}

struct Request {
  int calls = 0;
  bool answered = false;  // an answer, no error
  int32_t typeId = 0;
  std::shared_ptr<VLFileListBuilder> records;
  VLFileList taken;
};

bool sameRecord(const VLFile& a, const ProtoFileInfo& b) {
  return a.file_name == b.file_name && a.path == b.path && a.dirPath == b.dirPath && a.directory == b.directory &&
         a.hidden == b.hidden && a.write == b.write && a.size == b.size && a.last_modifiled == b.last_modifiled;
}

constexpr int32_t kIds[] = {22, 23, 72, 74, 450, 552, 352, 3, 20, 37, 58, 356, 47, 554, 558, 203, 583, 14};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& material = keys();
  if (size < 1) return 0;
  auto session = std::make_shared<SessionState>();
  session->ctx = std::make_shared<ProtoAuth>();
  ProtoAuth* ctx = session->ctx.get();
  startKey(*ctx);
  ProtoAuth phone;  // the phone's end of the session
  startKey(phone);
  bool phoneHasToken = false;
  std::string phoneAnswer;

  auto manager = ProtoBufManager::create(session);
  int authorizedReports = 0;
  manager->setPbConnectBlock([&](int state, const std::shared_ptr<ProtoBufManager>&) {
    if (state == PBConnectAuthed) ++authorizedReports;
  });
  manager->authTimes = (data[0] & 3) == 3 ? 0 : data[0] & 3;
  const auto queue = ProtoBufManager::requestQueue();
  const auto drain = [&] { queue->sync([] {}); };

  std::vector<std::shared_ptr<Request>> requests;
  const auto pendingOpen = [&] { return !requests.empty() && requests.back()->calls == 0; };

  size_t at = 1;
  int32_t seq = 0;
  while (size - at >= 5) {
    const int raw = data[at] << 8 | data[at + 1];
    const int32_t id = raw & 0x8000 ? kIds[raw % (sizeof kIds / sizeof kIds[0])] : 1 + raw % frame::kMaxMsgId;
    const uint8_t flags = data[at + 2];
    const uint8_t damageAt = data[at + 3];
    const size_t len = std::min<size_t>(data[at + 4], size - at - 5);
    std::string payload(reinterpret_cast<const char*>(data + at + 5), len);
    at += 5 + len;

    bool confirm = false;
    if (flags & 0x20) {
      if (phoneAnswer.empty()) {
        if (SecAuth::answerRequest1(&phone, *material, sectext::kRequest1, &phoneAnswer) != 0) std::abort();
        phoneHasToken = true;
      }
      std::string answer = phoneAnswer;
      if (flags & 0x40) answer[damageAt % answer.size()] ^= static_cast<char>(len ? data[at - len] | 1 : 1);
      payload = authAnswer(answer);
    } else if (flags & 0x40) {
      payload = authAnswer(std::string(sectext::kConfirm) + payload);
      confirm = true;
    }

    if ((flags & 8) && !pendingOpen()) {
      auto request = std::make_shared<Request>();
      std::shared_ptr<const AnswerDecoder> decoder;
      ResponseBlock block;
      if (flags & 0x10) {
        request->records = std::make_shared<VLFileListBuilder>();
        auto handlers = ProtoBufImpl::fileListAnswer(
            "/sdcard", kFileListAll,
            [request](FileListResult&&, int32_t t, const ProtoError& e) {
              if (!e) request->taken = request->records->finish();
              (void)t;
            },
            request->records);
        decoder = handlers.decoder;
        block = [request, inner = handlers.block](const std::shared_ptr<google::protobuf::Message>& a, int32_t t,
                                                  const ProtoError& e) {
          ++request->calls;
          request->answered = !e;
          request->typeId = t;
          inner(a, t, e);
        };
      } else {
        block = [request](const std::shared_ptr<google::protobuf::Message>&, int32_t t, const ProtoError& e) {
          ++request->calls;
          request->answered = !e;
          request->typeId = t;
        };
      }
      manager->installPending(551, std::move(block), 0, std::move(decoder));
      requests.push_back(request);
    }

    ProBufMsg out;
    out.msgID = id;
    out.seqID = ++seq;
    out.pdata.assign(payload.begin(), payload.end());
    out.msglength = static_cast<uint32_t>(out.pdata.size());
    if ((flags & 1) && SecAuth::encryptPhonePayload(&phone, out) != 0) std::abort();
    std::vector<uint8_t> bytes = frame::encodePhoneFrame(out);
    // The damage falls on the low byte of the plain length or on the IV and payload.
    if (flags & 2) bytes[frame::kPhoneHeader - 1 + damageAt % (bytes.size() - frame::kPhoneHeader + 1)] ^= 0x5a;
    // The phone checked the computer's proof and derived its keys before it confirmed.
    if (confirm && phoneHasToken && SecAuth::deriveSessionKeys(&phone, *material) != 0) std::abort();

    const std::optional<Seen> whole = seenBy(ctx, bytes);
    if (!whole) {
      // Not one frame: the socket waits for more, or gives up its bytes and closes. It reads
      // nothing further from this input.
      manager->parseReceivedData(bytes);
      drain();
      break;
    }
    const Seen& seen = *whole;
    const uint64_t stepBefore = manager->authTimes.load();
    bool authorizedBefore = false;
    {
      std::lock_guard<std::mutex> lock(session->mutex);
      authorizedBefore = session->authpass;
    }
    uint8_t tokenBefore[32];
    std::memcpy(tokenBefore, ctx->m_token1, 16);
    std::memcpy(tokenBefore + 16, ctx->m_token2, 16);
    const auto request = requests.empty() ? nullptr : requests.back();
    const int callsBefore = request ? request->calls : 0;

    const size_t cut = (flags & 4) ? std::min<size_t>(damageAt, bytes.size()) : bytes.size();
    manager->parseReceivedData(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    manager->parseReceivedData(std::vector<uint8_t>(bytes.begin() + cut, bytes.end()));
    drain();

    // The request: ended once at most, and answered only by a frame that deciphered.
    if (request) {
      if (request->calls > 1) std::abort();
      if (request->calls > callsBefore && request->answered && !seen.deciphered) std::abort();
      if (request->calls > callsBefore && request->answered && request->records && seen.id == 552 &&
          request->typeId == 552) {
        message::FileInfoReponse parsed;
        (void)parsed.ParsePartialFromArray(seen.plain.data(), static_cast<int>(seen.plain.size()));
        const FileListResult want = ProtoBufImpl::fileListFromAnswer(parsed, "/sdcard", kFileListAll);
        if (!want.list || want.list->size() != request->taken.size()) std::abort();
        for (size_t i = 0; i < request->taken.size(); ++i)
          if (!request->taken[i] || !sameRecord(*request->taken[i], (*want.list)[i])) std::abort();
      }
    }

    // What the frame said as a handshake answer, when it deciphered: the text read up to
    // where the message may break off, as the socket reads it.
    message::GetAuthResponse said;
    const bool isAuthAnswer = seen.id == 22 && seen.deciphered;
    if (isAuthAnswer) (void)said.ParsePartialFromArray(seen.plain.data(), static_cast<int>(seen.plain.size()));
    // The token: taken only whole from the phone's answer, and always from it at step one.
    const bool tokenChanged = std::memcmp(tokenBefore, ctx->m_token1, 16) != 0 ||
                              std::memcmp(tokenBefore + 16, ctx->m_token2, 16) != 0;
    if (tokenChanged && (!phoneHasToken || !sameToken(*ctx, phone))) std::abort();
    if (isAuthAnswer && stepBefore == 1 && said.auth_key() == phoneAnswer && !sameToken(*ctx, phone)) std::abort();

    // Authorized only by the confirmation at the last step, with the phone's keys.
    bool authorized = false;
    {
      std::lock_guard<std::mutex> lock(session->mutex);
      authorized = session->authpass;
    }
    if (authorized && !authorizedBefore) {
      if (!isAuthAnswer || stepBefore != 2 || said.auth_key().compare(0, sectext::kTextLen, sectext::kConfirm) != 0)
        std::abort();
      if (!ctx->tokenProved() || !phoneHasToken || !sameToken(*ctx, phone) || !sameKeys(*ctx, phone)) std::abort();
    }
    if (authorized != (authorizedReports > 0) && !authorizedBefore) std::abort();
  }

  // The socket gives up what is still pending: every request has then ended once.
  manager->failPending(ProtoError::make(ProtoErrorCode::Disconnected, "the request socket dropped"));
  drain();
  for (const auto& r : requests)
    if (r->calls != 1) std::abort();
  return 0;
}
