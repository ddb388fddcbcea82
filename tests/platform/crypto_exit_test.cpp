// A job still running while the process exits (its caller stopped waiting for it) may use
// OpenSSL to its end: the library is never torn down under it.
//
// The case runs in a child process, whose exit is watched from outside. The child's first exit
// handler is registered before anything in the child uses OpenSSL, so it runs after every
// handler registered later, a clean-up OpenSSL would register on its first use included. Only
// then is the held job let go.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/forked_child.h"
#include "common/job_past_exit.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"

namespace {

int g_reportFd = -1;

[[noreturn]] void childExitsWhileAJobIsHeld(int reportFd) {
  g_reportFd = reportFd;
  testcommon::holdJobsFromHere();
  // The child's first use of OpenSSL.
  if (!platform::randomBytes(16)) std::_Exit(3);
  testcommon::runHeldJob([] {
    const auto random = platform::randomBytes(16);
    const auto digest = platform::digest(platform::DigestAlgorithm::SHA256, platform::asBytes("abc"));
    const char* report = random && digest && digest->size() == 32 ? "done" : "failed";
    [[maybe_unused]] ssize_t n = ::write(g_reportFd, report, std::strlen(report));
  });
  std::exit(0);
}

TEST(CryptoAtExit, AJobFinishingDuringTheExitStillHasOpenSsl) {
  const auto end = testcommon::runInForkedChild(childExitsWhileAJobIsHeld);
  ASSERT_TRUE(end.exited) << end.report;
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.report, "done");
}

}  // namespace
