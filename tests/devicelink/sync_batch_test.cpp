// Many files over one sync connection against the simulated bridge: pushes keep each file's
// mode and time (a filtered push sends what its filter gives, afresh on each attempt), pulls
// give every file whole in both bridge modes (more than are asked ahead, into folders made on
// the way), a retried file's target belongs to the caller's retry, and a phone whose transport
// will not open fails every file.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "devicelink/VLADBCmd.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLSyncBatch.h"
#include "devicelink/VLVDBAuthTool.h"
#include "devicelink/support/sync_fixture.h"

namespace fs = std::filesystem;

namespace {

using dltest::readAll;

using SyncBatch = dltest::PhoneSyncTest;  // param: VDB mode

TEST_P(SyncBatch, PushesKeepEachFilesModeAndTimeAndPullsBringEveryFileBack) {
  struct File {
    size_t size;
    mode_t mode;
    time_t mtime;
  };
  const std::vector<File> files = {{0, 0600, 1000000000}, {1, 0755, 1200000000}, {65536, 0640, 1300000000},
                                   {300001, 0644, 1400000000}};
  std::vector<batchsync::Pair> pushes, pulls;
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path src = local_ / ("f" + std::to_string(i));
    std::ofstream(src, std::ios::binary) << dltest::randomBytes(files[i].size, static_cast<unsigned>(i));
    ::chmod(src.c_str(), files[i].mode);
    const timespec times[2] = {{files[i].mtime, 0}, {files[i].mtime, 0}};
    ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    const std::string remote = "/sdcard/Download/batch/f" + std::to_string(i);
    pushes.emplace_back(src.string(), remote);
    pulls.emplace_back(remote, (local_ / "back" / ("f" + std::to_string(i))).string());
  }
  std::vector<int> pushed(files.size(), -1);
  batchsync::pushAll("SN1", pushes, [&](size_t i, bool ok) { pushed[i] = ok; }, nullptr);
  EXPECT_EQ(pushed, std::vector<int>(files.size(), 1));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    struct stat st {};
    ASSERT_EQ(::stat(phoneFile(pushes[i].second).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, files[i].mode);
    EXPECT_EQ(st.st_mtime, files[i].mtime);
  }
  fs::create_directories(local_ / "back");
  std::vector<int> pulled(files.size(), -1);
  batchsync::pullAll("SN1", pulls, [&](size_t i, bool ok) { pulled[i] = ok; }, nullptr);
  EXPECT_EQ(pulled, std::vector<int>(files.size(), 1));
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(readAll(pulls[i].second) == readAll(pushes[i].first)) << i;
}

