// Every request operation against the fake phone service: the request's fields as the phone
// sees them, and the answer turned into the records the caller gets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "platform/standard_folders.h"
#include "platform/user_defaults.h"
#include "protocol/DeviceAuth.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/VerifyCode.h"
#include "support/FakePhone.h"
#include "support/TestKeys.h"
#include "support/Waiter.h"

namespace {

using MessagePtr = std::shared_ptr<google::protobuf::Message>;

// Each test talks to a fake phone through ProtoBufImpl's shared instance. A test stores canned
// replies with answer(), runs an operation, waits for its block through a Waiter, and reads back
// with seen() what the phone received. The phone's handler joins the two halves: it records the
// payload under the request id and looks up the reply under the same id. Both maps are guarded by
// mutex, since the handler and the test use them concurrently.
class ProtocolRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's settings (written by the device information) stay in a folder of this test.
    home = std::filesystem::temp_directory_path() / ("tavik-protocol-requests-" + std::to_string(::getpid()));
    // This has to precede any operation that writes settings, such as getDeviceInfoWithBlock().
    // TearDown puts the root back before it removes the folder.
    platform::setStandardFoldersRoot(home.string());
    testkeys::install();
    phone = std::make_unique<FakePhone>(testkeys::fixed(), "12345678");
    const std::string constant = testkeys::fixed()->verifyCodeConstant;
    const std::string salt = verifycode::makeSalt(constant);
    const std::string proof = verifycode::computeProof("12345678", salt, constant);
    DeviceAuth::sharedInstance().setProofSource([=] { return VerifyCodeProofTexts{salt, proof, "pc"}; });
    // The time-outs are in seconds: 20 is long enough that an ordinary test does not run into
    // them. The racing tests lower them to 0.03, and because the instance is shared, each SetUp
    // sets them anew.
    ProtoBufImpl::sharedInstance().setRequestTimeouts(20, 20);
    phone->setHandler([this](int32_t id, const std::string& payload) -> std::vector<FakePhone::Reply> {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the latest payload of an id is kept; an earlier one is overwritten.
      requests[id] = payload;
      auto it = answers.find(id);
      // A request without a canned answer gets no reply, which suits operations that expect none.
      // One that does expect an answer would wait for its time-out.
      if (it == answers.end()) return {};
      return {it->second};
    });
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
    ASSERT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; }));
  }
  void TearDown() override {
    ProtoBufImpl::sharedInstance().closeConnection();
    // phone is declared before mutex and the maps its handler uses, so by default it would be
    // destroyed after them. Resetting it here ends it while they are still alive.
    phone.reset();
    platform::setStandardFoldersRoot("");
    // With an error code, remove_all() reports a failed cleanup here and does not throw out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  // Stores the reply for the next requests of this id. A second call replaces the first, which
  // lets one test give the same operation a good answer and then a wrong one.
  void answer(int32_t requestId, int32_t answerId, const google::protobuf::Message& m) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[requestId] = FakePhone::Reply{answerId, m.SerializeAsString()};
  }
  template <class T>
  T seen(int32_t id) {
    // An operation may return before the phone has read its request, so the payload is awaited. A
    // payload recorded earlier under the same id ends the wait at once, and what is parsed is then
    // that earlier request.
    phone->waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return requests.count(id) > 0;
    });
    std::lock_guard<std::mutex> lock(mutex);
    T m;
    // When the wait gives up, this records a failure and the function still returns a message,
    // parsed from empty text, so the caller's checks run on default values.
    EXPECT_TRUE(requests.count(id)) << "request " << id << " never arrived";
    m.ParseFromString(requests[id]);
    return m;
  }
  // Runs a pass-through operation and returns the answer's type id.
  int32_t passThrough(const std::function<void(ResponseBlock)>& op) {
    Waiter<int32_t> w;
    // The negative results tell failures apart: -1 is an error, -2 is no error but also no answer,
    // and -3 below means the block did not run while the waiter waited.
    op([&](const MessagePtr& a, int32_t t, const ProtoError& e) { w.set(e ? -1 : (a ? t : -2)); });
    auto r = w.wait();
    return r ? *r : -3;
  }

  std::filesystem::path home;
  std::unique_ptr<FakePhone> phone;
  std::mutex mutex;
  std::map<int32_t, std::string> requests;
  std::map<int32_t, FakePhone::Reply> answers;
};

TEST_F(ProtocolRequests, PassThroughAndClassCheckedRequests) {
  auto& api = ProtoBufImpl::sharedInstance();
  message::SystemPropertyResponse props;
  for (const char* v : {"Tavik", "Tavik", "T1", "Tavik One"}) props.add_values(v);
  // The first number is the request's id and the second the answer's, which passThrough() returns
  // later. Several operations share 239, the id used here for a plain MessageOK.
  answer(57, 58, props);
  answer(13, 14, message::ConnectResponse());
  answer(2, 3, message::PublicKeyAuthResponse());
  answer(34, 239, message::MessageOK());
  answer(235, 236, message::BackupAbilityResponse());
  answer(279, 280, message::LocalBackupAbilityResponse());
  answer(244, 239, message::MessageOK());
  answer(206, 239, message::MessageOK());
  answer(355, 356, message::PathResponse());
  answer(208, 239, message::MessageOK());
  answer(36, 37, message::GetApkIconResponse());

  auto sp = std::make_shared<message::SystemPropertyRequest>();
  for (const char* k : {"ro.product.manufacturer", "ro.product.brand", "ro.product.model", "ro.config.marketing_name"})
    sp->add_keys(k);
  Waiter<int> values;
  api.systemPropertyRequest(sp, [&](const MessagePtr& a, int32_t, const ProtoError&) {
    // The cast gives null both for an absent answer and for one of another class, so either shows
    // up as -1.
    auto* r = dynamic_cast<message::SystemPropertyResponse*>(a.get());
    values.set(r ? r->values_size() : -1);
  });
  EXPECT_EQ(values.wait().value_or(-9), 4);
  // Fewer values than keys is an error, never an over-read by the caller.
  message::SystemPropertyResponse shortProps;
  shortProps.add_values("Tavik");
  // One value now stands against the four keys of sp, and the same request is sent again.
  answer(57, 58, shortProps);
  Waiter<int> shortAnswer;
  api.systemPropertyRequest(sp, [&](const MessagePtr& a, int32_t, const ProtoError& e) {
    // The outcome is coded as 1 for an answer delivered, 2 for a parse error and 3 for any other
    // error, so the 2 expected below accepts only the parse error.
    shortAnswer.set(a ? 1 : (e.code == ProtoErrorCode::Parse ? 2 : 3));
  });
  EXPECT_EQ(shortAnswer.wait().value_or(-9), 2);
  EXPECT_EQ(seen<message::SystemPropertyRequest>(57).message_type(), 57);
  // The test did not set message_type on sp. A default alone would satisfy the check above, so
  // this one shows that the field was really written to the wire.
  EXPECT_TRUE(seen<message::SystemPropertyRequest>(57).has_message_type());

  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.connectRequest(std::make_shared<message::ConnectRequest>(), b); }), 14);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.sendPublicKeyAuthRequest(std::make_shared<message::PublicKeyAuthRequest>(), b); }), 3);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.installApkWithInstallApkRequest(std::make_shared<message::InstallApkRequest>(), b); }), 239);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.backupAbilityRequestWithBlock(b); }), 236);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.backupAbilityNEBRA90RequestWithRequest(std::make_shared<message::LocalBackupAbilityRequest>(), b); }), 280);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.backupInitServiceRequestWithBlock(b); }), 239);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.backupModuleInfoRequest(b); }), 239);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.pathRequestWithType(4, 1234, b); }), 356);
  auto path = seen<message::PathRequest>(355);
  EXPECT_TRUE(path.has_module_type());
  EXPECT_EQ(path.required_size(), 1234);
  // This call knows only a module type and a size, and the media fields have to stay absent, not
  // be sent as zero. PathRequest() in MediaRequests does send them.
  EXPECT_FALSE(path.has_media_type());
  EXPECT_FALSE(path.has_media_catalog());
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.backupRequestWithRequestModel(std::make_shared<message::BackupRequest>(), b); }), 239);
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.getAPKIconWithAppPackage("com.example", b); }), 37);
  EXPECT_EQ(seen<message::GetApkIconRequest>(36).package_name(), "com.example");
  // A class-checked operation answered with another class reports an error.
  answer(13, 239, message::MessageOK());
  EXPECT_EQ(passThrough([&](ResponseBlock b) { api.connectRequest(std::make_shared<message::ConnectRequest>(), b); }), -1);
}

