// A job still running while the process exits (its caller stopped waiting for it) may use
// OpenSSL to its end: the library is never torn down under it.
//
// The case runs in a child process, whose exit is watched from outside. The child's first exit
// handler is registered before anything in the child uses OpenSSL, so it runs after every
// handler registered later, a clean-up OpenSSL would register on its first use included. Only
// then is the held job let go.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/wait.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"

namespace {

int g_reportFd = -1;
// Kept where the leak checker finds them: exit() leaves the stack as it is.
platform::Semaphore* g_released = nullptr;
platform::Semaphore* g_finished = nullptr;

void letTheJobFinish() {
  g_released->signal();
  if (!g_finished->waitFor(testcommon::kHangBound)) std::_Exit(4);
}

[[noreturn]] void childExitsWhileAJobIsHeld(int reportFd) {
  g_reportFd = reportFd;
  g_released = new platform::Semaphore(0);
  g_finished = new platform::Semaphore(0);
  if (std::atexit(letTheJobFinish) != 0) std::_Exit(3);
  // The child's first use of OpenSSL.
  if (!platform::randomBytes(16)) std::_Exit(3);
  platform::globalQueue()->async([] {
    g_released->wait();
    const auto random = platform::randomBytes(16);
    const auto digest = platform::digest(platform::DigestAlgorithm::SHA256, platform::asBytes("abc"));
    const char* report = random && digest && digest->size() == 32 ? "done" : "failed";
    [[maybe_unused]] ssize_t n = ::write(g_reportFd, report, std::strlen(report));
    g_finished->signal();
  });
  std::exit(0);
}

TEST(CryptoAtExit, AJobFinishingDuringTheExitStillHasOpenSsl) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    childExitsWhileAJobIsHeld(fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  char buf[16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "done");
}

}  // namespace