TEST_P(SyncBatch, BatchesOfEveryNthFileOfOneListTogetherPullTheWholeListOnce) {
  // Seven files in three batches read from one list (first, then every third): each batch's
  // index is its own, and the list's file it names is pulled by that batch alone. The list is
  // held, or made pair by pair as the batches ask (from their threads at once), into a folder
  // of its own.
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "pairs made when asked" : "a list held");
    const std::string folder = made ? "made" : "held";
    const auto pairAt = [&](size_t i) {
      const std::string remote = "/sdcard/Download/parts/f" + std::to_string(i);
      return batchsync::Pair(remote, (local_ / folder / ("f" + std::to_string(i))).string());
    };
    std::vector<batchsync::Pair> held;
    for (size_t i = 0; i < 7; ++i) {
      const std::string remote = pairAt(i).first;
      fs::create_directories(phoneFile(remote).parent_path());
      std::ofstream(phoneFile(remote), std::ios::binary) << dltest::randomBytes(1000 + i, static_cast<unsigned>(i));
      if (!made) held.push_back(pairAt(i));
    }
    const batchsync::MakePair make = pairAt;
    const batchsync::Files files = made ? batchsync::Files(make, 7) : batchsync::Files(held);
    EXPECT_EQ(batchsync::Files(files, 0, 3).size(), 3u);
    EXPECT_EQ(batchsync::Files(files, 2, 3).size(), 2u);
    EXPECT_EQ(batchsync::Files(files, 6, 3).size(), 1u);
    EXPECT_EQ(batchsync::Files(files, 7, 3).size(), 0u);
    // A part of a part: every other file of every other file from the second, f1 then f5.
    const batchsync::Files ofPart(batchsync::Files(files, 1, 2), 0, 2);
    ASSERT_EQ(ofPart.size(), 2u);
    EXPECT_EQ(ofPart[1].first, pairAt(5).first);
    EXPECT_EQ(ofPart.listIndex(1), 5u);
    std::vector<int> pulledBy(files.size(), -1);
    std::vector<std::thread> parts;
    for (size_t part = 0; part < 3; ++part)
      parts.emplace_back([&, part] {
        const batchsync::Files mine(files, part, 3);
        batchsync::pullAll("SN1", mine, [&](size_t j, bool ok) {
          ASSERT_LT(j, mine.size());
          ASSERT_TRUE(ok) << mine[j].first;
          EXPECT_EQ(pulledBy[mine.listIndex(j)], -1) << "pulled twice";
          pulledBy[mine.listIndex(j)] = static_cast<int>(part);
        }, nullptr);
      });
    for (auto& t : parts) t.join();
    EXPECT_EQ(pulledBy, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
    for (size_t i = 0; i < files.size(); ++i) {
      const auto [remote, target] = pairAt(i);
      EXPECT_TRUE(readAll(target) == readAll(phoneFile(remote))) << target;
    }
  }
}

TEST_P(SyncBatch, ManyPullsAskedAheadLandInFoldersMadeOnTheWayAndEachTargetGetsItsOwnFile) {
  // More files than a connection keeps asked ahead, into folders that do not exist yet; among
  // them an existing file that is replaced and a folder standing at a target, which fails alone.
  constexpr size_t kFiles = 40;
  std::vector<batchsync::Pair> files;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string remote = "/sdcard/Download/many/f" + std::to_string(i);
    fs::create_directories(phoneFile(remote).parent_path());
    std::ofstream(phoneFile(remote), std::ios::binary) << dltest::randomBytes(100 + i * 37, static_cast<unsigned>(i));
    const fs::path folder = local_ / "many" / (i % 2 ? "odd" : "even") / "deeper";
    files.emplace_back(remote, (folder / ("f" + std::to_string(i))).string());
  }
  fs::create_directories(fs::path(files[4].second).parent_path());
  std::ofstream(files[4].second, std::ios::binary) << "an older copy";
  fs::create_directories(files[7].second);  // a folder where file 7 would go
  std::vector<int> pulled(kFiles, -1);
  batchsync::pullAll("SN1", files, [&](size_t i, bool ok) { pulled[i] = ok; }, nullptr);
  for (size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    if (i == 7) {
      EXPECT_EQ(pulled[i], 0);
      EXPECT_TRUE(fs::is_directory(files[i].second));
      continue;
    }
    EXPECT_EQ(pulled[i], 1);
    EXPECT_TRUE(readAll(files[i].second) == readAll(phoneFile(files[i].first)));
  }
  // Nothing but the targets is left: no temporary file of any attempt.
  size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(local_ / "many"))
    if (e.is_regular_file()) ++entries;
  EXPECT_EQ(entries, kFiles - 1);
}

TEST_P(SyncBatch, AFileTheCallerRetriesAfterAFailureKeepsWhatTheRetryWrote) {
  // The transport will not open: every file fails at once, and the caller's own retry (another
  // road) writes the target; nothing of the batch may remove it afterwards.
  fx_->root().updatePhone("SN1", [](sim::PhoneState& p) {
    p.faults.transportFail = true;
    return true;
  });
  const std::vector<batchsync::Pair> files = {{"/sdcard/a", (local_ / "a").string()}, {"/sdcard/b", (local_ / "b").string()}};
  std::vector<int> results(files.size(), -1);
  batchsync::pullAll("SN1", files, [&](size_t i, bool ok) {
    results[i] = ok;
    std::ofstream(files[i].second, std::ios::binary) << "by the other road";
  }, nullptr);
  EXPECT_EQ(results, std::vector<int>(files.size(), 0));
  for (const auto& f : files) EXPECT_EQ(readAll(f.second), "by the other road") << f.second;
}

