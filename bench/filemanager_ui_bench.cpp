// The file manager's views with large folders, in the list and in the grid:
//  - first paint of a 100,000-entry folder against a 100-entry folder (goal: at most 2x);
//  - a sort by each key through the view (the controller's sort, the reload and the redraw)
//    against sorting the same records alone in the data source (goal: at most 3x);
//  - painting one screenful while scrolled to the middle and the end against the top
//    (goal: at most 1.5x).
// The ratios are printed beside their goals after the runs. A short run is the default.

#include <benchmark/benchmark.h>

#include "bench_env.h"

#include <QApplication>
#include <QScrollBar>
#include <cstdlib>
#include <map>
#include <string>

#include "filemanager/model/VLFileDataSource.h"
#include "filemanager_ui/VLFileViews.h"

namespace {

constexpr const char* kRoot = "/storage/emulated/0";

// Builds n records whose fields depend only on i, so each run gets the same folder. Since 7919
// shares no factor with 100 or 100,000, the numbers in the names are a shuffled 0 to n-1 without
// repeats: with n = 100, i = 1 gives "file 19.pdf" and i = 2 gives "file 38.jpg".
VLFileList makeEntries(int n) {
  static const char* exts[] = {"txt", "pdf", "jpg", "mp4", "zip", "apk", "docx", "xlsx", "log", "html"};
  VLFileList list;
  list.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto f = std::make_shared<VLFile>();
    // Indexes 0, 17, 34 and so on become folders, which makes 6 of 100 entries.
    const bool dir = i % 17 == 0;
    f->directory = dir;
    f->file_name = (dir ? "folder " : "file ") + std::to_string((i * 7919) % n) + (dir ? "" : std::string(".") + exts[i % 10]);
    // The cast comes before the multiplication because 99,999 * 104,729 is over ten billion and
    // would overflow an int.
    f->size = dir ? 0 : (static_cast<int64_t>(i) * 104729) % 50000000;
    f->last_modifiled = 1600000000000LL + (static_cast<int64_t>(i) * 86399123) % 100000000000LL;
    // The path is built from file_name, so the name has to be set first.
    f->setPath(std::string(kRoot) + "/big/" + f->file_name);
    list.push_back(f);
  }
  return list;
}

// Replaces the contents of the shared data source. Each benchmark calls this before its timed
// loop, so it doesn't depend on the records or the sortDescriptor an earlier benchmark left
// behind.
void load(int n) {
  auto& ds = VLFileDataSource::shareInstance();
  ds.sortDescriptor = 0;
  ds.refreshData(makeEntries(n), std::string(kRoot) + "/big", 0);
}

std::unique_ptr<VLFileBaseViewController> makeView(bool grid) {
  std::unique_ptr<VLFileBaseViewController> v;
  if (grid) v = std::make_unique<VLFileGridViewController>(false);
  else v = std::make_unique<VLFileListViewController>();
  // A fixed size keeps a screenful the same area in each run, which the paint ratios rely on.
  v->resize(1100, 720);
  v->show();
  return v;
}

void BM_FirstPaint(benchmark::State& state) {
  const bool grid = state.range(0) == 1;
  load(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // A new view is built in each iteration, so its construction and destruction count towards the
    // time, while filling the data source doesn't.
    auto v = makeView(grid);
    v->reloadFileData();
    // grab() renders the widget at once into a pixmap, so the paint falls inside the iteration
    // without running the event loop.
    QPixmap shot = v->grab();
    benchmark::DoNotOptimize(shot);
  }
}
BENCHMARK(BM_FirstPaint)->ArgNames({"grid", "entries"})->Args({0, 100})->Args({0, 100000})->Args({1, 100})->Args({1, 100000})
    ->Unit(benchmark::kMillisecond);

void BM_SortThroughView(benchmark::State& state) {
  const bool grid = state.range(0) == 1;
  const int key = static_cast<int>(state.range(1));
  load(100000);
  auto v = makeView(grid);
  v->reloadFileData();
  bool asc = true;
  for (auto _ : state) {
    // The key numbers must mean the same here as in BM_SortRecordsAlone, because main divides the
    // two times key by key.
    switch (key) {
      case 1: v->nameSortAction(asc); break;
      case 2: v->timeSortAction(asc); break;
      case 3: v->typeSortAction(asc); break;
      default: v->sizeSortAction(asc); break;
    }
    QPixmap shot = v->itemView()->viewport()->grab();
    benchmark::DoNotOptimize(shot);
    // Flipping the direction keeps the next pass from sorting records that are already in the
    // requested order.
    asc = !asc;
  }
}
BENCHMARK(BM_SortThroughView)->ArgNames({"grid", "key"})->ArgsProduct({{0, 1}, {1, 2, 3, 4}})->Unit(benchmark::kMillisecond);

