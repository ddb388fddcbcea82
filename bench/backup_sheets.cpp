// Opening the restore sheet of a record's pictures: the rows for the record's picture folders
// built and the sheet shown, with the pictures of 10 and of 1,000 files in 10 folders (goal: the
// sheet opens at once, whatever the number of files; their pictures are drawn off the main thread
// after it has opened). A short run is the default.

#include <benchmark/benchmark.h>

#include "bench_env.h"

#include <QApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/platform_qt/thumbnail_decoder.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/ui/VLBackupScreens.h"

namespace fs = std::filesystem;

namespace {

// A record folder below a fresh root with `files` pictures spread over 10 folders.
fs::path makeRecord(int files) {
  const fs::path root = fs::temp_directory_path() / ("tavik_sheet_bench_" + std::to_string(files));
  fs::remove_all(root);
  const fs::path record = root / "Tavik X1_2026-12-14 22-00-00";
  fs::create_directories(record);
  std::ofstream(record / "info.xml") << "<info/>";
  std::ofstream(record / "backupinfo.ini") << "[overview]\r\n";
  QImage picture(640, 480, QImage::Format_RGB32);
  for (int i = 0; i < files; ++i) {
    const fs::path folder = record / "picture/storage/emulated/0/DCIM" / ("Folder" + std::to_string(i % 10));
    fs::create_directories(folder);
    picture.fill(QColor::fromHsv((i * 37) % 360, 200, 200));
    picture.save(QString::fromStdString((folder / ("IMG_" + std::to_string(i) + ".jpg")).string()), "JPG");
  }
  return root;
}

void BM_OpenRestorePictureSheet(benchmark::State& state) {
  const fs::path root = makeRecord(static_cast<int>(state.range(0)));
  VLRestorePagePresenter page(VLRealBackupEngine(), VLDefaultMainPoster(), {});
  page.reload(root.string());
  // The records are read in the background.
  while (page.loading()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (page.records().empty()) {
    state.SkipWithError("the record is not listed");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    VLItemSelectionSheet sheet(6, VLItemSelection(page.categoryItems(6)));
    sheet.show();
    QApplication::processEvents();
    rows = sheet.rowBoxes().size();
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();
    // The pictures drawn for this opening come in before the next one.
    while (sheet.picturesPending() > 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  fs::remove_all(root);
}
BENCHMARK(BM_OpenRestorePictureSheet)->ArgName("photos")->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

struct Keeper : benchmark::ConsoleReporter {
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  platform::installQtThumbnailDecoder();
  auto args = benchenv::withMinTime(argc, argv, "0.2");
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const double small = keeper.ms["BM_OpenRestorePictureSheet/photos:10"];
  const double large = keeper.ms["BM_OpenRestorePictureSheet/photos:1000"];
  std::printf("\n-- 1,000 pictures in 10 folders: %.1f ms to open (10 pictures: %.1f ms, ratio %.2f) --\n", large, small,
              small > 0 ? large / small : 0.0);
  benchmark::Shutdown();
  return 0;
}
