// What a killed run of the application leaves (the bridge servers it started, the folders it
// held for itself) is cleared at the next start; what a running instance uses, what another
// program made, or what the run gave to the user, is not.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/ended_run.h"
#include "platform/files.h"
#include "platform/port_query.h"
#include "platform/run_leftovers.h"

namespace fs = std::filesystem;

namespace {

class RunLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("leftovers-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000));
    fs::create_directories(marks());
    fs::create_directories(temp());
  }
  void TearDown() override {
    for (pid_t p : sleepers_) testcommon::endSleeper(p);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path marks() const { return dir_ / "runs"; }
  fs::path temp() const { return dir_ / "tmp"; }
  // A stand-in bridge server: a process of the test's own.
  platform::RunIdentity server() {
    const pid_t pid = testcommon::startSleeper();
    sleepers_.push_back(pid);
    return {pid, platform::port_query::processStartTime(pid).value_or(0)};
  }
  fs::path makeFolder(const std::string& pattern) {
    std::string t = pattern;
    EXPECT_NE(::mkdtemp(t.data()), nullptr) << t;
    std::ofstream(fs::path(t) / "photo.jpg") << "bytes";
    return t;
  }

  fs::path dir_;
  std::vector<pid_t> sleepers_;
};

TEST_F(RunLeftovers, TheServersOfAKilledRunAreStoppedAndNoOthers) {
  const auto killedRun = testcommon::endedRun();
  ASSERT_FALSE(platform::isRunning(killedRun));
  const auto itsServer = server();
  const auto itsOtherServer = server();
  platform::RunMarks killed(killedRun, marks().string());
  killed.noteServer(itsServer.pid, 12001);
  killed.noteServer(itsOtherServer.pid, 12011);

  // A second instance, still running, and its server.
  const auto liveRun = platform::thisRun();
  const auto liveServer = server();
  platform::RunMarks live(liveRun, marks().string());
  live.noteServer(liveServer.pid, 12021);

  // A server the application never started (the user's own adb server, say).
  const auto foreign = server();

  // A process id handed out again: the killed run noted a server whose process ended, and a
  // process of another program has that id now (another start time).
  const auto reused = server();
  const auto endedRunWithReusedId = testcommon::endedRun();
  {
    platform::RunMarks other(endedRunWithReusedId, marks().string());
    other.noteServer(reused.pid, 12031);
  }
  // Its mark file, rewritten as the kernel would show the new process: another start time.
  for (const auto& e : fs::directory_iterator(marks())) {
    if (e.path().filename().string().rfind(std::to_string(endedRunWithReusedId.pid) + ".", 0) != 0) continue;
    std::string text = platform::readWholeFile(e.path().string()).value_or("");
    const std::string was = std::to_string(reused.startTime) + " 12031";
    ASSERT_NE(text.find(was), std::string::npos) << text;
    text.replace(text.find(was), was.size(), std::to_string(reused.startTime + 1) + " 12031");
    std::ofstream(e.path(), std::ios::trunc) << text;
  }

  const auto cleared = platform::clearLeftoversOfEndedRuns(marks().string());
  EXPECT_EQ(cleared.serversStopped, 2);
  EXPECT_FALSE(platform::isRunning(itsServer)) << "the killed run's server still runs";
  EXPECT_FALSE(platform::isRunning(itsOtherServer));
  EXPECT_TRUE(platform::isRunning(liveServer)) << "a running instance's server was stopped";
  EXPECT_TRUE(platform::isRunning(foreign)) << "a server the application never started was stopped";
  EXPECT_TRUE(platform::isRunning(reused)) << "a process that took a noted server's id was stopped";

  // The ended runs' marks are gone; the running instance's stays until it stops its server.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(marks())) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], std::to_string(liveRun.pid) + "." + std::to_string(liveRun.startTime));
  live.forgetServer(12021);
  EXPECT_TRUE(fs::is_empty(marks())) << "a run with no server left keeps a mark file";
  // A second start finds nothing more to stop.
  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks().string()).serversStopped, 0);
}

