// File manager benchmarks against the in-process simulated phone, each with its reference
// measured in the same run and the ratio printed beside its goal:
//   listing: request to the data source's sorted records vs the bare parse of the same answer (goal <= 3x)
//   many small files: import and export vs Debian's adb push/pull of the same folder (goal >= 0.5x)
//   one large file: import and export vs a raw loopback copy of the same bytes (goal >= 0.5x)
//   search: time from the phone's first batch to the first hit in the list (goal < 100 ms)
// Short runs by default; TAVIK_BENCH_FULL=1 runs the sizes of the goals.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "common/free_port.h"
#include "devicelink/VLADBSocket.h"
#include "filemanager/tasks/VLAddFileTask.h"
#include "filemanager/tasks/VLExportFileTask.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufManager.h"
#include "sim/AdbDevice.h"
#include "platform/bulk_memory.h"
#include "sim/service/FolderListing.h"
#include "support/FileManagerFixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The allocator as the app sets it up at start (before any thread).
[[maybe_unused]] const bool kAllocatorConfigured = (platform::configureAllocator(), true);

bool full() {
  const char* v = std::getenv("TAVIK_BENCH_FULL");
  return v && *v && std::string(v) != "0";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The fixture of the end-to-end tests, driven by hand.
class Harness : public fmtest::FileManagerE2e {
 public:
  Harness() { SetUp(); }
  ~Harness() override { TearDown(); }
  void TestBody() override {}
};

void makeFiles(const fs::path& dir, int n, size_t size) {
  fs::create_directories(dir);
  const std::string data(size, 'f');
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << data;
}

// What the phone itself must do for the listing, timed alone on the same folder with the
// simulated phone's own code: read the folder, one statx per entry, the answer's records
// encoded. No listing can end before this.
double phoneWorkSeconds(const sim::PhoneContext& phone, const fs::path& folder, const std::string& phonePath) {
  const auto t0 = Clock::now();
  const auto listing = sim::service::FolderListing::read(phone, folder, phonePath);
  platform::BulkMemory answer(listing.encodedSize());
  const uint8_t* end = listing.encode(answer.data());
  benchmark::DoNotOptimize(end);
  return seconds(Clock::now() - t0);
}

void BM_Listing(benchmark::State& state) {
  Harness h;
  const int entries = full() ? 100000 : 20000;
  const std::string dir = h.phoneDir("BenchList");
  makeFiles(h.host(dir), entries, 0);
  double e2e = 0, parse = 0, phoneWork = 0;
  for (auto _ : state) {
    const int before = h.view->finishedCount(kCmdList);
    const auto t0 = Clock::now();
    h.logic->openDir(dir);
    fmtest::pump([&] { return h.view->finishedCount(kCmdList) > before; }, 600000);
    h.logic->syncSortByFirstKey("file_name", std::nullopt, 1, true, true);
    e2e = seconds(Clock::now() - t0);
    // The same answer, parsed alone.
    message::FileInfoReponse answer;
    answer.set_state(0);
    for (const auto& f : h.logic->fileList()) {
      auto* i = answer.add_file_infos();
      i->set_file_name(f->file_name);
      i->set_path(f->path);
      i->set_directory(f->directory);
      i->set_write(f->write);
      i->set_last_modifiled(f->last_modifiled);
      i->set_size(f->size);
    }
    const std::string bytes = answer.SerializeAsString();
    const auto p0 = Clock::now();
    message::FileInfoReponse parsed;
    parsed.ParseFromString(bytes);
    benchmark::DoNotOptimize(parsed.file_infos_size());
    parse = seconds(Clock::now() - p0);
    phoneWork = phoneWorkSeconds(h.phone.context(), h.host(dir), dir);
    state.SetIterationTime(e2e);
  }
  state.counters["entries"] = entries;
  std::printf("listing %d entries: end to end %.1f ms, bare parse %.1f ms, ratio %.1fx (goal <= 3x)\n", entries,
              e2e * 1000, parse * 1000, e2e / parse);
  std::printf("  the phone's own part alone (read the folder, one statx per entry, the answer encoded): %.1f ms (%.1fx the parse)\n",
              phoneWork * 1000, phoneWork / parse);
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Debian's adb, attached to the same simulated phone: seconds of one push or pull, or a
// negative value when it is not there.
struct RealAdb {
  explicit RealAdb(Harness& h) : device(h.phone.root(), h.phone.serial()) {
    if (!fs::exists("/usr/bin/adb") || !device.start(0).empty()) return;
    home = h.local("adbhome").string();
    fs::create_directories(home);
    port = std::to_string(testcommon::freeLoopbackPort());
    target = "127.0.0.1:" + std::to_string(device.port());
    run("start-server");
    run("connect " + target);
    for (int i = 0; i < 50; ++i) {
      if (run("-s " + target + " get-state") == 0) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~RealAdb() {
    if (!port.empty()) run("kill-server");
  }
  int run(const std::string& args) {
    const std::string cmd = "HOME='" + home + "' /usr/bin/adb -P " + port + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  double timed(const std::string& args) {
    const auto t0 = Clock::now();
    const int rc = run("-s " + target + " " + args);
    return rc == 0 ? seconds(Clock::now() - t0) : -1;
  }
  sim::AdbDeviceServer device;
  std::string home, port, target;
  bool ok = false;
};

double runImport(Harness& h, const std::vector<std::string>& paths, const std::string& dest) {
  fs::create_directories(h.host(dest));
  auto owner = std::make_shared<fmtest::TaskOwner>();
  auto task = std::make_shared<VLAddFileTask>();
  task->pathList = paths;
  task->importPath = dest;
  const auto t0 = Clock::now();
  h.runTask(task, owner);
  return seconds(Clock::now() - t0);
}

double runExport(Harness& h, const VLFilePtr& what, const fs::path& to) {
  fs::create_directories(to);
  auto owner = std::make_shared<fmtest::TaskOwner>();
  auto task = std::make_shared<VLExportFileTask>();
  task->files = {what};
  task->exportDir = to.string();
  const auto t0 = Clock::now();
  h.runTask(task, owner);
  return seconds(Clock::now() - t0);
}

// Round trips of a piece of work: every bridge exchange (a read after a write on a bridge
// socket) and every service request frame.
struct RoundTrips {
  uint64_t bridge = 0, service = 0;
  static RoundTrips now() {
    return {VLADBSocket::roundTrips(), static_cast<uint64_t>(ProtoBufManager::commandCounter().load())};
  }
  RoundTrips operator-(const RoundTrips& o) const { return {bridge - o.bridge, service - o.service}; }
  std::string perFile(int n) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f (bridge %.2f, service %.2f)", static_cast<double>(bridge + service) / n,
                  static_cast<double>(bridge) / n, static_cast<double>(service) / n);
    return buf;
  }
};

void BM_SmallFiles(benchmark::State& state) {
  Harness h;
  const int n = full() ? 10000 : 500;
  const fs::path src = h.local("small/Batch");
  makeFiles(src, n, 4096);
  double imp = 0, exp = 0;
  RoundTrips impTrips, expTrips;
  for (auto _ : state) {
    const auto r0 = RoundTrips::now();
    imp = runImport(h, {src.string()}, h.phoneDir("SmallIn"));
    const auto r1 = RoundTrips::now();
    exp = runExport(h, h.phoneFile(h.phoneDir("SmallIn/Batch"), true), h.local("small/out"));
    impTrips = r1 - r0;
    expTrips = RoundTrips::now() - r1;
    state.SetIterationTime(imp + exp);
  }
  std::printf("%d files of 4 KiB: import %.0f files/s, export %.0f files/s\n", n, n / imp, n / exp);
  std::printf("  round trips per file: import %s, export %s\n", impTrips.perFile(n).c_str(),
              expTrips.perFile(n).c_str());
  RealAdb adb(h);
  if (!adb.ok) {
    std::printf("  Debian adb reference skipped: /usr/bin/adb missing or could not attach the simulated phone\n");
    return;
  }
  const double push = adb.timed("push " + src.string() + " " + h.phoneDir("AdbIn"));
  const double pull = adb.timed("pull " + h.phoneDir("AdbIn") + " " + h.local("small/adbout").string());
  std::printf("  adb push %.0f files/s, pull %.0f files/s; ratio import %.2fx, export %.2fx (goal >= 0.5x)\n",
              n / push, n / pull, push / imp, pull / exp);
}
BENCHMARK(BM_SmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// A raw loopback copy of the same bytes: one socket, one reader, no protocol.
double loopbackCopy(const fs::path& file) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const auto t0 = Clock::now();
  std::thread reader([&] {
    int c = ::accept(ls, nullptr, nullptr);
    std::ofstream out(file.string() + ".copy", std::ios::binary);
    std::vector<char> buf(1 << 16);
    ssize_t r;
    while ((r = ::read(c, buf.data(), buf.size())) > 0) out.write(buf.data(), r);
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    const char* p = buf.data();
    size_t left = static_cast<size_t>(in.gcount());
    while (left > 0) {
      const ssize_t w = ::write(s, p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  ::close(s);
  reader.join();
  ::close(ls);
  const double t = seconds(Clock::now() - t0);
  fs::remove(file.string() + ".copy");
  return t;
}

void BM_LargeFile(benchmark::State& state) {
  Harness h;
  const size_t size = full() ? (size_t{1} << 30) : (size_t{128} << 20);
  const fs::path file = h.local("large/big.bin");
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'L');
    for (size_t i = 0; i < size >> 20; ++i) out << block;
  }
  // Each round runs the import, the export and the raw loopback copy one after the other, so
  // that a change in the shared machine's pace meets all three; the totals give the ratios.
  const int rounds = full() ? 3 : 1;
  const double mib = static_cast<double>(size) / (1 << 20);
  double imp = 0, exp = 0, raw = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const std::string in = h.phoneDir("LargeIn" + std::to_string(r));
      const fs::path out = h.local("large/out" + std::to_string(r));
      const double i = runImport(h, {file.string()}, in);
      const double e = runExport(h, h.phoneFile(in + "/big.bin"), out);
      const double w = loopbackCopy(file);
      std::printf("  round %d: import %.0f MiB/s, export %.0f MiB/s, raw loopback %.0f MiB/s\n", r + 1, mib / i, mib / e,
                  mib / w);
      imp += i;
      exp += e;
      raw += w;
      std::error_code ec;
      fs::remove_all(out, ec);
      fs::remove_all(h.host(in), ec);
    }
    state.SetIterationTime(imp + exp);
  }
  std::printf("%.0f MiB x %d: import %.0f MiB/s, export %.0f MiB/s, raw loopback %.0f MiB/s; ratio import %.2fx, export "
              "%.2fx (goal >= 0.5x)\n",
              mib, rounds, mib * rounds / imp, mib * rounds / exp, mib * rounds / raw, raw / imp, raw / exp);
}
BENCHMARK(BM_LargeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_SearchFirstHit(benchmark::State& state) {
  Harness h;
  const int hits = 10000;
  makeFiles(h.host(h.phoneDir("Find")), hits, 0);
  // When the phone's first batch went out: the first hit report on the event channel.
  std::atomic<Clock::rep> firstBatch{0};
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kSEARCH_FILE_RESULT_REPORT_NOTIFICATION, [&](const platform::Notification&) {
        Clock::rep zero = 0;
        firstBatch.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
      });
  double firstHit = 0, all = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    h.logic->serachFiles(h.phoneDir("Find"), "f");
    fmtest::pump([&] { return !h.logic->fileList().empty(); }, 600000);
    const auto shown = Clock::now();
    fmtest::pump([&] { return h.view->finishedCount(kCmdSearch) == 1; }, 600000);
    all = seconds(Clock::now() - t0);
    firstHit = seconds(shown - Clock::time_point(Clock::duration(firstBatch.load())));
    state.SetIterationTime(all);
  }
  std::printf("search with %zu hits: first hit in the list %.1f ms after the phone's first batch (goal < 100 ms), "
              "all hits in %.0f ms\n",
              h.logic->fileList().size(), firstHit * 1000, all * 1000);
}
BENCHMARK(BM_SearchFirstHit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
