// Every request of the request API through the app's client to the simulated phone service,
// with the answer turned into the records and dictionaries the callers get, and the reports the
// phone sends for them on the event channel turned into their notifications.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "Protocpp/tavikdesk.pb.h"
#include "platform/user_defaults.h"
#include "protocol/ProtoRecords.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/SecPrimitives.h"
#include "sim/SampleMedia.h"
#include "sim/VdbAuth.h"
#include "sim/service/PhoneService.h"
#include "support/AppSession.h"

using namespace svctest;
namespace service = sim::service;
namespace fs = std::filesystem;
using Msg = std::shared_ptr<google::protobuf::Message>;

namespace {

// Keeps the three arguments of a pass-through block together so that the row can examine them
// after the block has returned. The answer may be null, in which case the error text is what a
// failed check prints.
struct Answered {
  Msg answer;
  int32_t typeId = 0;
  ProtoError error;
};

// A null answer and a message of another type both give nullptr, so one ASSERT_TRUE on the result
// checks that an answer came and that it has the expected kind. The pointer is borrowed from the
// shared message, so the Answered must outlive it.
template <class T>
const T* as(const Msg& m) {
  return m ? dynamic_cast<const T*>(m.get()) : nullptr;
}

ProtoBufImpl& api() { return ProtoBufImpl::sharedInstance(); }

// Runs an operation whose block is called with a T; the value, or nullopt when none came.
template <class T, class Call>
std::optional<T> await(Call&& call) {
  // The block holds its own share of this object. If the wait ends without a value and the block
  // is called later, it still writes into live memory and not into a stack frame that is gone.
  auto done = std::make_shared<Await<T>>();
  call(done);
  return done->wait();
}

// An operation of the pass-through form: the answer message, its type id and the error.
std::optional<Answered> twin(const std::function<void(ResponseBlock)>& call) {
  // Two failures stay apart here: nullopt means that the block was never called, while an answer
  // that failed comes back as a value with its error filled in. That is why the rows first assert
  // the optional and then the message type.
  return await<Answered>([&](auto done) {
    // The inner block takes done by value because it may run after this function has moved on;
    // call itself is used at once, so a reference to it is enough.
    call([done](const Msg& a, int32_t t, const ProtoError& e) { done->set(Answered{a, t, e}); });
  });
}

// Gives upper-case hex, while the service may use the other case, so callers compare it through
// sameTextIgnoringCase.
std::string sha256Hex(const std::string& data) {
  const auto d = sim::sha256(data.data(), data.size());
  return sim::toHexUpper(d);
}

// Both texts are taken by value because they are lowered in place; the caller's strings stay as
// they were.
bool sameTextIgnoringCase(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    // The character goes through unsigned char because tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(a);
  lower(b);
  return a == b;
}

// Gives a test a running session and an open event channel, so a row can send a request on one
// path and wait for the phone's reports on the other.
class E2eRequests : public AppSession {
 public:
  void SetUp() override {
    AppSession::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // session would be started on a fixture that is half set up.
    if (HasFatalFailure()) return;
    // The session comes first and the event channel second. If either fails, the fatal failure
    // keeps gtest from running the test body at all.
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(openEventChannel());
  }

  // One step of a table: the name labels its failures, and the function gets the fixture so that
  // it can reach the phone, its files and the notification log.
  struct Row {
    const char* name;
    std::function<void(E2eRequests&)> run;
  };
  // Rows run in order on the same phone and leave their changes behind, so a later row may build
  // on an earlier one. A fatal failure returns only from that row's function; the rows after it
  // still run, which is why those that need an earlier result check for it again.
  void runTable(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      // Drops the reports of the rows before, so that waitFor cannot be satisfied by an old
      // notification and the counts in a row start at zero.
      notes.clear();
      row.run(*this);
    }
  }

  // The object of the last notification of that name, as a shared T.
  template <class T>
  std::shared_ptr<T> lastObject(const std::string& name) {
    // Takes the newest notification of that name, so when several came only the last one is
    // examined. With none it gives nullptr without waiting, so rows call waitFor first when the
    // report may still be on its way.
    auto all = notes.named(name);
    return all.empty() ? nullptr : all.back().object.shared<T>();
  }

  // Being a member, the log is constructed before SetUp runs and so exists before the event
  // channel opens.
  NoteLog notes;
};

// ---------------------------------------------------------------- connection, app, backup

