#include "EngineFixture.h"

#include <algorithm>
#include <fstream>

#include "backup/records/VLIniDictionary.h"
#include "backup/records/VLRecordSizes.h"
#include "devicelink/VLDevice.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"

namespace enginetest {

void EngineFixture::SetUp() {
  AppSession::SetUp();
  if (HasFatalFailure()) return;
  work = phone.root().path() / "computer";
  fs::create_directories(work);
  auto dev = VLDevice::sharedInstance();
  dev->setVdbOn(false);
  dev->setAdbOn(true);
  dev->setDevicePort(server.port());
  sim::service::seedBackupStores(phone.context(), true);
  VLBackupManager::Settings s;
  s.answerSeconds = 20;
  s.reportSeconds = 15;  // long enough for a loaded machine; a test of silence shortens it
  s.cancelReportSeconds = 5;
  s.pushRetrySeconds = 1;  // as on a real link: a bridge that stalls under load gets its second try
  VLBackupManager::manager().setSettings(s);
  ASSERT_TRUE(startSession());
  ASSERT_TRUE(openEventChannel());
}

void EngineFixture::TearDown() {
  VLBackupManager::manager().cancelBackup();
  VLBackupManager::manager().cancelRestore();
  EXPECT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  sim::service::setBackupFaults(phone.serial(), {});
  sim::service::stopBackupWork();
  AppSession::TearDown();
}

std::map<std::string, std::string> EngineFixture::phoneStores() {
  std::map<std::string, std::string> out;
  for (const char* folder : {"/data/sim/backup", "/storage/emulated/0/Recordings"}) {
    const fs::path host = phone.host(folder);
    for (const auto& rel : filesBelow(host)) {
      std::ifstream in(host / rel, std::ios::binary);
      out[std::string(folder) + "/" + rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void EngineFixture::wipePhoneStores() {
  std::error_code ec;
  fs::remove_all(phone.host("/data/sim/backup"), ec);
  fs::remove_all(phone.host("/storage/emulated/0/Recordings"), ec);
  phone.root().removePackage(phone.serial(), "com.example.notes");
}

VLBackupPlan EngineFixture::backupPlan(const std::string& password) {
  VLBackupPlan p;
  p.recordRoot = root().string();
  p.phoneName = "Tavik X1";
  p.serial = phone.serial();
  p.password = platform::SecretBytes(password);
  p.cacheFolder = (work / "cache").string();
  return p;
}

VLRestorePlan EngineFixture::restorePlan(const std::string& record, const std::string& password) {
  VLRestorePlan p;
  p.recordPath = record;
  p.serial = phone.serial();
  p.password = platform::SecretBytes(password);
  p.cacheFolder = (work / "cache").string();
  return p;
}

Outcome EngineFixture::backup(VLBackupPlan plan) {
  auto r = std::make_shared<Recorder>();
  const size_t asked = sim::service::backupRequests(phone.serial()).size();
  const bool throughTheService = !plan.mediaOnly;
  EXPECT_TRUE(VLBackupManager::manager().startBackup(std::move(plan), r));
  EXPECT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  EXPECT_LE(r->calls(), 1);
  Outcome out = r->outcome();
  // A finished backup through the phone's backup service tells the phone so last, without
  // waiting for its answer: the phone may take that notice after the run has ended. What a test
  // counts of the phone's requests next starts once the phone has it.
  if (throughTheService && out.stats && !out.stats->recordPath.empty()) {
    EXPECT_TRUE(svctest::waitUntil([&] {
      const auto requests = sim::service::backupRequests(phone.serial());
      return std::find(requests.begin() + static_cast<std::ptrdiff_t>(std::min(asked, requests.size())),
                       requests.end(), "215") != requests.end();
    })) << "the phone never took the backup's closing notice";
  }
  return out;
}

Outcome EngineFixture::restore(VLRestorePlan plan) {
  auto r = std::make_shared<Recorder>();
  EXPECT_TRUE(VLBackupManager::manager().startRestore(std::move(plan), r));
  EXPECT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  EXPECT_LE(r->calls(), 1);
  // A stream push (the chat tars) ends on our side once its bytes are written; the phone
  // stores the file when it has read them. What the tests read of the phone comes after that.
  EXPECT_TRUE(svctest::waitUntil([] { return sim::service::streamsBeingServed() == 0; }));
  return r->outcome();
}

std::vector<fs::path> EngineFixture::records() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) out.push_back(it->path());
  return out;
}

void EngineFixture::asAnEarlierVersionMadeIt(const fs::path& record) {
  fs::remove(record / vlrecord::kRecordSizesName);
  auto ini = VLIniDictionary::initWithIni((record / vlrecord::kDescriptionName).string());
  ASSERT_TRUE(ini);
  ASSERT_TRUE(ini->setValue("0.0.9", "corvaneversion", "headerinfo"));
  ASSERT_TRUE(ini->saveAs((record / vlrecord::kDescriptionName).string()));
}

void EngineFixture::resealed(const fs::path& record) {
  std::ifstream in(record / vlrecord::kDescriptionName, std::ios::binary);
  const std::string description((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(vlrecord::saveRecordSizes(record.string(), {}, description));
}

std::vector<std::string> EngineFixture::filesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace enginetest
