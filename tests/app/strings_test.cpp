// The string tables and the texts the screens show: one key has one text (a second, different
// definition is refused and named), every key the code can show has an English text, and the
// one formatter fills our placeholders.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Utils/BundleEx.h"
#include "Utils/LanguageUtils.h"
#include "app/VLLocalized.h"

namespace fs = std::filesystem;

namespace {

// Points the bundle at a resources folder for one test, and back afterwards.
class ResourcesAt {
 public:
  explicit ResourcesAt(const std::string& dir) {
    BundleEx::setResourcesDirectory(dir);
    BundleEx::mainBundle().reload();
  }
  ~ResourcesAt() {
    BundleEx::setResourcesDirectory(std::string());
    BundleEx::mainBundle().reload();
  }
};

std::string sourceResources() { return std::string(TAVIK_SOURCE_DIR) + "/resources"; }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The C++ source with comments blanked out and its string literals listed in order.
struct ScannedSource {
  std::string code;                   // comments replaced by spaces, literals kept
  std::vector<std::string> literals;  // contents of the ordinary string literals
};

ScannedSource scan(const std::string& text) {
  ScannedSource out;
  out.code.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') out.code += ' ', ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? n : end + 2;
      for (; i < stop; ++i) out.code += text[i] == '\n' ? '\n' : ' ';
    } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' && (i == 0 || !std::isalnum(text[i - 1]))) {
      // Raw string: R"delim( ... )delim"
      const size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(close, open + 1);
      const size_t stop = end == std::string::npos ? n : end + close.size();
      out.literals.push_back(text.substr(open + 1, (end == std::string::npos ? n : end) - open - 1));
      out.code.append(text, i, stop - i);
      i = stop;
    } else if (c == '"' || c == '\'') {
      std::string literal;
      out.code += c;
      ++i;
      while (i < n && text[i] != c) {
        if (text[i] == '\\' && i + 1 < n) {
          literal += text[i];
          out.code += text[i++];
        }
        literal += text[i];
        out.code += text[i++];
      }
      if (i < n) out.code += text[i++];
      if (c == '"') out.literals.push_back(literal);
    } else {
      out.code += c;
      ++i;
    }
  }
  return out;
}

struct ShownKeys {
  std::map<std::string, std::string> keys;  // key -> a file that shows it
  std::vector<std::string> unknownBuilt;     // key pieces the walk cannot enumerate
};

// Every key the code under src/ can show: its IDS_ literals, and the plural forms made from the
// literals handed to a plural chooser (LanguageUtils::simplePlural or a helper named "...plural").
ShownKeys keysTheCodeShows() {
  static const std::regex fullKey("IDS_[A-Za-z0-9_]*[A-Za-z0-9]");
  static const std::regex pluralCall(R"re([A-Za-z_]*[Pp]lural[A-Za-z_]*\s*\((?:[^();"]|\([^()]*\))*"(IDS_[A-Za-z0-9_]+)")re");
  ShownKeys out;
  std::set<std::string> pluralBases;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(TAVIK_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const ScannedSource source = scan(ss.str());
    const std::string where = fs::relative(entry.path(), TAVIK_SOURCE_DIR).string();
    for (const auto& literal : source.literals) {
      if (literal.rfind("IDS_", 0) != 0) continue;
      if (std::regex_match(literal, fullKey))
        out.keys.emplace(literal, where);
      else
        out.unknownBuilt.push_back(literal + " (" + where + ")");  // a prefix or a pattern of keys
    }
    for (auto it = std::sregex_iterator(source.code.begin(), source.code.end(), pluralCall);
         it != std::sregex_iterator(); ++it)
      pluralBases.insert((*it)[1].str());
  }
  // The plural keys English asks for, over counts that reach every form it has.
  for (const auto& base : pluralBases) {
    for (uint64_t count : {0, 1, 2, 3, 5, 11, 21, 100, 1000001})
      out.keys.emplace(LanguageUtils::simplePlural(count, base, "en"), "plural of " + base);
  }
  return out;
}

TEST(StringTables, NoKeyOfTheShippedTablesHasTwoTexts) {
  ResourcesAt at(sourceResources());
  const auto conflicts = BundleEx::mainBundle().conflictingKeys("en");
  std::string list;
  for (const auto& c : conflicts) list += "\n  " + c;
  EXPECT_TRUE(conflicts.empty()) << "keys defined twice with different texts:" << list;
}

TEST(StringTables, ASecondDifferentTextIsRefusedAndNamedAnEqualOneIsNot) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  write(root / "strings/en/a.json", R"({"K_ONE": "first", "K_SAME": "same", "K_NESTED": {"x": "y"}, "K_IN": "a"})");
  write(root / "strings/en/b.json", R"({"K_ONE": "second", "K_SAME": "same", "K_B": "b %@"})");
  write(root / "strings/en/c.json", R"({"K_DUP": "one", "K_DUP": "two", "K_TWICE": "t", "K_TWICE": "t"})");
  write(root / "strings/en/broken.json", R"({"K_BROKEN": "x", )");
  ResourcesAt at(root.string());
  auto& bundle = BundleEx::mainBundle();
  EXPECT_EQ(bundle.conflictingKeys("en"), (std::vector<std::string>{"K_ONE: a.json, b.json", "K_DUP: c.json, c.json"}));
  EXPECT_EQ(bundle.localizedStringForKey("K_ONE"), "first");
  EXPECT_EQ(bundle.localizedStringForKey("K_DUP"), "one");
  EXPECT_EQ(bundle.localizedStringForKey("K_SAME"), "same");
  EXPECT_EQ(bundle.localizedStringForKey("K_B"), "b %@");
  EXPECT_EQ(bundle.localizedStringForKey("K_IN"), "a");
  // Not texts: an object value, and a table that does not parse.
  EXPECT_FALSE(bundle.hasTextForKey("en", "K_NESTED"));
  EXPECT_FALSE(bundle.hasTextForKey("en", "K_BROKEN"));
  EXPECT_TRUE(bundle.hasTextForKey("en", "K_TWICE"));
}

