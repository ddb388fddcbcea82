// Names the phone supplies as record paths, the app backup kinds, and the record's password
// keys as the engine uses them (any anomaly in the stored keys is a wrong password).
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "backup/engine/BackupNames.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/records/VLIniDictionary.h"
#include "platform/crypto.h"

namespace fs = std::filesystem;
using namespace backupnames;

namespace {

// Media paths by the phone's roots, by whole components both ways; the card's own mount of a
// recording by the card root's name.
TEST(RecordNames, MediaPathsFollowThePhonesRootsByWholeComponents) {
  const PhoneRoots card{"/storage/emulated/0", "/storage/ABCD-1234"};
  const PhoneRoots noCard{"/storage/emulated/0", ""};
  struct Case {
    std::string phone;
    std::optional<std::string> record;  // with the card
  };
  const std::vector<Case> toRecord = {
      {"/storage/emulated/0/DCIM/a.jpg", "/storage/DCIM/a.jpg"},
      {"/storage/ABCD-1234/DCIM/a.jpg", "/sdcard/DCIM/a.jpg"},
      {"/storage/ABCD-12345/DCIM/a.jpg", "/storage/ABCD-12345/DCIM/a.jpg"},
      {"/storage/emulated/01/a.jpg", "/storage/emulated/01/a.jpg"},
      {"/storage/emulated/0/../../etc/a.jpg", std::nullopt},
  };
  for (const auto& c : toRecord) EXPECT_EQ(mediaRecordPath(c.phone, card), c.record) << c.phone;
  struct Back {
    std::string record;
    PhoneRoots roots;
    std::string phone;
  };
  const std::vector<Back> toPhone = {
      {"/storage/DCIM/a.jpg", card, "/storage/emulated/0/DCIM/a.jpg"},
      {"/sdcard/DCIM/a.jpg", card, "/storage/ABCD-1234/DCIM/a.jpg"},
      {"/sdcard/DCIM/a.jpg", noCard, "/storage/emulated/0/sdcard/DCIM/a.jpg"},
      {"/sdcards/a.jpg", card, "/storage/emulated/0/sdcards/a.jpg"},
      {"/DCIM/a.jpg", card, "/storage/emulated/0/DCIM/a.jpg"},
  };
  for (const auto& c : toPhone) EXPECT_EQ(mediaPhonePath(c.record, c.roots), c.phone) << c.record;
  EXPECT_EQ(cardRecordingPath("/mnt/media_rw/ABCD-1234/Sounds/a.m4a", card), "/storage/ABCD-1234/Sounds/a.m4a");
  EXPECT_EQ(cardRecordingPath("/storage/ABCD-1234/Sounds/a.m4a", card), "/storage/ABCD-1234/Sounds/a.m4a");
  EXPECT_EQ(cardRecordingPath("/mnt/media_rw/ABCD-12345/a.m4a", card), "/mnt/media_rw/ABCD-12345/a.m4a");
  EXPECT_EQ(cardRecordingPath("/mnt/media_rw/ABCD-1234/a.m4a", noCard), "/mnt/media_rw/ABCD-1234/a.m4a");
}

// The media a backup takes: of every category only those a restore takes by their place in the
// record (whatever the phone's roots make of it: nothing hidden, nothing outside the roots,
// documents of a restorable kind), nothing of the phone's backup staging folder nor of the
// backup folder the phone named, by whole components.
TEST(RecordNames, TheMediaABackupTakesAreTheOnesARestoreGivesBack) {
  const PhoneRoots card{"/storage/emulated/0", "/storage/ABCD-1234"};
  const PhoneRoots moved{"/storage/emulated/10", ""};
  const auto noCard = [](PhoneRoots r) {
    r.card.clear();
    return r;
  };
  struct Case {
    int type;
    std::string phone;
    PhoneRoots roots;
    std::string phoneFolder;
    bool taken;
  };
  const std::vector<Case> cases = {
      {9, "/storage/emulated/0/Documents/a.pdf", card, "", true},
      {9, "/storage/ABCD-1234/Work/b.xlsx", card, "", true},
      {9, "/storage/emulated/0/Documents/alpha.txt", card, "", false},
      {9, "/storage/emulated/0/Documents/A.PDF", card, "", false},  // letter case kept, as the restore
      {9, "/storage/emulated/0/.hidden/c.doc", card, "", false},
      {9, "/mnt/other/d.pdf", card, "", false},  // outside both roots: the record has no storage/ for it
      {9, "/storage/emulated/0/../x.pdf", card, "", true},  // refused (and failed) by the backup itself
      {7, "/storage/emulated/0/Tavik/Backup/Recordings/Sound/r.m4a", card, "", false},
      {7, "/storage/emulated/0/Tavik/Backups/r.m4a", card, "", true},
      {7, "/storage/emulated/10/Tavik/Backup/r.m4a", moved, "", false},
      {7, "/storage/emulated/0/Tavik/Backup/r.m4a", moved, "", true},
      {7, "/storage/emulated/0/Staging/r.m4a", card, "/storage/emulated/0/Staging", false},
      {7, "/storage/emulated/0/Staging2/r.m4a", card, "/storage/emulated/0/Staging", true},
      {6, "/mnt/other/e.jpg", card, "", false},  // every category: outside both roots
      {6, "/storage/emulated/0/.thumbnails/t.jpg", card, "", false},
      {6, "/storage/ABCD-1234/DCIM/.hidden/p.jpg", card, "", false},
      {6, "/storage/ABCD-1234/DCIM/p.jpg", card, "", true},
      {7, "/storage/emulated/0/Music/.cache/s.mp3", card, "", false},
      {7, "/data/media/s.mp3", card, "", false},
      {8, "/storage/emulated/0/.Trash/v.mp4", card, "", false},
      {8, "/mnt/other/v.mp4", noCard(card), "", false},
      {8, "/storage/emulated/0/Movies/m.txt", card, "", true},
      {8, "/storage/emulated/10/Movies/v.mp4", moved, "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mediaBackupTakes(c.type, c.phone, c.roots, c.phoneFolder), c.taken) << c.type << " " << c.phone;
}

TEST(RecordNames, OnlyOneSafeComponentThatIsNotTheRecordsOwn) {
  struct Case {
    std::string name;
    bool safe;    // as a component
    bool record;  // as a file of the record
  };
  const std::vector<Case> cases = {
      {"contact.db", true, true},   {"com.example.notes", true, true}, {"", false, false},
      {".", false, false},          {"..", false, false},              {"a/b", false, false},
      {"..\\x", false, false},      {std::string("a\0b", 3), false, false},
      {std::string(256, 'x'), false, false},                           {std::string(255, 'x'), true, true},
      {"backupinfo.ini", true, false}, {"BackupInfo.INI", true, false}, {"info.xml", true, false},
      {"check", true, false},       {"temp", true, false},             {"wechatTar", true, false},
      {"picture", true, false},     {"soundrecorder.xml", true, false}, {"...", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeComponent(c.name).has_value(), c.safe);
    EXPECT_EQ(safeRecordName(c.name).has_value(), c.record);
  }
  EXPECT_EQ(lastComponent("/storage/emulated/0/a/b.tar"), "b.tar");
  EXPECT_EQ(parentName("/storage/emulated/0/MicroMsg/b.tar"), "MicroMsg");
  EXPECT_EQ(parentName("b.tar"), "");
}

TEST(RecordNames, AppKindsAndWhereTheirFilesGo) {
  const std::string p = "com.a";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    AppKind kind;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"data fragment", {"/x/com.a_appDataTar/part1.tar"}, AppKindDataFragment, {"com.a_appDataTar/part1.tar"}},
      {"other single tar", {"/x/other.tar"}, AppKindNone, {""}},
      {"single package", {"/x/base.apk"}, AppKindSingle, {"com.a.apk"}},
      {"single non-tar keeps its extension", {"/x/base.hap"}, AppKindSingle, {"com.a.hap"}},
      {"package and data", {"/x/base.apk", "/x/data.tar"}, AppKindPackageAndTar, {"com.a.apk", "com.a.tar"}},
      {"twin data", {"/x/base.apk", "/x/com.a#TwinApp.tar"}, AppKindPackageAndTar, {"com.a.apk", "com.a#TwinApp.tar"}},
      {"split packages", {"/x/base.apk", "/x/split1.apk"}, AppKindSplit, {"com.a.apk", "com.a&split1.apk"}},
      {"split with data", {"/x/base.apk", "/x/split1.apk", "/x/d.tar"}, AppKindSplitAndTar,
       {"com.a.apk", "com.a&split1.apk", "com.a.tar"}},
      {"extensions are case-sensitive", {"/x/base.APK", "/x/d.TAR"}, AppKindNone, {"", ""}},
      {"nothing", {}, AppKindNone, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appKind(c.files, p), c.kind);
    auto t = appFileTargets(c.files, p, c.kind);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.targets);
  }
  for (const char* bad : {"../../escape", "a/b", ".."})
    EXPECT_FALSE(appFileTargets({"/x/base.apk"}, bad, AppKindSingle)) << bad;
}