void BM_SortRecordsAlone(benchmark::State& state) {
  const int key = static_cast<int>(state.range(0));
  load(100000);
  auto& ds = VLFileDataSource::shareInstance();
  // Each key maps to the field to sort by and an optional second field; the name sort has no
  // second one. at() throws for a key outside 1 to 4, the range registered below.
  static const std::map<int, std::pair<std::string, std::optional<std::string>>> keys = {
      {1, {"file_name", std::nullopt}}, {2, {"lastModifyStr", "file_name"}}, {3, {"typeName", "file_name"}},
      {4, {"sizeNumber", "file_name"}}};
  bool asc = true;
  for (auto _ : state) {
    ds.syncSortByFirstKey(keys.at(key).first, keys.at(key).second, 0, key, asc);
    asc = !asc;
  }
}
BENCHMARK(BM_SortRecordsAlone)->ArgName("key")->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

void BM_ScrollPaint(benchmark::State& state) {
  const bool grid = state.range(0) == 1;
  const int where = static_cast<int>(state.range(1));  // 0 top, 1 middle, 2 end
  load(100000);
  auto v = makeView(grid);
  v->reloadFileData();
  auto* bar = v->itemView()->verticalScrollBar();
  // Pending events are handled before the scroll bar's maximum is read, since the target position
  // is computed from it.
  QApplication::processEvents();
  const int target = where == 0 ? 0 : where == 1 ? bar->maximum() / 2 : bar->maximum();
  // Even steps go one page past the target and odd steps one page before it, clamped to the bar's
  // range, so the position changes between paints. With a maximum of 10,000 and a page of 700, the
  // middle alternates between 5,700 and 4,300, the top between 700 and 0, and the end between
  // 10,000 and 9,300.
  int step = 0;
  for (auto _ : state) {
    // One screenful's worth of scrolling around the position, then its paint.
    bar->setValue(std::max(0, std::min(bar->maximum(), target + ((step++ % 2) ? -1 : 1) * bar->pageStep())));
    QPixmap shot = v->itemView()->viewport()->grab();
    benchmark::DoNotOptimize(shot);
  }
}
BENCHMARK(BM_ScrollPaint)->ArgNames({"grid", "pos"})->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Keeps every run's time per iteration by name.
class Keeper : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  // Only plain iteration runs are kept, not aggregates such as means, and a repeated name keeps
  // its last time. The adjusted time is in the benchmark's own unit, so the benchmarks compared
  // must share one; here they all use milliseconds. The base call still prints the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// Divides a by b and compares the result with the goal, which itself still counts as met: 30 ms
// against 20 ms is 1.50 and meets 1.5.
void line(const std::string& what, double a, double b, double goal) {
  const double ratio = b > 0 ? a / b : 0;
  std::printf("%-58s ratio %6.2f  goal <= %.1f  %s\n", what.c_str(), ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  // Must run before QApplication is constructed, because that is when Qt picks its platform
  // plugin. A value already in the environment is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  auto args = benchenv::withMinTime(argc, argv, "0.05");
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  auto& m = keeper.ms;
  std::printf("\n-- ratios --\n");
  for (int g = 0; g < 2; ++g) {
    const std::string view = g ? "grid" : "list";
    const std::string gs = std::to_string(g);
    // These lookup strings must match the reported names exactly, which are made of the function
    // name, the ArgNames and the values. Renaming a benchmark or an argument means changing them
    // here too.
    line(view + ": first paint 100,000 vs 100 entries", m["BM_FirstPaint/grid:" + gs + "/entries:100000"],
         m["BM_FirstPaint/grid:" + gs + "/entries:100"], 2.0);
    // The empty first element lets the keys 1 to 4 index the array directly.
    const char* names[] = {"", "name", "change time", "kind", "size"};
    // The baseline has no grid argument, so the list and the grid are divided by the same
    // record-only time for each key.
    for (int k = 1; k <= 4; ++k)
      line(view + ": sort by " + names[k] + " vs the records alone", m["BM_SortThroughView/grid:" + gs + "/key:" + std::to_string(k)],
           m["BM_SortRecordsAlone/key:" + std::to_string(k)], 3.0);
    line(view + ": screenful at the middle vs the top", m["BM_ScrollPaint/grid:" + gs + "/pos:1"], m["BM_ScrollPaint/grid:" + gs + "/pos:0"], 1.5);
    line(view + ": screenful at the end vs the top", m["BM_ScrollPaint/grid:" + gs + "/pos:2"], m["BM_ScrollPaint/grid:" + gs + "/pos:0"], 1.5);
  }
  benchmark::Shutdown();
  return 0;
}