TEST_F(ProtocolRequests, AcknowledgementsDigestsAndCancel) {
  auto& api = ProtoBufImpl::sharedInstance();
  message::FileHash256ValueReponse hashes;
  hashes.add_values("aa");
  hashes.add_values("bb");
  answer(578, 579, hashes);
  answer(215, 239, message::MessageOK());
  answer(242, 239, message::MessageOK());
  answer(228, 239, message::MessageOK());
  answer(268, 239, message::MessageOK());
  answer(237, 239, message::MessageOK());

  Waiter<std::vector<std::string>> h;
  // The answer's values are handed over in their order, as a plain list of strings.
  api.fileHash256ValueRequestWithFilePaths({"/a", "/b"}, [&](const std::vector<std::string>& v, int32_t, const ProtoError&) { h.set(v); });
  EXPECT_EQ(h.wait().value_or(std::vector<std::string>{}), (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(seen<message::FileHash256ValueRequest>(578).file_paths_size(), 2);

  Waiter<int32_t> ack;
  // The 64-bit argument is 2^32 + 5, and the request's type field carries only its low 32 bits,
  // which is why 5 is expected below.
  api.backupPullDataFinishedRequestWithModuleName("contacts", 0x100000005ull, [&](int32_t t, const ProtoError& e) { ack.set(e ? -1 : t); });
  EXPECT_EQ(ack.wait().value_or(0), 239);
  auto fin = seen<message::PullBackupDataFinished>(215);
  EXPECT_EQ(fin.type(), 5);
  EXPECT_EQ(fin.module_name(), "contacts");

  Waiter<int32_t> ack2;
  api.restoreAblityRequestWithBlock([&](int32_t t, const ProtoError& e) { ack2.set(e ? -1 : t); });
  EXPECT_EQ(ack2.wait().value_or(0), 239);
  Waiter<int32_t> ack3;
  api.restoreRequestWithRestoreModel(std::make_shared<message::RestoreRequest>(), [&](int32_t t, const ProtoError& e) { ack3.set(e ? -1 : t); });
  EXPECT_EQ(ack3.wait().value_or(0), 239);
  Waiter<bool> skip;
  // For an acknowledged skip the block gets r false, no error and a non-empty text. The waiter
  // gets true only when all three hold.
  api.backupSkipKeyChainWithBlock([&](bool r, const std::string& d, const ProtoError& e) { skip.set(!r && !e && !d.empty()); });
  EXPECT_TRUE(skip.wait().value_or(false));
  Waiter<int32_t> cancel;
  // This block has no error parameter, so the answer's type id is the only sign of success.
  api.backupCancelRequestWithOperation(2, [&](int32_t t) { cancel.set(t); });
  EXPECT_EQ(cancel.wait().value_or(0), 239);
  EXPECT_EQ(seen<message::BackupCancelRequest>(237).operation_type(), 2);
}

// A request handed no message ends at once, once, with an error; nothing reaches the phone.
TEST_F(ProtocolRequests, RequestsWithoutAMessageEndOnceWithAnError) {
  auto& api = ProtoBufImpl::sharedInstance();
  // The lambda is called on the spot, so the lock is held only while the map is copied. Later the
  // map is compared with this copy, which does not assume that it starts out empty.
  const auto requestsBefore = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }();
  Waiter<ProtoErrorCode> props, ability, restore;
  api.systemPropertyRequest(nullptr, [&](const MessagePtr& a, int32_t, const ProtoError& e) {
    // An answer would be wrong here and is turned into None, which the check for SendFailed
    // rejects. A block that never ran also ends as None, through value_or().
    props.set(a ? ProtoErrorCode::None : e.code);
  });
  api.backupAbilityNEBRA90RequestWithRequest(nullptr, [&](const MessagePtr& a, int32_t, const ProtoError& e) {
    ability.set(a ? ProtoErrorCode::None : e.code);
  });
  api.restoreRequestWithRestoreModel(nullptr, [&](int32_t, const ProtoError& e) { restore.set(e.code); });
  for (auto* w : {&props, &ability, &restore}) EXPECT_EQ(w->wait().value_or(ProtoErrorCode::None), ProtoErrorCode::SendFailed);
  // Every block that was going to run has run once the request queue has drained.
  ProtoBufManager::requestQueue()->sync([] {});
  // A second run of a block would not change the stored code, so the number of runs is checked
  // separately, after the queue has drained.
  for (auto* w : {&props, &ability, &restore}) EXPECT_EQ(w->count(), 1);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(requests, requestsBefore);
}

// getDeviceInfoWithBlock() merges the answers to two requests, 205 for the basic information and
// 197 for the storage, into one dictionary of texts. Sizes become gibibytes with two decimals.
TEST_F(ProtocolRequests, DeviceInformation) {
  message::PhoneBasicInfoResponse basic;
  basic.set_product_model("T1");
  basic.set_product_brand("Tavik");
  basic.set_product_display_id("DISPLAY.1");
  basic.set_product_build_version("B1");
  basic.set_nebra_api_level(35);
  message::MemInfoResponse mem;
  mem.mutable_internal_sdcard_info()->set_path("/storage/emulated/0");
  mem.mutable_internal_sdcard_info()->set_bytes_total(68719476736);
  mem.mutable_internal_sdcard_info()->set_bytes_used(17179869184);
  // This first card has no used size. The second one, at /storage/B, is the card reported below;
  // since it is both the later and the larger, the test does not settle which of the two decides.
  auto* e1 = mem.add_external_sdcard_array();
  e1->set_path("/storage/A");
  e1->set_bytes_total(1073741824);
  auto* e2 = mem.add_external_sdcard_array();
  e2->set_path("/storage/B");
  e2->set_bytes_total(2147483648);
  e2->set_bytes_used(1073741824);
  answer(205, 201, basic);
  answer(197, 198, mem);
  Waiter<DeviceInfoDict> info;
  ProtoBufImpl::sharedInstance().getDeviceInfoWithBlock([&](const DeviceInfoDict& d, int32_t, const ProtoError& e) {
    // An error leaves the waiter unset, so it surfaces as the failed ASSERT_TRUE(d) below.
    if (!e) info.set(d);
  });
  auto d = info.wait();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["modelName"], "T1");
  EXPECT_EQ((*d)["product_nebra_version"], "DISPLAY.1");
  // No value is set for these two keys, and they are filled differently: one reads "null", the
  // other is empty.
  EXPECT_EQ((*d)["product_auth_area"], "null");
  EXPECT_EQ((*d)["cpu_count"], "");
  // 68719476736 bytes divided by 2^30 is 64.00.
  EXPECT_EQ((*d)["max_emmc"], "64.00");
  // Despite its name, the value is the total minus the used bytes: 64 GiB less 16 GiB gives 48.00.
  // For the card, 2 GiB less 1 GiB gives the 1.00 below.
  EXPECT_EQ((*d)["storageUsed"], "48.00");
  EXPECT_EQ((*d)["path_internal"], "/storage/emulated/0");
  EXPECT_EQ((*d)["path_external"], "/storage/B");
  EXPECT_EQ((*d)["ex_max_emmc"], "2.00");
  EXPECT_EQ((*d)["ex_storageUsed"], "1.00");
  // The level 35 is also stored in the user's settings as a text, a side effect beside the
  // dictionary. It lands in the folder chosen in SetUp.
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey("nebra_api_level").value_or(""), "AboveNebraOS7.0");

  // Without an external card there are no ex_ keys; a wrong class completes with an error.
  mem.clear_external_sdcard_array();
  answer(197, 198, mem);
  Waiter<DeviceInfoDict> mi;
  ProtoBufImpl::sharedInstance().MemInfoRequestWithBlock([&](const DeviceInfoDict& dd, int32_t, const ProtoError&) { mi.set(dd); });
  auto m2 = mi.wait();
  ASSERT_TRUE(m2);
  // Absence is checked on the key itself, because operator[] would create an empty entry.
  EXPECT_EQ(m2->count("ex_max_emmc"), 0u);
  answer(197, 239, message::MessageOK());
  Waiter<bool> wrong;
  ProtoBufImpl::sharedInstance().MemInfoRequestWithBlock([&](const DeviceInfoDict&, int32_t, const ProtoError& e) { wrong.set(static_cast<bool>(e)); });
  EXPECT_TRUE(wrong.wait().value_or(false));
}

