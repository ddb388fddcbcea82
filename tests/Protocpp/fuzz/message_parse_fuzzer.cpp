// libFuzzer target: the first input byte picks a message, the rest is parsed by both
// families. A twin that parses must write bytes that parse again to the same bytes, and
// what the generated class reads must be read by the twin unless it holds invalid UTF-8.
//
// Built only with Clang (-fsanitize=fuzzer); run: protocpp_message_parse_fuzzer -max_total_time=60

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Protocpp/tavikdesk.pb.h"
#include "Protocpp/tavikdesk.vlt.h"

namespace pb = google::protobuf;

namespace {
void silent(pb::LogLevel, const char*, int, const std::string&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (pb::SetLogHandler(&silent), true);
  (void)quiet;
  if (size == 0) return 0;
  const auto& all = VLTTavikdeskAllDescriptors();
  const auto* td = all[data[0] % all.size()];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto* d = message::StreamRequest::descriptor()->file()->FindMessageTypeByName(td->schemaName());
  std::unique_ptr<pb::Message> g(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  const bool generatedOk = g->ParseFromString(bytes);

  VLTError error;
  auto twin = VLTMessage::parseFromData(td, bytes, &error);
  if (twin) {
    const std::string written = twin->data();
    auto again = VLTMessage::parseFromData(td, written);
    if (!again || again->data() != written) std::abort();
    (void)twin->description();
  } else if (generatedOk && error.code != VLTParseErrorCode::InvalidUtf8) {
    std::abort();  // the families disagree on well-formed input
  }
  return 0;
}
