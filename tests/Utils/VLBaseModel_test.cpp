/*
 * Sends model objects through a dictionary, JSON, a property list and an archive and back, then
 * tests the property list reader and writer on plain values. Three small model classes list their
 * fields in an overridden properties() and pass on to their base, so one list serves both writing
 * and reading. sample() fills an object and expectSame() compares what comes back with it. The
 * fixture creates the directory the files go to and removes it after each test.
 */
#include "Utils/VLBaseModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Utils/VLPropertyList.h"
#include "platform/support/TestFiles.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

class Item : public VLBaseModel {
 public:
  std::string title;
  int64_t size = 0;

 protected:
  void properties(VLModelProperties& p) override {
    p.add("title", title);
    p.add("size", size);
    VLBaseModel::properties(p);
  }
};

// Pairs an optional field with a plain one, because null is handled differently: it clears name
// but would leave a number such as total as it was.
class Record : public VLBaseModel {
 public:
  std::optional<std::string> name;
  int64_t total = 0;

 protected:
  void properties(VLModelProperties& p) override {
    p.add("name", name);
    p.add("total", total);
    VLBaseModel::properties(p);
  }
};

// Adds one field of each further kind: bool, double, a list of strings, an optional, a nested
// model behind a pointer and a list of nested models.
class Backup : public Record {
 public:
  bool encrypted = false;
  double ratio = 0;
  std::vector<std::string> modules;
  std::optional<std::string> note;
  std::shared_ptr<Item> header;
  std::vector<Item> items;

 protected:
  void properties(VLModelProperties& p) override {
    p.add("encrypted", encrypted);
    p.add("ratio", ratio);
    p.add("modules", modules);
    p.add("note", note);
    p.add("header", header);
    p.add("items", items);
    // Passing on to Record is what brings name and total into the dictionary; without it both
    // would be lost in every format.
    Record::properties(p);
  }
};

Backup sample() {
  Backup b;
  b.name = "Pixel \"7\" — 备份";
  b.total = -1234567890123;
  b.encrypted = true;
  b.ratio = 0.25;
  b.modules = {"contacts", "sms"};
  b.header = std::make_shared<Item>();
  b.header->title = "head";
  b.header->size = 7;
  b.items.resize(2);
  b.items[0].title = "a";
  b.items[1].size = 99;
  return b;
}

// The ASSERT lines leave just this helper, not the test that called it, so a caller carries on
// after a mismatch.
void expectSame(const Backup& a, const Backup& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.encrypted, b.encrypted);
  EXPECT_DOUBLE_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.modules, b.modules);
  EXPECT_EQ(a.note, b.note);
  // Compares whether each header is set, not the addresses, which differ after reading back. It
  // also keeps the block below from following a null pointer in b.
  ASSERT_EQ(!a.header, !b.header);
  if (a.header) {
    EXPECT_EQ(a.header->dictionary(), b.header->dictionary());
  }
  ASSERT_EQ(a.items.size(), b.items.size());
  for (size_t i = 0; i < a.items.size(); ++i) EXPECT_EQ(a.items[i].dictionary(), b.items[i].dictionary());
}

class VLBaseModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tavik_test::testTempPath("tavik-model");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(VLBaseModelTest, DictionaryWalksSubclassAndBasesWithNullForUnset) {
  Backup b = sample();
  json d = b.dictionary();
  std::set<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.insert(it.key());
  // An exact match of the set also shows that the base class adds no key of its own.
  EXPECT_EQ(keys, (std::set<std::string>{"encrypted", "ratio", "modules", "note", "header", "items", "name", "total"}));
  EXPECT_TRUE(d["note"].is_null());
  EXPECT_EQ(d["header"]["title"], "head");
  EXPECT_EQ(d["total"], -1234567890123);
  EXPECT_NE(b.description().find("note = <null>;"), std::string::npos) << b.description();
}

TEST_F(VLBaseModelTest, InitWithDicIgnoresUnknownKeysAndMisfits) {
  Backup b = sample();
  // Five cases in one call: an unknown key, a string for an integer, an integer for a double (1
  // becomes 1.0), null for an optional and null for a bool.
  b.initWithDic(json{{"nonexistent", 5}, {"total", "not a number"}, {"ratio", 1}, {"name", nullptr}, {"encrypted", nullptr}});
  EXPECT_EQ(b.total, -1234567890123) << "a value that does not fit leaves the property";
  EXPECT_DOUBLE_EQ(b.ratio, 1.0);
  EXPECT_FALSE(b.name) << "null clears an optional property";
  EXPECT_TRUE(b.encrypted) << "null leaves a scalar property";
  EXPECT_EQ(b.valueForKey("nonexistent"), std::nullopt);
  b.setValue(json(3), "total");
  EXPECT_EQ(b.valueForKey("total"), json(3));
}

TEST_F(VLBaseModelTest, JsonRoundTrip) {
  const Backup original = sample();
  const fs::path file = dir_ / "backupinfo.json";
  ASSERT_TRUE(original.writeToFile(file.string(), true));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\n  \"encrypted\": true"), std::string::npos) << "pretty printed: " << text;
  // JSON has a null, so an unset value keeps its key here, unlike in a property list.
  EXPECT_NE(text.find("\"note\": null"), std::string::npos);

  auto dic = VLBaseModel::dictionaryWithContentsOfFile(file.string());
  ASSERT_TRUE(dic);
  Backup read;
  read.initWithDic(*dic);
  expectSame(original, read);
}

