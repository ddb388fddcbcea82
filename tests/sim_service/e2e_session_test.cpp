// The app's client against the simulated phone service, end to end: the session start with a
// right and a wrong verify code, AuthFailed in the middle of a session, the heartbeat, the
// phone's disconnect report, a socket that drops with a request outstanding, and the pool of
// five busy sockets with a sixth request.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/message.h>

#include <algorithm>
#include <fstream>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/stream/StreamManager.h"
#include "sim/VdbAuth.h"
#include "sim/service/PhoneService.h"
#include "support/AppSession.h"

using namespace svctest;
namespace service = sim::service;

namespace {

struct Answered {
  std::shared_ptr<google::protobuf::Message> answer;
  int32_t typeId = 0;
  ProtoError error;
};

// Sends a storage request on the twin path; its completion.
std::shared_ptr<Await<Answered>> askMemInfo() {
  auto done = std::make_shared<Await<Answered>>();
  ProtoBufImpl::sharedInstance().sendGPBRequest(
      std::make_shared<message::MemInfoRequest>(),
      [done](const std::shared_ptr<google::protobuf::Message>& a, int32_t t, const ProtoError& e) {
        done->set(Answered{a, t, e});
      });
  return done;
}

class E2eSession : public AppSession {};

TEST_F(E2eSession, WrongVerifyCodeIsRefusedThenTheRightOneStartsTheSession) {
  NoteLog notes;
  auto& impl = ProtoBufImpl::sharedInstance();
  wrongCode = true;
  impl.openFiveSocketWithDevice(device);
  ASSERT_TRUE(notes.waitFor(kAUTH_CODE_VERIFY_FAILURE));
  const auto failure = notes.named(kAUTH_CODE_VERIFY_FAILURE).front();
  EXPECT_EQ(failure.info("STATUS").toString(), std::optional<std::string>("0"));
  EXPECT_FALSE(impl.authpass());
  EXPECT_FALSE(service::sessionKeyed(phone.serial()));
  // A request finds no session.
  auto refused = askMemInfo()->wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error.code, ProtoErrorCode::NoSocket);

  // The user types the right code: verify code, handshake, keys on both ends.
  wrongCode = false;
  ASSERT_TRUE(startSession());
  EXPECT_TRUE(service::sessionKeyed(phone.serial()));
  // The authenticated socket is in the pool before anyone hears of the session.
  EXPECT_EQ(poolAtAuthed.load(), 1u);
  EXPECT_EQ(impl.poolSize(), 1u);
  auto answered = askMemInfo()->wait();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->error) << answered->error.text;
  EXPECT_EQ(answered->typeId, 198);
}

TEST_F(E2eSession, ShowAuthSocketPutsAFreshCodeOnThePhone) {
  NoteLog notes;
  // Marking a request socket puts a code up when none is shown; the request shows a new one.
  ProtoBufImpl::sharedInstance().openOneSocketForPullCorvaneApk(device);
  ASSERT_TRUE(notes.waitFor(kAUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION));
  const std::string shown = service::verifyCode(phone.serial());
  EXPECT_EQ(shown.size(), 8u);
  EXPECT_EQ(service::readVerifyCode(phone.context().statePath.parent_path()), shown);
  // The user types the code now on the screen.
  ASSERT_TRUE(startSession());
  EXPECT_EQ(service::verifyCode(phone.serial()), shown);
}

// AuthFailed in the middle of a session, on a request socket and on the event channel: the
// failure notice, the session closed on both ends, the outstanding request ended with an error.
TEST_F(E2eSession, AuthFailedMidSessionClosesTheSession) {
  enum class Where { RequestSocket, EventChannel };
  for (Where where : {Where::RequestSocket, Where::EventChannel}) {
    SCOPED_TRACE(where == Where::RequestSocket ? "request socket" : "event channel");
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(openEventChannel());
    NoteLog notes;
    std::shared_ptr<Await<Answered>> pending;
    if (where == Where::RequestSocket) {
      service::ServiceFaults f;
      f.authFailedNextRequest = true;
      service::setFaults(phone.serial(), f);
      pending = askMemInfo();
    } else {
      ASSERT_TRUE(service::sendReport(phone.serial(), 23, message::AuthFailed()));
    }
    ASSERT_TRUE(notes.waitFor(kAUTH_CODE_VERIFY_FAILURE));
    EXPECT_TRUE(notes.named(kAUTH_CODE_VERIFY_FAILURE).front().userInfo.empty());
    ASSERT_TRUE(waitUntil([&] { return !ProtoBufImpl::sharedInstance().authpass(); }));
    if (pending) {
      auto got = pending->wait();
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->error);
      EXPECT_FALSE(got->answer);
    }
    // The client's sockets are gone: the phone's pool sockets close and a request has no socket.
    EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 0u);
    auto after = askMemInfo()->wait();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->error.code, ProtoErrorCode::NoSocket);
    events->closeConnection();
    events.reset();
    heartbeatStarted = false;
  }
}

