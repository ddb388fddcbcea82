#include "backup/records/VLFileCryptoManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "backup/records/VLBackupCheckFiles.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/support/RecordFiles.h"
#include "common/secret_watch.h"
#include "devicelink/VLADBCmd.h"
#include "platform/crypto.h"
#include "platform/standard_folders.h"

using tavik_test::readFile;
using tavik_test::ScratchDir;
using tavik_test::writeFile;

namespace {

VLFileCryptoTaskPtr task(const std::string& path, uint8_t fill) {
  auto t = std::make_shared<VLFileCryptoTask>();
  t->path = path;
  t->iVec = platform::Bytes(16, fill);
  return t;
}

}  // namespace

// A list as the format lays it out, written by hand.
TEST(VLFileCryptoTaskList, ReadsAHandWrittenList) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Multimedia>\n"
      "  <File><Path>\\storage\\DCIM\\a.jpg</Path><Iv>000102030405060708090a0b0c0d0e0f</Iv></File>\n"
      "  <File><Iv>000102030405060708090a0b0c0d0e0f</Iv><Path>\\storage\\swapped.jpg</Path></File>\n"
      "  <File><Path>\\storage\\third.jpg</Path><Iv>00</Iv><Extra/></File>\n"
      "  <File><Path>\\storage\\short.jpg</Path><Iv>0001</Iv></File>\n"
      "  <File><Path><![CDATA[\\sdcard\\b&c.mp4]]></Path><Iv>zz0102030405060708090a0b0c0d0e0f</Iv></File>\n"
      "  <File><Path>..\\..\\outside</Path><Iv>000102030405060708090a0b0c0d0e0f</Iv></File>\n"
      "  <Other><File><Path>\\ignored</Path><Iv>00</Iv></File></Other>\n"
      "</Multimedia>\n";
  std::vector<VLFileCryptoTaskPtr> tasks;
  ASSERT_TRUE(VLFileCryptoManager::loadTasksFromText(tasks, xml));
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]->path, "/storage/DCIM/a.jpg");
  EXPECT_TRUE(tasks[0]->hasValidIv());
  EXPECT_EQ(tasks[0]->iVec[15], 0x0f);
  // An IV of two bytes is read but can't go to the cipher; one that isn't hex is none.
  EXPECT_EQ(tasks[1]->path, "/storage/short.jpg");
  EXPECT_FALSE(tasks[1]->hasValidIv());
  EXPECT_EQ(tasks[2]->path, "/sdcard/b&c.mp4");
  EXPECT_TRUE(tasks[2]->iVec.empty());
  EXPECT_FALSE(tasks[2]->hasValidIv());
}