// Two instances started in the same moment both ran the server's start and both noted the
// server as theirs: when one is killed, the next start leaves that server to the other.
TEST_F(RunLeftovers, AServerALiveRunAlsoNamesIsNotStopped) {
  const auto shared = server();
  const auto killedOnly = server();
  platform::RunMarks killed(testcommon::endedRun(), marks().string());
  killed.noteServer(shared.pid, 12001);
  killed.noteServer(killedOnly.pid, 12011);
  platform::RunMarks live(platform::thisRun(), marks().string());
  live.noteServer(shared.pid, 12001);

  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks().string()).serversStopped, 1);
  EXPECT_TRUE(platform::isRunning(shared)) << "a server a running instance uses was stopped";
  EXPECT_FALSE(platform::isRunning(killedOnly));

  // Once the live run has ended too, its server is a leftover like any other.
  live.forgetAllServers();
  platform::RunMarks laterKilled(testcommon::endedRun(), marks().string());
  laterKilled.noteServer(shared.pid, 12001);
  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks().string()).serversStopped, 1);
  EXPECT_FALSE(platform::isRunning(shared));
}

// A run that found a server running (another instance's, the user's own) and uses it notes it
// as in use: while it runs, no start stops that server for the run that started it and was
// killed; and a server a killed run only used is never stopped on its behalf.
TEST_F(RunLeftovers, AServerALiveRunUsesIsNotStoppedAndOneAnEndedRunOnlyUsedNeverIs) {
  const auto adopted = server();       // the killed run started it, the live one adopted it
  const auto usersOwn = server();      // the killed run found it running and used it
  const auto startedTwice = server();  // the killed run's own, which it also came to use
  platform::RunMarks killed(testcommon::endedRun(), marks().string());
  killed.noteServer(adopted.pid, 12001);
  killed.noteServerInUse(usersOwn.pid, 12011);
  killed.noteServer(startedTwice.pid, 12021);
  killed.noteServerInUse(startedTwice.pid, 12021);
  platform::RunMarks live(platform::thisRun(), marks().string());
  live.noteServerInUse(adopted.pid, 12001);

  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks().string()).serversStopped, 1);
  EXPECT_TRUE(platform::isRunning(adopted)) << "a server a running instance uses was stopped";
  EXPECT_TRUE(platform::isRunning(usersOwn)) << "a server the killed run only used was stopped";
  EXPECT_FALSE(platform::isRunning(startedTwice)) << "using its own server made it no longer the run's";

  // Once nothing running uses it any more, the killed run's server is stopped after all: by a
  // later start, the killed run's mark still naming it.
  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks().string()).serversStopped, 0);
  EXPECT_TRUE(platform::isRunning(adopted));
  live.forgetAllServers();
  EXPECT_EQ(platform::clearLeftoversOfEndedRuns(marks().string()).serversStopped, 1);
  EXPECT_FALSE(platform::isRunning(adopted)) << "a killed run's server outlived the last run using it";
  EXPECT_TRUE(platform::isRunning(usersOwn));
  EXPECT_TRUE(fs::is_empty(marks()));
}

TEST_F(RunLeftovers, TheFoldersAKilledRunHeldAreRemovedAndNoOthers) {
  const std::string t = temp().string();
  const auto killedScratch = makeFolder(t + "/scratch-XXXXXX");
  const auto killedDrop = makeFolder(t + "/drop-XXXXXX");
  const auto given = makeFolder(t + "/given-XXXXXX");        // the killed run gave it to the user
  const auto replaced = makeFolder(t + "/replaced-XXXXXX");  // gone, and another folder since under its name
  const auto linked = makeFolder(t + "/linked-XXXXXX");      // now a link to someone else's folder
  const auto linkTarget = makeFolder(t + "/target-XXXXXX");
  const auto liveScratch = makeFolder(t + "/live-XXXXXX");
  {
    platform::RunMarks killed(testcommon::endedRun(), marks().string());
    for (const auto& f : {killedScratch, killedDrop, given, replaced, linked}) ASSERT_TRUE(killed.noteFolder(f.string()));
    killed.forgetFolder(given.string());
  }
  // Made while the old one still holds its inode, so the two never share one.
  const auto newcomer = makeFolder(t + "/newcomer-XXXXXX");
  fs::remove_all(replaced);
  fs::rename(newcomer, replaced);
  fs::remove_all(linked);
  fs::create_directory_symlink(linkTarget, linked);
  platform::RunMarks live(platform::thisRun(), marks().string());
  ASSERT_TRUE(live.noteFolder(liveScratch.string()));
  EXPECT_FALSE(live.noteFolder((temp() / "no-such-folder").string()));

  const auto cleared = platform::clearLeftoversOfEndedRuns(marks().string());
  EXPECT_EQ(cleared.foldersRemoved, 2);
  EXPECT_FALSE(fs::exists(killedScratch));
  EXPECT_FALSE(fs::exists(killedDrop));
  EXPECT_TRUE(fs::exists(given / "photo.jpg")) << "a folder given to the user was removed";
  EXPECT_TRUE(fs::exists(replaced / "photo.jpg")) << "a folder made since under the same name was removed";
  EXPECT_TRUE(fs::exists(linkTarget / "photo.jpg")) << "a link was followed";
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(liveScratch / "photo.jpg")) << "a running instance's folder was removed";

  // The running run lets go of its folder: its mark file goes with the last thing it names.
  live.forgetFolder(liveScratch.string());
  EXPECT_TRUE(fs::is_empty(marks()));
}

