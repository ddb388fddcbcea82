// The restore of records crafted here: descriptions written by the records library in the
// file's own numbering, a split app, the size the phone is asked for, and damaged or hostile
// records (links out of the record, names and task paths that try to leave it, bad IVs).
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "Protocpp/tavikdesk.pb.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/VLBackupScreenCalls.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "backup/records/VLBackupModuleNumbers.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLIniDictionary.h"
#include "platform/crypto.h"
#include "sim/BridgeServer.h"
#include "support/EngineFixture.h"

namespace {

using namespace enginetest;

// One package used both for the crafted record and for the checks on the phone. The pieces stand
// here in name order, while craftModules lists them the other way round in the description, so a
// restore that sorts by name is told apart from one that follows the list.
constexpr const char* kSplit = "com.example.split";
constexpr const char* kPieces[] = {"split_config.arm64_v8a.apk", "split_feature_camera.apk"};

// Keeps the totals of the restore's progress reports.
class ProgressRecorder : public Recorder {
 public:
  // Reports and reads may come from different threads, so both take m_. Only the total is kept,
  // because the tests compare what the progress counts against and not how far it has come.
  void restoreProgress(uint64_t handled, uint64_t total, double) override {
    std::lock_guard l(m_);
    totals_.push_back(total);
    (void)handled;
  }
  // Returns a copy, so the caller can walk the list after the lock is released, even if another
  // report still arrives.
  std::vector<uint64_t> totals() {
    std::lock_guard l(m_);
    return totals_;
  }

 private:
  std::mutex m_;
  std::vector<uint64_t> totals_;
};

// Base of the tests: each one fills the record folder with put and putModule, builds a description
// with model and the add helpers, writes it with save, and then runs a restore on the folder. The
// description is written last, since later changes to the model do not reach the file.
class RestoreRecords : public EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    record = root() / "crafted";
    fs::create_directories(record);
  }

  // Makes the folders on the way and truncates, so a second put of the same name replaces the
  // file. The stream is a temporary that closes at the end of the statement, which lets a test
  // read the file's size right afterwards.
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((record / rel).parent_path());
    std::ofstream(record / rel, std::ios::binary | std::ios::trunc) << data;
  }
  // A module file as the phone wrote it for a backup without password.
  void putModule(const std::string& rel, const std::string& data) {
    // The wrapping makes the file on disk longer than the data given, so tests that count bytes
    // take the size from the file or subtract the wrapper's length.
    put(rel, sim::service::wrapModuleFile(VLBackupManager::builtInWord(), data));
  }

  // A description made and saved by the records library: the phone's header, the contacts
  // account, system modules (held in the phone's numbering in memory) and apps, all done.
  std::shared_ptr<VLBackupTempModel> model() {
    // The three overview lists are given empty vectors because the add helpers push into them
    // through the arrow operator. An entry belongs in two places: its name in the overview list
    // and its details in the model's own list. Tests that push a name into the overview alone do
    // so on purpose, to describe an item without details.
    auto m = std::make_shared<VLBackupTempModel>();
    m->headerinfo->backup_time = "2026-12-14 07:00:00";
    m->headerinfo->protuct_model = "Tavik X1";
    m->headerinfo->phone_name = "TAVIK";
    // The record carries the phone's identity as the hex text of the SHA-256 of its serial,
    // computed from the fixture's own phone, so the record belongs to the phone it is restored to.
    auto d = platform::sha256(platform::asBytes(phone.serial()));
    m->headerinfo->phone_id = platform::hexEncode(platform::ByteView(d->data(), d->size()));
    m->overview = std::make_shared<VLBackupOverview>();
    m->overview->contact_infos = std::vector<std::string>{};
    m->overview->system_infos = std::vector<std::string>{};
    m->overview->app_infos = std::vector<std::string>{};
    return m;
  }
  static void addAccount(VLBackupTempModel& m) {
    auto a = std::make_shared<VLAccountInfo>();
    a->account_type = "com.android.tavikco.phone";
    a->account_name = "Phone";
    a->account_id = 1;
    a->total_count = 3;
    a->contact_type = 1;
    a->setBackupStatus(VLBackupItemStatusSucceeded);
    m.accounts.push_back(a);
    m.overview->contact_infos->push_back(a->account_type);
  }
  static void addSystem(VLBackupTempModel& m, const std::string& name) {
    auto s = std::make_shared<VLSystemInfo>();
    s->module_name = name;
    // This is the number used in memory, not the one that ends up in the file; the first test
    // below reads the saved description to check the change. A name without a number in the table
    // gets 25.
    s->module_type = VLBackupModuleNumbers::memoryNumber(name).value_or(25);
    s->total_count = 1;
    s->setFile_size(100);
    s->setBackupStatus(VLBackupItemStatusSucceeded);
    m.systemItems.push_back(s);
    m.overview->system_infos->push_back(name);
  }
  // Returns the shared entry, so a test can still change sizes, pieces or installation details in
  // place. Such changes count until save is called. The defaults declare data and a 4096-byte
  // package whatever the files really hold.
  static std::shared_ptr<VLAppInfo> addApp(VLBackupTempModel& m, const std::string& pkg) {
    auto a = std::make_shared<VLAppInfo>();
    a->app_package = pkg;
    a->app_name = pkg;
    a->version_code = 12;
    a->version_name = "1.2";
    a->is_have_db = true;
    a->apk_size = 4096;
    a->db_size = 100;
    a->setBackupStatus(VLBackupItemStatusSucceeded);
    m.apps.push_back(a);
    m.overview->app_infos->push_back(pkg);
    return a;
  }
  // A failed assertion here leaves this helper and marks the test as failed, but it does not end
  // the calling test.
  void save(VLBackupTempModel& m) { ASSERT_TRUE(m.saveFreshIniAs((record / "backupinfo.ini").string())); }

  // A record of contacts, "sms", "calllog", "Memo" and a split app with its data.
  void craftModules() {
    put("info.xml", "<info/>\n");
    putModule("contact.db", "contacts: crafted\n");
    for (const char* m : {"sms", "calllog", "Memo"}) putModule(std::string(m) + ".db", std::string(m) + ": crafted\n");
    putModule(std::string(kSplit) + ".apk", std::string("APK ") + kSplit + " 12\n");
    // In the record a piece lies beside its package under a joined name, such as
    // com.example.split&split_feature_camera.apk. On the phone it is expected in a folder of the
    // package's name instead.
    for (const char* piece : kPieces) putModule(std::string(kSplit) + "&" + piece, std::string("piece ") + piece + "\n");
    putModule(std::string(kSplit) + ".tar", "split app data\n");
    auto m = model();
    addAccount(*m);
    for (const char* s : {"sms", "calllog", "Memo"}) addSystem(*m, s);
    auto app = addApp(*m, kSplit);
    app->is_bundle_app = true;
    // Listed against their name order, so the order of the pushes shows which one was kept.
    app->bundle_info = std::string(kPieces[1]) + "," + kPieces[0] + ",";
    save(*m);
  }

  fs::path record;
};

