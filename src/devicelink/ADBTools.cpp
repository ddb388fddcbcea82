/*
 * Launches the bridge tools as child processes, collects or streams their output, and keeps track
 * of the servers they bring up. Each run passes beginRun(), launch() and endRun(), so that a
 * shut-down can refuse new runs and wait for server starts in progress. A start that is given a
 * port normally writes the port file first, then compares the listening socket before and after
 * the run to learn whether the server is its own. At exit, setShuttingDown(true) must come before
 * killStartedServers(), or a late start could bring up a server after the kills.
 */
#include "devicelink/ADBTools.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "Utils/VLLog.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "platform/port_query.h"
#include "platform/process_runner.h"
#include "platform/run_leftovers.h"
#include "platform/text.h"

namespace {

// Port type 1 means vdb and any other value means adb, the same split portFilePath() makes.
std::string toolFor(int portType) { return portType == 1 ? "vdb" : "adb"; }

std::atomic<bool> g_quiet{false};

// The shut-down's refusal of runs, and the runs under way it waits for.
std::mutex g_runsMutex;
// Signalled by endRun() when g_runsUnderWay falls to 0; waited on with g_runsMutex.
std::condition_variable g_runsDone;
bool g_shuttingDown = false;
// Counts only "start-server" runs and port file writes, which borrow that word; other commands do
// not hold up the shut-down.
int g_runsUnderWay = 0;

// The servers this process started (see startedServers).
std::mutex g_startedMutex;
// Never freed, so the list stays usable while static objects are destroyed at exit. Callers hold
// g_startedMutex for as long as they use the reference.
std::vector<ADBTools::StartedServer>& startedList() {
  static auto* list = new std::vector<ADBTools::StartedServer>();
  return *list;
}

// The inode of the socket listening on the loopback port, 0 when none listens.
uint64_t listeningSocket(uint16_t port) {
  for (const auto& e : platform::port_query::readTcpTable()) {
    // The entry goes to the loopback check alone, so the inode returned belongs to the very entry
    // that passed it.
    if (e.localPort == port && e.state == platform::port_query::kListen &&
        platform::port_query::isListeningOnLoopback(std::vector<platform::port_query::TcpEntry>{e}, port))
      return e.inode;
  }
  return 0;
}

// 0 stands for "no port": "5037" gives 5037, while "", "abc", "0", "-1" and "70000" all give 0.
// Parsing stops at the first character that is no digit, so a trailing newline does no harm.
uint16_t portNumber(const std::string& text) {
  long v = std::strtol(text.c_str(), nullptr, 10);
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// Compares whole arguments: "kill-server" counts only as an element of its own, not inside a
// longer string.
bool hasWord(const std::vector<std::string>& args, const char* word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

}  // namespace

// The runs' log lines, unless the process is exiting (see setQuietForExit).
#define TOOLS_LOG_INFO(...) \
  do {                       \
    if (!g_quiet) VLLOG_INFO(__VA_ARGS__); \
  } while (0)
#define TOOLS_LOG_ERROR(...) \
  do {                        \
    if (!g_quiet) VLLOG_ERROR(__VA_ARGS__); \
  } while (0)

namespace {

// Turns an empty path into none, which the run methods refuse before anything is launched.
std::optional<std::string> toolPathOrNone(const std::string& toolName) {
  std::string p = VLBridgeSettings::shared().toolPath(toolName);
  if (p.empty()) return std::nullopt;
  return p;
}

}  // namespace

ADBTools& ADBTools::sharedInstance() {
  static ADBTools* t = new ADBTools();
  return *t;
}

// Until this has been called, execCmdPath_ is none and the runs that rely on it are refused. The
// path is looked up before locking, so mutex_ is not held during calls into the device and the
// settings.
void ADBTools::setExecCmdPath() {
  auto path = toolPathOrNone(VLDevice::sharedInstance()->vdbOn() ? "vdb" : "adb");
  std::lock_guard<std::mutex> lk(mutex_);
  execCmdPath_ = path;
}

std::optional<std::string> ADBTools::execCmdPath() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return execCmdPath_;
}

// May be a process that has already ended: a finished run stays here until the next launch or a
// cancel replaces or clears it.
std::shared_ptr<platform::Process> ADBTools::currentTask() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return currentTask_;
}