TEST_F(E2eRequests, ConnectionAppBackupAndRestoreRequests) {
  // The digest row further down hashes exactly this text and compares it with the phone's digest
  // of the file.
  writePhoneFile("/sdcard/Backup/a.bin", "backup data");
  runTable({
      {"system properties in key order, empty for an unknown key",
       [](E2eRequests&) {
         auto req = std::make_shared<message::SystemPropertyRequest>();
         // Answers are matched to keys by position. The fourth key has no value on this phone and
         // comes back as an empty text instead of being left out, so values(3) still belongs to
         // the fourth key.
         for (const char* k : {"ro.product.manufacturer", "ro.product.brand", "ro.product.model", "ro.config.marketing_name"})
           req->add_keys(k);
         auto got = twin([&](ResponseBlock b) { api().systemPropertyRequest(req, b); });
         ASSERT_TRUE(got);
         const auto* r = as<message::SystemPropertyResponse>(got->answer);
         // When the cast fails, the streamed error text tells whether the request failed or
         // another message type came.
         ASSERT_TRUE(r) << got->error.text;
         EXPECT_EQ(got->typeId, 58);
         ASSERT_EQ(r->values_size(), 4);
         EXPECT_EQ(r->values(0), "TAVIK");
         EXPECT_EQ(r->values(1), "TAVIK");
         EXPECT_EQ(r->values(2), "TVK-X1");
         EXPECT_EQ(r->values(3), "");
       }},
      {"system properties without keys answer true",
       [](E2eRequests&) {
         auto got = twin([](ResponseBlock b) {
           api().systemPropertyRequest(std::make_shared<message::SystemPropertyRequest>(), b);
         });
         ASSERT_TRUE(got);
         const auto* r = as<message::SystemPropertyResponse>(got->answer);
         ASSERT_TRUE(r) << got->error.text;
         // The size is asserted before the first value is read, because reading index 0 of an
         // empty repeated field is not allowed.
         ASSERT_GE(r->values_size(), 1);
         EXPECT_EQ(r->values(0), "true");
       }},
      {"connect request",
       [](E2eRequests&) {
         auto req = std::make_shared<message::ConnectRequest>();
         req->set_pc_name("tester");
         req->set_wifi(false);
         auto got = twin([&](ResponseBlock b) { api().connectRequest(req, b); });
         ASSERT_TRUE(got);
         const auto* r = as<message::ConnectResponse>(got->answer);
         ASSERT_TRUE(r) << got->error.text;
         EXPECT_EQ(r->result(), 1);
       }},
      {"public-key offer",
       [](E2eRequests&) {
         auto got = twin([](ResponseBlock b) {
           api().sendPublicKeyAuthRequest(std::make_shared<message::PublicKeyAuthRequest>(), b);
         });
         ASSERT_TRUE(got);
         EXPECT_TRUE(as<message::PublicKeyAuthResponse>(got->answer)) << got->error.text;
         EXPECT_EQ(got->typeId, 3);
       }},
      {"install of an app that is not on the phone: acknowledged, the report tells the failure",
       [](E2eRequests& t) {
         auto req = std::make_shared<message::InstallApkRequest>();
         req->set_file_path("/sdcard/none.apk");
         auto got = twin([&](ResponseBlock b) { api().installApkWithInstallApkRequest(req, b); });
         ASSERT_TRUE(got);
         // The acknowledgement says only that the request was taken. The missing file shows up
         // later in the report, so a success here must not be read as a finished install.
         EXPECT_TRUE(as<message::MessageOK>(got->answer)) << got->error.text;
         EXPECT_EQ(got->typeId, 239);
         // The report travels on the event channel and may arrive after the answer, so the row
         // waits for it before it reads the object.
         ASSERT_TRUE(t.notes.waitFor(kBACKUP_INSTALL_APK_REPORT_NOTIFICATION));
         auto report = t.lastObject<message::InstallApkReport>(kBACKUP_INSTALL_APK_REPORT_NOTIFICATION);
         ASSERT_TRUE(report);
         EXPECT_EQ(report->result(), message::INSTALL_FAILED_INVALID_URI);
       }},
      {"backup abilities",
       [](E2eRequests&) {
         auto got = twin([](ResponseBlock b) { api().backupAbilityRequestWithBlock(b); });
         ASSERT_TRUE(got);
         const auto* r = as<message::BackupAbilityResponse>(got->answer);
         ASSERT_TRUE(r) << got->error.text;
         EXPECT_EQ(r->result(), 1);
       }},
      {"local backup abilities",
       [](E2eRequests&) {
         auto req = std::make_shared<message::LocalBackupAbilityRequest>();
         req->set_local_version_code(3);
         auto got = twin([&](ResponseBlock b) { api().backupAbilityNEBRA90RequestWithRequest(req, b); });
         ASSERT_TRUE(got);
         EXPECT_TRUE(as<message::LocalBackupAbilityResponse>(got->answer)) << got->error.text;
         EXPECT_EQ(got->typeId, 280);
       }},
      {"backup service start: acknowledged, then its state report",
       [](E2eRequests& t) {
         auto got = twin([](ResponseBlock b) { api().backupInitServiceRequestWithBlock(b); });
         ASSERT_TRUE(got);
         EXPECT_TRUE(as<message::MessageOK>(got->answer)) << got->error.text;
         ASSERT_TRUE(t.notes.waitFor(kBACKEUP_SERVICE_STATE_NOTIFICATION));
         auto report = t.lastObject<message::BackupServiceStateReport>(kBACKEUP_SERVICE_STATE_NOTIFICATION);
         ASSERT_TRUE(report);
         EXPECT_EQ(report->state(), message::SERVICE_OK);
       }},
      {"module list: acknowledged, the list arrives as a report",
       [](E2eRequests& t) {
         // The app is installed before the request so that the list has a known entry to find.
         ASSERT_TRUE(t.phone.root().installPackage(t.phone.serial(), "com.example.listed", "3"));
         auto got = twin([](ResponseBlock b) { api().backupModuleInfoRequest(b); });
         ASSERT_TRUE(got);
         EXPECT_TRUE(as<message::MessageOK>(got->answer)) << got->error.text;
         ASSERT_TRUE(t.notes.waitFor(kBACKEUP_MODULE_INFO_REPORT_NOTIFICATION));
         auto report = t.lastObject<message::BackupModuleInfoReport>(kBACKEUP_MODULE_INFO_REPORT_NOTIFICATION);
         ASSERT_TRUE(report);
         // Installed apps are listed, the phone's own service apps are not.
         bool hasService = false, hasApp = false;
         // Both flags are gathered over the whole list, so neither the order nor other installed
         // packages matter. The check for the listed app also keeps the check for the service
         // package honest, since an empty list would pass that one alone.
         for (const auto& app : report->module_info().app_module_info()) {
           hasService = hasService || app.app_package() == sim::kServicePackage;
           hasApp = hasApp || app.app_package() == "com.example.listed";
         }
         EXPECT_FALSE(hasService);
         EXPECT_TRUE(hasApp);
       }},
      {"backup folder",
       [](E2eRequests&) {
         auto got = twin([](ResponseBlock b) { api().pathRequestWithType(message::MODULE_BACKUP, 4096, b); });
         ASSERT_TRUE(got);
         const auto* r = as<message::PathResponse>(got->answer);
         ASSERT_TRUE(r) << got->error.text;
         EXPECT_EQ(r->state(), message::SUCCESS);
         EXPECT_EQ(r->module_type(), message::MODULE_BACKUP);
         EXPECT_EQ(r->path(), "/storage/emulated/0/Tavik/Backup");
       }},
      {"backup service running: no, then yes once installed",
       [](E2eRequests& t) {
         // The optional and the bool inside it say different things: ASSERT_TRUE(running) passes
         // when the block was called, even with false, and only *running is the phone's reply.
         auto running = await<bool>([](auto done) {
           api().checkBackupServiceIsRunningRequest([done](bool r) { done->set(r); });
         });
         ASSERT_TRUE(running);
         EXPECT_FALSE(*running);
         // Installing the package is the only change between the two questions, so it is what
         // turns the reply to true. It stays installed for the rows that follow.
         ASSERT_TRUE(t.phone.root().installPackage(t.phone.serial(), sim::kBackupPackage, "1"));
         running = await<bool>([](auto done) {
           api().checkBackupServiceIsRunningRequest([done](bool r) { done->set(r); });
         });
         ASSERT_TRUE(running);
         EXPECT_TRUE(*running);
       }},
      {"backup of a module",
       [](E2eRequests&) {
         auto req = std::make_shared<message::BackupRequest>();
         req->set_path("/sdcard/Backup");
         auto got = twin([&](ResponseBlock b) { api().backupRequestWithRequestModel(req, b); });
         ASSERT_TRUE(got);
         EXPECT_TRUE(as<message::MessageOK>(got->answer)) << got->error.text;
       }},
      {"file digests in path order, empty for a missing file",
       [](E2eRequests&) {
         using Hashes = std::pair<std::vector<std::string>, int32_t>;
         auto got = await<Hashes>([](auto done) {
           // Digests come back in the order of the paths. The missing file keeps its place with an
           // empty text, so the result has two entries and index 1 belongs to none.bin.
           api().fileHash256ValueRequestWithFilePaths(
               {"/sdcard/Backup/a.bin", "/sdcard/Backup/none.bin"},
               [done](const std::vector<std::string>& h, int32_t t, const ProtoError&) { done->set(Hashes{h, t}); });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 579);
         ASSERT_EQ(got->first.size(), 2u);
         EXPECT_TRUE(sameTextIgnoringCase(got->first[0], sha256Hex("backup data"))) << got->first[0];
         EXPECT_EQ(got->first[1], "");
         // An empty path list must still call the block, with no digests and the same type id;
         // otherwise a caller would wait for nothing.
         auto none = await<Hashes>([](auto done) {
           api().fileHash256ValueRequestWithFilePaths(
               {}, [done](const std::vector<std::string>& h, int32_t t, const ProtoError&) { done->set(Hashes{h, t}); });
         });
         ASSERT_TRUE(none);
         EXPECT_TRUE(none->first.empty());
         EXPECT_EQ(none->second, 579);
       }},
      {"end of a module pull: acknowledgement",
       [](E2eRequests&) {
         auto got = await<int32_t>([](auto done) {
           // The size is larger than 32 bits can hold: 0x100000002 is 4294967298, and cutting it
           // to 32 bits would leave 2. The row checks only that such a request is acknowledged.
           api().backupPullDataFinishedRequestWithModuleName("contacts", 0x100000002ull,
                                                            [done](int32_t t, const ProtoError&) { done->set(t); });
         });
         ASSERT_TRUE(got);
         // This block gets no message, only the type id. It is the same 239 that the install row
         // sees together with a MessageOK.
         EXPECT_EQ(*got, 239);
       }},
      {"restore abilities: acknowledged, the abilities arrive as a report",
       [](E2eRequests& t) {
         auto got = await<int32_t>([](auto done) {
           api().restoreAblityRequestWithBlock([done](int32_t t, const ProtoError&) { done->set(t); });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(*got, 239);
         ASSERT_TRUE(t.notes.waitFor(kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION));
         EXPECT_TRUE(t.lastObject<message::GetNewBackupServiceAbilityReport>(kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION));
       }},
      {"restore of a module (synchronous path)",
       [](E2eRequests&) {
         auto req = std::make_shared<message::RestoreRequest>();
         req->set_path("/sdcard/Backup");
         // A block that runs before the request call returns is no problem here, since await
         // creates the holder before the call and waits only afterwards.
         auto got = await<int32_t>([&](auto done) {
           api().restoreRequestWithRestoreModel(req, [done](int32_t t, const ProtoError&) { done->set(t); });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(*got, 239);
       }},
      {"keychain skip",
       [](E2eRequests&) {
         using Skip = std::pair<bool, std::string>;
         auto got = await<Skip>([](auto done) {
           api().backupSkipKeyChainWithBlock(
               [done](bool r, const std::string& d, const ProtoError&) { done->set(Skip{r, d}); });
         });
         ASSERT_TRUE(got);
         // The outcome is false and yet the text is filled, so a caller has to look at both and
         // cannot take false for an empty reply.
         EXPECT_FALSE(got->first);
         EXPECT_FALSE(got->second.empty());
       }},
      {"cancel of a backup: the answer's type id, then the cancel report",
       [](E2eRequests& t) {
         auto got = await<int32_t>([](auto done) {
           api().backupCancelRequestWithOperation(1, [done](int32_t t) { done->set(t); });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(*got, 239);
         // The type id only acknowledges the cancel; the cancel itself is confirmed by this report
         // on the event channel.
         ASSERT_TRUE(t.notes.waitFor(kBACKUP_CANCEL_NOTIFICATION));
         EXPECT_TRUE(t.lastObject<message::BackupCancelReport>(kBACKUP_CANCEL_NOTIFICATION));
       }},
  });
}

// ---------------------------------------------------------------- device information

TEST_F(E2eRequests, DeviceInformationDictionary) {
  // One phone to imitate: the properties to set, the dictionary entries they must lead to, the
  // keys that must not appear, and the API level text expected in the user defaults. Each phone
  // needs max_emmc among its expectations, because the storage check at the end reads it with
  // at().
  struct Phone {
    const char* name;
    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> expect;     // keys that must hold these texts
    std::vector<std::string> absent;               // keys that must be missing
    const char* apiLevelDefault;
  };
  // Sizes are texts in GiB with two decimals. storageUsed is expected as the total less the used
  // bytes: 64 - 16 gives 48.00 and 32 - 8 gives 24.00, and for the card 16 - 4 gives 12.00. An
  // empty nebra version falls back to the display id, an empty auth area becomes the text null,
  // and API levels 35 and 34 lie on either side of the 7.0 limit.
  const std::vector<Phone> phones = {
      {"64 GiB with 16 used, no card, nebra version given",
       {{"sim.storage.bytes_total", std::to_string(64ll << 30)},
        {"sim.storage.bytes_used", std::to_string(16ll << 30)},
        {"ro.build.version.nebra", "NebraOS 7.1"},
        {"ro.build.version.nebra.build", "7.1.0.200"},
        {"ro.build.version.nebra.api", "35"},
        {"sim.auth_area", "CN"}},
       {{"modelName", "TVK-X1"},
        {"product_brand", "TAVIK"},
        {"product_build_version", "11"},
        {"product_nebra_version", "NebraOS 7.1"},
        {"product_build_version_nebra", "7.1.0.200"},
        {"product_auth_area", "CN"},
        {"cpu_count", "8"},
        {"max_cpufreq", "2.4GHz"},
        {"product_max_ram", "8GB"},
        {"max_emmc", "64.00"},
        {"storageUsed", "48.00"},
        {"path_internal", "/storage/emulated/0"}},
       {"ex_storageUsed", "ex_max_emmc", "path_external"},
       "AboveNebraOS7.0"},
      {"older system with a card: display id for the version, no auth area",
       {{"sim.storage.bytes_total", std::to_string(32ll << 30)},
        {"sim.storage.bytes_used", std::to_string(8ll << 30)},
        {"sim.external.bytes_total", std::to_string(16ll << 30)},
        {"sim.external.bytes_used", std::to_string(4ll << 30)},
        {"sim.external.path", "/storage/1234-ABCD"},
        {"ro.build.display.id", "TVK-X1 6.0.1.50"},
        {"ro.build.version.nebra", ""},
        {"sim.auth_area", ""},
        {"ro.build.version.nebra.api", "34"}},
       {{"product_nebra_version", "TVK-X1 6.0.1.50"},
        {"product_auth_area", "null"},
        {"max_emmc", "32.00"},
        {"storageUsed", "24.00"},
        {"ex_max_emmc", "16.00"},
        {"ex_storageUsed", "12.00"},
        {"path_external", "/storage/1234-ABCD"}},
       {},
       "UnderNebraOS7.0"},
  };
  for (const auto& p : phones) {
    SCOPED_TRACE(p.name);
    // Properties stay set from one phone to the next. The second phone therefore sets the nebra
    // version and the auth area to empty texts; leaving them out would keep the values of the
    // first.
    for (const auto& [k, v] : p.properties) ASSERT_TRUE(phone.root().setProperty(phone.serial(), k, v));
    using Info = std::pair<DeviceInfoDict, int32_t>;
    auto got = await<Info>([](auto done) {
      api().getDeviceInfoWithBlock([done](const DeviceInfoDict& d, int32_t t, const ProtoError& e) {
        // Checks inside a block use EXPECT, which goes on after a failure. An ASSERT would return
        // before done->set, and the failure would then show up as a missing answer as well.
        EXPECT_FALSE(e) << e.text;
        done->set(Info{d, t});
      });
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, 201);
    // A missing key is shown as the text (missing) in the failure message, where a bare at() would
    // throw and end the loop.
    for (const auto& [k, v] : p.expect) EXPECT_EQ(got->first.count(k) ? got->first.at(k) : "(missing)", v) << k;
    for (const auto& k : p.absent) EXPECT_EQ(got->first.count(k), 0u) << k;
    // The device information request also leaves the API level class in the user defaults. It is
    // read only after the answer has arrived, because handling the answer is what stores it.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey("nebra_api_level"),
              std::optional<std::string>(p.apiLevelDefault));

    // The storage request alone hands on only its part, with its own type id.
    auto mem = await<Info>([](auto done) {
      api().MemInfoRequestWithBlock([done](const DeviceInfoDict& d, int32_t t, const ProtoError&) { done->set(Info{d, t}); });
    });
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->second, 198);
    // The missing model name shows that this is the storage part alone and not the full dictionary
    // of the request before.
    EXPECT_EQ(mem->first.count("modelName"), 0u);
    EXPECT_EQ(mem->first.at("max_emmc"), p.expect.at("max_emmc"));
  }
}

// ---------------------------------------------------------------- media and paths

TEST_F(E2eRequests, MediaAndPathRequests) {
  // Files are written, added and deleted under the /sdcard path, while the media records name them
  // under /storage/emulated/0. The second form is kept in internal for the comparisons.
  const std::string folder = "/sdcard/DCIM/E2e";
  // The files have different sizes, so a size in a record also tells that it belongs to the right
  // file. The empty one is there to be dropped from the catalogue.
  writePhoneFile(folder + "/a.jpg", patternBytes(5000, 1));
  writePhoneFile(folder + "/b.png", patternBytes(3000, 2));
  writePhoneFile(folder + "/empty.jpg", "");
  writePhoneFile(folder + "/song.mp3", patternBytes(4000, 3));

  // The catalogue of images, turned into media records with their thumbnails joined.
  auto catalogue = [](int64_t type) {
    using Medias = std::pair<std::vector<ProtoMediaInfo>, int32_t>;
    return await<Medias>([type](auto done) {
      api().MediaDataRequest(type, true, [done](const std::vector<ProtoMediaInfo>& m, int32_t t, const ProtoError& e) {
        EXPECT_FALSE(e) << e.text;
        done->set(Medias{m, t});
      });
    });
  };
  // The result points into the vector that was passed in, so it is good only while the catalogue
  // answer is alive; nullptr means that the path is not listed. The return type is spelled out
  // because the two return statements have different types.
  auto find = [](const std::vector<ProtoMediaInfo>& all, const std::string& path) -> const ProtoMediaInfo* {
    for (const auto& m : all)
      if (m.orignPath == path) return &m;
    return nullptr;
  };
  const std::string internal = "/storage/emulated/0/DCIM/E2e";
  // Filled by the first row and used by the lost-thumbnail and delete rows, which assert that it
  // is not empty. The rows must therefore keep their order.
  std::string idOfA;

  runTable({
      {"image catalogue: records of size 0 dropped, no thumbnail made before it is asked for",
       [&](E2eRequests&) {
         // Type 1 asks for images and 3, further down, for audio, so the song must be missing here
         // although it lies in the same folder.
         auto got = catalogue(1);
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 352);
         const auto& all = got->first;
         EXPECT_FALSE(find(all, internal + "/empty.jpg"));
         EXPECT_FALSE(find(all, internal + "/song.mp3"));
         const auto* a = find(all, internal + "/a.jpg");
         ASSERT_TRUE(a);
         idOfA = a->mId;
         EXPECT_LT(std::stoll(a->mId), int64_t{1} << 31) << "the media store keeps ids below 2^31";
         EXPECT_EQ(a->mediaType, 1);
         EXPECT_EQ(a->orignSize, 5000);
         EXPECT_EQ(a->mimeType, "image/jpeg");
         EXPECT_EQ(a->title, "a");
         EXPECT_GT(a->modifyTime, 0);
         EXPECT_FALSE(a->thumbPath) << "thumbnails are made lazily";
         // This looks at the whole catalogue and not only at the files of this test: no record of
         // size 0 may get through.
         for (const auto& m : all) EXPECT_GT(m.orignSize, 0) << m.orignPath;
       }},
      {"audio catalogue: no thumbnails, so no thumbnail path",
       [&](E2eRequests&) {
         auto got = catalogue(3);
         ASSERT_TRUE(got);
         const auto* song = find(got->first, internal + "/song.mp3");
         ASSERT_TRUE(song);
         EXPECT_EQ(song->mediaType, 3);
         EXPECT_EQ(song->duration, 10000);
         EXPECT_FALSE(song->thumbPath);
       }},
      {"a photo taken on the phone is reported to a catalogue that asked for changes",
       [&](E2eRequests& t) {
         // The file has to be on the phone before mediaAdded announces it, since the report is
         // expected to carry its size of 700.
         t.writePhoneFile(folder + "/new.jpg", patternBytes(700, 4));
         ASSERT_TRUE(service::mediaAdded(t.phone.serial(), folder + "/new.jpg"));
         ASSERT_TRUE(t.notes.waitFor(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION));
         auto rec = t.lastObject<ProtoMediaInfo>(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION);
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->orignPath, internal + "/new.jpg");
         EXPECT_EQ(rec->orignSize, 700);
         // Unlike the records of the catalogue, the one in an add report already has its thumbnail
         // path. The optional is asserted first because the next check looks inside it.
         ASSERT_TRUE(rec->thumbPath);
         EXPECT_FALSE(rec->thumbPath->empty());
       }},
      {"lost thumbnails: no answer to the caller, updates by media id",
       [&](E2eRequests& t) {
         ASSERT_FALSE(idOfA.empty());
         // This request takes no block, so the update report is the only sign that the phone acted
         // on it. The id is a text in the records and a number in the request.
         api().priorLostThumbnailRequestWithMeidaIdList({std::stoll(idOfA)}, 1);
         ASSERT_TRUE(t.notes.waitFor(kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION));
         auto rec = t.lastObject<ProtoMediaInfo>(kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION);
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->mId, idOfA);
         ASSERT_TRUE(rec->thumbPath);
         EXPECT_NE(rec->thumbPath->find(idOfA), std::string::npos);
         // A remade thumbnail must arrive as an update and not as a new photo. The count can be
         // zero only because the log was cleared after the row before, which did get an add
         // report.
         EXPECT_EQ(t.notes.count(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION), 0u);
       }},
      {"files copied to the phone enter the index: acknowledged, then add reports",
       [&](E2eRequests& t) {
         t.writePhoneFile(folder + "/c.jpg", patternBytes(900, 5));
         auto got = await<int32_t>([&](auto done) {
           api().MediaAddRequest({folder + "/c.jpg"}, 1, true, [done](int32_t tid, const ProtoError& e) {
             EXPECT_FALSE(e) << e.text;
             done->set(tid);
           });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(*got, 239);
         ASSERT_TRUE(t.notes.waitFor(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION));
         auto rec = t.lastObject<ProtoMediaInfo>(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION);
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->orignPath, internal + "/c.jpg");
         EXPECT_EQ(rec->orignSize, 900);
       }},
      {"media delete by id",
       [&](E2eRequests& t) {
         ASSERT_FALSE(idOfA.empty());
         using Del = std::pair<MediaDeleteResult, int32_t>;
         auto got = await<Del>([&](auto done) {
           // One id is real and 12345 is not in the index, so two are requested and one is
           // deleted. An unknown id lowers the count but is not an error.
           api().MediaDeleteRequest({std::stoll(idOfA), 12345}, 1, [done](const MediaDeleteResult& r, int32_t tid, const ProtoError& e) {
             EXPECT_FALSE(e) << e.text;
             done->set(Del{r, tid});
           });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 359);
         EXPECT_EQ(got->first.delete_requset_count, 2);
         EXPECT_EQ(got->first.deleted_count, 1);
         // Deleting by id removes the file as well as the index entry, so no row after this one
         // can use a.jpg.
         EXPECT_FALSE(fs::exists(t.phone.host(folder + "/a.jpg")));
       }},
      {"media folder of a catalogue",
       [&](E2eRequests&) {
         using Path = std::pair<PathResult, int32_t>;
         auto got = await<Path>([](auto done) {
           api().PathRequest(message::IMAGE_CAMERA, message::MODULE_MEDIA, 1, 1024,
                             [done](const PathResult& r, int32_t tid, const ProtoError& e) {
                               EXPECT_FALSE(e) << e.text;
                               done->set(Path{r, tid});
                             });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 356);
         EXPECT_EQ(got->first.state, 1);
         // The error is an optional that stays unset on success; the row below shows it filled.
         EXPECT_FALSE(got->first.error);
         EXPECT_EQ(got->first.path, "/storage/emulated/0/DCIM/Camera");
         EXPECT_EQ(got->first.media_catalog, message::IMAGE_CAMERA);
         EXPECT_EQ(got->first.module_type, message::MODULE_MEDIA);
         EXPECT_EQ(got->first.media_type, 1);
       }},
      {"media folder without room: state 2 and the error code",
       [&](E2eRequests&) {
         using Path = std::pair<PathResult, int32_t>;
         auto got = await<Path>([](auto done) {
           // Asks for 2^62, which still fits a signed 64-bit number but is far more room than the
           // phone has, so the request must fail for lack of space and not through overflow.
           api().PathRequest(message::VIDEO_CAMERA, message::MODULE_MEDIA, 2, int64_t{1} << 62,
                             [done](const PathResult& r, int32_t tid, const ProtoError&) { done->set(Path{r, tid}); });
         });
         ASSERT_TRUE(got);
         EXPECT_EQ(got->first.state, 2);
         // Comparing with an optional makes an unset error a plain mismatch, with no need to look
         // inside it first.
         EXPECT_EQ(got->first.error, std::optional<int32_t>(message::ERROR_SDCARD_NOT_ENOUGH_SPACE));
       }},
      {"file size and file-system statistics",
       [&](E2eRequests& t) {
         // Fixes the storage figures for the statistics below, so the expected 16 GiB and 64 GiB
         // do not depend on the phone's defaults.
         t.phone.root().setProperty(t.phone.serial(), "sim.storage.bytes_total", std::to_string(64ll << 30));
         t.phone.root().setProperty(t.phone.serial(), "sim.storage.bytes_used", std::to_string(16ll << 30));
         auto size = await<double>([&](auto done) {
           api().FileSizeRequest(folder + "/b.png", [done](double s, int32_t tid, const ProtoError& e) {
             EXPECT_FALSE(e) << e.text;
             EXPECT_EQ(tid, 575);
             done->set(s);
           });
         });
         ASSERT_TRUE(size);
         // Exact comparison of doubles is fine for these sizes: whole numbers up to 2^53 are held
         // without rounding, and 64 GiB is 2^36.
         EXPECT_EQ(*size, 3000.0);
         using Fs = std::pair<double, double>;
         auto stat = await<Fs>([&](auto done) {
           api().StatFsRequest("/sdcard", [done](double used, double total, int32_t tid, const ProtoError& e) {
             EXPECT_FALSE(e) << e.text;
             EXPECT_EQ(tid, 577);
             done->set(Fs{used, total});
           });
         });
         ASSERT_TRUE(stat);
         // The first number is the used space itself, 16 GiB, and not the total less the used
         // bytes that the device dictionary gives under storageUsed.
         EXPECT_EQ(stat->first, static_cast<double>(16ll << 30));
         EXPECT_EQ(stat->second, static_cast<double>(64ll << 30));
       }},
  });
}

// ---------------------------------------------------------------- files

TEST_F(E2eRequests, FileRequests) {
  const std::string dir = "/sdcard/E2e";
  // The sizes are chosen so that a sum tells which files went into it: 10 + 20 gives 30, the
  // hidden file would make it 35, the one in the subfolder 37, and both together 42.
  writePhoneFile(dir + "/a.txt", std::string(10, 'a'));
  writePhoneFile(dir + "/b.txt", std::string(20, 'b'));
  writePhoneFile(dir + "/.hidden", std::string(5, 'h'));
  writePhoneFile(dir + "/sub/c.txt", std::string(7, 'c'));
  using Listing = std::pair<FileListResult, int32_t>;
  // The third argument of the request stays false for these listings. The rows pass false for
  // watch too, since watching is tested through the listener calls.
  auto list = [](const std::string& path, bool recursively, bool self, bool watch, int32_t mask) {
    return await<Listing>([&](auto done) {
      api().FileInfoRequest(path, recursively, false, self, watch, mask,
                            [done](const FileListResult& r, int32_t t, const ProtoError& e) {
                              EXPECT_FALSE(e) << e.text;
                              done->set(Listing{r, t});
                            });
    });
  };
  using FileState = std::pair<FileStateResult, int32_t>;
  auto mkdir = [](const std::string& path) {
    return await<FileState>([&](auto done) {
      api().MakeDirectoryRequest(path, [done](const FileStateResult& r, int32_t t, const ProtoError& e) {
        EXPECT_FALSE(e) << e.text;
        done->set(FileState{r, t});
      });
    });
  };
  auto rename = [](const std::string& from, const std::string& to) {
    return await<FileState>([&](auto done) {
      api().RenameFileRequest(from, to, [done](const FileStateResult& r, int32_t t, const ProtoError& e) {
        EXPECT_FALSE(e) << e.text;
        done->set(FileState{r, t});
      });
    });
  };
  using Deleted = std::pair<DeleteFileResult, int32_t>;
  // The number 9 goes with each delete; the row on requests without an answer later cancels with
  // the same number, there as a text.
  auto remove = [](const std::string& path, bool report) {
    return await<Deleted>([&](auto done) {
      api().DeleteFileRequest(path, report, 9, [done](const DeleteFileResult& r, int32_t t, const ProtoError& e) {
        EXPECT_FALSE(e) << e.text;
        done->set(Deleted{r, t});
      });
    });
  };

  // The rows form one story on the same folder: a.txt becomes z.txt, b.txt is deleted, z.txt is
  // copied into made, and the search then expects just what is left. Moving or removing a row
  // changes what the later ones find.
  runTable({
      {"listing with every part: hidden entries left out, sizes summed, keyed by path",
       [&](E2eRequests&) {
         // Each flag of the mask asks for one optional part of the result, so with these five set
         // the parts checked below must all be present.
         auto got = list(dir, false, false, false, kFileListAll | kFileListFiles | kFileListFolders | kFileListDict | kFileListSize);
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 552);
         const auto& r = got->first;
         EXPECT_EQ(r.state, 0);  // listing states: 0 success, 1 missing, 2 no permission
         ASSERT_TRUE(r.list && r.fileList && r.folderList && r.filesDict && r.allFileSize);
         // The three entries are a.txt, b.txt and the folder sub. The hidden file is left out, and
         // c.txt is not listed because the listing does not go into subfolders.
         EXPECT_EQ(r.list->size(), 3u);
         EXPECT_EQ(r.fileList->size(), 2u);
         ASSERT_EQ(r.folderList->size(), 1u);
         EXPECT_EQ(r.folderList->front().file_name, "sub");
         EXPECT_TRUE(r.folderList->front().directory);
         EXPECT_EQ(*r.allFileSize, 30);
         // Keys are full paths in the form that was requested, here /sdcard, unlike the media
         // records. The count is asserted first because at() throws for a missing key.
         ASSERT_EQ(r.filesDict->count(dir + "/a.txt"), 1u);
         const auto& a = r.filesDict->at(dir + "/a.txt");
         EXPECT_EQ(a.path, dir + "/a.txt");
         EXPECT_EQ(a.dirPath, dir);
         EXPECT_EQ(a.size, 10);
         EXPECT_TRUE(a.write);
         EXPECT_GT(a.last_modifiled, int64_t{1000000000000});  // milliseconds
         for (const auto& f : *r.list) EXPECT_FALSE(f.hidden) << f.path;
       }},
      {"mask 0 holds only the state",
       [&](E2eRequests&) {
         auto got = list(dir, false, false, false, 0);
         ASSERT_TRUE(got);
         EXPECT_EQ(got->first.state, 0);
         EXPECT_FALSE(got->first.list || got->first.fileList || got->first.folderList || got->first.filesDict ||
                      got->first.allFileSize);
       }},
      {"recursive listing: every record in the requested folder",
       [&](E2eRequests&) {
         auto got = list(dir, true, false, false, kFileListAll);
         ASSERT_TRUE(got && got->first.list);
         bool deep = false;
         for (const auto& f : *got->first.list) {
           // Even c.txt, which lies in sub, names the requested folder as its dirPath; only its
           // path shows where it really is. Code that needs the true parent must take it from the
           // path.
           EXPECT_EQ(f.dirPath, dir) << f.path;
           deep = deep || f.path == dir + "/sub/c.txt";
         }
         // Without this check a listing that never entered sub would pass the loop above.
         EXPECT_TRUE(deep);
       }},
      {"the entry itself",
       [&](E2eRequests&) {
         auto got = list(dir + "/b.txt", false, true, false, kFileListAll);
         ASSERT_TRUE(got && got->first.list);
         ASSERT_EQ(got->first.list->size(), 1u);
         EXPECT_EQ(got->first.list->front().size, 20);
         // A missing entry is told by state 1 together with a list that is present but empty, so
         // an empty list alone does not say why nothing was found.
         auto missing = list(dir + "/none.txt", false, true, false, kFileListAll);
         ASSERT_TRUE(missing && missing->first.list);
         EXPECT_EQ(missing->first.state, 1);
         EXPECT_TRUE(missing->first.list->empty());
       }},
      {"make a folder, and again",
       [&](E2eRequests& t) {
         auto got = mkdir(dir + "/made");
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 554);
         EXPECT_EQ(got->first.state, 0);  // 0 made, 2 the name is taken
         EXPECT_TRUE(got->first.file_info.directory);
         EXPECT_EQ(got->first.file_info.path, dir + "/made");
         EXPECT_EQ(got->first.file_info.dirPath, dir);
         // Looks at the folder on the host that stands behind the phone path, so the answer is
         // checked against what was really made.
         EXPECT_TRUE(fs::is_directory(t.phone.host(dir + "/made")));
         // The same path once more: the name is now taken, which comes back as a state and not as
         // an error.
         auto again = mkdir(dir + "/made");
         ASSERT_TRUE(again);
         EXPECT_EQ(again->first.state, 2);
       }},
      {"rename, and onto a name that exists",
       [&](E2eRequests& t) {
         auto got = rename(dir + "/a.txt", dir + "/z.txt");
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 558);
         EXPECT_EQ(got->first.state, 1);
         EXPECT_EQ(got->first.file_info.file_name, "z.txt");
         EXPECT_EQ(got->first.file_info.size, 10);
         EXPECT_TRUE(fs::exists(t.phone.host(dir + "/z.txt")));
         // Both names exist at this point, and the rename is refused. z.txt has to survive it,
         // because the copy row later expects its ten letters.
         auto exists = rename(dir + "/z.txt", dir + "/b.txt");
         ASSERT_TRUE(exists);
         EXPECT_EQ(exists->first.state, message::RENAME_FILE_EXISTS);
       }},
      {"delete with its report, and a path that is not there",
       [&](E2eRequests& t) {
         auto got = remove(dir + "/b.txt", true);
         ASSERT_TRUE(got);
         EXPECT_EQ(got->second, 47);
         EXPECT_EQ(got->first.state, 1);
         EXPECT_TRUE(got->first.fail_paths.empty());
         EXPECT_FALSE(fs::exists(t.phone.host(dir + "/b.txt")));
         // The report comes because the delete was sent with true; the answer to the caller comes
         // separately.
         EXPECT_TRUE(t.notes.waitFor(kDELETE_FILE_REPORT_NOTIFICATION));
         auto missing = remove(dir + "/none.txt", false);
         ASSERT_TRUE(missing);
         EXPECT_EQ(missing->first.state, 2);
         // State 2 goes with the list of paths that could not be deleted, whereas the successful
         // delete above has state 1 and an empty list.
         EXPECT_EQ(missing->first.fail_paths, std::vector<std::string>{dir + "/none.txt"});
       }},
      {"copy on the phone: progress and finish reports",
       [&](E2eRequests& t) {
         // There is no block to call, so the task number 7 is what ties the reports to this copy.
         api().FileCopyRequest(7, {dir + "/z.txt"}, dir + "/made", {});
         ASSERT_TRUE(t.notes.waitFor(kCOPY_FILE_FINISH_REPORT_NOTIFICATION));
         // Read without waiting, since progress is expected ahead of the finish report that has
         // already arrived. The last progress must stand at 10, the full size of z.txt.
         auto progress = t.lastObject<message::FileCopyProgressReport>(kCOPY_FILE_PROGRESS_REPORT_NOTIFICATION);
         ASSERT_TRUE(progress);
         EXPECT_EQ(progress->task_id(), 7);
         EXPECT_EQ(progress->current_size(), 10);
         auto finish = t.lastObject<message::FileCopyFinishReport>(kCOPY_FILE_FINISH_REPORT_NOTIFICATION);
         ASSERT_TRUE(finish);
         EXPECT_EQ(finish->task_id(), 7);
         EXPECT_EQ(finish->status_code(), 0);
         EXPECT_EQ(t.readPhoneFile(dir + "/made/z.txt"), std::string(10, 'a'));
       }},
      {"search: result records marked as search hits, then the finish",
       [&](E2eRequests& t) {
         // The word is given in capitals while the files end in .txt, so the hits also show that
         // case is ignored.
         api().FileSearchRequest(dir, "TXT", 11);
         ASSERT_TRUE(t.notes.waitFor(kSEARCH_FILE_FINISH_REPORT_NOTIFICATION));
         auto results = t.notes.named(kSEARCH_FILE_RESULT_REPORT_NOTIFICATION);
         ASSERT_FALSE(results.empty());
         std::vector<std::string> hits;
         // Hits may be spread over several reports, so they are gathered from each one, and each
         // must carry the task number of this search.
         for (const auto& n : results) {
           auto rec = n.object.shared<ProtoFileSearchResultReport>();
           ASSERT_TRUE(rec);
           EXPECT_EQ(rec->task_id, 11);
           for (const auto& f : rec->result) {
             EXPECT_TRUE(f.isSearch);
             hits.push_back(f.path);
           }
         }
         // The order in which hits arrive is not part of the check, so they are sorted before the
         // comparison. made/z.txt is there through the copy row, and b.txt is missing because it
         // was deleted.
         std::sort(hits.begin(), hits.end());
         EXPECT_EQ(hits, (std::vector<std::string>{dir + "/made/z.txt", dir + "/sub/c.txt", dir + "/z.txt"}));
         auto finish = t.lastObject<message::FileSearchFinishReport>(kSEARCH_FILE_FINISH_REPORT_NOTIFICATION);
         ASSERT_TRUE(finish);
         EXPECT_EQ(finish->task_id(), 11);
         EXPECT_EQ(finish->status_code(), message::FILE_SEARCH_STATUS_SUCCESS);
       }},
      {"folder watch: a change report while watched, none after the watch ends",
       [&](E2eRequests& t) {
         api().AddFileChangeListener(dir);
         // The change must come after the listener is in place; here it is a new folder, whose
         // record the report has to carry.
         ASSERT_TRUE(mkdir(dir + "/watched"));
         ASSERT_TRUE(t.notes.waitFor(kFILE_CHANGE_NOTIFICATION));
         auto change = t.lastObject<ProtoFileDirChangeReport>(kFILE_CHANGE_NOTIFICATION);
         ASSERT_TRUE(change);
         EXPECT_EQ(change->message_type, 583);
         EXPECT_EQ(change->filechangetype, 1);
         ASSERT_EQ(change->file_infos.size(), 1u);
         EXPECT_EQ(change->file_infos[0].message_type, 550);
         EXPECT_EQ(change->file_infos[0].path, dir + "/watched");
         EXPECT_TRUE(change->file_infos[0].directory);

         api().RemoveFileChangeListener();
         ASSERT_TRUE(mkdir(dir + "/unwatched"));
         // A later report proves the channel carried everything the phone sent before it.
         ASSERT_TRUE(remove(dir + "/unwatched", true));
         ASSERT_TRUE(t.notes.waitFor(kDELETE_FILE_REPORT_NOTIFICATION));
         // The one report is that for the watched folder. Neither making nor deleting the other
         // folder after the watch ended may add a second.
         EXPECT_EQ(t.notes.count(kFILE_CHANGE_NOTIFICATION), 1u);
       }},
      {"requests without an answer free their socket at once",
       [&](E2eRequests&) {
         // The numbers are those used by the delete, copy and search rows. Those tasks are over by
         // now, so what matters is not their effect but what the calls leave behind on the
         // connection.
         api().CancelDeleteFileRequest("9");
         api().CancelFileCopyRequest(7);
         api().CancelFileSearchRequest(11);
         api().ImportFileRequest(dir + "/z.txt");
         api().RemoveFileChangeListener();
         // The next answer on the same socket is the next request's own.
         auto got = list(dir, false, false, false, kFileListAll);
         ASSERT_TRUE(got);
         // An answer left over from one of the calls above would be read here in place of the
         // listing and would show as a wrong type id or a failed wait.
         EXPECT_EQ(got->second, 552);
         // Five calls without an answer and one listing end with a single pooled socket, so none
         // of them kept one busy and forced another to be opened.
         EXPECT_EQ(api().poolSize(), 1u);
       }},
      {"app icon",
       [&](E2eRequests&) {
         auto got = twin([](ResponseBlock b) { api().getAPKIconWithAppPackage(sim::kServicePackage, b); });
         ASSERT_TRUE(got);
         const auto* r = as<message::GetApkIconResponse>(got->answer);
         ASSERT_TRUE(r) << got->error.text;
         // A PNG file starts with a signature of eight bytes, so an icon must be longer than that;
         // this also makes the substr below valid.
         ASSERT_GT(r->icon().size(), 8u);
         // The first byte of the signature is 0x89 and not a letter, so the name is read from
         // index 1.
         EXPECT_EQ(r->icon().substr(1, 3), "PNG");
       }},
  });
}

}  // namespace
