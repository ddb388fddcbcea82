// The service inside a detached bridge tool process, as the demo runs it: the root's keys come
// from this build's generated key folders, the code the phone shows is printed to the server's
// log and written to service.json, and a whole session runs through the forward.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/wait.h"
#include "Protocpp/tavikdesk.pb.h"
#include "protocol/security/SecAuth.h"
#include "sim/BridgeServer.h"
#include "sim/SimRoot.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"
#include "sim/service/ServiceFaultsJson.h"
#include "support/ServiceTestClient.h"
#include "common/free_port.h"

extern char** environ;

using namespace svctest;

namespace {

uint16_t freePort() {
  return testcommon::freeLoopbackPort();
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PhoneServiceDetached, SessionWithTheBuildsKeysThroughABridgeToolProcess) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-simservice-detached-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  sim::SimRoot root(dir);
  ASSERT_EQ(root.create(sim::builtBridgeTool(), sim::builtKeyFolders()), "");
  auto p = sim::PhoneState::sample("DET0001");
  p.plugged = true;
  ASSERT_EQ(root.addPhone(p, false), "");
  ASSERT_TRUE(root.installPackage("DET0001", sim::kServicePackage, "100"));
  ASSERT_TRUE(root.setServiceRunning("DET0001", true));

  // The computer side holds the build's pair and settings, as the app does by default.
  std::string error;
  auto keys = HandshakeKeys::loadFromFolder(HandshakeKeys::defaultKeysFolder(), true, &error);
  ASSERT_TRUE(keys) << error;
  SecAuth::sharedInstance().setHandshakeKeys(keys);

  const uint16_t port = freePort();
  const std::string adb = (root.binDir() / "adb").string();
  ASSERT_EQ(run({adb, "-P", std::to_string(port), "start-server"}), 0);

  // Starting the service app shows a code before any computer connects.
  const auto phoneDir = root.phoneDir("DET0001");
  auto waitCode = [&](const std::string& other) {
    std::string c;
    testcommon::waitUntil([&] {
      c = sim::service::readVerifyCode(phoneDir);
      return !c.empty() && c != other;
    });
    return c != other ? c : std::string();
  };
  const std::string first = waitCode("");
  ASSERT_EQ(first.size(), 8u);
  // Stopped and started again: a new code.
  ASSERT_TRUE(root.setServiceRunning("DET0001", false));
  // The phone has seen the app stop once its code is no longer marked as shown for this run;
  // the code itself stays until the next start.
  auto shownForRun = [&] {
    std::ifstream in(phoneDir / "service.json");
    const auto j = nlohmann::json::parse(in, nullptr, false);
    return !j.is_object() || j.value("shown_for_run", false);
  };
  EXPECT_TRUE(testcommon::waitUntil([&] { return !shownForRun(); }));
  EXPECT_EQ(sim::service::readVerifyCode(phoneDir), first);
  ASSERT_TRUE(root.setServiceRunning("DET0001", true));
  const std::string second = waitCode(first);
  ASSERT_EQ(second.size(), 8u);

  const uint16_t local = freePort();
  {
    int hostFd = sim::connectLoopback(port);
    ASSERT_GE(hostFd, 0);
    ASSERT_TRUE(sim::sendAll(hostFd, sim::hostFrame("host-serial:DET0001:forward:tcp:" + std::to_string(local) +
                                                    ";tcp:9687")));
    char okay[8];
    ASSERT_TRUE(sim::recvExact(hostFd, okay, 8));
    ::close(hostFd);
    ASSERT_EQ(std::string(okay, 8), "OKAYOKAY");
  }

  {
    Computer pc;
    Link link(sim::connectLoopback(local));
    ASSERT_TRUE(link.mark("AT^SETPROTO\r\n"));
    const std::string code = sim::service::readVerifyCode(phoneDir);
    EXPECT_EQ(code, second);  // the code on the screen stays while the computer connects
    auto accepted = pc.connectAuth(link, code, keys->verifyCodeConstant);
    ASSERT_TRUE(accepted && *accepted);
    ASSERT_TRUE(pc.handshake(link));
    ASSERT_TRUE(pc.send(link, 205, message::PhoneBasicInfoRequest()));
    auto answer = pc.read(link);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msgID, 201);
    message::PhoneBasicInfoResponse info;
    ASSERT_TRUE(parseAs(*answer, info));
    EXPECT_EQ(info.product_model(), "TVK-X1");

    // A service knob set by the control command reaches the service in the bridge tool.
    ASSERT_EQ(run({sim::builtControlTool().string(), "fault", dir.string(), "DET0001", "list_state_override", "2"}), 0);
    int32_t state = -1;
    const auto deadline = std::chrono::steady_clock::now() + testcommon::kHangBound;
    while (state != 2 && std::chrono::steady_clock::now() < deadline) {
      message::FileInfoRequest list;
      list.set_path("/sdcard");
      ASSERT_TRUE(pc.send(link, 551, list));
      auto listed = pc.read(link);
      ASSERT_TRUE(listed);
      message::FileInfoReponse reply;
      ASSERT_TRUE(parseAs(*listed, reply));
      state = reply.state();
      if (state != 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(state, 2);

    std::string log;
    for (const auto& e : fs::directory_iterator(root.logDir())) log += readAll(e.path());
    EXPECT_NE(log.find("Verify code shown on the phone: " + code), std::string::npos) << log;
  }

  run({adb, "-P", std::to_string(port), "kill-server"});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The keychain question of a backup can be switched on from the control command (as the demo
// does), next to the knobs a test sets in the process; clearing the faults takes it off again.
TEST(PhoneServiceDetached, TheControlCommandSwitchesTheKeychainQuestion) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-simservice-keychain-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  sim::SimRoot root(dir);
  ASSERT_EQ(root.create(sim::builtBridgeTool(), sim::builtKeyFolders()), "");
  ASSERT_EQ(root.addPhone(sim::PhoneState::sample("KEY0001")), "");
  sim::service::BackupFaults inProcess;
  inProcess.reportDelayMs = 7;
  sim::service::setBackupFaults("KEY0001", inProcess);
  const std::string cli = sim::builtControlTool().string();
  for (const auto& [value, expected] : std::vector<std::pair<std::string, int>>{{"3", 3}, {"1", 1}, {"x", 1}}) {
    SCOPED_TRACE(value);
    run({cli, "fault", dir.string(), "KEY0001", "verify_user", value});
    sim::service::applyServiceFaultsFile("KEY0001", root.phoneDir("KEY0001"));
    EXPECT_EQ(sim::service::backupFaults("KEY0001").verifyUser, expected);
    EXPECT_EQ(sim::service::backupFaults("KEY0001").reportDelayMs, 7);
  }
  // Another knob of the file leaves the question as it was.
  ASSERT_EQ(run({cli, "fault", dir.string(), "KEY0001", "storage_quota", "5000000"}), 0);
  sim::service::applyServiceFaultsFile("KEY0001", root.phoneDir("KEY0001"));
  EXPECT_EQ(sim::service::faults("KEY0001").storageQuota, 5000000);
  EXPECT_EQ(sim::service::backupFaults("KEY0001").verifyUser, 1);
  ASSERT_EQ(run({cli, "fault-clear", dir.string(), "KEY0001"}), 0);
  sim::service::applyServiceFaultsFile("KEY0001", root.phoneDir("KEY0001"));
  EXPECT_EQ(sim::service::backupFaults("KEY0001").verifyUser, 0);
  sim::service::setBackupFaults("KEY0001", {});
  sim::service::setFaults("KEY0001", {});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
