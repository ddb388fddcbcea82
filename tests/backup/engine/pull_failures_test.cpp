// A backup whose transfers to the computer fail, wholly or in part, says so: the items that did
// not arrive fail and the record holds (and its description names) only what arrived.
#include <fstream>

#include <gtest/gtest.h>

#include "backup/engine/EngineRecordAccess.h"
#include "common/bridge_waits.h"
#include "devicelink/VLBridgeSettings.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLIniDictionary.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

class PullFailures : public EngineFixture {
 protected:
  void TearDown() override {
    sim::service::setFaults(phone.serial(), {});
    EngineFixture::TearDown();
  }
  // Pictures on the phone: `small` files of 1 KB, and one of `large` bytes when it is not 0.
  std::vector<VLBackupMediaRow> pictures(int small, size_t large) {
    VLBackupMediaRow row;
    row.type = 6;
    auto put = [&](const std::string& path, size_t size) {
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + path.size()) & 0xff);
      const fs::path host = phone.host(path);
      fs::create_directories(host.parent_path());
      std::ofstream(host, std::ios::binary) << data;
      row.files.push_back({path, static_cast<int64_t>(size)});
    };
    for (int i = 0; i < small; ++i) put("/storage/emulated/0/DCIM/Camera/p" + std::to_string(i) + ".jpg", 1000);
    if (large) put("/storage/emulated/0/DCIM/Camera/large.jpg", large);
    return {row};
  }
  // What a restore would find in the record: the description as the records library reads it.
  static std::shared_ptr<VLBackupTempModel> described(const fs::path& record) {
    return VLBackupTempModel::initWithIniPath((record / "backupinfo.ini").string());
  }
};

TEST_F(PullFailures, EveryTransferRefusedFailsEveryItemAndKeepsNoRecord) {
  // The bridge refuses the transport switch, or answers it later than the switch waits; the
  // data stream refuses as well.
  sim::service::ServiceFaults stream;
  stream.streamStateFailed = true;
  sim::service::setFaults(phone.serial(), stream);
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "transport refused" : "transport late");
    sim::Faults bridge;
    if (refused) bridge.transportFail = true;
    else bridge.transportDelayMs = testcommon::kTransportAnswerHeldUntilTheClientGivesUpMs;
    // A late answer is held until the client gave up on it, on its own short wait.
    VLBridgeSettings::shared().setTransportWaitScale(refused ? testcommon::kLoadedMachineBridgeWaitScale
                                                             : testcommon::kUnstretchedBridgeWaitScale);
    ASSERT_TRUE(phone.root().setFaults(phone.serial(), bridge));
    auto plan = backupPlan("Secret123pw");
    plan.chosen = {.withContacts = true, .systemModules = {"sms"}};
    plan.media = pictures(3, 0);
    const Outcome o = backup(plan);
    ASSERT_TRUE(o.error) << "claimed: " << (o.stats ? o.stats->succeeded.size() : 0);
    EXPECT_EQ(o.items.at("contact"), VLEngineFailed);
    EXPECT_EQ(o.items.at("sms"), VLEngineFailed);
    EXPECT_TRUE(records().empty());
  }
}

TEST_F(PullFailures, MediaOnlyBackupWhoseEveryFileFailedKeepsNoRecord) {
  sim::service::ServiceFaults stream;
  stream.streamStateFailed = true;
  sim::service::setFaults(phone.serial(), stream);
  sim::Faults bridge;
  bridge.transportFail = true;
  ASSERT_TRUE(phone.root().setFaults(phone.serial(), bridge));
  auto plan = backupPlan("Secret123pw");
  plan.mediaOnly = true;
  plan.media = pictures(3, 0);
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->description, "every module failed");
  EXPECT_EQ(o.items.at("picture"), VLEngineFailed);
  EXPECT_TRUE(records().empty());
}

TEST_F(PullFailures, FilesThatCameByTheDataStreamAreInTheRecord) {
  // The bridge refuses every transfer; each file comes over a data stream instead, and what is
  // called saved is in the record, as the record's reader sees it.
  sim::Faults bridge;
  bridge.transportFail = true;
  ASSERT_TRUE(phone.root().setFaults(phone.serial(), bridge));
  for (const std::string password : {"", "Secret123pw"}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    auto plan = backupPlan(password);
    plan.chosen = {.withContacts = true, .systemModules = {"sms"}};
    plan.media = pictures(3, 0);
    const Outcome o = backup(plan);
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
    EXPECT_TRUE(o.stats->failed.empty());
    const fs::path record = o.stats->recordPath;
    for (const char* f : {"contact.db", "sms.db"}) EXPECT_TRUE(fs::is_regular_file(record / f)) << f;
    const std::string suffix = password.empty() ? "" : ".enc";
    for (int i = 0; i < 3; ++i) {
      const std::string f = "picture/storage/DCIM/Camera/p" + std::to_string(i) + ".jpg" + suffix;
      EXPECT_TRUE(fs::is_regular_file(record / f)) << f;
    }
    auto model = described(record);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->accounts.size(), 1u);
    ASSERT_EQ(model->systemItems.size(), 1u);
    fs::remove_all(record);
  }
}

