// Service-socket set-up against the fake phone service (VDB socket handshake, AT mark), and
// what the log may show of a message.

#include <gtest/gtest.h>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "common/log_count.h"
#include "protocol/DeviceAuth.h"
#include "protocol/MessageRegistry.h"
#include "protocol/net/ServiceSocket.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/VerifyCode.h"
#include "support/FakePhone.h"
#include "support/TestKeys.h"

namespace {

// Runs the socket pool behind ProtoBufImpl against a fake phone and checks which set-ups are
// accepted, what they write to the log, and how messages are described there. A fixture test sets
// the fake phone's answers first, then passes a TestDevice with its port to
// openFiveSocketWithDevice, and waits for the pool or the log to change before it asserts. The
// pool, DeviceAuth and the log are shared by the whole process, so log lines are mostly compared
// with a count taken beforehand, and TearDown closes the connection.
class ProtocolSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    testkeys::install();
    phone = std::make_unique<FakePhone>(testkeys::fixed(), "12345678");
    const std::string constant = testkeys::fixed()->verifyCodeConstant;
    const std::string salt = verifycode::makeSalt(constant);
    // The proof must use the same code and constant as the FakePhone above, and the same salt that
    // is sent with it.
    const std::string proof = verifycode::computeProof("12345678", salt, constant);
    // Captured by copy, since the source is called after SetUp's locals are gone.
    DeviceAuth::sharedInstance().setProofSource([=] { return VerifyCodeProofTexts{salt, proof, "pc"}; });
  }
  void TearDown() override {
    // The singleton outlives the test, so its sockets are closed before the phone they lead to is
    // destroyed.
    ProtoBufImpl::sharedInstance().closeConnection();
    phone.reset();
  }
  std::unique_ptr<FakePhone> phone;
};

TEST(ProtocolMarkAnswer, OnlyTheExactSixBytesAccept) {
  auto v = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(servicesocket::checkSockMarkOk(v("\r\nOK\r\n")));
  // The right six bytes followed by a seventh: a prefix comparison would wrongly accept this. The
  // next case is one byte short.
  EXPECT_FALSE(servicesocket::checkSockMarkOk(v("\r\nOK\r\nX")));
  EXPECT_FALSE(servicesocket::checkSockMarkOk(v("\r\nOK\r")));
  EXPECT_FALSE(servicesocket::checkSockMarkOk(v("\r\nERROR\r\n")));
  EXPECT_FALSE(servicesocket::checkSockMarkOk(v("")));
}

TEST_F(ProtocolSockets, VdbSocketHandshakeAcceptsTheRightKey) {
  phone->setVdbChallenge(std::string("CHALLENGE-1234"), "");
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port(), true));
  EXPECT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; }));
  EXPECT_TRUE(ProtoBufImpl::sharedInstance().authpass());
}

TEST_F(ProtocolSockets, RefusedVdbHandshakeOrMarkFailsTheSocket) {
  // Round 0 has the VDB handshake refused; round 1 skips it and spoils the mark answer instead.
  for (int c = 0; c < 2; ++c) {
    if (c == 0) phone->setVdbChallenge(std::string("CHALLENGE"), "", true);
    else {
      // The same phone serves both rounds, so the challenge set in round 0 has to be switched off.
      phone->setVdbChallenge(std::nullopt, "");
      phone->setMarkReply("\r\nOK\r\nEXTRA");
    }
    const int before = phone->connections();
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port(), c == 0));
    ASSERT_TRUE(phone->waitFor([&] { return phone->connections() > before; }));
    // The pool is also empty before set-up ends, so an immediate check would prove nothing. The
    // pause gives a wrongly accepted socket time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ProtoBufImpl::sharedInstance().authpass()) << c;
    EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 0u) << c;
    EXPECT_TRUE(phone->requestsSeen().empty()) << c;
  }
}

using testcommon::logCount;

// What the phone sends while a request socket is set up is written down under its tag: the
// VDB challenge and verdict (100), the mark answer (1000). The command key we answer with is not.
TEST_F(ProtocolSockets, SetUpReadsAreWrittenDownWithoutTheKey) {
  phone->setVdbChallenge(std::string("CHALLENGE-77"), "");
  struct Line {
    const char* text;
    size_t before;
  };
  // The doubled backslashes are deliberate: the log shows the mark answer's line breaks as visible
  // escapes, not as control characters.
  Line lines[] = {{"标签:100--------认证:CHALLENGE-77", 0},
                  {"标签:100--------认证:forword ok", 0},
                  {"标签:1000--------认证:\\r\\nOK\\r\\n", 0}};
  for (Line& l : lines) l.before = logCount(VLLogCommon, l.text);
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port(), true));
  ASSERT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; }));
  for (const Line& l : lines) EXPECT_EQ(logCount(VLLogCommon, l.text), l.before + 1) << l.text;
  // Here the count must be zero, not merely unchanged, in each category from VLLogCommon to
  // VLLogUI. The loop relies on those values being consecutive.
  for (int category = VLLogCommon; category <= VLLogUI; ++category)
    EXPECT_EQ(logCount(category, "KEY(CHALLENGE-77)"), 0u) << category;
}

