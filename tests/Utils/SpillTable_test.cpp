#include "Utils/SpillTable.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

using vlutils::SpillTable;

namespace {

std::vector<std::pair<std::string, std::string>> everything(const SpillTable& t, std::string_view from = {}) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(t.forEachFrom(from, [&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return true;
  }));
  return out;
}

// The names of the files this process holds open.
std::vector<std::string> openFiles() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) out.emplace_back(target, static_cast<size_t>(n));
  }
  if (d) ::closedir(d);
  return out;
}

}  // namespace

TEST(SpillTable, KeepsEachKeyOnceInByteOrderWhateverItsBytes) {
  auto t = SpillTable::create();
  ASSERT_TRUE(t);
  // Bytes above 0x7F sort after ASCII (as unsigned), a key before the longer keys it begins, the
  // empty key first; NUL bytes and empty values are kept as they are.
  const std::vector<std::string> keys = {"b", std::string("a\0b", 3), "a", "", "\xC3\xA9", "ab", "a/"};
  for (const auto& k : keys) EXPECT_EQ(t->insert(k, k + "=v"), SpillTable::Result::Done) << k;
  EXPECT_EQ(t->insert("a", "other"), SpillTable::Result::Present);
  EXPECT_EQ(t->insert("empty", ""), SpillTable::Result::Done);
  EXPECT_EQ(t->size(), keys.size() + 1);

  std::string v;
  EXPECT_EQ(t->find("a", &v), SpillTable::Result::Present);
  EXPECT_EQ(v, "a=v");  // the first value stays
  EXPECT_EQ(t->find("empty", &v), SpillTable::Result::Present);
  EXPECT_EQ(v, "");
  EXPECT_EQ(t->find(std::string("a\0b", 3), &v), SpillTable::Result::Present);
  EXPECT_EQ(v, std::string("a\0b=v", 5));
  EXPECT_EQ(t->find("c"), SpillTable::Result::Missing);

  std::vector<std::string> sorted = keys;
  sorted.push_back("empty");
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> got;
  for (const auto& [k, value] : everything(*t)) got.push_back(k);
  EXPECT_EQ(got, sorted);
}

TEST(SpillTable, PrefixAndFromWalkOnlyWhatTheyName) {
  auto t = SpillTable::create();
  ASSERT_TRUE(t);
  for (const char* k : {"app/a.db", "app/sub/b.db", "app_x/c.db", "apo", "app", "apq", "z"}) t->insert(k, "");
  t->insert("\xFF\xFF" "a", "");
  t->insert("\xFF\xFF", "");
  t->insert("\xFF", "");
  const auto keysWith = [&](std::string_view prefix) {
    std::vector<std::string> out;
    EXPECT_TRUE(t->forEachWithPrefix(prefix, [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return true;
    }));
    return out;
  };
  EXPECT_EQ(keysWith("app/"), (std::vector<std::string>{"app/a.db", "app/sub/b.db"}));
  EXPECT_EQ(keysWith("app"), (std::vector<std::string>{"app", "app/a.db", "app/sub/b.db", "app_x/c.db"}));
  // A prefix of 0xFF bytes has no key past it: the walk runs to the end.
  EXPECT_EQ(keysWith("\xFF\xFF"), (std::vector<std::string>{"\xFF\xFF", "\xFF\xFF" "a"}));
  EXPECT_TRUE(keysWith("nothing").empty());

  const auto from = everything(*t, "apq");
  ASSERT_EQ(from.size(), 5u);
  EXPECT_EQ(from.front().first, "apq");
  // The walk stops where the caller says.
  size_t seen = 0;
  EXPECT_TRUE(t->forEachFrom("", [&](std::string_view, std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2u);
}

// Far more entries than the cache holds go to the file of no name and come back whole; the
// file's name is gone while it is in use.
TEST(SpillTable, ManyMoreEntriesThanItsCacheComeBackWhole) {
  const auto before = openFiles();
  auto t = SpillTable::create(64u << 10);
  ASSERT_TRUE(t);
  std::mt19937 random(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back("Recordings/Sound/" + std::to_string(random()) + "-" + std::to_string(i));
  for (const auto& k : keys) ASSERT_EQ(t->insert(k, "value of " + k), SpillTable::Result::Done);
  EXPECT_EQ(t->size(), keys.size());
  for (size_t i = 0; i < keys.size(); i += 97) {
    std::string v;
    ASSERT_EQ(t->find(keys[i], &v), SpillTable::Result::Present);
    EXPECT_EQ(v, "value of " + keys[i]);
  }
  std::sort(keys.begin(), keys.end());
  const auto all = everything(*t);
  ASSERT_EQ(all.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(all[i].first, keys[i]);

  for (const auto& name : openFiles()) {
    if (std::find(before.begin(), before.end(), name) != before.end()) continue;
    if (name.rfind("/", 0) != 0) continue;  // pipes, sockets
    EXPECT_NE(name.find("(deleted)"), std::string::npos) << name << " is still named";
  }
}

TEST(SpillTable, CallsFromManyThreadsAreTakenOneAtATime) {
  auto t = SpillTable::create(16u << 10);
  ASSERT_TRUE(t);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        const std::string k = std::to_string(w) + "/" + std::to_string(i);
        ASSERT_EQ(t->insert(k, k), SpillTable::Result::Done);
        std::string v;
        ASSERT_EQ(t->find(k, &v), SpillTable::Result::Present);
        ASSERT_EQ(v, k);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->size(), 8000u);
  EXPECT_FALSE(t->failed());
}

// Entries taken together go in by key, those of one key in the order given (the first is kept),
// and each outcome reaches its own entry.
TEST(SpillTable, ManyEntriesTakenTogetherKeepTheFirstOfEachKey) {
  auto t = SpillTable::create();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->insert("b", "before"), SpillTable::Result::Done);
  std::vector<SpillTable::Entry> entries = {{"c", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}};
  std::vector<SpillTable::Result> results(entries.size(), SpillTable::Result::Failed);
  t->insertMany(entries, [&](size_t i, SpillTable::Result r) { results[i] = r; });
  EXPECT_EQ(results, (std::vector<SpillTable::Result>{SpillTable::Result::Done, SpillTable::Result::Done,
                                                       SpillTable::Result::Present, SpillTable::Result::Present,
                                                       SpillTable::Result::Present}));
  EXPECT_EQ(everything(*t), (std::vector<std::pair<std::string, std::string>>{{"a", "2"}, {"b", "before"}, {"c", "1"}}));
}
