// The file crypto engine encrypting one large file (2 GiB by default; TAVIK_BENCH_CRYPTO_MIB
// sets the size in MiB), against the OpenSSL command line tool's AES-128-CTR on the same file
// in the same run ("openssl enc"; when the tool is missing, OpenSSL's cipher alone over the
// same number of bytes in memory). The two take turns over TAVIK_BENCH_ROUNDS rounds (at least
// 7); prints each side's median with its spread, the ratio of the medians (engine / OpenSSL throughput, goal >= 0.8) and the
// engine's peak memory growth, which must not depend on the file's size.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "backup/engine/VLFileCryptoEngine.h"
#include "bench_env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<uint8_t> kKey(16, 0x5a);
const std::vector<uint8_t> kIv(16, 0xa5);

size_t benchBytes() {
  const char* mib = std::getenv("TAVIK_BENCH_CRYPTO_MIB");
  return static_cast<size_t>(mib ? std::strtoull(mib, nullptr, 10) : 2048) << 20;
}

// The scratch folder of a run, made when asked for; each benchmark removes it at its end.
fs::path benchDir() {
  const fs::path dir = fs::temp_directory_path() / ("crypto-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void makeFile(const fs::path& p, size_t n) {
  if (fs::exists(p) && fs::file_size(p) == n) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (size_t left = n; left > 0;) {
    const size_t k = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(k));
    left -= k;
  }
}

long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Seconds the OpenSSL tool takes for the same transform; < 0 when it can't be run.
double opensslToolSeconds(const fs::path& in, const fs::path& out) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string k = hex(kKey), iv = hex(kIv);
    ::execlp("openssl", "openssl", "enc", "-aes-128-ctr", "-K", k.c_str(), "-iv", iv.c_str(), "-in", in.c_str(),
             "-out", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The cipher alone over n bytes in a 1 MiB buffer.
double cipherOnlySeconds(size_t n) {
  std::vector<uint8_t> buf(1 << 20, 7), out(buf.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.data(), kIv.data());
  const auto t0 = Clock::now();
  for (size_t left = n; left > 0;) {
    const size_t k = std::min(left, buf.size());
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(k));
    left -= k;
  }
  EVP_CIPHER_CTX_free(ctx);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_FileCryptoEngineVsOpenSSL(benchmark::State& state) {
  const size_t n = state.range(0) > 0 ? static_cast<size_t>(state.range(0)) : benchBytes();
  const fs::path in = benchDir() / ("plain-" + std::to_string(n));
  makeFile(in, n);
  // The engine and the tool take turns (the order swapped each round) and each side's median
  // is compared, so that a passing stall of the shared machine falls on neither alone.
  const int rounds = benchenv::rounds(7);
  std::vector<double> engineTimes, refTimes;
  long growthKiB = 0;
  bool tool = true;
  auto engineRun = [&]() -> double {
    VLFileCryptoEngine engine;
    resetPeakRss();
    const long before = peakRssKiB();
    const auto t0 = Clock::now();
    engine.startAesCtr128(in.string(), (benchDir() / "engine.enc").string(), kKey, kIv, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    growthKiB = std::max(growthKiB, peakRssKiB() - before);
    fs::remove(benchDir() / "engine.enc");
    return engine.result() == 0 ? s : -1;
  };
  auto refRun = [&]() -> double {
    double r = tool ? opensslToolSeconds(in, benchDir() / "openssl.enc") : -1;
    if (r < 0) {
      tool = false;
      r = cipherOnlySeconds(n);
    }
    fs::remove(benchDir() / "openssl.enc");
    return r;
  };
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double e = 0, o = 0;
      if (r % 2 == 0) {
        e = engineRun();
        o = refRun();
      } else {
        o = refRun();
        e = engineRun();
      }
      if (e < 0) {
        state.SkipWithError("engine failed");
        break;
      }
      std::printf("  round %d: engine %.3f s, reference %.3f s\n", r + 1, e, o);
      engineTimes.push_back(e);
      refTimes.push_back(o);
    }
    state.SetIterationTime(benchenv::median(engineTimes));
  }
  const double engineSecs = benchenv::median(engineTimes), refSecs = benchenv::median(refTimes);
  const double ratio = engineSecs > 0 ? refSecs / engineSecs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.counters["ratio_vs_openssl"] = ratio;
  state.counters["peak_growth_KiB"] = static_cast<double>(growthKiB);
  std::vector<double> ratios;
  for (size_t i = 0; i < engineTimes.size(); ++i) ratios.push_back(engineTimes[i] > 0 ? refTimes[i] / engineTimes[i] : 0);
  char what[320];
  std::snprintf(what, sizeof what,
                "file crypto engine, %zu MiB, %d rounds, median (lowest-highest): %s s vs %s %s s, rounds' ratios %s",
                n >> 20, static_cast<int>(engineTimes.size()), benchenv::medianSpread(engineTimes).c_str(),
                tool ? "openssl enc -aes-128-ctr" : "OpenSSL's cipher alone", benchenv::medianSpread(refTimes).c_str(),
                benchenv::medianSpread(ratios).c_str());
  benchenv::verdict(what, ratio, false, 0.8);
  std::printf("  peak memory growth %ld KiB\n", growthKiB);
  std::error_code ec;
  fs::remove_all(benchDir(), ec);
}

}  // namespace

BENCHMARK(BM_FileCryptoEngineVsOpenSSL)->Arg(64 << 20)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