// The mark's request and a whole answer are written down, accepted or not; an answer too
// short to be one is refused without a word. The verify-code verdict's bytes are written too.
TEST_F(ProtocolSockets, MarkAnswersAndTheVerdictAreWrittenDown) {
  const size_t sent = logCount(VLLogCommon, "标记PB专用send:AT^SETPROTO");
  const size_t ok = logCount(VLLogConnect, "PB 标记成功：");
  const size_t refused = logCount(VLLogConnect, "PB 标记失败：");
  const size_t verdict = logCount(VLLogCommon, "probufMsg->pdata:");
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
  ASSERT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; }));
  EXPECT_EQ(logCount(VLLogCommon, "标记PB专用send:AT^SETPROTO"), sent + 1);
  EXPECT_EQ(logCount(VLLogConnect, "PB 标记成功："), ok + 1);
  EXPECT_EQ(logCount(VLLogCommon, "probufMsg->pdata:"), verdict + 1);
  // Empties the pool, so that the size checks below speak only of the refused sockets.
  ProtoBufImpl::sharedInstance().closeConnection();

  // A socket the phone closes before it answers leaves the mark waiting: state 0.
  struct Case {
    const char* reply;
    size_t refusedLines;
    const char* state;
  };
  // Eleven bytes count as a whole answer and log one refusal; four bytes are below the six of a
  // valid mark, so they end in state 2 with no refusal line.
  for (Case c : {Case{"\r\nOK\r\nEXTRA", 1, "mark state :2"}, Case{"\r\nOK", 0, "mark state :2"},
                 Case{"", 0, "mark state :0"}}) {
    phone->setMarkReply(c.reply);
    const size_t before = logCount(VLLogConnect, "PB 标记失败：");
    const size_t marks = logCount(VLLogCommon, c.state);
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
    // A failed set-up never changes the pool, so the state line is the signal to wait for. Two
    // cases share state 2, hence the comparison with a fresh count.
    ASSERT_TRUE(phone->waitFor([&] { return logCount(VLLogCommon, c.state) > marks; })) << c.reply;
    EXPECT_EQ(logCount(VLLogConnect, "PB 标记失败："), before + c.refusedLines) << c.reply;
    EXPECT_EQ(ProtoBufImpl::sharedInstance().poolSize(), 0u) << c.reply;
    ProtoBufImpl::sharedInstance().closeConnection();
  }
  EXPECT_EQ(logCount(VLLogConnect, "PB 标记成功："), ok + 1);
  // The three cases add 1 + 0 + 0 refusals.
  EXPECT_EQ(logCount(VLLogConnect, "PB 标记失败："), refused + 1);
}

TEST_F(ProtocolSockets, DroppedSocketLeavesThePool) {
  ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
  ASSERT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; }));
  phone->dropAll();
  // The test closes nothing itself: the pool has to notice the phone's hang-up.
  EXPECT_TRUE(phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 0; }));
}

TEST(ProtocolLogDescription, NoSecretsOrBytes) {
  message::ConnectAuthRequest proof;
  proof.set_salt("00112233445566778899aabbccddeeff4821");
  proof.set_result("91c2546d1fa3834a9f2ee11d55ea55b13cbefb615f5908e1c8ed25005184de4c");
  proof.set_pc_name("alice");
  const std::string d = messageregistry::describe(proof);
  // Searching for just the start of the value also catches a shortened secret.
  EXPECT_EQ(d.find("0011223344"), std::string::npos);
  EXPECT_EQ(d.find("91c2546d"), std::string::npos);
  // Harmless fields must stay readable, so a description that hides everything fails too.
  EXPECT_NE(d.find("alice"), std::string::npos);

  message::GetAuthRequest step;
  step.set_data("REQ AUTHENTICPCIDENTABCDEF");
  EXPECT_EQ(messageregistry::describe(step).find("PCIDENT"), std::string::npos);
  message::GetAuthResponse answer;
  answer.set_auth_key("REQ AUTHENTICRES1000DEADBEEF");
  EXPECT_EQ(messageregistry::describe(answer).find("DEADBEEF"), std::string::npos);

  message::StreamRequest stream;
  // Byte 0x42 is the letter B, so an IV copied raw into the text would show as "BBBB".
  stream.set_iv(std::string(16, '\x42'));
  stream.set_src("/sdcard/a");
  const std::string s = messageregistry::describe(stream);
  EXPECT_EQ(s.find("BBBB"), std::string::npos);
  EXPECT_NE(s.find("/sdcard/a"), std::string::npos);

  // Every bytes field and every text field named like a secret is hidden, in every message.
  const auto* file = message::MessageOK::descriptor()->file();
  // Walking the descriptors covers messages added to the same proto file later, without a change
  // here.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* desc = file->message_type(i);
    auto msg = messageregistry::newMessage(
        desc->FindFieldByName("message_type") ? desc->FindFieldByName("message_type")->default_value_int32() : -1);
    // Skips types the registry cannot create. The descriptors must match because the fields of
    // desc are set through msg's own reflection.
    if (!msg || msg->GetDescriptor() != desc) continue;
    const auto* refl = msg->GetReflection();
    for (int f = 0; f < desc->field_count(); ++f) {
      const auto* field = desc->field(f);
      // CPPTYPE_STRING covers both text and bytes fields; SetString works on singular fields only.
      if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING || field->is_repeated()) continue;
      const std::string name = field->name();
      // Bytes fields count whatever their name; text fields match on part of the name, as
      // "auth_key" does through "key".
      const bool secret = field->type() == google::protobuf::FieldDescriptor::TYPE_BYTES ||
                          name.find("password") != std::string::npos || name.find("pwd") != std::string::npos ||
                          name.find("key") != std::string::npos || name.find("salt") != std::string::npos;
      if (!secret) continue;
      refl->SetString(msg.get(), field, "SECRET-VALUE-XYZ");
    }
    EXPECT_EQ(messageregistry::describe(*msg).find("SECRET-VALUE-XYZ"), std::string::npos) << desc->name();
  }
}

}  // namespace