// Checks the same restore from three sides: what the phone's stores hold, what its package list
// says, and the order in which the files arrived.
TEST_F(RestoreRecords, ALibraryWrittenRecordInTheFileNumberingRestoresEveryModuleAndEveryPiece) {
  craftModules();
  // The description holds the file's numbering (sms 1, call log 2, memo 5).
  auto ini = VLIniDictionary::initWithIni((record / "backupinfo.ini").string());
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->valueForKey("module_type", "sms").value_or(""), "1");
  EXPECT_EQ(ini->valueForKey("module_type", "calllog").value_or(""), "2");
  EXPECT_EQ(ini->valueForKey("module_type", "Memo").value_or(""), "5");

  // The stores are emptied first, so whatever is found in them afterwards was put there by this
  // restore.
  wipePhoneStores();
  const Outcome r = restore(restorePlan(record.string()));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  for (const char* m : {"contact", "sms", "calllog", "Memo", kSplit}) EXPECT_TRUE(contains(r.stats->succeeded, m)) << m;

  const auto stores = phoneStores();
  // Gives a readable text for an absent store instead of throwing, so a failed comparison shows
  // which one is missing and the remaining checks still run.
  auto store = [&](const std::string& rel) {
    const auto it = stores.find("/data/sim/backup/" + rel);
    return it == stores.end() ? std::string("(missing)") : it->second;
  };
  EXPECT_EQ(store("contact/contact.db"), "contacts: crafted\n");
  for (const std::string m : {"sms", "calllog", "Memo"}) EXPECT_EQ(store("system/" + m + ".db"), m + ": crafted\n");
  EXPECT_EQ(store(std::string("app/") + kSplit + ".data"), "split app data\n");
  for (const char* piece : kPieces)
    EXPECT_EQ(store(std::string("app/") + kSplit + ".split/" + piece), std::string("piece ") + piece + "\n") << piece;
  auto state = phone.root().loadPhone(phone.serial());
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->packages.count(kSplit));
  // The crafted package file reads "APK com.example.split 12", and the 12 is also the version_code
  // that addApp declares, so the file and the description agree.
  EXPECT_EQ(state->packages.at(kSplit).versionCode, "12");
  // The phone received the package first, then its pieces in the order the description lists
  // them (this restore's pushes are the last ones of these names).
  const auto received = sim::receivedFiles(phone.serial());
  // Searches from the end, so arrivals from earlier restores of the same names are passed over.
  // The slash put before the name keeps a longer file name with the same ending from matching. An
  // absent file gives -1.
  auto lastArrival = [&](const std::string& name) {
    for (size_t i = received.size(); i-- > 0;)
      if (received[i].ends_with("/" + name)) return static_cast<long>(i);
    return -1L;
  };
  const long apk = lastArrival(std::string(kSplit) + ".apk");
  const long listedFirst = lastArrival(std::string(kSplit) + "/" + kPieces[1]);
  const long listedSecond = lastArrival(std::string(kSplit) + "/" + kPieces[0]);
  // With the package's index at least 0 and each next index required to be larger, a piece that
  // never arrived (-1) fails the comparisons too.
  ASSERT_GE(apk, 0);
  EXPECT_LT(apk, listedFirst);
  EXPECT_LT(listedFirst, listedSecond);
}

TEST_F(RestoreRecords, ThePhoneIsAskedForTheRoomOfTheChosenItemsOnly) {
  // contact.db 20480 bytes, the description 4096: contacts alone need 16384 (the record's
  // other files are not asked for). An app declaring 2^63 bytes of package and of data is
  // counted by what its files hold.
  put("info.xml", "<info/>\n");
  // Wrapping empty data gives the length of the wrapper itself. Taking that from 20480 leaves the
  // amount of content that makes the finished file exactly 20480 bytes, which the next assertion
  // confirms.
  putModule("contact.db", std::string(20480 - sim::service::wrapModuleFile("", "").size(), 'c'));
  ASSERT_EQ(fs::file_size(record / "contact.db"), 20480u);
  putModule("sms.db", std::string(5000, 's'));
  putModule("com.example.big.apk", "APK com.example.big 3\n" + std::string(3000, 'a'));
  putModule("com.example.big.tar", std::string(7000, 'd'));
  // The sizes as they are on disk, wrapper included. This is the figure expected for the app, not
  // the declared one.
  const uint64_t bigFiles = fs::file_size(record / "com.example.big.apk") + fs::file_size(record / "com.example.big.tar");
  put("picture/storage/DCIM/Camera/a.jpg", std::string(10000, 'p'));
  put("picture/storage/DCIM/Camera/b.jpg", std::string(6000, 'q'));
  auto m = model();
  addAccount(*m);
  addSystem(*m, "sms");
  auto big = addApp(*m, "com.example.big");
  // Added together as 64-bit numbers, the two declared sizes of 2^63 give 2^64, which wraps to 0.
  // A restore that trusted the description would therefore ask for far too little room.
  big->apk_size = uint64_t{1} << 63;
  big->db_size = uint64_t{1} << 63;
  save(*m);
  // Pad the description to 4096 bytes with a comment line (UTF-16LE, as written).
  const auto written = fs::file_size(record / "backupinfo.ini");
  // The padding below needs room for at least the semicolon and the line break. Without this check
  // the unsigned subtraction could wrap and ask for an enormous string.
  ASSERT_LT(written + 8, 4096u);
  // The line has the x characters plus two more, at two bytes each. If 3000 bytes were written,
  // 1096 are left: 1096 / 2 - 2 = 546 x characters, 548 characters with the semicolon and line
  // break, and so 1096 bytes.
  std::string pad = ";" + std::string((4096 - written) / 2 - 2, 'x') + "\n";
  std::string wide;
  // An ASCII character followed by a zero byte is its UTF-16LE form. The braces matter: they make
  // a string of these two characters, where parentheses would mean a count and a fill character.
  for (char c : pad) wide += std::string{c, '\0'};
  std::ofstream(record / "backupinfo.ini", std::ios::binary | std::ios::app) << wide;
  ASSERT_EQ(fs::file_size(record / "backupinfo.ini"), 4096u);

  struct Case {
    const char* name;
    VLModuleChoice chosen;
    std::vector<std::string> pictures;  // chosen pictures (empty: none chosen)
    uint64_t expected;
  };
  // Each figure is the size of the chosen files minus the 4096 bytes of the description. The third
  // case comes to 20480 + 10000 - 4096 = 26384: the unchosen b.jpg with its 6000 bytes is not in
  // it, nor are the text messages or the app.
  const std::vector<Case> cases = {
      {"contacts only", {.withContacts = true}, {}, 16384},
      {"the app of declared 2^63 bytes", {.apps = {"com.example.big"}}, {}, bigFiles - 4096},
      {"contacts and one chosen picture", {.withContacts = true, .mediaTypes = {6}}, {"/storage/emulated/0/DCIM/Camera/a.jpg"},
       20480 + 10000 - 4096},
  };
  // Progress every 20 ms, while the phone takes 400 ms over each module: every run reports.
  VLBackupManager::Settings s = VLBackupManager::manager().settings();
  s.progressSeconds = 0.02;
  VLBackupManager::manager().setSettings(s);
  sim::service::BackupFaults slow;
  slow.reportDelayMs = 400;
  sim::service::setBackupFaults(phone.serial(), slow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VLRestorePlan plan = restorePlan(record.string());
    plan.chosen = c.chosen;
    // The media type in the choice takes in the kind as a whole, and this list narrows it to
    // single files. The files are named by their path on the phone, not by their path in the
    // record.
    if (!c.pictures.empty()) plan.mediaSelection[6] = c.pictures;
    auto rec = std::make_shared<ProgressRecorder>();
    // The run is started directly on the manager so that it reports to a recorder that keeps the
    // totals. The outcome may be read only after waitIdle has returned.
    ASSERT_TRUE(VLBackupManager::manager().startRestore(plan, rec));
    ASSERT_TRUE(VLBackupManager::manager().waitIdle(testcommon::kHangBound.count()));
    ASSERT_TRUE(rec->outcome().stats) << (rec->outcome().error ? rec->outcome().error->description : "no outcome");
    const auto sizes = sim::service::requiredSizes(phone.serial());
    ASSERT_FALSE(sizes.empty());
    // The list of requested sizes grows over the cases, so the last entry belongs to the run that
    // has just ended.
    EXPECT_EQ(static_cast<uint64_t>(sizes.back()), c.expected);
    // The progress counts against the same figure.
    const auto totals = rec->totals();
    // Without this check a run that reported no progress would pass the loop below without
    // comparing anything.
    EXPECT_FALSE(totals.empty());
    for (uint64_t t : totals) EXPECT_EQ(t, c.expected);
  }
}

