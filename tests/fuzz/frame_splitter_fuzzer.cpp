// libFuzzer target: the frame splitter in both directions. The same bytes fed whole, fed in
// arbitrary cuts, and handed over as chunks (append(vector&&), frames taken in place) must give
// the same frames and the same verdict; every frame it hands out must decode; and the frames
// followed by what takeRest() hands back are the stream itself.
//
// The splitter runs with a small cap on the frame size: a header announcing 64 MiB would
// otherwise cost a large reservation on every run under the sanitizers, and the cap's own
// refusal is part of what is checked.
//
// Input: byte 0 picks the direction (bit 0) and seeds the cuts; the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/frame/FrameCodec.h"

namespace {

constexpr uint64_t kFuzzMaxPayload = 64 * 1024;

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  bool bad = false;
};

// Takes every whole frame now buffered; false once the splitter has called the stream bad.
// In place: the frames are taken without a copy.
bool drainInPlace(frame::FrameSplitter& s, Outcome& out) {
  for (;;) {
    const uint8_t* frame = nullptr;
    size_t length = 0;
    const auto st = s.next(frame, length);
    if (st == frame::SplitStatus::NeedMore) return true;
    if (st == frame::SplitStatus::Bad) {
      out.bad = true;
      return false;
    }
    out.frames.emplace_back(frame, frame + length);
  }
}

bool drain(frame::FrameSplitter& s, Outcome& out) {
  for (;;) {
    std::vector<uint8_t> bytes;
    const auto st = s.next(bytes);
    if (st == frame::SplitStatus::NeedMore) return true;
    if (st == frame::SplitStatus::Bad) {
      out.bad = true;
      return false;
    }
    out.frames.push_back(std::move(bytes));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto dir = (data[0] & 1) ? frame::Direction::ComputerToPhone : frame::Direction::PhoneToComputer;
  uint32_t seed = data[0] | 0x100u;
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;

  Outcome whole;
  std::vector<uint8_t> rest;
  {
    frame::FrameSplitter s(dir, kFuzzMaxPayload);
    s.append(stream, len);
    drain(s, whole);
    if (!whole.bad) {
      rest = s.takeRest();
      if (s.buffered() != 0) std::abort();
    }
  }
  // Fed in pieces of 1..maxPiece bytes (drawn from the seed), each piece handed on by feed,
  // until the splitter calls the stream bad.
  auto inPieces = [&](size_t maxPiece, auto&& feed) {
    size_t at = 0;
    while (at < len) {
      seed = seed * 1103515245u + 12345u;
      const size_t n = std::min<size_t>(1 + (seed >> 16) % maxPiece, len - at);
      const bool more = feed(stream + at, n);
      at += n;
      if (!more) break;
    }
  };
  Outcome cut;
  {
    frame::FrameSplitter s(dir, kFuzzMaxPayload);
    inPieces(37, [&](const uint8_t* p, size_t n) {
      s.append(p, n);
      return drain(s, cut);
    });
  }
  Outcome chunks;
  {
    frame::FrameSplitter s(dir, kFuzzMaxPayload);
    inPieces(300, [&](const uint8_t* p, size_t n) {
      s.append(std::vector<uint8_t>(p, p + n));
      return drainInPlace(s, chunks);
    });
  }
  if (whole.bad != cut.bad || whole.frames != cut.frames) std::abort();
  if (whole.bad != chunks.bad || whole.frames != chunks.frames) std::abort();
  if (!whole.bad) {
    // Nothing lost, nothing added: the frames, then the rest, are the stream.
    std::vector<uint8_t> joined;
    for (const auto& f : whole.frames) joined.insert(joined.end(), f.begin(), f.end());
    joined.insert(joined.end(), rest.begin(), rest.end());
    if (joined != std::vector<uint8_t>(stream, stream + len)) std::abort();
  }
  for (const auto& f : whole.frames) {
    ProBufMsg msg;
    const bool ok = dir == frame::Direction::PhoneToComputer ? frame::decodePhoneFrame(f.data(), f.size(), msg)
                                                             : frame::decodeComputerFrame(f.data(), f.size(), msg);
    if (!ok) std::abort();
  }
  return 0;
}
