// Import and export of photos through the media catalogue's tasks against the simulated phone,
// each against raw loopback TCP moving the same files file to file.
//
// Import: the import task pushes every photo over the bridge, registers them with the phone
// in batches, and the phone indexes each one, makes its thumbnail from the photo and sends one
// new-media report per photo; the time runs until the last report has reached the catalogue.
// Export: the export task pulls the same photos into a folder of the computer. Both take turns
// with their references over TAVIK_BENCH_ROUNDS rounds (at least 8 and an even number, the
// order swapped each round, so each side goes first as often as second); the medians are
// compared and the rounds' spread printed beside each verdict, with the reference's median by
// its place in the round. Every side writes into a folder emptied before it and starts once the
// machine and its disk have written out what the side before left (benchenv::settleWrites),
// both outside the timing.
// Prints each ratio (raw loopback time / task time) beside its goal (>= 0.5).
// The goal's amount is 1 GiB (TAVIK_BENCH_FULL=1); a short run moves 128 MiB, and
// TAVIK_BENCH_MEDIA_TRANSFER_MIB sets another amount.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "loopback_listener.h"
#include "media/VLAddMediaTask.h"
#include "media/VLExportMediaTask.h"
#include "media/support/MediaSession.h"
#include "platform/dispatch.h"
#include "sim/SampleMedia.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCamera = "/storage/emulated/0/DCIM/Camera";

struct BenchSession : mediatest::MediaSession {
  void TestBody() override {}
};