// Compares the two apps in one run, so the difference between them can come only from the plan:
// both have a package and data in the record, both have data on the phone beforehand.
TEST_F(RestoreRecords, AnAppChosenWithoutItsDataGoesBackAloneAndThePhoneKeepsItsData) {
  // Two apps of one record, each with its data: "take" goes back with it, "keep" without.
  const std::string take = "com.example.take", keep = "com.example.keep";
  put("info.xml", "<info/>\n");
  for (const auto& pkg : {take, keep}) {
    putModule(pkg + ".apk", "APK " + pkg + " 7\n" + std::string(6000, 'a'));
    putModule(pkg + ".tar", pkg + " data from the record\n");
  }
  auto m = model();
  for (const auto& pkg : {take, keep}) {
    auto app = addApp(*m, pkg);
    // The declared sizes match the files here, so this test does not depend on which of the two
    // the restore counts.
    app->apk_size = fs::file_size(record / (pkg + ".apk"));
    app->db_size = fs::file_size(record / (pkg + ".tar"));
  }
  save(*m);
  // Room is expected for three files: both packages and the data of the app that takes it. The
  // data file of the other app is left out of the sum, and the description's size is subtracted as
  // in the test before.
  const uint64_t expected = fs::file_size(record / (take + ".apk")) + fs::file_size(record / (take + ".tar")) +
                            fs::file_size(record / (keep + ".apk")) - fs::file_size(record / "backupinfo.ini");
  wipePhoneStores();
  const std::string store = "/data/sim/backup/app/";
  // Both apps get the same old data after the wipe. The restore must replace it for one and leave
  // it untouched for the other, which an empty store could not show.
  for (const auto& pkg : {take, keep}) {
    fs::create_directories(phone.host(store));
    std::ofstream(phone.host(store + pkg + ".data"), std::ios::binary) << "the phone's own data\n";
  }

  VLRestorePlan plan = restorePlan(record.string());
  plan.appsWithoutData = {keep};
  const Outcome r = restore(plan);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  for (const auto& pkg : {take, keep}) EXPECT_TRUE(contains(r.stats->succeeded, pkg)) << pkg;

  const auto stores = phoneStores();
  EXPECT_EQ(stores.at(store + take + ".data"), take + " data from the record\n");
  EXPECT_EQ(stores.at(store + keep + ".data"), "the phone's own data\n");
  // Both packages were installed; the left-out data never went to the phone, nor was it asked
  // room for.
  auto state = phone.root().loadPhone(phone.serial());
  ASSERT_TRUE(state);
  for (const auto& pkg : {take, keep}) EXPECT_TRUE(state->packages.count(pkg)) << pkg;
  // The folder the record's files are pushed to. Looking here as well as in the stores tells data
  // that was never sent from data that was sent and then not used.
  const fs::path pushed = phone.host("/storage/emulated/0/Tavik/Backup");
  EXPECT_TRUE(fs::exists(pushed / (take + ".tar")));
  EXPECT_TRUE(fs::exists(pushed / (keep + ".apk")));
  EXPECT_FALSE(fs::exists(pushed / (keep + ".tar")));
  const auto sizes = sim::service::requiredSizes(phone.serial());
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(static_cast<uint64_t>(sizes.back()), expected);
}

