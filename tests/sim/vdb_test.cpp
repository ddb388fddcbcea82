// The VDB server: challenge login (versions 2000 and 3000) and the command key on every
// phone request.
#include <gtest/gtest.h>

#include <thread>

#include "sim/VdbAuth.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

// Plays the computer's side of the VDB protocol against an in-process server on a port the kernel
// picks. vdbLogin answers the challenge with the root's private key and fills a VdbLogin with
// flag, key and counter; each later phone request carries a command key made from these. The
// counter moves on with every key made, so the order of keyFor calls matters. Faults and the
// protocol version are set on the phone in the root and change how the server answers.
class Vdb : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.addPhone("TVK0001");
    server_ = std::make_unique<sim::BridgeServer>(tmp_.root(), sim::BridgeKind::Vdb);
    ASSERT_EQ(server_->start(0), "");
    port_ = server_->port();
  }
  // The key is computed over the bare command and then appended to it. It uses up a counter value
  // even if the phone refuses the request.
  std::string keyed(VdbLogin& login, const std::string& cmd) {
    return phoneExchange(port_, "TVK0001", cmd + login.keyFor(cmd));
  }
  void setFaults(const sim::Faults& f) { tmp_.root().setFaults("TVK0001", f); }

  TempRoot tmp_;
  std::unique_ptr<sim::BridgeServer> server_;
  uint16_t port_ = 0;
};

TEST_F(Vdb, LoginAndKeyedRequestsForBothVersions) {
  for (const char* version : {"2000", "3000"}) {
    SCOPED_TRACE(version);
    tmp_.root().updatePhone("TVK0001", [&](sim::PhoneState& p) {
      p.vdbVersion = version;
      return true;
    });
    std::string challenge = phoneExchange(port_, "TVK0001", sim::kVdbRequest);
    EXPECT_EQ(challenge.substr(0, 20), std::string("VDB AUTHENTICRES") + version);
    // The 20 bytes are 16 of fixed text and 4 of version. With the challenge after them the reply
    // has 60 bytes for 2000 and 532 for 3000.
    EXPECT_EQ(challenge.size(), 20u + (std::string(version) == "2000" ? 40u : 512u));

    VdbLogin login;
    std::string error;
    ASSERT_TRUE(vdbLogin(port_, "TVK0001", tmp_.root().vdbPrivateKeyPath(), login, error)) << error;
    EXPECT_GE(login.flag, 0x21);
    EXPECT_EQ(keyed(login, "shell:getprop sys.usb.config"), "OKAYmtp,adb\n");
    SyncClient sync(port_, "TVK0001", &login);
    EXPECT_TRUE(sync.ok());
  }
  EXPECT_EQ(hostExchange(port_, "host:devices"), "OKAY000FTVK0001\tdevice\n") << "host requests carry no key";
}

TEST_F(Vdb, BadKeysAreRefusedWithExabort) {
  VdbLogin login;
  std::string error;
  ASSERT_TRUE(vdbLogin(port_, "TVK0001", tmp_.root().vdbPrivateKeyPath(), login, error)) << error;
  const std::string cmd = "shell:getprop ro.product.locale.region";
  std::string good = login.keyFor(cmd);
  std::string wrongDigest = good;
  // Index 10 lies inside the digest, which fills positions 1 to 64. The swapped character is still
  // a hex digit, so only the digest's value is wrong.
  wrongDigest[10] = wrongDigest[10] == 'A' ? 'B' : 'A';
  std::string wrongFlag = good;
  wrongFlag[0] = static_cast<char>(login.flag + 1);
  std::string otherCommand = login.keyFor("shell:getprop sys.usb.config");  // key made for another command
  struct Case {
    const char* name;
    std::string payload;
  };
  // 73 is the full key length: 1 flag, 64 digest digits and 8 counter digits. The last case thus
  // has the right length but holds only NULs.
  for (const Case& c : std::vector<Case>{{"no key", cmd},
                                         {"wrong digest", cmd + wrongDigest},
                                         {"wrong flag", cmd + wrongFlag},
                                         {"other command's key", "shell:dumpsys x" + otherCommand},
                                         {"empty key (flag 0)", cmd + std::string(73, '\0')}}) {
    EXPECT_NE(phoneExchange(port_, "TVK0001", c.payload).find(sim::kVdbAbort), std::string::npos) << c.name;
  }
  // The wrong digest and wrong flag cases carried this same counter, so a refused key must not use
  // it up.
  EXPECT_EQ(phoneExchange(port_, "TVK0001", cmd + good), "OKAYCN\n");
  EXPECT_NE(phoneExchange(port_, "TVK0001", cmd + good).find(sim::kVdbAbort), std::string::npos)
      << "a counter is accepted once";
}