// A file named twice has two IVs and no right one: every entry of it is left out and counted,
// also when the second spelling differs only by empty or "." components.
TEST(VLFileCryptoTaskList, APathListedTwiceIsLeftOutWhollyAndCounted) {
  auto list = [](const std::vector<std::string>& paths) {
    std::string xml = "<Multimedia>";
    for (const auto& p : paths) xml += "<File><Path>" + p + "</Path><Iv>000102030405060708090a0b0c0d0e0f</Iv></File>";
    return xml + "</Multimedia>";
  };
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> kept;
    size_t refused;
  };
  for (const Case& c : {Case{{"\\storage\\a.jpg", "\\storage\\b.jpg", "\\storage\\a.jpg"}, {"/storage/b.jpg"}, 2},
                        Case{{"/storage/a.jpg", "/storage//a.jpg", "/storage/./a.jpg", "/storage/A.jpg"}, {"/storage/A.jpg"}, 3},
                        Case{{"/storage/a.jpg", "/storage/a.jpg2", "..\\x", "..\\x"}, {"/storage/a.jpg", "/storage/a.jpg2"}, 2}}) {
    SCOPED_TRACE(c.paths.front());
    std::vector<VLFileCryptoTaskPtr> tasks;
    size_t refused = 99;
    ASSERT_TRUE(VLFileCryptoManager::loadTasksFromText(tasks, list(c.paths), &refused));
    std::vector<std::string> kept;
    for (const auto& t : tasks) kept.push_back(t->path);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(VLFileCryptoTaskList, WritesAndReadsBack) {
  ScratchDir dir;
  std::vector<VLFileCryptoTaskPtr> three{task("/storage/DCIM/a.jpg", 1), task("/sdcard/b.mp4", 2), task("x", 3)};
  ASSERT_TRUE(VLFileCryptoManager::saveTasks(three, dir / "picture.xml", 0));
  const std::string text = readFile(dir / "picture.xml");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(text.find("<Path>\\storage\\DCIM\\a.jpg</Path>"), std::string::npos);
  EXPECT_NE(text.find("<Iv>01010101010101010101010101010101</Iv>"), std::string::npos);
  EXPECT_NE(text.find("<Multimedia>"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');

  std::vector<VLFileCryptoTaskPtr> back;
  ASSERT_TRUE(VLFileCryptoManager::loadTasks(back, dir / "picture.xml"));
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i]->path, three[i]->path);
    EXPECT_EQ(back[i]->iVec, three[i]->iVec);
  }
  // Append mode adds to what the file holds.
  ASSERT_TRUE(VLFileCryptoManager::saveTasks({task("/storage/d.txt", 4)}, dir / "picture.xml", 1));
  ASSERT_TRUE(VLFileCryptoManager::loadTasks(back, dir / "picture.xml"));
  EXPECT_EQ(back.size(), 4u);
  // The chat list carries version 2 on its root; an empty list is an empty root.
  ASSERT_TRUE(VLFileCryptoManager::saveTasks({}, dir / "wechatTar/wechat.xml", 0));
  EXPECT_NE(readFile(dir / "wechatTar/wechat.xml").find("<Multimedia version=\"2\""), std::string::npos);
  ASSERT_TRUE(VLFileCryptoManager::loadTasks(back, dir / "wechatTar/wechat.xml"));
  EXPECT_TRUE(back.empty());
  // Selection: tasks whose path stands in a selected text, whatever the case.
  ASSERT_TRUE(VLFileCryptoManager::loadTasks(back, dir / "picture.xml", {"/root/STORAGE/DCIM/A.JPG", "/sdcard/none"}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->path, "/storage/DCIM/a.jpg");
}

// The list is written entry by entry; its text stays the one a whole document of it gave, so
// every list written before reads as it did and a new one reads anywhere an old one did.
TEST(VLFileCryptoTaskList, WrittenEntryByEntryTheTextIsTheWholeDocuments) {
  ScratchDir dir;
  auto sized = task("/storage/DCIM/a&b <c>.jpg", 1);
  sized->size = 5000000000ull;
  auto stored = task("/storage/Music/\"quoted\" name.mp3", 2);
  stored->size = 0;
  stored->stored = "short&.mp3";
  struct Case {
    const char* name;
    std::vector<VLFileCryptoTaskPtr> tasks;
  };
  for (const auto& c : {Case{"picture.xml", {}}, Case{"wechatTar/wechat.xml", {}},
                        Case{"picture.xml", {task("/storage/DCIM/x.jpg", 3)}},
                        Case{"audio.xml", {sized, stored, task("/sdcard/plain.m4a", 4)}},
                        Case{"wechatTar/wechat.xml", {sized, stored}}}) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.tasks.size()) + " entries");
    // The whole document, as the list was first written.
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto root = doc.append_child("Multimedia");
    if (std::string(c.name).find("wechat.xml") != std::string::npos) root.append_attribute("version") = "2";
    for (const auto& t : c.tasks) {
      auto file = root.append_child("File");
      std::string path = t->path;
      std::replace(path.begin(), path.end(), '/', '\\');
      file.append_child("Path").text().set(path.c_str());
      file.append_child("Iv").text().set(platform::hexEncode(t->iVec).c_str());
      if (t->size) file.append_attribute("size") = std::to_string(*t->size).c_str();
      if (t->stored) file.append_attribute("stored") = t->stored->c_str();
    }
    std::ostringstream whole;
    doc.save(whole, "  ", pugi::format_indent, pugi::encoding_utf8);
    ASSERT_TRUE(VLFileCryptoManager::saveTasks(c.tasks, dir / c.name, 0));
    EXPECT_EQ(readFile(dir / c.name), whole.str());
    std::vector<VLFileCryptoTaskPtr> back;
    ASSERT_TRUE(VLFileCryptoManager::loadTasks(back, dir / c.name));
    ASSERT_EQ(back.size(), c.tasks.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i]->path, c.tasks[i]->path);
      EXPECT_EQ(back[i]->stored, c.tasks[i]->stored);
      EXPECT_EQ(back[i]->size, c.tasks[i]->size);
    }
  }
  // A source that fails, or a list whose writing fails, leaves whatever list stood there.
  const std::string before = readFile(dir / "picture.xml");
  EXPECT_FALSE(VLFileCryptoManager::writeTasks(dir / "picture.xml", [&](const VLFileCryptoManager::TaskSink& put) {
    return put(*task("/storage/new.jpg", 5)) && false;
  }));
  EXPECT_EQ(readFile(dir / "picture.xml"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 3);
}

