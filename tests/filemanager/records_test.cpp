// The file record's derived values and the phone-path rules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "filemanager/model/VLFile.h"
#include "filemanager/model/VLPhonePath.h"
#include "platform/text.h"
#include "protocol/ProtoRecords.h"

namespace {

// Checks what a file record derives from its stored fields, how records are built from protocol
// data one at a time or as a list, and the string rules for phone paths. These are plain value
// tests with no fixture or simulated phone. A small helper builds records with just a name and a
// folder flag, so the other fields keep their defaults. Derived texts are kept after the first
// read, so the order of writing a field and reading its text matters, and the table tests build a
// fresh record for each case.
VLFile file(const std::string& name, bool dir = false) {
  VLFile f;
  f.file_name = name;
  f.directory = dir;
  return f;
}

TEST(VLFileTest, TypeAndKindOfNames) {
  struct Case {
    std::string name;
    bool dir;
    int type;
    std::optional<std::string> kind;
  };
  // Only the last extension counts, in any letter case: "archive.tar.gz" is looked up as "gz" and
  // gets 0, while "gzip" gets 6. A name without a dot is itself looked up for the type, so "doc"
  // gives 1, yet it has no kind text. A trailing dot gives an empty kind text, which is different
  // from none.
  const Case cases[] = {
      {"music.mp3", true, 0, std::nullopt},  // folders: type 0 (kind text is the folder text)
      {"Report.PDF", false, 2, "pdf"},
      {"clip.MKV", false, 7, "mkv"},
      {"setup.CAB", false, 6, "cab"},
      {"movie.3gp", false, 7, "3gp"},
      {"archive.tar.gz", false, 0, "gz"},
      {"x.gzip", false, 6, "gzip"},
      {"README", false, 0, std::nullopt},
      {"doc", false, 1, std::nullopt},
      {"zip", false, 6, std::nullopt},
      {"ends.", false, 0, ""},
      {"song.ogg", false, 7, "ogg"},
      {"page.XHTML", false, 8, "xhtml"},
      {"app.apk", false, 9, "apk"},
      {"run.log", false, 10, "log"},
      {"a.txt", false, 11, "txt"},
      {"b.dmg", false, 12, "dmg"},
      {"sheet.csv", false, 3, "csv"},
      {"slides.ppt", false, 0, "ppt"},  // no extension yields the presentation type
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    VLFile f = file(c.name, c.dir);
    EXPECT_EQ(f.fileType(), c.type) << c.name;
    if (!c.dir) {
      EXPECT_EQ(f.typeName(), c.kind) << c.name;
    }
  }
  // A folder has a kind text whatever its name looks like; only its presence is checked, not its
  // wording.
  VLFile folder = file("music.mp3", true);
  EXPECT_TRUE(folder.typeName().has_value());
}

TEST(VLFileTest, SizeTextsAreTheAppsSizeText) {
  // Whole bytes below 1024, then one decimal and the unit after a space; none from 2^40 on.
  const std::pair<int64_t, std::optional<std::string>> cases[] = {
      {0, "0 bytes"},         {1, "1 byte"},          {25, "25 bytes"},               {1023, "1023 bytes"},
      {1024, "1.0 KB"},       {1536, "1.5 KB"},       {1048575, "1024.0 KB"},         {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"}, {1099511627775, "1024.0 GB"}, {1099511627776, std::nullopt}, {-5, "-5 bytes"},
  };
  // The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it is divided by
  // 1024 and 1023.999 prints as "1024.0 KB". Negative sizes stay in the bytes form.
  for (const auto& [size, text] : cases) {
    VLFile f;
    f.size = size;
    EXPECT_EQ(f.sizeStr(), text) << size;
    // Below the listing's limit the text is the one every other size text of the app gives.
    if (text) {
      EXPECT_EQ(*text, platform::byteSizeText(size)) << size;
    }
    EXPECT_EQ(f.sizeNumber(), size);
  }
}

TEST(VLFileTest, CachedTextsStayOnceRead) {
  VLFile f = file("a.jpg");
  f.size = 10;
  EXPECT_EQ(f.sizeStr(), "10 bytes");
  // Writing the field does not drop a text already read, so code that changes a size afterwards
  // must also set its text.
  f.size = 2048;
  EXPECT_EQ(f.sizeStr(), "10 bytes");
  // A text set before the first read wins over the one the time would give.
  f.setLastModifyStr("by hand");
  f.last_modifiled = 5000;
  EXPECT_EQ(f.lastModifyStr(), "by hand");
  // No kind text is kept for a name without "."; a later name is read again.
  VLFile g = file("README");
  EXPECT_EQ(g.typeName(), std::nullopt);
  g.file_name = "README.md";
  EXPECT_EQ(g.typeName(), "md");
  // A copy keeps the texts read so far; each then keeps its own.
  VLFile copy = f;
  copy.setSizeStr("changed");
  EXPECT_EQ(copy.lastModifyStr(), "by hand");
  EXPECT_EQ(f.sizeStr(), "10 bytes");
  copy = g;
  EXPECT_EQ(copy.typeName(), "md");
}

TEST(VLFileTest, ChangeTimeInLocalTimeWholeSeconds) {
  VLFile a, b, zero;
  // Times are in milliseconds and the fraction is cut: 1000 and 1999 both become second 1.
  a.last_modifiled = 1000;
  b.last_modifiled = 1999;
  EXPECT_EQ(a.lastModifyStr(), b.lastModifyStr());
  // A time of zero still gives a text, that of the epoch, rather than an empty one.
  EXPECT_EQ(zero.lastModifyStr(), platform::formatLocalTime(0, "%Y-%m-%d %H:%M"));
  VLFile c;
  c.last_modifiled = 1700000000000;
  EXPECT_EQ(c.lastModifyStr(), platform::formatLocalTime(1700000000, "%Y-%m-%d %H:%M"));
}

TEST(VLFileTest, FromProtoAndSetPath) {
  ProtoFileInfo p;
  p.file_name = "a.jpg";
  p.path = "/storage/emulated/0/DCIM/a.jpg";
  p.dirPath = "/storage/emulated/0/DCIM";
  p.size = 7;
  p.write = true;
  p.last_modifiled = 42;
  auto f = VLFile::makeShared(p);
  EXPECT_EQ(f->file_name, "a.jpg");
  EXPECT_EQ(f->dirPath, "/storage/emulated/0/DCIM");
  EXPECT_EQ(f->size, 7);
  EXPECT_TRUE(f->write);
  VLFile g;
  g.setPath("/storage/emulated/0/DCIM/b.jpg");
  EXPECT_EQ(g.dirPath, "/storage/emulated/0/DCIM");
  // An empty path leaves the folder path as it was.
  g.setPath("");
  EXPECT_EQ(g.dirPath, "/storage/emulated/0/DCIM");
}

// A list's records are made in one shared block: each record outlives the list and the builder,
// records beyond the announced count still arrive, and a new pass drops the earlier one.
TEST(VLFileTest, ListBuilderTakesRecordsOver) {
  auto record = [](const std::string& name) {
    ProtoFileInfo p;
    p.file_name = name;
    p.path = "/storage/emulated/0/a folder with a long name/" + name;
    p.dirPath = "/storage/emulated/0/a folder with a long name";
    p.size = static_cast<int64_t>(name.size());
    return p;
  };
  VLFilePtr kept;
  {
    VLFileListBuilder builder;
    builder.begin(3);
    builder.take(record("dropped"));
    // Without the reset, "dropped" would be a fourth record in the list.
    builder.begin(2);  // the answer read again
    for (const char* n : {"a", "bb", "ccc"}) builder.take(record(n));
    VLFileList list = builder.finish();
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) {
      // Expects "a", "bb", "ccc"; the helper sets the size to the name's length, so it is i + 1
      // too.
      EXPECT_EQ(list[i]->file_name, std::string(i + 1, "abc"[i]));
      EXPECT_EQ(list[i]->path, "/storage/emulated/0/a folder with a long name/" + list[i]->file_name);
      EXPECT_EQ(list[i]->dirPath, "/storage/emulated/0/a folder with a long name");
      EXPECT_EQ(list[i]->size, static_cast<int64_t>(i + 1));
    }
    kept = list[1];
    // Finishing hands the records over, so a second call has nothing left to give.
    EXPECT_TRUE(builder.finish().empty());
  }
  EXPECT_EQ(kept->file_name, "bb");
  EXPECT_EQ(kept->path, "/storage/emulated/0/a folder with a long name/bb");
  std::vector<ProtoFileInfo> infos{record("x"), record("yy")};
  const auto copied = VLFile::fromProtoList(infos);
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(infos[1].path, copied[1]->path);  // the lvalue list is copied, not taken
}

TEST(PhonePathTest, Rules) {
  using namespace vlpath;
  EXPECT_EQ(components("/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lastComponent("/a/b.txt"), "b.txt");
  EXPECT_EQ(lastComponent("/a/b/"), "b");
  // The root has no last part to cut out and is returned as it is.
  EXPECT_EQ(lastComponent("/"), "/");
  EXPECT_EQ(deletingLastComponent("/a/b"), "/a");
  EXPECT_EQ(deletingLastComponent("/a"), "/");
  // A relative name without a slash has an empty parent, not the root.
  EXPECT_EQ(deletingLastComponent("a"), "");
  EXPECT_EQ(extension("/x/a.tar.gz"), "gz");
  // A leading dot belongs to the name, and a dot in a parent folder does not count either.
  EXPECT_EQ(extension("/x/.profile"), "");
  EXPECT_EQ(extension("/x.y/name"), "");
  EXPECT_EQ(deletingExtension("a.tar.gz"), "a.tar");
  EXPECT_EQ(deletingExtension(".profile"), ".profile");
  EXPECT_EQ(join("/a/", "b"), "/a/b");
  EXPECT_EQ(join("/", "b"), "/b");
  EXPECT_EQ(join("/a", "B/c.txt"), "/a/B/c.txt");
  EXPECT_TRUE(isInside("/a/b/c", "/a/b"));
  // A path counts as inside itself, and a trailing slash makes no difference. The match is by
  // whole components: "/a/bc" begins with "/a/b" but lies beside it.
  EXPECT_TRUE(isInside("/a/b", "/a/b/"));
  EXPECT_FALSE(isInside("/a/bc", "/a/b"));
  EXPECT_FALSE(isInside("/a", "/a/b"));
}

TEST(PhonePathTest, NameChecks) {
  // The explicit length of 3 keeps the zero byte in the name; built from the bare literal, the
  // string would end at "a" and be valid.
  const std::pair<std::string, bool> names[] = {
      {"a.txt", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false},
      {std::string("a\0b", 3), false}, {"...", true}, {".hidden", true},
  };
  for (const auto& [n, ok] : names) EXPECT_EQ(vlpath::isValidName(n), ok) << n;
  // Odd forms are refused, not tidied up: "a/./b" would stay inside its folder and still fails, as
  // do the empty parts in "a//b" and "a/", which components() would skip.
  const std::pair<std::string, bool> rels[] = {
      {"B/c.txt", true}, {"../x", false}, {"B/../../x", false}, {"/etc/passwd", false}, {"", false},
      {"a//b", false}, {"a/", false}, {"a/./b", false}, {"x", true},
  };
  for (const auto& [r, ok] : rels) EXPECT_EQ(vlpath::isSafeRelativePath(r), ok) << r;
}

}  // namespace
