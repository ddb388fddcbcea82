/*
 * Checks settings storage, localized text lookup and property list parsing against real files in
 * scratch folders. Preference cases write or damage a file, read it back through the shared
 * manager, and use the parser directly where the manager's answer would hide what is on disk.
 * Bundle cases build small language tables and clear the locale variables, so each result depends
 * on what the case sets. The manager, the bundle, the folder root and the environment belong to
 * the whole process, so the fixtures set them up before each case, and cases must not run side by
 * side in one process.
 */
#include "Utils/VLUserFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Utils/BundleEx.h"
#include "Utils/VLDelegate.h"
#include "Utils/VLPropertyList.h"
#include "platform/standard_folders.h"
#include "platform/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tavik_test::readFile;

// Starts each case without a preferences file. Nothing in the fixture itself creates Documents, so
// cases that place a file by hand create the folder first.
class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavik_test::testTempPath("tavik-prefs");
    // Leftovers at this path would be read as existing preferences and break the cases that expect
    // none.
    fs::remove_all(root_);
    platform::setStandardFoldersRoot(root_.string());
    file_ = root_ / "Documents/preferences.plist";
    // The manager outlives each case and keeps its path, so it has to be pointed at the new file
    // every time.
    VLUserFileManager::sharedManager().setFilePath(file_.string());
  }
  void TearDown() override {
    platform::setStandardFoldersRoot("");
    fs::remove_all(root_);
  }
  fs::path root_, file_;
};

