// The demo's choice of bridge ports: it never takes a base port from which the app would adopt
// a bridge server that is already running (another demo's, another tool's), and refuses ports
// given in the environment that are taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "common/free_port.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

struct Choice {
  int status = -1;
  std::string output;
  int adb = 0, vdb = 0, adbForward = 0, vdbForward = 0;
};

// Runs the demo's port choice with the given defaults and environment.
Choice pick(int adb, int vdb, int adbForward, int vdbForward, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "TAVIK_ADB_BASE_PORT", "-u", "TAVIK_VDB_BASE_PORT",
                                   "-u", "TAVIK_ADB_FORWARD_PORT", "-u", "TAVIK_VDB_FORWARD_PORT"};
  argv.insert(argv.end(), env.begin(), env.end());
  std::ostringstream script;
  script << "source '" << TAVIK_DEMO_PORTS_SCRIPT << "' && demo_pick_ports " << adb << " " << vdb << " "
         << adbForward << " " << vdbForward
         << " && echo \"$TAVIK_ADB_BASE_PORT $TAVIK_VDB_BASE_PORT $TAVIK_ADB_FORWARD_PORT $TAVIK_VDB_FORWARD_PORT\"";
  argv.insert(argv.end(), {"bash", "-c", script.str()});
  Choice c;
  c.output = runProcess(argv, &c.status);
  std::istringstream(c.output) >> c.adb >> c.vdb >> c.adbForward >> c.vdbForward;
  return c;
}

TEST(DemoPorts, AServerInTheAdoptionWindowMovesTheChoiceOrIsRefused) {
  uint16_t listening = 0;
  int fd = testcommon::listenOnLoopback(&listening);
  ASSERT_GE(fd, 0);
  // A bridge server of another run listens 30 above the demo's ADB base port: the app would
  // adopt it, so the demo takes a base port whose whole window is free.
  const int base = listening - 30;
  const int vdb = testcommon::freeLoopbackPort();
  const int adbForward = testcommon::freeLoopbackPort(), vdbForward = testcommon::freeLoopbackPort();
  auto moved = pick(base, vdb, adbForward, vdbForward);
  ASSERT_EQ(moved.status, 0) << moved.output;
  EXPECT_NE(moved.adb, base);
  EXPECT_GT(moved.adb, base);
  const int offset = listening - moved.adb;
  EXPECT_FALSE(offset >= 0 && offset <= 190 && offset % 10 == 0) << "the running server is in the chosen window";
  EXPECT_EQ(moved.adbForward, adbForward);
  EXPECT_EQ(moved.vdbForward, vdbForward);

  // The same port given in the environment: refused, with the reason.
  auto given = pick(base, vdb, adbForward, vdbForward, {"TAVIK_ADB_BASE_PORT=" + std::to_string(base)});
  EXPECT_NE(given.status, 0);
  EXPECT_NE(given.output.find("TAVIK_ADB_BASE_PORT=" + std::to_string(base)), std::string::npos) << given.output;
  EXPECT_NE(given.output.find("already listens"), std::string::npos) << given.output;

  // A taken forward port given in the environment is refused too; a free one is used as given.
  auto forward = pick(vdb, vdb, adbForward, vdbForward, {"TAVIK_ADB_FORWARD_PORT=" + std::to_string(listening)});
  EXPECT_NE(forward.status, 0);
  EXPECT_NE(forward.output.find("already in use"), std::string::npos) << forward.output;
  auto free = pick(vdb, vdb, adbForward, vdbForward, {"TAVIK_VDB_FORWARD_PORT=" + std::to_string(vdbForward)});
  EXPECT_EQ(free.status, 0) << free.output;
  EXPECT_EQ(free.vdbForward, vdbForward);
  ::close(fd);
}

}  // namespace
