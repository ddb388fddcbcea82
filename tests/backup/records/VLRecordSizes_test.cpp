// The record's list of its files' written sizes: what a backup measures, and a list read back
// only when it is whole.
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/records/VLRecordSizes.h"
#include "backup/records/support/RecordFiles.h"
#include "platform/files.h"
#include "common/file_size_limit.h"

namespace {

namespace fs = std::filesystem;

// Every file's size, and the digests taken (hex), by path, as the list's walk gives them.
vlrecord::RecordSizes sizesOf(const vlrecord::RecordList& list) {
  vlrecord::RecordSizes out;
  EXPECT_TRUE(list.forEachWithPrefix("", [&](const vlrecord::ListedFile& f) {
    out.emplace_hint(out.end(), f.path, f.bytes);
    return true;
  }));
  return out;
}
vlrecord::RecordDigests digestsOf(const vlrecord::RecordList& list) {
  vlrecord::RecordDigests out;
  EXPECT_TRUE(list.forEachWithPrefix("", [&](const vlrecord::ListedFile& f) {
    if (f.hasDigest) out.emplace_hint(out.end(), f.path, f.sha256Hex());
    return true;
  }));
  return out;
}
std::optional<vlrecord::RecordSizes> readSizes(std::string_view text) {
  const auto list = vlrecord::readRecordList(text);
  if (!list) return std::nullopt;
  return sizesOf(*list);
}

// What a list says when read, in the form its writer takes.
struct ReadBack {
  vlrecord::RecordSizes sizes;
  vlrecord::RecordDigests digests;
  bool sealed = false;
  bool operator==(const ReadBack&) const = default;
};
std::optional<ReadBack> readBack(std::string_view text) {
  const auto list = vlrecord::readRecordList(text);
  if (!list) return std::nullopt;
  return ReadBack{sizesOf(*list), digestsOf(*list), list->sealed()};
}

TEST(VLRecordSizes, NamesOfEveryKindGoBackAsWritten) {
  const vlrecord::RecordSizes sizes = {{"contact.db", 50},
                                       {"picture/storage/DCIM/a b.jpg.enc", 141000},
                                       {"picture/storage/DCIM/tab\there\\and\nline\rend.jpg", 0},
                                       {"wechatTar/MicroMsg/msg1.tar.enc", 18446744073709551615ull}};
  const std::string text = vlrecord::recordSizesText(sizes);
  EXPECT_EQ(readSizes(text), sizes);
  // A list cut anywhere, or with a changed count or size, is no list.
  for (size_t cut = 0; cut < text.size(); ++cut)
    EXPECT_FALSE(readSizes(text.substr(0, cut))) << cut;
  std::string counted = text;
  counted.replace(counted.rfind("end 4"), 5, "end 3");
  EXPECT_FALSE(readSizes(counted));
  std::string sized = text;
  sized.replace(sized.find("50\t"), 3, "5x\t");
  EXPECT_FALSE(readSizes(sized));
  EXPECT_EQ(readSizes(vlrecord::recordSizesText({})), vlrecord::RecordSizes{});
}

TEST(VLRecordSizes, DigestsGoBackWithTheirFilesAndAListWithoutThemStillReads) {
  const std::string a(64, 'a'), b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const vlrecord::RecordSizes sizes = {{"contact.db", 50}, {"tab\there.jpg.enc", 7}, {"no digest.tar", 3}};
  const vlrecord::RecordDigests digests = {{"contact.db", a}, {"tab\there.jpg.enc", b}, {"gone.db", a}};
  const std::string text = vlrecord::recordSizesText(sizes, digests);
  // A digest of a file the list does not name is left out.
  EXPECT_EQ(readBack(text), (ReadBack{sizes, {{"contact.db", a}, {"tab\there.jpg.enc", b}}, true}));
  for (size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(vlrecord::readRecordList(text.substr(0, cut))) << cut;
  // A list of the first form (sizes only) reads, and checks sizes only; it holds no digests.
  const std::string sizesOnly = "tavik record files 1\n50\tcontact.db\n3\ta\\tb.db\nend 2\n";
  EXPECT_EQ(readBack(sizesOnly), (ReadBack{{{"contact.db", 50}, {"a\tb.db", 3}}, {}}));
  for (const std::string& bad : {"tavik record files 1\n50\tcontact.db\t" + a + "\nend 1\n",
                                "tavik record files 2\n50\tcontact.db\t" + a.substr(1) + "\nend 1\n",
                                "tavik record files 2\n50\tcontact.db\t" + std::string(64, 'A') + "\nend 1\n",
                                "tavik record files 2\n50\tcontact.db\t" + a + "\t" + a + "\nend 1\n",
                                std::string("tavik record files 3\n50\tcontact.db\nend 1\n"),
                                std::string("tavik record files 1\n50\tsms.db\n3\tsms.db\nend 2\n")})
    EXPECT_FALSE(vlrecord::readRecordList(bad)) << bad;
  // A list whose lines are out of order still finds each of its files.
  const auto unordered = vlrecord::readRecordList("tavik record files 2\n3\tz.db\n50\ta.db\t" + a + "\nend 2\n");
  ASSERT_TRUE(unordered);
  ASSERT_TRUE(unordered->find("a.db"));
  EXPECT_EQ(unordered->find("a.db")->sha256Hex(), a);
  ASSERT_TRUE(unordered->find("z.db"));
  EXPECT_EQ(unordered->find("z.db")->bytes, 3u);
  EXPECT_FALSE(unordered->find("m.db"));
}

// The present form seals its lines with its last one: a list whose lines were altered in any way
// that keeps its form (a size, a name, a digest, the seal) is no list, so a record cannot pass off
// a file under a changed line. The earlier forms still read, unsealed.
TEST(VLRecordSizes, AListOfThePresentFormIsSealedByItsLastLine) {
  const std::string a(64, 'a'), b(64, 'b');
  const vlrecord::RecordSizes sizes = {{"backupinfo.ini", 20}, {"picture.xml", 300}, {"sms.db", 50}};
  const vlrecord::RecordDigests digests = {{"backupinfo.ini", a}, {"picture.xml", b}, {"sms.db", a}};
  const std::string text = vlrecord::recordSizesText(sizes, digests);
  EXPECT_TRUE(vlrecord::isSealedListText(text));
  const auto read = vlrecord::readRecordList(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->sealed());
  EXPECT_EQ(sizesOf(*read), sizes);
  EXPECT_EQ(digestsOf(*read), digests);
  const auto altered = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  const std::string seal = text.substr(text.rfind(' ') + 1, 64);
  std::string otherSeal = seal;
  otherSeal[10] = otherSeal[10] == '0' ? '1' : '0';
  for (const std::string& bad : {altered("50\tsms.db", "51\tsms.db"), altered("\tsms.db", "\tsmt.db"),
                                 altered("\tpicture.xml\t" + b, "\tpicture.xml\t" + a),
                                 altered("300\tpicture.xml\t" + b + "\n", ""), altered(seal, otherSeal),
                                 altered(" " + seal, ""), altered("tavik record files 3", "tavik record files 2")})
    EXPECT_FALSE(vlrecord::readRecordList(bad)) << bad;
  // A list of the form before (digests, no seal) reads as it did, unsealed.
  const auto unsealed = vlrecord::readRecordList("tavik record files 2\n50\tsms.db\t" + a + "\nend 1\n");
  ASSERT_TRUE(unsealed);
  EXPECT_FALSE(unsealed->sealed());
  EXPECT_EQ(digestsOf(*unsealed), (vlrecord::RecordDigests{{"sms.db", a}}));
  EXPECT_FALSE(vlrecord::isSealedListText("tavik record files 2\n50\tsms.db\nend 1\n"));
}

// A list of the present form over these lines (each "<bytes>\t<path>[\t<digest>]" as written),
// in their order, sealed as the writer seals it.
std::string sealedList(const std::vector<std::string>& lines) {
  std::string text = "tavik record files 3\n";
  for (const auto& l : lines) text += l + "\n";
  const auto seal = platform::sha256(std::vector<uint8_t>(text.begin(), text.end()));
  return text + "end " + std::to_string(lines.size()) + " " + platform::hexEncode(seal.value()) + "\n";
}

// What a list of many files proves, read from its file: its bytes named as written.
struct ManyFiles {
  vlrecord::RecordSizes sizes;
  vlrecord::RecordDigests digests;
  std::string description = "[header]\nversion=this one\n";
  std::vector<std::string> lines;  // the list's file lines, in order of the paths
};
ManyFiles manyFiles(size_t count) {
  ManyFiles out;
  const auto hex = [](std::string_view bytes) {
    return platform::hexEncode(platform::sha256(std::vector<uint8_t>(bytes.begin(), bytes.end())).value());
  };
  for (size_t i = 0; i < count; ++i) {
    // A hundred folders; names with every escaped byte and bytes past ASCII among them.
    std::string path = "picture/storage/f" + std::to_string(i % 100) + "/" + std::to_string(i);
    if (i % 501 == 0) path += "\ttab\\back\nline\rend";
    if (i % 333 == 0) path += "\xC3\xA9\xFF";
    path += ".jpg.enc";
    out.sizes[path] = i * 1000003ull % 5000000;
    if (i % 7 != 0) out.digests[path] = hex(path);  // every seventh without its digest
  }
  out.sizes[vlrecord::kDescriptionName] = out.description.size();
  out.digests[vlrecord::kDescriptionName] = hex(out.description);
  return out;
}

// Every file of the list walked below the prefix, as the sizes map holds them.
vlrecord::RecordSizes below(const vlrecord::RecordSizes& sizes, const std::string& prefix) {
  vlrecord::RecordSizes out;
  for (const auto& [path, bytes] : sizes)
    if (path.compare(0, prefix.size(), prefix) == 0) out.emplace(path, bytes);
  return out;
}

// A list of twenty thousand files, some lines far longer than others, is read from its file a
// block at a time (lines cut by the blocks' ends) and proves the same as its text: each file is
// found with its size and digest, the files below a folder come in order of their paths and only
// they, and a file it does not name is not found. Cut, altered, or naming a file twice anywhere
// in it, it proves nothing.
TEST(VLRecordSizes, AListOfManyThousandFilesIsReadFromItsFileAndFound) {
  const tavik_test::ScratchDir dir("record-list-many");
  const ManyFiles many = manyFiles(20000);
  const std::string text = vlrecord::recordSizesText(many.sizes, many.digests);
  ASSERT_GT(text.size(), size_t{20} << 16);  // many blocks
  const auto prove = [&](const std::string& bytes, const std::optional<std::string>& version) {
    tavik_test::writeFile(dir.path / "list", bytes);
    const int fd = ::open((dir.path / "list").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // Read from its start whatever the descriptor's offset.
    ::lseek(fd, 12345, SEEK_SET);
    auto proof = vlrecord::proveRecordList(fd, many.description, version);
    ::close(fd);
    return proof;
  };
  const std::string thisVersion = vlrecord::thisProgramVersion();
  auto proof = prove(text, thisVersion);
  ASSERT_EQ(proof.state, vlrecord::ListProof::Proved) << proof.why;
  const vlrecord::RecordList& list = proof.list;
  EXPECT_TRUE(list.sealed());
  EXPECT_FALSE(list.failed());
  size_t wrong = 0;
  for (const auto& [path, bytes] : many.sizes) {
    const auto found = list.find(path);
    const auto digest = many.digests.find(path);
    if (!found || found->path != path || found->bytes != bytes ||
        found->sha256Hex() != (digest == many.digests.end() ? "" : digest->second))
      ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(sizesOf(list), many.sizes);
  EXPECT_EQ(digestsOf(list), many.digests);
  for (const std::string prefix : {"picture/storage/f37/", "picture/storage/f3", "picture/storage/f99/1",
                                   "picture/storage/f0/0", "picture/", "picture/storage/f370/", "p", "q", ""}) {
    SCOPED_TRACE(prefix);
    vlrecord::RecordSizes walked;
    std::string last;
    bool ordered = true;
    EXPECT_TRUE(list.forEachWithPrefix(prefix, [&](const vlrecord::ListedFile& f) {
      if (!walked.empty() && !(last < f.path)) ordered = false;
      last = f.path;
      walked.emplace(f.path, f.bytes);
      return true;
    }));
    EXPECT_TRUE(ordered);
    EXPECT_EQ(walked, below(many.sizes, prefix));
  }
  // The walk stops where the caller says.
  size_t seen = 0;
  EXPECT_TRUE(list.forEachWithPrefix("picture/", [&](const vlrecord::ListedFile&) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3u);
  for (const std::string missing : {"picture/storage/f37", "picture/storage/f37/", "picture/storage/f37/37.jpg",
                                    "picture/storage/f37/37.jpg.enc.x", "", "zzz"})
    EXPECT_FALSE(list.find(missing)) << missing;
  EXPECT_EQ(list.lookUp("zzz"), vlrecord::RecordList::Lookup::Unlisted);

  // Its text read whole says the same.
  const auto fromText = vlrecord::proveRecordList(text, many.description, thisVersion);
  ASSERT_EQ(fromText.state, vlrecord::ListProof::Proved);
  EXPECT_EQ(sizesOf(fromText.list), many.sizes);

  // The lines in another order (as the walk of a record folder meets its files), and a line as
  // long as a list holds (a path of 4 KiB, every byte escaped), still prove it.
  const auto linesOf = [](const ManyFiles& files) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files.sizes) {
      const auto digest = files.digests.find(path);
      std::string escapedPath;
      for (const char c : path)
        escapedPath += c == '\t'   ? "\\t"
                       : c == '\n' ? "\\n"
                       : c == '\r' ? "\\r"
                       : c == '\\' ? "\\\\"
                                   : std::string(1, c);
      out.push_back(std::to_string(bytes) + "\t" + escapedPath +
                    (digest == files.digests.end() ? "" : "\t" + digest->second));
    }
    return out;
  };
  std::vector<std::string> shuffled = linesOf(many);
  std::reverse(shuffled.begin(), shuffled.end());
  std::swap(shuffled[3], shuffled[15000]);
  std::string longPath, longLine = "9\t";
  for (int i = 0; i < 2048; ++i) {
    longPath += "\t\n";
    longLine += "\\t\\n";
  }
  shuffled.insert(shuffled.begin() + 7000, longLine);
  const auto reordered = prove(sealedList(shuffled), thisVersion);
  ASSERT_EQ(reordered.state, vlrecord::ListProof::Proved) << reordered.why;
  auto withLong = many.sizes;
  withLong[longPath] = 9;
  EXPECT_EQ(sizesOf(reordered.list), withLong);

  // A list of a few thousand files (some blocks long) cut at a block's end or inside one, with a
  // line altered far into it, naming a file twice lines apart (sealed as written), with a line
  // longer than any list holds, or with anything after its end, proves nothing.
  const ManyFiles fewer = manyFiles(3000);
  const std::string shorter = vlrecord::recordSizesText(fewer.sizes, fewer.digests);
  ASSERT_GT(shorter.size(), size_t{3} << 16);
  std::vector<std::string> bad;
  for (const size_t cut : {size_t{65536}, size_t{65537}, size_t{65535}, shorter.size() / 2, shorter.size() - 1})
    bad.push_back(shorter.substr(0, cut));
  std::string altered = shorter;
  const size_t deep = altered.find("\n", 2 * 65536) + 1;
  altered[deep] = altered[deep] == '1' ? '2' : '1';
  bad.push_back(altered);
  const std::vector<std::string> lines = linesOf(fewer);
  std::vector<std::string> twice = lines;
  twice.push_back(lines[12]);
  bad.push_back(sealedList(twice));
  std::vector<std::string> tooLong = lines;
  tooLong.insert(tooLong.begin() + 2000, "1\t" + std::string(64 << 10, 'x'));
  bad.push_back(sealedList(tooLong));
  bad.push_back(shorter + "\n");
  EXPECT_EQ(prove(shorter, thisVersion).state, vlrecord::ListProof::Proved);
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    const auto damaged = prove(bad[i], thisVersion);
    EXPECT_EQ(damaged.state, vlrecord::ListProof::Damaged);
    EXPECT_STREQ(damaged.why, "its list of files is cut short or altered");
    EXPECT_FALSE(vlrecord::readRecordList(bad[i]));
  }
  // No file: gone.
  const auto gone = vlrecord::proveRecordList(-1, many.description, thisVersion);
  EXPECT_EQ(gone.state, vlrecord::ListProof::Damaged);
  EXPECT_STREQ(gone.why, "its list of files is gone");
  EXPECT_EQ(vlrecord::proveRecordList(-1, many.description, "0.0.1").state, vlrecord::ListProof::Unlisted);
}

// Where the list's entries cannot be kept (here the process may write no file past a small size,
// so the table cannot spill to its file), the list proves nothing: a record of this version is
// Damaged, an older one's list Unreadable; with room again, the same file proves it.
TEST(VLRecordSizes, AListWhoseEntriesCannotBeKeptProvesNothing) {
  const tavik_test::ScratchDir dir("record-list-unkept");
  const ManyFiles many = manyFiles(20000);
  tavik_test::writeFile(dir.path / "sealed", vlrecord::recordSizesText(many.sizes, many.digests));
  std::string older = "tavik record files 1\n";
  for (const auto& [path, bytes] : many.sizes)
    if (path.find_first_of("\t\n\r\\") == std::string::npos) older += std::to_string(bytes) + "\t" + path + "\n";
  older += "end " + std::to_string(std::count(older.begin(), older.end(), '\n') - 1) + "\n";
  tavik_test::writeFile(dir.path / "older", older);
  const auto prove = [&](const char* name, const std::optional<std::string>& version) {
    const int fd = ::open((dir.path / name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto proof = vlrecord::proveRecordList(fd, many.description, version);
    ::close(fd);
    return proof;
  };
  const std::string thisVersion = vlrecord::thisProgramVersion();
  testcommon::FileSizeLimit full(64 << 10);
  ASSERT_TRUE(full.ok());
  const auto sealed = prove("sealed", thisVersion);
  const auto olderOfThisVersion = prove("older", thisVersion);
  const auto olderOfAnother = prove("older", "0.0.1");
  full.lift();
  EXPECT_EQ(sealed.state, vlrecord::ListProof::Damaged);
  EXPECT_STREQ(sealed.why, "its list of files cannot be kept for its checks");
  EXPECT_EQ(olderOfThisVersion.state, vlrecord::ListProof::Damaged);
  EXPECT_EQ(olderOfAnother.state, vlrecord::ListProof::Unreadable);
  // Each says it is this computer that could not keep the entries, not the record that is damaged.
  EXPECT_TRUE(sealed.notKept && olderOfThisVersion.notKept && olderOfAnother.notKept);

  const auto again = prove("sealed", thisVersion);
  ASSERT_EQ(again.state, vlrecord::ListProof::Proved) << again.why;
  EXPECT_FALSE(again.notKept);
  EXPECT_EQ(sizesOf(again.list), many.sizes);
  const auto olderAgain = prove("older", "0.0.1");
  ASSERT_EQ(olderAgain.state, vlrecord::ListProof::Proved);
  EXPECT_FALSE(olderAgain.list.sealed());
}

// Blocks hashed on the writer's thread and, past the first MiB, on a thread of their own give the
// digest of the whole in order; so does a file that stays small.
TEST(VLRecordSizes, ADigestTakenBesideTheWritesIsTheWholeFilesDigest) {
  for (const size_t total : {size_t{0}, size_t{1000}, size_t{5} << 20}) {
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 977);
    vlrecord::OverlappedDigest digest;
    for (size_t at = 0; at < total;) {
      const size_t n = std::min<size_t>(65536 - (at / 65536) % 7, total - at);
      std::copy_n(data.data() + at, n, digest.buffer(n));
      digest.add(n);
      at += n;
    }
    EXPECT_EQ(digest.finish(), platform::hexEncode(platform::sha256(data).value())) << total;
  }
  // Dropped unfinished, its thread ends with it.
  vlrecord::OverlappedDigest dropped;
  for (int i = 0; i < 40; ++i) {
    std::fill_n(dropped.buffer(65536), 65536, uint8_t{7});
    dropped.add(65536);
  }
}

TEST(VLRecordSizes, TheDigestsTakenAreFoundByTheFilesPath) {
  const tavik_test::ScratchDir spill("written-digests");
  for (const bool spilled : {false, true}) {
    SCOPED_TRACE(spilled ? "set aside in a file" : "in memory");
    vlrecord::WrittenDigests kept;
    const std::string a(64, 'a'), b(64, 'b');
    kept.keep("/r/rec/picture//x.jpg.enc", a);
    // Set aside after the first: what was kept before goes with it.
    if (spilled) {
      ASSERT_TRUE(kept.spillInto(spill.path.string()));
    }
    kept.keep("/r/rec/contact.db", b);
    kept.keep("/r/rec/contact.db.plain", a);
    kept.forget("/r/rec/contact.db.plain");
    kept.keep("/r/record2/y.db", a);
    // The path is found however it is spelled; a path never kept, or forgotten, finds nothing.
    EXPECT_EQ(kept.find("/r/rec/picture/x.jpg.enc"), a);
    EXPECT_EQ(kept.find("/r/rec/./contact.db"), b);
    EXPECT_EQ(kept.find("/r/rec/contact.db.plain"), std::nullopt);
    EXPECT_EQ(kept.find("/r/rec/y.db"), std::nullopt);
    EXPECT_EQ(kept.find("/r/record2/y.db"), a);
    // Every digit comes back as it was taken; a digest that could not be taken stays one.
    const std::string mixed = "ffeeddccbbaa998877665544332211000123456789abcdef0f1e2d3c4b5a6978";
    kept.keep("/r/rec3/mixed.db", mixed);
    kept.keep("/r/rec3/lost.db", "");
    EXPECT_EQ(kept.find("/r/rec3/mixed.db"), mixed);
    EXPECT_EQ(kept.find("/r/rec3/lost.db"), "");
    // A later write that took none replaces the digest, after a look-up too.
    kept.keep("/r/rec3/mixed.db", "");
    EXPECT_EQ(kept.find("/r/rec3/mixed.db"), "");
    kept.clear();
    EXPECT_EQ(kept.find("/r/record2/y.db"), std::nullopt);
  }
  // The file they were set aside in has no name: nothing is left in the folder.
  EXPECT_TRUE(fs::is_empty(spill.path));
}

// Thousands of files, set aside in many writes, some written twice: the last write of each holds.
// A write to the file that fails (here the process's file size limit) leaves the entries it held
// whole, and keeps the rest in memory.
TEST(VLRecordSizes, ManyDigestsSetAsideKeepTheLastWriteOfEachFile) {
  const tavik_test::ScratchDir spill("written-digests-many");
  const auto digestOf = [](size_t i, int round) {
    char hex[65];
    for (int k = 0; k < 64; ++k) hex[k] = "0123456789abcdef"[(i * 7 + static_cast<size_t>(k) * 3 + static_cast<size_t>(round)) % 16];
    return std::string(hex, 64);
  };
  const auto pathOf = [](size_t i) { return "/r/rec/recordings/storage/" + std::to_string(i) + ".m4a"; };
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "the file stops taking writes" : "the file takes every write");
    constexpr size_t kFiles = 3000;
    vlrecord::WrittenDigests kept;
    ASSERT_TRUE(kept.spillInto(spill.path.string()));
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    if (limited) {
      // Room for about 700 entries of 49 bytes: the second write of the file fails part-way.
      ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
      rlimit small = was;
      small.rlim_cur = 49 * 700;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    for (size_t i = 0; i < kFiles; ++i) kept.keep(pathOf(i), digestOf(i, 0));
    for (size_t i = 0; i < kFiles; i += 3) kept.keep(pathOf(i), digestOf(i, 1));  // written again
    for (size_t i = 1; i < kFiles; i += 5) kept.forget(pathOf(i));               // its last write took none
    for (size_t i = 2; i < kFiles; i += 11) kept.keep(pathOf(i), "");
    if (limited) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
      ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
    }
    size_t wrong = 0;
    for (size_t i = 0; i < kFiles; ++i) {
      std::optional<std::string> want = digestOf(i, i % 3 == 0 ? 1 : 0);
      if (i % 11 == 2) want = "";
      else if (i % 5 == 1) want = std::nullopt;
      if (kept.find(pathOf(i)) != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(kept.find("/r/rec/recordings/storage/never.m4a"), std::nullopt);
  }
  EXPECT_TRUE(fs::is_empty(spill.path));
}

TEST(VLRecordSizes, TheBackupMeasuresItsDataFilesAndNoLink) {
  const fs::path dir = fs::temp_directory_path() / ("record-sizes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "picture/storage");
  fs::create_directories(dir / "check");
  std::ofstream(dir / "contact.db") << "12 bytes....";
  std::ofstream(dir / "picture/storage/a.jpg.enc") << "abc";
  std::ofstream(dir / "backupinfo.ini") << "written after the list";
  std::ofstream(dir / ".tavikdesk-record") << "marker";
  std::ofstream(dir / "check/check.dat") << "written after the list";
  fs::create_symlink("/etc/passwd", dir / "link.db");
  // A digest taken as the file was written is kept; one not taken is read from the file now; the
  // description, written after the list, is named by the bytes it will hold.
  const std::string taken(64, 'c');
  vlrecord::WrittenDigests digests;
  digests.keep((dir / "picture/storage/a.jpg.enc").string(), taken);
  digests.keep((dir / "contact.db").string(), "");  // written, its digest not taken
  ASSERT_TRUE(vlrecord::saveRecordSizes(dir.string(), &digests, "the description"));
  const auto text = platform::readWholeFile((dir / vlrecord::kRecordSizesName).string());
  ASSERT_TRUE(text);
  const auto hex = [](std::string_view bytes) {
    return platform::hexEncode(platform::sha256(std::vector<uint8_t>(bytes.begin(), bytes.end())).value());
  };
  EXPECT_EQ(readBack(*text), (ReadBack{{{"backupinfo.ini", 15}, {"contact.db", 12}, {"picture/storage/a.jpg.enc", 3}},
                                       {{"backupinfo.ini", hex("the description")},
                                        {"contact.db", hex("12 bytes....")},
                                        {"picture/storage/a.jpg.enc", taken}},
                                       true}));
  // Written again over the first, the list leaves itself (and its own temporary file) out.
  ASSERT_TRUE(vlrecord::saveRecordSizes(dir.string(), &digests, "the description"));
  const auto again = platform::readWholeFile((dir / vlrecord::kRecordSizesName).string());
  ASSERT_TRUE(again);
  EXPECT_EQ(readBack(*again), readBack(*text));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 7);  // nothing left beside it
  fs::remove_all(dir);
}

}  // namespace