TEST_F(PreferencesTest, RoundTripInOldStyleText) {
  auto& prefs = VLUserFileManager::sharedManager();
  EXPECT_FALSE(prefs.getPreferenceForKey("protocol_not_agreement")) << "no file reads as nothing";
  ASSERT_TRUE(prefs.setPreference(std::string("0"), "protocol_not_agreement"));
  // Pins the exact text: four spaces of indent, a quoted key, a bare value and no line break after
  // the closing brace.
  EXPECT_EQ(readFile(file_), "{\n    \"protocol_not_agreement\" = 0;\n}");
  EXPECT_EQ(prefs.getPreferenceForKey("protocol_not_agreement"), "0");

  ASSERT_TRUE(prefs.setPreference(std::string("zh-Hans"), "myLanguage"));
  EXPECT_EQ(prefs.getPreferenceForKey("protocol_not_agreement"), "0") << "the first entry stays";
  EXPECT_EQ(prefs.getPreferenceForKey("myLanguage"), "zh-Hans");
  EXPECT_FALSE(prefs.getPreferenceForKey("missing"));

  // Passing no value removes the entry, and the getter then answers as for a key that was never
  // set. Other entries must survive.
  ASSERT_TRUE(prefs.setPreference(std::nullopt, "myLanguage"));
  EXPECT_FALSE(prefs.getPreferenceForKey("myLanguage"));
  EXPECT_EQ(prefs.getPreferenceForKey("protocol_not_agreement"), "0");

  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits. What remains is full access for the owner and none for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the file itself is in the folder: no temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PreferencesTest, ReadsFilesWrittenByThePlatformAndKeepsOtherEntries) {
  fs::create_directories(file_.parent_path());
  // Mixes a bare text, a quoted key whose value has escaped quotes, and a list. The later write
  // has to carry over even the list, which the getter can't return.
  std::ofstream(file_) << "{\n    myLanguage = fr;\n    \"odd key\" = \"x \\\"y\\\"\";\n    list = (a, b);\n}\n";
  auto& prefs = VLUserFileManager::sharedManager();
  EXPECT_EQ(prefs.getPreferenceForKey("myLanguage"), "fr");
  EXPECT_EQ(prefs.getPreferenceForKey("odd key"), "x \"y\"");
  EXPECT_FALSE(prefs.getPreferenceForKey("list")) << "not a text";
  ASSERT_TRUE(prefs.setPreference(std::string("0"), "protocol_not_agreement"));
  // Reads the file directly, because the getter answers nothing for a list and so couldn't tell a
  // kept list from a lost one.
  auto dict = VLPropertyList::readFile(file_.string());
  ASSERT_TRUE(dict);
  EXPECT_EQ((*dict)["list"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ((*dict)["odd key"], "x \"y\"");

  // An XML property list reads too.
  std::ofstream(file_) << *VLPropertyList::xmlData(nlohmann::json{{"myLanguage", "de"}});
  // The file was replaced without telling the manager. The answer changes from fr to de, so the
  // getter can't rely on what it read earlier.
  EXPECT_EQ(prefs.getPreferenceForKey("myLanguage"), "de");
}

TEST_F(PreferencesTest, UnreadableFileCountsAsEmptyAndIsReplacedWhole) {
  fs::create_directories(file_.parent_path());
  // The text stops after the equals sign, so it can't be parsed. The temporary stream closes at
  // the end of this statement, before the manager reads the file.
  std::ofstream(file_) << "{ broken = ";
  auto& prefs = VLUserFileManager::sharedManager();
  EXPECT_FALSE(prefs.getPreferenceForKey("broken"));
  ASSERT_TRUE(prefs.setPreference(std::string("1"), "k"));
  EXPECT_EQ(prefs.getPreferenceForKey("k"), "1");
}

TEST_F(PreferencesTest, FailedWriteLeavesTheOldFile) {
  auto& prefs = VLUserFileManager::sharedManager();
  ASSERT_TRUE(prefs.setPreference(std::string("0"), "protocol_not_agreement"));
  const std::string before = readFile(file_);
  // A folder in the place of the target: the rename fails, nothing is truncated.
  const fs::path blocked = root_ / "Documents/blocked.plist";
  // The inner folder keeps the target from being empty, so it can't be removed as an empty folder
  // to make room for the new file.
  fs::create_directories(blocked / "inner");
  prefs.setFilePath(blocked.string());
  EXPECT_FALSE(prefs.setPreference(std::string("x"), "k"));
  prefs.setFilePath(file_.string());
  EXPECT_EQ(readFile(file_), before);
}

TEST(VLDelegateTest, HoldsTheApplicationDelegate) {
  EXPECT_EQ(&VLDelegate::share(), &VLDelegate::share());
  EXPECT_EQ(VLDelegate::share().appDelegate(), nullptr);
  // This address belongs to no object, so it may be stored and compared but not followed. Null is
  // put back at the end so that nothing later uses it.
  auto* fake = reinterpret_cast<AppDelegate*>(0x1000);
  VLDelegate::share().setAppDelegate(fake);
  EXPECT_EQ(VLDelegate::share().appDelegate(), fake);
  VLDelegate::share().setAppDelegate(nullptr);
}

// English has two tables and a key the others lack, which the table and fallback checks need.
// French and Brazilian Portuguese have just IDS_OK.
class BundleExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tavik_test::testTempPath("tavik-bundle");
    fs::create_directories(dir_ / "strings/en");
    fs::create_directories(dir_ / "strings/fr");
    fs::create_directories(dir_ / "strings/pt-BR");
    std::ofstream(dir_ / "strings/en/common.json") << R"({"IDS_OK": "OK", "IDS_ONLY_EN": "English only"})";
    std::ofstream(dir_ / "strings/en/files.json") << R"({"IDS_FILES": "Files"})";
    std::ofstream(dir_ / "strings/fr/common.json") << R"({"IDS_OK": "D'accord"})";
    std::ofstream(dir_ / "strings/pt-BR/common.json") << R"({"IDS_OK": "Certo"})";
    BundleEx::setResourcesDirectory(dir_.string());
    // Lookup follows these variables, so the locale of the machine running the tests would
    // otherwise decide the results.
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
  }
  void TearDown() override {
    // The attached language is static state, so it is detached before its folder is deleted and
    // can't leak into later cases.
    BundleEx::setNewLanguage(std::nullopt);
    BundleEx::setResourcesDirectory("");
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(BundleExTest, LooksUpThePreferredLanguageWithEnglishFallback) {
  auto& bundle = BundleEx::mainBundle();
  EXPECT_EQ(bundle.localizations(), (std::vector<std::string>{"en", "fr", "pt-BR"}));
  EXPECT_EQ(bundle.preferredLocalizations().front(), "en");
  EXPECT_EQ(VLLocalizedString("IDS_OK"), "OK");
  EXPECT_EQ(VLLocalizedString("IDS_FILES"), "Files") << "every table of the language";
  // The third argument limits the lookup to one table. IDS_FILES is in files, not in common, so
  // the key itself comes back.
  EXPECT_EQ(bundle.localizedStringForKey("IDS_FILES", "", "common"), "IDS_FILES") << "one table only";
  EXPECT_EQ(VLLocalizedString("IDS_MISSING"), "IDS_MISSING");
  EXPECT_EQ(bundle.localizedStringForKey("IDS_MISSING", "default"), "default");

  // There is no folder for fr_CA: region and encoding are dropped and the plain fr folder matches.
  setenv("LANG", "fr_CA.UTF-8", 1);
  EXPECT_EQ(bundle.preferredLocalizations().front(), "fr");
  EXPECT_EQ(VLLocalizedString("IDS_OK"), "D'accord");
  // The French table lacks this key, so the fallback to English works key by key and not just for
  // whole languages.
  EXPECT_EQ(VLLocalizedString("IDS_ONLY_EN"), "English only");
  // LANGUAGE takes precedence over LANG, which still says French, and can list several languages
  // in order of preference. The underscore in pt_BR matches the hyphen in the folder name.
  setenv("LANGUAGE", "pt_BR:fr", 1);
  EXPECT_EQ(bundle.preferredLocalizations(), (std::vector<std::string>{"pt-BR", "fr"}));
  // Matching also works towards the longer name: there is no pt folder, so pt finds pt-BR.
  setenv("LANGUAGE", "pt", 1);
  EXPECT_EQ(bundle.preferredLocalizations().front(), "pt-BR");
  // No folder matches ja, and C names no language, so the list falls back to English alone.
  setenv("LANGUAGE", "ja", 1);
  setenv("LANG", "C", 1);
  EXPECT_EQ(bundle.preferredLocalizations(), std::vector<std::string>{"en"});
}

TEST_F(BundleExTest, LanguageSwitchAttachesAndDetaches) {
  auto& bundle = BundleEx::mainBundle();
  BundleEx::setNewLanguage(std::string("fr"));
  // No locale variable is set here, so the French text below can come only from the attached
  // language.
  EXPECT_EQ(bundle.attachedLanguage(), "fr");
  EXPECT_EQ(VLLocalizedString("IDS_OK"), "D'accord");
  BundleEx::setNewLanguage(std::string("xx"));
  EXPECT_FALSE(bundle.attachedLanguage()) << "no resource folder: back to the system's lookup";
  EXPECT_EQ(VLLocalizedString("IDS_OK"), "OK");
  // Joined to the strings folder, this path would lead to the existing fr folder, so checking for
  // existence alone would accept it. It must be refused as a language name.
  BundleEx::setNewLanguage(std::string("../strings/fr"));
  EXPECT_FALSE(bundle.attachedLanguage());
  BundleEx::setNewLanguage(std::string("pt-BR"));
  EXPECT_EQ(VLLocalizedString("IDS_OK"), "Certo");
  BundleEx::setNewLanguage(std::nullopt);
  EXPECT_EQ(VLLocalizedString("IDS_OK"), "OK");
}

TEST(BundleExResources, ProjectTablesAreFound) {
  EXPECT_TRUE(fs::exists(fs::path(BundleEx::resourcesDirectory()) / "strings/en"));
  // Key and text are the same here, so this checks that the placeholders and the line break come
  // through unchanged.
  EXPECT_EQ(VLLocalizedString("Signal %d was raised.\n%@"), "Signal %d was raised.\n%@");
}

}  // namespace

namespace {

// A binary property list {"myLanguage": "fré", "clé": "x"} with one UTF-16 character of the
// key or the value replaced by a zero: libplist reads it, then asserts when the text is asked for.
std::string damagedBinaryPreferences(const std::string& utf16Needle) {
  // The é makes both texts non-ASCII, so the binary format stores them as big-endian UTF-16. Plain
  // ASCII would take one byte per character and the needle would not be found.
  auto bin = VLPropertyList::binaryData(nlohmann::json{{"myLanguage", "fr\xc3\xa9"}, {"cl\xc3\xa9", "x"}});
  EXPECT_TRUE(bin);
  std::string data = bin.value_or("");
  const size_t at = data.find(utf16Needle);
  // Without a match the data would stay intact and the case would test no damage at all.
  EXPECT_NE(at, std::string::npos);
  // The needle ends in 00 E9, which is é. Clearing its last byte gives 00 00, a zero character,
  // while every length and offset in the file stays valid.
  if (at != std::string::npos) data[at + utf16Needle.size() - 1] = '\0';
  return data;
}

TEST_F(PreferencesTest, DamagedBinaryFileReadsAsDefaultsAndIsKeptAside) {
  // The length of 6 is given because the texts begin with a zero byte, where a plain C string
  // would already end.
  const std::string needles[] = {
      std::string("\0f\0r\0\xe9", 6),  // the value "fré": é -> zero
      std::string("\0c\0l\0\xe9", 6),  // the key "clé": é -> zero
  };
  auto& prefs = VLUserFileManager::sharedManager();
  for (const auto& needle : needles) {
    const std::string damaged = damagedBinaryPreferences(needle);
    EXPECT_FALSE(VLPropertyList::parse(damaged)) << "a damaged file is unreadable, not a crash";
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << damaged;
    EXPECT_FALSE(prefs.getPreferenceForKey("myLanguage"));
    // The write must succeed despite the damage: it starts from no entries and leaves the
    // unreadable bytes beside the new file under an added suffix.
    ASSERT_TRUE(prefs.setPreference(std::string("0"), "protocol_not_agreement"));
    EXPECT_EQ(prefs.getPreferenceForKey("protocol_not_agreement"), "0");
    // In the second round a copy from the first round already exists, so it has to be replaced by
    // the newly damaged bytes.
    EXPECT_EQ(readFile(fs::path(file_.string() + ".damaged")), damaged);
    fs::remove(file_);
  }
  // The same file undamaged still reads.
  auto good = VLPropertyList::binaryData(nlohmann::json{{"myLanguage", "fr\xc3\xa9"}});
  ASSERT_TRUE(good);
  EXPECT_EQ((*VLPropertyList::parse(*good))["myLanguage"], "fr\xc3\xa9");
}

}  // namespace

namespace {

// Found by fuzzing: a byte that is not UTF-8 in the text form was read as a key, which the
// binary writer then turned into a file nothing reads back.
TEST(PropertyListText, TextThatIsNotUtf8IsNotRead) {
  // EC announces a three-byte character, but a closing brace follows. The stray byte stands where
  // the next key would begin.
  EXPECT_FALSE(VLPropertyList::parse("{\n    myLanguage = fr;\n    data = <0a1b>;\xec}\n"));
  EXPECT_FALSE(VLPropertyList::parse("{ name = \"caf\xe9\"; }"));
  // The file itself is pure ASCII here: backslash 222 is octal for the byte 92 hex. The check must
  // therefore cover decoded text, not just the raw bytes.
  EXPECT_FALSE(VLPropertyList::parse("{ name = \"z\\222\"; }")) << "an escape that makes a stray byte";
  EXPECT_EQ(VLPropertyList::parse("{ name = \"caf\xc3\xa9\"; }").value()["name"], "caf\xc3\xa9");
  // The same in XML, which libplist reads as it stands: a key and a text.
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  // 94 hex is a continuation byte with no lead byte before it, placed in a key; the next check
  // puts a lone E9 in a value.
  EXPECT_FALSE(VLPropertyList::parse(head + "<key>m\x94y</key><string>fr</string></dict></plist>"));
  EXPECT_FALSE(VLPropertyList::parse(head + "<key>k</key><string>caf\xe9</string></dict></plist>"));
  EXPECT_TRUE(VLPropertyList::parse(head + "<key>k</key><string>caf\xc3\xa9</string></dict></plist>"));
  // A zero byte inside a text read from the text form can't go into XML or binary: no file
  // is written rather than a cut one.
  const auto withZero = VLPropertyList::parse(std::string("\"a\0b\"", 5));
  // A quoted text alone is accepted as a whole list. The length of 5 counts both quotes, a, the
  // zero and b, so the zero reaches the parser.
  ASSERT_TRUE(withZero);
  EXPECT_FALSE(VLPropertyList::binaryData(*withZero));
  // Here the zero sits in the key, kept by the explicit length of 2: keys are held to the same
  // rule as values.
  EXPECT_FALSE(VLPropertyList::xmlData(nlohmann::json{{std::string("k\0", 2), "v"}}));
}

}  // namespace
