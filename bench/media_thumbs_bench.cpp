// Thumbnails of one screenful (60 tiles) fetched through the catalogue's thumbnail tasks (four
// pulls at a time into the data cache) and decoded and scaled as a tile shows them, against
// pulling the same 60 files one after another alone, in the same run, from the simulated
// bridge server over loopback. The two take turns over TAVIK_BENCH_ROUNDS rounds (at least 7,
// the order swapped each round); the medians are compared, the rounds' spread printed beside.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <QGuiApplication>

#include "bench_env.h"
#include <QImage>
#include <benchmark/benchmark.h>

#include "Utils/VLBaseOperation.h"
#include "Utils/VLCacheManager.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLDevice.h"
#include "media/VLMediaLoadTasks.h"
#include "media/VLMediaManager.h"
#include "platform/dispatch.h"
#include "bench/sim_bridge_env.h"
#include "sim/SampleMedia.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kScreenful = 60;

struct Env : benchsupport::SimBridgeEnv {
  std::vector<std::string> paths;

  Env() : SimBridgeEnv("media-thumbs-bench-") {
    auto shared = VLDevice::sharedInstance();
    shared->setSerialno("BENCH");
    shared->setM_portType(PORT_ADB);
    VLBaseOperation::installHooks({[] { return VLDevice::sharedInstance(); }, nullptr});
    // The phone's thumbnails are 320x320 PNG pictures, as a phone's media store keeps them.
    const fs::path thumbs = root->storageDir("BENCH") / "storage/emulated/0/DCIM/.thumbnails";
    fs::create_directories(thumbs);
    for (int i = 0; i < kScreenful; ++i) {
      const auto png = sim::samplePicturePng(320, 320, static_cast<uint32_t>(i + 1));
      std::ofstream(thumbs / (std::to_string(i) + ".png"), std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      paths.push_back("/storage/emulated/0/DCIM/.thumbnails/" + std::to_string(i) + ".png");
    }
  }
  static Env& get() {
    static Env env;
    return env;
  }
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_ScreenfulThumbnails(benchmark::State& state) {
  auto& env = Env::get();
  auto manager = VLMediaManager::manager(1);
  double fetchedSum = 0, pulledSum = 0;
  std::vector<double> fetchedRounds, pulledRounds;
  int64_t shown = 0, runs = 0;
  for (auto _ : state) {
    VLCacheManager::clearDataCache();
    VLMedia::List records;
    for (int i = 0; i < kScreenful; ++i) {
      auto m = std::make_shared<VLMedia>();
      m->orignPath = "/storage/emulated/0/DCIM/Camera/" + std::to_string(i) + ".jpg";
      m->setThumbPath(env.paths[static_cast<size_t>(i)]);
      records.push_back(m);
    }
    double fetched = 0, pulled = 0;
    // The two sides take turns, the order swapped each round.
    benchenv::inTurn(
        static_cast<int>(runs),
        [&] {
          // Fetched and shown: the tiles' tasks, then each tile's picture decoded and scaled.
          const auto t0 = Clock::now();
          for (const auto& m : records) manager->getThumbnail(m);
          platform::runMainQueueUntil(
              [&] {
                return std::all_of(records.begin(), records.end(), [](const auto& m) { return m->thumbLoad() == 1; });
              },
              std::chrono::seconds(60));
          for (const auto& m : records) {
            auto bytes = m->thumbData();
            if (!bytes) continue;
            QImage img;
            if (img.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size())) &&
                !img.scaled(150, 150, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation).isNull())
              ++shown;
          }
          fetched = seconds(t0, Clock::now());
        },
        [&] {
          // Reference: the same files pulled one after another, nothing else.
          const auto t1 = Clock::now();
          for (int i = 0; i < kScreenful; ++i)
            VLADBCommunication::pull(env.paths[static_cast<size_t>(i)], (env.dir / "local" / "t.png").string(), "BENCH");
          pulled = seconds(t1, Clock::now());
        });
    fetchedSum += fetched;
    pulledSum += pulled;
    fetchedRounds.push_back(fetched);
    pulledRounds.push_back(pulled);
    ++runs;
  }
  state.counters["fetched_and_shown_ms"] = 1000 * fetchedSum / static_cast<double>(runs);
  state.counters["pulled_alone_ms"] = 1000 * pulledSum / static_cast<double>(runs);
  state.counters["shown_per_run"] = static_cast<double>(shown) / static_cast<double>(runs);
  state.counters["fetched_over_pulled_ratio"] = fetchedSum / pulledSum;
  state.counters["goal_at_most"] = 3;
  benchenv::verdictOverRounds("screenful of thumbnails fetched and shown over the same files pulled alone",
                              fetchedRounds, pulledRounds, true, 3);
}

}  // namespace

BENCHMARK(BM_ScreenfulThumbnails)->Unit(benchmark::kMillisecond)->Iterations(benchenv::rounds())->UseRealTime();

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
