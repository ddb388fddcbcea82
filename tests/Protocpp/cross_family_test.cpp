// Every message, filled at random, written by one family and read by the other: the same
// known fields with the same presence, and the same bytes when written again.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "Protocpp/tavikdesk.pb.h"
#include "Protocpp/tavikdesk.vlt.h"
#include "support/RandomFill.h"
#include "support/SchemaData.h"

namespace pb = google::protobuf;

namespace {

// Each test takes random messages through one family's writer and the other's parser, then
// compares the fields and finally the bytes. One loop starts from the generated schema and the
// other from the twin's own list, so a message type known to only one side fails its lookup. The
// generators have fixed seeds, so they give the same number sequence on each run.
constexpr int kRounds = 25;

const pb::FileDescriptor* schema() { return message::StreamRequest::descriptor()->file(); }

}  // namespace

TEST(CrossFamily, GeneratedToTwin) {
  std::mt19937 rng(20261213);
  // This counts top-level messages only; a nested type would be exercised only as a field of its
  // parent.
  for (int i = 0; i < schema()->message_type_count(); ++i) {
    const auto* d = schema()->message_type(i);
    const auto* td = schema_data::twinFor(d);
    ASSERT_NE(td, nullptr) << d->name();
    for (int round = 0; round < kRounds; ++round) {
      std::unique_ptr<pb::Message> g(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
      schema_data::randomFill(*g, rng);
      const std::string bytes = g->SerializeAsString();
      VLTError error;
      auto twin = VLTMessage::parseFromData(td, bytes, &error);
      ASSERT_NE(twin, nullptr) << d->name() << ": " << error.message;
      // Fields are compared before bytes, so a wrong value is reported as such and not as a hex
      // dump.
      ASSERT_EQ(schema_data::compareFamilies(*g, *twin), "") << d->name();
      ASSERT_EQ(twin->data(), bytes) << d->name() << " " << schema_data::hex(bytes);
    }
  }
}

TEST(CrossFamily, TwinToGenerated) {
  std::mt19937 rng(1312);
  for (const auto* td : VLTTavikdeskAllDescriptors()) {
    const auto* d = schema()->FindMessageTypeByName(td->schemaName());
    ASSERT_NE(d, nullptr);
    for (int round = 0; round < kRounds; ++round) {
      auto twin = td->newMessage();
      schema_data::randomFill(*twin, rng);
      const std::string bytes = twin->data();
      std::unique_ptr<pb::Message> g(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
      // Parsing also fails when a required field is unset, so the random fill has to set those.
      ASSERT_TRUE(g->ParseFromString(bytes)) << td->name();
      ASSERT_EQ(schema_data::compareFamilies(*g, *twin), "") << td->name();
      ASSERT_EQ(g->SerializeAsString(), bytes) << td->name() << " " << schema_data::hex(bytes);
    }
  }
}