// A package whose built file name is one the record keeps for itself is refused whole, on
// every kind of app, whatever the letter case; a name beside a reserved one is the app's, and
// so is a package spelt as a reserved name whose files take none of the record's.
TEST(RecordNames, NoNameBuiltFromAPackageTakesAFileOfTheRecord) {
  struct Case {
    std::string package;
    std::vector<std::string> files;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"info", {"/x/a.xml"}, true},                                    // the description of the phone's modules
      {"backupinfo", {"/x/a.ini"}, true},                              // the record's own description
      {"backupinfo", {"/x/a.json"}, true},
      {"BackupInfo", {"/x/a.INI"}, true},
      {"image_MediaInfo.db", {"/x/a.enc"}, true},                      // the media databases, stored
      {"video_MediaInfo", {"/x/a.db"}, true},                          // and as pulled
      {"picture", {"/x/a.xml"}, true},                                 // the media task lists
      {"document", {"/x/a.xml"}, true},
      {"soundrecorder", {"/x/a.xml"}, true},                           // the recordings' task lists
      {"callrecorder", {"/x/a.xml"}, true},
      {"wechat", {"/x/a.xml"}, true},
      {".tavikdesk-record", {"/x/a.new"}, true},                       // the record store's marker
      {"backupinfo.ini.tmp", {"/x/a.1"}, true},                        // its fresh copy while written
      {"info.xml", {"/x/base.apk"}, false},                            // "info.xml.apk"
      {"info.xml", {"/x/base.apk", "/x/d.tar"}, false},                // "info.xml.tar"
      {"info.xml", {"/x/info.xml_appDataTar/p.tar"}, false},
      {"backupinfo.ini", {"/x/base.apk", "/x/split.apk"}, false},      // "backupinfo.ini&split.apk"
      {"image_MediaInfo.db", {"/x/base.apk", "/x/d.tar"}, false},
      {"check", {"/x/base.apk", "/x/d.tar"}, false},                   // "check.apk", "check.tar"
      {"backupinfo.ini", {"/x/a.tmp"}, false},                         // no fresh copy: that is ".tmp.<n>"
      {"image_MediaInfo", {"/x/a.db"}, true},
      {"info", {"/x/info_appDataTar/p.tar"}, false},
      {"info", {"/x/a.apk"}, false},
      {"backupinfo", {"/x/a.apk", "/x/d.tar"}, false},
      {"infox", {"/x/a.xml"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package + " " + c.files.front());
    EXPECT_EQ(appFileTargets(c.files, c.package, appKind(c.files, c.package)).has_value(), !c.refused);
  }
  for (const char* own : {"info.xml", "backupinfo.ini", "backupinfo.json", "image_MediaInfo.db.enc",
                          "video_MediaInfo.db.enc", "image_MediaInfo.db", "picture.xml", "check/check.dat",
                          "wechatTar/wechat.xml", "storage/a.m4a", "sdcard/a.m4a", ".tavikdesk-record",
                          "BACKUPINFO.INI"})
    EXPECT_FALSE(clearOfRecordFiles(own)) << own;
  EXPECT_TRUE(clearOfRecordFiles("com.a_appDataTar/info.xml"));
}

class PasswordKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pwkeys-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ini_ = (dir_ / "backupinfo.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string header(const char* key) {
    auto d = VLIniDictionary::initWithIni(ini_);
    return d ? d->valueForKey(key, "headerinfo").value_or("") : "";
  }
  void setHeader(const char* key, const std::string& v) {
    auto d = VLIniDictionary::initWithIni(ini_);
    d->setValue(v, key, "headerinfo");
    ASSERT_TRUE(d->saveAs(ini_));
  }
  fs::path dir_;
  std::string ini_;
};

TEST_F(PasswordKeys, ApplyWritesOnlyTheVerifierAndValidateGivesThePasswordsFileKey) {
  const std::string pw = "Secret123pw";
  auto key = enginerecord::applyPassword(ini_, pw);
  ASSERT_TRUE(key);
  auto digest = platform::sha256(platform::asBytes(pw));
  EXPECT_TRUE(*key == platform::SecretBytes(platform::ByteView(*digest).first(16)));
  EXPECT_FALSE(*key == enginerecord::fixedFileKey());
  EXPECT_EQ(header("pwdsalt").size(), 96u);
  EXPECT_EQ(header("pwdsalt_iv").size(), 32u);
  EXPECT_EQ(header("password").size(), 44u);
  std::ifstream in(ini_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find("Secret"), std::string::npos);
  EXPECT_TRUE(enginerecord::validatePassword(ini_, pw) == key);
  for (const char* wrong : {"secret123pw", "Secret123p", "", "Secret123pw\n"})
    EXPECT_FALSE(enginerecord::validatePassword(ini_, wrong)) << wrong;
  // A second record with the same password has other values.
  const std::string salt = header("pwdsalt");
  ASSERT_TRUE(enginerecord::applyPassword(ini_, pw));
  EXPECT_NE(header("pwdsalt"), salt);
}

