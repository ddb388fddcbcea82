// Sync reply headers as the pull and the push read them.
#include <gtest/gtest.h>

#include <string>

#include "devicelink/VLSyncReply.h"

namespace {

// Feeds hand-built sync replies through the two stages a pull uses and checks each stage on its
// own. le packs an id and a number into eight bytes, VLParseSyncReplyHeader turns them into an id
// and a value, and VLSyncPullStepFor picks the step from that parsed header alone.
struct ReplyCase {
  const char* what;
  std::string bytes;
  VLSyncReplyId id;
  // Expected to be 0 whenever the id is Unknown, even if the bytes carried a number.
  uint32_t value;
  VLSyncPullStep step;
};

// Needs at least four readable bytes at id; the number follows low byte first, so 4096 (0x1000)
// becomes 00 10 00 00.
std::string le(const char* id, uint32_t v) {
  std::string s(id, 4);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

TEST(SyncReply, HeadersAndWhatAPullDoesWithThem) {
  using Id = VLSyncReplyId;
  using Step = VLSyncPullStep;
  // An oversized count is still a well-formed header: 65537 parses as Data with its value, and
  // only the step turns Bad.
  const ReplyCase cases[] = {
      {"data packet", le("DATA", 4096), Id::Data, 4096, Step::Data},
      {"empty data packet", le("DATA", 0), Id::Data, 0, Step::Data},
      {"largest data packet", le("DATA", 65536), Id::Data, 65536, Step::Data},
      {"data packet one byte too long", le("DATA", 65537), Id::Data, 65537, Step::Bad},
      {"data length with the top bit set", le("DATA", 0x80000000u), Id::Data, 0x80000000u, Step::Bad},
      {"done with a zero field", le("DONE", 0), Id::Done, 0, Step::Done},
      {"done carrying a time", le("DONE", 0x5f5e1000u), Id::Done, 0x5f5e1000u, Step::Done},
      {"refusal", le("FAIL", 17), Id::Fail, 17, Step::Refused},
      {"okay is no pull packet", le("OKAY", 0), Id::Okay, 0, Step::Bad},
      {"stat is no pull packet", le("STAT", 0x81a4), Id::Stat, 0x81a4, Step::Bad},
      {"directory entry is no pull packet", le("DENT", 3), Id::Dent, 3, Step::Bad},
      {"lower-case id", le("data", 16), Id::Unknown, 0, Step::Bad},
      {"unknown id", le("XXXX", 16), Id::Unknown, 0, Step::Bad},
      {"id with a zero byte", std::string("DA\0A", 4) + std::string(4, '\0'), Id::Unknown, 0, Step::Bad},
      {"seven bytes", le("DATA", 16).substr(0, 7), Id::Unknown, 0, Step::Bad},
      {"nothing", "", Id::Unknown, 0, Step::Bad},
      {"bytes after the header are not read", le("DATA", 2) + "xyz", Id::Data, 2, Step::Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto h = VLParseSyncReplyHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.value, c.value);
    EXPECT_EQ(VLSyncPullStepFor(h), c.step);
  }
  // A non-zero length must not get a null pointer read.
  EXPECT_EQ(VLParseSyncReplyHeader(nullptr, 8).id, VLSyncReplyId::Unknown);
}

}  // namespace
