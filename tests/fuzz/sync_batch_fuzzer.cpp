// libFuzzer target: many files pulled over one bridge sync connection (batchsync), a loopback
// stand-in for the bridge server answering each file's RECV with that file's replies. Several
// requests are in flight; a file the phone refuses (or whose replies break off) ends the
// connection, and the files asked after it go again on a new one, where they get their own
// replies again.
//
// - Without a stop, a file is reported ok exactly when its replies are DATA packets of at most
//   64 KiB, each whole, then DONE; with a stop, an ok file still had such replies.
// - An ok file holds exactly the packets' bytes (a file target, or the caller's writer, which
//   is finished once); its moved bytes add up to its size. A failed file leaves nothing: no
//   file, no temporary file beside it, no finished writer.
// - done() comes exactly once for each file, and the batch ends.
//
// Input: byte 0: bit 0 pulls into the caller's writers instead of files; bits 1-3, when not
// 0, stop the batch once that many files are done. The rest is split at "NEXT" into the
// files' replies (at most 12 files).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicelink/VLSyncBatch.h"
#include "tests/fuzz/bridge_stand_in.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFiles = 12;
constexpr std::string_view kSeparator = "NEXT";
constexpr std::string_view kPhoneFolder = "/sdcard/batch/f";

using Replies = std::vector<std::string_view>;

// Serves one connection as the bridge server does: the transport switch and "sync:" answered
// with OKAY, then each RECV with the replies of the file it names, up to where the pull stops
// reading. Replies that do not end in DONE end the connection: the phone hangs up after them.
void serveConnection(int fd, const Replies& files) {
  std::string request;
  if (standin::readRequest(fd, request) && request.rfind("host:transport", 0) == 0) {
    standin::writeAll(fd, "OKAY", 4);
    if (standin::readRequest(fd, request) && request == "sync:") {
      standin::writeAll(fd, "OKAY", 4);
      for (;;) {
        std::string head, path;
        if (!standin::readExactly(fd, 8, head) || head.compare(0, 4, "RECV") != 0 ||
            !standin::readExactly(fd, standin::le32(reinterpret_cast<const uint8_t*>(head.data() + 4)), path))
          break;
        if (path.rfind(kPhoneFolder, 0) != 0) std::abort();  // a path the batch was not given
        const size_t index = std::stoul(path.substr(kPhoneFolder.size()));
        if (index >= files.size()) std::abort();
        const auto* bytes = reinterpret_cast<const uint8_t*>(files[index].data());
        const standin::PullReading r = standin::readPull(bytes, files[index].size());
        standin::writeAll(fd, bytes, r.used);
        if (!r.file) {
          ::shutdown(fd, SHUT_WR);
          break;
        }
      }
    }
  }
  standin::drainAndClose(fd);
}

// The caller's writer: what it is given, kept once finished.
struct Finished {
  std::mutex mutex;
  std::map<size_t, std::string> files;
};

class MemoryWriter : public batchsync::Writer {
 public:
  MemoryWriter(size_t index, Finished& finished) : index_(index), finished_(finished) {}
  bool write(const uint8_t* data, size_t n) override {
    if (done_) std::abort();  // nothing after finish()
    bytes_.append(reinterpret_cast<const char*>(data), n);
    return true;
  }
  bool finish() override {
    if (done_) std::abort();
    done_ = true;
    std::lock_guard<std::mutex> lk(finished_.mutex);
    if (!finished_.files.emplace(index_, bytes_).second) std::abort();  // finished once per file
    return true;
  }

 private:
  size_t index_;
  Finished& finished_;
  std::string bytes_;
  bool done_ = false;
};

Replies split(std::string_view input) {
  Replies files;
  for (;;) {
    const size_t p = input.find(kSeparator);
    files.push_back(input.substr(0, p));
    if (p == std::string_view::npos || files.size() == kMaxFiles) return files;
    input.remove_prefix(p + kSeparator.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const standin::Listener& listener = standin::bridge();
  static const fs::path dir = fuzzScratchFolder("batch");
  if (size < 1) return 0;
  const bool intoWriters = data[0] & 1;
  const size_t stopAfter = (data[0] >> 1) & 7;
  const Replies replies = split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const size_t n = replies.size();

  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  std::vector<batchsync::Pair> files;
  for (size_t i = 0; i < n; ++i)
    files.emplace_back(std::string(kPhoneFolder) + std::to_string(i), (dir / "out" / ("f" + std::to_string(i))).string());

  std::vector<int> reported(n, -1);
  std::vector<uint64_t> moved(n, 0);
  size_t doneCount = 0;
  const batchsync::Done done = [&](size_t i, bool ok) {
    if (i >= n || reported[i] != -1) std::abort();  // once per file
    reported[i] = ok;
    ++doneCount;
  };
  const batchsync::Stop stop = [&] { return stopAfter != 0 && doneCount >= stopAfter; };
  Finished finished;
  {
    const standin::Serving phone(listener, [&](int fd) { serveConnection(fd, replies); });
    if (intoWriters) {
      batchsync::pullAllInto("FUZZ0001", files,
                             [&](size_t i) { return std::make_unique<MemoryWriter>(i, finished); }, done, stop);
    } else {
      batchsync::pullAll("FUZZ0001", files, done, stop, [&](size_t i, uint64_t bytes) {
        if (i >= n) std::abort();
        moved[i] += bytes;
      });
    }
  }

  size_t okFiles = 0;
  for (size_t i = 0; i < n; ++i) {
    if (reported[i] == -1) std::abort();  // every file is reported
    const auto want =
        standin::readPull(reinterpret_cast<const uint8_t*>(replies[i].data()), replies[i].size()).file;
    const bool ok = reported[i] == 1;
    if (ok && !want) std::abort();
    if (stopAfter == 0 && !ok && want) std::abort();
    if (!ok) continue;
    ++okFiles;
    if (intoWriters) {
      const auto it = finished.files.find(i);
      if (it == finished.files.end() || it->second != *want) std::abort();
    } else {
      std::ifstream in(files[i].second, std::ios::binary);
      if (std::string(std::istreambuf_iterator<char>(in), {}) != *want) std::abort();
      if (moved[i] != want->size()) std::abort();
    }
  }
  // Only ok files are there: no failed file, no temporary file, no finished writer of a failed
  // file.
  if (intoWriters) {
    if (finished.files.size() != okFiles) std::abort();
  } else {
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
      (void)e;
      ++entries;
    }
    if (entries != okFiles) std::abort();
  }
  return 0;
}
