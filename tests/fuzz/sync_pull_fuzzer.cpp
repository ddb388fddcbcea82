// libFuzzer target: a pull over the bridge's sync protocol, reading whatever the phone sends
// after the request: a loopback stand-in for the bridge server accepts the connection, answers
// the transport switch and "sync:" with OKAY, then sends the input and hangs up.
//
// - The pull succeeds exactly when the bytes are DATA packets of at most 64 KiB, each whole,
//   then DONE; the file (or the cache entry) then holds exactly the packets' bytes.
// - A pull that fails leaves no file at the target and nothing beside it.
//
// Input: byte 0: bit 0 pulls into the data cache instead of a file; the rest is the phone's.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/VLADBCmd.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLSyncReply.h"
#include "tests/fuzz/bridge_stand_in.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

// Serves one connection as the bridge server does: the two answers, the pull's request, then
// the phone's bytes. A phone that stopped mid-way hangs up; otherwise the connection stays
// until the pull closes it.
void serve(const standin::Listener& listener, const uint8_t* data, size_t size) {
  const int fd = listener.accept();
  if (fd < 0) return;
  std::string request;
  if (standin::readRequest(fd, request)) {
    standin::writeAll(fd, "OKAY", 4);
    if (standin::readRequest(fd, request)) {
      standin::writeAll(fd, "OKAY", 4);
      std::string recv, path;
      if (standin::readExactly(fd, 8, recv) &&
          standin::readExactly(fd, standin::le32(reinterpret_cast<const uint8_t*>(recv.data() + 4)), path)) {
        standin::writeAll(fd, data, size);
        if (!standin::readPull(data, size).ends) ::shutdown(fd, SHUT_WR);
      }
    }
  }
  standin::drainAndClose(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const standin::Listener& server = standin::bridge();
  static const fs::path dir = fuzzScratchFolder("pull");
  if (size < 1) return 0;
  const bool toCache = data[0] & 1;
  const uint8_t* phone = data + 1;
  const size_t len = size - 1;

  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  const fs::path target = dir / "out" / "pulled.bin";
  std::thread phoneSide(serve, std::cref(server), phone, len);
  auto device = std::make_shared<VLDevice>();
  device->setSerialno("FUZZ0001");
  std::optional<std::vector<uint8_t>> cached;
  VLPullCache::setSink([&](const std::vector<uint8_t>& bytes, const std::string&) { cached = bytes; });
  VLPullHint hint;
  hint.size = len;
  int32_t rc = 0;
  {
    VLADBCmd cmd;
    rc = cmd.pull("/sdcard/file.bin", toCache ? std::string() : target.string(), device, {}, hint);
  }
  phoneSide.join();

  const auto want = standin::readPull(phone, len).file;
  if ((rc == 0) != want.has_value()) std::abort();
  if (toCache) {
    if (rc == 0 && (!cached || std::string(cached->begin(), cached->end()) != *want)) std::abort();
    if (rc != 0 && cached) std::abort();
  } else if (rc == 0) {
    std::ifstream in(target, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != *want) std::abort();
  }
  // A failed pull leaves nothing; a pull into a file leaves that file alone.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    (void)e;
    ++entries;
  }
  if (entries != (rc == 0 && !toCache ? 1u : 0u)) std::abort();
  return 0;
}
