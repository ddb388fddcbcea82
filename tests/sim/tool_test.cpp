// The bridge tool's command lines as the app runs them: argument lists, one pipe for
// stdout and stderr, read to end of file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/wait.h"
#include "sim/SampleMedia.h"
#include "sim/service/ServiceFaultsJson.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

// Runs the bridge tool and the control tool as child processes on a throw-away simulator root and
// checks their text, exit status and effects. Commands go through run, which returns stdout and
// stderr as one string, so a message is found whichever stream carried it. Tests and tools share
// state through the root: tests set faults there and read back phone, pid and fault files. A
// started server outlives its start-server command, so tests reach it later by port or by the pid
// in its file.
std::string run(const std::vector<std::string>& argv, int* status = nullptr) { return runProcess(argv, status); }

// A file that cannot be opened reads as an empty string, so a missing pid file makes std::stoi
// throw instead of yielding a wrong pid.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.addPhone("TVK0001", sim::BridgeMode::Both, true); }
  std::string tool(const char* name) { return (tmp_.root().binDir() / name).string(); }
  TempRoot tmp_;
};

TEST_F(Tool, StartServerDetachesAndRunsUnderTheToolName) {
  for (const char* name : {"adb", "vdb"}) {
    SCOPED_TRACE(name);
    const uint16_t port = freePort();
    const std::string portText = std::to_string(port);
    // Reading the pipe to EOF returns: the server holds no inherited descriptor.
    std::string out = run({tool(name), "-P", portText, "start-server"});
    EXPECT_NE(out.find("daemon started successfully"), std::string::npos) << out;
    // The reply is OKAY, a length in four hex digits, then the text: 0004 announces the four
    // characters 0029, which is version 41 in hex.
    EXPECT_EQ(hostExchange(port, "host:version"), "OKAY00040029");

    // The file name carries tool and port, so servers of one root keep separate pid files. It must
    // be there once start-server has returned.
    auto pidText = readFile(tmp_.root().runDir() / (std::string(name) + "-" + portText + ".pid"));
    pid_t pid = std::stoi(pidText);
    EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm"), std::string(name) + "\n");

    // A second start on a running server is quiet and leaves it alone.
    EXPECT_EQ(run({tool(name), "-P", portText, "start-server"}), "");

    int status = -1;
    run({tool(name), "-P", portText, "kill-server"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_LT(sim::connectLoopback(port, 500), 0) << "nothing listens after kill-server";
    // Killing again is harmless.
    run({tool(name), "-P", portText, "kill-server"}, &status);
    EXPECT_NE(status, 0);
  }
}

TEST_F(Tool, StartServerOnATakenPort) {
  // Our own server already there: start-server leaves it alone, quietly.
  sim::BridgeServer other(tmp_.root(), sim::BridgeKind::Adb);
  ASSERT_EQ(other.start(0), "");
  EXPECT_EQ(run({tool("adb"), "-P", std::to_string(other.port()), "start-server"}), "");
  other.stop();

  // Another program holds the port and does not answer: the start fails with a message.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one; getsockname then reads it back
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept, yet connections still complete in the listen queue. The tool meets an
  // open port that stays silent, not a refused connection.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int status = 0;
  std::string out = run({tool("vdb"), "-P", std::to_string(ntohs(addr.sin_port)), "start-server"}, &status);
  ::close(fd);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;
}

TEST_F(Tool, ServerKilledHardThenStartedAgain) {
  const uint16_t port = freePort();
  const std::string portText = std::to_string(port);
  run({tool("adb"), "-P", portText, "start-server"});
  pid_t pid = std::stoi(readFile(tmp_.root().runDir() / ("adb-" + portText + ".pid")));
  // SIGKILL cannot be caught, so the server has no chance to tidy up: the next start has to cope
  // with whatever it left in the root.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto listening = [&] {
    int fd = sim::connectLoopback(port, 200);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // kill returns before the kernel has necessarily closed the server's socket. Without this wait
  // the next start-server could still find the old port open.
  EXPECT_TRUE(testcommon::waitUntil([&] { return !listening(); })) << "the killed server still listens";
  std::string out = run({tool("adb"), "-P", portText, "start-server"});
  EXPECT_NE(out.find("daemon started successfully"), std::string::npos) << out;
  // The length 000F is 15: seven characters of serial, a tab, six for "device" and the newline.
  EXPECT_EQ(hostExchange(port, "host:devices"), "OKAY000FTVK0001\tdevice\n");
  run({tool("adb"), "-P", portText, "kill-server"});
}

// Does without the Tool fixture because the root has to go in the middle of the test, while the
// server still runs.
TEST(ToolServer, QuitsWhenItsRootIsRemovedAndLeavesNothingOfIt) {
  auto tmp = std::make_unique<TempRoot>();
  const fs::path rootPath = tmp->path();
  const uint16_t port = freePort();
  const std::string portText = std::to_string(port);
  run({(tmp->root().binDir() / "adb").string(), "-P", portText, "start-server"});
  const pid_t pid = std::stoi(readFile(tmp->root().runDir() / ("adb-" + portText + ".pid")));
  ASSERT_EQ(hostExchange(port, "host:version"), "OKAY00040029");
  hostExchange(port, "host:devices");  // lines for its log
  tmp.reset();  // removes the root
  // Gone once the process has ended (its zombie is not this test's child: only its status is read).
  auto ended = [&] {
    // The stat line begins with pid, name in parentheses and state. The name has no spaces, so the
    // third word is the state; once the process is gone the read fails, which also counts as
    // ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return !(stat >> pidText >> name >> state) || state == "Z";
  };
  // The checks below need this wait: a server still shutting down could write to its log after the
  // test had looked for the folder.
  ASSERT_TRUE(testcommon::waitUntil(ended));
  auto listening = [&] {
    int fd = sim::connectLoopback(port, 200);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  EXPECT_FALSE(listening());
  // Its last log lines do not bring the removed root back.
  EXPECT_FALSE(fs::exists(rootPath)) << rootPath;
}

TEST_F(Tool, InstallAnswersSuccessOrFailureText) {
  fs::path apk = tmp_.path() / "TavikDesk.apk";
  ASSERT_TRUE(sim::writeFakeApk(apk, sim::kServicePackage, "1100000721"));
  struct Case {
    std::string fault;
    std::vector<std::string> args;
    std::string expect;
  };
  // The second case names no serial and relies on the root having a single phone. The fault text
  // must come back inside the brackets of the Failure line.
  std::vector<Case> cases = {
      {"", {"-s", "TVK0001", "install", "--user", "0", "-r", "-d", apk.string()}, "Success"},
      {"", {"install", "--user", "0", "-r", "-d", apk.string()}, "Success"},
      {"INSTALL_FAILED_UPDATE_INCOMPATIBLE", {"-s", "TVK0001", "install", "-r", "-d", apk.string()},
       "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE]"},
      {"", {"-s", "NOPE", "install", apk.string()}, "not found"},
  };
  for (auto& c : cases) {
    sim::Faults f;
    f.installFailure = c.fault;
    // Replaces the whole set of faults, so an empty fault also clears the one from the case
    // before.
    tmp_.root().setFaults("TVK0001", f);
    std::vector<std::string> argv = {tool("adb")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out = run(argv);
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
  EXPECT_EQ(tmp_.root().loadPhone("TVK0001")->packages.at(sim::kServicePackage).versionCode, "1100000721");
}

TEST_F(Tool, PullStreamsPercentAndWritesAtomically) {
  const auto internal = tmp_.root().storageDir("TVK0001") / "storage/emulated/0";
  std::string data = randomBytes(1 << 20, 3);
  {
    // ofstream creates no folders, so Movies must already exist in the phone's storage. The
    // temporary closes, and so flushes, before the pull starts.
    std::ofstream(internal / "Movies/big.bin", std::ios::binary) << data;
  }
  fs::path local = tmp_.path() / "out" / "big.bin";
  fs::create_directories(local.parent_path());
  std::string out = run({tool("adb"), "-s", "TVK0001", "pull", "-p", "/sdcard/Movies/big.bin", local.string()});
  EXPECT_NE(out.find("%]"), std::string::npos) << out;
  EXPECT_NE(out.find("1 file pulled"), std::string::npos) << out;
  EXPECT_TRUE(readFile(local) == data);

  out = run({tool("adb"), "-s", "TVK0001", "pull", "-p", "/sdcard/none.bin", local.string()});
  EXPECT_NE(out.find("error"), std::string::npos) << out;
  EXPECT_TRUE(readFile(local) == data) << "a failed pull leaves the local file alone";

  sim::Faults f;
  // The file has 1048576 bytes, so the link breaks after a small part of it. Neither the target
  // nor a temporary file may remain.
  f.syncDropAfterBytes = 1000;
  tmp_.root().setFaults("TVK0001", f);
  fs::path other = tmp_.path() / "out" / "cut.bin";
  out = run({tool("adb"), "-s", "TVK0001", "pull", "-p", "/sdcard/Movies/big.bin", other.string()});
  EXPECT_NE(out.find("error"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(other));
  for (const auto& e : fs::directory_iterator(local.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".pull-tmp"), std::string::npos) << "no partial file left";
  }
}

TEST_F(Tool, ControlCommandLine) {
  const std::string cli = sim::builtControlTool().string();
  const std::string root = tmp_.path().string();
  int status = -1;
  run({cli, "state", root, "TVK0001", "unauthorized"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tmp_.root().loadPhone("TVK0001")->bridgeState, "unauthorized");
  run({cli, "fault", root, "TVK0001", "exabort_count", "2"}, &status);
  EXPECT_EQ(status, 0);
  run({cli, "fault", root, "TVK0001", "install_failure", "INSTALL_FAILED_ABORTED"}, &status);
  auto phone = tmp_.root().loadPhone("TVK0001");
  // The count set by the earlier command is still 2: each fault command changes one knob and keeps
  // the others.
  EXPECT_EQ(phone->faults.exabortCount, 2);
  EXPECT_EQ(phone->faults.installFailure, "INSTALL_FAILED_ABORTED");
  run({cli, "fault", root, "TVK0001", "no_such_fault", "1"}, &status);
  EXPECT_NE(status, 0);
  // The service's knobs go to the file the running service takes over.
  const auto serviceFile = sim::service::serviceFaultsFile(tmp_.root().phoneDir("TVK0001"));
  // Reads the file anew on each call, so it sees the latest command. The false makes malformed
  // JSON a discarded value instead of an exception.
  auto serviceKnobs = [&] {
    return sim::service::serviceFaultsFromJson(nlohmann::json::parse(readFile(serviceFile), nullptr, false));
  };
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"storage_quota", "1000000"}, {"hostile_names", "[\"..\", \"a/b\"]"}, {"report_own_changes", "false"}}) {
    run({cli, "fault", root, "TVK0001", name, value}, &status);
    EXPECT_EQ(status, 0) << name;
  }
  EXPECT_EQ(serviceKnobs().storageQuota, 1000000);
  EXPECT_EQ(serviceKnobs().hostileNames, (std::vector<std::string>{"..", "a/b"}));
  EXPECT_FALSE(serviceKnobs().reportOwnChanges);
  // No command here sets this knob, so 50 is its default, kept while the others change.
  EXPECT_EQ(serviceKnobs().searchBatchSize, 50);
  // A value of the wrong type is refused with a message, and nothing is stored.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"short_confirm", "1"}, {"exabort_count", "true"}, {"exabort_count", "x"}, {"transport_fail", "\"yes\""},
           {"case_insensitive", "1"}, {"storage_quota", "big"}, {"search_batch_size", "2.5"},
           {"hostile_names", "\"..\""}, {"hostile_names", "[1]"}}) {
    // Checks type as well as syntax: 2.5 is a valid number but not a whole one, and [1] is a list
    // but not of strings. Such a refusal exits with 2.
    const std::string out = run({cli, "fault", root, "TVK0001", name, value}, &status);
    EXPECT_EQ(status, 2) << name << " " << value;
    EXPECT_NE(out.find("takes"), std::string::npos) << out;
  }
  EXPECT_EQ(tmp_.root().loadPhone("TVK0001")->faults.exabortCount, 2);
  EXPECT_EQ(serviceKnobs().storageQuota, 1000000);
  EXPECT_EQ(serviceKnobs().hostileNames.size(), 2u);
  run({cli, "fault-clear", root, "TVK0001"}, &status);
  EXPECT_EQ(status, 0);
  // One fault-clear resets both places, the service's file and the phone's own faults; -1 is the
  // quota's default.
  EXPECT_EQ(serviceKnobs().storageQuota, -1);
  EXPECT_TRUE(serviceKnobs().reportOwnChanges);
  EXPECT_EQ(tmp_.root().loadPhone("TVK0001")->faults.exabortCount, 0);
  run({cli, "fault", root, "TVK0001", "short_confirm", "true"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(tmp_.root().loadPhone("TVK0001")->faults.shortConfirm);
  run({cli, "install", root, "TVK0001"}, &status);
  EXPECT_EQ(tmp_.root().loadPhone("TVK0001")->packages.at(sim::kServicePackage).versionCode, "1100000721");
  run({cli, "unplug", root, "TVK0001"}, &status);
  EXPECT_FALSE(tmp_.root().loadPhone("TVK0001")->plugged);
  run({cli, "unplug", root, "NOPE"}, &status);
  EXPECT_NE(status, 0);
}

}  // namespace
