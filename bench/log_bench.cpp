// Writing log lines from several threads at once: lines per second, with a flusher
// emptying the cache into the files as the application's 5-second timer does (here far
// more often, to put the disk on the path).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "Utils/VLLog.h"
#include "platform/standard_folders.h"

namespace {

std::once_flag setupOnce;
std::atomic<bool> stopFlusher{false};
std::thread* flusher = nullptr;

void setUp() {
  std::call_once(setupOnce, [] {
    auto root = std::filesystem::temp_directory_path() / ("tavik-log-bench-" + std::to_string(getpid()));
    platform::setStandardFoldersRoot(root.string());
    flusher = new std::thread([] {
      while (!stopFlusher.load()) {
        VLLog::outputLogToFile();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::atexit([] {
      stopFlusher = true;
      if (flusher) flusher->join();
      VLLog::outputLogToFile();
      std::error_code ec;
      std::filesystem::remove_all(platform::standardFoldersRoot(), ec);
    });
  });
}

// Lines of one category from several threads with no flusher at all (run before the flusher starts): the cache stays within its
// bound (the oldest lines are dropped and counted) and appending stays as cheap.
void BM_LogLinesWithoutFlusher(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    VLLog::printLog(VLLogTask, VLLogLevelInfo, "[func=void transfer(),line=120]", "sent block %d of %s: %zu bytes",
                    i++, "DCIM/Camera/IMG_0001.jpg", static_cast<size_t>(65536));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["cached_MiB"] = static_cast<double>(VLLog::cachedText(VLLogTask).size()) / (1 << 20);
    state.counters["dropped_lines"] = static_cast<double>(VLLog::droppedLines(VLLogTask));
  }
}
BENCHMARK(BM_LogLinesWithoutFlusher)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogLines(benchmark::State& state) {
  setUp();
  int i = 0;
  for (auto _ : state) {
    VLLog::printLog(VLLogProtocol, VLLogLevelInfo, "[func=void transfer(),line=120]",
                    "sent block %d of %s: %zu bytes", i++, "DCIM/Camera/IMG_0001.jpg", static_cast<size_t>(65536));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_LogLines)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();


}  // namespace