TEST_F(ProtocolRequests, MediaRequests) {
  auto& api = ProtoBufImpl::sharedInstance();
  message::PathResponse p;
  // FAILED reaches the caller as state 2 together with the phone's error code, so a refusal by the
  // phone arrives in the result.
  p.set_state(message::FAILED);
  p.mutable_error()->set_error_code(message::ErrorCode(6));
  p.set_path("/sdcard/DCIM");
  answer(355, 356, p);
  Waiter<PathResult> pr;
  api.PathRequest(1, 3, 1, 99, [&](const PathResult& r, int32_t, const ProtoError&) { pr.set(r); });
  auto got = pr.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, 2);
  EXPECT_EQ(got->error.value_or(0), 6);
  auto req = seen<message::PathRequest>(355);
  EXPECT_EQ(req.media_catalog(), 1);
  EXPECT_EQ(req.media_type(), 1);

  message::MediaDataResponse data;
  data.set_media_type(message::VIDEO);
  const int64_t big = 4294967296LL + 5;  // differs from 5 only above 32 bits
  // Four items are sent and three come back: the item with id 5 and size 0 is dropped, while the
  // later one with id 5 and size 30 stays. The order is kept, so the records are big, 7 and 5.
  for (auto [id, size] : {std::pair<int64_t, int64_t>{big, 10}, {5, 0}, {7, 20}, {5, 30}}) {
    auto* m = data.add_media_info();
    m->set_id(id);
    m->set_size(size);
    m->set_path("/p/" + std::to_string(id));
  }
  // Two thumbnails carry the id 5, and the first one on the wire wins.
  auto* t1 = data.add_thumbnail_info();
  t1->set_id(5);
  t1->set_thumbnail_path("/t/5-first");
  auto* t2 = data.add_thumbnail_info();
  t2->set_id(5);
  t2->set_thumbnail_path("/t/5-second");
  answer(353, 352, data);
  Waiter<std::vector<ProtoMediaInfo>> medias;
  api.MediaDataRequest(5, true, [&](const std::vector<ProtoMediaInfo>& v, int32_t, const ProtoError&) { medias.set(v); });
  auto mv = medias.wait();
  ASSERT_TRUE(mv);
  ASSERT_EQ(mv->size(), 3u);
  EXPECT_EQ((*mv)[0].mId, std::to_string(big));
  EXPECT_EQ(*(*mv)[0].thumbPath, "");  // no 32-bit collision with id 5
  // Item 7 has no thumbnail in the answer. Its path is then present but empty, so it can be
  // dereferenced.
  EXPECT_EQ(*(*mv)[1].thumbPath, "");
  EXPECT_EQ(*(*mv)[2].thumbPath, "/t/5-first");
  // The items carry no type of their own here; VIDEO, set once on the whole answer, becomes 2 in
  // each record.
  EXPECT_EQ((*mv)[2].mediaType, 2);
  // The type argument 5 is not passed on: the request leaves the field out. MediaDeleteRequest()
  // below does the same with 3.
  EXPECT_FALSE(seen<message::MediaDataRequest>(353).has_media_type());

  message::MediaDeleteResponse del;
  del.set_delete_requset_count(2);
  del.set_deleted_count(1);
  answer(358, 359, del);
  Waiter<MediaDeleteResult> dr;
  api.MediaDeleteRequest({12, big}, 3, [&](const MediaDeleteResult& r, int32_t, const ProtoError&) { dr.set(r); });
  auto d = dr.wait();
  ASSERT_TRUE(d);
  // Two deletions were asked for and the phone reports one, so the count comes from the answer and
  // not from the length of the id list.
  EXPECT_EQ(d->deleted_count, 1);
  auto dreq = seen<message::MediaDeleteRequest>(358);
  EXPECT_FALSE(dreq.has_media_type());
  ASSERT_EQ(dreq.ids_size(), 2);
  // The second id needs more than 32 bits and has to arrive whole.
  EXPECT_EQ(dreq.ids(1), big);

  answer(357, 239, message::MessageOK());
  Waiter<int32_t> add;
  api.MediaAddRequest({"/sdcard/a.jpg"}, 1, true, [&](int32_t t, const ProtoError& e) { add.set(e ? -1 : t); });
  EXPECT_EQ(add.wait().value_or(0), 239);
  EXPECT_TRUE(seen<message::MediaAddRequest>(357).batch());

  answer(365, 239, message::MessageOK());
  // The call takes no block, so seen() below is what waits for the request to reach the phone.
  api.priorLostThumbnailRequestWithMeidaIdList({12, 7}, 1);
  auto lost = seen<message::PriorLostThumbnailRequest>(365);
  ASSERT_EQ(lost.ids_size(), 2);
  EXPECT_EQ(lost.ids(0), 12);
  // The caller gives no batch argument; the operation sets the flag itself.
  EXPECT_TRUE(lost.batch());
}

