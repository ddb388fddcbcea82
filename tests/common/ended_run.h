#pragma once
// Processes for tests of what a run leaves behind: a stand-in server the test can end, and the
// identity of a run that has ended (a process that ran and was killed, as a crashed
// application is).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/port_query.h"
#include "platform/run_leftovers.h"

namespace testcommon {

// A child process that sleeps until it is ended; 0 when it could not start.
inline pid_t startSleeper() {
  pid_t pid = 0;
  char path[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {path, seconds, nullptr};
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

// Ends a child started by startSleeper (if it still runs) and reaps it.
inline void endSleeper(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A run that was killed: its process id and start time name no running process.
inline platform::RunIdentity endedRun() {
  const pid_t pid = startSleeper();
  const platform::RunIdentity run{pid, platform::port_query::processStartTime(pid).value_or(0)};
  endSleeper(pid);
  return run;
}

// The next start after this run was killed as it stands (a crash, kill -9): its mark file as it
// is now, left by a run that has ended, and the start's clean-up over it. What this run still
// uses (its servers, its own mark) stays: the clean-up leaves a running run's servers alone.
inline platform::LeftoversCleared clearAsAfterAKillOfThisRun() {
  namespace fs = std::filesystem;
  const auto me = platform::thisRun();
  const fs::path marks = platform::runMarksFolder();
  const fs::path mine = marks / (std::to_string(me.pid) + "." + std::to_string(me.startTime));
  std::error_code ec;
  if (fs::exists(mine, ec)) {
    const auto killed = endedRun();
    fs::copy_file(mine, marks / (std::to_string(killed.pid) + "." + std::to_string(killed.startTime)), ec);
  }
  return platform::clearLeftoversOfEndedRuns();
}

}  // namespace testcommon
