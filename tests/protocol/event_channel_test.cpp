// The event channel against the fake phone service: heartbeat, every phone report turned into
// its notification, malformed reports, and the phone's disconnect report.

#include <gtest/gtest.h>

#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "common/log_count.h"
#include "platform/notification_center.h"
#include "protocol/DeviceAuth.h"
#include "protocol/ProtoRecords.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/VerifyCode.h"
#include "support/FakePhone.h"
#include "support/TestKeys.h"
#include "support/Waiter.h"

namespace {

// Each test starts with a fake phone, one pooled request socket and an event channel whose first
// heartbeat has arrived. SetUp builds them in that order and TearDown takes them apart in reverse.
// Two callbacks feed the tests: the heartbeat state block fills states and the notification
// observer fills posted. Both write under mutex, so a test reads these through take() or takes the
// lock itself. A report therefore travels from phone->pushReport() through the channel to posted.
class ProtocolEventChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    testkeys::install();
    phone = std::make_unique<FakePhone>(testkeys::fixed(), "12345678");
    const std::string constant = testkeys::fixed()->verifyCodeConstant;
    const std::string salt = verifycode::makeSalt(constant);
    const std::string proof = verifycode::computeProof("12345678", salt, constant);
    // The lambda copies salt and proof, so it stays usable after SetUp returns. The proof is
    // computed from the same code and constant the fake phone was built with.
    DeviceAuth::sharedInstance().setProofSource([=] { return VerifyCodeProofTexts{salt, proof, "pc"}; });
    ProtoBufImpl::sharedInstance().setBeginHeartBeatSocket([this](int s) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(s);
      }
      // As the device model does: state 2 closes and drops the channel.
      if (s == 2) {
        std::shared_ptr<AuthManager> ch;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Moving the pointer out leaves channel null, so TearDown finds nothing left to close.
          // The close itself runs after the lock is released: if it reports another state through
          // this block, the block can take the non-recursive mutex again.
          ch = std::move(channel);
        }
        if (ch) ch->closeConnection();
      }
    });
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
    ASSERT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; }));
    token = platform::NotificationCenter::defaultCenter().addObserver("", [this](const platform::Notification& n) {
      std::lock_guard<std::mutex> lock(mutex);
      posted.push_back(n);
    });
    auto ch = AuthManager::create();
    // A short interval lets several heartbeats fit into a test; the 600 ms pause in
    // HeartbeatRunsUntilClosed spans three of them.
    ch->setHeartBeatInterval(std::chrono::milliseconds(200));
    ch->setHeartBeatStartBlock([this](bool ok) { started.set(ok); });
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The channel is stored before openConnection(), so a state 2 reported while it opens
      // already finds something to close.
      channel = ch;
    }
    ch->openConnection();
    ASSERT_TRUE(started.wait());
    ASSERT_TRUE(phone->waitFor([&] { return phone->heartbeats() >= 1; }));
  }
  void TearDown() override {
    // The observer goes first, so notifications posted while the channel closes no longer reach
    // posted.
    token.remove();
    std::shared_ptr<AuthManager> ch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // This is a copy, and it is null when a state 2 has already dropped the channel. As in the
      // state block, closing happens outside the lock.
      ch = channel;
    }
    if (ch) ch->closeConnection();
    ProtoBufImpl::sharedInstance().closeConnection();
    // The block captures this while the shared instance outlives the fixture, so it must be
    // cleared before the fixture is destroyed.
    ProtoBufImpl::sharedInstance().setBeginHeartBeatSocket(nullptr);
    // phone is declared before mutex and the lists, so by default it would be destroyed after
    // them. Resetting it here ends it while they still exist.
    phone.reset();
  }
  // Waits for atLeast notifications, then hands over everything posted so far and empties the
  // list. The wait can give up, and more can arrive before the second lock, so callers check the
  // size they get. take(0) does not wait and serves to discard earlier notifications.
  std::vector<platform::Notification> take(size_t atLeast) {
    phone->waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return posted.size() >= atLeast;
    });
    std::lock_guard<std::mutex> lock(mutex);
    auto out = posted;
    posted.clear();
    return out;
  }
  std::vector<std::string> names(const std::vector<platform::Notification>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(n.name);
    return out;
  }

  std::unique_ptr<FakePhone> phone;
  std::mutex mutex;
  std::vector<int> states;
  std::vector<platform::Notification> posted;
  std::shared_ptr<AuthManager> channel;
  Waiter<bool> started;
  platform::ObserverToken token;
};

TEST_F(ProtocolEventChannel, HeartbeatRunsUntilClosed) {
  // The start block ran for the opening only; the heartbeats awaited below do not run it again.
  EXPECT_EQ(started.count(), 1);
  ASSERT_TRUE(phone->waitFor([&] { return phone->heartbeats() >= 3; }));
  EXPECT_TRUE(channel->hearBeatRunning());
  channel->closeConnection();
  // Once the phone has seen the channel close, no heartbeat can still be on its way.
  ASSERT_TRUE(phone->waitFor([&] { return !phone->eventChannelOpen(); }));
  const int after = phone->heartbeats();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(phone->heartbeats(), after);
  EXPECT_FALSE(channel->hearBeatRunning());
}

