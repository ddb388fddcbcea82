#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

Process::Process(std::string path, std::vector<std::string> args) : path_(std::move(path)), args_(std::move(args)) {}

Process::~Process() {
  if (readFd_ >= 0) ::close(readFd_);
  // Reap a child that has already ended so it does not linger as a zombie.
  std::lock_guard<std::mutex> lk(mutex_);
  if (pid_ > 0 && !reaped_) reapLocked(false);
}

bool Process::start(std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so only fds 1 and 2 reach the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so that a cancel also stops the children it started (a daemon
  // that detaches with setsid leaves the group and is not touched).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path_.c_str()));
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (error) *error = std::strerror(rc);
    return false;
  }
  std::lock_guard<std::mutex> lk(mutex_);
  pid_ = pid;
  readFd_ = fds[0];
  if (timeLimit_.count() > 0) deadline_ = std::chrono::steady_clock::now() + timeLimit_;
  return true;
}

int Process::remainingMs() const {
  if (timeLimit_.count() <= 0) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

void Process::signalGroupLocked(int sig) {
  if (pid_ <= 0) return;
  reapLocked(false);
  // Only while not reaped: the pid (and so the group id) cannot have been reused yet. The
  // group may outlive its leader, so it is signalled even then, by the id it had.
  ::kill(-pid_, sig);
  if (!reaped_) ::kill(pid_, sig);
}

void Process::endOnTimeLimit() {
  if (onTimeLimit_) onTimeLimit_();
  timedOut_ = true;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    signalGroupLocked(SIGTERM);
  }
  // A short grace to end cleanly, then the group is killed.
  const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      reapLocked(false);
      if (reaped_ && ::kill(-pid_, 0) != 0) return;
      if (std::chrono::steady_clock::now() >= graceEnd) {
        signalGroupLocked(SIGKILL);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Process::readToEnd(std::string* error) {
  std::string out;
  if (readFd_ < 0) return out;
  char buf[65536];
  for (;;) {
    pollfd p{readFd_, POLLIN, 0};
    const int pr = ::poll(&p, 1, remainingMs());
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      endOnTimeLimit();
      if (error) *error = "time limit passed";
      break;
    }
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      if (error) *error = std::strerror(errno);
      break;
    }
  }
  return out;
}

void Process::readChunks(const std::function<void(const std::string&)>& onChunk) {
  if (readFd_ < 0) return;
  char buf[65536];
  for (;;) {
    pollfd p{readFd_, POLLIN, 0};
    int pr = ::poll(&p, 1, remainingMs());
    if (pr < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pr == 0) {
      endOnTimeLimit();
      return;
    }
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0) {
      if (onChunk) onChunk(std::string(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
      return;
    } else if (errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

void Process::reapLocked(bool block) {
  if (pid_ <= 0 || reaped_) return;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      return;
    }
    if (r == 0) return;  // still running
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it; treat as ended with an unknown status.
    reaped_ = true;
    status_ = 0;
    return;
  }
}

void Process::waitUntilExit() {
  // waitpid without holding the lock, so terminate() and isRunning() stay responsive.
  pid_t pid;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (pid_ <= 0 || reaped_) return;
    pid = pid_;
  }
  siginfo_t info{};
  if (timeLimit_.count() > 0) {
    // Polled, so that the time limit can end a process that never exits.
    for (;;) {
      info = siginfo_t{};
      const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
      if (rc != 0 && errno == EINTR) continue;
      if (rc != 0 || info.si_pid == pid) break;
      if (remainingMs() == 0) {
        endOnTimeLimit();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lk(mutex_);
  reapLocked(true);
}

bool Process::isRunning() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (pid_ <= 0) return false;
  reapLocked(false);
  return !reaped_;
}

int Process::exitStatus() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!reaped_) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool Process::terminatedBySignal() {
  std::lock_guard<std::mutex> lk(mutex_);
  return reaped_ && WIFSIGNALED(status_);
}

void Process::terminate() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (pid_ <= 0) return;
  reapLocked(false);
  // Only while not reaped: the pid cannot have been reused yet.
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
  }
}

std::optional<ProcessOutput> runProcess(const std::string& path, const std::vector<std::string>& args,
                                        std::string* startError, std::chrono::milliseconds timeLimit) {
  Process p(path, args);
  p.setTimeLimit(timeLimit);
  if (!p.start(startError)) return std::nullopt;
  ProcessOutput out;
  out.output = p.readToEnd();
  p.waitUntilExit();
  out.exitStatus = p.exitStatus();
  return out;
}

}  // namespace platform