// Looks at every argument, since the command may follow options: {"-s", serial, "pull", ...} gets
// the install limit, {"start-server"} the tool limit.
std::chrono::milliseconds ADBTools::timeLimitFor(const std::vector<std::string>& args) const {
  std::lock_guard<std::mutex> lk(mutex_);
  for (const auto& a : args) {
    // A transfer runs as long as its file takes, in either direction.
    if (a == "install" || a == "push" || a == "pull" || a == "uninstall") return installTimeLimit_;
  }
  return toolTimeLimit_;
}

void ADBTools::setTimeLimits(std::chrono::milliseconds tool, std::chrono::milliseconds install) {
  std::lock_guard<std::mutex> lk(mutex_);
  toolTimeLimit_ = tool;
  installTimeLimit_ = install;
}

void ADBTools::setTimeLimitHold(std::function<void()> hold) {
  std::lock_guard<std::mutex> lk(mutex_);
  timeLimitHold_ = std::move(hold);
}

std::shared_ptr<platform::Process> ADBTools::launch(const std::string& path, const std::vector<std::string>& args) {
  auto proc = std::make_shared<platform::Process>(path, args);
  // Must come before the lock below: timeLimitFor() takes mutex_ itself, and a std::mutex cannot
  // be locked twice by one thread.
  proc->setTimeLimit(timeLimitFor(args));
  std::lock_guard<std::mutex> lk(mutex_);
  if (timeLimitHold_) proc->setOnTimeLimit(timeLimitHold_);
  // The latest launch takes the slot, so with runs in parallel cancelTask() without a process
  // reaches only the newest.
  currentTask_ = proc;
  return proc;
}

// The check and the count happen under one lock, so a shut-down cannot begin between them and miss
// this start. Each true must be matched by one endRun() with the same arguments, or
// setShuttingDown(true) waits forever.
bool ADBTools::beginRun(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> lk(g_runsMutex);
  if (g_shuttingDown && !hasWord(args, "kill-server")) return false;
  if (hasWord(args, "start-server")) ++g_runsUnderWay;
  return true;
}

void ADBTools::endRun(const std::vector<std::string>& args) {
  if (!hasWord(args, "start-server")) return;
  std::lock_guard<std::mutex> lk(g_runsMutex);
  if (--g_runsUnderWay == 0) g_runsDone.notify_all();
}

// The flag is set before the wait, so no new start is admitted and the count can only fall. The
// wait releases g_runsMutex, which endRun() needs. Never call this with true from inside a server
// start: it would wait for itself.
void ADBTools::setShuttingDown(bool shuttingDown) {
  std::unique_lock<std::mutex> lk(g_runsMutex);
  g_shuttingDown = shuttingDown;
  if (!shuttingDown) return;
  // A server start ends once its server listens, or on its time limit.
  g_runsDone.wait(lk, [] { return g_runsUnderWay == 0; });
}

bool ADBTools::shuttingDown() {
  std::lock_guard<std::mutex> lk(g_runsMutex);
  return g_shuttingDown;
}

