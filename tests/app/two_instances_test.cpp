// The built application started twice at the same moment, on one simulated phone and one pair
// of bridge ports, as a user who opens it twice in a hurry does. Both instances find no server
// on the ports and start one; one server wins each port and both note it as their own. When
// one instance is killed, the next start's clean-up leaves the servers the other still uses
// running; so it does when the last instance that started them is killed while a later one,
// which found them running, uses them. Once no running instance names them any more, a start
// stops them.
//
// Each instance is a process of its own, run from the executable with a home of the test's own
// (so the run marks folder and the logs are the test's), on the offscreen platform.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_logs.h"
#include "common/child_process.h"
#include "common/free_port.h"
#include "common/system_adb_watch.h"
#include "common/wait.h"
#include "platform/port_query.h"
#include "platform/run_leftovers.h"
#include "platform/standard_folders.h"
#include "sim/SimRoot.h"

namespace fs = std::filesystem;

namespace platform {
void PrintTo(const RunIdentity& process, std::ostream* out) {
  *out << "pid " << process.pid << " started at " << process.startTime;
}
}  // namespace platform

namespace {

constexpr const char* kSerial = "TVK0021";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The process listening on the loopback port now (its id and start time), or none.
platform::RunIdentity serverOn(uint16_t port) {
  namespace pq = platform::port_query;
  for (const auto& e : pq::readTcpTable()) {
    if (e.localPort != port || e.state != pq::kListen) continue;
    const pid_t pid = pq::processOwningSocket(e.inode);
    if (pid <= 0) continue;
    return platform::RunIdentity{pid, pq::processStartTime(pid).value_or(0)};
  }
  return {};
}

// The line a run's mark file holds for a server it started.
std::string serverLine(const platform::RunIdentity& server, uint16_t port) {
  return "server " + std::to_string(server.pid) + " " + std::to_string(server.startTime) + " " +
         std::to_string(port) + "\n";
}

// The line a run's mark file holds for a server it found running and uses.
std::string usesLine(const platform::RunIdentity& server, uint16_t port) {
  return "uses " + std::to_string(server.pid) + " " + std::to_string(server.startTime) + " " + std::to_string(port) +
         "\n";
}

// One instance of the application: a child process of the test, which the kernel kills should
// the test end first (a crash, CTest's time-out).
class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() { kill(SIGKILL); }

