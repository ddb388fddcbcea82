// Frame codec and splitter: header layouts of both directions, a loopback between the
// computer's encoder and the phone's decoder (and back), and the splitter table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/security/SecAuth.h"
#include "support/TestKeys.h"

namespace {

using frame::Direction;
using frame::FrameSplitter;
using frame::SplitStatus;

std::vector<uint8_t> phoneFrame(int32_t id, const std::string& payload, ProtoAuth* encryptWith = nullptr) {
  ProBufMsg m;
  m.msgID = id;
  m.seqID = 9;
  m.flag = 0;
  m.pdata.assign(payload.begin(), payload.end());
  m.msglength = static_cast<uint32_t>(payload.size());
  if (encryptWith) {
    EXPECT_EQ(SecAuth::encryptPhonePayload(encryptWith, m), 0);
  }
  return frame::encodePhoneFrame(m);
}

ProtoAuth& keyedContext() {
  static ProtoAuth ctx;
  static bool once = [] {
    testkeys::install();
    for (int i = 0; i < 16; ++i) ctx.m_token1[i] = static_cast<uint8_t>(i);
    ctx.setTokenProved(true);
    const char* c = "REQ AUTHENTICCONFIRM";
    SecAuth::sharedInstance().getPCResponse2Data(&ctx, reinterpret_cast<const uint8_t*>(c), 20);
    return true;
  }();
  (void)once;
  return ctx;
}

TEST(ProtocolFrameCodec, PlainIds) {
  for (int id : {1, 2, 13, 21, 71, 73}) EXPECT_FALSE(frame::isEncryptWithProtobufMessageId(id)) << id;
  for (int id : {0, 3, 22, 202, 551}) EXPECT_TRUE(frame::isEncryptWithProtobufMessageId(id)) << id;
}

TEST(ProtocolFrameCodec, ComputerFrameLayoutAndLoopback) {
  ProtoAuth& ctx = keyedContext();
  struct Case {
    int32_t id;
    size_t plain;
    size_t header;
    size_t wire;
  } cases[] = {{71, 6, 77, 6}, {202, 0, 93, 16}, {551, 32, 93, 48}, {21, 20, 77, 20}};
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.plain);
    for (size_t i = 0; i < c.plain; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    ProBufMsg m = frame::makeComputerMessage(c.id, payload.data(), payload.size());
    ASSERT_EQ(SecAuth::sharedInstance().getCheckKey(&ctx, m), 0);
    const auto bytes = frame::encodeComputerFrame(m);
    ASSERT_EQ(bytes.size(), c.header + c.wire) << c.id;
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ((bytes[2] << 8) | bytes[3], c.id);
    EXPECT_EQ(bytes[8], c.header == 93 ? 3 : 2);
    EXPECT_EQ((bytes[11] << 8) | bytes[12], static_cast<int>(c.wire));
    for (size_t i = 13; i < 77; ++i) EXPECT_TRUE(std::isxdigit(bytes[i]) && !std::islower(bytes[i]));

    // The phone side splits, decodes, decrypts and verifies it.
    FrameSplitter split(Direction::ComputerToPhone);
    split.append(bytes.data(), bytes.size());
    std::vector<uint8_t> one;
    ASSERT_EQ(split.next(one), SplitStatus::Frame);
    ProBufMsg got;
    ASSERT_TRUE(frame::decodeComputerFrame(one.data(), one.size(), got));
    ASSERT_EQ(SecAuth::decryptComputerPayload(&ctx, got), 0);
    EXPECT_EQ(got.pdata, payload);
    EXPECT_EQ(got.msgID, c.id);
  }
}

TEST(ProtocolFrameCodec, PhoneFrameLoopback) {
  ProtoAuth& ctx = keyedContext();
  for (const std::string& payload : {std::string(), std::string("abc"), std::string(16, 'q'), std::string(300, 'z')}) {
    for (bool enc : {false, true}) {
      const auto bytes = phoneFrame(552, payload, enc ? &ctx : nullptr);
      const size_t wire = enc ? payload.size() + 16 - payload.size() % 16 : payload.size();
      ASSERT_EQ(bytes.size(), (enc ? 29u : 13u) + wire);
      FrameSplitter split(Direction::PhoneToComputer);
      split.append(bytes.data(), bytes.size());
      std::vector<uint8_t> one;
      ASSERT_EQ(split.next(one), SplitStatus::Frame);
      ProBufMsg got;
      ASSERT_TRUE(frame::decodePhoneFrame(one.data(), one.size(), got));
      if (enc) {
        ASSERT_EQ(SecAuth::sharedInstance().decryptProtobufData(&ctx, got), 0);
      }
      EXPECT_EQ(std::string(got.pdata.begin(), got.pdata.end()), payload);
      EXPECT_EQ(got.seqID, 9);
    }
  }
}

