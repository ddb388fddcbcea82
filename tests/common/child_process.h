#pragma once
// A program run as a process of its own, its standard output on a pipe that the test reads
// line by line without blocking. It is started with posix_spawn, never a plain fork: the test
// is multi-threaded, and a forked copy that allocates before exec can wait for ever on a lock
// another thread held at the fork (the sanitizer's allocator's, for one).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testcommon {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Starts argv[0] (a path) with the test's environment; false with the reason in `why`.
  bool start(const std::vector<std::string>& argv, std::string* why = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(why, "no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);  // the copy is kept over exec
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return fail(why, argv[0] + ": " + std::strerror(rc));
    }
    out_ = fds[0];
    return true;
  }

  // Takes what the process has written so far; false once it has closed its output.
  bool read() {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool saw(const std::string& line) const { return ("\n" + text_).find("\n" + line + "\n") != std::string::npos; }
  // The rest of the first line that starts with the word, or "".
  std::string value(const std::string& word) const {
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(word + " ", 0) == 0) return line.substr(word.size() + 1);
    return {};
  }
  const std::string& text() const { return text_; }
  pid_t pid() const { return pid_; }

 private:
  static bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace testcommon
