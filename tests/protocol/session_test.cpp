// End-to-end session tests against the fake phone service: session start (verify code right
// and wrong, handshake, AuthFailed), request answers and errors, the pool of five sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "common/core_dump.h"
#include "platform/notification_center.h"
#include "protocol/DeviceAuth.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/request/ProtoBufManager.h"
#include "protocol/security/VerifyCode.h"
#include "support/FakePhone.h"
#include "support/TestKeys.h"
#include "support/Waiter.h"

namespace {

using MessagePtr = std::shared_ptr<google::protobuf::Message>;

// Runs the process-wide ProtoBufImpl and DeviceAuth singletons against a FakePhone on a local
// port, with a fresh phone for each test. A test first sets how the phone will answer, then opens
// a session or sends a request, and reads the outcome from request callbacks, posted
// notifications, the recorded state numbers and what the phone saw. Those results arrive
// asynchronously, so tests block on a Waiter or phone->waitFor before checking them. Because the
// singletons outlive a test, SetUp puts code, time-outs and state callback back to known values,
// and TearDown closes the session and detaches the callback.
class ProtocolSession : public ::testing::Test {
 protected:
  void SetUp() override {
    testkeys::install();
    phone = std::make_unique<FakePhone>(testkeys::fixed(), "12345678");
    setCode("12345678");
    // Set again for each test because the value stays in the singleton: one test leaves 1.5 behind
    // and another 40.
    ProtoBufImpl::sharedInstance().setRequestTimeouts(20, 20);
    // The callback captures this, so it must not outlast the fixture; TearDown replaces it with
    // nullptr.
    ProtoBufImpl::sharedInstance().setBeginHeartBeatSocket([this](int s) {
      std::lock_guard<std::mutex> lock(statesMutex);
      states.push_back(s);
    });
  }
  // The order matters: the session closes while the phone and the callback still exist, then the
  // callback is dropped, and the phone goes last so that nothing is still talking to it.
  void TearDown() override {
    ProtoBufImpl::sharedInstance().closeConnection();
    ProtoBufImpl::sharedInstance().setBeginHeartBeatSocket(nullptr);
    phone.reset();
  }
  // Changes only what the computer claims; the phone keeps expecting 12345678. The proof is tied
  // to the salt it was computed with, so both are made together and captured by value, and the
  // source returns the same pair on each call until setCode runs again.
  void setCode(const std::string& code) {
    const std::string constant = testkeys::fixed()->verifyCodeConstant;
    const std::string salt = verifycode::makeSalt(constant);
    const std::string proof = verifycode::computeProof(code, salt, constant);
    DeviceAuth::sharedInstance().setProofSource([=] { return VerifyCodeProofTexts{salt, proof, "tester model\n"}; });
  }
  // Looks through the whole history, not the latest state, so a 1 from an earlier session still
  // counts until states is cleared.
  bool hasState(int s) {
    std::lock_guard<std::mutex> lock(statesMutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  // State 1 alone is not enough: the wait also asks for a pool of exactly one socket, so tests
  // begin from a known pool size. The device is built from the port of this test's own phone.
  bool startSession() {
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
    return phone->waitFor([&] { return hasState(1) && ProtoBufImpl::sharedInstance().poolSize() == 1; });
  }
  std::unique_ptr<FakePhone> phone;
  std::mutex statesMutex;
  // The values used here are 1, recorded once a session is authorized, and 2, recorded after the
  // phone's AuthFailed has closed it.
  std::vector<int> states;
};

TEST_F(ProtocolSession, RightCodeAuthenticatesAndFramesVerify) {
  ASSERT_TRUE(startSession());
  EXPECT_TRUE(ProtoBufImpl::sharedInstance().authpass());
  EXPECT_EQ(phone->lastPcName(), "tester model\n");
  EXPECT_EQ(phone->verifyFailures(), 0);
  EXPECT_NE(ProtoBufImpl::getAuthDeviceSN(), nullptr);
  auto seen = phone->requestsSeen();
  // An assertion, not an expectation, because the next lines index the first three entries.
  ASSERT_GE(seen.size(), 3u);
  // The start sequence is the verify-code proof (71), then two handshake messages with the same id
  // (21), the second asking for the confirmation.
  EXPECT_EQ(seen[0], 71);
  EXPECT_EQ(seen[1], 21);
  EXPECT_EQ(seen[2], 21);
}

// The session keys lie in memory of their own that core dumps leave out.
TEST_F(ProtocolSession, TheSessionKeysAreLeftOutOfCoreDumps) {
  ASSERT_TRUE(startSession());
  const auto ctx = DeviceAuth::sharedInstance().protoAuth();
  // The keys must be in place first, otherwise the check would say nothing about memory that holds
  // real key bytes. Holding ctx also keeps that memory alive while its mapping is read.
  ASSERT_TRUE(ctx && ctx->keyed());
  EXPECT_TRUE(testcommon::leftOutOfCoreDumps(ctx->m_pc_key)) << testcommon::mappingFlags(ctx->m_pc_key);
  EXPECT_TRUE(testcommon::leftOutOfCoreDumps(ctx->m_aes_key)) << testcommon::mappingFlags(ctx->m_aes_key);
}

// Closing the session (the phone left, the user disconnected, the phone's app stopped) lets go
// of its security context, whose keys are wiped as it goes: nothing keeps it for the next one.
TEST_F(ProtocolSession, TheSessionKeysGoWhenTheSessionCloses) {
  ASSERT_TRUE(startSession());
  // A weak pointer watches the context without owning it; a shared one here would itself keep the
  // keys alive and the wait below could never succeed.
  std::weak_ptr<ProtoAuth> ctx = DeviceAuth::sharedInstance().protoAuth();
  ASSERT_FALSE(ctx.expired());
  ProtoBufImpl::sharedInstance().closeConnection();
  EXPECT_FALSE(ProtoBufImpl::sharedInstance().authpass());
  // Waits instead of checking once, as another thread may still hold a reference for a moment
  // after closeConnection returns.
  EXPECT_TRUE(phone->waitFor([&] { return ctx.expired(); })) << "the closed session's keys are still held";
}

TEST_F(ProtocolSession, WrongCodePostsFailureWithStatusZero) {
  setCode("00000000");
  Waiter<std::string> status;
  // Registered before the session opens, so the failure cannot be posted while nobody listens.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "AUTH_CODE_VERIFY_FAILURE", [&](const platform::Notification& n) {
        auto s = n.info("STATUS").toString();
        // The word none keeps a notification without STATUS apart from one that carries the
        // expected 0.
        status.set(s ? *s : "none");
      });
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
  auto got = status.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "0");
  EXPECT_EQ(ProtoBufImpl::getAuthDeviceSN(), nullptr);
  EXPECT_FALSE(ProtoBufImpl::sharedInstance().authpass());
  EXPECT_FALSE(hasState(1));
}

