#pragma once
// Processes for tests of what a run leaves behind: a stand-in server the test can end, and the
// identity of a run that has ended (a process that ran and was killed, as a crashed
// application is).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace testcommon
