// The record the engine writes against the simulated phone: its description read back key by
// key and through the records library, the user's choices in it (each app's data, the password
// hint, the pieces of a split app), records without a password under the zero key, records that
// are never listed before they are finished, and progress during a large media backup.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/EngineFixture.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLFileCryptoManager.h"
#include "backup/records/VLIniDictionary.h"
#include "devicelink/VLDevice.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "sim/BridgeServer.h"
#include "sim/service/BackupService.h"

namespace {

using namespace enginetest;

std::string sha256Hex(const std::string& data) {
  auto d = platform::sha256(platform::asBytes(data));
  return d.ok() ? platform::hexEncode(*d) : std::string();
}

std::vector<uint8_t> decrypt(const fs::path& enc, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                             const fs::path& scratch) {
  VLFileCryptoEngine e;
  e.startAesCtr128(enc.string(), scratch.string(), key, iv, VLFileCryptoEngine::kUsageDecrypt);
  EXPECT_EQ(e.result(), 0u) << enc;
  const std::string plain = readAll(scratch);
  return std::vector<uint8_t>(plain.begin(), plain.end());
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The phone as the device record knows it.
class RecordWrite : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    setIdentity("Tavikco", "Tavik", "Tavik X1 Pro", "TX-100");
  }
  void TearDown() override {
    setIdentity("", "", "", "");
    EngineFixture::TearDown();
  }
  static void setIdentity(const std::string& maker, const std::string& brand, const std::string& marketing,
                          const std::string& model) {
    auto d = VLDevice::sharedInstance();
    d->setManufacturer(maker);
    d->setProduct_brand(brand);
    d->setMarketing_name(marketing);
    d->setModelName(model);
  }
  // Sample media of the phone (phone path -> bytes).
  std::map<std::string, std::string> seedMedia(const std::vector<std::string>& paths, size_t size) {
    std::map<std::string, std::string> out;
    int n = 0;
    for (const auto& p : paths) {
      std::string data(size, '\0');
      ++n;
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + n) & 0xff);
      fs::create_directories(phone.host(p).parent_path());
      std::ofstream(phone.host(p), std::ios::binary) << data;
      out[p] = data;
    }
    return out;
  }
  static VLBackupMediaRow row(int type, const std::map<std::string, std::string>& files) {
    VLBackupMediaRow r;
    r.type = type;
    for (const auto& [p, d] : files) r.files.push_back({p, static_cast<int64_t>(d.size())});
    return r;
  }
};

