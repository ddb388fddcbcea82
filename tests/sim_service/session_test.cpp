// The simulated phone service alone: marks, session start, handshake, frame checks, the event
// channel and its reports.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/security/SecAuth.h"
#include "sim/VdbAuth.h"
#include "sim/service/PhoneService.h"
#include "support/ServiceTestClient.h"

using namespace svctest;
namespace service = sim::service;

namespace {

// GoogleTest builds a new fixture object for each test, so a test starts with its own phone and
// its own computer. The message helpers of `pc` number and key frames for one session, which is
// why a test that needs a second session declares another Computer.
class PhoneServiceSession : public ::testing::Test {
 protected:
  PhoneFixture phone;
  Computer pc;
};

TEST_F(PhoneServiceSession, MarksAreAnsweredWithExactlyTheOkText) {
  // A separate link per mark keeps the answer to one mark from being read as the answer to the
  // next.
  for (const char* mark : {"AT^SETPROTO\r\n", "AT^SETSTREAM\r\n", "AT^SETAPKPUSH\r\n"}) {
    Link link(phone.context());
    ASSERT_TRUE(link.write(std::string(mark)));
    auto answer = link.readChunk();
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "\r\nOK\r\n") << mark;
    // Nothing follows the answer until the computer writes.
    EXPECT_TRUE(link.readChunk(200).empty()) << mark;
  }
  // An unknown mark gets no error text to check here; the closed socket is the refusal.
  Link bad(phone.context());
  ASSERT_TRUE(bad.write(std::string("AT^SETOTHER\r\n")));
  EXPECT_TRUE(bad.waitClosed());
}

TEST_F(PhoneServiceSession, RightCodeStartsTheSessionAndTheHandshakeKeysIt) {
  Link link(phone.context());
  ASSERT_TRUE(pc.startSession(link, phone));
  // The keyed state is looked up by serial, so this asks the phone's side and does not rely on
  // what `pc` believes.
  EXPECT_TRUE(service::sessionKeyed(phone.serial()));
  // The code is also kept in the folder that holds the state file, and that copy must agree with
  // the one in memory.
  EXPECT_EQ(service::readVerifyCode(phone.context().statePath.parent_path()), service::verifyCode(phone.serial()));

  // The computer's counter restarts at 1 under the session keys; the phone answers encrypted.
  message::MemInfoRequest req;
  ASSERT_TRUE(pc.send(link, 197, req));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 198);
  EXPECT_TRUE(answer->encrypted());
}

TEST_F(PhoneServiceSession, WrongCodeIsRefusedAndALaterRightCodeStillWorks) {
  Link link(phone.context());
  ASSERT_TRUE(link.mark("AT^SETPROTO\r\n"));
  const std::string code = service::verifyCode(phone.serial());
  ASSERT_EQ(code.size(), 8u);
  // Picks a code that is sure to differ from the real one: 12345678 gives 00000000, while a real
  // 00000000 gives 11111111.
  const std::string wrong = code == "00000000" ? "11111111" : "00000000";
  auto first = pc.connectAuth(link, wrong, phone.keys().verifyCodeConstant);
  // The outer check says that an answer came at all, the dereferenced value says whether the code
  // was accepted. A lost answer therefore can't pass as a refusal.
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(service::sessionKeyed(phone.serial()));

  // A handshake step without an accepted code gets AuthFailed.
  message::GetAuthRequest step;
  step.set_data("REQ AUTHENTICREQUSET");
  ASSERT_TRUE(pc.send(link, 21, step));
  auto failed = pc.read(link);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->msgID, 23);

  // A new session start on a new socket with the shown code.
  Computer pc2;
  Link again(phone.context());
  ASSERT_TRUE(pc2.startSession(again, phone));
  EXPECT_TRUE(service::sessionKeyed(phone.serial()));
}

TEST_F(PhoneServiceSession, ShowAuthShowsAFreshCode) {
  Link link(phone.context());
  ASSERT_TRUE(link.mark("AT^SETPROTO\r\n"));
  message::ShowAuthRequest req;
  // This goes out right after the mark, with no code proved and no handshake done, and must still
  // be answered.
  ASSERT_TRUE(pc.send(link, 73, req));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 74);
  // Read after the answer has arrived, so that the phone has finished handling the request before
  // the code is compared with its stored copy.
  const std::string after = service::verifyCode(phone.serial());
  EXPECT_EQ(after.size(), 8u);
  // The code is text, not a number: leading zeros count towards the eight digits.
  EXPECT_EQ(after.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(service::readVerifyCode(phone.context().statePath.parent_path()), after);
}

TEST_F(PhoneServiceSession, RefusedHandshakeLeavesTheSessionUnkeyed) {
  service::ServiceFaults f;
  f.refuseHandshake = true;
  // The fault has to be in place before startSession, because the handshake runs inside that call.
  service::setFaults(phone.serial(), f);
  Link link(phone.context());
  EXPECT_FALSE(pc.startSession(link, phone));
  EXPECT_FALSE(service::sessionKeyed(phone.serial()));
}