// The splitter table: how many frames each sequence of reads yields, and whether the channel
// must be closed.
TEST(ProtocolFrameSplitter, Table) {
  ProtoAuth& ctx = keyedContext();
  const auto a = phoneFrame(583, "first");
  const auto b = phoneFrame(571, "second-frame");
  const auto e16 = phoneFrame(203, std::string(16, 'h'), &ctx);  // 29 + 32 = 61 bytes
  const auto e0 = phoneFrame(203, "", &ctx);                     // 45 bytes
  const auto empty = phoneFrame(203, "");                        // 13 bytes
  auto cat = [](std::vector<uint8_t> x, const std::vector<uint8_t>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  auto slice = [](const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size())));
  };
  std::vector<uint8_t> oversized = {0, 0, 0, 5, 0, 0, 0, 1, 0, 0x7F, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> negative = {0, 0, 0, 5, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xF0};
  std::vector<uint8_t> id0 = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  std::vector<uint8_t> id1001 = {0, 0, 0x03, 0xE9, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  std::vector<uint8_t> garbage(40, 0xEE);

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> reads;
    std::vector<size_t> framesAfterRead;  // cumulative frames after each read
    bool bad;
    size_t leftover;
  };
  const std::vector<Case> cases = {
      {"split after 9 header bytes", {slice(a, 0, 9), slice(a, 9, 99)}, {0, 1}, false, 0},
      {"two frames in one read", {cat(a, b)}, {2}, false, 0},
      {"frame plus 5 bytes", {cat(a, slice(b, 0, 5)), slice(b, 5, 99)}, {1, 2}, false, 0},
      {"header alone", {slice(a, 0, 13)}, {0}, false, 13},
      {"twelve bytes", {slice(empty, 0, 12)}, {0}, false, 12},
      {"empty plain frame", {empty}, {1}, false, 0},
      {"encrypted 16 waits for 61", {slice(e16, 0, 60), slice(e16, 60, 61)}, {0, 1}, false, 0},
      {"encrypted 0 is 45 bytes", {e0}, {1}, false, 0},
      {"oversized length", {oversized}, {0}, true, 13},
      {"negative length", {negative}, {0}, true, 13},
      {"id 0", {id0}, {0}, true, 13},
      {"id 1001", {id1001}, {0}, true, 13},
      {"garbage after a frame", {cat(a, garbage)}, {1}, true, 40},
  };
  for (const auto& c : cases) {
    FrameSplitter split(Direction::PhoneToComputer, 1 << 20);
    size_t frames = 0;
    bool bad = false;
    for (size_t r = 0; r < c.reads.size(); ++r) {
      split.append(c.reads[r].data(), c.reads[r].size());
      std::vector<uint8_t> one;
      for (;;) {
        const auto st = split.next(one);
        if (st == SplitStatus::Frame) {
          ++frames;
          continue;
        }
        bad = st == SplitStatus::Bad;
        break;
      }
      EXPECT_EQ(frames, c.framesAfterRead[r]) << c.name << " read " << r;
    }
    EXPECT_EQ(bad, c.bad) << c.name;
    EXPECT_EQ(split.buffered(), c.leftover) << c.name;
  }
}

TEST(ProtocolFrameSplitter, ComputerDirectionRejectsFramesWithoutComputerFlag) {
  std::vector<uint8_t> f(77, '0');
  f[3] = 5;
  f[8] = 0;  // not built by the computer
  f[12] = 0;
  FrameSplitter split(Direction::ComputerToPhone);
  split.append(f.data(), f.size());
  std::vector<uint8_t> one;
  EXPECT_EQ(split.next(one), SplitStatus::Bad);
  f[8] = 3;  // encrypted with a length that is not a whole number of blocks
  f[12] = 5;
  FrameSplitter split2(Direction::ComputerToPhone);
  split2.append(f.data(), f.size());
  EXPECT_EQ(split2.next(one), SplitStatus::Bad);
}