TEST_F(RecordWrite, TheDescriptionFollowsTheRecordFormatKeyByKeyAndReadsBackIntoTheSameModels) {
  VLBackupPlan plan = backupPlan("Secret123pw");
  plan.passwordTip = "the usual one";
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  const fs::path record = o.stats->recordPath;
  const std::string iniPath = (record / "backupinfo.ini").string();

  // UTF-16 little-endian with its byte-order mark.
  EXPECT_EQ(readAll(iniPath).substr(0, 2), std::string("\xFF\xFE"));
  auto ini = VLIniDictionary::initWithIni(iniPath);
  ASSERT_TRUE(ini);
  const std::string account = "com.android.tavikco.phone";
  // [headerinfo], [overview], then one section per account, system module and app.
  EXPECT_EQ(ini->sections(), (std::vector<std::string>{"headerinfo", "overview", account, "Memo", "calllog", "sms",
                                                       "soundrecorder", "com.example.notes", "com.tencent.mm"}));

  auto header = [&](const char* key) { return ini->valueForKey(key, "headerinfo"); };
  const auto keys = ini->allKeysInSection("headerinfo").value_or(std::vector<std::string>{});
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{"corvaneversion", "backup_time", "isencypt", "mdataisencypt", "pwdtip",
                                   "manufacturer", "protuct_model", "phone_name", "backupapp_version", "infoxmlsha256",
                                   "infoxmlsha256status", "password", "pwdsalt", "pwdsalt_iv", "phone_id"}));
  EXPECT_TRUE(std::regex_match(header("corvaneversion").value_or(""), std::regex(R"(\d+(\.\d+)*)")));
  EXPECT_TRUE(std::regex_match(header("backup_time").value_or(""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(header("isencypt"), "1");
  EXPECT_EQ(header("mdataisencypt"), "1");
  EXPECT_EQ(header("pwdtip"), "the usual one");
  EXPECT_EQ(header("manufacturer"), "Tavikco");
  EXPECT_EQ(header("protuct_model"), "Tavik X1 Pro");
  EXPECT_EQ(header("phone_name"), "Tavik") << "the brand, not the model";
  EXPECT_EQ(header("backupapp_version"), "2");
  EXPECT_EQ(header("infoxmlsha256"), sha256Hex(readAll(record / "info.xml")));
  EXPECT_EQ(header("infoxmlsha256status"), "1");
  EXPECT_EQ(header("password").value_or("").size(), 44u);
  EXPECT_TRUE(std::regex_match(header("pwdsalt").value_or(""), std::regex("[0-9a-f]{96}")));
  EXPECT_TRUE(std::regex_match(header("pwdsalt_iv").value_or(""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(header("phone_id"), sha256Hex(phone.serial()));
  // The password keys check the password.
  EXPECT_TRUE(VLFileCryptoManager::initWithIni(iniPath)->validateUserPassword("Secret123pw"));
  EXPECT_FALSE(VLFileCryptoManager::initWithIni(iniPath)->validateUserPassword("Secret123pX"));

  EXPECT_EQ(ini->valueForKey("contact_info", "overview"), account + ",");
  EXPECT_EQ(ini->valueForKey("system_info", "overview"), "Memo,calllog,sms,soundrecorder,");
  EXPECT_EQ(ini->valueForKey("app_info", "overview"), "com.example.notes,com.tencent.mm,");

  const std::map<std::string, std::string> accountKeys = {
      {"account_name", "Phone"}, {"account_label", ""}, {"account_id", "1"}, {"contact_count", "3"},
      {"contact_type", "1"}};
  for (const auto& [k, v] : accountKeys) EXPECT_EQ(ini->valueForKey(k, account), v) << k;

  // Module numbers in the file's numbering, whatever the phone calls them.
  const std::map<std::string, std::string> fileNumbers = {
      {"sms", "1"}, {"calllog", "2"}, {"Memo", "5"}, {"soundrecorder", "24"}};
  for (const auto& [m, n] : fileNumbers) {
    EXPECT_EQ(ini->valueForKey("module_type", m), n) << m;
    EXPECT_TRUE(ini->valueForKey("count", m)) << m;
    EXPECT_TRUE(ini->valueForKey("file_size", m)) << m;
  }
  EXPECT_EQ(ini->valueForKey("file_size", "sms"), std::to_string(fs::file_size(phone.host("/data/sim/backup/system/sms.db"))));

  const std::string data = readAll(phone.host("/data/sim/backup/app/com.example.notes.data"));
  const std::map<std::string, std::string> appKeys = {
      {"app_name", "com.example.notes"}, {"version_code", "7"},          {"version_name", "1.7"},
      {"is_have_db", "1"},               {"apk_size", "4096"},           {"db_size", std::to_string(data.size())},
      {"cpu_abi", "arm64-v8a"},          {"density_dpi", "480"},         {"current_language", "en"},
      {"is_bundle_app", "0"},            {"bundle_info", ""},            {"is_hap_app", "0"}};
  for (const auto& [k, v] : appKeys) EXPECT_EQ(ini->valueForKey(k, "com.example.notes"), v) << k;
  EXPECT_EQ(ini->allKeysInSection("com.example.notes")->size(), appKeys.size());

  // The records library reads the same record into the same models.
  auto model = VLBackupTempModel::initWithIniPath(iniPath);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->headerinfo->pwdtip, "the usual one");
  EXPECT_EQ(model->headerinfo->manufacturer, "Tavikco");
  EXPECT_EQ(model->headerinfo->protuct_model, "Tavik X1 Pro");
  EXPECT_EQ(model->headerinfo->phone_name, "Tavik");
  EXPECT_EQ(model->headerinfo->backupapp_version, 2);
  EXPECT_TRUE(model->headerinfo->isencypt);
  ASSERT_EQ(model->accounts.size(), 1u);
  EXPECT_EQ(model->accounts[0]->account_type, account);
  EXPECT_EQ(model->accounts[0]->account_label, "");
  EXPECT_EQ(model->accounts[0]->total_count, 3u);
  std::map<std::string, int64_t> memoryNumbers;
  for (const auto& s : model->systemItems) memoryNumbers[s->module_name] = s->module_type;
  EXPECT_EQ(memoryNumbers, (std::map<std::string, int64_t>{{"Memo", 5}, {"calllog", 3}, {"sms", 2}, {"soundrecorder", 27}}));
  ASSERT_EQ(model->apps.size(), 2u);
  EXPECT_EQ(model->apps[0]->app_package, "com.example.notes");
  EXPECT_EQ(model->apps[0]->db_size, data.size());
  EXPECT_EQ(model->apps[0]->version_name, "1.7");

  // The restore page's list shows the phone's model and the time.
  VLBackFileManager store(root().string());
  auto listed = store.canRestoreFolderPaths();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& r = *listed->front();
  EXPECT_EQ(r.folderPath, record.string());
  EXPECT_EQ(r.protuct_model, "Tavik X1 Pro");
  EXPECT_EQ(r.brand, "Tavik");
  EXPECT_NE(r.suggestName.find("(Tavik X1 Pro)"), std::string::npos) << r.suggestName;
  EXPECT_EQ(r.suggestName.rfind(header("backup_time")->substr(0, 16), 0), 0u) << r.suggestName;
  EXPECT_TRUE(r.isencrypt);
}

TEST_F(RecordWrite, EachAppsDataChoiceAndEveryPieceOfASplitAppReachTheRecord) {
  const std::vector<std::string> pieces = {"split_a.apk", "split_b.apk"};
  sim::service::seedSplitApp(phone.context(), "com.example.split", pieces);
  VLBackupPlan plan = backupPlan();
  plan.chosen.apps = {"com.example.notes", "com.example.split"};
  plan.appsWithoutData = {"com.example.notes"};
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  EXPECT_EQ(std::set<std::string>(o.stats->succeeded.begin(), o.stats->succeeded.end()),
            (std::set<std::string>{"com.example.notes", "com.example.split"}));
  const fs::path record = o.stats->recordPath;

  // The split app: its base package and each piece under "<package>&<piece>", with the bytes
  // the phone holds (after the phone's own header); its data.
  EXPECT_TRUE(fs::is_regular_file(record / "com.example.split.apk"));
  for (const auto& piece : pieces) {
    const std::string mine = readAll(record / ("com.example.split&" + piece));
    const std::string phones = readAll(phone.host("/data/sim/backup/app/com.example.split.split/" + piece));
    ASSERT_FALSE(phones.empty());
    EXPECT_TRUE(mine.size() > phones.size() && mine.ends_with(phones)) << piece;
  }
  EXPECT_TRUE(fs::is_regular_file(record / "com.example.split.tar"));
  // The app backed up without its data: the phone was told, and the record holds none.
  EXPECT_TRUE(fs::is_regular_file(record / "com.example.notes.apk"));
  EXPECT_FALSE(fs::exists(record / "com.example.notes.tar"));

  auto ini = VLIniDictionary::initWithIni((record / "backupinfo.ini").string());
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->valueForKey("is_bundle_app", "com.example.split"), "1");
  EXPECT_EQ(ini->valueForKey("bundle_info", "com.example.split"), "split_a.apk,split_b.apk,");
  EXPECT_EQ(ini->valueForKey("is_have_db", "com.example.split"), "1");
  EXPECT_NE(ini->valueForKey("db_size", "com.example.split"), "0");
  EXPECT_EQ(ini->valueForKey("is_have_db", "com.example.notes"), "0");
  EXPECT_EQ(ini->valueForKey("db_size", "com.example.notes"), "0");
  EXPECT_EQ(ini->valueForKey("bundle_info", "com.example.notes"), "");

  auto model = VLBackupTempModel::initWithIniPath((record / "backupinfo.ini").string());
  ASSERT_TRUE(model);
  ASSERT_EQ(model->apps.size(), 2u);
  for (const auto& a : model->apps) {
    SCOPED_TRACE(a->app_package);
    const bool split = a->app_package == "com.example.split";
    EXPECT_EQ(a->is_bundle_app, split);
    EXPECT_EQ(a->bundle_info.value_or(""), split ? "split_a.apk,split_b.apk," : "");
    EXPECT_EQ(a->isSelectedBackupData, split);
  }
}

TEST_F(RecordWrite, ARecordWithoutPasswordOpensWithTheZeroKeyAndTheListedIvs) {
  const auto pictures = seedMedia({"/storage/emulated/0/DCIM/Camera/p.jpg"}, 5000);
  VLBackupPlan plan = backupPlan();
  plan.media = {row(6, pictures)};
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  const fs::path record = o.stats->recordPath;
  auto ini = VLIniDictionary::initWithIni((record / "backupinfo.ini").string());
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->valueForKey("isencypt", "headerinfo"), "0");
  EXPECT_EQ(ini->valueForKey("pwdtip", "headerinfo"), "");
  EXPECT_FALSE(ini->valueForKey("password", "headerinfo"));
  const std::vector<uint8_t> zero(16, 0);

  // Chat tars: the IVs of wechatTar/wechat.xml.
  auto tasks = enginerecord::loadTasks((record / "wechatTar/wechat.xml").string());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  for (const auto& t : *tasks) {
    const std::string name = fs::path(t.path).filename().string();
    EXPECT_EQ(decrypt(record / "wechatTar/MicroMsg" / (name + ".enc"), zero, t.iv, work / "plain"),
              bytes(readAll(phone.host("/storage/emulated/0/Tavik/wechat/MicroMsg/" + name))))
        << name;
  }
  // The picture database: the IV of [headerinfo] image_iv.
  auto iv = platform::hexDecode(ini->valueForKey("image_iv", "headerinfo").value_or(""));
  ASSERT_TRUE(iv.ok());
  EXPECT_EQ(decrypt(record / "image_MediaInfo.db.enc", zero, *iv, work / "plain"),
            bytes(readAll(phone.host("/data/data/com.tavikco.android.tavikdesk/databases/image_MediaInfo.db"))));
}

// The record store names the folder: a second backup of the same phone in the same second gets
// " (2)", and a folder that is already there is never taken over.
TEST_F(RecordWrite, TheRecordFolderIsANewOneNamedByTheRecordStore) {
  std::set<fs::path> taken;
  const time_t now = std::time(nullptr);
  for (time_t t = now; t < now + 30; ++t) {
    std::string stamp = VLBackFileManager::formatDate(t);
    std::replace(stamp.begin(), stamp.end(), ':', '.');
    const fs::path folder = root() / ("Tavik X1_" + stamp);
    fs::create_directories(folder);
    std::ofstream(folder / "mine.txt") << "not the backup's";
    taken.insert(folder);
  }
  VLBackupPlan plan = backupPlan();
  plan.chosen.systemModules = {"sms"};
  const Outcome o = backup(plan);
  ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
  const fs::path record = o.stats->recordPath;
  EXPECT_EQ(taken.count(record.parent_path() / record.filename().string().substr(0, record.filename().string().size() - 4)), 1u)
      << record;
  EXPECT_TRUE(record.filename().string().ends_with(" (2)")) << record;
  for (const auto& f : taken) EXPECT_EQ(filesBelow(f), std::vector<std::string>{"mine.txt"}) << f;
}

// Lists the records of the root from inside the run, at the moments the run reports: what a
// listing would find if the computer stopped there.
class ListingRecorder : public Recorder {
 public:
  explicit ListingRecorder(fs::path root) : root_(std::move(root)) {}
  void backupMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed, bool finish,
                           int64_t complete) override {
    (void)failed, (void)finish, (void)complete;
    if (item.moduleState != VLEngineRunning || succeeded == 0) return;
    std::lock_guard l(m);
    listedDuringMedia.push_back(listed());
    foldersDuringMedia.push_back(folders());
  }
  size_t listed() const {
    VLBackFileManager store(root_.string());
    return store.canRestoreFolderPaths().value_or(std::vector<VLBackRecordPtr>{}).size();
  }
  size_t folders() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) n += it->is_directory() ? 1 : 0;
    return n;
  }
  std::mutex m;
  std::vector<size_t> listedDuringMedia;
  std::vector<size_t> foldersDuringMedia;

 private:
  fs::path root_;
};