TEST_F(ProtocolSession, WrongConfirmationNeverAuthenticates) {
  // The refusal fails only the step that reads it: the session stays unauthorized, waiting
  // for its bound (set past any wait of the test here, so the machine's speed plays no part).
  const auto defaultWait = sessionAuthWait();
  // The default is put back right after the open call, so the test relies on the attempt taking
  // its bound during that call.
  setSessionAuthWait(std::chrono::duration_cast<std::chrono::milliseconds>(testcommon::kHangBound) * 2);
  phone->setConfirmText("REQ AUTHENTICEXABORT");
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
  setSessionAuthWait(defaultWait);
  // Counts handshake messages: the first carries no confirmation yet, the second is the one
  // answered with the refusal. A count of 2 therefore means the refusal path was reached, and a
  // third would mean the step was tried again.
  auto asked = [&] {
    auto seen = phone->requestsSeen();
    return std::count(seen.begin(), seen.end(), 21);
  };
  ASSERT_TRUE(phone->waitFor([&] { return asked() >= 2; })) << "the confirmation was never asked for";
  EXPECT_EQ(asked(), 2);
  EXPECT_FALSE(ProtoBufImpl::sharedInstance().authpass());
  EXPECT_FALSE(hasState(1));
}

TEST_F(ProtocolSession, AnAttemptEndsUnauthorizedWhenItsBoundRunsOut) {
  // A bound that has run out before any answer could come: the attempt closes its socket
  // without ever authorizing the session, whatever the phone answers later.
  const auto defaultWait = sessionAuthWait();
  setSessionAuthWait(std::chrono::milliseconds(0));
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
  setSessionAuthWait(defaultWait);
  // The ended connection, seen from the phone's side, marks the end of the attempt; the pool is
  // checked only after it.
  ASSERT_TRUE(phone->waitFor([&] { return phone->endedConnections() >= 1; }));
  EXPECT_FALSE(ProtoBufImpl::sharedInstance().authpass());
  EXPECT_FALSE(hasState(1));
  EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 0u);
}

