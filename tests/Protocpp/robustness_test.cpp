// Every message parsed from random and truncated input in both families: no crash, no
// sanitizer report, and a twin that parses writes bytes that parse again. Nesting deeper
// than 100 levels is refused.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include "Protocpp/tavikdesk.pb.h"
#include "Protocpp/tavikdesk.vlt.h"
#include "support/RandomFill.h"
#include "support/SchemaData.h"

namespace pb = google::protobuf;

namespace {

const pb::FileDescriptor* schema() { return message::StreamRequest::descriptor()->file(); }

void silentLog(pb::LogLevel, const char*, int, const std::string&) {}

// Parses `bytes` in both families; checks what a successful parse must give.
void parseBoth(const pb::Descriptor* d, const VLTDescriptor* td, const std::string& bytes) {
  std::unique_ptr<pb::Message> g(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  const bool generatedOk = g->ParseFromString(bytes);
  if (generatedOk) {
    std::unique_ptr<pb::Message> again(g->New());
    EXPECT_TRUE(again->ParseFromString(g->SerializeAsString())) << d->name();
  }
  VLTError error;
  auto twin = VLTMessage::parseFromData(td, bytes, &error);
  if (twin) {
    const auto written = twin->data();
    auto again = VLTMessage::parseFromData(td, written);
    ASSERT_NE(again, nullptr) << td->name() << " " << schema_data::hex(bytes);
    EXPECT_EQ(again->data(), written);
    (void)twin->description();
  } else {
    EXPECT_NE(error.code, VLTParseErrorCode::None);
  }
}

std::string nestedFileInfo(int levels) {
  // FileInfo field 8 (sub_file_infos) holding FileInfo, `levels` deep below the outer one.
  std::string inner;
  for (int i = 0; i < levels; ++i) {
    std::string wrapped = "\x42";
    std::string len;
    uint64_t n = inner.size();
    while (n >= 0x80) {
      len.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    len.push_back(static_cast<char>(n));
    inner = wrapped + len + inner;
  }
  return inner;
}

}  // namespace

TEST(Robustness, RandomInput) {
  auto* previous = pb::SetLogHandler(&silentLog);  // invalid UTF-8 complaints are expected
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(0, 48), byte(0, 255), small(0, 15);
  for (int i = 0; i < schema()->message_type_count(); ++i) {
    const auto* d = schema()->message_type(i);
    const auto* td = schema_data::twinFor(d);
    for (int round = 0; round < 40; ++round) {
      std::string bytes;
      for (int k = len(rng); k > 0; --k) {
        // Mostly small values, so that many records look like real tags and lengths.
        bytes.push_back(static_cast<char>(round % 2 ? byte(rng) : (small(rng) << (k % 2 ? 3 : 0)) | (k % 3)));
      }
      parseBoth(d, td, bytes);
    }
  }
  pb::SetLogHandler(previous);
}

TEST(Robustness, TruncatedInput) {
  auto* previous = pb::SetLogHandler(&silentLog);
  std::mt19937 rng(11);
  for (int i = 0; i < schema()->message_type_count(); ++i) {
    const auto* d = schema()->message_type(i);
    const auto* td = schema_data::twinFor(d);
    for (int round = 0; round < 4; ++round) {
      std::unique_ptr<pb::Message> g(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
      schema_data::randomFill(*g, rng);
      const std::string full = g->SerializeAsString();
      for (size_t cut = 0; cut <= full.size(); ++cut) parseBoth(d, td, full.substr(0, cut));
      // And with one byte changed.
      if (!full.empty()) {
        std::string flipped = full;
        flipped[rng() % flipped.size()] ^= static_cast<char>(1 + rng() % 255);
        parseBoth(d, td, flipped);
      }
    }
  }
  pb::SetLogHandler(previous);
}

TEST(Robustness, NestingDeeperThanOneHundredLevelsIsRefused) {
  for (int levels : {1, 50, 99, 100}) {
    EXPECT_NE(VLTFileInfo::parseFromData(nestedFileInfo(levels)), nullptr) << levels;
    message::FileInfo g;
    EXPECT_TRUE(g.ParseFromString(nestedFileInfo(levels))) << levels;
  }
  for (int levels : {101, 150, 5000}) {
    VLTError error;
    EXPECT_EQ(VLTFileInfo::parseFromData(nestedFileInfo(levels), &error), nullptr) << levels;
    EXPECT_EQ(error.code, VLTParseErrorCode::RecursionDepthExceeded) << levels;
    message::FileInfo g;
    EXPECT_FALSE(g.ParseFromString(nestedFileInfo(levels))) << levels;
  }
  // Unknown groups count as nesting too.
  std::string groups;
  for (int i = 0; i < 200; ++i) groups += "\x33";  // start group 6
  for (int i = 0; i < 200; ++i) groups += "\x34";  // end group 6
  VLTError error;
  EXPECT_EQ(VLTStreamRequest::parseFromData(groups, &error), nullptr);
  EXPECT_EQ(error.code, VLTParseErrorCode::RecursionDepthExceeded);
  message::StreamRequest g;
  EXPECT_FALSE(g.ParseFromString(groups));
}
