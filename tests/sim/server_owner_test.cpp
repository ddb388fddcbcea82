// The bridge servers a test program makes start end with it, however it ends: here the program
// is killed outright with all its children, as CTest does at a test's time-out, while the
// servers' simulator root stays in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/wait.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

constexpr const char* kChildRoot = "TAVIK_TEST_SERVERS_CHILD_ROOT";

pid_t serverPid(const sim::SimRoot& root, const std::string& tool, uint16_t port) {
  std::ifstream in(root.runDir() / (tool + "-" + std::to_string(port) + ".pid"));
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return stat >> pidText >> name >> state && state != "Z" && state != "X";
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::stringstream all;
    all << in.rdbuf();
    const std::string stat = all.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Kills a process and every process below it, the way CTest ends a test past its time-out.
void killTree(pid_t pid) {
  ::kill(pid, SIGSTOP);  // no new child meanwhile
  for (pid_t child : childrenOf(pid)) killTree(child);
  ::kill(pid, SIGKILL);
}

// The test program's part: started by the test below as a program of its own, it starts an adb
// and a vdb server from the root it is given, says their ports and waits to be killed.
TEST(ServersOfAKilledTest, ChildRoleStartsServersAndWaits) {
  const char* rootPath = std::getenv(kChildRoot);
  if (!rootPath) return;  // only as the child of the test below
  const fs::path bin = fs::path(rootPath) / "bin";
  std::string ports;
  for (const char* tool : {"adb", "vdb"}) {
    const uint16_t port = freePort();
    int status = -1;
    const std::string out = runProcess({(bin / tool).string(), "-P", std::to_string(port), "start-server"}, &status);
    ASSERT_EQ(status, 0) << out;
    ports += " " + std::to_string(port);
  }
  std::printf("ports%s\n", ports.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(ServersOfAKilledTest, EndWithItThoughTheirRootStays) {
  TempRoot tmp;
  tmp.addPhone("TVK0001");
  ::setenv(kChildRoot, tmp.path().c_str(), 1);
  testcommon::ChildProcess program;
  ASSERT_TRUE(program.start({fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=ServersOfAKilledTest.ChildRoleStartsServersAndWaits"}));
  ::unsetenv(kChildRoot);
  ASSERT_TRUE(testcommon::waitUntil([&] { return !program.read() || !program.value("ports").empty(); }))
      << program.text();
  std::istringstream ports(program.value("ports"));
  uint16_t adbPort = 0, vdbPort = 0;
  ASSERT_TRUE(ports >> adbPort >> vdbPort) << program.text();
  const pid_t adb = serverPid(tmp.root(), "adb", adbPort);
  const pid_t vdb = serverPid(tmp.root(), "vdb", vdbPort);
  ASSERT_TRUE(adb > 0 && running(adb));
  ASSERT_TRUE(vdb > 0 && running(vdb));

  killTree(program.pid());
  EXPECT_TRUE(testcommon::waitUntil([&] { return !running(adb) && !running(vdb); }))
      << "a server outlived the test program that started it";
  EXPECT_TRUE(fs::exists(tmp.root().phonesDir())) << "the servers ended for their owner, not for their root";
}

}  // namespace