TEST_F(PasswordKeys, AnyAnomalyInTheStoredKeysIsAWrongPassword) {
  ASSERT_TRUE(enginerecord::applyPassword(ini_, "Secret123pw"));
  const std::string iv = header("pwdsalt_iv"), salt = header("pwdsalt"), pw = header("password");
  struct Case {
    const char* name;
    const char* key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"IV of 15 bytes", "pwdsalt_iv", iv.substr(0, 30)},
      {"IV of 17 bytes", "pwdsalt_iv", iv + "00"},
      {"IV not hex", "pwdsalt_iv", std::string(32, 'z')},
      {"salt not whole blocks", "pwdsalt", salt.substr(0, 94)},
      {"salt empty", "pwdsalt", ""},
      {"salt far too long", "pwdsalt", std::string(100000, 'a')},
      {"salt with a flipped byte (padding)", "pwdsalt", salt.substr(0, 94) + (salt[94] == '0' ? "1" : "0") + salt[95]},
      {"stored digest of another length", "password", pw + "A"},
      {"stored digest empty", "password", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHeader(c.key, c.value);
    EXPECT_FALSE(enginerecord::validatePassword(ini_, "Secret123pw"));
    setHeader("pwdsalt_iv", iv);
    setHeader("pwdsalt", salt);
    setHeader("password", pw);
    ASSERT_TRUE(enginerecord::validatePassword(ini_, "Secret123pw"));
  }
}

}  // namespace
