// libFuzzer target: the phone's frames after the splitter, on the event channel and on a request
// socket: decoded, deciphered under the session key and handed to the report dispatch, and to
// the request socket's receive path (ProtoBufManager::parseReceivedData) with no request
// pending.
//
// - A payload the phone enciphered comes back exactly; a deciphered payload always has the
//   plain length its header announced, never more than the bytes received.
// - A frame that cannot be deciphered is never dispatched as a report: nothing posted for it
//   carries an object.
// - Every frame is parsed by its id's class and described for the log without fault, and the
//   request socket handles it without fault (what its answers and handshake steps must do is
//   request_socket_fuzzer's).
//
// Input: a list of frames, each: id (2 bytes), flags (bit 0 enciphered, bit 1 damaged, bit 2
// cut into two reads), a damage position, a length byte and the payload.
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "protocol/DeviceAuth.h"
#include "protocol/MessageRegistry.h"
#include "protocol/event/AuthManager.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/request/ProtoBufManager.h"
#include "protocol/security/SecAuth.h"

namespace {

void silent(google::protobuf::LogLevel, const char*, int, const std::string&) {}

struct Posted {
  std::mutex mutex;
  std::vector<bool> carriesObject;  // per notification since the last take
};

struct World {
  std::shared_ptr<ProtoAuth> ctx = std::make_shared<ProtoAuth>();
  std::shared_ptr<AuthManager> channel = AuthManager::create();
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
  std::shared_ptr<ProtoBufManager> requests;
  Posted posted;
  platform::ObserverToken token;
  World() {
    google::protobuf::SetLogHandler(&silent);
    for (int i = 0; i < 32; ++i) ctx->m_aes_key[i] = static_cast<uint8_t>(i * 7 + 1);
    ctx->setKeyed(true);
    DeviceAuth::sharedInstance().setProtoAuth(ctx);
    session->ctx = ctx;
    requests = ProtoBufManager::create(session);
    token = platform::NotificationCenter::defaultCenter().addObserver("", [this](const platform::Notification& n) {
      std::lock_guard<std::mutex> lock(posted.mutex);
      posted.carriesObject.push_back(n.object.identity() != nullptr);
    });
  }
  std::vector<bool> take() {
    std::lock_guard<std::mutex> lock(posted.mutex);
    return std::exchange(posted.carriesObject, {});
  }
};

// The frame's payload deciphered as the receivers do it; false when it cannot be.
bool decipher(ProtoAuth* ctx, ProBufMsg& msg) { return SecAuth::sharedInstance().decryptProtobufData(ctx, msg) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  ProtoAuth* ctx = world->ctx.get();
  size_t at = 0;
  int32_t seq = 0;
  while (size - at >= 5) {
    int32_t id = 1 + ((data[at] << 8 | data[at + 1]) % frame::kMaxMsgId);
    if (id == 375) id = 374;  // its report is posted later, on a queue of its own
    const uint8_t flags = data[at + 2];
    const uint8_t damageAt = data[at + 3];
    const size_t len = std::min<size_t>(data[at + 4], size - at - 5);
    const std::vector<uint8_t> plain(data + at + 5, data + at + 5 + len);
    at += 5 + len;

    ProBufMsg out;
    out.msgID = id;
    out.seqID = ++seq;
    out.flag = 0;
    out.pdata = plain;
    out.msglength = static_cast<uint32_t>(plain.size());
    if (flags & 1) {
      if (SecAuth::encryptPhonePayload(ctx, out) != 0) std::abort();
    }
    std::vector<uint8_t> bytes = frame::encodePhoneFrame(out);
    const bool damaged = flags & 2;
    // The damage falls on the low byte of the length or on the IV and payload: a length off by
    // a little (a far longer one would only make every run reserve megabytes for it).
    if (damaged) bytes[frame::kPhoneHeader - 1 + damageAt % (bytes.size() - frame::kPhoneHeader + 1)] ^= 0x5a;

    // The splitter's view: one frame, or (damaged length) something else.
    frame::FrameSplitter split(frame::Direction::PhoneToComputer);
    split.append(bytes.data(), bytes.size());
    std::vector<uint8_t> one;
    bool deciphered = true;
    if (split.next(one) == frame::SplitStatus::Frame) {
      ProBufMsg msg;
      if (!frame::decodePhoneFrame(one.data(), one.size(), msg)) std::abort();
      if (!damaged && (msg.msgID != id || msg.seqID != seq || msg.encrypted() != bool(flags & 1))) std::abort();
      if (msg.encrypted()) {
        const ProBufMsg received = msg;
        deciphered = decipher(ctx, msg);
        if (!damaged && (!deciphered || msg.pdata != plain)) std::abort();
        if (deciphered && (msg.pdata.size() != received.plainLength || msg.msglength != received.plainLength ||
                           msg.pdata.size() > received.pdata.size()))
          std::abort();
        if (!deciphered) msg.pdata.assign(1, 0xFF);  // as the receivers do
      } else if (!damaged && msg.pdata != plain) {
        std::abort();
      }
      // The request sockets' parse by class, and the log's description.
      std::string error;
      if (auto m = messageregistry::parse(msg.msgID, msg.pdata.data(), msg.pdata.size(), &error)) {
        (void)messageregistry::describe(*m);
        (void)messageregistry::typeIdOf(*m);
      }
    }

    // The event channel's dispatch, fed in one or two reads.
    world->take();
    const size_t cut = (flags & 4) ? std::min<size_t>(damageAt, bytes.size()) : bytes.size();
    world->channel->parseReceivedData(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    world->channel->parseReceivedData(std::vector<uint8_t>(bytes.begin() + cut, bytes.end()));
    const std::vector<bool> carried = world->take();
    if (!deciphered)
      for (bool c : carried)
        if (c) std::abort();
    // The request socket's receive path, fed the same way; what it hands to the request queue
    // has run before the next frame.
    world->requests->parseReceivedData(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    world->requests->parseReceivedData(std::vector<uint8_t>(bytes.begin() + cut, bytes.end()));
    ProtoBufManager::requestQueue()->sync([] {});
    // A damaged frame may leave a partial frame in the splitters: start the next clean.
    if (damaged) {
      world->channel = AuthManager::create();
      world->requests = ProtoBufManager::create(world->session);
    }
  }
  return 0;
}
