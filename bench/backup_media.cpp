// A media backup with a password (every picture pulled and encrypted while the others are
// still moving) through the engine and the simulated phone, against pulling the same files
// alone: the same bridge sync pulls over the same number of connections (4, as the engine's
// transfers of one category), with nothing encrypted. The engine's time runs from the start of
// the media part (after the phone's modules), so it holds the media database request and pull
// as well. Two figures are judged, each against the goal (pull time / engine time >= 0.8):
// - the user's wait: the engine until its end (the record's every file on the disk before its
//   description marks it finished) against the pulls alone until their files are as safe, on
//   the disk. Printed beside it, without a goal: the pulls until their last byte was handed to
//   the file system (their data still in memory), which no record that survives a power cut
//   can match once the machine takes 2 GiB into memory faster than its disk writes them;
// - to the disk: both sides until their data is on the disk, each ending, inside its timing,
//   with every file it wrote written out (benchenv::writeOut; the engine's are already there).
// Prints also the CPU each took (no goal), the machine's load and pages waiting to be written,
// and Debian's "adb pull" of the same folder beside it for scale.
// The two run in turns (TAVIK_BENCH_ROUNDS rounds, at least 7, the order swapped each round)
// and the medians are compared, so a passing stall of the shared machine does not decide the
// ratio; every round's times are printed, and each side's median with its spread. A side that
// fails ends the run with an error.
// The goal's size is 2 GiB (TAVIK_BENCH_FULL=1); a short run moves 256 MiB, and
// TAVIK_BENCH_MEDIA_MIB sets another size. Files of 32 MiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

// Notes when the media part starts, when its last file is in, and how the backup ends.
struct Timed : VLBackupDelegate {
  std::mutex m;
  std::optional<Clock::time_point> mediaStart, mediaFilesIn;
  std::optional<VLBackupStatistics> stats;
  std::string error;
  int64_t files = 0;
  void backupItemChanged(const VLBackupReportItem& item, int status) override {
    std::lock_guard l(m);
    if (item.category == VLBackupCategoryTypePictures && status == VLEngineRunning && !mediaStart) mediaStart = Clock::now();
  }
  void backupMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed, bool, int64_t) override {
    std::lock_guard l(m);
    if (item.type == 6 && succeeded + failed == files && !mediaFilesIn) mediaFilesIn = Clock::now();
  }
  void backupFinished(const VLBackupStatistics& s) override {
    end = Clock::now();
    stats = s;
  }
  Clock::time_point end;
  void backupError(const VLBackupError& e) override { error = e.description; }
};

double since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU seconds of the whole process so far: the engine's (or the pulls') threads and the
// simulated phone's.
double processCpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

size_t sizeMiB() {
  const auto v = static_cast<size_t>(benchenv::sized("TAVIK_BENCH_MEDIA_MIB", 256, 2048));
  return std::max<size_t>(v, kFileMiB);
}

using benchadb::adbSeconds;

