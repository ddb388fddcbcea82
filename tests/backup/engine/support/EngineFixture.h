#pragma once
// A simulated phone with sample module stores, a session with its event channel, the bridge
// pointed at the phone's server, and the engine with short time-outs; runs of the engine wait
// for their outcome.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "AppSession.h"
#include "backup/engine/VLBackupManager.h"
#include "sim/service/BackupService.h"

// A report item in a failure message: its kind's number and its name.
inline void PrintTo(const VLBackupReportItem& item, std::ostream* os) {
  *os << "{" << static_cast<int>(item.category) << ", " << item.name << "}";
}

namespace enginetest {

namespace fs = std::filesystem;

// The whole of a file's bytes; empty when it cannot be read.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// What a run reported.
struct Outcome {
  std::optional<VLBackupStatistics> stats;
  std::optional<VLBackupError> error;
  std::map<std::string, int> items;  // last status per item name
  std::map<VLBackupReportItem, int> kinds;  // last status per item, with its kind
};

// A run that ended with every item it reported succeeded, and exactly these items reported and
// succeeded, each with its kind.
inline void expectOnlyItemsSucceeded(const Outcome& o, const std::set<VLBackupReportItem>& items) {
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  EXPECT_TRUE(o.stats->failed.empty()) << o.stats->failed.front();
  std::set<VLBackupReportItem> reported;
  for (const auto& [item, status] : o.kinds) reported.insert(item);
  EXPECT_EQ(reported, items);
  EXPECT_EQ(std::set<VLBackupReportItem>(o.stats->succeededItems.begin(), o.stats->succeededItems.end()), items);
}

class Recorder : public VLBackupDelegate, public VLRestoreDelegate {
 public:
  void backupItemChanged(const VLBackupReportItem& i, int s) override { set(i, s); }
  void backupFinished(const VLBackupStatistics& st) override { finish(st, std::nullopt); }
  void backupError(const VLBackupError& e) override { finish(std::nullopt, e); }
  void keyChainStateChanged(int state) override {
    std::lock_guard l(m_);
    keyChain_.push_back(state);
  }
  std::vector<int> keyChain() {
    std::lock_guard l(m_);
    return keyChain_;
  }
  void restoreItemChanged(const VLBackupReportItem& i, int s) override { set(i, s); }
  void restoreFinished(const VLBackupStatistics& st) override { finish(st, std::nullopt); }
  void restoreError(const VLBackupError& e) override { finish(std::nullopt, e); }
  Outcome outcome() {
    std::lock_guard l(m_);
    return out_;
  }
  int calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  void set(const VLBackupReportItem& i, int s) {
    std::lock_guard l(m_);
    out_.items[i.name] = s;
    out_.kinds[i] = s;
  }
  void finish(std::optional<VLBackupStatistics> st, std::optional<VLBackupError> e) {
    std::lock_guard l(m_);
    out_.stats = std::move(st);
    out_.error = std::move(e);
    ++calls_;
  }
  std::mutex m_;
  Outcome out_;
  int calls_ = 0;
  std::vector<int> keyChain_;
};

class EngineFixture : public svctest::AppSession {
 public:
  void SetUp() override;
  void TearDown() override;

  // The phone's module stores (phone path -> bytes).
  std::map<std::string, std::string> phoneStores();
  // Removes the module stores and the sample apps, as on a fresh phone.
  void wipePhoneStores();

  VLBackupPlan backupPlan(const std::string& password = "");
  VLRestorePlan restorePlan(const std::string& record, const std::string& password = "");
  // Starts a run and waits for its end.
  Outcome backup(VLBackupPlan plan);
  Outcome restore(VLRestorePlan plan);
  // Record folders below the backup root.
  std::vector<fs::path> records();
  // Every regular file below a folder, relative.
  static std::vector<std::string> filesBelow(const fs::path& dir);
  // Makes a record as an earlier version wrote it, before it kept the list of its files: the
  // list goes and the description names another version.
  static void asAnEarlierVersionMadeIt(const fs::path& record);
  // Writes the record's list of its files anew for what it now holds, its description included:
  // a record changed so is one its backup wrote so, whole and sealed.
  static void resealed(const fs::path& record);

  fs::path work;  // backup root and cache live here
  fs::path root() const { return work / "BackupRecord"; }
};

}  // namespace enginetest
