// libFuzzer target: the frame splitter in both directions. The same bytes fed whole and fed in
// arbitrary cuts must give the same frames and the same verdict; every frame it hands out must
// decode.
//
// Input: byte 0 picks the direction (bit 0) and seeds the cuts; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/frame/FrameCodec.h"

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  bool bad = false;
};

// Takes every whole frame now buffered; false once the splitter has called the stream bad.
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
  {
    frame::FrameSplitter s(dir);
    s.append(stream, len);
    drain(s, whole);
  }
  Outcome cut;
  {
    frame::FrameSplitter s(dir);
    size_t at = 0;
    while (at < len) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = 1 + (seed >> 16) % 37;
      const size_t n = piece < len - at ? piece : len - at;
      s.append(stream + at, n);
      at += n;
      if (!drain(s, cut)) break;
    }
  }
  if (whole.bad != cut.bad || whole.frames != cut.frames) std::abort();
  for (const auto& f : whole.frames) {
    ProBufMsg msg;
    const bool ok = dir == frame::Direction::PhoneToComputer ? frame::decodePhoneFrame(f.data(), f.size(), msg)
                                                             : frame::decodeComputerFrame(f.data(), f.size(), msg);
    if (!ok) std::abort();
  }
  return 0;
}