TEST_P(SyncBatch, APullThatBreaksOffLeavesNoHalfFileAtItsTarget) {
  // Every connection breaks off 100 KB into the file: the pull fails on both of its attempts.
  std::ofstream(phoneFile("/sdcard/big.bin"), std::ios::binary) << dltest::randomBytes(300000, 9);
  fx_->root().updatePhone("SN1", [](sim::PhoneState& p) {
    p.faults.syncDropAfterBytes = 100000;
    return true;
  });
  fs::create_directories(local_ / "out");
  const std::vector<batchsync::Pair> files = {{"/sdcard/big.bin", (local_ / "out" / "big.bin").string()},
                                              {"/sdcard/big.bin", (local_ / "out" / "kept.bin").string()}};
  // The second target holds an earlier copy: a failed pull leaves it as it was.
  std::ofstream(files[1].second, std::ios::binary) << "earlier copy";
  std::vector<int> results(files.size(), -1);
  batchsync::pullAll("SN1", files, [&](size_t i, bool ok) {
    results[i] = ok;
    // While the pulls run, the earlier copy is never cut short either.
    EXPECT_EQ(readAll(files[1].second), "earlier copy");
  }, nullptr);
  EXPECT_EQ(results, std::vector<int>(files.size(), 0));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(local_ / "out")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.bin"});
  EXPECT_EQ(readAll(files[1].second), "earlier copy");
}

// Pulls placed as new files (a record being filled) are written at their targets: whole when
// they arrive, never over a file already there, and nothing left of one that breaks off.
TEST_P(SyncBatch, PullsPlacedNewAreWrittenInPlaceNeverOverAFileAndLeaveNothingWhenCut) {
  std::ofstream(phoneFile("/sdcard/small.bin"), std::ios::binary) << dltest::randomBytes(5000, 3);
  std::ofstream(phoneFile("/sdcard/big.bin"), std::ios::binary) << dltest::randomBytes(300000, 9);
  fs::create_directories(local_ / "record");
  std::ofstream(local_ / "record" / "taken.bin", std::ios::binary) << "already here";
  const std::vector<batchsync::Pair> files = {{"/sdcard/small.bin", (local_ / "record" / "a" / "new.bin").string()},
                                              {"/sdcard/small.bin", (local_ / "record" / "taken.bin").string()}};
  std::vector<int> results(files.size(), -1);
  batchsync::pullAll("SN1", files, [&](size_t i, bool ok) { results[i] = ok; }, nullptr, nullptr,
                     VLPullPlacement::New);
  EXPECT_EQ(results, (std::vector<int>{1, 0}));
  EXPECT_TRUE(readAll(files[0].second) == readAll(phoneFile("/sdcard/small.bin")));
  EXPECT_EQ(readAll(files[1].second), "already here");

  // Every connection breaks off 100 KB into the file: both attempts fail, and the half file
  // written in place is gone.
  fx_->root().updatePhone("SN1", [](sim::PhoneState& p) {
    p.faults.syncDropAfterBytes = 100000;
    return true;
  });
  const std::vector<batchsync::Pair> cut = {{"/sdcard/big.bin", (local_ / "record" / "big.bin").string()}};
  int cutResult = -1;
  batchsync::pullAll("SN1", cut, [&](size_t, bool ok) { cutResult = ok; }, nullptr, nullptr, VLPullPlacement::New);
  EXPECT_EQ(cutResult, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(local_ / "record"))
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), local_ / "record").string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a/new.bin", "taken.bin"}));
}

