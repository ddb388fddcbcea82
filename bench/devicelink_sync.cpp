// Sync push and pull of the bridge client, each beside a reference measured in the same run on
// the same machine:
// - BM_SyncPull / BM_SyncPush: our client straight to the simulator's ADB bridge server, against
//   a raw loopback TCP copy of the same bytes (file to file for a pull, memory to memory for a
//   push); a pull also reports its peak memory growth (VmHWM after a reset of the high-water
//   mark; the simulated phone runs in this process too, reading with one 64 KiB buffer).
// - BM_AgainstDebianAdb: our client and Debian's `adb` command-line client pulling and pushing
//   the same file on the same route, in turns (the order swapped each round): straight to the
//   simulator's bridge server, and through Debian's adb server attached to the simulated phone's
//   debug-bridge transport (the route of a real phone). Our side runs in this process, or in a
//   fresh process per transfer (devicelink_sync_once) as `adb` does. Each side's median time
//   over the rounds gives the ratio. Skipped with a message when Debian's adb is not installed.
//
// Every case prints our throughput, the reference's, their ratio and the goal. Sizes: the
// goal's 128 MiB (TAVIK_BENCH_MIB=<n> picks another); TAVIK_BENCH_FULL=1 adds the 1 GiB cases.
// TAVIK_BENCH_ROUNDS=<n> sets the rounds (7, the least, by default); every comparison takes turns
// (the order swapped each round) and prints the rounds' spread beside its verdict.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "../tests/common/free_port.h"
#include "../tests/common/system_adb_watch.h"
#include "bench_env.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"
#include "platform/process_runner.h"
#include "sim/AdbDevice.h"
#include "sim/BridgeServer.h"
#include "sim/SimRoot.h"
#include "sim_bridge_env.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDebianAdb = "/usr/bin/adb";

long benchMiB() { return benchenv::sized("TAVIK_BENCH_MIB", 128, 128); }
size_t benchBytes() { return static_cast<size_t>(benchMiB()) << 20; }

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double mbps(size_t bytes, double secs) { return secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0; }

struct Env {
  fs::path dir;
  std::unique_ptr<sim::SimRoot> root;
  std::unique_ptr<sim::BridgeServer> server;

  Env() {
    dir = fs::temp_directory_path() / ("dl-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "local");
    fs::create_directories(dir / "home");
    benchsupport::keepBridgeToolsAway(dir);
    // Debian's adb keeps its key and state under HOME: a throw-away one.
    ::setenv("HOME", (dir / "home").c_str(), 1);
    root = std::make_unique<sim::SimRoot>(dir / "sim");
    root->create();
    auto phone = sim::PhoneState::sample("BENCH");
    phone.mode = sim::BridgeMode::Adb;
    root->addPhone(phone, false);
    root->plug("BENCH");
    server = std::make_unique<sim::BridgeServer>(*root, sim::BridgeKind::Adb);
    server->start(0);
    useServer(server->port());
  }
  ~Env() {
    server->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void useServer(uint16_t port) {
    auto shared = VLDevice::sharedInstance();
    shared->setVdbOn(false);
    shared->setAdbOn(true);
    shared->setDevicePort(port);
  }
  fs::path phoneFile(const std::string& name) const {
    fs::path p = root->storageDir("BENCH") / "storage" / "emulated" / "0" / name;
    fs::create_directories(p.parent_path());
    return p;
  }
  static Env& get() {
    static Env env;
    return env;
  }
};

// The file of n bytes, written out to the disk before any timing: the side that goes first would
// otherwise pay for it.
void makeFile(const fs::path& p, size_t n) {
  if (fs::exists(p) && fs::file_size(p) == n) return;
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t left = n; left > 0;) {
      size_t k = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(k));
      left -= k;
    }
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}

