// What the request API does when the phone's side goes away under a running session, against the
// simulated phone service: the phone app stopped (the session is closed once, reported as lost
// and then as stopped) and the bridge server killed (one restart of the bridge with a reconnect,
// the session left to it). An authentication in between makes a later loss count again.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/request/ProtoBufImpl.h"
#include "sim/service/PhoneService.h"
#include "support/AppSession.h"

using namespace svctest;
namespace service = sim::service;

namespace {

// The phone as the link checks it after a dropped socket: whether the bridge shell answers,
// whether the phone app runs (asked of the simulated phone), and the bridge restart it is asked for.
class LinkCheckedDevice : public TestDevice {
 public:
  LinkCheckedDevice(const std::string& serial, uint16_t port, sim::SimRoot& root)
      : TestDevice(serial, port), serial_(serial), root_(root) {}
  bool isAdbShellWork() override { return shellAnswers.load(); }
  bool checkApkServiceStart() override {
    auto p = root_.loadPhone(serial_);
    return p && p->serviceRunning;
  }
  bool bridgePortKilled() override { return false; }
  void restartBridgeAndReconnect() override { ++restarts; }

  std::atomic<bool> shellAnswers{true};
  std::atomic<int> restarts{0};

 private:
  std::string serial_;
  sim::SimRoot& root_;
};

class E2eLinkLoss : public AppSession {
 protected:
  void SetUp() override {
    AppSession::SetUp();
    checked = std::make_shared<LinkCheckedDevice>(phone.serial(), port, phone.root());
    device = checked;
  }
  // The phone closes the socket of the next request; that request's own end.
  ProtoError dropUnderARequest() {
    service::ServiceFaults f;
    f.dropNextRequest = true;
    service::setFaults(phone.serial(), f);
    auto done = std::make_shared<Await<ProtoError>>();
    ProtoBufImpl::sharedInstance().sendGPBRequest(
        std::make_shared<message::MemInfoRequest>(),
        [done](const std::shared_ptr<google::protobuf::Message>&, int32_t, const ProtoError& e) { done->set(e); });
    return done->wait().value_or(ProtoError{});
  }
  std::vector<int> statesSince(size_t from) {
    const auto s = states();
    return std::vector<int>(s.begin() + static_cast<long>(std::min(from, s.size())), s.end());
  }
  std::shared_ptr<LinkCheckedDevice> checked;
};

TEST_F(E2eLinkLoss, AStoppedPhoneAppClosesTheSessionOnceAndReportsLostThenStopped) {
  ASSERT_TRUE(startSession());
  const size_t from = states().size();
  // The app is gone and the bridge shell does not answer for it either.
  ASSERT_TRUE(phone.root().setServiceRunning(phone.serial(), false));
  checked->shellAnswers = false;
  EXPECT_EQ(dropUnderARequest().code, ProtoErrorCode::Disconnected);
  ASSERT_TRUE(waitUntil([&] { return statesSince(from).size() >= 2; }));
  EXPECT_FALSE(ProtoBufImpl::sharedInstance().authpass());
  // A request after it finds no session; by then the stop was handled and told once.
  auto after = std::make_shared<Await<ProtoError>>();
  ProtoBufImpl::sharedInstance().sendGPBRequest(
      std::make_shared<message::MemInfoRequest>(),
      [after](const std::shared_ptr<google::protobuf::Message>&, int32_t, const ProtoError& e) { after->set(e); });
  EXPECT_EQ(after->wait().value_or(ProtoError{}).code, ProtoErrorCode::NoSocket);
  EXPECT_EQ(statesSince(from), (std::vector<int>{PBConnectLost, PBConnectServiceStopped}));
  EXPECT_EQ(checked->restarts.load(), 0);
}

TEST_F(E2eLinkLoss, AKilledBridgeRestartsTheBridgeOnceAndLeavesTheSessionToTheReconnect) {
  ASSERT_TRUE(startSession());
  const size_t from = states().size();
  // The socket closes while the bridge shell still answers: the bridge connection was killed.
  EXPECT_EQ(dropUnderARequest().code, ProtoErrorCode::Disconnected);
  ASSERT_TRUE(waitUntil([&] { return checked->restarts.load() >= 1; }));
  // The request API does not close the session itself: the reconnect does.
  EXPECT_TRUE(statesSince(from).empty());
  EXPECT_TRUE(ProtoBufImpl::sharedInstance().authpass());
  // The session goes on meanwhile; the kill was acted on once.
  auto next = std::make_shared<Await<ProtoError>>();
  ProtoBufImpl::sharedInstance().sendGPBRequest(
      std::make_shared<message::MemInfoRequest>(),
      [next](const std::shared_ptr<google::protobuf::Message>&, int32_t, const ProtoError& e) { next->set(e); });
  EXPECT_FALSE(next->wait().value_or(ProtoError::make(ProtoErrorCode::Timeout, "none")));
  EXPECT_EQ(checked->restarts.load(), 1);

  // Once the reconnect has authenticated again, a later kill is acted on again.
  ASSERT_TRUE(startSession());
  EXPECT_EQ(dropUnderARequest().code, ProtoErrorCode::Disconnected);
  ASSERT_TRUE(waitUntil([&] { return checked->restarts.load() >= 2; }));
  EXPECT_EQ(checked->restarts.load(), 2);
}

}  // namespace
