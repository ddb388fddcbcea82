// A media backup with a password (every picture pulled and encrypted while the others are
// still moving) through the engine and the simulated phone, against pulling the same files
// alone: the same bridge sync pulls over the same number of connections (4, as the engine's
// transfers of one category), with nothing encrypted. The engine's time runs from the start of
// the media part (after the phone's modules) to the end of the backup, so it holds the media
// database request and pull as well. Prints the ratio (pull time / engine time) with its goal
// (>= 0.8), and Debian's "adb pull" of the same folder beside it for scale.
// The two run in turns (TAVIK_BENCH_ROUNDS rounds, at least 7, the order swapped each round)
// and the medians are compared, so a passing stall of the shared machine does not decide the
// ratio; every round's times are printed, and each side's median with its spread.
// The goal's size is 2 GiB (TAVIK_BENCH_FULL=1); a short run moves 256 MiB, and
// TAVIK_BENCH_MEDIA_MIB sets another size. Files of 32 MiB.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "AppSession.h"
#include "adb_seconds.h"
#include "bench_env.h"
#include "devicelink/VLSyncBatch.h"
#include "backup/engine/VLBackupManager.h"
#include "devicelink/VLDevice.h"
#include "sim/service/BackupService.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMediaFolder = "/storage/emulated/0/DCIM/Bench";
constexpr size_t kFileMiB = 32;

struct BenchSession : svctest::AppSession {
  void TestBody() override {}
};

// Notes when the media part starts and how the backup ends.
struct Timed : VLBackupDelegate {
  std::mutex m;
  std::optional<Clock::time_point> mediaStart;
  std::optional<VLBackupStatistics> stats;
  std::string error;
  void backupItemChanged(const std::string& module, int status) override {
    std::lock_guard l(m);
    if (module == "picture" && status == VLEngineRunning && !mediaStart) mediaStart = Clock::now();
  }
  void backupFinished(const VLBackupStatistics& s) override {
    end = Clock::now();
    stats = s;
  }
  Clock::time_point end;
  void backupError(const VLBackupError& e) override { error = e.description; }
};

size_t sizeMiB() {
  const auto v = static_cast<size_t>(benchenv::sized("TAVIK_BENCH_MEDIA_MIB", 256, 2048));
  return std::max<size_t>(v, kFileMiB);
}

using benchadb::adbSeconds;

// The files pulled alone: 4 bridge sync connections, files dealt out in turn; seconds, or -1.
double pullAloneSeconds(const std::string& serial, const std::vector<VLBackupMediaFile>& files, const fs::path& into) {
  constexpr size_t kWidth = 4;
  fs::create_directories(into);
  std::atomic<size_t> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < kWidth; ++t) {
    pool.emplace_back([&, t] {
      std::vector<batchsync::Pair> mine;
      for (size_t i = t; i < files.size(); i += kWidth)
        mine.push_back({files[i].orignPath, (into / fs::path(files[i].orignPath).filename()).string()});
      batchsync::pullAll(serial, mine, [&](size_t, bool ok) { failed += ok ? 0 : 1; }, nullptr);
    });
  }
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed == 0 ? secs : -1;
}