TEST_F(E2eSession, HeartbeatIsAnsweredUntilTheChannelCloses) {
  ASSERT_TRUE(startSession());
  ASSERT_TRUE(openEventChannel(std::chrono::milliseconds(50)));
  EXPECT_TRUE(heartbeatStarted.load());
  // Heartbeats keep going out and the phone answers each (the channel stays balanced).
  ASSERT_TRUE(waitUntil([&] { return service::heartbeats(phone.serial()) >= 5; }));
  EXPECT_TRUE(events->hearBeatRunning());
  EXPECT_TRUE(events->isConnected());

  events->closeConnection();
  EXPECT_FALSE(events->hearBeatRunning());
  // Once the phone has seen the channel close, no heartbeat can still be on its way.
  ASSERT_TRUE(waitUntil([&] { return !service::eventChannelReady(phone.serial()); }));
  const int settled = service::heartbeats(phone.serial());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(service::heartbeats(phone.serial()), settled);
  // Closing the channel alone does not end the session.
  EXPECT_TRUE(ProtoBufImpl::sharedInstance().authpass());
}

TEST_F(E2eSession, PhoneDisconnectReportEndsTheSession) {
  ASSERT_TRUE(startSession());
  ASSERT_TRUE(openEventChannel());
  // The lost session drops the channel while it still handles the report.
  dropChannelOnLost = true;
  NoteLog notes;
  ASSERT_TRUE(service::disconnectByUser(phone.serial()));
  ASSERT_TRUE(notes.waitFor(kAUTH_CODE_VERIFY_FAILURE));
  const auto names = notes.names();
  const auto byUser = std::find(names.begin(), names.end(), kDEVICE_DISCONNECT_BY_USER_NOTIFICATION);
  const auto failure = std::find(names.begin(), names.end(), kAUTH_CODE_VERIFY_FAILURE);
  ASSERT_NE(byUser, names.end());
  EXPECT_LT(byUser, failure);
  // The request API reports the lost session (the device model then drops the channel).
  EXPECT_TRUE(waitUntil([&] {
    const auto s = states();
    return std::find(s.begin(), s.end(), PBConnectLost) != s.end();
  }));
  EXPECT_FALSE(ProtoBufImpl::sharedInstance().authpass());
  {
    std::lock_guard lock(eventsMutex);
    EXPECT_FALSE(events);
  }
  auto after = askMemInfo()->wait();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error.code, ProtoErrorCode::NoSocket);
}

TEST_F(E2eSession, SocketDroppedWithARequestOutstandingFailsThatRequest) {
  ASSERT_TRUE(startSession());
  service::ServiceFaults f;
  f.dropNextRequest = true;
  service::setFaults(phone.serial(), f);
  auto dropped = askMemInfo()->wait();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->error.code, ProtoErrorCode::Disconnected) << dropped->error.text;
  EXPECT_FALSE(dropped->answer);
  // The dropped socket left the pool; the session goes on with a new socket.
  ASSERT_TRUE(waitUntil([&] { return ProtoBufImpl::sharedInstance().poolSize() == 0; }));
  auto next = askMemInfo()->wait();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->error) << next->error.text;
  EXPECT_EQ(next->typeId, 198);
}

