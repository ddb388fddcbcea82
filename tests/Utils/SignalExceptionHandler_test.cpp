/*
 * Checks the crash handlers by crashing forked child processes and reading what they leave behind.
 * runCrashingChild points the standard folders at a temporary root, installs the handlers, runs
 * the given body and returns the wait status; the parent then looks at the ending signal and the
 * logs under that root. Signals are logged in SigCrash and uncaught exceptions in OCCrash. The
 * last test calls saveCreash directly in the test process, so it has to reset the folder root
 * itself.
 */
#include "Utils/SignalExceptionHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "Utils/VLLog.h"
#include "platform/dispatch.h"
#include "platform/standard_folders.h"
#include "platform/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tavik_test::readFile;

// Runs `body` in a child process whose standard folders live under `root`, after the
// crash handlers were installed. Returns the child's wait status.
int runCrashingChild(const fs::path& root, const std::function<void()>& body) {
  // The crash must happen in a child, or it would end the test program.
  pid_t pid = fork();
  if (pid == 0) {
    // The root is set before the handlers and the body run, so their logs land in the test's
    // folder and not in the real one.
    platform::setStandardFoldersRoot(root.string());
    fs::create_directories(root / "Library/Logs");
    std::ofstream(root / "Library/Logs/Corvane_Common.log").flush();
    SignalExceptionHandler::setApplicationInfo("tavikdesk", "1.2.3", "45");
    SignalExceptionHandler::uncaughtExceptionHandler();
    body();
    // Reached only when the body returns. _exit skips the exit handlers inherited from the test
    // program, and the plain exit status makes the WIFSIGNALED checks fail.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<fs::path> crashLogs(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder sets the error code instead of throwing, so "no logs" comes back as an empty
  // list.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  return out;
}

// Counts the frames of a stack written as "(\n    \"...\",\n    \"...\"\n)".
int frameCount(const std::string& stack) {
  int n = 0;
  for (size_t at = stack.find("\n    \""); at != std::string::npos; at = stack.find("\n    \"", at + 1)) ++n;
  return n;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavik_test::testTempPath("tavik-crash");
    // Clears leftovers of an earlier run, which would upset the checks for exactly one log.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Writing to a page without access rights raises a real SIGSEGV; volatile keeps the compiler from
// dropping the store.
void faultOnProtectedPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

TEST_F(CrashTest, SegfaultOnAWorkerThreadWritesSignalCrashLog) {
  // The main thread is blocked in join(): the handler must not need it.
  int status = runCrashingChild(root_, [] {
    std::thread worker(faultOnProtectedPage);
    worker.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // The process must still end by the original signal, so the parent sees a crash and not a normal
  // exit after the log is written.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto logs = crashLogs(root_ / "Library/Caches/SigCrash");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                               std::regex(R"(Crash_\d{4}-\d\d-\d\d \d{6}\.log)")))
      << logs[0];
  const std::string text = readFile(logs[0]);
  // rfind from position 0 is a prefix test; the system version after it differs between machines
  // and is left open.
  EXPECT_EQ(text.rfind("Exception reason：Signal 11 was raised.\n应用信息 : tavikdesk 1.2.3(45)\nSystemVersion : ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\nException name：UncaughtExceptionHandlerSignalExceptionName\nException stack：(\n    \""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), ')');
  const std::string stack = text.substr(text.find("Exception stack："));
  // The depth varies with the build, so a range is checked; the upper bound matches the limit of
  // 10 on backtrace().
  EXPECT_GE(frameCount(stack), 3);
  EXPECT_LE(frameCount(stack), 10);

  const std::string common = readFile(root_ / "Library/Logs/Corvane_Common.log");
  EXPECT_NE(common.find("[ERROR][func="), std::string::npos) << common;
  EXPECT_NE(common.find("] 把crash日志写入本地成功 \n"), std::string::npos) << common;
}

TEST_F(CrashTest, EveryCrashSignalEndsTheProcessByThatSignal) {
  for (int sig : {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS}) {
    SCOPED_TRACE(sig);
    // A root of its own for each signal keeps the count at one log per child.
    fs::path root = root_ / std::to_string(sig);
    int status = runCrashingChild(root, [sig] { raise(sig); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    auto logs = crashLogs(root / "Library/Caches/SigCrash");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(readFile(logs[0]).find("Signal " + std::to_string(sig) + " was raised."), std::string::npos);
  }
}

// Uses up the stack: a frame holds at least 1 KB, so 8 MB are gone after about 8000 calls, long
// before depth could overflow. The volatile read after the call keeps it from becoming a tail call
// that reuses one frame.
void recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth >= 0) recurse(depth + 1);
  (void)pad[0];
}

TEST_F(CrashTest, StackOverflowIsReportedFromTheAlternateStack) {
  int status = runCrashingChild(root_, [] {
    std::thread worker([] {
      // An alternate signal stack belongs to a single thread, so it must be installed inside the
      // worker. Without it the handler would have no stack left to run on.
      SignalExceptionHandler::installAlternateStack();
      recurse(0);
    });
    worker.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(crashLogs(root_ / "Library/Caches/SigCrash").size(), 1u);
}

TEST_F(CrashTest, StackOverflowOnAQueueWorkerIsReported) {
  // Queue workers get their alternate stack from the start hook, without asking for it.
  int status = runCrashingChild(root_, [] {
    platform::globalQueue()->async([] { recurse(0); });
    // Keeps the child alive until the queue worker crashes; returning would reach _exit(0),
    // perhaps before that.
    pause();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(crashLogs(root_ / "Library/Caches/SigCrash").size(), 1u);
}

TEST_F(CrashTest, UncaughtExceptionWritesExceptionCrashLog) {
  int status = runCrashingChild(root_, [] {
    // An exception that leaves a thread's function calls std::terminate, so this takes the
    // uncaught-exception path and ends in SIGABRT.
    std::thread worker([] { throw std::runtime_error("disk on fire"); });
    worker.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(crashLogs(root_ / "Library/Caches/SigCrash").empty()) << "the re-raise is not a second crash";
  auto logs = crashLogs(root_ / "Library/Caches/OCCrash");
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = readFile(logs[0]);
  EXPECT_EQ(text.rfind("Exception reason：disk on fire\nException name：std::runtime_error\nException stack：(\n", 0), 0u)
      << text;
}

TEST_F(CrashTest, BrokenPipeIsAnOrdinaryError) {
  int status = runCrashingChild(root_, [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    // With the read end closed, a write raises SIGPIPE, which ends a process by default. The child
    // exits with 0 if write reports EPIPE instead, 2 if no pipe could be made and 3 for another
    // result.
    close(fds[0]);
    ssize_t w = write(fds[1], "x", 1);
    _exit(w == -1 && errno == EPIPE ? 0 : 3);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "SIGPIPE ended the process";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The folder itself must be missing, which shows that no signal log was started.
  EXPECT_FALSE(fs::exists(root_ / "Library/Caches/SigCrash"));
}

TEST_F(CrashTest, SaveCreashWritesTheRecordAtomically) {
  platform::setStandardFoldersRoot(root_.string());
  VLCrashRecord record;
  record.name = "N";
  record.reason = "R";
  record.stack = {"frame \"one\"", "two"};
  SignalExceptionHandler handler;
  ASSERT_TRUE(handler.saveCreash(record, "OCCrash"));
  auto logs = crashLogs(root_ / "Library/Caches/OCCrash");
  ASSERT_EQ(logs.size(), 1u);
  // Frames are quoted, and quotes inside them get a backslash. A comma follows each frame but the
  // last.
  EXPECT_EQ(readFile(logs[0]), "Exception reason：R\nException name：N\nException stack：(\n    \"frame \\\"one\\\"\",\n    \"two\"\n)");
  EXPECT_EQ(readFile(logs[0]), SignalExceptionHandler::crashLogText(record));
  EXPECT_LE(SignalExceptionHandler::backtrace().size(), 10u);
  EXPECT_FALSE(SignalExceptionHandler::backtrace().empty());
  // The root is process-wide state, so it is reset for the tests that follow.
  platform::setStandardFoldersRoot("");
}

}  // namespace