// The files pulled alone: 4 bridge sync connections, files dealt out in turn; seconds, or
// nothing when a file failed.
std::optional<double> pullAloneSeconds(const std::string& serial, const std::vector<VLBackupMediaFile>& files,
                                       const fs::path& into) {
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
  if (failed != 0) return std::nullopt;
  // Every file arrived whole.
  for (const auto& f : files) {
    std::error_code ec;
    if (fs::file_size(into / fs::path(f.orignPath).filename(), ec) != static_cast<uintmax_t>(f.orignSize) || ec)
      return std::nullopt;
  }
  return secs;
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
  // Per round: each side until its data is on the disk (the goal's figures), until its last
  // byte was handed to the file system, and the process's CPU seconds.
  std::vector<double> engineTimes, pullTimes, ratios, engineHanded, pullHanded, engineFilesIn, engineCpu, pullCpu;
  std::optional<double> adbPull;
  // One engine run, or the reason it failed.
  auto engineRun = [&](std::string& why) {
    VLBackupPlan plan;
    plan.recordRoot = (work / "records").string();
    plan.serial = s.phone.serial();
    plan.password = platform::SecretBytes("Bench1234pw");
    plan.chosen.systemModules = {"sms"};
    plan.media = {row};
    auto d = std::make_shared<Timed>();
    d->files = static_cast<int64_t>(row.files.size());
    const double cpu0 = processCpuSeconds();
    VLBackupManager::manager().startBackup(plan, d);
    VLBackupManager::manager().waitIdle(3600);
    const bool written = d->stats && benchenv::writeOut(d->stats->recordPath);
    const auto onDisk = Clock::now();
    if (!d->stats || !d->mediaStart || !d->mediaFilesIn || !d->stats->failed.empty() || !written) {
      why = d->error.empty() && d->stats && d->stats->failed.empty() ? " the record could not be written out" : d->error;
      if (d->stats)
        for (const auto& f : d->stats->failed) why += " " + f;
      return;
    }
    engineCpu.push_back(processCpuSeconds() - cpu0);
    engineTimes.push_back(since(*d->mediaStart, onDisk));
    engineHanded.push_back(since(*d->mediaStart, d->end));
    engineFilesIn.push_back(since(*d->mediaStart, *d->mediaFilesIn));
    std::error_code ec;
    fs::remove_all(d->stats->recordPath, ec);
  };
  // The same pulls alone, written out to the disk the same way.
  auto pullRun = [&](std::string& why) {
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    const std::optional<double> p = pullAloneSeconds(s.phone.serial(), row.files, work / "pulled");
    const bool written = p && benchenv::writeOut(work / "pulled");
    const auto onDisk = Clock::now();
    std::error_code ec;
    fs::remove_all(work / "pulled", ec);
    // A failed reference has no time: the run ends with the error, as a failed backup's.
    if (!p || !written) {
      why = p ? " the pulled files could not be written out" : " the same pulls alone failed (no reference)";
      return;
    }
    pullCpu.push_back(processCpuSeconds() - cpu0);
    pullTimes.push_back(since(t0, onDisk));
    pullHanded.push_back(*p);
  };
  for (auto _ : state) {
    std::string why;
    for (int r = 0; r < rounds && why.empty(); ++r) {
      for (int turn = 0; turn < 2 && why.empty(); ++turn) {
        // Each side starts with nothing left for the machine to write out (the one before
        // leaves gigabytes of written pages, and the blocks of its removed files go back to the
        // disk after it), outside the timing.
        benchenv::settleWrites();
        const std::string before = benchenv::machineNow();
        if ((turn == 0) == (r % 2 == 0)) {
          pullRun(why);
          if (why.empty())
            std::printf("  round %d: the same pulls alone %.2f s to the disk (%.2f s to the last byte handed over); %s\n",
                        r + 1, pullTimes.back(), pullHanded.back(), before.c_str());
        } else {
          engineRun(why);
          if (why.empty())
            std::printf("  round %d: media backup %.2f s to the disk (%.2f s to its end, media files in at %.2f s); %s\n",
                        r + 1, engineTimes.back(), engineHanded.back(), engineFilesIn.back(), before.c_str());
        }
      }
      if (why.empty()) ratios.push_back(pullTimes.back() / engineTimes.back());
    }
    if (why.empty() && ::access("/usr/bin/adb", X_OK) == 0) {
      adbPull = adbSeconds(s.server.port(), s.phone.serial(), {"pull", kMediaFolder, (work / "adb-pull").string()});
      fs::remove_all(work / "adb-pull");
      if (!adbPull) why = " adb pull of the same folder failed";
    }
    if (!why.empty()) {
      std::printf("media backup run failed:%s\n", why.c_str());
      state.SkipWithError(("media backup run failed:" + why).c_str());
      break;
    }
    state.SetIterationTime(benchenv::median(engineTimes));
  }
  if (state.error_occurred()) {
    s.TearDown();
    return;
  }
  const double engine = benchenv::median(engineTimes), pullAlone = benchenv::median(pullTimes);
  const double ratio = pullAlone > 0 && engine > 0 ? pullAlone / engine : 0;
  state.counters["media_ratio_vs_pull_alone"] = ratio;
  char what[400];
  std::snprintf(what, sizeof what,
                "media backup of %zu MiB (encrypted) until on the disk, %d rounds, median (lowest-highest): %s s vs "
                "the same pulls alone %s s, rounds' ratios %s",
                mib, static_cast<int>(engineTimes.size()), benchenv::medianSpread(engineTimes).c_str(),
                benchenv::medianSpread(pullTimes).c_str(), benchenv::medianSpread(ratios).c_str());
  benchenv::verdict(what, ratio, false, 0.8);
  // The user's wait: the engine to its end (its record on the disk) against the pulls until
  // their files are on the disk too; then, for scale, against the pulls to their last byte.
  const double handed = benchenv::median(engineHanded), pulledHanded = benchenv::median(pullHanded);
  const double waitRatio = handed > 0 ? pullAlone / handed : 0;
  state.counters["media_wait_ratio_vs_pull_alone"] = waitRatio;
  std::snprintf(what, sizeof what,
                "the user's wait for a media backup of %zu MiB (encrypted), engine to its end %s s (media files in at "
                "%s s) vs the same pulls alone until on the disk %s s",
                mib, benchenv::medianSpread(engineHanded).c_str(), benchenv::medianSpread(engineFilesIn).c_str(),
                benchenv::medianSpread(pullTimes).c_str());
  benchenv::verdict(what, waitRatio, false, 0.8);
  std::printf("  (the same pulls alone to their last byte handed over, data still in memory: %s s; engine's end "
              "against them %.2f, media files in against them %.2f)\n",
              benchenv::medianSpread(pullHanded).c_str(), handed > 0 ? pulledHanded / handed : 0.0,
              benchenv::median(engineFilesIn) > 0 ? pulledHanded / benchenv::median(engineFilesIn) : 0.0);
  std::printf("  CPU of the process: media backup %s s, pulls alone %s s; at the end %s\n",
              benchenv::medianSpread(engineCpu).c_str(), benchenv::medianSpread(pullCpu).c_str(),
              benchenv::machineNow().c_str());
  if (adbPull) std::printf("(for scale: adb pull of the same folder %.2f s)\n", *adbPull);
  s.TearDown();
}

}  // namespace

BENCHMARK(BM_MediaBackupVsPullAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