// Blocks until the tool has closed its output and exited. A non-zero exit status is only logged
// and the output still returned, so callers must read the text to learn whether the command
// worked.
std::optional<std::string> ADBTools::excuteCmdWithArg(const std::vector<std::string>& args,
                                                      const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    TOOLS_LOG_ERROR(VLLogConnect, "excuteCmd path is null");
    return std::nullopt;
  }
  if (!beginRun(args)) {
    TOOLS_LOG_INFO(VLLogBridge, "bridge tool run refused, the application is quitting: %s",
                   args.empty() ? "" : args.back().c_str());
    return std::nullopt;
  }
  // Calls endRun() on every way out, early returns and exceptions included. It is created only
  // after beginRun() agreed, so a refused run is never counted down.
  struct RunEnd {
    const std::vector<std::string>& args;
    ~RunEnd() { ADBTools::endRun(args); }
  } runEnd{args};
  auto proc = launch(*path, args);
  std::optional<std::string> result = std::string("Failed task");
  TOOLS_LOG_INFO(VLLogBridge, "-------start launch");
  std::string err;
  if (!proc->start(&err)) {
    TOOLS_LOG_ERROR(VLLogBridge, "-------launchAnReturnError:%s", err.c_str());
    return result;
  }
  try {
    std::string readErr;
    // Read to the end before waiting for the exit: a tool that fills the pipe blocks until someone
    // reads, and waiting first would then hang both sides.
    std::string bytes = proc->readToEnd(&readErr);
    if (!readErr.empty()) TOOLS_LOG_ERROR(VLLogBridge, "-------readDataToEndError:%s", readErr.c_str());
    if (platform::isValidUtf8(bytes)) {
      result = std::move(bytes);
    } else {
      result = std::nullopt;
    }
    TOOLS_LOG_INFO(VLLogBridge, "----ADB install apk task result----:%s", result ? result->c_str() : "(null)");
    proc->waitUntilExit();
    // Output cut off by the time limit is dropped, so a partial answer is not taken for a whole
    // one.
    if (proc->timedOut()) {
      TOOLS_LOG_ERROR(VLLogBridge, "tool run passed its time limit and was ended: %s",
                      args.empty() ? "" : args.front().c_str());
      return std::nullopt;
    }
    TOOLS_LOG_INFO(VLLogBridge, "----task has exit----");
  } catch (const std::exception& e) {
    // Collecting the output failed (memory, say): the run keeps the result it has so far.
    TOOLS_LOG_ERROR(VLLogBridge, "捕获到异常：%s", e.what());
  }
  // After an exception the process may still be running, and then there is no exit status to ask
  // for.
  if (!proc->isRunning()) {
    const int status = proc->exitStatus();
    if (status != 0) TOOLS_LOG_ERROR(VLLogBridge, "Task failed. 错误码：%d", status);
  }
  return result;
}

std::optional<std::string> ADBTools::execCmd(const std::vector<std::string>& args) {
  return excuteCmdWithArg(args, execCmdPath());
}

std::optional<std::string> ADBTools::execCmdWithPath(const std::vector<std::string>& args, const std::string& toolName) {
  return excuteCmdWithArg(args, toolPathOrNone(toolName));
}

// Returns nothing, and a refused run or a failed start ends without a call to block. Block runs on
// the calling thread, which is held until the tool exits.
void ADBTools::excuteCmdWithArg(const std::vector<std::string>& args,
                                const std::function<void(const std::string&)>& block) {
  auto path = execCmdPath();
  if (!path || path->empty()) {
    TOOLS_LOG_ERROR(VLLogConnect, "excuteCmd path is null");
    return;
  }
  if (!beginRun(args)) return;
  struct RunEnd {
    const std::vector<std::string>& args;
    ~RunEnd() { ADBTools::endRun(args); }
  } runEnd{args};
  auto proc = launch(*path, args);
  if (!proc->start()) return;
  // Chunks are delivered in order on this thread; the last one arrives at end of file.
  proc->readChunks([&block](const std::string& chunk) {
    if (chunk.empty() || !block) return;
    if (!platform::isValidUtf8(chunk)) return;
    block(chunk);
  });
  proc->waitUntilExit();
}

// Leaves the port file alone. The command names no port, so the default one of the selected tool,
// told by its file name, is the one watched for a new server.
std::optional<std::string> ADBTools::startExecServerByBundle() {
  auto path = execCmdPath();
  const bool vdb = path && std::filesystem::path(*path).filename() == "vdb";
  return runServerStart({"start-server"}, path,
                        std::to_string(vdb ? VLBridgeSettings::kDefaultVdbBasePort : VLBridgeSettings::kDefaultAdbBasePort));
}