TEST(StringTables, EveryKeyTheCodeCanShowHasAnEnglishText) {
  ResourcesAt at(sourceResources());
  const ShownKeys shown = keysTheCodeShows();
  ASSERT_GT(shown.keys.size(), 100u);  // the walk found the code's keys
  // The walk reaches the plural forms of the copy progress text.
  EXPECT_TRUE(shown.keys.count("IDS_COMMON_PROMPT_COPY_ITEM_TO_STRING_MAC_OTHER"));
  std::string missing;
  for (const auto& [key, where] : shown.keys)
    if (!BundleEx::mainBundle().hasTextForKey("en", key)) missing += "\n  " + key + " (" + where + ")";
  EXPECT_TRUE(missing.empty()) << "keys without an English text:" << missing;
  std::string built;
  for (const auto& b : shown.unknownBuilt) built += "\n  " + b;
  EXPECT_TRUE(shown.unknownBuilt.empty())
      << "keys built from pieces this walk cannot enumerate; teach it the keys they make:" << built;
}

TEST(StringTables, TheSourceWalkSeesLiteralsAndPluralsButNotComments) {
  const auto s = scan("// \"IDS_IN_LINE_COMMENT\"\n/* \"IDS_IN_BLOCK\" */ f(\"IDS_A\", 'x', \"esc\\\"aped\");\n"
                      "auto k = R\"x(IDS_RAW)x\"; simplePlural(n, \"IDS_P\");");
  EXPECT_EQ(s.literals, (std::vector<std::string>{"IDS_A", "esc\\\"aped", "IDS_RAW", "IDS_P"}));
  EXPECT_EQ(s.code.find("IDS_IN_"), std::string::npos);
}

TEST(LocalizedFormat, FillsEachPlaceholderForm) {
  struct Case {
    const char* format;
    QStringList args;
    const char* expected;
  };
  const Case cases[] = {
      {"Copying %@ items to %@", {"3", "Camera"}, "Copying 3 items to Camera"},
      {"Copying %ld items to %@", {"3", "Camera"}, "Copying 3 items to Camera"},
      {"%d of %lld, %lu %u %llu %s", {"1", "2", "3", "4", "5", "6"}, "1 of 2, 3 4 5 6"},
      {"Copying %1$@ items to %2$@", {"3", "Camera"}, "Copying 3 items to Camera"},
      {"To %2$@: %1$ld items", {"3", "Camera"}, "To Camera: 3 items"},
      {"100%% done, %@", {"ok"}, "100% done, ok"},
      {"\"%@\" and %@", {"only"}, "\"only\" and "},
      {"no placeholders", {"x"}, "no placeholders"},
      {"%@%@", {"Notice. ", "Delete?"}, "Notice. Delete?"},
      {"50% off, %x, %1000$@, %0$@, %", {"a"}, "50% off, %x, %1000$@, %0$@, %"},
      {"%@ then %@", {"%@", "b"}, "%@ then b"},
  };
  for (const auto& c : cases) EXPECT_EQ(VLLocalizedFormat(c.format, c.args).toStdString(), c.expected) << c.format;
}

TEST(LocalizedFormat, TheCopyProgressTextsComeOutWhole) {
  ResourcesAt at(sourceResources());
  // The file manager and the photo library fill the same key the same way.
  EXPECT_EQ(VLLocalizedText("IDS_COMMON_PROMPT_COPY_ITEM_TO_STRING_MAC_OTHER", {"3", "Internal storage"}).toStdString(),
            "Copying 3 items to Internal storage");
  EXPECT_EQ(VLLocalizedText(LanguageUtils::simplePlural(1, "IDS_COMMON_PROMPT_COPY_ITEM_TO_STRING_MAC", "en").c_str(),
                            {"1", "Camera"})
                .toStdString(),
            "Copying 1 item to Camera");
  for (const char* key : {"IDS_COMMON_FILE_STRING_EXIST_REPLACE_OR_KEEP_MAC", "IDS_COMMON_FAILED_IMPORT_STRING_MAC",
                          "IDS_COMMON_FAILED_EXPORT_STRING_MAC", "IDS_COMMON_FAILED_TO_DELETE_FILE_STRING_MAC"}) {
    const QString text = VLLocalizedText(key, {"IMG_1.jpg"});
    EXPECT_TRUE(text.contains("\"IMG_1.jpg\"")) << key << ": " << text.toStdString();
    EXPECT_FALSE(text.contains('%')) << key << ": " << text.toStdString();
  }
}

}  // namespace
