// Painting one screenful of the media grid at the top, the middle and the end of 50,000 items
// in month sections, with thumbnails in the data cache decoded off the main thread. Prints
// each position's paint time (the median of turns taken in rotation) and the ratio of the
// slowest to the fastest, overall and per painted tile (goal: at most 1.5; the cost must not
// depend on the position).
#include <benchmark/benchmark.h>

#include "bench_env.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <vector>

#include "Utils/VLCacheManager.h"
#include "media/VLMedia.h"
#include "media/ui/VLMediaGridView.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kItems = 50000;

QApplication* app() {
  static QApplication* a = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "media_grid_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return a;
}

VLMediaGridView::Roots sections() {
  // One thumbnail per 16 records, in the data cache as the pulls leave it.
  QImage img(96, 96, QImage::Format_RGB32);
  for (int k = 0; k < 16; ++k) {
    img.fill(QColor::fromHsv(k * 20, 160, 220));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    VLCacheManager::memoryCacheWithData(VLCacheManager::Data(png.begin(), png.end()), "/t/" + std::to_string(k) + ".png");
  }
  VLMedia::List all;
  for (int i = 0; i < kItems; ++i) {
    auto m = std::make_shared<VLMedia>();
    m->mId = std::to_string(i + 1);
    m->mediaType = 1;
    m->orignPath = "/storage/emulated/0/DCIM/Camera/IMG_" + std::to_string(i) + ".jpg";
    m->addTime = 1500000000.0 + i * 3600.0;
    m->setThumbPath("/t/" + std::to_string(i % 16) + ".png");
    all.push_back(m);
  }
  VLMediaGridView::Roots roots;
  for (auto& g : VLMedia::sortedMediaWithMonth(all))
    roots.push_back(std::make_shared<VLMediaRoot>(std::move(g), "month", false, false));
  return roots;
}

// Scrolls to y and paints until the decodes that the first paint started have landed.
void warmAt(VLMediaGridView& grid, int y) {
  grid.scrollToContentY(y);
  QImage target(grid.viewport()->size(), QImage::Format_RGB32);
  for (int i = 0; i < 50 && (i == 0 || grid.decodesInFlight() > 0); ++i) {
    QPainter p(&target);
    grid.viewport()->render(&p);
    p.end();
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
  }
}

// Milliseconds per paint of the screenful at y, over `paints` paints.
double paintAt(VLMediaGridView& grid, int y, int paints, int* tiles) {
  grid.scrollToContentY(y);
  QImage target(grid.viewport()->size(), QImage::Format_RGB32);
  const auto t0 = Clock::now();
  for (int i = 0; i < paints; ++i) {
    QPainter p(&target);
    grid.viewport()->render(&p);
  }
  *tiles = grid.lastPaintedTiles();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / paints;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_GridScreenfulPaint(benchmark::State& state) {
  app();
  VLMediaGridView grid(false, 0);
  grid.resize(1280, 900);
  grid.show();
  grid.setupDataList(sections());
  QApplication::processEvents();
  const int end = grid.verticalScrollBar()->maximum();
  const int positions[3] = {0, end / 2, end};
  for (int y : positions) warmAt(grid, y);
  double top = 0, middle = 0, bottom = 0;
  int tilesTop = 0, tilesMiddle = 0, tilesEnd = 0;
  for (auto _ : state) {
    // The three positions take turns, and each keeps the median of its turns, so that a burst
    // of load on a shared machine falls on all three alike or on none.
    std::vector<double> times[3];
    int* tiles[3] = {&tilesTop, &tilesMiddle, &tilesEnd};
    for (int round = 0; round < 15; ++round)
      for (int k = 0; k < 3; ++k) times[k].push_back(paintAt(grid, positions[k], 10, tiles[k]));
    top = median(times[0]);
    middle = median(times[1]);
    bottom = median(times[2]);
  }
  state.counters["top_ms"] = top;
  state.counters["middle_ms"] = middle;
  state.counters["end_ms"] = bottom;
  state.counters["tiles_top_middle_end"] = tilesTop * 10000 + tilesMiddle * 100 + tilesEnd;
  state.counters["slowest_over_fastest_ratio"] = std::max({top, middle, bottom}) / std::min({top, middle, bottom});
  // Per tile: a screen that shows fewer tiles (the end of the list) costs less in total.
  const double a = top / std::max(tilesTop, 1), b = middle / std::max(tilesMiddle, 1), c = bottom / std::max(tilesEnd, 1);
  state.counters["per_tile_slowest_over_fastest_ratio"] = std::max({a, b, c}) / std::min({a, b, c});
  state.counters["goal_at_most"] = 1.5;
  benchenv::verdict("grid screenful paint per tile, slowest position over the fastest", std::max({a, b, c}) / std::min({a, b, c}),
                    true, 1.5);
}
BENCHMARK(BM_GridScreenfulPaint)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
