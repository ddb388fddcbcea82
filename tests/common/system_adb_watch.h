#pragma once
// What a test starts outside its own process must not outlive the test, however the test ends
// (a failed assertion, a crash, ctest's time-out killing it): the system's adb server on a port
// of the test's own, the simulator's bridge servers of a root of the test's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_query.h"

namespace testcommon {

// Starts a watcher, in a session of its own, that waits until this process has ended (its end
// of a pipe closes) and then runs the shell script with arg as $1. The watcher is no child of
// this process: the shell that starts it leaves it behind and ends, so a kill of this process
// with all its children (CTest's, at a test's time-out) does not take the watcher with it.
inline void runWhenThisProcessEnds(const char* script, const std::string& arg) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);  // a job in the background reads no stdin
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string body = std::string("(\ncat <&3 >/dev/null\nexec 3<&-\n") + script + ") &\n";
  std::string argCopy = arg;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(body.c_str()),
                  const_cast<char*>("sh"), argCopy.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  // fds[1] stays open for the life of the process: its close is the watcher's signal.
}

// Once this process has ended, ends every "adb -L tcp:<port> fork-server" process. The port is
// one the test chose, so no other program's server is touched. Call it once per port.
inline void stopSystemAdbServersWhenThisProcessEnds(const std::string& port) {
  runWhenThisProcessEnds(
      "for d in /proc/[0-9]*; do\n"
      "  tr '\\0' ' ' <\"$d/cmdline\" 2>/dev/null | grep -q -- \"-L tcp:$1 fork-server\" && kill \"${d#/proc/}\"\n"
      "done\n",
      port);
}

// The system's adb servers that listen on that port ("adb -L tcp:<port> fork-server ...").
// Any process of the machine may end while it is read: that one is not among them.
inline std::vector<pid_t> systemAdbServers(const std::string& port) {
  std::vector<pid_t> found;
  const std::string mark = "-L tcp:" + port + " fork-server";
  for (pid_t pid : platform::port_query::allProcesses()) {
    auto cmdline = platform::port_query::processEntry(pid, "cmdline");
    if (!cmdline) continue;
    for (char& c : *cmdline)
      if (c == '\0') c = ' ';
    if (cmdline->find(mark) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Ends the system's adb servers on that port and waits until they are gone (killed outright
// when one outlasts half the bound); false when one still runs after the bound.
inline bool stopSystemAdbServers(const std::string& port,
                                 std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto start = std::chrono::steady_clock::now();
  int signal = SIGTERM;
  for (;;) {
    const auto left = systemAdbServers(port);
    if (left.empty()) return true;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent > bound) return false;
    if (spent > bound / 2) signal = SIGKILL;
    for (pid_t pid : left) ::kill(pid, signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Once this process has ended, removes a folder of the test's own (a temporary folder holding
// a simulator root): the root's bridge servers see their root gone and quit by themselves.
inline void removeFolderWhenThisProcessEnds(const std::string& folder) {
  runWhenThisProcessEnds("rm -rf -- \"$1\"\n", folder);
}

}  // namespace testcommon