TEST_F(Vdb, CountersMayArriveOutOfOrderFromSeveralThreads) {
  VdbLogin login;
  std::string error;
  ASSERT_TRUE(vdbLogin(port_, "TVK0001", tmp_.root().vdbPrivateKeyPath(), login, error)) << error;
  const std::string cmd = "shell:getprop sys.usb.config";
  std::vector<std::string> keys;
  // The keys are made before any thread starts, because keyFor advances the counter without a
  // lock.
  for (int i = 0; i < 8; ++i) keys.push_back(login.keyFor(cmd));
  std::vector<std::string> replies(keys.size());
  std::vector<std::thread> threads;
  for (size_t i = keys.size(); i-- > 0;) {
    // The highest counter is sent first. i is captured by value, and each thread writes its own
    // element of a vector that no longer grows.
    threads.emplace_back([&, i] { replies[i] = phoneExchange(port_, "TVK0001", cmd + keys[i]); });
  }
  for (auto& t : threads) t.join();
  for (auto& r : replies) EXPECT_EQ(r, "OKAYmtp,adb\n");
}

TEST_F(Vdb, InjectedLoginFaults) {
  const auto key = tmp_.root().vdbPrivateKeyPath();
  VdbLogin login;
  std::string error;

  sim::Faults f;
  f.challengeVersion = "2500";
  setFaults(f);
  EXPECT_FALSE(vdbLogin(port_, "TVK0001", key, login, error));
  EXPECT_EQ(error, "version 2500");

  f = {};
  f.shortConfirm = true;
  setFaults(f);
  EXPECT_FALSE(vdbLogin(port_, "TVK0001", key, login, error));
  EXPECT_EQ(error, std::string("not confirmed: ") + sim::kVdbConfirm) << "exactly 20 bytes";

  f = {};
  f.rejectIdentification = true;
  setFaults(f);
  EXPECT_FALSE(vdbLogin(port_, "TVK0001", key, login, error));

  // Refusal once, then the re-login lets the repeated request through.
  setFaults({});
  ASSERT_TRUE(vdbLogin(port_, "TVK0001", key, login, error)) << error;
  f = {};
  f.exabortCount = 1;
  // Set only after the login has succeeded, so the single refusal falls on the keyed request that
  // follows.
  setFaults(f);
  const std::string cmd = "shell:getprop sys.usb.config";
  EXPECT_NE(keyed(login, cmd).find(sim::kVdbAbort), std::string::npos);
  ASSERT_TRUE(vdbLogin(port_, "TVK0001", key, login, error)) << error;
  EXPECT_EQ(keyed(login, cmd), "OKAYmtp,adb\n");
}

TEST_F(Vdb, IdentificationSignedWithAnotherKeyIsRefused) {
  std::string pub, priv;
  ASSERT_EQ(sim::generateRsaKeyPair(2048, pub, priv), "");
  fs::path other = tmp_.path() / "other.pem";
  // A well-formed key of a different pair: the login fails because the signature does not match,
  // not because the file is unreadable.
  ASSERT_TRUE(sim::writeFileAtomically(other, priv));
  for (const char* version : {"2000", "3000"}) {
    tmp_.root().updatePhone("TVK0001", [&](sim::PhoneState& p) {
      p.vdbVersion = version;
      return true;
    });
    VdbLogin login;
    std::string error;
    EXPECT_FALSE(vdbLogin(port_, "TVK0001", other, login, error)) << version;
  }
}

TEST(CommandKey, LayoutMatchesTheComputersRecipe) {
  std::vector<uint8_t> key(32, 0x11);
  std::string k = sim::makeCommandKey('K', key, "sync:", 0);
  ASSERT_EQ(k.size(), sim::kCommandKeyLength);
  EXPECT_EQ(k[0], 'K');
  EXPECT_EQ(k.substr(65), "00000000");
  // "sync:" NUL-padded to 8 bytes, then the counter digits, then the key.
  std::vector<uint8_t> buf = {'s', 'y', 'n', 'c', ':', 0, 0, 0};
  // The hashed buffer comes to 48 bytes: 8 of padded command, 8 counter digits and the 32 key
  // bytes.
  for (char c : std::string("00000000")) buf.push_back(static_cast<uint8_t>(c));
  buf.insert(buf.end(), key.begin(), key.end());
  EXPECT_EQ(k.substr(1, 64), sim::toHexUpper(sim::sha256(buf.data(), buf.size())));
  EXPECT_EQ(sim::makeCommandKey('K', key, "sync:", 1).substr(65), "00000001");
}

}  // namespace