  // Forks the instance; it runs the executable once the barrier's write end is closed (or at
  // once without a barrier). Only calls that are safe between fork and exec run in the child.
  void start(const std::string& name, const fs::path& outputFolder, const int barrier[2] = nullptr) {
    output_ = outputFolder / (name + ".out");
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0) << output_;
    static char exe[] = TAVIK_APP_EXECUTABLE;
    static char* argv[] = {exe, nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (barrier) {
        ::close(barrier[1]);
        char c;
        while (::read(barrier[0], &c, 1) > 0) {
        }
      }
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execv(exe, argv);
      ::_exit(127);
    }
    ::close(out);
    ASSERT_GT(pid_, 0) << "fork failed";
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  // Signals it and reaps it once it has ended; false when it had ended already.
  bool kill(int signal) {
    if (!running()) return false;
    ::kill(pid_, signal);
    if (::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return true;
  }
  // Asks it to quit and waits until it has; its exit status, or -1 when it did not end by
  // itself within the hang bound (it is killed then).
  int quit() {
    if (!running()) return -1;
    ::kill(pid_, SIGTERM);
    if (!testcommon::waitUntil([this] { return !running(); })) {
      kill(SIGKILL);
      return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  std::string output() const { return readFile(output_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  fs::path output_;
};

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/tavik-two-instances-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
    // Even when the test is killed, its folder goes, and with the root the servers started
    // from it.
    testcommon::removeFolderWhenThisProcessEnds(dir_.string());

    root_ = std::make_unique<sim::SimRoot>(dir_ / "sim");
    ASSERT_EQ(root_->create(sim::builtBridgeTool(), sim::builtKeyFolders()), "");
    ASSERT_EQ(root_->addPhone(sim::PhoneState::sample(kSerial), false), "");
    ASSERT_TRUE(root_->installPackage(kSerial, sim::kServicePackage, sim::kServiceVersionHome));
    ASSERT_TRUE(root_->plug(kSerial));
    ASSERT_NO_FATAL_FAILURE(holdServerStartsAtGates());

    // The instances' home: this test's own, where their run marks and logs are. The test's
    // environment is theirs, so the test reads the same folders.
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    ::unsetenv(platform::kHomeRootEnvironmentVariable);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    // Qt's runtime folder, private to the user (without one, Qt makes its own in TMPDIR).
    const fs::path runtime = home / ".run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("TAVIK_SIM_ROOT", root_->path().c_str(), 1);
    adbPort_ = testcommon::freeBridgeBasePort();
    vdbPort_ = testcommon::freeBridgeBasePort();
    ASSERT_NE(adbPort_, 0);
    ASSERT_NE(vdbPort_, 0);
    ::setenv("TAVIK_ADB_BASE_PORT", std::to_string(adbPort_).c_str(), 1);
    ::setenv("TAVIK_VDB_BASE_PORT", std::to_string(vdbPort_).c_str(), 1);
    ::setenv("TAVIK_ADB_FORWARD_PORT", std::to_string(testcommon::freeLoopbackPort()).c_str(), 1);
    ::setenv("TAVIK_VDB_FORWARD_PORT", std::to_string(testcommon::freeLoopbackPort()).c_str(), 1);
    marks_ = platform::runMarksFolder();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& [name, instance] : instances_)
        std::cerr << "---- " << name << " (pid " << instance->pid() << ")\n" << instance->output();
      testcommon::printAppLogs(400);
    }
    instances_.clear();  // killed
    // The servers the instances started end with the test: those it saw at once, any other
    // once it sees its root gone.
    for (const auto& server : servers_)
      if (platform::isRunning(server)) ::kill(server.pid, SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The root's bin/adb and bin/vdb become gates in front of the real tools: every run of a
  // tool waits until the test opens that tool's gate, and a run that starts a server leaves a
  // note naming the instance (its parent) first. So both instances are held at the point
  // where each has found no server on the port and starts one, until both are there: the
  // moment two instances started together meet, which a calm or a busy machine may or may not
  // give by itself.
  void holdServerStartsAtGates() {
    gates_ = dir_ / "gates";
    const fs::path tools = dir_ / "tools";
    fs::create_directories(gates_);
    fs::create_directories(tools);
    for (const char* tool : {"adb", "vdb"}) {
      fs::rename(root_->binDir() / tool, tools / tool);
      const fs::path gate = root_->binDir() / tool;
      std::ofstream script(gate);
      script << "#!/bin/sh\n"
             << "gates='" << gates_.string() << "'\n"
             << "for a in \"$@\"; do\n"
             << "  if [ \"$a\" = start-server ]; then : >\"$gates/" << tool << "-start-by-$PPID\"; fi\n"
             << "done\n"
             << "while [ ! -e \"$gates/open-" << tool << "\" ]; do\n"
             << "  [ -d \"$gates\" ] || exit 1\n"
             << "  sleep 0.01\n"
             << "done\n"
             << "exec '" << (tools / tool).string() << "' \"$@\"\n";
      script.close();
      fs::permissions(gate, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
      ASSERT_TRUE(fs::exists(tools / tool));
    }
  }

  bool heldAtGate(const char* tool, const Instance& instance) const {
    std::error_code ec;
    return fs::exists(gates_ / (std::string(tool) + "-start-by-" + std::to_string(instance.pid())), ec);
  }
  void openGate(const char* tool) { std::ofstream(gates_ / (std::string("open-") + tool)); }

  Instance& instance(const std::string& name) {
    auto& slot = instances_[name];
    if (!slot) slot = std::make_unique<Instance>();
    return *slot;
  }

  // The mark file of a running instance (named "<pid>.<start time>"); empty when it has none.
  fs::path markOf(const Instance& instance) const {
    const std::string prefix = std::to_string(instance.pid()) + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(marks_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.find(".tmp") == std::string::npos) return e.path();
    }
    return {};
  }

  // The lines of the application's logs that the process with that id wrote.
  std::string logOf(pid_t pid) const {
    std::string lines;
    const std::string tag = "[pid=" + std::to_string(pid) + ",";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::logsDirectory(), ec)) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (line.find(tag) != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  fs::path dir_, gates_, marks_;
  std::unique_ptr<sim::SimRoot> root_;
  uint16_t adbPort_ = 0, vdbPort_ = 0;
  std::map<std::string, std::unique_ptr<Instance>> instances_;
  std::vector<platform::RunIdentity> servers_;
};

TEST_F(TwoInstances, AKillOfOneLeavesTheServersTheOtherUsesAndTheCleanUpStopsThemOnceNoneNamesThem) {
  // Both released from one barrier.
  int barrier[2];
  ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
  Instance& first = instance("first");
  Instance& second = instance("second");
  ASSERT_NO_FATAL_FAILURE(first.start("first", dir_, barrier));
  ASSERT_NO_FATAL_FAILURE(second.start("second", dir_, barrier));
  ::close(barrier[1]);
  ::close(barrier[0]);

  // Each starts the VDB server and then the ADB server, and neither finds one running.
  for (const char* tool : {"vdb", "adb"}) {
    ASSERT_TRUE(testcommon::waitUntil([&] {
      return (heldAtGate(tool, first) && heldAtGate(tool, second)) || !first.running() || !second.running();
    }));
    ASSERT_TRUE(first.running() && second.running()) << "an instance ended before it started a " << tool << " server";
    openGate(tool);
  }

  // Both note the one server that won each port as their own.
  platform::RunIdentity vdbServer, adbServer;
  ASSERT_TRUE(testcommon::waitUntil([&] {
    vdbServer = serverOn(vdbPort_);
    adbServer = serverOn(adbPort_);
    if (vdbServer.pid == 0 || adbServer.pid == 0) return false;
    for (Instance* i : {&first, &second}) {
      const std::string mark = readFile(markOf(*i));
      if (mark.find(serverLine(vdbServer, vdbPort_)) == std::string::npos ||
          mark.find(serverLine(adbServer, adbPort_)) == std::string::npos)
        return false;
    }
    return true;
  })) << "first's mark:\n"
      << readFile(markOf(first)) << "second's mark:\n"
      << readFile(markOf(second));
  servers_ = {vdbServer, adbServer};
  const fs::path firstMark = markOf(first);
  const fs::path secondMark = markOf(second);

  // The first is killed, as a crash ends it: its mark stays behind, naming the servers.
  ASSERT_TRUE(first.kill(SIGKILL));
  ASSERT_TRUE(fs::exists(firstMark));

  // A third start clears what the killed instance left: its mark goes, the servers the second
  // still uses stay, the very processes on their ports.
  Instance& third = instance("third");
  ASSERT_NO_FATAL_FAILURE(third.start("third", dir_));
  ASSERT_TRUE(testcommon::waitUntil([&] { return !fs::exists(firstMark) || !third.running(); }));
  ASSERT_TRUE(third.running()) << "the third instance ended";
  EXPECT_TRUE(platform::isRunning(vdbServer));
  EXPECT_TRUE(platform::isRunning(adbServer));
  EXPECT_EQ(serverOn(vdbPort_), vdbServer);
  EXPECT_EQ(serverOn(adbPort_), adbServer);
  EXPECT_TRUE(second.running());
  EXPECT_NE(readFile(secondMark).find(serverLine(adbServer, adbPort_)), std::string::npos);
  // The server still answers: it lists the phone.
  {
    testcommon::ChildProcess devices;
    ASSERT_TRUE(devices.start({(dir_ / "tools" / "adb").string(), "-P", std::to_string(adbPort_), "devices"}));
    ASSERT_TRUE(testcommon::waitUntil([&] { return !devices.read(); }));
    EXPECT_NE(devices.text().find(kSerial), std::string::npos) << devices.text();
  }

  // The third found the servers running and uses them without starting its own: it notes them
  // as in use, not as its own.
  const pid_t thirdPid = third.pid();
  const auto usesBoth = [&](const Instance& i) {
    const std::string mark = readFile(markOf(i));
    return mark.find(usesLine(vdbServer, vdbPort_)) != std::string::npos &&
           mark.find(usesLine(adbServer, adbPort_)) != std::string::npos &&
           mark.find("server ") == std::string::npos;
  };
  // Its mark names a server on each port, whichever it be.
  const auto namesBothPorts = [&](const Instance& i) {
    std::istringstream lines(readFile(markOf(i)));
    bool vdb = false, adb = false;
    for (std::string line; std::getline(lines, line);) {
      vdb = vdb || line.ends_with(" " + std::to_string(vdbPort_));
      adb = adb || line.ends_with(" " + std::to_string(adbPort_));
    }
    return vdb && adb;
  };
  ASSERT_TRUE(testcommon::waitUntil([&] { return namesBothPorts(third) || !third.running(); }));
  ASSERT_TRUE(third.running()) << "the third instance ended";
  EXPECT_TRUE(usesBoth(third)) << "third's mark:\n" << readFile(markOf(third));

  // Now the second, the last running instance that started the servers, is killed. The fourth
  // start's clean-up leaves them to the third, which uses them; the second's mark keeps naming
  // them. The fourth, once it has cleared up, finds them running and uses them too.
  ASSERT_TRUE(second.kill(SIGKILL));
  Instance& fourth = instance("fourth");
  ASSERT_NO_FATAL_FAILURE(fourth.start("fourth", dir_));
  ASSERT_TRUE(testcommon::waitUntil([&] { return namesBothPorts(fourth) || !fourth.running(); }));
  ASSERT_TRUE(fourth.running()) << "the fourth instance ended";
  EXPECT_TRUE(usesBoth(fourth)) << "fourth's mark:\n" << readFile(markOf(fourth));
  EXPECT_EQ(serverOn(vdbPort_), vdbServer) << "a server the third uses was stopped";
  EXPECT_EQ(serverOn(adbPort_), adbServer) << "a server the third uses was stopped";
  EXPECT_NE(readFile(secondMark).find(serverLine(adbServer, adbPort_)), std::string::npos);

  // Their quits leave the servers they did not start, and their marks go.
  const pid_t fourthPid = fourth.pid();
  const fs::path thirdMark = markOf(third);
  const fs::path fourthMark = markOf(fourth);
  EXPECT_EQ(third.quit(), 0) << third.output();
  EXPECT_EQ(fourth.quit(), 0) << fourth.output();
  EXPECT_TRUE(platform::isRunning(vdbServer));
  EXPECT_TRUE(platform::isRunning(adbServer));
  EXPECT_EQ(logOf(thirdPid).find("left by an ended run"), std::string::npos) << logOf(thirdPid);
  EXPECT_EQ(logOf(fourthPid).find("left by an ended run"), std::string::npos) << logOf(fourthPid);
  EXPECT_FALSE(fs::exists(thirdMark)) << readFile(thirdMark);
  EXPECT_FALSE(fs::exists(fourthMark)) << readFile(fourthMark);

  // Nothing running names the servers any more: the next start stops them.
  Instance& fifth = instance("fifth");
  ASSERT_NO_FATAL_FAILURE(fifth.start("fifth", dir_));
  ASSERT_TRUE(testcommon::waitUntil([&] { return !fs::exists(secondMark) || !fifth.running(); }));
  ASSERT_TRUE(fifth.running()) << "the fifth instance ended";
  EXPECT_FALSE(platform::isRunning(vdbServer));
  EXPECT_FALSE(platform::isRunning(adbServer));
  // It says so in its log. The log's first lines reach the file together once it has launched
  // (the common ones first), the clean-up's among them.
  const pid_t fifthPid = fifth.pid();
  ASSERT_TRUE(testcommon::waitUntil([&] { return !logOf(fifthPid).empty() || !fifth.running(); }));
  EXPECT_NE(logOf(fifthPid).find("left by an ended run: 2 bridge servers stopped, 0 folders removed"),
            std::string::npos)
      << logOf(fifthPid);
  EXPECT_EQ(fifth.quit(), 0) << fifth.output();
}

}  // namespace
