/*
 * Tests a logger that collects lines in memory for each category and appends them to one file per
 * category on a flush. Before appending, a flush moves a file that has grown too large into a gzip
 * archive, and few archives are kept. printLog() fills the cache, outputLogToFile() empties it and
 * compressLogFile() does the archiving; the tests look at the cache, the files and the unpacked
 * archives in turn. The cache is shared by the whole process, so the fixture drains it around each
 * test.
 */
#include "Utils/VLLog.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/standard_folders.h"
#include "platform/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tavik_test::readFile;

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Gives a visible marker when the file cannot be opened, so that a comparison fails with a
// readable value and is not mistaken for an empty archive. The loop ends at 0, the end of the
// data, or at a negative value, an error.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Finds the category by its file name and returns what is still waiting in memory; an unknown name
// gives an empty string.
std::string cached(const std::string& name) {
  for (int c = VLLogCommon; c <= VLLogUI; ++c)
    if (name == VLLog::logBaseName(c)) return VLLog::cachedText(c);
  return {};
}

// Directory order is arbitrary, so the names are sorted; the time stamps all have 14 digits, which
// makes order by name the same as order by time.
std::vector<std::string> archivesOf(const fs::path& folder, const std::string& base) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    // The size check comes before the subtraction, which would wrap around for a name shorter than
    // the seven characters of ".log.gz".
    if (n.rfind(base + "_", 0) == 0 && n.size() > 7 && n.compare(n.size() - 7, 7, ".log.gz") == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class VLLogTest : public ::testing::Test {
 protected:
  // The root is set before the drain so that lines left by earlier tests land in the temporary
  // folder, which is then removed; the test starts with an empty cache and no log folder.
  void SetUp() override {
    root_ = tavik_test::testTempPath("tavik-log");
    fs::remove_all(root_);
    platform::setStandardFoldersRoot(root_.string());
    VLLog::outputLogToFile();  // drain whatever earlier tests left
    fs::remove_all(root_);
    logs_ = root_ / "Library/Logs";
  }
  // Flushes while the temporary root is still set; lines left in the cache would otherwise go to
  // the default folder later.
  void TearDown() override {
    VLLog::outputLogToFile();
    platform::setStandardFoldersRoot("");
    fs::remove_all(root_);
  }
  fs::path root_, logs_;
};

TEST_F(VLLogTest, LineFormat) {
  VLLog::printLog(VLLogConnect, VLLogLevelInfo, "[func=f(),line=7]", "hello %d %s", 5, "x");
  // Kept in a named string because the match results below point into it.
  const std::string line = cached("Corvane_Connect");
  std::smatch m;
  // The message is followed by a space before the newline, which the searches in the other tests
  // rely on too.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(
      R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{6})\]\[pid=(\d+),tid=(\d+)\]\[INFO\]\[func=f\(\),line=7\] hello 5 x \n)")))
      << line;
  EXPECT_EQ(std::stoi(m[3]), getpid());
  EXPECT_EQ(std::stoull(m[4]), static_cast<unsigned long long>(syscall(SYS_gettid)));
  // The date is the local time of now.
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char day[16];
  strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_EQ(m[1].str().substr(0, 10), day);

  EXPECT_EQ(VLLog::position("int main()", 42), "[func=int main(),line=42]");
  VLLOG_ERROR(VLLogTask, "n=%d", 3);
  EXPECT_NE(cached("Corvane_Task").find("[ERROR][func="), std::string::npos);
  EXPECT_NE(cached("Corvane_Task").find("] n=3 \n"), std::string::npos);
}