TEST_F(RecordWrite, ARecordIsListedOnlyOnceItIsFinished) {
  const auto videos = seedMedia({"/storage/emulated/0/Movies/a.mp4", "/storage/emulated/0/Movies/b.mp4",
                                 "/storage/emulated/0/Movies/c.mp4"},
                                200000);
  struct Case {
    const char* name;
    bool mediaOnly;
  };
  for (const Case& c : {Case{"modules, then media", false}, Case{"media only", true}}) {
    SCOPED_TRACE(c.name);
    for (const auto& r : records()) fs::remove_all(r);
    sim::service::BackupFaults f;
    if (!c.mediaOnly) f.pauseAfterModules = 3;
    sim::service::setBackupFaults(phone.serial(), f);
    VLBackupPlan plan = backupPlan("Secret123pw");
    plan.media = {row(8, videos)};
    if (c.mediaOnly) plan.chosen = {}, plan.mediaOnly = true;
    auto r = std::make_shared<ListingRecorder>(root());
    ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, r));
    if (!c.mediaOnly) {
      // Stopped midway through the modules: the folder holds module files, and is no record.
      ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::backupPaused(phone.serial()); }));
      ASSERT_TRUE(svctest::waitUntil([&] {
        int done = 0;
        for (const auto& [m, st] : r->outcome().items) done += st == VLEngineSucceeded ? 1 : 0;
        return done == 3;
      }));
      EXPECT_EQ(r->folders(), 1u);
      EXPECT_EQ(r->listed(), 0u);
      EXPECT_FALSE(fs::exists(records().front() / "backupinfo.ini"));
      sim::service::releaseBackup(phone.serial());
    }
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    const Outcome o = r->outcome();
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
    {
      // Stopped during the media: "info.xml", the modules and part of the media are there.
      std::lock_guard l(r->m);
      ASSERT_FALSE(r->listedDuringMedia.empty());
      for (size_t i = 0; i < r->listedDuringMedia.size(); ++i) {
        EXPECT_EQ(r->foldersDuringMedia[i], 1u);
        EXPECT_EQ(r->listedDuringMedia[i], 0u) << "after file " << i + 1;
      }
    }
    // Finished: listed, and nothing of the description's writing is left beside it.
    EXPECT_EQ(r->listed(), 1u);
    for (const auto& f2 : filesBelow(o.stats->recordPath))
      EXPECT_EQ(f2.find("backupinfo.ini."), std::string::npos) << f2;
  }
  sim::service::setBackupFaults(phone.serial(), {});
}