// A file that cannot be removed for now (held immutable, as a failing or busy disk would hold
// it): set and lifted through the file's attributes.
class Unremovable {
 public:
  explicit Unremovable(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    held_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~Unremovable() {
    lift();
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }
  void lift() {
    if (!held_) return;
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

// A killed run's folder that the next start could not remove whole is still named for a later
// start, which removes it once it can: what a crash left is never forgotten half removed.
TEST_F(RunLeftovers, AFolderTheNextStartCouldNotRemoveIsLeftToALaterStart) {
  const auto scratch = makeFolder(temp().string() + "/scratch-XXXXXX");
  fs::create_directories(scratch / "MicroMsg");
  std::ofstream(scratch / "MicroMsg" / "msg1.tar") << "decrypted bytes";
  Unremovable stuck(scratch / "MicroMsg" / "msg1.tar");
  if (!stuck.held()) GTEST_SKIP() << "this file system cannot hold a file against its removal";
  {
    platform::RunMarks killed(testcommon::endedRun(), marks().string());
    ASSERT_TRUE(killed.noteFolder(scratch.string()));
  }
  const auto first = platform::clearLeftoversOfEndedRuns(marks().string());
  EXPECT_EQ(first.foldersRemoved, 0);
  ASSERT_TRUE(fs::exists(scratch / "MicroMsg" / "msg1.tar"));

  stuck.lift();
  const auto later = platform::clearLeftoversOfEndedRuns(marks().string());
  EXPECT_EQ(later.foldersRemoved, 1);
  EXPECT_FALSE(fs::exists(scratch)) << "the decrypted copy a crash left stays for good";
  EXPECT_TRUE(fs::is_empty(marks()));
}

// Two starts at once (two instances launched together) take turns clearing: while one clears,
// the other touches nothing, and clears once the first is done; a start that waited out its
// bound leaves everything for a later one.
TEST_F(RunLeftovers, StartsClearingAtOnceTakeTurns) {
  const auto scratch = makeFolder(temp().string() + "/scratch-XXXXXX");
  const auto itsServer = server();
  {
    platform::RunMarks killed(testcommon::endedRun(), marks().string());
    ASSERT_TRUE(killed.noteFolder(scratch.string()));
    killed.noteServer(itsServer.pid, 12001);
  }
  // Another start's turn: the lock it holds on the marks folder while it clears.
  int other = ::open(marks().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  const auto waitedOut = platform::clearLeftoversOfEndedRuns(marks().string(), std::chrono::milliseconds(0));
  EXPECT_TRUE(waitedOut.waitedOut);
  EXPECT_EQ(waitedOut.serversStopped, 0);
  EXPECT_EQ(waitedOut.foldersRemoved, 0);
  EXPECT_TRUE(fs::exists(scratch / "photo.jpg")) << "a folder was removed during another start's turn";
  EXPECT_TRUE(platform::isRunning(itsServer)) << "a server was stopped during another start's turn";
  EXPECT_FALSE(fs::is_empty(marks())) << "the ended run's mark went during another start's turn";

  // A start that waits for the other's turn clears once it ends.
  platform::LeftoversCleared later;
  std::thread start([&] { later = platform::clearLeftoversOfEndedRuns(marks().string(), std::chrono::minutes(5)); });
  ::close(other);  // the other start is done
  start.join();
  EXPECT_FALSE(later.waitedOut);
  EXPECT_EQ(later.serversStopped, 1);
  EXPECT_EQ(later.foldersRemoved, 1);
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_TRUE(fs::is_empty(marks())) << "the clearing left something in the marks folder";
}

}  // namespace
