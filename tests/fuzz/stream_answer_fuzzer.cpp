// libFuzzer target: the stream socket's answer to a pull or a push, as the transfer reads it:
// frames up to the StreamResponse (other ids passed over), the response deciphered, then the
// bytes after it, which are the file's first bytes.
//
// - Fed whole or in arbitrary cuts, the reader gives the same verdict, the same payload and the
//   same bytes after it; those bytes are exactly the ones that followed the response's frame.
// - A pull or push answer is taken only when it names exactly the paths of the request, a pull's
//   length is never negative, and a push is never enciphered.
//
// Input: byte 0 seeds the cuts; the rest is what the phone sends on the stream socket.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/DeviceAuth.h"
#include "protocol/stream/StreamManager.h"

namespace {

void silent(google::protobuf::LogLevel, const char*, int, const std::string&) {}

struct Read {
  StreamManager::ResponseReader::Step step = StreamManager::ResponseReader::Step::NeedMore;
  std::string payload;
  std::vector<uint8_t> rest;
};

const std::string kPhonePath = "/sdcard/DCIM/a.jpg";
const std::string kComputerPath = "/home/u/a.jpg";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    google::protobuf::SetLogHandler(&silent);
    auto ctx = std::make_shared<ProtoAuth>();
    for (int i = 0; i < 32; ++i) ctx->m_aes_key[i] = static_cast<uint8_t>(i * 5 + 3);
    ctx->setKeyed(true);
    DeviceAuth::sharedInstance().setProtoAuth(ctx);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  uint32_t seed = data[0] | 0x100u;
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;

  Read whole;
  {
    StreamManager::ResponseReader reader;
    whole.step = reader.feed(stream, len, whole.payload, whole.rest);
  }
  Read cut;
  {
    StreamManager::ResponseReader reader;
    size_t at = 0;
    while (at < len && cut.step == StreamManager::ResponseReader::Step::NeedMore) {
      seed = seed * 1103515245u + 12345u;
      const size_t n = std::min<size_t>(1 + (seed >> 16) % 64, len - at);
      cut.step = reader.feed(stream + at, n, cut.payload, cut.rest);
      at += n;
    }
    // Bytes not yet fed when the answer came are the file's too.
    if (cut.step == StreamManager::ResponseReader::Step::Answer) cut.rest.insert(cut.rest.end(), stream + at, stream + len);
  }
  if (whole.step != cut.step || whole.payload != cut.payload || whole.rest != cut.rest) std::abort();
  if (whole.step != StreamManager::ResponseReader::Step::Answer) return 0;
  if (whole.rest.size() > len || !std::equal(whole.rest.begin(), whole.rest.end(), stream + len - whole.rest.size()))
    std::abort();

  // The answer read as a pull's and as a push's.
  message::StreamResponse resp;
  const bool parses = resp.ParseFromString(whole.payload);
  uint64_t total = 0;
  bool encrypted = false;
  if (StreamManager::acceptPullAnswer(whole.payload, kPhonePath, kComputerPath, total, encrypted)) {
    if (!parses || resp.src() != kPhonePath || resp.dst() != kComputerPath || resp.length() < 0 || resp.type() == 2)
      std::abort();
    if (total != static_cast<uint64_t>(resp.length()) || encrypted != resp.is_encrypt()) std::abort();
  }
  if (StreamManager::acceptPushAnswer(whole.payload, kComputerPath, kPhonePath)) {
    if (!parses || resp.src() != kComputerPath || resp.dst() != kPhonePath || resp.is_encrypt() || resp.type() != 2)
      std::abort();
  }
  return 0;
}