// The channel's mark answer is written down whole, accepted or refused; an answer too short to
// be one is refused without a word. A refused mark fails the opening.
TEST_F(ProtocolEventChannel, MarkAnswersAreWrittenDown) {
  using testcommon::logCount;
  EXPECT_GE(logCount(VLLogConnect, "标记成功：\\r\\nOK\\r\\n"), 1u);  // the fixture's channel
  // A socket the phone closes before it answers leaves the mark waiting: state 0.
  struct Case {
    const char* reply;
    size_t refusedLines;
    const char* state;
  };
  for (Case c : {Case{"\r\nERROR\r\n", 1, "mark state :2"}, Case{"\r\nOK", 0, "mark state :2"},
                 Case{"", 0, "mark state :0"}}) {
    SCOPED_TRACE(c.reply);
    phone->setMarkReply(c.reply);
    // The logs keep growing, and the fixture's own channel has written to them, so each case
    // compares the increase and not the total.
    const size_t refused = logCount(VLLogConnect, "标记失败：");
    const size_t state = logCount(VLLogCommon, c.state);
    auto other = AuthManager::create();
    EXPECT_FALSE(other->makeSocketAvailable());
    EXPECT_EQ(logCount(VLLogConnect, "标记失败："), refused + c.refusedLines);
    EXPECT_EQ(logCount(VLLogCommon, c.state), state + 1);
    other->closeConnection();
  }
}

TEST_F(ProtocolEventChannel, ReportsBecomeNotifications) {
  // Report 274 is listed twice: without a tar path it posts nothing, with one it posts its
  // notification.
  message::RestoreWeChatStateReport withTar;
  withTar.set_tar_path("/sdcard/x.tar");
  const struct {
    int32_t id;
    std::string payload;
    const char* expected;  // nullptr: nothing is posted
  } cases[] = {
      {9, "", "CONNECT_AGREEMENT_REPORT"},
      {35, "", "BACKUP_INSTALL_APK_REPORT_NOTIFICATION"},
      {207, "", "BACKEUP_MODULE_INFO_REPORT_NOTIFICATION"},
      {211, "", "BACKEUP_CONTACT_MODULESTATE_NOTIFICATION"},
      {212, "", "BACKEUP_APP_MODULESTATE_NOTIFICATION"},
      {213, "", "BACKEUP_SYSTEM_MODULESTATE_NOTIFICATION"},
      {214, "", "BACKUP_ALL_STATE_NOTIFICATION"},
      {238, "", "BACKUP_CANCEL_NOTIFICATION"},
      {241, "", "BACKEUP_SERVICE_STATE_NOTIFICATION"},
      {243, "", "RESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION"},
      {256, "", "BACKUP_ERROR_MESSAGE_NOTIFICATION"},
      {264, "\xff", "BACKUP_SERVICEDEAD_NOTIFICATION"},
      {266, "", "BACKEUP_NEEDVERIFY_NOTIFICATION"},
      {267, "", "BACKEUP_VERIFY_RESULT_REPORT_NOTIFICATION"},
      {272, "", "BACKUP_ITEM_APPDATA_WECHAT_NOTIFICATION"},
      {274, "", nullptr},
      {274, withTar.SerializeAsString(), "RESTORE_ITEM_APPDATA_WECHAT_NOTIFICATION"},
      {208, "\xff", "BackupImageAndVedio_Notification"},
      {215, "", "BackupImageAndVedio_Notification"},
      {300, "", "BackupImageAndVedio_Notification"},
      {205, "", nullptr},
      {301, "", nullptr},
      {362, "", nullptr},
      {555, "", "DELETE_FILE_REPORT_NOTIFICATION"},
      {559, "", nullptr},
      {562, "", "SEARCH_FILE_FINISH_REPORT_NOTIFICATION"},
      {571, "", "COPY_FILE_PROGRESS_REPORT_NOTIFICATION"},
      {572, "", "COPY_FILE_FINISH_REPORT_NOTIFICATION"},
      {4, "", "PUBLIC_KEY_AUTH_REPORT_NOTIFICATION"},
      {9, std::string("\xff\xff", 2), "MESSAGE_PARES_ERROR_NOTIFICATION"},
      {203, std::string("\xff\xff", 2), "MESSAGE_PARES_ERROR_NOTIFICATION"},
  };
  for (const auto& c : cases) {
    take(0);
    ASSERT_TRUE(phone->pushReport(c.id, c.payload));
    // A marker report shows that everything before it was handled.
    ASSERT_TRUE(phone->pushReport(562, ""));
    // Reports are handled in order, so a notification posted against a nullptr entry would stand
    // before the marker's and make got one name too long. For report 562 itself, want holds the
    // same name twice.
    auto got = names(take(c.expected ? 2 : 1));
    std::vector<std::string> want;
    if (c.expected) want.push_back(c.expected);
    want.push_back("SEARCH_FILE_FINISH_REPORT_NOTIFICATION");
    EXPECT_EQ(got, want) << "report " << c.id;
  }
}