// Items of different kinds sharing a name: the record holds the pictures beside an app called
// "picture", the contacts beside an app called "contact", and a system module and an app both
// called "alarm". A plan choosing one kind restores that kind alone.
TEST_F(RestoreRecords, AChoiceOfOneKindTakesNoItemOfAnotherKindOfTheSameName) {
  put("info.xml", "<info/>\n");
  putModule("contact.db", "contacts: crafted\n");
  putModule("alarm.db", "alarm: 07:00\n");
  putModule("picture.apk", "APK picture 3\n");
  putModule("picture.tar", "picture frame data\n");
  putModule("contact.apk", "APK contact 4\n");
  putModule("alarm.apk", "APK alarm 5\n");
  put("picture/storage/DCIM/Camera/a.jpg", std::string(3000, 'p'));
  auto m = model();
  addAccount(*m);
  addSystem(*m, "alarm");
  addApp(*m, "picture");
  // These two have no .tar in the record, so the declared data size is set to 0 to match. The app
  // called picture keeps its default and has a data file.
  for (const char* pkg : {"contact", "alarm"}) addApp(*m, pkg)->db_size = 0;  // the package alone
  save(*m);

  using R = VLBackupReportItem;
  const R contacts{VLBackupCategoryTypeContacts, "contact"}, pictures{VLBackupCategoryTypePictures, "picture"},
      systemAlarm{VLBackupCategoryTypeSystemSettings, "alarm"}, appAlarm{VLBackupCategoryTypeAppsAndData, "alarm"},
      appPicture{VLBackupCategoryTypeAppsAndData, "picture"}, appContact{VLBackupCategoryTypeAppsAndData, "contact"};
  // Name and category together identify an item, so the expected results are sets of pairs. By
  // name alone, the system module alarm and the app alarm could not be told apart.
  struct Case {
    const char* what;
    VLModuleChoice chosen;
    std::set<R> restored;
  };
  // An empty choice means no restriction, which makes the first case the proof that the six items
  // can be restored at all. The later cases then show that a choice leaves the rest behind.
  const Case cases[] = {
      {"nothing named: the whole record", {}, {contacts, pictures, systemAlarm, appAlarm, appPicture, appContact}},
      {"the contacts and the pictures", {.withContacts = true, .mediaTypes = {6}}, {contacts, pictures}},
      {"the system module called alarm", {.systemModules = {"alarm"}}, {systemAlarm}},
      {"the app called alarm", {.apps = {"alarm"}}, {appAlarm}},
      {"the app called picture", {.apps = {"picture"}}, {appPicture}},
      {"the app called contact", {.apps = {"contact"}}, {appContact}},
  };
  // The record is built once and read by each case; only the choice in the plan changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VLRestorePlan plan = restorePlan(record.string());
    plan.chosen = c.chosen;
    expectOnlyItemsSucceeded(restore(plan), c.restored);
  }
}

// An item refused before the run fails alone: an item of another kind of the same name still
// goes back.
TEST_F(RestoreRecords, AnItemRefusedBeforeTheRunLeavesItsNamesakeOfAnotherKind) {
  put("info.xml", "<info/>\n");
  putModule("alarm.db", "alarm: 07:00\n");
  putModule("alarm.apk", "APK alarm 5\n");
  auto m = model();
  addSystem(*m, "alarm");
  // Only the name goes into the overview; no entry is added to the model's apps.
  m->overview->app_infos->push_back("alarm");  // an app of the same name, listed
  save(*m);
  // Sealing comes before the removal, so the package is still there at that point and goes missing
  // only afterwards.
  resealed(record);
  fs::remove(record / "alarm.apk");  // ...whose package the record has lost since: refused
  const Outcome r = restore(restorePlan(record.string()));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  using R = VLBackupReportItem;
  // Compares the full lists of category and name, so an extra failure, or the system module
  // landing among the failures, is caught as well.
  EXPECT_EQ(r.stats->failedItems, (std::vector<R>{{VLBackupCategoryTypeAppsAndData, "alarm"}}));
  EXPECT_EQ(r.stats->succeededItems, (std::vector<R>{{VLBackupCategoryTypeSystemSettings, "alarm"}}));
}

TEST_F(RestoreRecords, ASmallModuleBesideLargeListsNeverWrapsBelowZero) {
  // A small module of a record whose description and media lists outweigh it.
  put("info.xml", "<info/>\n");
  putModule("sms.db", "sms: tiny\n");
  // The list alone is 50000 bytes against a module of a few dozen. Subtracting it in unsigned
  // arithmetic would wrap to a number near 2^64 instead of going below zero.
  put("picture.xml", std::string(50000, ' '));
  auto m = model();
  addSystem(*m, "sms");
  save(*m);
  VLRestorePlan plan = restorePlan(record.string());
  const Outcome r = restore(plan);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  const auto sizes = sim::service::requiredSizes(phone.serial());
  ASSERT_FALSE(sizes.empty());
  // The default is 10 * 1024 * 1024 bytes.
  EXPECT_EQ(sizes.back(), 10485760) << "a size of 0 asks for the default room";
}

// A file outside the record whose bytes the phone would take (written under the word).
class HostileRecords : public RestoreRecords {
 public:
  void SetUp() override {
    RestoreRecords::SetUp();
    // The folder lies outside the record, and its files carry one recognisable text, so a search
    // for that text on the phone shows whether a link was followed.
    outside = work / "outside";
    fs::create_directories(outside / "parts");
    // The module is wrapped just like those of the record. If the link to it were followed, the
    // phone could read the content, so the case cannot pass merely because the format was wrong.
    std::ofstream(outside / "module.db", std::ios::binary)
        << sim::service::wrapModuleFile(VLBackupManager::builtInWord(), "OUTSIDE BYTES\n");
    std::ofstream(outside / "photo.jpg", std::ios::binary) << "OUTSIDE BYTES\n";
    // Gives the case that links a whole folder something to find beneath it: seen through that
    // link, this file appears as com.example.notes_appDataTar/parts/part1.tar.
    std::ofstream(outside / "parts" / "part1.tar", std::ios::binary) << "OUTSIDE BYTES\n";
  }
  fs::path outside;
};

// Writes a task list, the IVs as given.
void saveTasks(const fs::path& xml, const std::vector<enginerecord::Task>& tasks) {
  ASSERT_TRUE(enginerecord::saveTasks(tasks, xml.string()));
}

// Encrypts a file of the record with the key of records without a password.
void encryptInto(const fs::path& out, const std::string& data, const std::vector<uint8_t>& iv, const fs::path& scratch) {
  // The engine works from file to file, so the plain bytes go through a scratch file. The callers
  // keep it in the work folder and not in the record, which then holds the encrypted file alone.
  fs::create_directories(out.parent_path());
  std::ofstream(scratch, std::ios::binary | std::ios::trunc) << data;
  VLFileCryptoEngine e;
  e.startAesCtr128(scratch.string(), out.string(), enginerecord::fixedFileKey(), iv, VLFileCryptoEngine::kUsageEncrypt);
  // A result of 0 means the file was written. Failing here keeps a broken set-up from looking like
  // an item that was properly refused.
  ASSERT_EQ(e.result(), 0u);
}