TEST_P(SyncBatch, AFilteredPushSendsWhatItsFilterGivesAndEachAttemptStartsAFreshFilter) {
  // The filter adds the byte's place in the file: a filter carried over from a cut attempt would
  // start at the wrong place. The phone fails the first file at its end, which cuts the
  // connection under the files sent behind it: they go again.
  fx_->root().updatePhone("SN1", [](sim::PhoneState& p) {
    p.faults.syncPushFailCount = 1;
    return true;
  });
  const std::vector<size_t> sizes = {70000, 200001, 3, 90000};
  std::vector<batchsync::Pair> files;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const fs::path src = local_ / ("g" + std::to_string(i));
    std::ofstream(src, std::ios::binary) << dltest::randomBytes(sizes[i], static_cast<unsigned>(20 + i));
    files.emplace_back(src.string(), "/sdcard/Download/filtered/g" + std::to_string(i));
  }
  const auto placed = [](std::string bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] + static_cast<char>(i * 7));
    return bytes;
  };
  const auto prepare = [&](size_t i) -> std::optional<batchsync::Source> {
    batchsync::Source s{files[i].first, nullptr, nullptr};
    // The third file gets no filter: it fails alone.
    s.filter = [i]() -> batchsync::Filter {
      if (i == 2) return nullptr;
      auto at = std::make_shared<size_t>(0);
      return [at](uint8_t* data, size_t n) {
        for (size_t k = 0; k < n; ++k) data[k] = static_cast<uint8_t>(data[k] + static_cast<uint8_t>((*at)++ * 7));
        return true;
      };
    };
    return s;
  };
  std::vector<int> results(files.size(), -1);
  batchsync::pushAll("SN1", files, [&](size_t i, bool ok) { results[i] = ok; }, nullptr, nullptr, prepare);
  EXPECT_EQ(results, (std::vector<int>{0, 1, 0, 1}));
  for (size_t i : {1u, 3u}) EXPECT_TRUE(readAll(phoneFile(files[i].second)) == placed(readAll(files[i].first))) << i;
  EXPECT_FALSE(fs::exists(phoneFile(files[2].second)));
}

TEST_P(SyncBatch, APushWhoseBytesFailTheirCheckNeverArrivesAndTheOthersDo) {
  // The check of the second (small, nothing of it sent) and fourth (large, its end refused once
  // most of it went) files fails at their end; a single push held to a failing check fails too.
  const std::vector<size_t> sizes = {70000, 3, 90000, 300001, 5};
  std::vector<batchsync::Pair> files;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const fs::path src = local_ / ("c" + std::to_string(i));
    std::ofstream(src, std::ios::binary) << dltest::randomBytes(sizes[i], static_cast<unsigned>(40 + i));
    files.emplace_back(src.string(), "/sdcard/Download/checked/c" + std::to_string(i));
  }
  std::vector<uint64_t> seen(files.size(), 0);  // bytes the last attempt's check took
  const auto prepare = [&](size_t i) -> std::optional<batchsync::Source> {
    batchsync::Source s{files[i].first, nullptr, nullptr};
    s.check = [&, i] {
      seen[i] = 0;
      return VLPushCheck{[&, i](const uint8_t*, size_t n) { return (seen[i] += n) <= sizes[i]; },
                         [i] { return i != 1 && i != 3; }};
    };
    return s;
  };
  std::vector<int> results(files.size(), -1);
  batchsync::pushAll("SN1", files, [&](size_t i, bool ok) { results[i] = ok; }, nullptr, nullptr, prepare);
  EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 0, 1}));
  EXPECT_EQ(seen, sizes);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(fs::exists(phoneFile(files[i].second)), results[i] == 1) << i;
  for (size_t i : {0u, 2u, 4u}) EXPECT_TRUE(readAll(phoneFile(files[i].second)) == readAll(files[i].first)) << i;

  auto device = std::make_shared<VLDevice>();
  device->setSerialno("SN1");
  VLADBCmd single;
  const VLPushCheck refuse{nullptr, [] { return false; }};
  EXPECT_NE(single.push(files[3].first, "/sdcard/Download/checked/single", device, {}, refuse), 0);
  EXPECT_FALSE(fs::exists(phoneFile("/sdcard/Download/checked/single")));
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncBatch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Vdb") : std::string("Adb"); });

}  // namespace