// The order in which a record reaches the disk, as the platform's file layer sees it: every
// data file and folder of the record is flushed before its description is written (the file
// that marks the record finished), whatever road a file came by (module files, packages, chat
// tars, "info.xml", media encrypted as they arrive, task lists).
TEST_F(RecordWrite, EveryFileOfARecordIsOnTheDiskBeforeTheDescriptionMarksItFinished) {
  const auto pictures = seedMedia({"/storage/emulated/0/DCIM/Camera/p.jpg"}, 300000);
  const auto videos = seedMedia({"/storage/emulated/0/Movies/v.mp4"}, 200000);
  struct Step {
    platform::DurableStep step;
    fs::path path;
  };
  std::mutex m;
  std::vector<Step> steps;
  platform::setDurabilityObserver([&](platform::DurableStep step, const std::string& path) {
    std::lock_guard l(m);
    steps.push_back({step, fs::path(path)});
  });
  for (const std::string password : {"Secret123pw", ""}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    {
      std::lock_guard l(m);
      steps.clear();
    }
    VLBackupPlan plan = backupPlan(password);  // every module the phone offers, the chat data too
    plan.media = {row(6, pictures), row(8, videos)};
    const Outcome o = backup(plan);
    ASSERT_TRUE(o.stats) << (o.error ? o.error->description : "no outcome");
    EXPECT_TRUE(o.stats->failed.empty()) << o.stats->failed.front();
    const fs::path record = o.stats->recordPath;
    std::lock_guard l(m);
    const auto marker = std::find_if(steps.begin(), steps.end(), [&](const Step& s) {
      return s.step == platform::DurableStep::ReplacedFile && s.path == record / "backupinfo.ini";
    });
    ASSERT_NE(marker, steps.end()) << "the description is written in full and renamed into place";
    std::set<fs::path> files, folders;
    for (auto s = steps.begin(); s != marker; ++s)
      (s->step == platform::DurableStep::Folder ? folders : files).insert(s->path);
    std::error_code ec;
    size_t dataFiles = 0;
    for (fs::recursive_directory_iterator it(record), end; it != end; ++it) {
      const fs::path rel = fs::relative(it->path(), record);
      if (rel == "backupinfo.ini" || *rel.begin() == "check") continue;  // written after it
      if (it->is_directory()) {
        EXPECT_TRUE(folders.count(it->path())) << rel << " is flushed as a folder before the description";
      } else {
        ++dataFiles;
        EXPECT_TRUE(files.count(it->path())) << rel << " is on the disk before the description";
      }
    }
    EXPECT_GE(dataFiles, 8u);
    EXPECT_TRUE(folders.count(record)) << "the record's own entries";
    EXPECT_TRUE(folders.count(record.parent_path())) << "the record's entry in its folder";
    fs::remove_all(record, ec);
  }
  platform::setDurabilityObserver({});
}