std::optional<std::string> ADBTools::runServerStart(const std::vector<std::string>& args,
                                                    const std::optional<std::string>& toolPath, const std::string& port) {
  const uint16_t number = portNumber(port);
  // Has to be read before the run: afterwards a server that was already there looks the same as a
  // new one.
  const bool listenedBefore = number != 0 && listeningSocket(number) != 0;
  auto out = excuteCmdWithArg(args, toolPath);
  if (number == 0 || !toolPath) return out;
  if (listenedBefore) {
    // A server that was running already, used from now on.
    noteServerInUse(port);
    return out;
  }
  const uint64_t socket = listeningSocket(number);
  // Nobody listens even now: the run was refused or failed, so there is nothing to record.
  if (socket == 0) return out;
  std::lock_guard<std::mutex> lk(g_startedMutex);
  auto& list = startedList();
  // One entry per port: an older one names a socket that had stopped listening before this run.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const StartedServer& s) { return s.port == number; }),
             list.end());
  list.push_back(StartedServer{*toolPath, number, socket});
  // Marked as this run's on the disk too: should the application be killed before it stops the
  // server, its next start does.
  if (const pid_t pid = platform::port_query::processOwningSocket(socket)) platform::RunMarks::ofThisRun().noteServer(pid, number);
  TOOLS_LOG_INFO(VLLogBridge, "bridge server started on port %u", static_cast<unsigned>(number));
  return out;
}

void ADBTools::noteServerInUse(const std::string& port) {
  const uint16_t number = portNumber(port);
  if (number == 0) return;
  const uint64_t socket = listeningSocket(number);
  if (socket == 0) return;
  if (const pid_t pid = platform::port_query::processOwningSocket(socket))
    platform::RunMarks::ofThisRun().noteServerInUse(pid, number);
}

std::vector<ADBTools::StartedServer> ADBTools::startedServers() {
  std::lock_guard<std::mutex> lk(g_startedMutex);
  return startedList();
}

// The list is swapped out under the lock and the kills run without it, since each may last up to
// the tool time limit. A second call finds the list empty and asks nothing.
int ADBTools::killStartedServers() {
  std::vector<StartedServer> list;
  {
    std::lock_guard<std::mutex> lk(g_startedMutex);
    list.swap(startedList());
  }
  int asked = 0;
  for (const auto& s : list) {
    // Gone already, or another server listens there now: not ours to stop.
    if (listeningSocket(s.port) != s.socketInode) continue;
    // The tool that started the server stops it, whichever one is selected now. The run passes
    // beginRun() even during the shut-down because it carries "kill-server".
    excuteCmdWithArg({"-P", std::to_string(s.port), "kill-server"}, s.toolPath);
    ++asked;
  }
  platform::RunMarks::ofThisRun().forgetAllServers();
  return asked;
}

std::optional<std::string> ADBTools::startServerByBundle(int port, const std::string& toolName) {
  int type = toolName.find("vdb") != std::string::npos ? 1 : 0;
  std::string portText = std::to_string(port);
  // The tools' own default port needs no option; a base port moved by the settings does.
  uint16_t toolDefault = type == 1 ? VLBridgeSettings::kDefaultVdbBasePort : VLBridgeSettings::kDefaultAdbBasePort;
  // On the default port the arguments are just {"start-server"}; on port 6000, say, they are
  // {"-P", "6000", "start-server"}.
  if (port == toolDefault) return startRecordedServer({"start-server"}, toolPathOrNone(toolName), portText, type);
  return startRecordedServer({"-P", portText, "start-server"}, toolPathOrNone(toolName), portText, type);
}

std::optional<std::string> ADBTools::startServerByBundleWithPort(const std::string& port, int portType) {
  return startRecordedServer({"-P", port, "start-server"}, toolPathOrNone(toolFor(portType)), port, portType);
}

