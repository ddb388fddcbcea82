#pragma once
// Runs the bridge tools "adb" and "vdb" of the tool folder (VLBridgeSettings), keeps the port
// files "ADBPort.plist" / "VDBPort.plist" in the user's Documents folder ($HOME/Documents,
// bare decimal text), and can stop the run in progress.
//
// Runs use argument lists, never a shell; standard output and standard error share one pipe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Process;
}

class ADBTools {
 public:
  static ADBTools& sharedInstance();

  // Selects "vdb" when the shared device's vdbOn is set, else "adb".
  void setExecCmdPath();
  std::optional<std::string> execCmdPath() const;
  std::shared_ptr<platform::Process> currentTask() const;

  // General run: none when no path is given or the output is not valid UTF-8;
  // "Failed task" when the process cannot start.
  std::optional<std::string> excuteCmdWithArg(const std::vector<std::string>& args,
                                              const std::optional<std::string>& path);
  std::optional<std::string> execCmd(const std::vector<std::string>& args);
  std::optional<std::string> execCmdWithPath(const std::vector<std::string>& args, const std::string& toolName);
  // Streamed run of the selected tool.
  void excuteCmdWithArg(const std::vector<std::string>& args, const std::function<void(const std::string&)>& block);

  std::optional<std::string> startExecServerByBundle();
  std::optional<std::string> startServerByBundle(int port, const std::string& toolName);
  std::optional<std::string> startServerByBundleWithPort(const std::string& port, int portType);
  std::optional<std::string> startServerByBundleWithPort(const std::string& port);
  std::optional<std::string> killServerByBundleWithPort(const std::string& port);
  std::optional<std::string> killServerByBundleWithPort(const std::string& port, const std::string& toolName);

  // A server this process started: the tool that started it, its port, and the listening
  // socket it had then (so a later server on the same port, someone else's, is not taken for it).
  struct StartedServer {
    std::string toolPath;
    uint16_t port = 0;
    uint64_t socketInode = 0;
  };
  // The servers the start runs of this process brought up: a port that nobody listened on
  // before the run and that is listened on after it. Servers that were already running
  // (another program's, an adopted one) are never among them.
  static std::vector<StartedServer> startedServers();
  // Stops every server of startedServers() that still listens with the socket it had, and
  // forgets them all, and the servers in use noted below. Returns how many were asked to stop.
  int killStartedServers();
  // The server listening on the port, which this process did not start but uses (found running:
  // another instance's, the user's own): marked on the disk as in use by this run, so that the
  // start of another instance does not stop it as a leftover of a killed one.
  static void noteServerInUse(const std::string& port);

  static bool writePortToFile(const std::string& port, int portType);
  // Records the port of a bridge server this run starts or adopts, as every start above does
  // before its run. Refused (false, nothing written) once the shut-down has begun: the file then
  // keeps what the shut-down recorded, and a start that comes late (a lost link's restart on a
  // background thread) writes nothing into a home that may be gone by then. Also false when the
  // file cannot be written.
  static bool recordServerPort(const std::string& port, int portType);
  static std::optional<std::string> readPortFromFile(int portType);
  // The port the file records, as a number; 0 when the file is missing or records none ("0",
  // or text that is no port).
  static uint16_t recordedPort(int portType);
  static std::optional<std::string> portFilePath(int portType);

  // The runs write no log lines from now on: at exit the log's per-thread state may already
  // be gone, and the servers must still be stopped.
  static void setQuietForExit();

  // From the start of the application's shut-down on, every run but "kill-server" is refused
  // (any other command of a bridge tool starts a server when none runs), so that no server
  // outlives the application. Waits for a server start already under way to finish, so that
  // the kills that follow find its server. false lets runs go again (tests).
  static void setShuttingDown(bool shuttingDown);
  static bool shuttingDown();

  // Stops a run: the given process, or (none) the one in currentTask.
  void cancelTask(const std::shared_ptr<platform::Process>& task);

  // Every run has a time limit; on it the tool's process group is ended and the run gives
  // nothing. Installs, pushes, pulls and uninstalls get the generous one.
  static constexpr std::chrono::milliseconds kToolTimeLimit{std::chrono::seconds(60)};
  static constexpr std::chrono::milliseconds kInstallTimeLimit{std::chrono::minutes(15)};
  std::chrono::milliseconds timeLimitFor(const std::vector<std::string>& args) const;
  void setTimeLimits(std::chrono::milliseconds tool, std::chrono::milliseconds install);
  // Runs hold on their time limit in this until it returns, before their process group is
  // ended (tests; none by default).
  void setTimeLimitHold(std::function<void()> hold);

 private:
  ADBTools() = default;
  std::shared_ptr<platform::Process> launch(const std::string& path, const std::vector<std::string>& args);
  // False when the shut-down refuses the run; a server start is counted as under way until
  // endRun().
  static bool beginRun(const std::vector<std::string>& args);
  static void endRun(const std::vector<std::string>& args);
  // A "start-server" run of the tool at toolPath for port; the server is recorded when the run
  // brought it up.
  std::optional<std::string> runServerStart(const std::vector<std::string>& args,
                                            const std::optional<std::string>& toolPath, const std::string& port);
  // recordServerPort, then runServerStart; none when the shut-down refuses the record.
  std::optional<std::string> startRecordedServer(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& toolPath, const std::string& port,
                                                 int portType);

  mutable std::mutex mutex_;
  std::optional<std::string> execCmdPath_;
  std::shared_ptr<platform::Process> currentTask_;
  std::chrono::milliseconds toolTimeLimit_ = kToolTimeLimit;
  std::chrono::milliseconds installTimeLimit_ = kInstallTimeLimit;
  std::function<void()> timeLimitHold_;
};