namespace {

const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// What reading a list gave, as one text: whether it was read, the count refused and each entry.
std::string readOut(bool ok, const std::vector<VLFileCryptoTaskPtr>& tasks, size_t refused) {
  if (!ok) return "not read";
  std::string out = "refused " + std::to_string(refused);
  for (const auto& t : tasks)
    out += "; " + t->path + " iv " + platform::hexEncode(t->iVec) + " size " +
           (t->size ? std::to_string(*t->size) : "-") + " stored " + t->stored.value_or("-");
  return out;
}

std::string readText(const std::string& xml) {
  std::vector<VLFileCryptoTaskPtr> tasks;
  size_t refused = 0;
  const bool ok = VLFileCryptoManager::loadTasksFromText(tasks, xml, &refused);
  return readOut(ok, tasks, refused);
}

std::string readPath(const std::filesystem::path& path) {
  std::vector<VLFileCryptoTaskPtr> tasks{task("kept", 9)};
  size_t refused = 0;
  const bool ok = VLFileCryptoManager::loadTasks(tasks, path, &refused);
  if (!ok && (tasks.size() != 1 || tasks[0]->path != "kept")) return "not read, and the caller's list changed";
  return readOut(ok, tasks, refused);
}

// The same list with a comment after its declaration: no longer laid out as the list is
// written, it is read as one document.
std::string asOneDocument(const std::string& xml) {
  const std::string declaration = kDeclaration;
  EXPECT_EQ(xml.rfind(declaration, 0), 0u);
  return declaration + "<!-- read whole -->\n" + xml.substr(declaration.size());
}

}  // namespace