// The tool is the one stored by the last setExecCmdPath(), but the port file follows vdbOn as it
// is now. Call setExecCmdPath() after vdbOn changes, so that both mean the same tool.
std::optional<std::string> ADBTools::startServerByBundleWithPort(const std::string& port) {
  int type = VLDevice::sharedInstance()->vdbOn() ? 1 : 0;
  return startRecordedServer({"-P", port, "start-server"}, execCmdPath(), port, type);
}

std::optional<std::string> ADBTools::startRecordedServer(const std::vector<std::string>& args,
                                                         const std::optional<std::string>& toolPath,
                                                         const std::string& port, int portType) {
  // False has two causes. During a shut-down the start is given up; a file that could not be
  // written is only logged, and the server starts without its record.
  if (!recordServerPort(port, portType)) {
    if (shuttingDown()) {
      TOOLS_LOG_INFO(VLLogBridge, "bridge server start refused, the application is quitting: port %s", port.c_str());
      return std::nullopt;
    }
    TOOLS_LOG_ERROR(VLLogConnect, "write port file failed:%s", port.c_str());
  }
  return runServerStart(args, toolPath, port);
}

// The lock is not held during the write; the raised count alone makes setShuttingDown(true) wait
// for it.
bool ADBTools::recordServerPort(const std::string& port, int portType) {
  // Counted as a server start under way, so that the shut-down refuses it once begun and waits
  // for it otherwise: its own record ("0") always comes after.
  const std::vector<std::string> start{"start-server"};
  if (!beginRun(start)) return false;
  const bool written = writePortToFile(port, portType);
  endRun(start);
  return written;
}

std::optional<std::string> ADBTools::killServerByBundleWithPort(const std::string& port) {
  return execCmd({"-P", port, "kill-server"});
}

std::optional<std::string> ADBTools::killServerByBundleWithPort(const std::string& port, const std::string& toolName) {
  return execCmdWithPath({"-P", port, "kill-server"}, toolName);
}

std::optional<std::string> ADBTools::portFilePath(int portType) {
  const char* home = std::getenv("HOME");
  if (!home) {
    std::printf("home path is null\n");
    return std::nullopt;
  }
  std::string path = std::string(home) + (portType == 1 ? "/Documents/VDBPort.plist" : "/Documents/ADBPort.plist");
  // Both file endings are 24 characters long, so a HOME of up to 175 characters fits.
  if (path.size() > 199) return std::nullopt;
  return path;
}

bool ADBTools::writePortToFile(const std::string& port, int portType) {
  auto path = portFilePath(portType);
  if (!path) return false;
  // A home folder without a Documents folder (a fresh account, a server) gets one.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  // O_TRUNC matters when the new port is shorter: "5037" written over "15037" would otherwise
  // leave "50377".
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, port.data(), port.size());
  ::close(fd);
  // A short write counts as a failure too, as the file would hold only part of the number.
  return n == static_cast<ssize_t>(port.size());
}

std::optional<std::string> ADBTools::readPortFromFile(int portType) {
  auto path = portFilePath(portType);
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[6] = {0};
  // Five bytes hold the longest port, "65535"; anything after them is ignored. An empty file gives
  // an empty string, not none.
  ssize_t n = ::read(fd, buf, 5);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

uint16_t ADBTools::recordedPort(int portType) {
  const auto text = readPortFromFile(portType);
  return text ? portNumber(*text) : 0;
}

void ADBTools::setQuietForExit() { g_quiet = true; }

// Only asks the process to end. The thread inside the run still collects the output and returns
// from its own call.
void ADBTools::cancelTask(const std::shared_ptr<platform::Process>& task) {
  if (task) {
    if (task->isRunning()) task->terminate();
    return;
  }
  std::shared_ptr<platform::Process> cur;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!currentTask_ || !currentTask_->isRunning()) return;
    cur = currentTask_;
    // Taken out of the slot under the lock, so a second cancel does not end the same run again;
    // cur keeps the process alive for the call below.
    currentTask_.reset();
  }
  cur->terminate();
}