TEST_F(ProtocolRequests, FileRequests) {
  auto& api = ProtoBufImpl::sharedInstance();
  message::FileInfoReponse list;
  list.set_state(1);
  auto add = [&](const char* name, bool dir, bool hidden, int64_t size) {
    auto* f = list.add_file_infos();
    f->set_file_name(name);
    f->set_directory(dir);
    f->set_hidden(hidden);
    f->set_size(size);
    // The phone's path deliberately names a subfolder other than the one requested, so the checks
    // can tell which of the two a record's value is built from.
    f->set_path(std::string("/sdcard/sub/") + name);
  };
  add("a.txt", false, false, 10);
  add("b.txt", false, false, 20);
  add("dir", true, false, 0);
  add(".hidden", false, true, 1000);
  answer(551, 552, list);
  Waiter<FileListResult> lr;
  // The last number is a set of bits choosing which parts of the result are built: 23 | 8 is 31,
  // the five lowest bits. The request below with 0 leaves list and allFileSize unset.
  api.FileInfoRequest("/sdcard/", true, false, false, false, 23 | 8, [&](const FileListResult& r, int32_t, const ProtoError&) { lr.set(r); });
  auto r = lr.wait();
  ASSERT_TRUE(r);
  // The hidden entry is left out of the lists, so three of four remain: two files and one folder.
  EXPECT_EQ(r->list->size(), 3u);
  EXPECT_EQ(r->fileList->size(), 2u);
  EXPECT_EQ(r->folderList->size(), 1u);
  // Only the visible files count: 10 + 20 is 30, without the 1000 of the hidden one.
  EXPECT_EQ(*r->allFileSize, 30);
  EXPECT_EQ(r->state, 1);
  // The key joins the requested folder and the file name, with a single slash although the folder
  // was given as "/sdcard/". The phone's own path, /sdcard/sub/a.txt, is not used for it.
  EXPECT_EQ(r->filesDict->count("/sdcard/a.txt"), 1u);
  // dirPath repeats the folder exactly as the caller wrote it, trailing slash included.
  EXPECT_EQ((*r->list)[0].dirPath, "/sdcard/");
  EXPECT_TRUE(seen<message::FileInfoRequest>(551).recursively());
  Waiter<FileListResult> only;
  api.FileInfoRequest("/sdcard", false, false, false, false, 0, [&](const FileListResult& x, int32_t, const ProtoError&) { only.set(x); });
  auto o = only.wait();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->list.has_value());
  EXPECT_FALSE(o->allFileSize.has_value());

  message::MakeDirectoryResponse mk;
  mk.set_state(1);
  mk.mutable_file_info()->set_path("/sdcard/new");
  mk.mutable_file_info()->set_directory(true);
  answer(553, 554, mk);
  Waiter<FileStateResult> mr;
  api.MakeDirectoryRequest("/sdcard/new", [&](const FileStateResult& x, int32_t, const ProtoError&) { mr.set(x); });
  auto m = mr.wait();
  ASSERT_TRUE(m);
  // The requested text is not used as the folder here: dirPath is the parent of the new
  // directory's path, so "/sdcard/new" gives "/sdcard".
  EXPECT_EQ(m->file_info.dirPath, "/sdcard");
  EXPECT_TRUE(m->file_info.directory);

  message::RenameFileResponse rn;
  rn.set_state(message::RENAME_FILE_EXISTS);
  answer(557, 558, rn);
  Waiter<FileStateResult> rr;
  api.RenameFileRequest("/sdcard/a", "/sdcard/b", [&](const FileStateResult& x, int32_t, const ProtoError&) { rr.set(x); });
  EXPECT_EQ(rr.wait().value_or(FileStateResult{}).state, 5);
  // The operation offers no way to force a rename and leaves the field off the wire.
  EXPECT_FALSE(seen<message::RenameFileRequest>(557).has_force());

  message::DeleteFileResponse dl;
  dl.add_fail_paths("/sdcard/x");
  answer(46, 47, dl);
  Waiter<DeleteFileResult> dr;
  api.DeleteFileRequest("/sdcard/x", true, 77, [&](const DeleteFileResult& x, int32_t, const ProtoError&) { dr.set(x); });
  auto dd = dr.wait();
  ASSERT_TRUE(dd);
  EXPECT_EQ(dd->state, 1);  // absent state reads SUCCESS
  // The list of failed paths is filled although the state reads as success, so a caller has to
  // look at both.
  EXPECT_EQ(dd->fail_paths, std::vector<std::string>{"/sdcard/x"});
  EXPECT_EQ(seen<message::DeleteFileRequest>(46).task_id(), 77);
}

// A folder answer read straight from its bytes gives the records the parse of the same bytes
// gives, whatever the phone put in them; bytes it cannot read are left to the parse.
namespace folderbytes {
// Writes a number seven bits at a time, lowest first, with the top bit set on each byte that has a
// successor. For example 300 gives AC 02. The loop tests at its end, so that 0 still writes one
// byte.
std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<char>(v ? (b | 0x80) : b));
  } while (v);
  return out;
}
// Builds a field's tag: the number shifted left by three, plus the wire type. Field 3 with type 0
// gives 18 in hexadecimal, and field 2 with type 2 gives 12.
std::string field(int number, int wireType) { return varint(static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(wireType)); }
// Writes a length-delimited field: tag, length, body. The length is computed from the body, so the
// malformed cases spell out field() and varint() themselves when they need a false one.
std::string bytes(int number, const std::string& body) { return field(number, 2) + varint(body.size()) + body; }
// An entry is field 2 of the folder answer, and as a repeated field it can be joined to others by
// plain concatenation.
std::string entry(const message::FileInfo& f) { return bytes(2, f.SerializeAsString()); }
message::FileInfo info(const std::string& name, bool dir, bool hidden, int64_t size) {
  message::FileInfo f;
  f.set_file_name(name);
  f.set_directory(dir);
  f.set_hidden(hidden);
  f.set_write(!dir);
  f.set_size(size);
  // The time depends on the size, so entries of different sizes also differ here, and a record
  // mixed up with its neighbour is noticed.
  f.set_last_modifiled(1700000000000LL + size);
  f.set_path("/sdcard/music/" + name);
  return f;
}
void expectSameRecords(const std::vector<ProtoFileInfo>& a, const std::vector<ProtoFileInfo>& b) {
  // A fatal assertion leaves only this helper. It guards the indexing below, while the calling
  // test goes on with its next check.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].file_name, b[i].file_name) << i;
    EXPECT_EQ(a[i].path, b[i].path) << i;
    EXPECT_EQ(a[i].dirPath, b[i].dirPath) << i;
    EXPECT_EQ(a[i].directory, b[i].directory) << i;
    EXPECT_EQ(a[i].hidden, b[i].hidden) << i;
    EXPECT_EQ(a[i].write, b[i].write) << i;
    EXPECT_EQ(a[i].size, b[i].size) << i;
    EXPECT_EQ(a[i].last_modifiled, b[i].last_modifiled) << i;
  }
}
// A record sink that keeps what it is given; a new pass starts it again.
struct Collect : FileRecordSink {
  void begin(size_t) override { records.clear(); }
  void take(ProtoFileInfo&& r) override { records.push_back(std::move(r)); }
  std::vector<ProtoFileInfo> records;
};
}  // namespace folderbytes