// A list laid out as it is written is read one entry at a time; whatever its entries hold, it
// gives what the whole document gives.
TEST(VLFileCryptoTaskList, ALaidOutListReadsAsItsWholeDocument) {
  using namespace std::string_literals;
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  const std::string fileEnd = "</Multimedia>\n";
  struct Case {
    const char* name;
    std::string root;     // the root's start, on its line
    std::string entries;  // the list between the root's start and its end
    std::string end;
    size_t taken;  // entries taken; none when the list is not read
    bool read = true;
  };
  const Case cases[] = {
      {"entries as written", "<Multimedia>\n",
       "  <File size=\"12\" stored=\"s.mp3\">\n    <Path>\\storage\\a &amp; &lt;b&gt;.mp3</Path>\n    <Iv>" + iv +
           "</Iv>\n  </File>\n  <File>\n    <Path>\\storage\\c.mp3</Path>\n    <Iv>0f</Iv>\n  </File>\n",
       fileEnd, 2},
      {"the chat list's root", "<Multimedia version=\"2\">\n",
       "  <File>\n    <Path>\\wechat\\a.db</Path>\n    <Iv>" + iv + "</Iv>\n  </File>\n", fileEnd, 1},
      {"an end tag inside a path's CDATA", "<Multimedia>\n",
       "  <File>\n    <Path><![CDATA[\\storage\\a</File>\n]]></Path>\n    <Iv>" + iv + "</Iv>\n  </File>\n", fileEnd, 1},
      {"a comment between entries naming an end tag", "<Multimedia>\n",
       "  <File>\n    <Path>a</Path>\n    <Iv>00</Iv>\n  </File>\n  <!-- </File>\n -->\n  <File>\n    <Path>b</Path>\n"
       "    <Iv>01</Iv>\n  </File>\n",
       fileEnd, 2},
      {"a File below a Multimedia inside an entry", "<Multimedia>\n",
       "  <File>\n    <Path>x<Multimedia><File><Path>in</Path><Iv>01</Iv></File></Multimedia></Path>\n    <Iv>00</Iv>\n"
       "  </File>\n",
       fileEnd, 2},
      {"two entries on one line", "<Multimedia>\n",
       "  <File><Path>a</Path><Iv>00</Iv></File><File><Path>b</Path><Iv>01</Iv></File>\n", fileEnd, 2},
      {"the root ended and begun again inside an entry", "<Multimedia>\n",
       "  <File><Path>a</Path><Iv>00</Iv></File></Multimedia><Multimedia><File><Path>b</Path><Iv>01</Iv></File>\n",
       fileEnd, 2},
      {"a path listed twice in two spellings", "<Multimedia>\n",
       "  <File>\n    <Path>\\storage\\a</Path>\n    <Iv>00</Iv>\n  </File>\n  <File>\n    <Path>/storage//a</Path>\n"
       "    <Iv>01</Iv>\n  </File>\n  <File>\n    <Path>c</Path>\n    <Iv>02</Iv>\n  </File>\n",
       fileEnd, 1},
      {"entries the format does not take", "<Multimedia>\n",
       "  <File>\n    <Iv>00</Iv>\n    <Path>a</Path>\n  </File>\n  <File size=\"x\">\n    <Path>b</Path>\n    <Iv>00</Iv>\n"
       "  </File>\n  <File>\n    <Path>..\\up</Path>\n    <Iv>00</Iv>\n  </File>\n",
       fileEnd, 0},
      {"an end with no line break", "<Multimedia>\n", "  <File>\n    <Path>a</Path>\n    <Iv>00</Iv>\n  </File>\n",
       "</Multimedia>", 1},
      {"a comment after the root", "<Multimedia>\n", "  <File>\n    <Path>a</Path>\n    <Iv>00</Iv>\n  </File>\n",
       fileEnd + "<!-- after -->\n", 1},
      {"an entry cut short", "<Multimedia>\n", "  <File>\n    <Path>a</Path>\n    <Iv>00</Iv>\n  </File>\n  <File>\n", "",
       0, false},
      {"no end of the root", "<Multimedia>\n", "  <File>\n    <Path>a</Path>\n    <Iv>00</Iv>\n  </File>\n", "", 0, false},
      // The parser ends the text at a zero byte; alone, the entry would look whole.
      {"a zero byte after an entry's element", "<Multimedia>\n",
       "  <File>\n    <Path>a</Path>\n    <Iv>00</Iv>\n  </File>\0x</File>\n"s, fileEnd, 0, false},
      // Allowed before a document's root, not inside it.
      {"a document type after an entry's element", "<Multimedia>\n",
       "  <File>\n    <Path>a</Path>\n    <Iv>00</Iv>\n  </File><!DOCTYPE x>\n  </File>\n", fileEnd, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = kDeclaration + c.root + c.entries + c.end;
    const std::string read = readText(xml);
    EXPECT_EQ(read, readText(asOneDocument(xml)));
    std::vector<VLFileCryptoTaskPtr> tasks;
    EXPECT_EQ(VLFileCryptoManager::loadTasksFromText(tasks, xml), c.read) << read;
    EXPECT_EQ(tasks.size(), c.taken) << read;
  }
}

// A list file of many entries is read a slice at a time, entries crossing the slices; read
// from its file it gives what its text gives as one document. A file cut anywhere, or missing,
// is not read and leaves the caller's list as it was.
TEST(VLFileCryptoTaskList, AListFileOfManyEntriesReadsAsItsWholeDocument) {
  ScratchDir dir;
  std::vector<VLFileCryptoTaskPtr> tasks;
  for (int i = 0; i < 3000; ++i) {
    auto t = task("/storage/Music/" + std::string(static_cast<size_t>(i % 7) * 9, 'n') + std::to_string(i) + ".mp3",
                  static_cast<uint8_t>(i));
    if (i % 3 == 0) t->size = static_cast<uint64_t>(i) * 1000;
    if (i % 5 == 0) t->stored = "s" + std::to_string(i) + ".mp3";
    tasks.push_back(t);
  }
  tasks.push_back(task("/storage/Music/14.mp3", 1));  // listed twice: neither entry is taken
  const auto list = dir / "audio.xml";
  ASSERT_TRUE(VLFileCryptoManager::saveTasks(tasks, list, 0));
  const std::string text = readFile(list);
  ASSERT_GT(text.size(), size_t{4} << 16);

  const std::string read = readPath(list);
  EXPECT_EQ(read, readText(asOneDocument(text)));
  EXPECT_EQ(read, readText(text));
  EXPECT_EQ(read.rfind("refused 2;", 0), 0u);
  EXPECT_TRUE(VLFileCryptoManager::canReadTasks(list));

  for (const size_t cut : {size_t{1}, size_t{30}, (size_t{1} << 16) + 3, text.size() / 2, text.size() - 16,
                           text.size() - 15, text.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(text.size()));
    writeFile(dir.path / "cut.xml", text.substr(0, cut));
    // Only the last line break may go: the list is whole without it.
    const bool whole = cut == text.size() - 1;
    EXPECT_EQ(readPath(dir / "cut.xml"), whole ? read : "not read");
    EXPECT_EQ(VLFileCryptoManager::canReadTasks(dir / "cut.xml"), whole);
  }
  EXPECT_EQ(readPath(dir / "missing.xml"), "not read");
  EXPECT_FALSE(VLFileCryptoManager::canReadTasks(dir / "missing.xml"));
}

// Handed over one entry at a time, a list gives what loading it gives, laid out as written or
// read as one document: the same entries in the same order, and the same count left out (an
// entry the record can't hold, every entry of a path listed twice, both entries of one record
// file). A taker that stops ends the reading, which then fails.
TEST(VLFileCryptoTaskList, AListHandedOverEntryByEntryIsTheListLoaded) {
  ScratchDir dir;
  std::vector<VLFileCryptoTaskPtr> tasks;
  for (int i = 0; i < 2000; ++i) {
    auto t = task("/storage/Music/" + std::string(static_cast<size_t>(i % 5) * 11, 'n') + std::to_string(i) + ".mp3",
                  static_cast<uint8_t>(i));
    if (i % 3 == 0) t->size = static_cast<uint64_t>(i) * 1000;
    if (i % 7 == 0) t->stored = "s" + std::to_string(i) + ".mp3";
    tasks.push_back(t);
  }
  tasks.push_back(task("/storage/Music/5.mp3", 1));  // a path listed twice
  auto onAnothersFile = task("/storage/Music/other.mp3", 2);
  onAnothersFile->stored = "s7.mp3";  // the record file of entry 7
  tasks.push_back(onAnothersFile);
  tasks.push_back(task("/storage/../up.mp3", 3));
  ASSERT_TRUE(VLFileCryptoManager::saveTasks(tasks, dir / "audio.xml", 0));
  writeFile(dir.path / "whole.xml", asOneDocument(readFile(dir.path / "audio.xml")));

  const auto handedOver = [](const std::string& path) {
    std::vector<VLFileCryptoTaskPtr> taken;
    size_t refused = 0;
    const bool ok = VLFileCryptoManager::eachTask(
        path,
        [&](VLFileCryptoTask&& t) {
          taken.push_back(std::make_shared<VLFileCryptoTask>(std::move(t)));
          return true;
        },
        &refused);
    return readOut(ok, taken, refused);
  };
  for (const char* name : {"audio.xml", "whole.xml"}) {
    SCOPED_TRACE(name);
    const std::string read = handedOver(dir / name);
    EXPECT_EQ(read, readPath(dir / name));
    EXPECT_EQ(read.rfind("refused 5;", 0), 0u) << read.substr(0, 20);  // the climb, 5.mp3 twice, entries 7 and "other"
    EXPECT_EQ(read.find("/5.mp3 "), std::string::npos);
    EXPECT_EQ(read.find("other.mp3"), std::string::npos);

    size_t calls = 0;
    EXPECT_FALSE(VLFileCryptoManager::eachTask(dir / name, [&](VLFileCryptoTask&&) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3u);
  }
  EXPECT_EQ(handedOver(dir / "missing.xml"), "not read");
}

// The list is read twice (first to find what it lists twice); one rewritten in place while its
// entries are handed over is not read: what was handed over is no list.
TEST(VLFileCryptoTaskList, AListChangedWhileHandedOverIsNotRead) {
  ScratchDir dir;
  std::vector<VLFileCryptoTaskPtr> tasks, changed;
  for (int i = 0; i < 3000; ++i) {
    tasks.push_back(task("/storage/Music/" + std::to_string(i) + ".mp3", 1));
    changed.push_back(task("/storage/Music/" + std::to_string(i) + ".mp3", 2));
  }
  ASSERT_TRUE(VLFileCryptoManager::saveTasks(tasks, dir / "audio.xml", 0));
  ASSERT_TRUE(VLFileCryptoManager::saveTasks(changed, dir / "changed.xml", 0));
  const std::string other = readFile(dir.path / "changed.xml");
  ASSERT_GT(other.size(), size_t{2} << 16);
  size_t calls = 0;
  EXPECT_FALSE(VLFileCryptoManager::eachTask(dir / "audio.xml", [&](VLFileCryptoTask&&) {
    if (++calls == 1) writeFile(dir.path / "audio.xml", other);
    return true;
  }));
  EXPECT_GT(calls, 1u);
}

// A list read from a file open for it, each reading's bytes held to a check of its own: read
// when every reading gives the bytes the check expects, laid out as written or as one document
// (its last byte different, the same size); not read, nor readable, when they are other bytes.
TEST(VLFileCryptoTaskList, AListReadFromItsOpenFileIsHeldToTheCheckOfEachReading) {
  ScratchDir dir;
  std::vector<VLFileCryptoTaskPtr> tasks;
  for (int i = 0; i < 3000; ++i) tasks.push_back(task("/storage/Music/" + std::to_string(i) + ".mp3", 1));
  ASSERT_TRUE(VLFileCryptoManager::saveTasks(tasks, dir / "audio.xml", 0));
  const std::string laidOut = readFile(dir.path / "audio.xml");
  ASSERT_GT(laidOut.size(), size_t{2} << 16);
  std::string oneDocument = laidOut;
  oneDocument.back() = ' ';  // no longer laid out as written: read as one document
  for (const std::string& text : {laidOut, oneDocument}) {
    SCOPED_TRACE(&text == &laidOut ? "laid out" : "one document");
    std::string changed = text;
    changed[changed.find("<Iv>") + 4] ^= 1;
    // A check that passes exactly `text`, as its bytes come.
    size_t readings = 0;
    const VLFileCryptoManager::ReadCheck check = [&] {
      ++readings;
      auto at = std::make_shared<size_t>(0);
      return VLPushCheck{[&text, at](const uint8_t* data, size_t n) {
                           const bool same = text.compare(*at, n, reinterpret_cast<const char*>(data), n) == 0;
                           *at += n;
                           return same;
                         },
                         [&text, at] { return *at == text.size(); }};
    };
    for (const bool same : {true, false}) {
      SCOPED_TRACE(same ? "the checked bytes" : "other bytes");
      writeFile(dir.path / "list.xml", same ? text : changed);
      const int fd = ::open((dir.path / "list.xml").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      readings = 0;
      size_t taken = 0;
      EXPECT_EQ(VLFileCryptoManager::eachTask(fd, check, [&](VLFileCryptoTask&&) { return ++taken, true; }), same);
      if (same) {
        EXPECT_EQ(taken, tasks.size());
        EXPECT_GE(readings, 2u);  // each reading held to a check of its own
      }
      EXPECT_EQ(VLFileCryptoManager::canReadTasks(fd, check), same);
      ::close(fd);
    }
  }
}

// A file's size as written rides on its File element: read back as written, absent when not
// written, and an entry whose size is not plain decimal digits is left out and counted.
TEST(VLFileCryptoTaskList, AFilesSizeIsKeptBesideItsPathAndIv) {
  ScratchDir dir;
  auto sized = task("/storage/DCIM/a.jpg", 1);
  sized->size = 0;
  auto big = task("/storage/DCIM/b.jpg", 2);
  big->size = 5000000000ull;
  ASSERT_TRUE(VLFileCryptoManager::saveTasks({sized, big, task("/storage/c.jpg", 3)}, dir / "picture.xml", 0));
  EXPECT_NE(readFile(dir / "picture.xml").find("<File size=\"5000000000\">"), std::string::npos);
  std::vector<VLFileCryptoTaskPtr> back;
  ASSERT_TRUE(VLFileCryptoManager::loadTasks(back, dir / "picture.xml"));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0]->size, std::optional<uint64_t>(0));
  EXPECT_EQ(back[1]->size, std::optional<uint64_t>(5000000000ull));
  EXPECT_EQ(back[2]->size, std::nullopt);

  for (const char* bad : {"", "-1", "+5", "12a", " 12", "0x10", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    const std::string xml = std::string("<Multimedia><File size=\"") + bad +
                            "\"><Path>\\storage\\a.jpg</Path><Iv>000102030405060708090a0b0c0d0e0f</Iv></File>"
                            "<File><Path>\\storage\\b.jpg</Path><Iv>000102030405060708090a0b0c0d0e0f</Iv></File>"
                            "</Multimedia>";
    size_t refused = 0;
    ASSERT_TRUE(VLFileCryptoManager::loadTasksFromText(back, xml, &refused));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->path, "/storage/b.jpg");
    EXPECT_EQ(refused, 1u);
  }
}

// The shorter name a file is kept under rides on its File element beside its path: read back as
// written; an entry whose stored name is no file name the record can hold with ".enc", or whose
// record file another entry also names, is left out and counted.
TEST(VLFileCryptoTaskList, AStoredNameMapsAPathToItsRecordFile) {
  ScratchDir dir;
  const std::string longName = std::string(253, 'l');
  auto shortened = task("/storage/Music/" + longName, 1);
  shortened->stored = std::string(249, 'l') + "~1";
  ASSERT_TRUE(VLFileCryptoManager::saveTasks({shortened, task("/storage/Music/a.mp3", 2)}, dir / "audio.xml", 0));
  std::vector<VLFileCryptoTaskPtr> back;
  ASSERT_TRUE(VLFileCryptoManager::loadTasks(back, dir / "audio.xml"));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->path, "/storage/Music/" + longName);
  EXPECT_EQ(back[0]->stored, shortened->stored);
  EXPECT_EQ(back[0]->storedPath(), "/storage/Music/" + *shortened->stored);
  EXPECT_EQ(back[1]->stored, std::nullopt);
  EXPECT_EQ(back[1]->storedPath(), "/storage/Music/a.mp3");

  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  struct Case {
    const char* what;
    std::string stored;
  } cases[] = {
      {"a folder in it", "x/y"},     {"a climb", ".."},           {"empty", ""},
      {"too long with .enc", std::string(252, 's')},            {"another entry's file", "b.mp3"},
      {"a back slash", "x\\y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pugi::xml_document doc;
    auto root = doc.append_child("Multimedia");
    auto file = root.append_child("File");
    file.append_attribute("stored") = c.stored.c_str();
    file.append_child("Path").text().set("\\storage\\a.mp3");
    file.append_child("Iv").text().set(iv.c_str());
    auto other = root.append_child("File");
    other.append_child("Path").text().set("\\storage\\b.mp3");
    other.append_child("Iv").text().set(iv.c_str());
    std::ostringstream xml;
    doc.save(xml);
    size_t refused = 0;
    ASSERT_TRUE(VLFileCryptoManager::loadTasksFromText(back, xml.str(), &refused));
    if (std::string(c.what) == "another entry's file") {
      EXPECT_TRUE(back.empty());
      EXPECT_EQ(refused, 2u);
    } else {
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0]->path, "/storage/b.mp3");
      EXPECT_EQ(refused, 1u);
    }
  }
}

