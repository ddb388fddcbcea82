// A job still running while the process exits (a bridge restart recording its port, a page's
// listing, a text looked up for a log line) may ask where the standard folders and the
// resources are, and read the user's settings, to its end: what was set for them outlives the
// static objects.
//
// The case runs in a child process, whose exit is watched from outside. The child's first exit
// handler is registered before anything in the child sets or reads those places, so it runs
// after every clean-up registered later. Only then is the held job let go.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Utils/BundleEx.h"
#include "common/forked_child.h"
#include "common/job_past_exit.h"
#include "platform/standard_folders.h"
#include "platform/user_defaults.h"

namespace {

// Longer than a string keeps in itself, so the texts live on the heap.
const char* const kResources = "/tmp/resources-long-enough-to-live-on-the-heap-of-the-process";
const char* const kValue = "a setting long enough to live on the heap of the process";

std::string g_root;
int g_reportFd = -1;

[[noreturn]] void childExitsWhileAJobIsHeld(int reportFd) {
  g_reportFd = reportFd;
  testcommon::holdJobsFromHere();
  platform::setStandardFoldersRoot(g_root);
  BundleEx::setResourcesDirectory(kResources);
  if (!platform::UserDefaults::standardUserDefaults().setString(kValue, "key")) std::_Exit(3);
  testcommon::runHeldJob([] {
    const bool same = platform::standardFoldersRoot() == g_root && BundleEx::resourcesDirectory() == kResources &&
                      platform::UserDefaults::standardUserDefaults().stringForKey("key") == kValue;
    const char* report = same ? "done" : "changed";
    [[maybe_unused]] ssize_t n = ::write(g_reportFd, report, std::strlen(report));
  });
  std::exit(0);
}

TEST(FoldersAtExit, AJobFinishingDuringTheExitStillFindsTheFoldersAndSettingsSetForIt) {
  const char* tmp = std::getenv("TMPDIR");
  g_root = std::string(tmp && *tmp ? tmp : "/tmp") + "/folders-at-exit-root-XXXXXX";
  ASSERT_NE(::mkdtemp(g_root.data()), nullptr);
  const auto end = testcommon::runInForkedChild(childExitsWhileAJobIsHeld);
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  ASSERT_TRUE(end.exited) << end.report;
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.report, "done");
}

}  // namespace