// Each wire text is decoded twice, once by the protobuf parse with fileListFromAnswer() and once
// directly by fileListFromBytes(), and the two results must agree. The parse is the reference, so
// a new case needs no expected records written by hand.
TEST(ProtocolFileListDecoder, ReadsTheSameRecordsAsTheParse) {
  using namespace folderbytes;
  message::FileInfo nested = info("inner.mp3", false, false, 5);
  message::FileInfo withChildren = info("album", true, false, 0);
  *withChildren.add_sub_file_infos() = nested;
  // The common core holds two plain files, a hidden one, and a folder with an entry nested inside,
  // which must not surface as an entry of the list itself unless the parse does the same.
  const std::string plain = entry(info("a.mp3", false, false, 100)) + entry(info(".nomedia", false, true, 1)) +
                            entry(withChildren) + entry(info("b.mp3", false, false, 200));
  struct Case {
    const char* what;
    // The texts are put together by hand where the serializer would not produce them, such as
    // repeated optional fields, unknown fields and overlong numbers. Tags and lengths padded to
    // five bytes must still be read; the six-byte forms belong to the malformed cases of the next
    // test.
    std::string wire;
  } cases[] = {
      {"empty answer", ""},
      {"entries, a hidden one and a folder with nested entries", plain + field(3, 0) + varint(1)},
      {"state, negative, as ten bytes", plain + field(3, 0) + varint(static_cast<uint64_t>(int64_t{-2}))},
      {"another message type", field(1, 0) + varint(554) + plain},
      {"unknown fields of every wire type, at both levels",
       field(9, 0) + varint(7) + bytes(10, "xyz") + field(11, 1) + std::string(8, 'f') + field(12, 5) +
           std::string(4, 'g') + bytes(2, info("c.mp3", false, false, 3).SerializeAsString() + field(20, 0) + varint(1) +
                                              bytes(21, "zz")) +
           plain},
      {"optional fields repeated in an entry: the last one holds",
       bytes(2, info("first", false, false, 1).SerializeAsString() + info("second", true, true, 2).SerializeAsString() +
                    info("third", false, false, 3).SerializeAsString())},
      {"an entry with nothing set", bytes(2, "")},
      {"tags and lengths spelled in five bytes", std::string("\x92\x80\x80\x80\x00\x87\x80\x80\x80\x00", 10) +
                                                      std::string("\x92\x80\x80\x80\x00\x01z", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    message::FileInfoReponse parsed;
    // The partial parse does not insist on required fields, so a text that leaves fields out can
    // still serve as the reference.
    ASSERT_TRUE(parsed.ParsePartialFromString(c.wire));
    // The type is read before the conversion, so the expectation cannot depend on what the
    // conversion does with the message.
    const int32_t parsedType = parsed.message_type();
    // The mask 31 asks for every part of the result, so that each list can be compared and
    // dereferenced below.
    const FileListResult want = ProtoBufImpl::fileListFromAnswer(parsed, "/sdcard/music", 31);
    FileListResult got;
    int32_t type = 0;
    ASSERT_TRUE(ProtoBufImpl::fileListFromBytes(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size(),
                                                "/sdcard/music", 31, got, type));
    // The type has to match even where the wire does not carry one: the decoder then reports what
    // the parsed message reads by default.
    EXPECT_EQ(type, parsedType);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.allFileSize, want.allFileSize);
    expectSameRecords(*got.list, *want.list);
    expectSameRecords(*got.fileList, *want.fileList);
    expectSameRecords(*got.folderList, *want.folderList);
    ASSERT_EQ(got.filesDict->size(), want.filesDict->size());
    // With the sizes already equal, finding each wanted key proves that the two key sets are the
    // same.
    for (const auto& [key, value] : *want.filesDict) EXPECT_EQ(got.filesDict->count(key), 1u) << key;
    // With a sink, the list's records go to it instead, the other lists unchanged.
    folderbytes::Collect sink;
    FileListResult sunk;
    ASSERT_TRUE(ProtoBufImpl::fileListFromBytes(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size(),
                                                "/sdcard/music", 31, sunk, type, &sink));
    // Given a sink, the decoder leaves list unset, so a caller that passes one must not
    // dereference it.
    EXPECT_FALSE(sunk.list);
    expectSameRecords(sink.records, *want.list);
    expectSameRecords(*sunk.fileList, *want.fileList);
  }
}

TEST(ProtocolFileListDecoder, LeavesMalformedBytesToTheParse) {
  using namespace folderbytes;
  // The entry is shorter than 128 bytes, so its tag and length take one byte each and
  // good.substr(2) is its bare body. The second case puts good.size() before that body, a length
  // two bytes more than what follows.
  const std::string good = entry(info("a.mp3", false, false, 100));
  const std::string cases[] = {
      good.substr(0, good.size() - 3),                         // cut inside an entry
      field(2, 2) + varint(good.size()) + good.substr(2),     // cut between two fields of an entry
      field(2, 2) + varint(500) + "short",                     // entry longer than the answer
      bytes(2, field(2, 2) + varint(50) + "name"),             // name longer than its entry
      field(3, 0),                                             // state without its value
      field(4, 4),                                             // an end-group marker out of place
      std::string("\0\0", 2),                                  // field number zero
      good + field(5, 3) + field(1, 0) + varint(1),            // an unterminated group
      // A tag spelled in seven bytes after an empty entry.
      std::string("\x12\x00\xf8\xc7\xff\xff\xff\xff\x00\x0a", 10),
      good + std::string("\x88\x80\x80\x80\x80\x00\x01", 7),  // a tag of six bytes, as any field
      good + field(10, 2) + std::string("\x81\x80\x80\x80\x80\x00z", 7),  // a length of six bytes
      bytes(2, field(2, 2) + std::string("\x81\x80\x80\x80\x80\x00z", 7)),  // the same in a name
      good + std::string("\x02\x00", 2),                        // field number zero, length-delimited
      good + field(5, 3) + std::string("\x02\x00", 2) + field(5, 4),  // the same inside a group
      good + field(5, 3) + field(6, 4),                        // a group closed by another's marker
      bytes(2, bytes(8, std::string("\xff", 1))),              // a nested entry that is not one
  };
  for (const auto& wire : cases) {
    // The texts hold zero and unprintable bytes, so they are printed in escaped form.
    SCOPED_TRACE(testing::PrintToString(wire));
    message::FileInfoReponse parsed;
    EXPECT_FALSE(parsed.ParseFromString(wire));  // the parse refuses it too
    FileListResult got;
    // The values 99 and -1 are markers. A decode that fails has to leave both outputs as they
    // were, even if it had already read good entries, so that the caller can turn to the parse
    // with a clean result.
    got.state = 99;
    int32_t type = -1;
    EXPECT_FALSE(ProtoBufImpl::fileListFromBytes(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), "/sdcard",
                                                 31, got, type));
    EXPECT_EQ(got.state, 99);
    EXPECT_EQ(type, -1);
  }
}

