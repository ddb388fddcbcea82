// File manager benchmarks against the in-process simulated phone, each with its reference
// measured in the same run and the ratio printed beside its goal:
//   listing: the computer's side of the listing (a recorded answer of the phone received, read into
//     records and made into the sorted rows) vs the bare parse of the same answer (goal <= 3x); the
//     whole request to the simulated phone and back beside it, for information
//   many small files: import and export vs Debian's adb push/pull of the same folder (goal >= 1x)
//   one large file: import and export vs Debian's adb push/pull of the same file (goal >= 1x), and
//     vs a raw loopback copy of the same bytes (goal >= 0.5x); our sync client's plain push and
//     pull of the same file show what the tasks add to the transfer (no goal)
// The transfers of both sides go the route of a real phone: through a Debian adb server of this
// benchmark's own (on a free port, stopped at the end) attached to the simulated phone's
// debug-bridge transport. Our side and adb take turns over TAVIK_BENCH_ROUNDS rounds (at least
// 7, the order swapped each round), and the medians are compared; the rounds' own ratios give
// the spread printed beside each verdict.
//   search: time from the phone's first batch to the first hit in the list (goal < 100 ms)
// Short runs by default; TAVIK_BENCH_FULL=1 runs the sizes of the goals (100,000 entries, 10,000
// files, 1 GiB).
// TAVIK_BENCH_BUSY=<n> runs the transfer rounds beside n busy loops, started and stopped here.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "bench_env.h"
#include "debian_adb_server.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLADBSocket.h"
#include "filemanager/tasks/VLAddFileTask.h"
#include "filemanager/tasks/VLExportFileTask.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufManager.h"
#include "platform/bulk_memory.h"
#include "protocol/request/ProtoBufImpl.h"
#include "recorded_answer.h"
#include "sim/service/FolderListing.h"
#include "support/FileManagerFixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The allocator as the app sets it up at start (before any thread).
[[maybe_unused]] const bool kAllocatorConfigured = (platform::configureAllocator(), true);

bool full() { return benchenv::full(); }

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
  for (int i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'f');
    name += ".bin";
    std::ofstream(dir / name, std::ios::binary) << data;
  }
}

// The phone's answer to the listing of `folder`, as the simulated phone's file service makes
// it (the folder's entries in their wire form, then the rest of the answer), and the seconds
// that took: what the phone itself must do, read the folder, one statx per entry, the answer's
// records encoded. No listing can end before it.
std::pair<std::string, double> phoneAnswer(const sim::PhoneContext& phone, const fs::path& folder,
                                           const std::string& phonePath) {
  const auto t0 = Clock::now();
  const auto listing = sim::service::FolderListing::read(phone, folder, phonePath);
  message::FileInfoReponse rest;
  rest.set_state(0);
  std::string bytes(listing.encodedSize() + rest.ByteSizeLong(), '\0');
  auto* out = reinterpret_cast<uint8_t*>(bytes.data());
  rest.SerializeWithCachedSizesToArray(listing.encode(out));
  return {std::move(bytes), seconds(Clock::now() - t0)};
}