// Seconds to move n bytes over a fresh loopback TCP connection. With `from`, the sender reads
// them from that file and the receiver writes them to `to` (file to file); otherwise both ends
// work from memory.
double rawLoopbackSeconds(size_t n, const fs::path& from = {}, const fs::path& to = {}) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  auto t0 = Clock::now();
  std::thread reader([ls, to] {
    int c = ::accept(ls, nullptr, nullptr);
    int out = to.empty() ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(1 << 20);
    ssize_t k;
    while ((k = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
      if (out >= 0 && ::write(out, buf.data(), static_cast<size_t>(k)) != k) break;
    }
    if (out >= 0) ::close(out);
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int in = from.empty() ? -1 : ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20, 'r');
  for (size_t left = n; left > 0;) {
    size_t want = std::min(left, buf.size());
    if (in >= 0 && ::read(in, buf.data(), want) != static_cast<ssize_t>(want)) break;
    size_t off = 0;
    while (off < want) {
      ssize_t k = ::send(s, buf.data() + off, want - off, MSG_NOSIGNAL);
      if (k <= 0) break;
      off += static_cast<size_t>(k);
    }
    left -= want;
  }
  if (in >= 0) ::close(in);
  ::shutdown(s, SHUT_WR);
  reader.join();
  double secs = seconds(t0);
  ::close(s);
  ::close(ls);
  return secs;
}

long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void report(benchmark::State& state, const char* ours, double oursMBps, const char* ref, double refMBps,
            double goal, const char* route = "") {
  const double ratio = refMBps > 0 ? oursMBps / refMBps : 0;
  state.counters[std::string(ours) + "_MBps"] = oursMBps;
  state.counters[std::string(ref) + "_MBps"] = refMBps;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = goal;
  char label[400];
  if (goal > 0) {
    std::snprintf(label, sizeof label, "%s%s %.0f MB/s vs %s %.0f MB/s: ratio %.2f (goal >= %.2f)%s", route, ours,
                  oursMBps, ref, refMBps, ratio, goal, ratio < goal ? " NOT MET" : " met");
  } else {
    std::snprintf(label, sizeof label, "%s%s %.0f MB/s vs %s %.0f MB/s: ratio %.2f (reference is the ceiling)", route,
                  ours, oursMBps, ref, refMBps, ratio);
  }
  state.SetLabel(label);
}

void BM_SyncPush(benchmark::State& state) {
  auto& env = Env::get();
  Env::useServer(env.server->port());
  const size_t n = benchBytes();
  fs::path src = env.dir / "local" / "push-src.bin";
  makeFile(src, n);
  double ours = 0, raw = 0;
  std::vector<double> oursRounds, rawRounds;
  int turn = 0;
  for (auto _ : state) {
    double s = 0;
    benchenv::inTurn(
        turn++,
        [&] {
          auto t0 = Clock::now();
          int32_t rc = VLADBCommunication::push(src.string(), "/sdcard/bench-push.bin", "BENCH");
          s = seconds(t0);
          if (rc != 0) state.SkipWithError("push failed");
        },
        [&] { rawRounds.push_back(rawLoopbackSeconds(n)); });
    state.SetIterationTime(s);
    oursRounds.push_back(s);
    ours += s;
    raw += rawRounds.back();
  }
  benchenv::verdictOverRounds("push over a raw loopback copy (the ceiling, no goal)", rawRounds, oursRounds, false, 0);
  const auto iters = static_cast<size_t>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(iters * n));
  // The push goal is the pace of the real client; the raw copy is the ceiling.
  report(state, "push", mbps(n * iters, ours), "raw_tcp_mem", mbps(n * iters, raw), 0);
}

void BM_SyncPull(benchmark::State& state) {
  auto& env = Env::get();
  Env::useServer(env.server->port());
  const size_t n = benchBytes();
  fs::path phoneFile = env.phoneFile("bench-pull.bin");
  makeFile(phoneFile, n);
  fs::path dst = env.dir / "local" / "pulled.bin";
  fs::path rawDst = env.dir / "local" / "raw-copy.bin";
  double ours = 0, raw = 0;
  long peakGrowth = 0;
  std::vector<double> oursRounds, rawRounds;
  int turn = 0;
  for (auto _ : state) {
    double s = 0;
    benchenv::inTurn(
        turn++,
        [&] {
          resetPeakRss();
          long before = peakRssKiB();
          auto t0 = Clock::now();
          int32_t rc = VLADBCommunication::pull("/sdcard/bench-pull.bin", dst.string(), "BENCH");
          s = seconds(t0);
          peakGrowth = std::max(peakGrowth, peakRssKiB() - before);
          if (rc != 0) state.SkipWithError("pull failed");
        },
        [&] { rawRounds.push_back(rawLoopbackSeconds(n, phoneFile, rawDst)); });
    state.SetIterationTime(s);
    oursRounds.push_back(s);
    ours += s;
    raw += rawRounds.back();
  }
  benchenv::verdictOverRounds("pull over a raw loopback file copy (the ceiling, no goal)", rawRounds, oursRounds, false, 0);
  const auto iters = static_cast<size_t>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(iters * n));
  report(state, "pull", mbps(n * iters, ours), "raw_tcp_file", mbps(n * iters, raw), 0);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakGrowth) / 1024.0;
  std::error_code ec;
  fs::remove(dst, ec);
  fs::remove(rawDst, ec);
}