// Progress of a backup with a password whose media span many reports: the handled bytes grow
// with the bytes as they arrive, and the video row's count with each file.
class ProgressWatcher : public Recorder {
 public:
  void backupProgress(uint64_t handled, uint64_t total, double) override {
    std::lock_guard l(m);
    progress.emplace_back(handled, total);
  }
  void backupMediaFileItem(const VLBackupMediaItem& item, int64_t succeeded, int64_t failed, bool finish,
                           int64_t) override {
    std::lock_guard l(m);
    if (item.type == 8) counts.push_back({item.moduleState, succeeded, failed, finish});
  }
  struct Count {
    int state;
    int64_t succeeded, failed;
    bool finish;
  };
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::vector<Count> counts;
};

TEST_F(RecordWrite, ProgressFollowsTheMediaBytesAndFilesAsTheyArrive) {
  auto s = VLBackupManager::manager().settings();
  s.progressSeconds = 0.01;
  VLBackupManager::manager().setSettings(s);
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back("/storage/emulated/0/Movies/clip" + std::to_string(i) + ".mp4");
  const auto videos = seedMedia(paths, size_t{6} << 20);
  VLBackupPlan plan = backupPlan("Secret123pw");
  plan.chosen.systemModules = {"sms"};
  plan.media = {row(8, videos)};
  const uint64_t file = uint64_t{6} << 20;
  // The phone sends the videos in stages, each stopping midway through a file, and the next
  // stage goes only once a report has shown most of the bytes of the last (a few packets may
  // still be on their way): the reports are watched while the media are held, never raced
  // against them.
  const std::string movies = "/storage/emulated/0/Movies/";
  struct Release {
    std::string serial;
    ~Release() { sim::releasePulls(serial); }
  } release{phone.serial()};
  sim::holdPulls(phone.serial(), movies, file * 5 / 2);
  auto w = std::make_shared<ProgressWatcher>();
  auto reported = [&](uint64_t atLeast) {
    return svctest::waitUntil([&] {
      std::lock_guard l(w->m);
      for (const auto& [handled, total] : w->progress)
        if (handled >= atLeast && handled + file < total) return true;
      return false;
    });
  };
  ASSERT_TRUE(VLBackupManager::manager().startBackup(plan, w));
  EXPECT_TRUE(reported(file * 2)) << "no report of the bytes of the first two and a half videos";
  sim::holdPulls(phone.serial(), movies, file * 9 / 2);
  EXPECT_TRUE(reported(file * 4)) << "no report of the bytes of four and a half videos";
  sim::releasePulls(phone.serial());
  ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
  ASSERT_TRUE(w->outcome().stats) << (w->outcome().error ? w->outcome().error->description : "");
  std::lock_guard l(w->m);

  // Reports while the videos moved: more than one file's worth handled and more than one left.
  uint64_t last = 0;
  size_t during = 0;
  for (const auto& [handled, total] : w->progress) {
    EXPECT_GE(handled, last);
    EXPECT_LE(handled, total);
    EXPECT_GE(total, 6 * file);
    if (handled > file && handled + file < total) ++during;
    last = handled;
  }
  EXPECT_GE(during, 2u) << "the progress stood still while the media moved";
  EXPECT_EQ(w->progress.back().first, w->progress.back().second) << "the run ends at 100%";

  // The video row: announced, then counted file by file, then its end with the finish flag.
  ASSERT_GE(w->counts.size(), 8u);
  EXPECT_EQ(w->counts.front().state, VLEngineRunning);
  EXPECT_EQ(w->counts.front().succeeded, 0);
  for (int64_t i = 1; i <= 6; ++i) {
    const auto& c = w->counts[static_cast<size_t>(i)];
    EXPECT_EQ(c.state, VLEngineRunning);
    EXPECT_EQ(c.succeeded, i);
    EXPECT_FALSE(c.finish);
  }
  EXPECT_EQ(w->counts.back().state, VLEngineSucceeded);
  EXPECT_EQ(w->counts.back().succeeded, 6);
  EXPECT_TRUE(w->counts.back().finish);
}

}  // namespace