TEST(VLFileCryptoTaskList, UnreadableListLeavesTheCallersListAlone) {
  ScratchDir dir;
  std::vector<VLFileCryptoTaskPtr> tasks{task("kept", 1)};
  writeFile(dir.path / "broken.xml", "<Multimedia><File><Path>a</Path>");
  EXPECT_FALSE(VLFileCryptoManager::loadTasks(tasks, dir / "broken.xml"));
  EXPECT_FALSE(VLFileCryptoManager::loadTasks(tasks, dir / "missing.xml"));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]->path, "kept");
  // A new task has a random 16-byte IV.
  auto fresh = VLFileCryptoTask::initWithPath("/storage/x");
  EXPECT_TRUE(fresh->hasValidIv());
  EXPECT_NE(fresh->iVec, VLFileCryptoTask::initWithPath("/storage/x")->iVec);
}

TEST(VLFileCryptoManager, PasswordKeysCheckThePasswordAndSetTheFileKey) {
  ScratchDir dir;
  platform::setStandardFoldersRoot((dir.path / "home").string());  // the key settings are read here
  const std::string ini = dir / "backupinfo.ini";
  VLFileCryptoManager writer(ini);
  const auto builtIn = writer.fileCryptoKey();
  EXPECT_EQ(builtIn.size(), 16u);
  ASSERT_TRUE(writer.applyUserPassword("s3cret", ini));
  auto dic = VLIniDictionary::initWithIni(ini);
  ASSERT_TRUE(dic);
  EXPECT_EQ(dic->encoding(), VLTextEncodingUTF16);
  EXPECT_EQ(dic->valueForKey("password", "headerinfo")->size(), 44u);
  EXPECT_EQ(dic->valueForKey("pwdsalt", "headerinfo")->size(), 96u);
  EXPECT_EQ(dic->valueForKey("pwdsalt_iv", "headerinfo")->size(), 32u);
  EXPECT_NE(writer.fileCryptoKey(), builtIn);

  VLFileCryptoManager wrong(ini);
  EXPECT_FALSE(wrong.validateUserPassword("secret"));
  EXPECT_EQ(wrong.fileCryptoKey(), builtIn);
  VLFileCryptoManager right(ini);
  EXPECT_TRUE(right.validateUserPassword("s3cret"));
  EXPECT_EQ(right.fileCryptoKey(), writer.fileCryptoKey());
  // Damaged keys: no match, no crash.
  dic->setValue("zz", "pwdsalt_iv", "headerinfo");
  ASSERT_TRUE(dic->saveAs(ini));
  EXPECT_FALSE(VLFileCryptoManager(ini).validateUserPassword("s3cret"));
  platform::setStandardFoldersRoot("");
}