// Each case changes one thing in an otherwise sound record and names the item that has to fail for
// it. The run itself must still end with statistics, so a bad item is reported and does not stop
// the restore.
TEST_F(HostileRecords, LinksOutOfTheRecordAndEntriesThatWouldLeaveItFailTheirItem) {
  const std::vector<uint8_t> iv(16, 7);
  struct Case {
    const char* name;
    // Gets the fixture and the model, so a case can change the files, the description or both. It
    // runs before the description is saved.
    std::function<void(HostileRecords&, VLBackupTempModel&)> craft;
    std::string failed;  // the item that must fail
    bool photoKept = false;  // the phone's picture is as it was
  };
  const std::vector<Case> cases = {
      {"a module file is a second name of a file outside the record",
       [](HostileRecords& t, VLBackupTempModel&) {
         // The loop has already put a sound sms.db here, and creating a link over an existing name
         // throws. A hard link is an ordinary file to a check for symbolic links; only its link
         // count shows the second name.
         fs::remove(t.record / "sms.db");
         fs::create_hard_link(t.outside / "module.db", t.record / "sms.db");
       },
       "sms"},
      {"an encrypted picture is a second name of a file outside the record",
       [iv](HostileRecords& t, VLBackupTempModel& m) {
         m.headerinfo->mdataisencypt = true;
         // Encrypted with the right key and the IV that the task list gives, so following the
         // second name would yield the recognisable text on the phone.
         encryptInto(t.outside / "photo.jpg.enc", "OUTSIDE BYTES\n", iv, t.work / "plain");
         fs::create_directories(t.record / "picture/storage/DCIM/Camera");
         fs::create_hard_link(t.outside / "photo.jpg.enc", t.record / "picture/storage/DCIM/Camera/a.jpg.enc");
         saveTasks(t.record / "picture.xml", {{"/storage/DCIM/Camera/a.jpg", iv}});
       },
       "picture", true},
      {"a task list names one picture twice, with another IV",
       [iv](HostileRecords& t, VLBackupTempModel& m) {
         m.headerinfo->mdataisencypt = true;
         encryptInto(t.record / "picture/storage/DCIM/Camera/a.jpg.enc", "photo", iv, t.work / "plain");
         // Counter mode carries no check of its own: the wrong IV decrypts without any error and
         // yields garbage of the same length. That is why this case also requires the phone's
         // picture to be unchanged.
         saveTasks(t.record / "picture.xml",
                   {{"/storage/DCIM/Camera/a.jpg", iv}, {"/storage/DCIM/Camera/a.jpg", std::vector<uint8_t>(16, 9)}});
       },
       "picture", true},
      {"a module file is a link out of the record",
       [](HostileRecords& t, VLBackupTempModel&) {
         fs::remove(t.record / "sms.db");
         fs::create_symlink(t.outside / "module.db", t.record / "sms.db");
       },
       "sms"},
      {"a folder on a module file's way is a link",
       [](HostileRecords& t, VLBackupTempModel&) {
         // Here the linked thing is not a file but a folder on the path, so looking at the last
         // part of the path alone would show an ordinary file.
         fs::create_directory_symlink(t.outside, t.record / "com.example.notes_appDataTar");
       },
       "com.example.notes"},
      {"a recording is a link out of the record",
       [](HostileRecords& t, VLBackupTempModel& m) {
         t.putModule("soundrecorder.db", "recordings\n");
         fs::create_directories(t.record / "soundrecorder/storage");
         t.put("soundrecorder/storage/meeting.m4a", "a recording");
         // The module has a genuine recording next to the linked one; the module still has to end
         // as failed.
         fs::create_symlink(t.outside / "photo.jpg", t.record / "soundrecorder/storage/stolen.m4a");
         addSystem(m, "soundrecorder");
       },
       "soundrecorder"},
      {"a picture is a link out of the record",
       [](HostileRecords& t, VLBackupTempModel&) {
         fs::create_directories(t.record / "picture/storage/DCIM/Camera");
         fs::create_symlink(t.outside / "photo.jpg", t.record / "picture/storage/DCIM/Camera/a.jpg");
       },
       "picture"},
      {"a system module named ..",
       [](HostileRecords& t, VLBackupTempModel& m) {
         // The module's file name is its name plus .db, so for the name .. the file is called
         // "...db". It exists in the record, which means the item cannot fail just for want of a
         // file.
         t.putModule("...db", "dots\n");
         m.overview->system_infos->push_back("..");
       },
       ".."},
      {"a piece of a split app named to leave its folder",
       [](HostileRecords&, VLBackupTempModel& m) {
         m.apps.front()->is_bundle_app = true;
         // The list of pieces is text from the description, ended by a comma like the one
         // craftModules writes. The app at the front is the one the loop added, com.example.notes.
         m.apps.front()->bundle_info = "../../escape.apk,";
       },
       "com.example.notes"},
      {"a task path climbing out of the pictures",
       [iv](HostileRecords& t, VLBackupTempModel& m) {
         m.headerinfo->mdataisencypt = true;
         encryptInto(t.record / "picture/storage/DCIM/Camera/a.jpg.enc", "photo", iv, t.work / "plain");
         // The first task is sound and has its file; the second is the one that climbs out with
         // its ".." parts. One such path is enough to fail the pictures.
         saveTasks(t.record / "picture.xml", {{"/storage/DCIM/Camera/a.jpg", iv}, {"/storage/../../../etc/x.jpg", iv}});
       },
       "picture"},
      {"a task whose IV is not 16 bytes",
       [iv](HostileRecords& t, VLBackupTempModel& m) {
         m.headerinfo->mdataisencypt = true;
         encryptInto(t.record / "picture/storage/DCIM/Camera/a.jpg.enc", "photo", iv, t.work / "plain");
         // AES in counter mode takes a 16-byte IV. With 8 bytes there is no usable starting
         // counter, so the task cannot be carried out even though the encrypted picture is there.
         saveTasks(t.record / "picture.xml", {{"/storage/DCIM/Camera/a.jpg", std::vector<uint8_t>(8, 1)}});
       },
       "picture"},
      {"the picture database's IV is not 16 bytes",
       [iv](HostileRecords& t, VLBackupTempModel& m) {
         m.headerinfo->mdataisencypt = true;
         // Four characters are too short for 16 bytes, whether read as hex or as raw bytes. The
         // picture and its own task are sound in this case, so the failure has to come from the
         // database.
         m.headerinfo->image_iv = "0011";
         encryptInto(t.record / "picture/storage/DCIM/Camera/a.jpg.enc", "photo", iv, t.work / "plain");
         encryptInto(t.record / "image_MediaInfo.db.enc", "db", iv, t.work / "plain");
         saveTasks(t.record / "picture.xml", {{"/storage/DCIM/Camera/a.jpg", iv}});
       },
       "picture"},
  };
  const std::string photo = "/storage/emulated/0/DCIM/Camera/a.jpg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty record folder, so links and files crafted by the case before
    // do not carry over.
    fs::remove_all(record);
    fs::create_directories(record);
    put("info.xml", "<info/>\n");
    putModule("sms.db", "sms: crafted\n");
    putModule("com.example.notes.apk", "APK com.example.notes 7\n");
    auto m = model();
    addSystem(*m, "sms");
    addApp(*m, "com.example.notes");
    c.craft(*this, *m);
    save(*m);

    // Read anew for each case, because an earlier restore may have changed the picture on the
    // phone.
    const std::string photoBefore = readAll(phone.host(photo));
    const Outcome r = restore(restorePlan(record.string()));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_TRUE(contains(r.stats->failed, c.failed)) << c.failed;
    EXPECT_FALSE(contains(r.stats->succeeded, c.failed)) << c.failed;
    // Asks for the count first, because at would throw for an item that was never reported and end
    // the test instead of naming the case.
    EXPECT_EQ(r.items.count(c.failed) ? r.items.at(c.failed) : 0, VLEngineFailed) << c.failed;
    // No byte from outside the record reached the phone.
    EXPECT_NE(readAll(phone.host(photo)), "OUTSIDE BYTES\n");
    if (c.photoKept) {
      EXPECT_EQ(readAll(phone.host(photo)), photoBefore);
    }
    for (const auto& [path, data] : phoneStores()) EXPECT_EQ(data.find("OUTSIDE BYTES"), std::string::npos) << path;
    EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/escape.apk")));
  }
}

