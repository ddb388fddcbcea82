// libFuzzer target: the first input byte picks a message, the rest is parsed by both
// families. A twin that parses must write bytes that parse again to the same bytes. The two
// families take and refuse the same inputs, both ways: what the generated class reads the
// twin reads unless it holds invalid UTF-8 (the twin checks text, the generated class of a
// proto2 schema does not), and what the twin reads the generated class reads.
// Where both read the bytes, each family reads what the other writes to the same values: the
// generated class reads the twin's bytes to a message equal to its own, and the twin reads
// the generated class's bytes to the same values.
//
// Built only with Clang (-fsanitize=fuzzer); seeds in tests/fuzz/corpus/protocpp_message_parse;
// run: protocpp_message_parse_fuzzer -max_total_time=60 -max_len=4096 <scratch> <seeds>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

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
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  std::unique_ptr<pb::Message> g(prototype->New());
  const bool generatedOk = g->ParseFromString(bytes);

  VLTError error;
  auto twin = VLTMessage::parseFromData(td, bytes, &error);
  if (twin && !generatedOk) std::abort();  // the twin took what the generated class refuses
  if (twin) {
    const std::string written = twin->data();
    auto again = VLTMessage::parseFromData(td, written);
    if (!again || again->data() != written) std::abort();
    (void)twin->description();
    if (generatedOk) {
      // Values are compared without the unknown fields: a twin keeps their bytes as read, the
      // generated class writes them anew (a tag spelled in five bytes whose number was cut to
      // 32 bits, an enumeration value outside its type kept whole as a varint).
      std::unique_ptr<pb::Message> known(g->New());
      known->CopyFrom(*g);
      known->DiscardUnknownFields();
      // The twin's bytes, read by the generated class: the same message.
      std::unique_ptr<pb::Message> fromTwin(prototype->New());
      if (!fromTwin->ParseFromString(written)) std::abort();
      fromTwin->DiscardUnknownFields();
      if (!pb::util::MessageDifferencer::Equals(*fromTwin, *known)) std::abort();
      // The generated class's bytes, read by the twin: the same values.
      auto fromGenerated = VLTMessage::parseFromData(td, g->SerializeAsString());
      if (!fromGenerated) std::abort();
      std::unique_ptr<pb::Message> roundTrip(prototype->New());
      if (!roundTrip->ParseFromString(fromGenerated->data())) std::abort();
      roundTrip->DiscardUnknownFields();
      if (!pb::util::MessageDifferencer::Equals(*roundTrip, *known)) std::abort();
    }
  } else if (generatedOk && error.code != VLTParseErrorCode::InvalidUtf8) {
    std::abort();  // the families disagree on well-formed input
  }
  return 0;
}