void BM_MediaBackupVsPullAlone(benchmark::State& state) {
  const size_t mib = sizeMiB();
  BenchSession s;
  s.SetUp();
  auto dev = VLDevice::sharedInstance();
  dev->setVdbOn(false);
  dev->setAdbOn(true);
  dev->setDevicePort(s.server.port());
  if (!s.startSession() || !s.openEventChannel()) {
    state.SkipWithError("no session with the simulated phone");
    s.TearDown();
    return;
  }
  sim::service::seedBackupStores(s.phone.context(), false);
  // The pictures: files of 32 MiB of varied bytes.
  const fs::path host = s.phone.host(kMediaFolder);
  fs::create_directories(host);
  VLBackupMediaRow row;
  row.type = 6;
  std::string block(1 << 20, '\0');
  for (size_t f = 0; f * kFileMiB < mib; ++f) {
    const std::string name = "IMG_" + std::to_string(f) + ".jpg";
    std::ofstream out(host / name, std::ios::binary);
    for (size_t b = 0; b < kFileMiB; ++b) {
      for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>(f * 131 + b * 7 + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    row.files.push_back({std::string(kMediaFolder) + "/" + name, static_cast<int64_t>(kFileMiB << 20)});
  }
  const fs::path work = s.phone.root().path() / "computer";
  VLBackupManager::Settings settings;
  settings.reportSeconds = 600;
  VLBackupManager::manager().setSettings(settings);

  const int rounds = benchenv::rounds(7);
  std::vector<double> engineTimes, pullTimes, ratios;
  double adbPull = -1;
  // One engine run: seconds from the start of the media part to the end, or -1.
  auto engineSeconds = [&](std::string& why) -> double {
    VLBackupPlan plan;
    plan.recordRoot = (work / "records").string();
    plan.serial = s.phone.serial();
    plan.password = "Bench1234pw";
    plan.modules = {"sms"};
    plan.media = {row};
    auto d = std::make_shared<Timed>();
    VLBackupManager::manager().startBackup(plan, d);
    VLBackupManager::manager().waitIdle(3600);
    if (!d->stats || !d->mediaStart || !d->stats->failed.empty()) {
      why = d->error;
      if (d->stats)
        for (const auto& f : d->stats->failed) why += " " + f;
      return -1;
    }
    fs::remove_all(d->stats->recordPath);
    return std::chrono::duration<double>(d->end - *d->mediaStart).count();
  };
  for (auto _ : state) {
    std::string why;
    for (int r = 0; r < rounds && why.empty(); ++r) {
      double e = 0, p = 0;
      for (int turn = 0; turn < 2; ++turn) {
        // Each side starts with nothing left for the machine to write out: the one before
        // leaves gigabytes of written pages, which the kernel would otherwise have this side
        // wait for.
        benchenv::settleWrites();
        if ((turn == 0) == (r % 2 == 0)) {
          p = pullAloneSeconds(s.phone.serial(), row.files, work / "pulled");
          fs::remove_all(work / "pulled");
        } else {
          e = engineSeconds(why);
        }
      }
      std::printf("round %d: media backup %.2f s, the same pulls alone %.2f s\n", r + 1, e, p);
      if (e > 0 && p > 0) {
        engineTimes.push_back(e);
        pullTimes.push_back(p);
        ratios.push_back(p / e);
      }
    }
    if (!why.empty()) {
      state.SkipWithError(("media backup failed:" + why).c_str());
      break;
    }
    state.SetIterationTime(benchenv::median(engineTimes));
    if (::access("/usr/bin/adb", X_OK) == 0) {
      adbPull = adbSeconds(s.server.port(), s.phone.serial(), {"pull", kMediaFolder, (work / "adb-pull").string()});
      fs::remove_all(work / "adb-pull");
    }
  }
  const double engine = benchenv::median(engineTimes), pullAlone = benchenv::median(pullTimes);
  const double ratio = pullAlone > 0 && engine > 0 ? pullAlone / engine : 0;
  state.counters["media_ratio_vs_pull_alone"] = ratio;
  char what[320];
  std::snprintf(what, sizeof what,
                "media backup of %zu MiB (encrypted), %d rounds, median (lowest-highest): %s s vs the same pulls "
                "alone %s s, rounds' ratios %s",
                mib, static_cast<int>(engineTimes.size()), benchenv::medianSpread(engineTimes).c_str(),
                benchenv::medianSpread(pullTimes).c_str(), benchenv::medianSpread(ratios).c_str());
  benchenv::verdict(what, ratio, false, 0.8);
  if (adbPull > 0) std::printf("(for scale: adb pull of the same folder %.2f s)\n", adbPull);
  s.TearDown();
}

}  // namespace

BENCHMARK(BM_MediaBackupVsPullAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
