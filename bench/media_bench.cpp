// The catalogue's load of a 50,000-item media list: the answer's bytes read into the request
// API's records, turned into the catalogue's records, stored by category and grouped into month
// sections and album folders, against parsing the same answer alone in the same run. Prints the
// ratio beside its goal (at most 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Protocpp/tavikdesk.pb.h"
#include "bench_env.h"
#include "media/VLMedia.h"
#include "media/VLMediaManager.h"
#include "protocol/ProtoRecords.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kItems = 50000;

const std::string& answer() {
  static const std::string bytes = [] {
    message::MediaDataResponse r;
    r.set_media_type(message::IMAGE);
    const char* folders[] = {"DCIM/Camera", "Pictures/Screenshots", "Pictures/wallpaper", "Pictures/Trip",
                             "Tavik/Tavikdesk/Tavikdeskgallery", "Download", "Pictures/Family", "WhatsApp/Media"};
    for (int i = 0; i < kItems; ++i) {
      auto* m = r.add_media_info();
      m->set_id(i + 1);
      m->set_path(std::string("/storage/emulated/0/") + folders[i % 8] + "/IMG_" + std::to_string(i) + ".jpg");
      m->set_size(1000000 + i);
      m->set_mime_type("image/jpeg");
      m->set_title("IMG_" + std::to_string(i));
      m->set_add_time(1500000000 + static_cast<int64_t>(i) * 3600);
      m->set_modify_time(1500000000 + static_cast<int64_t>(i) * 3600);
      m->set_taken_time((1500000000 + static_cast<int64_t>(i) * 3600) * 1000);
      auto* t = r.add_thumbnail_info();
      t->set_id(i + 1);
      t->set_thumbnail_path("/storage/emulated/0/DCIM/.thumbnails/" + std::to_string(i + 1) + ".png");
      t->set_thumbnail_size(9000);
    }
    return r.SerializeAsString();
  }();
  return bytes;
}

void BM_CatalogueLoadAndGroup(benchmark::State& state) {
  const std::string& bytes = answer();
  auto manager = VLMediaManager::manager(1);
  double parseOnly = 0, full = 0, stepRecords = 0, stepMedia = 0, stepStore = 0, stepGroup = 0;
  size_t sections = 0;
  for (auto _ : state) {
    {
      // An untimed parse first, so the timed one reuses the memory it frees, at its best.
      message::MediaDataResponse r;
      r.ParseFromString(bytes);
      benchmark::DoNotOptimize(r);
    }
    auto t0 = Clock::now();
    {
      message::MediaDataResponse r;
      r.ParseFromString(bytes);
      benchmark::DoNotOptimize(r);
    }
    auto t1 = Clock::now();
    {
      // What the request API hands the catalogue: the answer's bytes read straight into records.
      auto ta = Clock::now();
      std::vector<ProtoMediaInfo> recs;
      int32_t typeId = 0;
      if (!ProtoBufImpl::mediaRecordsFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), recs,
                                               typeId) ||
          recs.size() != static_cast<size_t>(kItems)) {
        state.SkipWithError("the answer was not read");
        break;
      }
      auto tb = Clock::now();
      VLMedia::List list = VLMedia::fromProtoList(std::move(recs));  // what the list load makes of them
      auto tc = Clock::now();
      manager->saveAllMedia(1, list);
      auto td = Clock::now();
      stepRecords += std::chrono::duration<double>(tb - ta).count();
      stepMedia += std::chrono::duration<double>(tc - tb).count();
      stepStore += std::chrono::duration<double>(td - tc).count();
      sections = 0;
      for (int catalog = 1; catalog <= 3; ++catalog)
        sections += VLMedia::sortedMediaWithMonth(manager->listForCatalog(catalog)).size();
      sections += VLMedia::sortedMediaWithFolder(manager->getOtherDirPictures()).size();
      stepGroup += std::chrono::duration<double>(Clock::now() - td).count();
    }
    auto t2 = Clock::now();
    parseOnly += std::chrono::duration<double>(t1 - t0).count();
    full += std::chrono::duration<double>(t2 - t1).count();
  }
  manager->saveAllMedia(1, {});
  state.counters["sections_and_folders"] = static_cast<double>(sections);
  state.counters["parse_ms"] = parseOnly * 1000 / static_cast<double>(state.iterations());
  state.counters["records_ms"] = stepRecords * 1000 / static_cast<double>(state.iterations());
  state.counters["media_ms"] = stepMedia * 1000 / static_cast<double>(state.iterations());
  state.counters["store_ms"] = stepStore * 1000 / static_cast<double>(state.iterations());
  state.counters["group_ms"] = stepGroup * 1000 / static_cast<double>(state.iterations());
  state.counters["load_over_parse_ratio"] = full / parseOnly;
  state.counters["goal_at_most"] = 3;
  benchenv::verdict("catalogue load and grouping of 50,000 items over the parse alone", full / parseOnly, true, 3);
}
BENCHMARK(BM_CatalogueLoadAndGroup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