TEST_F(ProtocolSession, AuthFailedClosesTheSession) {
  phone->setAuthFailedAfterHandshake(true);
  Waiter<bool> failure;
  // Here the notification must come without an object, so the callback passes on whether it is
  // empty and the test expects true.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "AUTH_CODE_VERIFY_FAILURE", [&](const platform::Notification& n) { failure.set(n.object.empty()); });
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
  auto got = failure.wait();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // State 2 is awaited before the context and pool are checked, since the notification alone does
  // not show that closing has finished.
  EXPECT_TRUE(phone->waitFor([&] { return hasState(2); }));
  EXPECT_EQ(ProtoBufImpl::getAuthDeviceSN(), nullptr);
  EXPECT_EQ(DeviceAuth::sharedInstance().protoAuth(), nullptr);
  EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 0u);
}

TEST_F(ProtocolSession, AuthFailedMidSessionEndsTheRequestAndTheSession) {
  phone->setHandler([](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    // Request 257 would normally get 258; message 23 in its place is the AuthFailed that must end
    // both the request and the session.
    if (id == 257) return {{23, "", false}};
    return {};
  });
  ASSERT_TRUE(startSession());
  Waiter<bool> failure;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "AUTH_CODE_VERIFY_FAILURE", [&](const platform::Notification& n) { failure.set(n.object.empty()); });
  Waiter<ProtoErrorCode> code;
  ProtoBufImpl::sharedInstance().sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                                                [&](const MessagePtr&, int32_t, const ProtoError& e) { code.set(e.code); });
  // If the callback never runs, value_or yields None, which differs from SessionClosed and so
  // fails the check.
  EXPECT_EQ(code.wait().value_or(ProtoErrorCode::None), ProtoErrorCode::SessionClosed);
  EXPECT_TRUE(failure.wait().value_or(false));
  EXPECT_TRUE(phone->waitFor([&] { return hasState(2); }));
  EXPECT_EQ(ProtoBufImpl::getAuthDeviceSN(), nullptr);
  EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 0u);
}

TEST_F(ProtocolSession, ShowAuthSocketAsksForTheVerifyCodeView) {
  phone->setHandler([](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    if (id == 73) return {{74, "", false}};
    return {};
  });
  // The answer is handled on the show-auth sockets' own queue, not behind the requests.
  Waiter<bool> pulled;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "AUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION", [&](const platform::Notification&) {
        // Evaluated inside the observer, because isCurrent describes the thread that is running
        // the callback, not the test's thread.
        pulled.set(ProtoBufManager::showAuthQueue()->isCurrent() && !ProtoBufManager::requestQueue()->isCurrent());
      });
  ProtoBufImpl::sharedInstance().openOneSocketForPullCorvaneApk(std::make_shared<TestDevice>(phone->port()));
  EXPECT_TRUE(pulled.wait().value_or(false));
  EXPECT_EQ(phone->verifyFailures(), 0);
  // The show-auth socket lives 0.5 s after its request; its worker finishes before the test ends.
  EXPECT_TRUE(phone->waitFor([&] { return phone->endedConnections() == phone->connections(); }));
}

// No session is started, so the pool is empty. The error must be NoSocket and not Timeout, which
// shows that the request was refused for want of a socket.
TEST_F(ProtocolSession, RequestBeforeSessionFailsAtOnce) {
  Waiter<ProtoErrorCode> err;
  ProtoBufImpl::sharedInstance().sendGPBRequest(std::make_shared<message::MemInfoRequest>(),
                                                [&](const MessagePtr&, int32_t, const ProtoError& e) { err.set(e.code); });
  auto got = err.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ProtoErrorCode::NoSocket);
}