size_t benchMiB() {
  return std::max<size_t>(static_cast<size_t>(benchenv::sized("TAVIK_BENCH_MEDIA_TRANSFER_MIB", 128, 1024)), 8);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds to send the files over one fresh loopback TCP connection, the sender reading each
// file and the receiver writing each into its own file under `into`. Like the tasks it is
// compared with, it writes new files into an empty folder and starts with nothing left for the
// machine to write out (both outside the timing).
double rawLoopbackFiles(const std::vector<fs::path>& files, const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  sockaddr_in a{};
  const int ls = benchsupport::listenOnLoopback(a);
  if (ls < 0) return -1;
  std::vector<uint64_t> sizes;
  for (const auto& f : files) sizes.push_back(fs::file_size(f));
  benchenv::settleWrites();
  const auto t0 = Clock::now();
  std::thread receiver([&] {
    const int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < files.size(); ++i) {
      const int out = ::open((into / files[i].filename()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (uint64_t left = sizes[i]; left > 0;) {
        const ssize_t k = ::recv(c, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
        if (k <= 0) break;
        if (::write(out, buf.data(), static_cast<size_t>(k)) != k) break;
        left -= static_cast<uint64_t>(k);
      }
      ::close(out);
    }
    ::close(c);
  });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    const int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t k;
    while ((k = ::read(in, buf.data(), buf.size())) > 0) {
      for (ssize_t off = 0; off < k;) {
        const ssize_t sent = ::send(s, buf.data() + off, static_cast<size_t>(k - off), MSG_NOSIGNAL);
        if (sent <= 0) break;
        off += sent;
      }
    }
    ::close(in);
  }
  ::shutdown(s, SHUT_WR);
  receiver.join();
  const double secs = since(t0);
  ::close(s);
  ::close(ls);
  return secs;
}

// "import 310 MB/s vs raw loopback 900 MB/s: ratio 0.34 (goal >= 0.50) NOT MET", and its counters.
std::string report(benchmark::State& state, const std::string& what, double ours, double raw, double mb) {
  const double ratio = ours > 0 ? raw / ours : 0;
  state.counters[what + "_MBps"] = mb / ours;
  state.counters[what + "_raw_loopback_MBps"] = mb / raw;
  state.counters[what + "_ratio"] = ratio;
  char text[200];
  std::snprintf(text, sizeof text, "%s %.0f MB/s vs raw loopback %.0f MB/s: ratio %.2f (goal >= 0.50)%s", what.c_str(),
                mb / ours, mb / raw, ratio, ratio < 0.5 ? " NOT MET" : " met");
  return text;
}

void BM_PhotoImportAndExport(benchmark::State& state) {
  BenchSession s;
  s.SetUp();
  if (::testing::Test::HasFatalFailure()) {
    state.SkipWithError("no session with the simulated phone");
    s.TearDown();
    return;
  }
  // The tasks wait on the bridge as the product does: the test session's stretched waits
  // (for loaded sanitizer runs) would add seconds of idle time to every task's start.
  // TAVIK_BRIDGE_WAIT_SCALE still stretches them when the machine is too loaded for that.
  VLBridgeSettings::shared().setTransportWaitScale(std::nullopt);
  // Camera photos: one 24-megapixel JPEG of our own, written under many names (each copy gets
  // a different trailer after its end marker, so no two files are the same).
  const auto photo = sim::samplePictureJpeg(6000, 4000, 7);
  const size_t total = benchMiB() << 20;
  const size_t count = std::max<size_t>(1, (total + photo.size() - 1) / photo.size());
  const fs::path local = fs::path(s.scratch()) / "photos";
  fs::create_directories(local);
  std::vector<fs::path> files;
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    files.push_back(local / ("IMG_" + std::to_string(100000 + i) + ".jpg"));
    std::ofstream out(files.back(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.size()));
    out << "bench-" << i;
    paths.push_back(files.back().string());
  }
  const double mb = static_cast<double>(count * photo.size()) / 1e6;
  state.counters["photos"] = static_cast<double>(count);
  state.counters["photo_MB"] = static_cast<double>(photo.size()) / 1e6;

  // Each round imports the photos under new names (the previous round's copies leave the phone
  // first) and takes turns with the reference, the order swapped each round; the exports then
  // take turns with theirs the same way. Medians of TAVIK_BENCH_ROUNDS rounds (at least 8, an
  // even number: each side goes first in as many rounds as it goes second).
  const int rounds = (benchenv::rounds(8) + 1) / 2 * 2;
  std::vector<double> imports, rawImports, exports, rawExports;
  // The references by their place in the round (inTurn runs ours first in even rounds): a
  // leftover of the side before would show as a difference between the two.
  std::vector<double> rawInAfter[2], rawOutAfter[2];
  std::vector<std::string> lastNames;
  bool failed = false;
  for (auto _ : state) {
    for (int r = 0; r < rounds && !failed; ++r) {
      // This round's names: the files move to them on the computer.
      std::vector<std::string> names;
      for (size_t i = 0; i < count; ++i) {
        const fs::path renamed = local / ("IMG_" + std::to_string(r) + "_" + std::to_string(100000 + i) + ".jpg");
        fs::rename(files[i], renamed);
        files[i] = renamed;
        paths[i] = renamed.string();
        names.push_back(renamed.filename().string());
      }
      for (const auto& n : lastNames) fs::remove(s.phone.host(std::string(kCamera) + "/" + n));
      double ours = 0, raw = 0;
      benchenv::inTurn(
          r,
          [&] {
            // Import into the camera tab; done when the phone has reported every photo.
            s.load(1);
            const int reportsBefore = s.rec->count(kMediaReportAdded);
            const int doneBefore = s.rec->count(kMediaImportFinished);
            benchenv::settleWrites();
            const auto t0 = Clock::now();
            s.media->addMedias(paths, std::nullopt, 1);
            const bool imported = platform::runMainQueueUntil(
                [&] {
                  return s.rec->count(kMediaImportFinished) > doneBefore &&
                         s.rec->count(kMediaReportAdded) >= reportsBefore + static_cast<int>(count);
                },
                std::chrono::seconds(3600));
            ours = since(t0);
            failed = !imported || mediatest::intOf(s.rec->last(kMediaImportFinished), "success") != static_cast<int64_t>(count);
          },
          [&] { raw = rawLoopbackFiles(files, fs::path(s.scratch()) / "raw-in"); });
      if (failed) {
        state.SkipWithError("the import did not finish");
        break;
      }
      std::printf("  import round %d: %.2f s, raw loopback %.2f s (%s first); %s\n", r + 1, ours, raw,
                  r % 2 == 0 ? "import" : "raw loopback", benchenv::machineNow().c_str());
      imports.push_back(ours);
      rawImports.push_back(raw);
      rawInAfter[r % 2 == 0].push_back(raw);
      lastNames = names;
    }
    if (failed) break;
    // Export the last round's photos into an empty folder, in turns with the same files copied
    // over raw loopback.
    std::vector<fs::path> onPhone;
    for (const auto& n : lastNames) onPhone.push_back(s.phone.host(std::string(kCamera) + "/" + n));
    VLMedia::List records;
    for (const auto& m : s.media->getCameraPictures())
      if (std::find(lastNames.begin(), lastNames.end(), fs::path(m->orignPath).filename().string()) != lastNames.end())
        records.push_back(m);
    const fs::path out = fs::path(s.scratch()) / "exported";
    for (int r = 0; r < rounds; ++r) {
      double ours = 0, raw = 0;
      benchenv::inTurn(
          r,
          [&] {
            fs::remove_all(out);
            fs::create_directories(out);
            const int exportsBefore = s.rec->count(kMediaExportFinished);
            benchenv::settleWrites();
            const auto e0 = Clock::now();
            s.media->exportMedias(records, out.string() + "/", false);
            const bool exported = platform::runMainQueueUntil(
                [&] { return s.rec->count(kMediaExportFinished) > exportsBefore; }, std::chrono::seconds(3600));
            ours = since(e0);
            failed = !exported || mediatest::intOf(s.rec->last(kMediaExportFinished), "success") != static_cast<int64_t>(count);
          },
          [&] { raw = rawLoopbackFiles(onPhone, fs::path(s.scratch()) / "raw-out"); });
      if (failed) {
        state.SkipWithError("the export did not finish");
        break;
      }
      std::printf("  export round %d: %.2f s, raw loopback %.2f s (%s first); %s\n", r + 1, ours, raw,
                  r % 2 == 0 ? "export" : "raw loopback", benchenv::machineNow().c_str());
      exports.push_back(ours);
      rawExports.push_back(raw);
      rawOutAfter[r % 2 == 0].push_back(raw);
    }
    if (failed) break;
    state.SetIterationTime(benchenv::median(imports) + benchenv::median(exports));
  }
  if (!failed && !imports.empty() && !exports.empty()) {
    const double importSecs = benchenv::median(imports), exportSecs = benchenv::median(exports);
    state.counters["goal"] = 0.5;
    state.SetLabel(report(state, "import", importSecs, benchenv::median(rawImports), mb) + "; " +
                   report(state, "export", exportSecs, benchenv::median(rawExports), mb));
    benchenv::verdictOverRounds("photo import over raw loopback", rawImports, imports, false, 0.5);
    benchenv::verdictOverRounds("photo export over raw loopback", rawExports, exports, false, 0.5);
    std::printf("  raw loopback first in its round / right after the task: import %s / %s s, export %s / %s s; at "
                "the end %s\n",
                benchenv::medianSpread(rawInAfter[0]).c_str(), benchenv::medianSpread(rawInAfter[1]).c_str(),
                benchenv::medianSpread(rawOutAfter[0]).c_str(), benchenv::medianSpread(rawOutAfter[1]).c_str(),
                benchenv::machineNow().c_str());
  }
  s.TearDown();
}

}  // namespace

BENCHMARK(BM_PhotoImportAndExport)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