TEST_F(PullFailures, TheLongestNamesBackUpOnEitherRoad) {
  // A picture whose name has 250 bytes (254 with ".enc"): on the bridge, and over a data stream
  // when the bridge refuses the transport.
  const std::string name = std::string(246, 'n') + ".jpg";
  const std::string phonePath = "/storage/emulated/0/DCIM/Camera/" + name;
  const fs::path host = phone.host(phonePath);
  fs::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary) << std::string(5000, 'p');
  for (const bool stream : {false, true}) {
    sim::Faults bridge;
    bridge.transportFail = stream;
    ASSERT_TRUE(phone.root().setFaults(phone.serial(), bridge));
    for (const std::string password : {"", "Secret123pw"}) {
      SCOPED_TRACE(std::string(stream ? "data stream" : "bridge") + (password.empty() ? "" : ", password"));
      auto plan = backupPlan(password);
      plan.mediaOnly = true;
      plan.media = {VLBackupMediaRow{6, {{phonePath, 5000}}}};
      const Outcome o = backup(plan);
      ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
      EXPECT_EQ(o.stats->succeeded, std::vector<std::string>{"picture"});
      const std::string suffix = password.empty() ? "" : ".enc";
      EXPECT_EQ(filesBelow(fs::path(o.stats->recordPath) / "picture"),
                std::vector<std::string>{"storage/DCIM/Camera/" + name + suffix});
      fs::remove_all(o.stats->recordPath);
    }
  }
}

TEST_F(PullFailures, OneMediaFileLostAmongManyFailsItsCategoryAndKeepsTheRest) {
  // Every bridge connection and every data stream breaks off after 100 KB: the large picture
  // never arrives, the small ones do.
  ASSERT_TRUE(phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
    p.faults.syncDropAfterBytes = 100000;
    return true;
  }));
  sim::service::ServiceFaults stream;
  stream.streamTruncateAfter = 100000;
  sim::service::setFaults(phone.serial(), stream);
  for (const std::string password : {"", "Secret123pw"}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    auto plan = backupPlan(password);
    plan.chosen.withContacts = true;
    plan.media = pictures(8, 300000);
    const Outcome o = backup(plan);
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
    EXPECT_EQ(o.stats->succeeded, std::vector<std::string>{"contact"});
    EXPECT_EQ(o.stats->failed, std::vector<std::string>{"picture"});
    EXPECT_EQ(o.items.at("picture"), VLEngineFailed);
    const fs::path record = o.stats->recordPath;
    const std::string suffix = password.empty() ? "" : ".enc";
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) expected.push_back("DCIM/Camera/p" + std::to_string(i) + ".jpg" + suffix);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(record / "picture" / "storage"), expected);
    if (!password.empty()) {
      auto tasks = enginerecord::loadTasks((record / "picture.xml").string());
      ASSERT_TRUE(tasks);
      EXPECT_EQ(tasks->size(), 8u);
    }
    auto model = described(record);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->accounts.size(), 1u);
    fs::remove_all(record);
  }
}

TEST_F(PullFailures, AModuleThatDidNotArriveHasNoPlaceInTheDescription) {
  sim::service::BackupFaults f;
  f.failModule = "sms";
  sim::service::setBackupFaults(phone.serial(), f);
  auto plan = backupPlan();
  plan.chosen = {.withContacts = true, .systemModules = {"sms", "calllog"}};
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.stats->failed, std::vector<std::string>{"sms"});
  auto ini = VLIniDictionary::initWithIni((fs::path(o.stats->recordPath) / "backupinfo.ini").string());
  ASSERT_TRUE(ini);
  EXPECT_FALSE(ini->containsSection("sms"));
  EXPECT_TRUE(ini->containsSection("calllog"));
  EXPECT_EQ(ini->valueForKey("system_info", "overview").value_or(""), "calllog,");
}

}  // namespace