// The file key a password gives lives only in wiped secret memory: held while its manager
// lives, and every copy handed out is its own holder. Once all are gone nothing of it is left.
TEST(VLFileCryptoManager, TheFileKeyLivesInSecretMemoryAndIsWipedWithItsHolders) {
  ScratchDir dir;
  platform::setStandardFoldersRoot((dir.path / "home").string());
  const std::string ini = dir / "backupinfo.ini";
  const std::string password = "s3cret pass";
  const auto digest = platform::sha256(platform::asBytes(password));
  ASSERT_TRUE(digest.ok());
  const platform::Bytes fileKey(digest->begin(), digest->begin() + 16);
  for (const bool validating : {false, true}) {
    SCOPED_TRACE(validating ? "validated" : "applied");
    testcommon::SecretWatch watch;
    {
      VLFileCryptoManager manager(ini);
      if (validating) ASSERT_TRUE(manager.validateUserPassword(password));
      else ASSERT_TRUE(manager.applyUserPassword(password, ini));
      EXPECT_TRUE(watch.held(fileKey)) << "the manager's key is not in secret memory";
      const auto copy = manager.fileCryptoKey();
      EXPECT_TRUE(platform::constantTimeEquals(copy, fileKey));
    }
    EXPECT_EQ(watch.alive(), 0u);
    EXPECT_TRUE(watch.allReleasedWiped());
  }
  platform::setStandardFoldersRoot("");
}

