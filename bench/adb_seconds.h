#pragma once
// Runs Debian's adb against a bridge server port for one phone and times it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace benchadb {

// Seconds the adb command took; nothing when it failed (the reason is printed). A failed
// reference has no time: the caller ends its benchmark with an error.
inline std::optional<double> adbSeconds(uint16_t port, const std::string& serial, const std::vector<std::string>& args) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> all = {"adb", "-P", std::to_string(port), "-s", serial};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/usr/bin/adb", argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "adb %s failed (status %d)\n", args.empty() ? "" : args[0].c_str(), status);
    return std::nullopt;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace benchadb