TEST_F(ProtocolEventChannel, MediaAndFileReports) {
  message::SingleMediaStateReport add;
  add.mutable_media_info()->set_id(812);
  add.mutable_thumbnail_info()->set_id(812);
  add.mutable_thumbnail_info()->set_thumbnail_path("/t/812.jpg");
  message::SingleMediaStateReport update;
  update.mutable_thumbnail_info()->set_id(42);
  update.mutable_thumbnail_info()->set_thumbnail_path("/t/42.jpg");
  // With neither a media item nor a thumbnail, the report still becomes an update, whose id reads
  // "-1".
  message::SingleMediaStateReport empty;
  message::MultiMediaStateReport multi;
  multi.set_media_type(message::VIDEO);
  for (int64_t id : {int64_t{5000000000}, int64_t{7}}) multi.add_media_info()->set_id(id);
  // Ids found in both lists become additions, while 99 has only a thumbnail and becomes an update.
  // The id 5000000000 does not fit in 32 bits, so it also shows that ids are not narrowed.
  for (int64_t id : {int64_t{5000000000}, int64_t{7}, int64_t{99}}) multi.add_thumbnail_info()->set_id(id);
  ASSERT_TRUE(phone->pushReport(354, add.SerializeAsString()));
  ASSERT_TRUE(phone->pushReport(354, update.SerializeAsString()));
  ASSERT_TRUE(phone->pushReport(354, empty.SerializeAsString()));
  ASSERT_TRUE(phone->pushReport(375, multi.SerializeAsString()));
  // Four reports give six notifications: one for each of the three single reports, and three for
  // the multi report with its ids 5000000000, 7 and 99.
  auto got = take(6);
  ASSERT_EQ(got.size(), 6u);
  auto media = [&](size_t i) { return got[i].object.shared<ProtoMediaInfo>(); };
  EXPECT_EQ(got[0].name, "SINGLE_MEDIA_ADD_REPROT_NOTIFICATION");
  EXPECT_EQ(media(0)->mId, "812");
  EXPECT_EQ(got[1].name, "SINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION");
  EXPECT_EQ(media(1)->mId, "42");
  EXPECT_EQ(*media(1)->thumbPath, "/t/42.jpg");
  EXPECT_EQ(got[2].name, "SINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION");
  EXPECT_EQ(media(2)->mId, "-1");
  EXPECT_EQ(got[3].name, "SINGLE_MEDIA_ADD_REPROT_NOTIFICATION");
  EXPECT_EQ(media(3)->mId, "5000000000");
  EXPECT_EQ(media(3)->mediaType, 2);
  EXPECT_EQ(got[4].name, "SINGLE_MEDIA_ADD_REPROT_NOTIFICATION");
  EXPECT_EQ(got[5].name, "SINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION");
  EXPECT_EQ(media(5)->mId, "99");

  message::FileSearchResultReport search;
  search.set_task_id(7);
  search.add_result()->set_path("/sdcard/a.txt");
  message::FileDirChangeReport change;
  change.set_change_type(message::FileChangeType(1));
  change.add_file_infos()->set_file_name("a");
  change.add_file_infos()->set_file_name("b");
  ASSERT_TRUE(phone->pushReport(561, search.SerializeAsString()));
  ASSERT_TRUE(phone->pushReport(583, change.SerializeAsString()));
  got = take(2);
  ASSERT_EQ(got.size(), 2u);
  auto s = got[0].object.shared<ProtoFileSearchResultReport>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->task_id, 7);
  ASSERT_EQ(s->result.size(), 1u);
  EXPECT_TRUE(s->result[0].isSearch);
  EXPECT_EQ(s->result[0].dirPath, "/sdcard");
  auto c = got[1].object.shared<ProtoFileDirChangeReport>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->filechangetype, 1);
  ASSERT_EQ(c->file_infos.size(), 2u);
  // The test set only the file names, so the entry's 550 does not come from a value given here.
  EXPECT_EQ(c->file_infos[1].message_type, 550);
}

TEST_F(ProtocolEventChannel, DisconnectReportEndsTheSession) {
  take(0);
  ASSERT_TRUE(phone->pushReport(12, ""));
  auto got = names(take(2));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "DEVICE_DISCONNECT_BY_USER_NOTIFICATION");
  EXPECT_EQ(got[1], "AUTH_CODE_VERIFY_FAILURE");
  // State 2 is awaited because it may come after the notifications. The fixture's state block
  // drops the channel when it arrives.
  EXPECT_TRUE(phone->waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(states.begin(), states.end(), 2) != states.end();
  }));
  EXPECT_EQ(ProtoBufImpl::getAuthDeviceSN(), nullptr);
  EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 0u);
}

}  // namespace