namespace mediabytes {
using folderbytes::bytes;
using folderbytes::field;
using folderbytes::varint;
// Builds one media item as field 3 of the answer. Both times are derived from the id, so items
// with different ids differ in them too, and the negative taken time shows that the sign survives.
std::string item(int64_t id, int64_t size, const std::string& name) {
  message::MediaInfo m;
  m.set_id(id);
  m.set_size(size);
  m.set_path("/sdcard/DCIM/" + name);
  m.set_mime_type("image/jpeg");
  m.set_title(name);
  m.set_add_time(1700000000 + id);
  m.set_modify_time(1700000001000 + id);
  m.set_taken_time(-5);
  m.set_duration(1234);
  return bytes(3, m.SerializeAsString());
}
std::string thumb(int64_t id, const std::string& path) {
  message::ThumbnailInfo t;
  t.set_id(id);
  t.set_thumbnail_path(path);
  // The size is a hundred times the path's length, so it also tells which thumbnail was joined:
  // "/t/5-first" has 10 characters and gives 1000, "/t/5-second" gives 1100.
  t.set_thumbnail_size(static_cast<int64_t>(path.size()) * 100);
  return bytes(4, t.SerializeAsString());
}
void expectSameRecords(const std::vector<ProtoMediaInfo>& a, const std::vector<ProtoMediaInfo>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].mId, b[i].mId) << i;
    EXPECT_EQ(a[i].mediaType, b[i].mediaType) << i;
    EXPECT_EQ(a[i].orignPath, b[i].orignPath) << i;
    EXPECT_EQ(a[i].orignSize, b[i].orignSize) << i;
    EXPECT_EQ(a[i].duration, b[i].duration) << i;
    EXPECT_EQ(a[i].mimeType, b[i].mimeType) << i;
    EXPECT_EQ(a[i].title, b[i].title) << i;
    EXPECT_EQ(a[i].addTime, b[i].addTime) << i;
    EXPECT_EQ(a[i].modifyTime, b[i].modifyTime) << i;
    EXPECT_EQ(a[i].takenTime, b[i].takenTime) << i;
    EXPECT_EQ(a[i].thumbPath, b[i].thumbPath) << i;
    EXPECT_EQ(a[i].thumbSize, b[i].thumbSize) << i;
  }
}
}  // namespace mediabytes

TEST(ProtocolMediaListDecoder, ReadsTheSameRecordsAsTheParse) {
  using namespace mediabytes;
  const int64_t big = 4294967296LL + 5;  // equals 5 in its low 32 bits
  // The items 5 and big are neighbours on purpose: a join on the low 32 bits would give both the
  // same thumbnail.
  const std::string three = item(5, 10, "a.jpg") + item(big, 20, "b.jpg") + item(7, 30, "c.jpg");
  struct Case {
    const char* what;
    // The order on the wire is free: thumbnails may stand before or after their items, so the join
    // cannot rely on either coming first. In the repeated-field cases substr(2) strips an item's
    // tag and one-byte length, which merges several bodies into one item. There, size 0 followed
    // by size 90 keeps the item, so a size may be judged only once the whole item has been read.
    std::string wire;
  } cases[] = {
      {"empty answer", ""},
      {"items without any thumbnail", field(2, 0) + varint(2) + three},
      {"every item with its thumbnail, thumbnails first",
       thumb(7, "/t/7") + thumb(big, "/t/big") + thumb(5, "/t/5") + three},
      {"an item's thumbnail omitted, ids that meet only in their low 32 bits", three + thumb(5, "/t/5")},
      {"a thumbnail given twice: the first holds; two items of one id share it",
       three + item(5, 40, "again.jpg") + thumb(5, "/t/5-first") + thumb(5, "/t/5-second") + thumb(7, "")},
      {"items of size 0 dropped, their thumbnails unused",
       item(1, 0, "empty.jpg") + three + item(2, 0, "none.jpg") + thumb(1, "/t/1") + thumb(7, "/t/7")},
      {"a thumbnail without an id joins an item of id -1", item(-1, 5, "neg.jpg") + bytes(4, bytes(3, "/t/none"))},
      {"unknown fields of every wire type, at every level",
       field(9, 0) + varint(7) + bytes(10, "xyz") + field(11, 1) + std::string(8, 'f') + field(12, 5) +
           std::string(4, 'g') + field(13, 3) + field(1, 0) + varint(3) + field(13, 4) + three +
           bytes(3, folderbytes::field(4, 0) + varint(9) + field(20, 0) + varint(1) + bytes(21, "zz") + field(2, 0) +
                        varint(42) + field(11, 0) + varint(640)) +
           bytes(4, field(2, 0) + varint(42) + bytes(3, "/t/42") + field(5, 0) + varint(8) + bytes(22, "q"))},
      {"fields of a known number with another wire type are skipped",
       bytes(3, field(2, 2) + varint(1) + "x" + field(4, 0) + varint(3) + field(3, 0) + varint(9)) + bytes(2, "zz")},
      {"optional fields repeated: the last one holds, at every level",
       field(2, 0) + varint(3) + field(1, 0) + varint(999) + field(2, 0) + varint(2) +
           bytes(3, item(1, 10, "first").substr(2) + item(2, 0, "second").substr(2) + item(3, 30, "third").substr(2)) +
           bytes(3, item(8, 0, "gone").substr(2) + item(9, 90, "kept").substr(2)) +
           bytes(4, thumb(3, "/t/x").substr(2) + thumb(9, "/t/9").substr(2))},
      {"a media type outside the enum keeps the one before", field(2, 0) + varint(3) + field(2, 0) + varint(9) + three},
      {"a media type as ten bytes", field(2, 0) + varint(static_cast<uint64_t>(int64_t{-1})) + three},
      {"another message type", field(1, 0) + varint(350) + three},
      {"an item with nothing set", bytes(3, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    message::MediaDataResponse parsed;
    ASSERT_TRUE(parsed.ParsePartialFromString(c.wire));
    // mediaRecords() on the parsed message is the reference here, as fileListFromAnswer() is for
    // folders.
    const std::vector<ProtoMediaInfo> want = ProtoBufImpl::mediaRecords(parsed);
    std::vector<ProtoMediaInfo> got;
    int32_t type = 0;
    ASSERT_TRUE(ProtoBufImpl::mediaRecordsFromBytes(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size(),
                                                    got, type));
    EXPECT_EQ(type, parsed.message_type());
    expectSameRecords(got, want);
  }
}

TEST(ProtocolMediaListDecoder, LeavesMalformedBytesToTheParse) {
  using namespace mediabytes;
  // A sound item stands before several of the broken parts, so the decoder meets the error only
  // after it has already read a record.
  const std::string good = item(5, 10, "a.jpg");
  const std::string cases[] = {
      good.substr(0, good.size() - 3),                   // cut between two fields of an item
      good.substr(0, good.size() - 1),                   // cut inside a field of an item
      field(3, 2) + varint(500) + "short",               // item longer than the answer
      bytes(3, field(3, 2) + varint(50) + "path"),       // path longer than its item
      good + bytes(4, field(2, 0)),                      // thumbnail id without its value
      field(2, 0),                                       // media type without its value
      good + field(4, 4),                                // an end-group marker out of place
      std::string("\0\0", 2),                            // field number zero
      good + field(5, 3) + field(1, 0) + varint(1),      // an unterminated group
      good + std::string("\xf8\xc7\xff\xff\xff\xff\x00\x0a", 8),  // a tag spelled in seven bytes
      bytes(3, std::string("\x90\x80\x80\x80\x80\x00\x05", 7)),   // an item's tag of six bytes
      good + field(3, 2) + std::string("\x80\x80\x80\x80\x80\x00", 6),  // an item's length of six bytes
      good + std::string("\x02\x00", 2),                  // field number zero, length-delimited
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(testing::PrintToString(wire));
    message::MediaDataResponse parsed;
    EXPECT_FALSE(parsed.ParseFromString(wire));  // the parse refuses it too
    // The list starts with one marked record. A failed decode must neither clear it nor add the
    // items read before the error, and must leave the type at -1.
    std::vector<ProtoMediaInfo> got(1);
    got[0].title = "kept";
    int32_t type = -1;
    EXPECT_FALSE(ProtoBufImpl::mediaRecordsFromBytes(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), got,
                                                     type));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, "kept");
    EXPECT_EQ(type, -1);
  }
}

