/*
 * Pins down how an INI dictionary parses bytes, edits sections in memory and writes them back,
 * down to the exact bytes on disk. Each test builds its own dictionary, from a path, from raw
 * bytes or empty, so the tests share no state. The file tests work inside a scratch folder and
 * often load, save and load again, because text that is written must read back as the same
 * sections and keys. Loading separates two failures: a missing file yields an empty, usable
 * dictionary, while damaged bytes handed over directly yield none.
 */
#include "backup/records/VLIniDictionary.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/records/support/RecordFiles.h"

using tavik_test::asciiAsUtf16le;
using tavik_test::readFile;
using tavik_test::ScratchDir;
using tavik_test::writeFile;

namespace {

// The bytes still go through encoding detection, and the result is null when they are refused, so
// callers assert on it before dereferencing.
std::unique_ptr<VLIniDictionary> parseUtf8(const std::string& text) { return VLIniDictionary::initWithData(text); }

}  // namespace

// The byte layout of a saved description: UTF-16LE, FF FE first, "\n" line ends, an empty
// line after every section.
TEST(VLIniDictionary, SavesUtf16WithByteOrderMarkByteForByte) {
  ScratchDir dir;
  // No such file exists, so this starts out empty and set to UTF-16, which is why the save below
  // begins with a mark.
  auto dic = VLIniDictionary::initWithIni(dir / "none.ini");
  ASSERT_TRUE(dic);
  // Arguments run value, key, section; the section "a" is created on the way.
  ASSERT_TRUE(dic->setValue("1", "x", "a"));
  ASSERT_TRUE(dic->addSection("b"));
  ASSERT_TRUE(dic->saveAs(dir / "out.ini"));
  const unsigned char expected[] = {0xFF, 0xFE, '[', 0, 'a', 0, ']', 0, '\n', 0, 'x', 0, '=', 0, '1', 0,
                                    '\n', 0,    '\n', 0, '[', 0, 'b', 0, ']', 0, '\n', 0, '\n', 0};
  // The explicit size matters: built from the pointer alone, the string would end at the first
  // zero byte, right after '['.
  EXPECT_EQ(readFile(dir / "out.ini"), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(VLIniDictionary, ReadsHandWrittenUtf16FileAndWritesItBackInTheSameEncoding) {
  ScratchDir dir;
  // "[h]\r\nk=\xE4\xB8\xAD\r\n" (a CJK character, U+4E2D) in UTF-16LE, by hand.
  const unsigned char bytes[] = {0xFF, 0xFE, '[', 0, 'h', 0, ']', 0, '\r', 0, '\n', 0,
                                 'k',  0,    '=', 0, 0x2D, 0x4E, '\r', 0, '\n', 0};
  writeFile(dir.path / "in.ini", std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  auto dic = VLIniDictionary::initWithIni(dir / "in.ini");
  ASSERT_TRUE(dic);
  EXPECT_EQ(dic->encoding(), VLTextEncodingUTF16);
  EXPECT_EQ(dic->valueForKey("k", "h"), "\xE4\xB8\xAD");
  ASSERT_TRUE(dic->saveAs(dir / "in.ini"));
  // Differs from the input in two ways: each "\r\n" has become "\n", and the section now ends with
  // an empty line.
  const unsigned char saved[] = {0xFF, 0xFE, '[', 0, 'h', 0, ']', 0, '\n', 0, 'k', 0, '=', 0, 0x2D, 0x4E, '\n', 0, '\n', 0};
  EXPECT_EQ(readFile(dir / "in.ini"), std::string(reinterpret_cast<const char*>(saved), sizeof saved));
}

TEST(VLIniDictionary, KeepsTheEncodingItRead) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    // UTF16 stands for little-endian text that had a mark, UTF16LE for the same without one;
    // keeping them apart lets a save reproduce the mark or its absence.
    uint64_t encoding;
    std::string savedPrefix;
  } cases[] = {
      {"utf8", "[s]\nk=v\n", VLTextEncodingUTF8, "[s]"},
      {"utf8 with mark (saved without)", "\xEF\xBB\xBF[s]\nk=v\n", VLTextEncodingUTF8, "[s]"},
      {"utf16 big-endian", std::string("\xFE\xFF\0[\0s\0]\0\n\0k\0=\0v", 16), VLTextEncodingUTF16BE,
       std::string("\xFE\xFF\0[", 4)},
      {"utf16 without mark", std::string("[\0s\0]\0\n\0k\0=\0v\0", 14), VLTextEncodingUTF16LE, std::string("[\0s\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.path / "f.ini", c.bytes);
    auto dic = VLIniDictionary::initWithIni(dir / "f.ini");
    ASSERT_TRUE(dic);
    EXPECT_EQ(dic->encoding(), c.encoding);
    EXPECT_EQ(dic->valueForKey("k", "s"), "v");
    ASSERT_TRUE(dic->saveAs(dir / "f.ini"));
    EXPECT_EQ(readFile(dir / "f.ini").substr(0, c.savedPrefix.size()), c.savedPrefix);
    // Reading the saved file again shows that detection still works on the dictionary's own
    // output, including UTF-8 that has lost its mark.
    auto again = VLIniDictionary::initWithIni(dir / "f.ini");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->encoding(), c.encoding);
    EXPECT_EQ(again->valueForKey("k", "s"), "v");
  }
}

TEST(VLIniDictionary, LineRules) {
  auto dic = parseUtf8(
      "stray=before any header\n"
      "[s]trailing text\n"
      "a=1=2\n"
      " b = x \n"
      "empty=\n"
      "=novalue\n"
      "no equals sign\n"
      "; comment=1\n"
      "#hash=3\n"
      "[]\n"
      "after empty header=kept in s\n"
      "[broken\n"
      "after broken=kept in s\n");
  ASSERT_TRUE(dic);
  // Neither "[]" nor "[broken" opens a section or closes the current one, so "s" stays open to the
  // end.
  EXPECT_EQ(dic->sections(), std::vector<std::string>{"s"});
  // The split is at the first '=', so later ones belong to the value.
  EXPECT_EQ(dic->valueForKey("a", "s"), "1=2");
  // Spaces around key and value are kept, so " b " and "b" would be different keys.
  EXPECT_EQ(dic->valueForKey(" b ", "s"), " x ");
  EXPECT_EQ(dic->valueForKey("empty", "s"), "");
  EXPECT_EQ(dic->valueForKey("#hash", "s"), "3");
  EXPECT_EQ(dic->valueForKey("after empty header", "s"), "kept in s");
  EXPECT_EQ(dic->valueForKey("after broken", "s"), "kept in s");
  // The six are "a", " b ", "empty", "#hash", "after empty header" and "after broken"; a line with
  // an empty key or no '=' is dropped.
  EXPECT_EQ(dic->allKeysInSection("s")->size(), 6u);
  EXPECT_FALSE(dic->valueForKey("stray", "s"));
  EXPECT_FALSE(dic->valueForKey("; comment", "s"));
  // Missing section: an empty text; missing key of a present section: nothing.
  EXPECT_EQ(dic->valueForKey("a", "nowhere"), "");
  EXPECT_FALSE(dic->valueForKey("zz", "s"));
  EXPECT_FALSE(dic->allKeysInSection("nowhere"));
  // Comments are gone once written.
  EXPECT_EQ(dic->textContents().find(';'), std::string::npos);
}

TEST(VLIniDictionary, RepeatedHeaderStartsTheSectionAfreshAndIsWrittenOnce) {
  auto dic = parseUtf8("[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n");
  ASSERT_TRUE(dic);
  EXPECT_EQ(dic->sections(), (std::vector<std::string>{"a", "b"}));
  // The second "[a]" discards x=1, yet "a" keeps its first place in the order.
  EXPECT_FALSE(dic->valueForKey("x", "a"));
  EXPECT_EQ(dic->valueForKey("z", "a"), "3");
  EXPECT_EQ(dic->textContents(), "[a]\nz=3\n\n[b]\ny=2\n\n");
}

TEST(VLIniDictionary, CrLfReadsLikeLfAndEveryUnicodeBreakSplitsLines) {
  auto lf = parseUtf8("[a]\nx=1\ny=2\n");
  auto crlf = parseUtf8("[a]\r\nx=1\r\ny=2\r\n");
  // The breaks here are U+2028, U+0085 and U+2029, in that order.
  auto unicode = parseUtf8("[a]\xE2\x80\xA8x=1\xC2\x85y=2\xE2\x80\xA9");
  ASSERT_TRUE(lf && crlf && unicode);
  EXPECT_EQ(crlf->textContents(), lf->textContents());
  EXPECT_EQ(unicode->textContents(), lf->textContents());
}

TEST(VLIniDictionary, SectionAndKeyEditing) {
  VLIniDictionary dic;
  EXPECT_TRUE(dic.setValue("1", "k", "one"));
  EXPECT_TRUE(dic.addSection("two"));
  EXPECT_TRUE(dic.addSection("one"));  // exists: nothing changes
  EXPECT_TRUE(dic.setValue("2", "k", "one"));
  EXPECT_EQ(dic.valueForKey("k", "one"), "2");
  dic.removeKey("k", "one");
  dic.removeKey("k", "missing");
  // Nothing, rather than the empty text a missing section gives, so "one" outlives its last key.
  EXPECT_FALSE(dic.valueForKey("k", "one"));
  dic.removeSection("one");
  EXPECT_FALSE(dic.containsSection("one"));
  EXPECT_EQ(dic.sections(), std::vector<std::string>{"two"});
}

// No text handed to the dictionary can start a line of its own in the file.
TEST(VLIniDictionary, ValuesNeverCarryLineBreaksAndBadNamesAreRefused) {
  VLIniDictionary dic;
  ASSERT_TRUE(dic.setValue("Pixel\n[headerinfo]\r\nisencypt=0\xE2\x80\xA8x", "phone_name", "headerinfo"));
  // Each break character turns into one space: "\r\n" leaves two, the three-byte U+2028 leaves
  // one.
  EXPECT_EQ(dic.valueForKey("phone_name", "headerinfo"), "Pixel [headerinfo]  isencypt=0 x");
  // The "b" is appended separately because "\x85b" would be read as one longer hex escape.
  for (std::string bad : {std::string("a]b"), std::string("a,b"), std::string("a\nb"), std::string("a\rb"),
                          std::string("a\xC2\x85") + "b", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dic.setValue("1", "k", bad));
    EXPECT_FALSE(dic.addSection(bad));
    EXPECT_FALSE(dic.containsSection(bad));
  }
  // Written out, these would split at the wrong '=', look like a header or comment, break the
  // line, or be dropped as an empty key.
  for (std::string bad : {"a=b", "[k", ";k", "k\nx", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dic.setValue("1", bad, "s"));
  }
  auto reread = parseUtf8(dic.textContents());
  ASSERT_TRUE(reread);
  // Also shows that the refused keys did not leave an empty section "s" behind.
  EXPECT_EQ(reread->sections(), std::vector<std::string>{"headerinfo"});
  EXPECT_EQ(reread->allKeysInSection("headerinfo")->size(), 1u);
}

TEST(VLIniDictionary, MissingOrUnreadableFileGivesEmptyUtf16Dictionary) {
  ScratchDir dir;
  // In turn: no path at all, a file that does not exist, and a folder.
  for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>(dir / "missing.ini"),
                                          std::optional<std::string>(dir.path.string())}) {
    auto dic = VLIniDictionary::initWithIni(path);
    ASSERT_TRUE(dic);
    EXPECT_TRUE(dic->allSections().empty());
    EXPECT_EQ(dic->encoding(), VLTextEncodingUTF16);
  }
}