TEST_F(PhoneServiceSession, RequestsOutsideASessionGetAuthFailed) {
  Link link(phone.context());
  ASSERT_TRUE(link.mark("AT^SETPROTO\r\n"));
  message::MemInfoRequest req;
  ProBufMsg m = pc.build(197, req);
  ASSERT_TRUE(pc.sendRaw(link, frame::encodeComputerFrame(m)));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 23);
}

TEST_F(PhoneServiceSession, FrameWithABadCheckValueGetsAuthFailedAndTheSocketCloses) {
  Link link(phone.context());
  ASSERT_TRUE(pc.startSession(link, phone));
  message::MemInfoRequest req;
  ProBufMsg m = pc.build(197, req);
  // Changes the check value after build has computed it and before the frame is encoded, so the
  // rest of the message stays right. The new character differs in every case: A becomes B, and 7
  // becomes A.
  m.checkKey[0] = m.checkKey[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(pc.sendRaw(link, frame::encodeComputerFrame(m)));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 23);
  EXPECT_TRUE(link.waitClosed());
}

TEST_F(PhoneServiceSession, ReplayedFrameIsRefused) {
  Link link(phone.context());
  ASSERT_TRUE(pc.startSession(link, phone));
  message::MemInfoRequest req;
  // The frame is encoded once and sent twice. Building it again would take a new counter value,
  // and the second frame would no longer be a replay.
  const auto bytes = frame::encodeComputerFrame(pc.build(197, req));
  ASSERT_TRUE(pc.sendRaw(link, bytes));
  auto first = pc.read(link);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->msgID, 198);
  ASSERT_TRUE(pc.sendRaw(link, bytes));
  auto second = pc.read(link);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->msgID, 23);
}

TEST_F(PhoneServiceSession, LaterRequestSocketsJoinTheSessionWithoutProof) {
  Link first(phone.context());
  ASSERT_TRUE(pc.startSession(first, phone));
  Link second(phone.context());
  ASSERT_TRUE(second.mark("AT^SETPROTO\r\n"));
  // Frames of both sockets come from one counter and may arrive out of order.
  message::MemInfoRequest mem;
  const auto a = frame::encodeComputerFrame(pc.build(197, mem));
  const auto b = frame::encodeComputerFrame(pc.build(197, mem));
  // The later-built frame goes first, and its answer is read before the earlier one is sent, so
  // the phone surely handles b before a. A service that accepted only rising counters would fail
  // here, although reuse of a value must still be refused.
  ASSERT_TRUE(pc.sendRaw(second, b));
  auto rb = pc.read(second);
  ASSERT_TRUE(pc.sendRaw(first, a));
  auto ra = pc.read(first);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->msgID, 198);
  EXPECT_EQ(rb->msgID, 198);
}

TEST_F(PhoneServiceSession, NewSessionClosesTheSocketsOfTheOldOne) {
  Link first(phone.context());
  ASSERT_TRUE(pc.startSession(first, phone));
  Computer pc2;
  Link second(phone.context());
  ASSERT_TRUE(pc2.startSession(second, phone));
  EXPECT_TRUE(first.waitClosed());
  // Checked after the old socket has closed: that clean-up must not wipe the keys of the new
  // session.
  EXPECT_TRUE(service::sessionKeyed(phone.serial()));
}

TEST_F(PhoneServiceSession, InjectedFaultsDropOrFailTheNextRequest) {
  Link link(phone.context());
  ASSERT_TRUE(pc.startSession(link, phone));
  service::ServiceFaults f;
  f.authFailedNextRequest = true;
  // Set after startSession, so that the fault hits the memory request and not a message of the
  // session start.
  service::setFaults(phone.serial(), f);
  message::MemInfoRequest req;
  ASSERT_TRUE(pc.send(link, 197, req));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 23);

  // Clears the first fault, leaving the drop as the single one requested.
  f = {};
  f.dropNextRequest = true;
  service::setFaults(phone.serial(), f);
  ASSERT_TRUE(pc.send(link, 197, req));
  EXPECT_TRUE(link.waitClosed());
}

TEST_F(PhoneServiceSession, EventChannelAnswersHeartbeatsAndCarriesReports) {
  Link link(phone.context());
  ASSERT_TRUE(pc.startSession(link, phone));
  Link events(phone.context());
  ASSERT_TRUE(events.mark("AT^SETAPKPUSH\r\n"));
  // No report goes out before the first heartbeat.
  message::DeleteFileReport early;
  // The refused report must not be kept for later either: the loop below expects 203 as the first
  // message on this socket.
  EXPECT_FALSE(service::sendReport(phone.serial(), 555, early));

  message::HeartBeatRequest hb;
  // The second round shows that the channel goes on answering after the heartbeat that opened it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pc.send(events, 202, hb));
    auto answer = pc.read(events);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msgID, 203);
    EXPECT_TRUE(answer->encrypted());
  }
  EXPECT_TRUE(service::eventChannelReady(phone.serial()));

  message::FileSearchFinishReport report;
  report.set_task_id(7);
  // The phone sends this unasked, so the test reads it from the event socket without writing a
  // request first.
  ASSERT_TRUE(service::sendReport(phone.serial(), 562, report));
  auto got = pc.read(events);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msgID, 562);
  message::FileSearchFinishReport parsed;
  ASSERT_TRUE(parseAs(*got, parsed));
  EXPECT_EQ(parsed.task_id(), 7);

  ASSERT_TRUE(service::disconnectByUser(phone.serial()));
  auto bye = pc.read(events);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->msgID, 12);
}