// Runs Debian's adb with the arguments; true when it exited with 0.
bool runAdb(const std::vector<std::string>& args, std::string* output = nullptr) {
  platform::Process p(kDebianAdb, args);
  if (!p.start()) return false;
  std::string out = p.readToEnd();
  p.waitUntilExit();
  if (output) *output = out;
  return p.exitStatus() == 0;
}

// The simulated phone's debug-bridge transport with a Debian adb server of our own (on a free
// port, never the standard one) attached to it; the server is stopped at the end, whatever
// happened.
struct DebianAdbRoute {
  std::unique_ptr<sim::AdbDeviceServer> device;
  uint16_t serverPort = 0;
  std::string serial;
  std::string error;

  explicit DebianAdbRoute(Env& env) {
    device = std::make_unique<sim::AdbDeviceServer>(*env.root, "BENCH");
    if (!device->start(0).empty()) {
      error = "the simulated phone's debug-bridge transport did not start";
      return;
    }
    serverPort = testcommon::freeLoopbackPort();
    serial = "127.0.0.1:" + std::to_string(device->port());
    const std::string p = std::to_string(serverPort);
    // Stopped at the end below; should this process die first, a watcher stops it then.
    testcommon::stopSystemAdbServersWhenThisProcessEnds(p);
    runAdb({"-P", p, "start-server"});
    std::string out;
    runAdb({"-P", p, "connect", serial}, &out);
    std::string st;
    for (int i = 0; i < 50 && st != "device\n"; ++i) {
      runAdb({"-P", p, "-s", serial, "get-state"}, &st);
      if (st != "device\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (st != "device\n") error = "Debian's adb server did not attach the simulated phone: " + out;
  }
  ~DebianAdbRoute() {
    if (serverPort != 0) runAdb({"-P", std::to_string(serverPort), "kill-server"});
    if (device) device->stop();
  }
};

// Our client's one-transfer tool, beside this benchmark.
fs::path onceTool() { return fs::read_symlink("/proc/self/exe").parent_path() / "devicelink_sync_once"; }

// One transfer with our client in a fresh process; true when it succeeded.
bool oursInFreshProcess(uint16_t port, const std::string& serial, bool push, const std::string& from,
                        const std::string& to) {
  platform::Process p(onceTool().string(), {std::to_string(port), serial, push ? "push" : "pull", from, to});
  if (!p.start()) return false;
  p.readToEnd();
  p.waitUntilExit();
  return p.exitStatus() == 0;
}

// state.range(0): 0 straight to the simulator's bridge server, 1 through Debian's adb server.
// state.range(1): 0 pull, 1 push. state.range(2): MiB. state.range(3): 1 when our side runs in
// a fresh process per transfer.
void BM_AgainstDebianAdb(benchmark::State& state) {
  if (!fs::exists(kDebianAdb)) {
    state.SkipWithError("Debian's adb is not installed (/usr/bin/adb missing): no same-route comparison");
    for (auto _ : state) {
    }
    return;
  }
  auto& env = Env::get();
  const bool viaAdbServer = state.range(0) == 1;
  const bool push = state.range(1) == 1;
  const size_t n = static_cast<size_t>(state.range(2)) << 20;
  const bool fresh = state.range(3) == 1;
  std::unique_ptr<DebianAdbRoute> route;
  uint16_t serverPort = env.server->port();
  std::string serial = "BENCH";
  if (viaAdbServer) {
    route = std::make_unique<DebianAdbRoute>(env);
    if (!route->error.empty()) {
      state.SkipWithError(route->error.c_str());
      for (auto _ : state) {
      }
      return;
    }
    serverPort = route->serverPort;
    serial = route->serial;
  }
  if (fresh && !fs::exists(onceTool())) {
    state.SkipWithError("devicelink_sync_once is missing beside the benchmark");
    for (auto _ : state) {
    }
    return;
  }
  Env::useServer(serverPort);
  const std::vector<std::string> base = {"-P", std::to_string(serverPort), "-s", serial};
  fs::path local = env.dir / "local" / ("debian-src-" + std::to_string(n) + ".bin");
  const std::string phoneName = "debian-pull-" + std::to_string(n) + ".bin";
  fs::path phoneFile = env.phoneFile(phoneName);
  makeFile(push ? local : phoneFile, n);
  fs::path oursDst = env.dir / "local" / "ours.bin";
  fs::path theirsDst = env.dir / "local" / "theirs.bin";
  std::vector<double> ours, theirs;
  int turn = 0;
  for (auto _ : state) {
    // Alternate which client goes first, so that neither always meets a warm cache.
    for (int k = 0; k < 2; ++k) {
      const bool oursNow = (k == 0) == (turn % 2 == 0);
      // Each transfer makes a new file, as a user's pull or push to a new name does: the
      // previous round's copy is removed first, outside the timing. Left in place, each side
      // would be timed replacing a 1 GiB file whose pages the kernel is still writing out, and
      // the two clients replace differently (adb removes the old file before its transfer, ours
      // only once the new one is complete), so the comparison would no longer be of one pull.
      std::error_code gone;
      fs::remove(oursDst, gone);
      fs::remove(theirsDst, gone);
      fs::remove(env.phoneFile("ours-push.bin"), gone);
      fs::remove(env.phoneFile("theirs-push.bin"), gone);
      benchenv::settleWrites();
      auto t0 = Clock::now();
      bool ok;
      if (oursNow) {
        const std::string from = push ? local.string() : "/sdcard/" + phoneName;
        const std::string to = push ? "/sdcard/ours-push.bin" : oursDst.string();
        if (fresh) {
          ok = oursInFreshProcess(serverPort, serial, push, from, to);
        } else {
          ok = push ? VLADBCommunication::push(from, to, serial) == 0 : VLADBCommunication::pull(from, to, serial) == 0;
        }
      } else {
        std::vector<std::string> args = base;
        if (push) args.insert(args.end(), {"push", local.string(), "/sdcard/theirs-push.bin"});
        else args.insert(args.end(), {"pull", "/sdcard/" + phoneName, theirsDst.string()});
        std::string out;
        ok = runAdb(args, &out);
        if (!ok) std::printf("adb failed: %s\n", out.c_str());
      }
      const double s = seconds(t0);
      if (!ok) state.SkipWithError(oursNow ? "our transfer failed" : "Debian's adb transfer failed");
      (oursNow ? ours : theirs).push_back(s);
      if (oursNow) state.SetIterationTime(s);
    }
    ++turn;
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * n));
  std::string where = viaAdbServer ? "[via Debian's adb server" : "[straight to the simulator";
  where += fresh ? ", ours in a fresh process" : ", ours in this process";
  where += ", " + std::to_string(n >> 20) + " MiB, median of " + std::to_string(ours.size()) + "] ";
  report(state, push ? "our_push" : "our_pull", mbps(n, benchenv::median(ours)), push ? "adb_push" : "adb_pull",
         mbps(n, benchenv::median(theirs)), 1.0, where.c_str());
  benchenv::verdictOverRounds(std::string(push ? "push" : "pull") + " over adb's " + where, theirs, ours, false, 1.0);
  Env::useServer(env.server->port());
  std::error_code ec;
  fs::remove(oursDst, ec);
  fs::remove(theirsDst, ec);
  fs::remove(env.phoneFile("ours-push.bin"), ec);
  fs::remove(env.phoneFile("theirs-push.bin"), ec);
  if (n > (256u << 20)) fs::remove(push ? local : phoneFile, ec);  // the large files are not kept
}

void registerAgainstDebianAdb() {
  const long mib = benchMiB();
  // {via Debian's adb server, push, MiB, ours in a fresh process}
  std::vector<std::vector<int64_t>> cases = {{0, 0, mib, 0}, {0, 1, mib, 0}, {1, 0, mib, 0},
                                             {1, 1, mib, 0}, {1, 0, mib, 1}, {1, 1, mib, 1}};
  if (benchenv::full() && mib != 1024) {
    cases.push_back({1, 0, 1024, 1});
    cases.push_back({1, 1, 1024, 1});
  }
  auto* b = benchmark::RegisterBenchmark("BM_AgainstDebianAdb", BM_AgainstDebianAdb);
  b->ArgNames({"via_adb_server", "push", "mib", "fresh_process"});
  for (const auto& c : cases) b->Args(c);
  b->Iterations(benchenv::rounds())->Unit(benchmark::kMillisecond)->UseManualTime();
}

[[maybe_unused]] const bool kRegistered = (registerAgainstDebianAdb(), true);

}  // namespace

BENCHMARK(BM_SyncPush)->Iterations(benchenv::rounds())->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SyncPull)->Iterations(benchenv::rounds())->Unit(benchmark::kMillisecond)->UseManualTime();