// Passing false to writeToFile selects the XML property list, while reading uses the same call as
// for JSON.
TEST_F(VLBaseModelTest, PropertyListRoundTrip) {
  Backup original = sample();
  original.note = "line1\nline2";
  const fs::path file = dir_ / "info.plist";
  ASSERT_TRUE(original.writeToFile(file.string(), false));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  auto dic = VLBaseModel::dictionaryWithContentsOfFile(file.string());
  ASSERT_TRUE(dic);
  Backup read;
  read.initWithDic(*dic);
  expectSame(original, read);

  // Unset values have no place in a property list: they are left out, and read back unset.
  original.note.reset();
  original.header.reset();
  ASSERT_TRUE(original.writeToFile(file.string(), false));
  // Starts from a filled object with a stale note: in a fresh one, a key that is absent and a key
  // that clears the field would look the same.
  Backup again = sample();
  again.note = "stale";
  again.initWithDic(*VLBaseModel::dictionaryWithContentsOfFile(file.string()));
  EXPECT_EQ(again.note, "stale") << "absent keys leave the property";
  EXPECT_TRUE(VLBaseModel::dictionaryWithContentsOfFile(file.string())->contains("name"));
  EXPECT_FALSE(VLBaseModel::dictionaryWithContentsOfFile(file.string())->contains("header"));
}

// The archive stores an unset value as null rather than leaving it out, so decoding clears the
// note set beforehand on the target.
TEST_F(VLBaseModelTest, ArchiveRoundTripKeepsUnsetAsNull) {
  Backup original = sample();
  VLCoder coder;
  original.encodeWithCoder(coder);
  EXPECT_TRUE(coder.decodeObject("note")->is_null());
  auto restored = VLCoder::fromData(coder.data());
  ASSERT_TRUE(restored);
  Backup read;
  read.note = "will be cleared";
  read.initWithCoder(*restored);
  expectSame(original, read);
  EXPECT_FALSE(VLCoder::fromData("garbage"));
}

TEST_F(VLBaseModelTest, WriteWithoutLocationFails) {
  Backup b = sample();
  EXPECT_FALSE(b.writeToFile("", true));
  EXPECT_FALSE(b.writeToFile("", false));
  EXPECT_FALSE(b.writeJSONFormatToFile(""));
  // The byte 0xFF cannot occur in UTF-8, so the JSON text cannot be made; the write has to report
  // that and leave no file behind.
  b.name = std::string("bad \xff utf8");
  EXPECT_FALSE(b.writeToFile((dir_ / "bad.json").string(), true));
  EXPECT_FALSE(fs::exists(dir_ / "bad.json"));
}

TEST(VLPropertyListTest, OldStyleTextRoundTripAndForms) {
  // The old format has no numbers or booleans, so the scalars here are strings; a number would
  // come back as text and break the comparison.
  json value = {{"protocol_not_agreement", "0"},
                {"myLanguage", "zh-Hans"},
                {"with space", "a \"quoted\" \\ line\nnext\tend\r"},
                {"empty", ""},
                {"nested", {{"list", json::array({"a", "b c"})}, {"inner", json::object()}}},
                {"data", json::binary({0x00, 0x01, 0xfe, 0xff, 0x10})},
                {"unicode", "备份 é"}};
  const std::string text = VLPropertyList::oldStyleText(value);
  // Keys are quoted and indented by four spaces, while a plain value such as 0 goes without
  // quotes.
  EXPECT_NE(text.find("\n    \"protocol_not_agreement\" = 0;\n"), std::string::npos) << text;
  auto back = VLPropertyList::parseOldStyle(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, value) << text;

  struct Case {
    const char* text;
    // No value means that the text must be refused. In the escapes, \U00e9 gives the bytes C3 A9
    // and octal \101 is 65, the letter A; the pair D83D DE00 joins to U+1F600, which is F0 9F 98
    // 80 in UTF-8. Empty text counts as an empty dictionary, and the outer braces may be missing.
    std::optional<json> expected;
  } cases[] = {
      {"{ a = b; \"c d\" = 'e'; }", json{{"a", "b"}, {"c d", "e"}}},
      {"// comment\n{ /* x */ k = (1, 2,); }", json{{"k", json::array({"1", "2"})}}},
      {"{ k = \"\\U00e9\\101\\n\"; }", json{{"k", "\xc3\xa9" "A\n"}}},
      {"{ k = \"\\Ud83d\\Ude00\"; }", json{{"k", "\xf0\x9f\x98\x80"}}},
      {"{ k = <00 0aFF>; }", json{{"k", json::binary({0x00, 0x0a, 0xff})}}},
      {"a = 1;\nb = \"two\";\n", json{{"a", "1"}, {"b", "two"}}},
      {"", json::object()},
      {"{ a = b", std::nullopt},
      {"{ a = \"unterminated; }", std::nullopt},
      {"{ a = <0g>; }", std::nullopt},
      {"{ a = b; } trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VLPropertyList::parse(c.text), c.expected);
  }
}

TEST(VLPropertyListTest, XmlAndBinaryRoundTrip) {
  json value = {{"s", "text"}, {"i", -5}, {"r", 2.5}, {"t", true}, {"a", json::array({1, "x"})},
                {"d", json::binary({1, 2, 3})}, {"n", nullptr}};
  json expected = value;
  // A null inside a dictionary is dropped on writing, so its key is missing after the trip; a null
  // as the whole value gives no data at all, as checked below.
  expected.erase("n");
  for (bool binary : {false, true}) {
    auto data = binary ? VLPropertyList::binaryData(value) : VLPropertyList::xmlData(value);
    ASSERT_TRUE(data);
    EXPECT_EQ(VLPropertyList::parse(*data), expected);
  }
  EXPECT_FALSE(VLPropertyList::xmlData(nullptr));
  EXPECT_FALSE(VLPropertyList::parse("<?xml version=\"1.0\"?><plist><dict><key>a</key>"));
}

}  // namespace