TEST(VLBackupCheckFiles, CopiesMatchingFilesAndListsTheirDigests) {
  ScratchDir dir;
  writeFile(dir.path / "backupinfo.ini", "ini bytes");
  writeFile(dir.path / "info.xml", "<info/>");
  writeFile(dir.path / "wechatTar/wechat.xml", "<Multimedia/>");
  auto written = VLBackupCheckFiles::writeNeedResaveIniAndXmlListToCheckDir(
      dir.path.string(), {"backupinfo.ini", "missing.xml", "info.xml", "wechat.xml"});
  EXPECT_EQ(written, (std::vector<std::string>{"backupinfo.ini", "info.xml", "wechat.xml"}));
  EXPECT_EQ(readFile(dir / "check/info.xml"), "<info/>");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "check/missing.xml"));
  // Lines joined by CR LF, no line end after the last; digests of the contents.
  const std::string expected =
      "backupinfo.ini=" + platform::hexEncode(*platform::sha256(platform::asBytes("ini bytes"))) + "\r\n" +
      "info.xml=" + platform::hexEncode(*platform::sha256(platform::asBytes("<info/>"))) + "\r\n" +
      "wechat.xml=" + platform::hexEncode(*platform::sha256(platform::asBytes("<Multimedia/>")));
  EXPECT_EQ(readFile(dir / "check/check.dat"), expected);
  // A copy already in "check" fails the copy and leaves the name out.
  written = VLBackupCheckFiles::writeNeedResaveIniAndXmlListToCheckDir(dir.path.string(), {"info.xml"});
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(readFile(dir / "check/check.dat"), expected);  // no pair left: no new check.dat
}