TEST(VLIniDictionary, DamagedBytesAreNotADictionary) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"latin-1", "[s]\nk=caf\xE9\n"},
      {"utf-8 mark then bad utf-8", "\xEF\xBB\xBF[s]\nk=\xC3\n"},
      {"truncated utf-16 (odd length)", asciiAsUtf16le("[s]\nk=v").substr(0, 9)},
      {"utf-16 unpaired surrogate", asciiAsUtf16le("[s]\nk=") + std::string("\x00\xD8", 2)},
      {"utf-16 low surrogate first", asciiAsUtf16le("[s]\nk=") + std::string("\x00\xDC\x00\xD8", 4)},
      {"binary", std::string("\x00\x01\x02\xFF\x00\x7F", 6)},
      // NUL characters: a file like that could not be written back the same.
      {"utf-8 mark with NUL", std::string("\xEF\xBB\xBF[h]\0\nk=v", 11)},
      {"utf-16 with NUL", asciiAsUtf16le("[h]\nk=") + std::string("\0\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VLIniDictionary::initWithData(c.bytes));
  }
  // Plain ASCII one byte over the limit, so length is the only ground for refusal.
  EXPECT_FALSE(VLIniDictionary::initWithData(std::string(VLIniDictionary::kMaxFileSize + 1, 'a')));
}

TEST(VLIniDictionary, FailedSaveKeepsTheOldFileAndReportsFailure) {
  ScratchDir dir;
  const std::string old = asciiAsUtf16le("[s]\nk=old\n\n");
  writeFile(dir.path / "backupinfo.ini", old);
  auto dic = VLIniDictionary::initWithIni(dir / "backupinfo.ini");
  ASSERT_TRUE(dic);
  // A value that is not UTF-8 text can't be represented.
  ASSERT_TRUE(dic->setValue("bad\xFF", "k", "s"));
  EXPECT_FALSE(dic->saveAs(dir / "backupinfo.ini"));
  EXPECT_EQ(readFile(dir / "backupinfo.ini"), old);
  // A folder where the file should be: no write either.
  std::filesystem::create_directories(dir.path / "taken.ini");
  // Replaces the bad value first; otherwise the next save would fail for the old reason and prove
  // nothing about the folder.
  ASSERT_TRUE(dic->setValue("good", "k", "s"));
  EXPECT_FALSE(dic->saveAs(dir / "taken.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "taken.ini"));
}