TEST(ProtocolFileExt2Desc, KnownUnknownAndEmpty) {
  ::setenv("LC_ALL", "C", 1);  // the type service's English words, whatever the machine's language
  // The fallback "x" separates an absent result from an empty one: an empty extension has a
  // description, which is empty.
  EXPECT_EQ(ProtoBufImpl::FileExt2Desc("").value_or("x"), "");
  // The extension is given in capitals and still recognised.
  EXPECT_EQ(ProtoBufImpl::FileExt2Desc("JPG").value_or(""), "JPEG image");
  // An unknown extension gives no value at all, and the caller has to supply its own text.
  EXPECT_FALSE(ProtoBufImpl::FileExt2Desc("zzqx").has_value());
}

// Requests without an answer free their socket at once: one socket carries all of them and
// then an answered request.
TEST_F(ProtocolRequests, NoAnswerRequestsFreeTheirSocket) {
  auto& api = ProtoBufImpl::sharedInstance();
  // The task id is passed as text here and reaches the phone as the number 77.
  api.CancelDeleteFileRequest("77");
  api.FileCopyRequest(7, {"a", "b"}, "/dest", {});
  api.CancelFileCopyRequest(7);
  api.FileSearchRequest("/sdcard", "key", 9);
  api.CancelFileSearchRequest(9);
  api.AddFileChangeListener("/sdcard");
  api.RemoveFileChangeListener();
  api.ImportFileRequest("/sdcard/x");
  // The answer's result field is left unset, which the operation reports as not running.
  answer(257, 258, message::CheckBackupServiceIsRunningResponse());
  Waiter<bool> running;
  api.checkBackupServiceIsRunningRequest([&](bool r) { running.set(r); });
  // The fallback true makes the check fail if the block did not run at all.
  EXPECT_FALSE(running.wait().value_or(true));
  // Eight requests without an answer went before the answered one. Had any of them kept the socket
  // busy, another would have been opened and the pool would hold more than one.
  EXPECT_EQ(api.poolSize(), 1u);
  auto copy = seen<message::FileCopyRequest>(570);
  EXPECT_EQ(copy.task_id(), 7);
  ASSERT_EQ(copy.src_size(), 2);
  EXPECT_EQ(copy.src(1), "b");
  EXPECT_EQ(copy.ignore_paths_size(), 0);
  EXPECT_EQ(seen<message::CancelDeleteFileRequest>(556).task_id(), 77);
  EXPECT_EQ(seen<message::AddFileChangeListener>(585).path(), "/sdcard");
  // This request has nothing to say beyond its type, so the type's presence on the wire is what
  // can be checked.
  EXPECT_TRUE(seen<message::RemoveFileChangeListener>(584).has_message_type());
  EXPECT_EQ(seen<message::FileSearchCancelRequest>(563).task_id(), 9);
}

// Bytes that can never begin a frame close the request socket: the request fails at once and
// the socket leaves the pool; the next request gets a fresh socket and its answer.
TEST_F(ProtocolRequests, UnframeableBytesCloseTheRequestSocket) {
  auto& api = ProtoBufImpl::sharedInstance();
  {
    std::lock_guard<std::mutex> lock(mutex);
    FakePhone::Reply garbage;
    // Thirteen bytes are a whole header of a plain phone frame, so the splitter has enough to
    // refuse them without waiting for more.
    garbage.raw = std::string(13, '\xEE');  // type id out of range
    answers[257] = garbage;
  }
  const int before = phone->connections();
  Waiter<ProtoError> failed;
  api.sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                     [&](const MessagePtr&, int32_t, const ProtoError& e) { failed.set(e); });
  auto err = failed.wait();
  ASSERT_TRUE(err.has_value());
  // The error must be the disconnect and not a time-out, which is 20 seconds away: the request
  // ends because its socket closed.
  EXPECT_EQ(err->code, ProtoErrorCode::Disconnected) << err->text;
  // The block may run before the socket has left the pool, so the empty pool is awaited. It also
  // ensures that the next request cannot pick the closed socket.
  EXPECT_TRUE(phone->waitFor([&] { return api.poolSize() == 0; }));
  message::CheckBackupServiceIsRunningResponse yes;
  yes.set_result(true);
  answer(257, 258, yes);
  Waiter<bool> running;
  api.checkBackupServiceIsRunningRequest([&](bool r) { running.set(r); });
  EXPECT_TRUE(running.wait().value_or(false));
  // A higher count of connections shows that the second answer came over a newly opened socket.
  EXPECT_GT(phone->connections(), before);
}