TEST_F(E2eSession, FiveBusySocketsAndASixthRequest) {
  ASSERT_TRUE(startSession());
  auto& impl = ProtoBufImpl::sharedInstance();
  service::ServiceFaults f;
  f.holdAnswers = true;
  service::setFaults(phone.serial(), f);
  std::vector<std::shared_ptr<Await<Answered>>> asked;
  for (int i = 0; i < 6; ++i) asked.push_back(askMemInfo());
  // Five requests reach the phone on five sockets; the sixth waits for a free one.
  ASSERT_TRUE(waitUntil([&] { return service::heldAnswers(phone.serial()) == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(service::heldAnswers(phone.serial()), 5);
  EXPECT_EQ(impl.poolSize(), 5u);
  int done = 0;
  for (auto& a : asked) done += a->count();
  EXPECT_EQ(done, 0);

  service::setFaults(phone.serial(), {});
  for (size_t i = 0; i < asked.size(); ++i) {
    auto got = asked[i]->wait();
    ASSERT_TRUE(got) << i;
    EXPECT_FALSE(got->error) << i << ": " << got->error.text;
    EXPECT_EQ(got->typeId, 198) << i;
    EXPECT_EQ(asked[i]->count(), 1) << i;
  }
  EXPECT_EQ(impl.poolSize(), 5u);
}

// VDB mode: every service socket (request sockets, event channel, stream socket) first answers
// the phone's challenge with a command key of the bridge login.
class VdbDevice : public TestDevice {
 public:
  VdbDevice(std::string serial, uint16_t port, char flag, std::vector<uint8_t> key)
      : TestDevice(std::move(serial), port), flag_(flag), key_(std::move(key)) {}
  bool vdbOn() const override { return true; }
  std::string vdbCommandKey(const std::string& challenge) override {
    return sim::makeCommandKey(flag_, key_, challenge, counter_.fetch_add(1));
  }

 private:
  char flag_;
  std::vector<uint8_t> key_;
  std::atomic<long> counter_{1};
};

TEST_F(E2eSession, VdbModeSessionRequestEventsAndStream) {
  sim::BridgeServer vdbServer(phone.root(), sim::BridgeKind::Vdb);
  ASSERT_EQ(vdbServer.start(0), "");
  // The computer's bridge login of this phone.
  auto verifier = sim::verifierFor(phone.serial(), phone.root().vdbPublicKeyPath().string());
  const std::string challenge = verifier->challenge("2000");
  std::vector<uint8_t> token, sig;
  ASSERT_TRUE(sim::fromHex(challenge.substr(20, 40), token));
  ASSERT_TRUE(sim::signToken2000(phone.root().vdbPrivateKeyPath().string(), token, sig));
  const std::vector<uint8_t> nonce(20, 0x3C);
  ASSERT_FALSE(verifier->identify(std::string(sim::kVdbIdentPrefix) + sim::toHexUpper(nonce) + " " +
                                  sim::toHexUpper(sig))
                   .empty());
  std::vector<uint8_t> nt = nonce;
  nt.insert(nt.end(), token.begin(), token.end());
  const auto digest = sim::sha256(nt.data(), nt.size());
  const std::vector<uint8_t> key(digest.begin(), digest.end());

  // A forward through the VDB server.
  uint16_t vdbPort = 0;
  for (int attempt = 0; attempt < 10 && vdbPort == 0; ++attempt) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);
    const uint16_t local = ntohs(addr.sin_port);
    const int fd = sim::connectLoopback(vdbServer.port());
    ASSERT_GE(fd, 0);
    char status[4] = {};
    if (sim::sendAll(fd, sim::hostFrame("host-serial:" + phone.serial() + ":forward:tcp:" + std::to_string(local) +
                                        ";tcp:9687")) &&
        sim::recvExact(fd, status, 4) && std::string(status, 4) == "OKAY")
      vdbPort = local;
    ::close(fd);
  }
  ASSERT_NE(vdbPort, 0);
  device = std::make_shared<VdbDevice>(phone.serial(), vdbPort, verifier->flag(), key);

  ASSERT_TRUE(startSession());
  auto answered = askMemInfo()->wait();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->error) << answered->error.text;
  EXPECT_EQ(answered->typeId, 198);
  ASSERT_TRUE(openEventChannel());
  writePhoneFile("/sdcard/vdb.bin", patternBytes(65537, 11));
  const auto local = phone.root().path() / "pc" / "vdb.bin";
  EXPECT_EQ(StreamManager::create()->pullFileUseStreamFrom("/sdcard/vdb.bin", local.string(), nullptr),
            StreamManager::kSuccess);
  std::ifstream in(local, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            patternBytes(65537, 11));

  events->closeConnection();
  ProtoBufImpl::sharedInstance().closeConnection();
  vdbServer.stop();
}

}  // namespace