TEST_F(ProtocolSession, AnswerErrorsAndDroppedSocket) {
  // Atomic because the test changes it while the phone's handler reads it.
  std::atomic<int> mode{0};
  phone->setHandler([&](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    if (id == 257) {
      switch (mode.load()) {
        case 0: {
          message::CheckBackupServiceIsRunningResponse r;
          r.set_result(true);
          return {{258, r.SerializeAsString()}};
        }
        case 1: return {{239, ""}};                  // wrong class: the service answered, so running
        // Both bytes have the continuation bit set, so the first protobuf tag never ends and
        // parsing fails although the id is the right one.
        case 2: return {{258, std::string("\xff\xff", 2)}};  // undecodable
        case 3: return {{0, "", true, true}};        // drop the socket
        default: return {};                          // never answer
      }
    }
    return {};
  });
  ASSERT_TRUE(startSession());
  // Runs in one session, so each mode also shows that the request path still works after the
  // previous failure; mode 4, for example, follows a dropped socket.
  for (int m : {0, 1, 2, 3, 4}) {
    // Only the phone that never answers waits for the (shortened) time-out.
    ProtoBufImpl::sharedInstance().setRequestTimeouts(m == 4 ? 1.5 : 20, m == 4 ? 1.5 : 20);
    mode = m;
    Waiter<bool> running;
    ProtoBufImpl::sharedInstance().checkBackupServiceIsRunningRequest([&](bool r) { running.set(r); });
    auto got = running.wait();
    ASSERT_TRUE(got) << "mode " << m << " never completed";
    // The callback gets only a bool, so modes 2, 3 and 4 all read as not running. The requests
    // sent directly below tell a dropped socket from a time-out by their error codes.
    EXPECT_EQ(*got, m == 0 || m == 1) << "mode " << m;
  }
  // A socket dropped with a request outstanding reports the error to its caller.
  ProtoBufImpl::sharedInstance().setRequestTimeouts(20, 20);
  mode = 3;
  Waiter<ProtoErrorCode> code;
  ProtoBufImpl::sharedInstance().sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                                                [&](const MessagePtr&, int32_t, const ProtoError& e) { code.set(e.code); });
  auto got = code.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ProtoErrorCode::Disconnected);
  // A time-out ends the request too.
  ProtoBufImpl::sharedInstance().setRequestTimeouts(1.5, 1.5);
  mode = 4;
  Waiter<ProtoErrorCode> late;
  ProtoBufImpl::sharedInstance().sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                                                [&](const MessagePtr&, int32_t, const ProtoError& e) { late.set(e.code); });
  got = late.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ProtoErrorCode::Timeout);
}

// Holds five requests inside the phone's handler, so the pool has to grow from one socket to five
// and the sixth request has to wait for one of them to come free.
TEST_F(ProtocolSession, FiveBusySocketsAndASixthRequest) {
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  phone->setHandler([&](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    if (id != 257) return {};
    std::unique_lock<std::mutex> lock(m);
    ++held;
    cv.notify_all();
    // Waiting gives up the mutex, so the other handlers can enter and raise held. Once release is
    // true the sixth request passes straight through.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    message::CheckBackupServiceIsRunningResponse r;
    r.set_result(true);
    return {{258, r.SerializeAsString()}};
  });
  ASSERT_TRUE(startSession());
  // Longer than the 30 seconds a handler may hold its answer, so a held request does not time out
  // first.
  ProtoBufImpl::sharedInstance().setRequestTimeouts(40, 40);
  Waiter<int> done[6];
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop moves on before the callbacks run; the rest
    // is by reference and stays valid since the test waits for all six.
    ProtoBufImpl::sharedInstance().checkBackupServiceIsRunningRequest([&, i](bool r) {
      finished++;
      done[i].set(r ? 1 : 0);
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    // Exactly five: a sixth request reaching the handler would raise held to 6 and fail the check
    // below.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return held == 5; });
    EXPECT_EQ(held, 5);
  }
  // A sixth socket, opened now or once the five are released, would reach the phone.
  const int connectionsWithFive = phone->connections();
  EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 5u);
  EXPECT_EQ(finished.load(), 0);
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the mutex, so a handler cannot miss the wake-up between testing release and going
    // to sleep.
    release = true;
  }
  cv.notify_all();
  for (auto& d : done) {
    auto r = d.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
  }
  EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 5u);
  EXPECT_EQ(phone->connections(), connectionsWithFive) << "a sixth socket was opened";
}

TEST_F(ProtocolSession, SessionStartClosesTheOldPool) {
  phone->setHandler([&](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
    if (id == 257) return {};  // never answers
    return {};
  });
  ASSERT_TRUE(startSession());
  Waiter<ProtoErrorCode> code;
  ProtoBufImpl::sharedInstance().sendGPBRequest(std::make_shared<message::CheckBackupServiceIsRunningRequest>(),
                                                [&](const MessagePtr&, int32_t, const ProtoError& e) { code.set(e.code); });
  // The request must have reached the phone before the second start, so that it is truly
  // outstanding when the old pool closes.
  ASSERT_TRUE(phone->waitFor([&] {
    auto s = phone->requestsSeen();
    return std::count(s.begin(), s.end(), 257) == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(statesMutex);
    // Without this, the 1 left by the first session would satisfy startSession before the new
    // session is authorized.
    states.clear();
  }
  ASSERT_TRUE(startSession());
  auto got = code.wait();
  ASSERT_TRUE(got);
  // Replacing the session must report SessionClosed, not the Disconnected of a dropped socket or a
  // Timeout.
  EXPECT_EQ(*got, ProtoErrorCode::SessionClosed);
}

}  // namespace