// The listing of a folder of 100,000 entries (20,000 in a short run). The goal (<= 3x the bare
// parse of the same answer) is the computer's: a recorded answer of the phone, enciphered as
// the phone sends it, is received on a request socket's receive path, read into the file
// records as the folder task reads it, and made into the view's sorted rows, against parsing
// the same plain bytes alone; the two take turns (the order swapped each round) and the
// medians are compared. The whole request to the simulated phone and back is timed too, for
// information: it holds the phone's own part, which alone takes several times the parse.
void BM_Listing(benchmark::State& state) {
  Harness h;
  const int entries = full() ? 100000 : 20000;
  const std::string dir = h.phoneDir("BenchList");
  makeFiles(h.host(dir), entries, 0);
  double e2e = 0;
  std::string why;
  std::vector<double> computer, parse;
  double phoneWork = 0;
  for (auto _ : state) {
    const int before = h.view->finishedCount(kCmdList);
    const auto t0 = Clock::now();
    h.logic->openDir(dir);
    fmtest::pumpWithin([&] { return h.view->finishedCount(kCmdList) > before; }, std::chrono::minutes(10));
    h.logic->syncSortByFirstKey("file_name", std::nullopt, 1, true, true);
    e2e = seconds(Clock::now() - t0);
    if (static_cast<int>(h.logic->fileList().size()) != entries) {
      why = "the listing did not show every entry";
      break;
    }
    // The phone's answer to the same request, recorded.
    const auto [payload, phoneSeconds] = phoneAnswer(h.phone.context(), h.host(dir), dir);
    phoneWork = phoneSeconds;
    const auto recorded = benchsupport::RecordedAnswer::of(552, payload);
    auto socket = ProtoBufManager::create(recorded.session);
    // The computer's side: the answer received, read into the records, the rows made and sorted.
    auto computerSide = [&]() -> double {
      // The rows of the round before go first, outside the timing: the bare parse has nothing
      // of its own to release either.
      h.logic->setFileList(std::nullopt);
      auto records = std::make_shared<VLFileListBuilder>();
      std::optional<VLFileList> files;
      const auto c0 = Clock::now();
      auto handlers = ProtoBufImpl::fileListAnswer(
          dir, kFileListAll, [&](FileListResult&&, int32_t, const ProtoError& e) {
            if (!e) files = records->finish();
          }, records);
      socket->installPending(551, std::move(handlers.block), 0, std::move(handlers.decoder));
      recorded.feed(*socket);
      if (!files) return -1;
      // As the view's controller takes a finished listing.
      h.logic->setFileList(std::nullopt);
      h.logic->setFileList(*files);
      h.logic->syncSortByFirstKey("file_name", std::nullopt, 1, true, true);
      const double s = seconds(Clock::now() - c0);
      return static_cast<int>(h.logic->fileList().size()) == entries ? s : -1;
    };
    auto bareParse = [&] {
      const auto p0 = Clock::now();
      message::FileInfoReponse parsed;
      const bool ok = parsed.ParseFromString(payload);
      benchmark::DoNotOptimize(parsed.file_infos_size());
      const double s = seconds(Clock::now() - p0);
      return ok && parsed.file_infos_size() == entries ? s : -1;
    };
    computerSide();  // both warm up once
    bareParse();
    for (int r = 0; r < benchenv::rounds() && why.empty(); ++r) {
      double c = 0, p = 0;
      benchenv::inTurn(r, [&] { c = computerSide(); }, [&] { p = bareParse(); });
      if (c < 0 || p < 0) why = c < 0 ? "the recorded answer did not become every row" : "the bare parse failed";
      computer.push_back(c);
      parse.push_back(p);
    }
    if (!why.empty()) break;
    state.SetIterationTime(benchenv::median(computer));
  }
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const double parseMs = benchenv::median(parse) * 1000;
  state.counters["entries"] = entries;
  std::printf("listing %d entries: the computer's side %.1f ms, bare parse %.1f ms (medians of %zu rounds); %s\n",
              entries, benchenv::median(computer) * 1000, parseMs, computer.size(), benchenv::machineNow().c_str());
  std::printf("  for information: end to end %.1f ms (%.1fx the parse), the phone's own part alone (read the folder, "
              "one statx per entry, the answer encoded) %.1f ms (%.1fx the parse)\n",
              e2e * 1000, e2e * 1000 / parseMs, phoneWork * 1000, phoneWork * 1000 / parseMs);
  benchenv::verdictOverRounds("listing: the computer's side over the bare parse", computer, parse, true, 3);
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Debian's adb, attached to the same simulated phone.
// The phone's end of the transport runs in a process of its own, as a real phone's does: the
// app's side and adb's client then share their processes with nothing of the phone's.
struct RealAdb : benchadb::DebianAdbServer {
  explicit RealAdb(Harness& h)
      : DebianAdbServer(h.phone.root(), h.phone.serial(), h.local("adbhome"), benchadb::PhoneEnd::OwnProcess) {}
};

// While it lives, the tasks' pushes and pulls go through Debian's adb server (the route of a
// real phone) instead of straight to the simulator's bridge server.
struct ThroughAdbServer {
  ThroughAdbServer(Harness& h, const RealAdb& adb) : h_(h) {
    VLDevice::sharedInstance()->setDevicePort(adb.port());
    h.linkDevice->setSerialno(adb.target());
  }
  ~ThroughAdbServer() {
    VLDevice::sharedInstance()->setDevicePort(h_.server.port());
    h_.linkDevice->setSerialno(h_.phone.serial());
  }
  Harness& h_;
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

// The same export as the page starts it: through the file page's logic, whose progress window
// is updated on the main thread (here the main queue, run by this thread until the end).
// The processor time of this process so far (every thread, user and kernel), in seconds.
double processorSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double runPageExport(Harness& h, const VLFilePtr& what, const fs::path& to) {
  fs::create_directories(to);
  const auto t0 = Clock::now();
  auto task = h.logic->exportFiles({what}, to.string() + "/");
  if (!task || !fmtest::pumpWithin([&] { return task->isFinished() && !h.logic->exportFileTask; }, std::chrono::minutes(10))) return -1;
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

// Without Debian's adb attached to the simulated phone there is no reference: the case is skipped.
bool referenceReady(benchmark::State& state, const RealAdb& adb) {
  if (adb.ok()) return true;
  state.SkipWithError("Debian's adb is missing or could not attach the simulated phone: no reference");
  for (auto _ : state) {
  }
  return false;
}

void BM_SmallFiles(benchmark::State& state) {
  Harness h;
  const int n = full() ? 10000 : 500;
  const fs::path src = h.local("small/Batch");
  makeFiles(src, n, 4096);
  RealAdb adb(h);
  if (!referenceReady(state, adb)) return;
  ThroughAdbServer route(h, adb);
  const int rounds = benchenv::rounds();
  std::vector<double> imports, exports, pushes, pulls;
  RoundTrips impTrips, expTrips;
  const benchenv::BusyLoops busy;  // TAVIK_BENCH_BUSY: the rounds run beside busy loops
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const std::string tag = std::to_string(r);
      double imp = 0, exp = 0, push = 0, pull = 0;
      // Every transfer starts with nothing left to write out from the one before it (the
      // settling itself is outside the timing), into folders no round has used.
      auto ours = [&] {
        benchenv::settleWrites();
        const auto r0 = RoundTrips::now();
        imp = runImport(h, {src.string()}, h.phoneDir("SmallIn" + tag));
        const auto r1 = RoundTrips::now();
        const VLFilePtr imported = h.phoneFile(h.phoneDir("SmallIn" + tag + "/Batch"), true);
        benchenv::settleWrites();
        const auto r2 = RoundTrips::now();
        exp = runExport(h, imported, h.local("small/out" + tag));
        impTrips = r1 - r0;
        expTrips = RoundTrips::now() - r2;
      };
      auto theirs = [&] {
        benchenv::settleWrites();
        push = adb.timed("push " + src.string() + " " + h.phoneDir("AdbIn" + tag));
        benchenv::settleWrites();
        pull = adb.timed("pull " + h.phoneDir("AdbIn" + tag) + " " + h.local("small/adbout" + tag).string());
      };
      if (r % 2 == 0) {
        ours();
        theirs();
      } else {
        theirs();
        ours();
      }
      std::printf("  round %d: import %.2f s, export %.2f s; adb push %.2f s, pull %.2f s\n", r + 1, imp, exp, push, pull);
      if (push < 0 || pull < 0) {
        state.SkipWithError("Debian's adb failed: no reference");
        break;
      }
      imports.push_back(imp);
      exports.push_back(exp);
      pushes.push_back(push);
      pulls.push_back(pull);
      std::error_code ec;
      for (const char* d : {"SmallIn", "AdbIn"}) fs::remove_all(h.host(h.phoneDir(d + tag)), ec);
      fs::remove_all(h.local("small/out" + tag), ec);
      fs::remove_all(h.local("small/adbout" + tag), ec);
    }
    state.SetIterationTime(benchenv::median(imports) + benchenv::median(exports));
  }
  const double imp = benchenv::median(imports), exp = benchenv::median(exports);
  const double push = benchenv::median(pushes), pull = benchenv::median(pulls);
  std::printf("%d files of 4 KiB, medians of %d rounds: import %.0f files/s, export %.0f files/s; adb push %.0f files/s, "
              "pull %.0f files/s\n",
              n, rounds, n / imp, n / exp, n / push, n / pull);
  std::printf("  round trips per file: import %s, export %s\n", impTrips.perFile(n).c_str(), expTrips.perFile(n).c_str());
  benchenv::verdictOverRounds("small files: import over adb push" + busy.beside(), pushes, imports, false, 1.0);
  benchenv::verdictOverRounds("small files: export over adb pull" + busy.beside(), pulls, exports, false, 1.0);
}
BENCHMARK(BM_SmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Writes the file's data out to the disk now, so that no timed transfer pays for it.
void settleOnDisk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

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
  // Written out before the rounds: the side that goes first would otherwise pay for it.
  settleOnDisk(file);
  RealAdb adb(h);
  if (!referenceReady(state, adb)) return;
  ThroughAdbServer route(h, adb);
  // Each round runs the import (the task, to its end) and the export (as the page starts it, to
  // the end of its progress window's updates), adb push and pull of
  // the same file, and the raw loopback copy, our side and adb in turns, so that a change in the
  // shared machine's pace meets all of them; the medians give the ratios.
  const int rounds = benchenv::rounds();
  const double mib = static_cast<double>(size) / (1 << 20);
  std::vector<double> imports, exports, pushes, pulls, raws, plainPushes, plainPulls, besidePulls;
  const benchenv::BusyLoops busy;  // TAVIK_BENCH_BUSY: the rounds run beside busy loops
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const std::string in = h.phoneDir("LargeIn" + std::to_string(r));
      const std::string adbIn = h.phoneDir("AdbLargeIn" + std::to_string(r));
      const fs::path out = h.local("large/out" + std::to_string(r));
      const fs::path adbOut = h.local("large/adbout" + std::to_string(r));
      fs::create_directories(h.host(adbIn));
      fs::create_directories(adbOut);
      const std::string plainIn = h.phoneDir("PlainIn" + std::to_string(r));
      const fs::path plainOut = h.local("large/plainout" + std::to_string(r));
      double i = 0, e = 0, p = 0, q = 0, pp = 0, pq = 0;
      // Each side's copies go once its turn is over (outside the timing), so that a round holds
      // at most the original and one side's two copies on the shared disk.
      std::error_code ec;
      auto remove = [&](const fs::path& computer, const std::string& phone) {
        fs::remove_all(computer, ec);
        fs::remove_all(h.host(phone), ec);
      };
      // Every transfer starts with nothing left to write out from the one before it.
      auto ours = [&] {
        benchenv::settleWrites();
        i = runImport(h, {file.string()}, in);
        // The page's export and our plain pull of the same phone file back to back, in turns:
        // the pair meets one state of the machine, so their ratio shows what the page's road
        // adds even where whole rounds move by a factor of two.
        const fs::path besideOut = h.local("large/besideout" + std::to_string(r));
        fs::create_directories(besideOut);
        double b = 0, eCpu = 0, bCpu = 0;
        benchenv::inTurn(
            r,
            [&] {
              benchenv::settleWrites();
              const double c0 = processorSeconds();
              const benchenv::ProfiledSpan span("export");
              e = runPageExport(h, h.phoneFile(in + "/big.bin"), out);
              eCpu = processorSeconds() - c0;
            },
            [&] {
              benchenv::settleWrites();
              const double c0 = processorSeconds();
              const auto t0 = Clock::now();
              b = VLADBCommunication::pull(in + "/big.bin", (besideOut / "big.bin").string(), adb.target()) == 0
                      ? seconds(Clock::now() - t0)
                      : -1;
              bCpu = processorSeconds() - c0;
              fs::remove_all(besideOut, ec);
            });
        besidePulls.push_back(b);
        std::printf("  round %d: page's export %.2f s (our processor %.2f s), our plain pull beside it %.2f s (%.2f s)\n",
                    r + 1, e, eCpu, b, bCpu);
        remove(out, in);
      };
      auto theirs = [&] {
        benchenv::settleWrites();
        p = adb.timed("push " + file.string() + " " + adbIn + "/big.bin");
        benchenv::settleWrites();
        q = adb.timed("pull " + adbIn + "/big.bin " + (adbOut / "big.bin").string());
        remove(adbOut, adbIn);
      };
      // Our sync client alone on the same file and route: what the tasks add to the transfer.
      auto plain = [&] {
        benchenv::settleWrites();
        auto t0 = Clock::now();
        const bool pushed = VLADBCommunication::push(file.string(), plainIn + "/big.bin", adb.target()) == 0;
        pp = pushed ? seconds(Clock::now() - t0) : -1;
        benchenv::settleWrites();
        t0 = Clock::now();
        bool pulled = false;
        {
          const benchenv::ProfiledSpan span("plain-pull");
          pulled = VLADBCommunication::pull(plainIn + "/big.bin", (plainOut / "big.bin").string(), adb.target()) == 0;
        }
        pq = pulled ? seconds(Clock::now() - t0) : -1;
        remove(plainOut, plainIn);
      };
      // The three take turns, each round starting one further along, so that over the rounds
      // each meets each place in the order alike.
      const std::function<void()> sides[3] = {ours, theirs, plain};
      for (int k = 0; k < 3; ++k) sides[(r + k) % 3]();
      benchenv::settleWrites();
      const double w = loopbackCopy(file);
      std::printf("  round %d: import %.0f MiB/s, export %.0f MiB/s; our plain push %.0f MiB/s, pull %.0f MiB/s; adb push "
                  "%.0f MiB/s, pull %.0f MiB/s; raw loopback %.0f MiB/s; %s\n",
                  r + 1, mib / i, mib / e, mib / pp, mib / pq, mib / p, mib / q, mib / w, benchenv::machineNow().c_str());
      std::fflush(stdout);
      if (p < 0 || q < 0) {
        state.SkipWithError("Debian's adb failed: no reference");
        break;
      }
      if (pp < 0 || pq < 0) {
        state.SkipWithError("our plain push or pull failed");
        break;
      }
      plainPushes.push_back(pp);
      plainPulls.push_back(pq);
      imports.push_back(i);
      exports.push_back(e);
      pushes.push_back(p);
      pulls.push_back(q);
      raws.push_back(w);
      fs::remove_all(out, ec);
      fs::remove_all(adbOut, ec);
      fs::remove_all(h.host(in), ec);
      fs::remove_all(h.host(adbIn), ec);
      fs::remove_all(plainOut, ec);
      fs::remove_all(h.host(plainIn), ec);
    }
    state.SetIterationTime(benchenv::median(imports) + benchenv::median(exports));
  }
  const double imp = benchenv::median(imports), exp = benchenv::median(exports);
  const double push = benchenv::median(pushes), pull = benchenv::median(pulls), raw = benchenv::median(raws);
  std::printf("%.0f MiB, medians of %d rounds: import %.0f MiB/s, export %.0f MiB/s; adb push %.0f MiB/s, pull %.0f MiB/s; "
              "raw loopback %.0f MiB/s\n",
              mib, rounds, mib / imp, mib / exp, mib / push, mib / pull, mib / raw);
  benchenv::verdictOverRounds("large file: import over adb push" + busy.beside(), pushes, imports, false, 1.0);
  benchenv::verdictOverRounds("large file: export over adb pull" + busy.beside(), pulls, exports, false, 1.0);
  // No goal: what each task costs beyond its file's transfer by our sync client alone.
  std::printf("large file: import task time / our plain push time %.2f; page's export time / our plain pull time %.2f\n",
              imp / benchenv::median(plainPushes), exp / benchenv::median(plainPulls));
  // Goal: the page's export within 5% of our plain pull of the same file, the two back to back.
  if (std::find(besidePulls.begin(), besidePulls.end(), -1.0) == besidePulls.end())
    benchenv::verdictOverRounds("large file: page's export over our plain pull back to back" + busy.beside(), exports,
                                besidePulls, true, 1.05);
  else
    std::printf("large file: a plain pull beside the page's export failed: no comparison\n");
  benchenv::verdictOverRounds("large file: import over a raw loopback copy", raws, imports, false, 0.5);
  benchenv::verdictOverRounds("large file: export over a raw loopback copy", raws, exports, false, 0.5);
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
    fmtest::pumpWithin([&] { return !h.logic->fileList().empty(); }, std::chrono::minutes(10));
    const auto shown = Clock::now();
    fmtest::pumpWithin([&] { return h.view->finishedCount(kCmdSearch) == 1; }, std::chrono::minutes(10));
    all = seconds(Clock::now() - t0);
    firstHit = seconds(shown - Clock::time_point(Clock::duration(firstBatch.load())));
    state.SetIterationTime(all);
  }
  std::printf("search with %zu hits: first hit in the list %.1f ms after the phone's first batch (goal < 100 ms), "
              "all hits in %.0f ms\n",
              h.logic->fileList().size(), firstHit * 1000, all * 1000);
  std::printf("search: first hit %.1f ms (goal < 100 ms) %s\n", firstHit * 1000, firstHit < 0.1 ? "met" : "NOT MET");
}
BENCHMARK(BM_SearchFirstHit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