TEST_F(VLLogTest, CategoriesAndLevels) {
  struct Case {
    int category, level;
    const char* file;
    // Categories outside 0 to 6 go to Common. Level 4 is written as ERROR and level 1 is dropped;
    // the other levels tried, even 0 and 9, come out as INFO.
    const char* tag;  // nullptr: dropped
  } cases[] = {
      {0, 3, "Corvane_Common", "[INFO]"}, {1, 4, "Corvane_Connect", "[ERROR]"}, {2, 0, "Corvane_Media", "[INFO]"},
      {3, 2, "Corvane_PB", "[INFO]"},     {4, 3, "Corvane_ADB", "[INFO]"},      {5, 3, "Corvane_Task", "[INFO]"},
      {6, 4, "Corvane_UI", "[ERROR]"},    {7, 3, "Corvane_Common", "[INFO]"},   {-1, 9, "Corvane_Common", "[INFO]"},
      {2, 1, "Corvane_Media", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "category " << c.category << " level " << c.level);
    // Each case starts with an empty cache and no folder, so the files found afterwards come from
    // that case alone.
    VLLog::outputLogToFile();
    fs::remove_all(logs_);
    VLLog::printLog(c.category, c.level, "[p]", "msg");
    // A null format must add nothing, which is why exactly one newline is expected below.
    VLLog::printLog(c.category, c.level, "[p]", nullptr);
    VLLog::outputLogToFile();
    if (!c.tag) {
      // A dropped line must not even cause the folder to be created.
      EXPECT_FALSE(fs::exists(logs_));
      continue;
    }
    std::set<std::string> files;
    for (auto& e : fs::directory_iterator(logs_)) files.insert(e.path().filename().string());
    EXPECT_EQ(files, std::set<std::string>{std::string(c.file) + ".log"});
    std::string text = readFile(logs_ / (std::string(c.file) + ".log"));
    EXPECT_NE(text.find(std::string(c.tag) + "[p] msg \n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
}

TEST_F(VLLogTest, FlushAppendsAndCreatesMissingFolder) {
  VLLog::outputLogToFile();
  EXPECT_FALSE(fs::exists(logs_)) << "a flush with nothing cached creates nothing";
  VLLOG_INFO(VLLogCommon, "one");
  VLLog::outputLogToFile();
  VLLOG_INFO(VLLogCommon, "two");
  VLLog::outputLogToFile();
  std::string text = readFile(logs_ / "Corvane_Common.log");
  EXPECT_LT(text.find(" one \n"), text.find(" two \n"));
  // Masking with all permission bits and comparing for equality means read, write and execute for
  // the owner and nothing for others.
  EXPECT_EQ(fs::status(logs_ / "Corvane_Common.log").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(VLLog::logPath(), logs_.string() + "/");
  EXPECT_EQ(VLLog::logFileFullName("Corvane_UI"), (logs_ / "Corvane_UI.log").string());
}

TEST_F(VLLogTest, InvalidUtf8IsReplacedSoLogsStayText) {
  VLLog::printLog(0, 3, "[p]", "name=%s", "a\xff\xc3\x28z\xc3\xa9");
  // 0xFF can never start a character, and 0xC3 lacks its second byte because "(" follows, so each
  // becomes one U+FFFD (EF BF BD). The "(" itself and the valid é stay.
  EXPECT_NE(cached("Corvane_Common").find("name=a\xEF\xBF\xBD\xEF\xBF\xBD(z\xc3\xa9 \n"), std::string::npos);
}

TEST_F(VLLogTest, RotatesOnlyAboveThreeMiB) {
  fs::create_directories(logs_);
  const fs::path log = logs_ / "Corvane_PB.log";
  const std::string exact(VLLog::kMaxLogFileSize, 'a');
  writeFile(log, exact);
  VLLog::printLog(3, 3, "[p]", "first");
  // Taken before the flush empties the cache, to know how many bytes the file must grow by.
  const std::string first = cached("Corvane_PB");
  VLLog::outputLogToFile();
  // The size is checked before the new text is appended: the file was exactly at the limit then,
  // and passes it through this very flush.
  EXPECT_TRUE(archivesOf(logs_, "Corvane_PB").empty()) << "exactly 3 MiB is not rotated";
  EXPECT_EQ(fs::file_size(log), exact.size() + first.size());

  // One byte more: the next flush archives the whole file and writes its text into a fresh one.
  const std::string over = readFile(log);
  ASSERT_GT(over.size(), VLLog::kMaxLogFileSize);
  VLLog::printLog(3, 3, "[p]", "second");
  const std::string pending = cached("Corvane_PB");
  VLLog::outputLogToFile();
  auto archives = archivesOf(logs_, "Corvane_PB");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0], std::regex(R"(Corvane_PB_\d{14}\.log\.gz)"))) << archives[0];
  // The archive holds the file as it was before this flush; the pending line is in the new file
  // and not in both.
  EXPECT_EQ(gunzip(logs_ / archives[0]), over);
  EXPECT_EQ(readFile(log), pending);
}

TEST_F(VLLogTest, EmptyOrNonUtf8LogIsNeverRotated) {
  fs::create_directories(logs_);
  const fs::path log = logs_ / "Corvane_UI.log";
  // Larger than the limit, so it is the invalid byte that prevents archiving and not the size.
  std::string bad(VLLog::kMaxLogFileSize + 10, 'b');
  bad[100] = '\xff';
  writeFile(log, bad);
  VLLog::compressLogFile(log.string());
  EXPECT_TRUE(archivesOf(logs_, "Corvane_UI").empty());
  EXPECT_EQ(fs::file_size(log), bad.size());

  writeFile(log, "");
  VLLog::compressLogFile(log.string());
  EXPECT_TRUE(archivesOf(logs_, "Corvane_UI").empty());
}

TEST_F(VLLogTest, RotationDeletesOldestArchiveNeverTheNewOne) {
  fs::create_directories(logs_);
  const fs::path log = logs_ / "Corvane_Media.log";
  // Four archives, listed in no particular order, plus another category's.
  for (const char* stamp : {"20200101000000", "20190101000000", "20210101000000", "20180101000000"})
    writeFile(logs_ / (std::string("Corvane_Media_") + stamp + ".log.gz"), "old");
  // Older than every Media archive, so it would be the first to go if the clean-up did not look at
  // the category.
  writeFile(logs_ / "Corvane_Connect_20000101000000.log.gz", "other");
  writeFile(log, "current text\n");
  // Called directly, this archives a file of a few bytes; the size limit applies when flushing.
  VLLog::compressLogFile(log.string());
  auto archives = archivesOf(logs_, "Corvane_Media");
  // Four old archives and the new one make five, and the one from 2018 goes to bring them back to
  // four.
  ASSERT_EQ(archives.size(), 4u);
  EXPECT_EQ(archives[0], "Corvane_Media_20190101000000.log.gz");
  EXPECT_FALSE(fs::exists(logs_ / "Corvane_Media_20180101000000.log.gz"));
  EXPECT_TRUE(fs::exists(logs_ / "Corvane_Connect_20000101000000.log.gz"));
  EXPECT_EQ(gunzip(logs_ / archives[3]), "current text\n");
  EXPECT_TRUE(fs::exists(log));
  // The log is emptied rather than deleted.
  EXPECT_EQ(fs::file_size(log), 0u);

  // Archives dated in the future (the clock went back): the new one is the oldest by its
  // name, but it is never the one removed.
  for (auto& a : archivesOf(logs_, "Corvane_Media")) fs::remove(logs_ / a);
  for (const char* stamp : {"20990101000000", "20990102000000", "20990103000000", "20990104000000"})
    writeFile(logs_ / (std::string("Corvane_Media_") + stamp + ".log.gz"), "future");
  writeFile(log, "newest\n");
  VLLog::compressLogFile(log.string());
  archives = archivesOf(logs_, "Corvane_Media");
  ASSERT_EQ(archives.size(), 4u);
  // The new archive sorts first, as its stamp is earlier than 2099. Removing simply the first name
  // would delete the text just saved, so the oldest of the others, 20990101000000, goes instead.
  EXPECT_EQ(gunzip(logs_ / archives[0]), "newest\n");
  EXPECT_FALSE(fs::exists(logs_ / "Corvane_Media_20990101000000.log.gz"));
}

TEST_F(VLLogTest, FailedArchiveKeepsTheLog) {
  fs::create_directories(logs_);
  const fs::path log = logs_ / "Corvane_Task.log";
  writeFile(log, "precious\n");
  // Block the archive's file name for the next few seconds with folders of the same name.
  time_t now = time(nullptr);
  // The archive is named after the second in which it is made, so ten seconds are covered from now
  // on. Both the .part name and the final name are blocked, and the inner folder x keeps the final
  // one from being empty and so easily replaced or removed.
  for (int i = 0; i < 10; ++i) {
    time_t t = now + i;
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    fs::create_directories(logs_ / (std::string("Corvane_Task_") + stamp + ".log.gz.part"));
    fs::create_directories(logs_ / (std::string("Corvane_Task_") + stamp + ".log.gz"));
    fs::create_directories(logs_ / (std::string("Corvane_Task_") + stamp + ".log.gz") / "x");
  }
  VLLog::compressLogFile(log.string());
  // The log may be emptied only once its archive is complete; here that never happens, so the text
  // must still be there.
  EXPECT_EQ(readFile(log), "precious\n");
}

TEST_F(VLLogTest, ManyThreadsLoseNoLines) {
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  // Flushes every 2 ms while the writers are busy, so lines keep arriving during a flush, which is
  // when one could get lost or be written twice.
  std::thread flusher([&] {
    while (!stop) {
      VLLog::outputLogToFile();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) VLLog::printLog(VLLogTask, 3, "[p]", "t%d i%d", t, i);
    });
  for (auto& th : threads) th.join();
  // Set after the writers have finished; the flush below then picks up whatever came in after the
  // last round of this thread.
  stop = true;
  flusher.join();
  VLLog::outputLogToFile();
  std::string text = readFile(logs_ / "Corvane_Task.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines);
  // Each thread's lines keep their order.
  size_t last = 0;
  for (int i = 0; i < kLines; i += 499) {
    size_t at = text.find("] t3 i" + std::to_string(i) + " \n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, last);
    last = at;
  }
}

// Line breaks and other control characters, including DEL and U+0085, turn into visible escapes,
// so text from a file name cannot start a line that looks like a real entry. Tabs and ordinary
// non-ASCII letters stay.
TEST_F(VLLogTest, OutsideTextCannotForgeLines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain name.jpg", "plain name.jpg"},
      {"a\n[2026-01-01 00:00:00.000000][pid=1,tid=1][ERROR] forged", "a\\n[2026-01-01 00:00:00.000000][pid=1,tid=1][ERROR] forged"},
      {"cr\rlf\r\n", "cr\\rlf\\r\\n"},
      {"esc\x1b[31mred\x7f", "esc\\x1b[31mred\\x7f"},
      {"tab\tkept", "tab\tkept"},
      {"nel\xc2\x85next \xc3\xa9", "nel\\u0085next \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VLLog::escapeControls(c.in), c.out);
  }
  VLLog::printLog(VLLogMedia, VLLogLevelInfo, "[p]", "file:%s", "x\ny");
  VLLog::outputLogToFile();
  const std::string text = readFile(logs_ / "Corvane_Media.log");
  // The one newline is the logger's own at the end of the line; the one in the argument became a
  // backslash and an n.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[p] file:x\\ny \n"), std::string::npos) << text;
}

TEST_F(VLLogTest, CacheWithoutFlusherIsBoundedAndCountsDroppedLines) {
  const std::string filler(1000, 'f');
  // The filler alone comes to about twice the cache limit, and each line also has its prefix, so
  // lines have to be dropped without a flush.
  const int lines = static_cast<int>(VLLog::kMaxCachedBytes / 1000) * 2;
  for (int i = 0; i < lines; ++i) VLLog::printLog(VLLogUI, VLLogLevelInfo, "[p]", "%06d %s", i, filler.c_str());
  EXPECT_LE(VLLog::cachedText(VLLogUI).size(), VLLog::kMaxCachedBytes);
  const uint64_t dropped = VLLog::droppedLines(VLLogUI);
  // A deliberately loose bound, since the exact number depends on the length of the prefix and on
  // how the cache makes room.
  EXPECT_GT(dropped, static_cast<uint64_t>(lines / 3));
  VLLog::outputLogToFile();
  const std::string text = readFile(logs_ / "Corvane_UI.log");
  // The count comes first, then the newest lines, oldest first, the last one included.
  const size_t note = text.find("log cache full: " + std::to_string(dropped) + " earlier lines dropped");
  ASSERT_NE(note, std::string::npos);
  char first[16];
  // Lines are numbered from 0 and the oldest go first, so the number dropped is also the number of
  // the first line kept: with 5 dropped, 000000 to 000004 are gone and 000005 leads.
  std::snprintf(first, sizeof first, "] %06d ", static_cast<int>(dropped));
  char last[16];
  std::snprintf(last, sizeof last, "] %06d ", lines - 1);
  EXPECT_LT(note, text.find(first));
  EXPECT_LT(text.find(first), text.find(last));
  // The extra one is the note about the dropped lines, which takes a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines - dropped + 1));
  // Writing the note resets the count, so the next flush does not report the same loss again.
  EXPECT_EQ(VLLog::droppedLines(VLLogUI), 0u);
}

}  // namespace
