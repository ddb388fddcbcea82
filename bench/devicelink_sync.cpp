// Sync push and pull throughput over loopback to the simulated ADB bridge server, for 1 MiB,
// 100 MiB and 1 GiB files. Each case also copies the same number of bytes over a raw
// loopback TCP connection in the same run and reports the ratio (sync / raw), and a pull
// reports the peak resident memory it reached (VmHWM after a reset of the high-water mark).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "bench/sim_bridge_env.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Env : benchsupport::SimBridgeEnv {
  Env() : SimBridgeEnv("dl-bench-") {}
  static Env& get() {
    static Env env;
    return env;
  }
};

void makeFile(const fs::path& p, size_t n) {
  if (fs::exists(p) && fs::file_size(p) == n) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (size_t left = n; left > 0;) {
    size_t k = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(k));
    left -= k;
  }
}

// Seconds to send n bytes over a fresh loopback TCP connection to a reader that discards them.
double rawLoopbackSeconds(size_t n) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread reader([ls] {
    int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    while (::recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> buf(1 << 16, 'r');
  auto t0 = Clock::now();
  for (size_t left = n; left > 0;) {
    ssize_t k = ::send(s, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
    if (k <= 0) break;
    left -= static_cast<size_t>(k);
  }
  ::shutdown(s, SHUT_WR);
  reader.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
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

void BM_SyncPush(benchmark::State& state) {
  auto& env = Env::get();
  const size_t n = static_cast<size_t>(state.range(0));
  fs::path src = env.dir / "local" / ("src-" + std::to_string(n));
  makeFile(src, n);
  double syncSecs = 0, rawSecs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int32_t rc = VLADBCommunication::push(src.string(), "/sdcard/bench.bin", "BENCH");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("push failed");
    state.SetIterationTime(s);
    syncSecs += s;
    rawSecs += rawLoopbackSeconds(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.counters["ratio_to_raw_tcp"] = rawSecs > 0 ? syncSecs / rawSecs : 0;
}

void BM_SyncPull(benchmark::State& state) {
  auto& env = Env::get();
  const size_t n = static_cast<size_t>(state.range(0));
  fs::path phoneFile = env.root->storageDir("BENCH") / "storage" / "emulated" / "0" / "bench-pull.bin";
  fs::create_directories(phoneFile.parent_path());
  makeFile(phoneFile, n);
  fs::path dst = env.dir / "local" / "pulled.bin";
  double syncSecs = 0, rawSecs = 0;
  long peakGrowth = 0;
  for (auto _ : state) {
    resetPeakRss();
    long before = peakRssKiB();
    auto t0 = Clock::now();
    int32_t rc = VLADBCommunication::pull("/sdcard/bench-pull.bin", dst.string(), "BENCH");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    peakGrowth = std::max(peakGrowth, peakRssKiB() - before);
    if (rc != 0) state.SkipWithError("pull failed");
    state.SetIterationTime(s);
    syncSecs += s;
    rawSecs += rawLoopbackSeconds(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.counters["ratio_to_raw_tcp"] = rawSecs > 0 ? syncSecs / rawSecs : 0;
  state.counters["pull_peak_rss_growth_MiB"] = static_cast<double>(peakGrowth) / 1024.0;
  std::error_code ec;
  fs::remove(phoneFile, ec);
  fs::remove(dst, ec);
}

}  // namespace

BENCHMARK(BM_SyncPush)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SyncPush)->Arg(1 << 30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SyncPull)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SyncPull)->Arg(1 << 30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
