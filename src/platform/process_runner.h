#pragma once
// Runs an executable with an argument list (never through a shell). Standard output and
// standard error share one pipe, so both arrive interleaved in one stream; standard input
// is /dev/null. Output can be collected to the end or streamed chunk by chunk. The pipe is
// created close-on-exec, so a child started by another thread at the same moment never
// inherits it, and a server that detaches properly (closes or redirects its output) lets
// the read reach end of file at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Process {
 public:
  // path: full path of the executable; args: the arguments after the program name.
  Process(std::string path, std::vector<std::string> args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the process. On failure returns false and sets *error to the system's message.
  bool start(std::string* error = nullptr);

  // A bound on the whole run, counted from start() (set it before): when it passes, the reads
  // and the wait stop, and the process group is ended (SIGTERM, then SIGKILL after a short
  // grace). Zero (the default) means no bound.
  void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  // Called on the waiting thread once the time limit has passed, before the process group is
  // ended (set it before start()). Tests hold the end there until the run is in the state they
  // check, so that a slow machine cannot end it sooner.
  void setOnTimeLimit(std::function<void()> hold) { onTimeLimit_ = std::move(hold); }
  // Whether the run was ended because its time limit passed.
  bool timedOut() const { return timedOut_; }

  // Reads the pipe to end of file and returns every byte (blocking).
  // On a read error returns what was read so far and sets *error.
  std::string readToEnd(std::string* error = nullptr);

  // Reads the pipe to end of file, calling onChunk with each piece as it arrives.
  void readChunks(const std::function<void(const std::string&)>& onChunk);

  // Waits for the process to exit. Returns the raw wait status (see exitStatus()).
  void waitUntilExit();

  bool isRunning();
  // Exit code when the process exited normally, 128+signal when it was killed, -1 before it ended.
  int exitStatus();
  bool terminatedBySignal();

  // Sends SIGTERM to the process and its process group when it still runs. Safe from any thread.
  void terminate();

  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& arguments() const { return args_; }

 private:
  void reapLocked(bool block);
  // Milliseconds left before the time limit for poll(), -1 without a limit, 0 once passed.
  int remainingMs() const;
  // Ends the process group once the time limit has passed.
  void endOnTimeLimit();
  void signalGroupLocked(int sig);

  std::string path_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
  std::chrono::milliseconds timeLimit_{0};
  std::chrono::steady_clock::time_point deadline_{};
  std::atomic<bool> timedOut_{false};
  std::function<void()> onTimeLimit_;
};

// Convenience: run to the end and collect output. Returns nullopt when the process could not
// be started (error in *startError).
struct ProcessOutput {
  std::string output;
  int exitStatus = -1;
};
std::optional<ProcessOutput> runProcess(const std::string& path, const std::vector<std::string>& args,
                                        std::string* startError = nullptr,
                                        std::chrono::milliseconds timeLimit = std::chrono::milliseconds{0});

}  // namespace platform
