#pragma once
// A case run in a forked copy of the test, whose end is watched from outside: how the process
// exits, and what it reported on the way. Only for a test that has started no thread of its own
// before the fork (a forked copy of a multi-threaded process can wait for ever on a lock another
// thread held at the fork); to run a program, see child_process.h.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace testcommon {

struct ForkedChildEnd {
  std::string report;   // everything the child wrote to its report descriptor
  bool exited = false;  // it ended through exit (not a signal); false too when it never ran
  int status = -1;      // its exit status, once exited
};

// Runs `child` in a forked copy, handing it the descriptor to report on. `child` must end the
// process itself (exit() or _Exit()); it is ended with status 99 if it returns.
inline ForkedChildEnd runInForkedChild(const std::function<void(int reportFd)>& child) {
  ForkedChildEnd end;
  int fds[2];
  if (::pipe(fds) != 0) {
    end.report = std::string("no pipe: ") + std::strerror(errno);
    return end;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    end.report = std::string("no fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return end;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    std::_Exit(99);
  }
  ::close(fds[1]);
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      end.report.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : -1;
  return end;
}

}  // namespace testcommon