// A time-out and an answer arriving at about the same moment: each request's block still runs
// exactly once, and never with another request's answer.
TEST_F(ProtocolRequests, TimeoutAndAnswerRaceCompleteOnce) {
  auto& api = ProtoBufImpl::sharedInstance();
  // The counter walks the delay through 20, 25, 30, 35 and 40 ms, on both sides of the time-out.
  // It is atomic so that handler calls on different threads can share it.
  std::atomic<int> turn{0};
  // This replaces the fixture's handler, so answer() and seen() have no effect from here to the
  // end of the test.
  phone->setHandler([&](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    if (id != 257) return {};
    // Answers come from just before to just after the 30 ms time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (turn++ % 5) * 5));
    message::CheckBackupServiceIsRunningResponse r;
    r.set_result(true);
    return {{258, r.SerializeAsString()}};
  });
  api.setRequestTimeouts(0.03, 0.03);
  constexpr int kRequests = 30;
  std::mutex m;
  std::vector<int> calls(kRequests, 0);
  int timedOut = 0, answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    // Each request is awaited before the next is sent, so a late answer to one can meet the
    // following request, which must not take it for its own.
    Waiter<bool> one;
    api.sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                       [&, i](const MessagePtr& a, int32_t t, const ProtoError& e) {
                         std::lock_guard<std::mutex> lock(m);
                         ++calls[static_cast<size_t>(i)];
                         // Only a time-out or an answer of type 258 is counted. Any other ending,
                         // such as a disconnect, leaves the sum checked at the end below 30.
                         if (e.code == ProtoErrorCode::Timeout) ++timedOut;
                         else if (a && t == 258) ++answered;
                         one.set(true);
                       });
    ASSERT_TRUE(one.wait().has_value()) << i;
  }
  // One more request with room to answer: every late frame of the earlier ones is behind it.
  api.setRequestTimeouts(20, 20);
  Waiter<bool> last;
  api.checkBackupServiceIsRunningRequest([&](bool r) { last.set(r); });
  EXPECT_TRUE(last.wait().value_or(false));
  // The lock is taken again because a wrong second call of a block could still be writing to
  // calls.
  std::lock_guard<std::mutex> lock(m);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)], 1) << "request " << i;
  EXPECT_EQ(timedOut + answered, kRequests);
}

// Folder answers read straight into records race their time-outs as any other answer: each
// request completes exactly once, and an answer of another type is an error, not records.
TEST_F(ProtocolRequests, FolderAnswersAndTimeoutsCompleteOnce) {
  auto& api = ProtoBufImpl::sharedInstance();
  message::FileInfoReponse wrongType;
  // The frame's id is the right 552 and only the type inside the message is wrong, so the check
  // has to look into the message itself.
  wrongType.set_message_type(554);
  wrongType.add_file_infos()->set_file_name("x");
  answer(551, 552, wrongType);
  Waiter<ProtoError> wrong;
  api.FileInfoRequest("/sdcard", false, false, false, false, 31,
                      [&](const FileListResult& r, int32_t, const ProtoError& e) {
                        // An answer refused for its type must not leave half-built records for the
                        // caller.
                        EXPECT_FALSE(r.list.has_value());
                        wrong.set(e);
                      });
  EXPECT_EQ(wrong.wait().value_or(ProtoError{}).code, ProtoErrorCode::UnexpectedAnswer);

  std::atomic<int> turn{0};
  phone->setHandler([&](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    if (id != 551) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (turn++ % 5) * 5));
    message::FileInfoReponse list;
    // Here message_type stays unset and the answer is still accepted, unlike the 554 set above.
    list.add_file_infos()->set_file_name("a.mp3");
    return {{552, list.SerializeAsString()}};
  });
  api.setRequestTimeouts(0.03, 0.03);
  constexpr int kRequests = 20;
  std::mutex m;
  std::vector<int> calls(kRequests, 0);
  int timedOut = 0, answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    Waiter<bool> one;
    // The mask 1 asks for the plain list, whose single entry marks a real answer in the count
    // below.
    api.FileInfoRequest("/sdcard", false, false, false, false, 1,
                        [&, i](const FileListResult& r, int32_t, const ProtoError& e) {
                          std::lock_guard<std::mutex> lock(m);
                          ++calls[static_cast<size_t>(i)];
                          if (e.code == ProtoErrorCode::Timeout) ++timedOut;
                          else if (!e && r.list && r.list->size() == 1) ++answered;
                          one.set(true);
                        });
    ASSERT_TRUE(one.wait().has_value()) << i;
  }
  api.setRequestTimeouts(20, 20);
  Waiter<size_t> last;
  api.FileInfoRequest("/sdcard", false, false, false, false, 1,
                      [&](const FileListResult& r, int32_t, const ProtoError&) { last.set(r.list ? r.list->size() : 0); });
  // The list has to hold exactly the one entry sent, so leftovers of earlier answers would show up
  // as a larger size.
  EXPECT_EQ(last.wait().value_or(0), 1u);
  std::lock_guard<std::mutex> lock(m);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)], 1) << "request " << i;
  EXPECT_EQ(timedOut + answered, kRequests);
}

// Many more requests than the pool's five sockets, all at once: those that find every socket
// busy wait in line and are sent as sockets free (by the reader of the socket that freed);
// each block runs exactly once, with its answer, on the request queue.
TEST_F(ProtocolRequests, RequestsBeyondThePoolWaitInLineAndCompleteOnce) {
  auto& api = ProtoBufImpl::sharedInstance();
  phone->setHandler([](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    if (id != 257) return {};
    // A short delay keeps each socket busy for a while, so the 60 requests pile up behind the
    // pool's five sockets.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    message::CheckBackupServiceIsRunningResponse r;
    r.set_result(true);
    return {{258, r.SerializeAsString()}};
  });
  constexpr int kRequests = 60;
  std::mutex m;
  std::vector<int> calls(kRequests, 0);
  int answered = 0, done = 0, offQueue = 0;
  Waiter<bool> all;
  // Nothing is awaited inside the loop, in contrast to the racing tests, because the requests have
  // to overlap.
  for (int i = 0; i < kRequests; ++i) {
    api.sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                       [&, i](const MessagePtr& a, int32_t t, const ProtoError& e) {
                         // The queue is checked first, on the thread that runs the block, and only
                         // counted under the lock. offQueue must stay 0 at the end.
                         const bool onQueue = ProtoBufManager::requestQueue()->isCurrent();
                         std::lock_guard<std::mutex> lock(m);
                         ++calls[static_cast<size_t>(i)];
                         if (!onQueue) ++offQueue;
                         if (!e && a && t == 258) ++answered;
                         // The last block reports while it still holds m. The test takes m before
                         // it reads the counters, so it sees them only after that block has
                         // released them.
                         if (++done == kRequests) all.set(true);
                       });
  }
  ASSERT_TRUE(all.wait().has_value());
  // This is an upper bound only: the pool may have opened fewer than five sockets, but waiting
  // requests must not make it open more.
  EXPECT_LE(api.poolSize(), 5u);
  std::lock_guard<std::mutex> lock(m);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)], 1) << "request " << i;
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(offQueue, 0);
}

}  // namespace