// Encrypted recordings need their task list: without a readable one, nothing of the module goes
// to the phone (its database neither) and it is not announced; a module with no recording at
// all does not need one.
TEST_F(RestoreRecords, EncryptedRecordingsWithoutTheirTaskListSendNothingOfTheModule) {
  struct Case {
    const char* name;
    std::function<void(RestoreRecords&)> craft;
    bool ok;
  };
  // The contents are not really encrypted, which does not matter as the restore must stop before
  // it decrypts anything. The first two cases use storage and sdcard in turn, so recordings have
  // to be noticed in both folders.
  const std::vector<Case> cases = {
      {"no task list", [](RestoreRecords& t) { t.put("soundrecorder/storage/meeting.m4a.enc", "sealed"); }, false},
      {"a task list that is not one",
       [](RestoreRecords& t) {
         t.put("soundrecorder/sdcard/meeting.m4a.enc", "sealed");
         // The elements are left open, so the file exists but cannot be parsed. It must be treated
         // like a missing list and not like an empty one.
         t.put("soundrecorder.xml", "<Multimedia><File>");
       },
       false},
      {"no task list and no recording", [](RestoreRecords& t) { fs::create_directories(t.record / "soundrecorder/storage"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(record);
    fs::create_directories(record);
    put("info.xml", "<info/>\n");
    putModule("sms.db", "sms: crafted\n");
    putModule("soundrecorder.db", "recordings\n");
    auto m = model();
    // Recordings are marked as encrypted by this flag in the tests here, while pictures use
    // mdataisencypt.
    m->headerinfo->isencypt = true;
    addSystem(*m, "sms");
    addSystem(*m, "soundrecorder");
    c.craft(*this);
    save(*m);
    // Counts the requests whose text begins with 228; a find from the back limited to position 0
    // is a test for that beginning. The requests pile up over the cases, so the tests compare the
    // count before and after a run.
    auto announced = [&] {
      size_t n = 0;
      for (const auto& r : sim::service::backupRequests(phone.serial())) n += r.rfind("228", 0) == 0 ? 1 : 0;
      return n;
    };
    const size_t announcedBefore = announced();
    const Outcome r = restore(restorePlan(record.string()));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_TRUE(contains(r.stats->succeeded, "sms"));
    EXPECT_EQ(contains(r.stats->succeeded, "soundrecorder"), c.ok);
    EXPECT_EQ(contains(r.stats->failed, "soundrecorder"), !c.ok);
    // The phone's restore folder is a fresh one for each restore.
    EXPECT_EQ(fs::exists(phone.host("/storage/emulated/0/Tavik/Backup/soundrecorder.db")), c.ok);
    // Two announcements stand for sms and the recordings module, one for sms alone.
    EXPECT_EQ(announced() - announcedBefore, c.ok ? 2u : 1u);
  }
}

// With nothing left to restore after the refusal, the run must end by itself with statistics. The
// unchanged number of requests shows that the phone was not asked for anything.
TEST_F(RestoreRecords, ARecordOfRefusedItemsOnlyReportsThemFailedWithoutAskingThePhone) {
  put("info.xml", "<info/>\n");
  putModule("...db", "dots\n");
  auto m = model();
  m->overview->system_infos->push_back("..");
  save(*m);
  const size_t before = sim::service::backupRequests(phone.serial()).size();
  const Outcome r = restore(restorePlan(record.string()));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_EQ(r.stats->failed, std::vector<std::string>{".."});
  EXPECT_TRUE(r.stats->succeeded.empty());
  EXPECT_EQ(sim::service::backupRequests(phone.serial()).size(), before);
}

TEST_F(RestoreRecords, AChosenPictureIsMatchedExactlyNeverByItsPathPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> inRecord;
    std::vector<std::string> restored;     // on the phone afterwards
    std::vector<std::string> notRestored;  // never on the phone
    bool ok;
  };
  // In the second case b.jpg is a folder in the record, so the chosen path matches no file.
  // Neither the file inside it nor its neighbour may be sent, and the pictures do not count as
  // succeeded.
  const std::vector<Case> cases = {
      {"a longer name", {"b.jpg", "b.jpg2"}, {"b.jpg"}, {"b.jpg2"}, true},
      {"a folder of that name", {"b.jpg/c.jpg", "x.jpg"}, {}, {"b.jpg/c.jpg", "x.jpg"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is not created again here because put makes the folders it needs.
    fs::remove_all(record);
    // The phone's folder goes too. Otherwise the b.jpg restored in the first case would still be
    // there and stand in the way of the second, where nothing may arrive.
    fs::remove_all(phone.host("/storage/emulated/0/DCIM/Pick"));
    for (const auto& f : c.inRecord) put("picture/storage/DCIM/Pick/" + f, "picture " + f);
    auto m = model();
    save(*m);
    VLRestorePlan plan = restorePlan(record.string());
    plan.mediaOnly = true;
    // The plan names the picture by its place on the phone, /storage/emulated/0/DCIM/Pick/b.jpg,
    // while the record keeps it as picture/storage/DCIM/Pick/b.jpg. The comparison has to be made
    // on the whole path after that translation.
    plan.mediaSelection[6] = {"/storage/emulated/0/DCIM/Pick/b.jpg"};
    const Outcome r = restore(plan);
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    EXPECT_EQ(contains(r.stats->succeeded, "picture"), c.ok);
    for (const auto& f : c.restored)
      EXPECT_EQ(readAll(phone.host("/storage/emulated/0/DCIM/Pick/" + f)), "picture " + f) << f;
    for (const auto& f : c.notRestored) EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/DCIM/Pick/" + f))) << f;
  }
}

// A recording that cannot go back leaves the others: the module's database and the recordings
// that did arrive reach the phone, the module is announced all the same, and it ends failed.
TEST_F(RestoreRecords, OneDamagedRecordingLeavesTheOthersAndFailsOnlyItsModule) {
  const std::vector<uint8_t> iv(16, 5);
  struct Case {
    const char* name;
    bool encrypted;
    std::function<void(RestoreRecords&)> craft;
  };
  // The two cases damage a recording at different points: the first has a file but no IV to
  // decrypt it with, the second has no encryption and fails on the file itself.
  const std::vector<Case> cases = {
      {"a recording the task list holds no IV for", true,
       [iv](RestoreRecords& t) {
         for (const char* n : {"good1", "good2", "damaged"})
           encryptInto(t.record / "soundrecorder/storage" / (std::string(n) + ".m4a.enc"), std::string("recording ") + n, iv,
                       t.work / "plain");
         // The file damaged.m4a.enc was encrypted like the others, but no task names it, so the
         // list is readable and incomplete. This differs from the test above, where an unreadable
         // list holds back the whole module.
         saveTasks(t.record / "soundrecorder.xml", {{"/storage/good1.m4a", iv}, {"/storage/good2.m4a", iv}});
       }},
      {"a recording that is a link out of the record", false,
       [](RestoreRecords& t) {
         for (const char* n : {"good1", "good2"}) t.put("soundrecorder/storage/" + std::string(n) + ".m4a", std::string("recording ") + n);
         std::ofstream(t.work / "elsewhere.m4a") << "not of the record";
         fs::create_symlink(t.work / "elsewhere.m4a", t.record / "soundrecorder/storage/damaged.m4a");
       }},
  };
  auto announced = [&] {
    size_t n = 0;
    for (const auto& r : sim::service::backupRequests(phone.serial())) n += r.rfind("228", 0) == 0 ? 1 : 0;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(record);
    fs::create_directories(record);
    put("info.xml", "<info/>\n");
    putModule("sms.db", "sms: crafted\n");
    putModule("soundrecorder.db", "recordings\n");
    c.craft(*this);
    auto m = model();
    m->headerinfo->isencypt = c.encrypted;
    addSystem(*m, "soundrecorder");
    addSystem(*m, "sms");
    save(*m);
    wipePhoneStores();
    const size_t before = announced();
    const Outcome r = restore(restorePlan(record.string()));
    ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
    // Compares the whole list, so the failure must appear once and no other item may have failed
    // along with it.
    EXPECT_EQ(r.stats->failed, std::vector<std::string>{"soundrecorder"});
    EXPECT_EQ(r.items.at("soundrecorder"), VLEngineFailed);
    EXPECT_TRUE(contains(r.stats->succeeded, "sms"));
    EXPECT_EQ(announced() - before, 2u) << "the recordings module is announced too";
    EXPECT_TRUE(fs::exists(phone.host("/storage/emulated/0/Tavik/Backup/soundrecorder.db")));
    // The module ends failed, yet its sound recordings must be on the phone with their full
    // content; a failed module does not mean that nothing of it was sent.
    for (const char* n : {"good1", "good2"})
      EXPECT_EQ(readAll(phone.host("/storage/emulated/0/Recordings/Sound/" + std::string(n) + ".m4a")),
                std::string("recording ") + n)
          << n;
    EXPECT_FALSE(fs::exists(phone.host("/storage/emulated/0/Recordings/Sound/damaged.m4a")));
  }
}

// Encrypted recordings go to the phone decrypted as they go, several on one connection; one whose
// connection breaks under it goes again, decrypted from its start again. Here every connection
// breaks after 1,000 bytes of file data, so each carries one recording of 600 bytes whole and
// breaks in the next: every recording still arrives, byte for byte, and the module succeeds.
TEST_F(RestoreRecords, EncryptedRecordingsWhoseConnectionBreaksGoAgainWhole) {
  const std::vector<uint8_t> iv(16, 9);
  std::vector<enginerecord::Task> tasks;
  std::vector<std::string> names, bytes;
  fs::create_directories(record);
  for (int i = 0; i < 8; ++i) {
    names.push_back("rec" + std::to_string(i) + ".m4a");
    // Each recording has 10 + 1 + 590 = 601 bytes, so a limit of 1000 lets one through whole and
    // breaks 399 bytes into the next. The fill letter differs for each, from a to h, so bytes from
    // the wrong recording would show.
    bytes.push_back("recording " + std::to_string(i) + std::string(590, static_cast<char>('a' + i)));
    encryptInto(record / "soundrecorder/storage" / (names.back() + ".enc"), bytes.back(), iv, work / "plain");
    tasks.push_back({"/storage/" + names.back(), iv});
  }
  saveTasks(record / "soundrecorder.xml", tasks);
  put("info.xml", "<info/>\n");
  putModule("soundrecorder.db", "recordings\n");
  auto m = model();
  m->headerinfo->isencypt = true;
  addSystem(*m, "soundrecorder");
  save(*m);
  wipePhoneStores();
  // Sets the phone's fault by the number of bytes after which a connection drops. It is switched
  // on just before the restore and set to -1 straight after it, ahead of the assertions, so a
  // failed one cannot leave it on.
  auto breakAfter = [&](int64_t bytesMoved) {
    phone.root().updatePhone(phone.serial(), [&](sim::PhoneState& p) {
      p.faults.syncDropAfterBytes = bytesMoved;
      return true;
    });
  };
  breakAfter(1000);
  const Outcome r = restore(restorePlan(record.string()));
  breakAfter(-1);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  EXPECT_EQ(r.items.at("soundrecorder"), VLEngineSucceeded);
  // Full equality also rules out a file that begins with the remains of a broken attempt or was
  // decrypted onwards from the wrong position.
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(readAll(phone.host("/storage/emulated/0/Recordings/Sound/" + names[i])), bytes[i]) << names[i];
}

// The restore request of the contacts carries the record's account; that of an app names it by
// its package alone (also as its name) with how it was installed, and nothing else: not its
// display name, version or sizes.
TEST_F(RestoreRecords, AnAppsRestoreRequestNamesItByItsPackageWithItsInstallationOnly) {
  put("info.xml", "<info/>\n");
  putModule("contact.db", "contacts: crafted\n");
  putModule("com.example.notes.apk", "APK com.example.notes 7\n");
  putModule("com.example.notes.tar", "notes data\n");
  auto m = model();
  addAccount(*m);
  auto app = addApp(*m, "com.example.notes");
  app->app_name = "Notes";
  // The declared sizes do not match the small files, and the display name differs from the
  // package. If one of these values were copied from the description into the request, the
  // comparison below would show it.
  app->apk_size = 123456;
  app->db_size = 6543;
  app->cpu_abi = "arm64-v8a";
  app->density_dpi = 440;
  app->current_language = "de-DE";
  save(*m);
  // The phone keeps requests from earlier runs too, so the count beforehand is used as the index
  // of this run's first one.
  const size_t before = sim::service::restoreRequestsReceived(phone.serial()).size();
  const Outcome r = restore(restorePlan(record.string()));
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  const auto received = sim::service::restoreRequestsReceived(phone.serial());
  // Exactly two requests are expected, the contacts first and the app second, which is the order
  // in which they are parsed below.
  ASSERT_EQ(received.size() - before, 2u);
  message::RestoreRequest contacts, notes;
  ASSERT_TRUE(contacts.ParseFromString(received[before]));
  ASSERT_TRUE(notes.ParseFromString(received[before + 1]));
  ASSERT_EQ(contacts.module_info().contact_module_info().account_info_size(), 1);
  EXPECT_EQ(contacts.module_info().contact_module_info().account_info(0).account_name(), "Phone");
  ASSERT_EQ(notes.module_info().app_module_info_size(), 1);
  // The expected message is built in full and compared in its serialised form. A field-by-field
  // comparison would overlook a field that was set in addition, such as a version or a size.
  message::BackupAppModuleInfo expected;
  expected.set_app_package("com.example.notes");
  expected.set_app_name("com.example.notes");
  // True because the record holds the app's .tar and the plan does not leave the data out.
  expected.set_backup_data(true);
  expected.set_is_bundle_app(false);
  expected.set_cpu_abi("arm64-v8a");
  expected.set_density_dpi(440);
  expected.set_current_language("de-DE");
  expected.set_is_hap_app(false);
  const auto& a = notes.module_info().app_module_info(0);
  EXPECT_EQ(a.SerializeAsString(), expected.SerializeAsString()) << a.DebugString();
  EXPECT_FALSE(a.has_message_type());
  EXPECT_FALSE(notes.module_info().has_message_type());
}

// Only media files a restore can place are listed and restored: no hidden entry, nothing
// outside "storage/" and "sdcard/", and documents of the known kinds alone.
TEST_F(RestoreRecords, MediaOutsideTheStoragesHiddenOrOfOtherKindsAreNeitherListedNorRestored) {
  const std::vector<std::string> taken = {"picture/storage/DCIM/Pick/a.jpg", "document/storage/Docs/b.docx",
                                          "document/storage/Docs/c.pdf"};
  // Each entry breaks one rule: a hidden folder on the way, a hidden file, a folder other than the
  // two storages, an unknown kind of document, and an ending in capitals. The last shows that
  // endings are matched by case, since c.pdf is taken and e.PDF is not.
  const std::vector<std::string> left = {"picture/storage/DCIM/.thumbnails/t.jpg", "picture/storage/DCIM/Pick/.hidden.jpg",
                                         "picture/elsewhere/x.jpg", "document/storage/Docs/d.txt",
                                         "document/storage/Docs/e.PDF"};
  for (const auto& f : taken) put(f, "kept " + f);
  for (const auto& f : left) put(f, "left " + f);
  auto m = model();
  save(*m);
  std::vector<std::string> listed;
  // Type 6 stands for the files under picture and type 9 for those under document.
  for (int type : {6, 9})
    for (const auto& f : VLRecordMediaFiles(record.string(), type)) listed.push_back(fs::relative(f.path, record).string());
  // The order in which files are listed is not part of what is tested, so the result is sorted
  // before it is compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"document/storage/Docs/b.docx", "document/storage/Docs/c.pdf",
                                               "picture/storage/DCIM/Pick/a.jpg"}));
  // The counts must follow the same rules as the listing: one picture and two documents, with the
  // five other files left out.
  EXPECT_EQ(VLRecordMediaCounts(record.string()), (std::map<int, uint64_t>{{6, 1}, {9, 2}}));

  VLRestorePlan plan = restorePlan(record.string());
  plan.mediaOnly = true;
  const Outcome r = restore(plan);
  ASSERT_TRUE(r.stats) << (r.error ? r.error->description : "no outcome");
  EXPECT_TRUE(r.stats->failed.empty()) << r.stats->failed.front();
  for (const auto& f : taken) {
    // Cuts the record's path after "/storage" and puts the phone's storage in front. In
    // picture/storage/DCIM/Pick/a.jpg the match is at 7, plus 8 gives 15, and the rest is
    // /DCIM/Pick/a.jpg, so the phone's path is /storage/emulated/0/DCIM/Pick/a.jpg.
    const std::string phonePath = "/storage/emulated/0" + f.substr(f.find("/storage/") + std::strlen("/storage"));
    EXPECT_EQ(readAll(phone.host(phonePath)), "kept " + f) << f;
  }
  // These are the places where the left-out files would land if they were sent by the same
  // translation of paths.
  for (const char* p : {"/storage/emulated/0/DCIM/.thumbnails/t.jpg", "/storage/emulated/0/DCIM/Pick/.hidden.jpg",
                        "/storage/emulated/0/elsewhere/x.jpg", "/storage/emulated/0/Docs/d.txt",
                        "/storage/emulated/0/Docs/e.PDF"})
    EXPECT_FALSE(fs::exists(phone.host(p))) << p;
}

}  // namespace