TEST_F(PhoneServiceSession, VdbSocketChallengeChecksTheCommandKey) {
  // Works on a copy of the context, so the mode and the verifier set here don't change the
  // fixture's own.
  sim::PhoneContext vdb = phone.context();
  vdb.vdbMode = true;
  vdb.verifier = std::make_shared<sim::CommandKeyVerifier>(phone.root().vdbPublicKeyPath().string());
  // The computer's bridge login of this phone.
  const std::string challenge = vdb.verifier->challenge("2000");
  std::vector<uint8_t> token, sig;
  // The token is the 40 hex digits that start at position 20 of the challenge, which gives 20
  // bytes.
  ASSERT_TRUE(sim::fromHex(challenge.substr(20, 40), token));
  ASSERT_TRUE(sim::signToken2000(phone.root().vdbPrivateKeyPath().string(), token, sig));
  const std::vector<uint8_t> nonce(20, 0x5A);
  ASSERT_FALSE(vdb.verifier->identify(std::string(sim::kVdbIdentPrefix) + sim::toHexUpper(nonce) + " " +
                                      sim::toHexUpper(sig))
                   .empty());
  // The key is the hash of 40 bytes, the 20 of the nonce followed by the 20 of the token. Swapping
  // the two parts would give another key and the first case would be refused.
  std::vector<uint8_t> nt = nonce;
  nt.insert(nt.end(), token.begin(), token.end());
  const auto key = sim::sha256(nt.data(), nt.size());
  const char flag = vdb.verifier->flag();

  struct Case {
    long counter;
    bool corrupt;
    bool accepted;
  };
  // The order matters, as the links share one verifier. The first case uses up counter 1, so the
  // second fails for reuse alone; the third takes the unused counter 2, which leaves the altered
  // key as its one reason for refusal.
  for (const Case& c : {Case{1, false, true}, Case{1, false, false} /* counter reused */, Case{2, true, false}}) {
    Link link(vdb);
    // On this kind of socket the phone writes first, and the computer must echo that text in front
    // of its key.
    auto text = link.readChunk();
    ASSERT_GE(text.size(), 8u);
    const std::string challengeText(text.begin(), text.end());
    std::string commandKey = sim::makeCommandKey(flag, key, challengeText, c.counter);
    if (c.corrupt) commandKey[5] = commandKey[5] == '0' ? '1' : '0';
    ASSERT_TRUE(link.write(challengeText + commandKey));
    auto reply = link.readChunk();
    const std::string r(reply.begin(), reply.end());
    if (c.accepted) {
      EXPECT_NE(r.find("forword ok"), std::string::npos);
      // Once the key is accepted, the same socket takes an ordinary mark.
      EXPECT_TRUE(link.mark("AT^SETPROTO\r\n"));
    } else {
      EXPECT_NE(r.find("VDB AUTHENTICEXABORT"), std::string::npos) << c.counter;
      EXPECT_TRUE(link.waitClosed());
    }
  }

  // A computer without a login answers with the challenge alone (its key text is empty), and a
  // confused one with other text: both are refused, without waiting out the set-up time-out.
  service::setVdbKeyWait(std::chrono::milliseconds(50));
  for (bool echoed : {true, false}) {
    Link link(vdb);
    auto text = link.readChunk();
    ASSERT_GE(text.size(), 8u);
    const std::string challengeText(text.begin(), text.end());
    ASSERT_TRUE(link.write(echoed ? challengeText : std::string("X") + challengeText));
    auto reply = link.readChunk();
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "VDB AUTHENTICEXABORT") << (echoed ? "keyless" : "other text");
    EXPECT_TRUE(link.waitClosed());
  }
  // The wait takes no serial and so isn't tied to this phone; it is set back for the tests that
  // follow in the same process.
  service::setVdbKeyWait(std::chrono::milliseconds(500));
}

TEST_F(PhoneServiceSession, EventChannelOutsideASessionIsClosed) {
  Link events(phone.context());
  // The mark step itself succeeds without a session; the refusal shows in the socket closing
  // afterwards.
  ASSERT_TRUE(events.mark("AT^SETAPKPUSH\r\n"));
  EXPECT_TRUE(events.waitClosed());
}

}  // namespace
