// Reading a record for a restore: only regular files inside the record folder, no link
// followed on the way, and the bytes of the file that was checked.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/SpillTable.h"
#include "backup/engine/RecordFiles.h"
#include "backup/records/VLRecordSizes.h"
#include "common/file_size_limit.h"
#include "platform/crypto.h"

namespace {

namespace fs = std::filesystem;
using recordfiles::EntryState;
using recordfiles::RecordFolder;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    top = fs::temp_directory_path() / ("record-files-" + std::to_string(::getpid()));
    fs::remove_all(top);
    record = top / "record";
    fs::create_directories(record / "sub");
    fs::create_directories(top / "outside");
    write(record / "a.db", "inside");
    write(record / "sub" / "b.db", "inside too");
    write(top / "outside" / "secret.db", "outside");
    fs::create_symlink(top / "outside" / "secret.db", record / "link.db");
    fs::create_directory_symlink(top / "outside", record / "linkdir");
    fs::create_symlink("a.db", record / "relative.db");
    // A link to a folder inside the record, and a second name of a file outside it.
    fs::create_directory_symlink("sub", record / "alias");
    fs::create_hard_link(top / "outside" / "secret.db", record / "hard.db");
    ASSERT_EQ(::mkfifo((record / "pipe.db").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(top); }
  static void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

  fs::path top, record;
};

TEST_F(RecordFiles, OnlyRegularFilesReachedWithoutALinkAreRead) {
  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  struct Case {
    const char* rel;
    EntryState state;
  };
  for (const Case& c : {Case{"a.db", EntryState::Ready}, Case{"sub/b.db", EntryState::Ready},
                        Case{"missing.db", EntryState::Missing}, Case{"nosuch/b.db", EntryState::Missing},
                        Case{"link.db", EntryState::Refused}, Case{"relative.db", EntryState::Refused},
                        Case{"linkdir/secret.db", EntryState::Refused}, Case{"pipe.db", EntryState::Refused},
                        Case{"alias/b.db", EntryState::Refused}, Case{"hard.db", EntryState::Refused},
                        Case{"sub", EntryState::Refused}, Case{"../outside/secret.db", EntryState::Refused},
                        Case{"sub/../a.db", EntryState::Refused}, Case{"a.db/x", EntryState::Refused}}) {
    SCOPED_TRACE(c.rel);
    const auto f = folder->file(c.rel);
    EXPECT_EQ(f.state(), c.state);
    if (c.state == EntryState::Ready) EXPECT_EQ(readAll(f.path()), c.rel == std::string("a.db") ? "inside" : "inside too");
    else EXPECT_TRUE(f.path().empty());
  }
  EXPECT_EQ(folder->folderState("sub"), EntryState::Ready);
  EXPECT_EQ(folder->folderState("linkdir"), EntryState::Refused);
  EXPECT_EQ(folder->folderState("alias"), EntryState::Refused);
  EXPECT_EQ(folder->folderState("nosuch"), EntryState::Missing);
}

// A folder reached once for many files: each of its files is checked as a file reached alone.
TEST_F(RecordFiles, FilesOfAFolderReachedOnceAreCheckedAsFilesReachedAlone) {
  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  const auto top = folder->folder("");
  ASSERT_EQ(top.state(), EntryState::Ready);
  for (const char* name : {"a.db", "missing.db", "link.db", "relative.db", "pipe.db", "hard.db", "sub", "alias", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(top.file(name).state(), folder->file(name).state());
  }
  EXPECT_EQ(top.file("sub/b.db").state(), EntryState::Refused);  // one name, never a path
  const auto sub = folder->folder("sub");
  const auto b = sub.file("b.db");
  ASSERT_TRUE(b.ready());
  EXPECT_EQ(readAll(b.path()), "inside too");
  EXPECT_EQ(b.name(), "sub/b.db");
  for (const auto& [rel, state] : {std::pair{"linkdir", EntryState::Refused}, {"alias", EntryState::Refused},
                                   {"nosuch", EntryState::Missing}, {"a.db", EntryState::Refused}}) {
    SCOPED_TRACE(rel);
    const auto dir = folder->folder(rel);
    EXPECT_EQ(dir.state(), state);
    EXPECT_EQ(dir.file("secret.db").state(), state);
  }
}

TEST_F(RecordFiles, TheCheckedFileIsReadEvenWhenItsNameIsSwappedForALink) {
  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  const auto f = folder->file("a.db");
  ASSERT_TRUE(f.ready());
  fs::remove(record / "a.db");
  fs::create_symlink(top / "outside" / "secret.db", record / "a.db");
  EXPECT_EQ(readAll(f.path()), "inside");
  EXPECT_EQ(f.size(), 6u);
}

TEST_F(RecordFiles, ListingsHoldRegularFilesAndCountWhatWasRefused) {
  // A record folder reached through a link of the user's is the user's choice.
  fs::create_directory_symlink(record, top / "chosen");
  auto folder = RecordFolder::open(top / "chosen");
  ASSERT_TRUE(folder);
  const auto flat = folder->files("", false);
  EXPECT_EQ(flat.files, (std::vector<std::string>{"a.db"}));
  EXPECT_EQ(flat.refused, 6u);  // link.db, relative.db, linkdir, pipe.db, alias, hard.db
  const auto deep = folder->files("", true);
  EXPECT_EQ(deep.files, (std::vector<std::string>{"a.db", "sub/b.db"}));
  EXPECT_EQ(deep.refused, 6u);
  EXPECT_TRUE(folder->files("nosuch", true).missing);
  const auto linked = folder->files("linkdir", true);
  EXPECT_TRUE(linked.files.empty());
  EXPECT_EQ(linked.refused, 1u);
  EXPECT_FALSE(RecordFolder::open(top / "nothing"));
}

// Held to the record's list: a file of another size is Damaged whether or not the list has its
// digest (a list of an earlier form has sizes only), also at a look at it; one of the same size
// but other bytes is Damaged when read. Files the list names and the record lost are named.
TEST_F(RecordFiles, FilesAreHeldToTheSizesAndDigestsTheListGives) {
  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  write(record / "sub" / "c.db", "other bytes");  // the digest below is that of "inside too!", as long
  const std::string elevenBytes = "1ac2ca8e6044cab13e1d8d9cab62621877b804b05cf277700b6ddd404e0c194f";
  auto list = vlrecord::readRecordList(vlrecord::recordSizesText(
      {{"a.db", 5}, {"sub/b.db", 10}, {"sub/c.db", 11}, {"sub/gone.db", 1}},
      {{"sub/b.db", "0000000000000000000000000000000000000000000000000000000000000000"}, {"sub/c.db", elevenBytes}}));
  ASSERT_TRUE(list);
  folder->keepWrittenSizes(std::move(*list));
  using Read = RecordFolder::Read;
  struct Case {
    const char* rel;
    Read read;
    EntryState state;
  };
  for (const Case& c : {Case{"a.db", Read::Content, EntryState::Damaged}, Case{"a.db", Read::SizeOnly, EntryState::Damaged},
                        Case{"sub/b.db", Read::SizeOnly, EntryState::Ready},
                        Case{"sub/b.db", Read::Content, EntryState::Damaged},
                        Case{"sub/c.db", Read::Content, EntryState::Damaged},
                        Case{"sub/c.db", Read::SizeOnly, EntryState::Ready}}) {
    SCOPED_TRACE(std::string(c.rel) + (c.read == Read::Content ? " read" : " looked at"));
    EXPECT_EQ(folder->file(c.rel, c.read).state(), c.state);
    const std::string rel = c.rel;
    const auto slash = rel.rfind('/');
    const auto dir = folder->folder(slash == std::string::npos ? "" : rel.substr(0, slash));
    EXPECT_EQ(dir.file(rel.substr(slash == std::string::npos ? 0 : slash + 1), c.read).state(), c.state);
  }
  const auto found = folder->files("sub", false);
  EXPECT_EQ(found.lostFiles, std::vector<std::string>{"gone.db"});
  EXPECT_EQ(found.lost, 1u);
  // The listing's sizes, held to the list the same way.
  ASSERT_EQ(found.files, (std::vector<std::string>{"b.db", "c.db"}));
  EXPECT_EQ(found.sizes, (std::vector<uint64_t>{10, 11}));
  EXPECT_TRUE(folder->writtenSize("sub/b.db", 10));
  EXPECT_FALSE(folder->writtenSize("a.db", 6));
  EXPECT_TRUE(folder->writtenSize("unlisted.db", 6));
}

// The bytes read again to be sent are held to what the record vouches for: to the read that
// proved the file's digest as it was opened (its fingerprint), or, when no digest was taken then,
// to the list's digest itself. A changed byte, a byte missing or one too many fails either way.
TEST_F(RecordFiles, BytesReadAgainAreHeldToTheProvedReadOrToTheListsDigest) {
  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  const std::string bytes = "the bytes the backup wrote";
  write(record / "p.db", bytes);
  const auto sha = platform::digest(platform::DigestAlgorithm::SHA256, platform::asBytes(bytes));
  ASSERT_TRUE(sha);
  auto list = vlrecord::readRecordList(
      vlrecord::recordSizesText({{"p.db", bytes.size()}}, {{"p.db", platform::hexEncode(sha.value())}}));
  ASSERT_TRUE(list);
  folder->keepWrittenSizes(std::move(*list));
  using Read = RecordFolder::Read;
  std::string changed = bytes;
  changed[3] ^= 1;
  for (const Read read : {Read::Content, Read::SizeOnly}) {
    const auto file = folder->file("p.db", read);
    ASSERT_EQ(file.state(), EntryState::Ready);
    EXPECT_EQ(file.proved().has_value(), read == Read::Content);
    struct Case {
      std::string sent;
      bool passes;
    };
    for (const Case& c : {Case{bytes, true}, Case{changed, false}, Case{bytes.substr(1), false},
                          Case{bytes + "!", false}}) {
      SCOPED_TRACE((read == Read::Content ? "proved, sent: " : "not proved, sent: ") + c.sent);
      recordfiles::ContentCheck check(file.name(), file.listed(), file.proved());
      // Sent in two pieces, as blocks go.
      const auto* data = reinterpret_cast<const uint8_t*>(c.sent.data());
      const bool blocks = check.block(data, 5) && check.block(data + 5, c.sent.size() - 5);
      EXPECT_EQ(blocks && check.end(), c.passes);
    }
  }
}

// A list of twenty thousand files proved from the record's own file: each file is held to it,
// and a folder's listing names exactly the files the list gives below that folder that are gone
// (a folder whose name begins another's, "media/d4" beside "media/d40", takes none of the other's).
TEST_F(RecordFiles, AListOfManyThousandFilesHoldsEachFileAndNamesTheLostOnes) {
  const auto nameOf = [](size_t k, size_t i) {
    return "media/d" + std::to_string(k) + "/" + std::to_string(i) + ".jpg";
  };
  const auto bytesOf = [](size_t i) { return std::string(i % 13, static_cast<char>('a' + i % 26)); };
  const auto hex = [](const std::string& bytes) {
    vlrecord::ContentDigest d;
    d.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return d.finish();
  };
  vlrecord::RecordSizes sizes = {{"a.db", 6}, {"sub/b.db", 10}};
  vlrecord::RecordDigests digests;
  for (size_t k = 0; k < 50; ++k)
    for (size_t i = 0; i < 400; ++i) {
      sizes[nameOf(k, i)] = bytesOf(i).size();
      digests[nameOf(k, i)] = hex(bytesOf(i));
    }
  const std::string description = "the description";
  sizes[vlrecord::kDescriptionName] = description.size();
  digests[vlrecord::kDescriptionName] = hex(description);
  write(record / vlrecord::kRecordSizesName, vlrecord::recordSizesText(sizes, digests));
  // Only "media/d7" is in the record, less every fiftieth of its files from the fourth.
  fs::create_directories(record / "media" / "d7");
  std::vector<std::string> lostInD7;
  for (size_t i = 0; i < 400; ++i) {
    if (i % 50 == 3) {
      lostInD7.push_back(std::to_string(i) + ".jpg");
      continue;
    }
    write(record / nameOf(7, i), bytesOf(i));
  }
  std::sort(lostInD7.begin(), lostInD7.end());

  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  {
    const auto list = folder->file(vlrecord::kRecordSizesName);
    ASSERT_TRUE(list.ready());
    auto proof = vlrecord::proveRecordList(list.descriptor(), description, vlrecord::thisProgramVersion());
    ASSERT_EQ(proof.state, vlrecord::ListProof::Proved) << proof.why;
    folder->keepWrittenSizes(std::move(proof.list));
  }

  const auto d7 = folder->files("media/d7", false);
  EXPECT_EQ(d7.files.size(), 400u - lostInD7.size());
  EXPECT_EQ(d7.lostFiles, lostInD7);
  EXPECT_EQ(d7.lost, lostInD7.size());
  const auto d4 = folder->files("media/d4", false);
  EXPECT_TRUE(d4.missing);
  ASSERT_EQ(d4.lost, 400u);
  for (const auto& f : d4.lostFiles) EXPECT_EQ(f.find('/'), std::string::npos) << f;
  const auto media = folder->files("media", true);
  EXPECT_EQ(media.lost, 50u * 400u - d7.files.size());
  EXPECT_TRUE(std::is_sorted(media.lostFiles.begin(), media.lostFiles.end()));
  EXPECT_EQ(folder->files("media", false).lost, 0u);  // the list names no file directly in "media"

  for (const char* rel : {"media/d4", "media/d49", "media/d4/399.jpg", "media", "sub/b.db"})
    EXPECT_TRUE(folder->written(rel)) << rel;
  for (const char* rel : {"media/d", "media/d50", "media/d4/399.jp", "media/d4/", "med", "sub/b"})
    EXPECT_FALSE(folder->written(rel)) << rel;
  EXPECT_TRUE(folder->writtenSize(nameOf(7, 12), 12));
  EXPECT_FALSE(folder->writtenSize(nameOf(7, 12), 11));
  EXPECT_TRUE(folder->writtenSize("media/d7/unlisted.jpg", 11));

  // Every file there is Ready; one of another content of the same size is Damaged when read.
  const auto dir = folder->folder("media/d7");
  size_t notReady = 0;
  for (const auto& f : d7.files)
    if (dir.file(f).state() != EntryState::Ready) ++notReady;
  EXPECT_EQ(notReady, 0u);
  write(record / nameOf(7, 12), std::string(12, 'z'));
  EXPECT_EQ(folder->file(nameOf(7, 12)).state(), EntryState::Damaged);
  EXPECT_EQ(folder->file(nameOf(7, 12), RecordFolder::Read::SizeOnly).state(), EntryState::Ready);
  write(record / nameOf(7, 15), "x");  // written as 2 bytes
  EXPECT_EQ(dir.file("15.jpg", RecordFolder::Read::SizeOnly).state(), EntryState::Damaged);
}

// A list whose table can no longer be read (here one that failed to spill: the process may write
// no file past a size of 0) lets no file through as written: every file is Damaged, listed or not,
// however it is reached; no size is as written; every place may have been written; and a listing
// counts what it cannot know of as lost.
TEST_F(RecordFiles, AListThatCannotBeReadLetsNoFileThrough) {
  std::shared_ptr<vlutils::SpillTable> table = vlutils::SpillTable::create(16 << 10);
  ASSERT_TRUE(table);
  testcommon::FileSizeLimit full(0);
  ASSERT_TRUE(full.ok());
  for (size_t i = 0; i < 100000 && !table->failed(); ++i)
    table->insert("picture/storage/" + std::to_string(i) + ".jpg", std::string(41, '\1'));
  full.lift();
  ASSERT_TRUE(table->failed());

  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  vlrecord::RecordList list(table, true);
  EXPECT_TRUE(list.failed());
  EXPECT_EQ(list.lookUp("a.db"), vlrecord::RecordList::Lookup::Failed);
  folder->keepWrittenSizes(std::move(list));
  for (const auto read : {RecordFolder::Read::Content, RecordFolder::Read::SizeOnly}) {
    EXPECT_EQ(folder->file("a.db", read).state(), EntryState::Damaged);
    EXPECT_EQ(folder->file("sub/b.db", read).state(), EntryState::Damaged);
    EXPECT_EQ(folder->folder("sub").file("b.db", read).state(), EntryState::Damaged);
  }
  // What is not a regular file of the record stays what it was.
  EXPECT_EQ(folder->file("missing.db").state(), EntryState::Missing);
  EXPECT_EQ(folder->file("link.db").state(), EntryState::Refused);
  EXPECT_FALSE(folder->writtenSize("a.db", 6));
  EXPECT_FALSE(folder->writtenSize("unlisted.db", 6));
  EXPECT_TRUE(folder->written("anything"));
  const auto sub = folder->files("sub", false);
  EXPECT_EQ(sub.files, std::vector<std::string>{"b.db"});
  EXPECT_EQ(sub.lost, 1u);
  EXPECT_EQ(sub.lostFiles, std::vector<std::string>{""});
  const auto gone = folder->files("gone", true);
  EXPECT_TRUE(gone.missing);
  EXPECT_EQ(gone.lost, 1u);
}

// A walk of one folder hands over, one at a time, the files its listing holds, with their sizes,
// and counts the refused entries and the files the record's list names there that are gone as
// the listing does (a file turned into a link or given a second name is gone, as a missing one).
TEST_F(RecordFiles, AWalkOfAFolderMeetsWhatItsListingHolds) {
  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  const auto compare = [&] {
    for (const char* rel : {"", "sub", "nosuch", "linkdir", "alias", "a.db"}) {
      SCOPED_TRACE(std::string("folder \"") + rel + "\"");
      std::vector<std::pair<std::string, uint64_t>> met;
      const auto walk = folder->eachFile(rel, [&](const std::string& name, uint64_t size) { met.emplace_back(name, size); });
      std::sort(met.begin(), met.end());
      const auto found = folder->files(rel, false);
      std::vector<std::pair<std::string, uint64_t>> listed;
      for (size_t i = 0; i < found.files.size(); ++i) listed.emplace_back(found.files[i], found.sizes[i]);
      EXPECT_EQ(met, listed);
      EXPECT_EQ(walk.refused, found.refused);
      EXPECT_EQ(walk.missing, found.missing);
      EXPECT_EQ(walk.lost, found.lost);
    }
  };
  compare();
  auto list = vlrecord::readRecordList(vlrecord::recordSizesText(
      {{"a.db", 6}, {"gone.db", 1}, {"link.db", 7}, {"hard.db", 7}, {"pipe.db", 0}, {"sub/b.db", 10},
       {"sub/deeper/c.db", 1}, {"nosuch/x.db", 1}, {"nosuch/y.db", 1}, {"linkdir/secret.db", 7}},
      {}));
  ASSERT_TRUE(list);
  folder->keepWrittenSizes(std::move(*list));
  compare();
  uint64_t files = 0;
  const auto top = folder->eachFile("", [&](const std::string&, uint64_t) { ++files; });
  EXPECT_EQ(files, 1u);      // a.db
  EXPECT_EQ(top.refused, 6u);  // link.db, relative.db, linkdir, pipe.db, alias, hard.db
  EXPECT_EQ(top.lost, 4u);     // gone.db, link.db, hard.db, pipe.db
  const auto missing = folder->eachFile("nosuch", [&](const std::string&, uint64_t) { ++files; });
  EXPECT_TRUE(missing.missing);
  EXPECT_EQ(missing.lost, 2u);
}

// Files opened ahead of their use come back each to its own index, in whatever order they are
// taken; one taken before the thread reaches it is opened by the caller and passed by.
TEST_F(RecordFiles, FilesOpenedAheadComeBackEachOnce) {
  auto folder = RecordFolder::open(record);
  ASSERT_TRUE(folder);
  const std::vector<std::string> names = {"a.db", "missing.db", "sub/b.db", "a.db", "sub/b.db"};
  std::mutex mutex;
  std::vector<size_t> opened;
  recordfiles::OpenedAhead ahead(
      names.size(),
      [&](size_t i) -> std::optional<recordfiles::RecordFile> {
        {
          std::lock_guard lock(mutex);
          opened.push_back(i);
        }
        auto f = folder->file(names[i]);
        if (!f.ready()) return std::nullopt;
        return f;
      },
      2);
  for (const size_t i : {4u, 0u, 2u, 1u, 3u}) {
    SCOPED_TRACE(i);
    const auto f = ahead.take(i);
    ASSERT_EQ(f.has_value(), i != 1);
    if (!f) continue;
    EXPECT_EQ(readAll(f->path()), names[i] == "a.db" ? "inside" : "inside too");
  }
  std::lock_guard lock(mutex);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