// What one request or event socket may hold of an unfinished frame is bounded by the largest
// answer or report: a header announcing more closes the channel at once, before any of it is
// buffered; a header within the bound waits for its bytes.
TEST(ProtocolFrameSplitter, AnnouncedLengthIsBoundedPerChannel) {
  auto header = [](uint64_t length) {
    std::vector<uint8_t> h = {0, 0, 0x02, 0x28, 0, 0, 0, 1, 0};  // type id 552, plain
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    return h;
  };
  struct Case {
    uint64_t bound, length;
    SplitStatus expected;
  } cases[] = {
      {frame::kDefaultMaxPayload, frame::kDefaultMaxPayload, SplitStatus::NeedMore},
      {frame::kDefaultMaxPayload, frame::kDefaultMaxPayload + 1, SplitStatus::Bad},
      {frame::kDefaultMaxPayload, 256ull << 20, SplitStatus::Bad},
      {frame::kMaxStreamResponsePayload, frame::kMaxStreamResponsePayload + 1, SplitStatus::Bad},
  };
  for (const auto& c : cases) {
    FrameSplitter split(Direction::PhoneToComputer, c.bound);
    const auto h = header(c.length);
    split.append(h.data(), h.size());
    std::vector<uint8_t> one;
    EXPECT_EQ(split.next(one), c.expected) << c.bound << " " << c.length;
  }
  // The bound leaves ample room for a folder answer of 100,000 entries with long paths.
  message::FileInfoReponse answer;
  for (int i = 0; i < 100000; ++i) {
    auto* f = answer.add_file_infos();
    f->set_file_name(std::string(60, 'n') + std::to_string(i));
    f->set_path("/storage/emulated/0/" + std::string(120, 'p') + "/" + f->file_name());
    f->set_size(1LL << 40);
    f->set_last_modifiled(1700000000000LL);
  }
  EXPECT_LT(answer.ByteSizeLong() * 2, frame::kDefaultMaxPayload);
}

}  // namespace

// One splitter and one frame record serve a socket's frames one after another: room kept from a
// large frame is reused for the next ones, whatever their sizes, and never mixes their bytes.
TEST(ProtocolFrameSplitter, ReusedRoomKeepsSuccessiveFramesApart) {
  ProtoAuth& ctx = keyedContext();
  FrameSplitter split(Direction::PhoneToComputer);
  ProBufMsg got;  // reused, as a request socket does
  const size_t sizes[] = {300000, 5, 3u << 20, 0, 70000, 1};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string payload(sizes[i], '\0');
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    const auto bytes = phoneFrame(552, payload, i % 2 ? &ctx : nullptr);
    // Delivered as a socket does: moved-in reads of at most 64 KiB.
    bool framed = false;
    for (size_t off = 0; off < bytes.size(); off += 65536) {
      const size_t end = std::min(bytes.size(), off + 65536);
      split.append(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(end)));
      const uint8_t* frameBytes = nullptr;
      size_t length = 0;
      const auto st = split.next(frameBytes, length);
      ASSERT_NE(st, SplitStatus::Bad);
      if (st != SplitStatus::Frame) continue;
      ASSERT_EQ(end, bytes.size()) << "frame " << i << " ended early";
      ASSERT_TRUE(frame::decodePhoneFrame(frameBytes, length, got));
      if (i % 2) {
        ASSERT_EQ(SecAuth::sharedInstance().decryptProtobufData(&ctx, got), 0);
      }
      framed = true;
    }
    ASSERT_TRUE(framed) << "frame " << i;
    EXPECT_TRUE(std::string(got.pdata.begin(), got.pdata.end()) == payload) << "frame " << i;
    EXPECT_EQ(split.buffered(), 0u);
  }
}

// A request socket keeps a large answer's room for the next one; a channel of rare large frames
// gives it back as soon as the frame is taken and more bytes come, and still frames everything.
TEST(ProtocolFrameSplitter, RoomOfALargeFrameIsKeptOnlyWhereLargeFramesFollowEachOther) {
  const auto large = phoneFrame(552, std::string(1u << 20, 'x'), nullptr);
  const auto small = phoneFrame(203, "beat", nullptr);
  struct Case {
    size_t retained;
    bool keepsRoom;
  };
  for (const Case c : {Case{FrameSplitter::kRetainedBytes, true}, Case{FrameSplitter::kSmallRetainedBytes, false}}) {
    FrameSplitter split(Direction::PhoneToComputer, frame::kDefaultMaxPayload, c.retained);
    std::vector<uint8_t> got;
    for (size_t off = 0; off < large.size(); off += 65536)
      split.append(large.data() + off, std::min<size_t>(65536, large.size() - off));
    ASSERT_EQ(split.next(got), SplitStatus::Frame);
    EXPECT_EQ(got, large);
    split.append(small.data(), small.size());
    EXPECT_EQ(split.capacity() >= large.size(), c.keepsRoom) << c.retained;
    ASSERT_EQ(split.next(got), SplitStatus::Frame);
    EXPECT_EQ(got, small);
    // Moved-in reads follow the same rule.
    split.append(std::vector<uint8_t>(large.begin(), large.end()));
    ASSERT_EQ(split.next(got), SplitStatus::Frame);
    split.append(std::vector<uint8_t>(small.begin(), small.end()));
    EXPECT_EQ(split.capacity() >= large.size(), c.keepsRoom) << c.retained;
    ASSERT_EQ(split.next(got), SplitStatus::Frame);
    EXPECT_EQ(got, small);
  }
}
