/*
 * Finds the resources folder, loads JSON string tables from it on demand and looks texts up by
 * key. A lookup first settles the language, either the attached one or the best match between the
 * user's locale variables and the folders under strings/, then reads that language's table and
 * falls back to English. Loaded tables, conflicts and the list of localisations are cached under
 * the bundle's mutex_ until reload(), while the folder path has a mutex of its own. Where both are
 * needed, mutex_ is taken first. Placeholders in the texts are filled separately, by VLFormatText.
 */
#include "Utils/BundleEx.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Utils/VLLog.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDevelopmentLanguage = "en";

std::mutex& resourcesMutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: work still running while the process exits may still look up a text.
std::string& resourcesOverride() {
  static auto* path = new std::string();
  return *path;
}

// A folder counts as resources only if it has a strings subfolder. The error_code overload makes
// an unreadable or missing path a plain false instead of an exception.
bool hasStrings(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "strings", ec);
}

// For an executable /opt/app/bin/x the walk tries /opt/app/bin, /opt/app, /opt and /, testing
// "resources" and then "share/tavikdesk/resources" in each. An environment folder without strings
// is passed over, and the relative "resources" is the last resort.
std::string findResources() {
  if (const char* env = std::getenv("TAVIK_RESOURCES_DIR"); env && *env && hasStrings(env)) return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (hasStrings(dir / "resources")) return (dir / "resources").string();
      if (hasStrings(dir / "share/tavikdesk/resources")) return (dir / "share/tavikdesk/resources").string();
      // The parent of the root is the root itself, so the path never becomes empty and the loop
      // would not end without this break.
      if (dir == dir.root_path()) break;
    }
  }
  // The source tree this file was built from (src/Utils/BundleEx.cpp -> resources).
  fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path() / "resources";
  if (hasStrings(source)) return source.string();
  return "resources";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "fr_CA.UTF-8@euro" -> "fr-CA"; "" for C and POSIX.
std::string normaliseLocale(std::string s) {
  if (auto at = s.find_first_of(".@"); at != std::string::npos) s.resize(at);
  std::replace(s.begin(), s.end(), '_', '-');
  if (s.empty() || s == "C" || s == "POSIX") return {};
  return s;
}

std::string languageOf(const std::string& code) { return code.substr(0, code.find('-')); }

}  // namespace

BundleEx& BundleEx::mainBundle() {
  static BundleEx* bundle = new BundleEx();  // lives until the process ends
  return *bundle;
}

// An empty path means "not searched yet", so the search runs once and its result is kept until
// setResourcesDirectory replaces it.
std::string BundleEx::resourcesDirectory() {
  std::lock_guard<std::mutex> lock(resourcesMutex());
  if (resourcesOverride().empty()) resourcesOverride() = findResources();
  return resourcesOverride();
}

void BundleEx::setResourcesDirectory(const std::string& path) {
  {
    // The lock ends with this block, before reload() takes mutex_. tableLocked takes the two in
    // the opposite order, so holding both here could deadlock.
    std::lock_guard<std::mutex> lock(resourcesMutex());
    resourcesOverride() = path;
  }
  mainBundle().reload();
}

// The attached language survives a reload. Clearing tables_ invalidates the references that
// tableLocked returned, which is why those are used only while mutex_ is held.
void BundleEx::reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  tables_.clear();
  conflicts_.clear();
  available_.reset();
}

std::vector<std::string> BundleEx::localizations() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (available_) return *available_;
  }
  // The folder is scanned without the lock, so two threads may both scan and the later one's list
  // stays. A missing folder yields an empty list, which is cached as well.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(resourcesDirectory()) / "strings", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = out;
  return out;
}

// LANGUAGE may hold a colon-separated list and comes first; one locale variable follows, without
// repeating a code. LANGUAGE=fr_CA:de with only LANG=en_US.UTF-8 besides gives fr-CA, de, en-US.
std::vector<std::string> BundleEx::userPreferredLanguages() {
  std::vector<std::string> out;
  auto push = [&out](const std::string& code) {
    std::string c = normaliseLocale(code);
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    std::stringstream ss(language);
    std::string item;
    while (std::getline(ss, item, ':')) push(item);
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) {
      push(v);
      // The first variable that is set decides, even when its value is "C" and adds nothing.
      break;
    }
  }
  return out;
}

// Each wanted code is tried three ways, ignoring case: the exact name, the bare language, then any
// variant of that language. With en and pt-BR available, pt-PT fails the first two and gets pt-BR.
std::vector<std::string> BundleEx::preferredLocalizations() {
  const std::vector<std::string> available = localizations();
  std::vector<std::string> out;
  auto add = [&out](const std::string& code) {
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  };
  for (const std::string& wanted : userPreferredLanguages()) {
    const std::string w = lower(wanted);
    auto exact = std::find_if(available.begin(), available.end(), [&](const std::string& a) { return lower(a) == w; });
    if (exact != available.end()) {
      add(*exact);
      continue;
    }
    const std::string lang = lower(languageOf(wanted));
    auto base = std::find_if(available.begin(), available.end(), [&](const std::string& a) { return lower(a) == lang; });
    if (base != available.end()) {
      add(*base);
      continue;
    }
    // The available names are sorted, so among several variants the first in that order is taken.
    auto variant = std::find_if(available.begin(), available.end(),
                                [&](const std::string& a) { return lower(languageOf(a)) == lang; });
    if (variant != available.end()) add(*variant);
  }
  // Callers take front() without a check, so the list must have at least one entry.
  if (out.empty()) out.push_back(kDevelopmentLanguage);
  return out;
}

namespace {

// The key/text pairs of one table file in file order, duplicates included (a JSON reader that
// builds an object would keep only one of them). Values that are not strings are skipped.
class FlatTableReader : public nlohmann::json::json_sax_t {
 public:
  // Filled in reading order, which lets tableLocked see a key that one file defines twice.
  std::vector<std::pair<std::string, std::string>> pairs;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  // Only a string directly inside the outermost object makes a pair. Strings within arrays or
  // nested objects arrive at depth 2 or more and are dropped.
  bool string(string_t& text) override {
    if (depth_ == 1 && pending_) pairs.emplace_back(std::move(*pending_), text);
    pending_.reset();
    return true;
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    if (depth_ == 1) pending_ = name;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Drops the pairs read before the error, so a damaged file contributes nothing. Returning false
  // makes sax_parse fail, and tableLocked then logs the file and goes on to the next.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    pairs.clear();
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1) pending_.reset();
    return true;
  }
  // The waiting key is dropped before the depth grows, because its value is not a string.
  // {"A":{"B":"x"},"C":"y"} therefore yields only C with "y".
  bool open() {
    if (depth_ == 1) pending_.reset();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  // The outermost key whose value has not arrived yet; empty between pairs.
  std::optional<std::string> pending_;
};

}  // namespace

// The caller must hold mutex_, also for as long as it uses the returned reference. An empty table
// name stands for all files merged and is cached under that empty name, apart from the single
// tables.
const BundleEx::Table& BundleEx::tableLocked(const std::string& language, const std::string& table) {
  auto key = std::make_pair(language, table);
  auto it = tables_.find(key);
  if (it != tables_.end()) return it->second;
  Table merged;
  std::map<std::string, std::string> definedIn;  // key -> file that gave its text
  std::vector<std::string> conflicts;
  const fs::path dir = fs::path(resourcesDirectory()) / "strings" / language;
  std::vector<fs::path> files;
  std::error_code ec;
  if (!table.empty()) {
    files.push_back(dir / (table + ".json"));
  } else {
    for (auto f = fs::directory_iterator(dir, ec); !ec && f != fs::directory_iterator(); f.increment(ec))
      if (f->path().extension() == ".json") files.push_back(f->path());
    // Directory order is unspecified; sorting makes it predictable which definition of a key comes
    // first and stays.
    std::sort(files.begin(), files.end());
  }
  for (const auto& file : files) {
    std::ifstream in(file);
    // A missing file is no error: the table just stays empty, and that result is cached too.
    if (!in) continue;
    FlatTableReader reader;
    if (!nlohmann::json::sax_parse(in, &reader)) {
      VLLOG_ERROR(VLLogCommon, "string table %s could not be read", file.string().c_str());
      continue;
    }
    const std::string name = file.filename().string();
    for (auto& [k, v] : reader.pairs) {
      // emplace leaves an existing entry alone and returns it, so the earlier text can be compared
      // with the new one. If common.json says "OK" and filemanager.json "Okay" for IDS_OK, "OK"
      // stays and the conflict reads "IDS_OK: common.json, filemanager.json".
      auto [slot, added] = merged.emplace(k, v);
      if (added) {
        definedIn[k] = name;
        continue;
      }
      if (slot->second == v) continue;
      // One key, one text: the first definition (in file order) stays, a different one is refused.
      conflicts.push_back(k + ": " + definedIn[k] + ", " + name);
      VLLOG_ERROR(VLLogCommon, "string key %s defined in %s and again in %s with another text; the second is ignored",
                  k.c_str(), definedIn[k].c_str(), name.c_str());
    }
  }
  conflicts_[key] = std::move(conflicts);
  return tables_.emplace(key, std::move(merged)).first->second;
}

std::vector<std::string> BundleEx::conflictingKeys(const std::string& language) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called for its side effect: loading the merged table fills the conflicts_ entry read next.
  tableLocked(language, std::string());
  return conflicts_[std::make_pair(language, std::string())];
}

bool BundleEx::hasTextForKey(const std::string& language, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookupLocked(language, key, std::string()).has_value();
}

// Needs mutex_ held by the caller. The text is returned as a copy, so it stays valid after the
// lock is released.
std::optional<std::string> BundleEx::lookupLocked(const std::string& language, const std::string& key,
                                                  const std::string& table) {
  const Table& t = tableLocked(language, table);
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::string BundleEx::localizedStringForKey(const std::string& key, const std::string& value,
                                            const std::string& table) {
  std::string language;
  {
    // Released before preferredLocalizations(), which locks the same non-recursive mutex through
    // localizations(); keeping it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (attached_) language = *attached_;
  }
  if (language.empty()) language = preferredLocalizations().front();
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto text = lookupLocked(language, key, table)) return *text;
  if (language != kDevelopmentLanguage) {
    if (auto text = lookupLocked(kDevelopmentLanguage, key, table)) return *text;
  }
  return value.empty() ? key : value;
}

void BundleEx::setNewLanguage(const std::optional<std::string>& code) {
  BundleEx& bundle = mainBundle();
  std::optional<std::string> attach;
  // The code becomes a folder name, so anything that could lead out of strings/ ("../x", "..") is
  // refused. A refused or unknown code leaves attach empty, which detaches the current language.
  if (code && !code->empty() && code->find('/') == std::string::npos && *code != "." && *code != "..") {
    std::error_code ec;
    if (fs::is_directory(fs::path(resourcesDirectory()) / "strings" / *code, ec)) attach = *code;
  }
  std::lock_guard<std::mutex> lock(bundle.mutex_);
  bundle.attached_ = attach;
}

std::optional<std::string> BundleEx::attachedLanguage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

std::string VLLocalizedString(const std::string& key) { return BundleEx::mainBundle().localizedStringForKey(key); }

// Scans once from left to right and copies arguments without rescanning them, so a "%" inside an
// argument stays as it is. "%2$@ of %1$@" with {"3", "10"} gives "10 of 3".
std::string VLFormatText(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;  // the argument of the next placeholder without a position
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    if (i + 1 < n && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // % [N$] [l|ll] (@ d u s)
    size_t j = i + 1;
    size_t position = 0;
    size_t digits = j;
    while (digits < n && std::isdigit(static_cast<unsigned char>(format[digits]))) ++digits;
    // At most three digits are accepted, which keeps stoul in range, and a leading zero is
    // refused, so position 0 can mean "none given". Without the "$", as in "%5d", j stays at the
    // digit and the text is left unchanged.
    if (digits > j && digits - j <= 3 && digits < n && format[digits] == '$' && format[j] != '0') {
      position = std::stoul(format.substr(j, digits - j));
      j = digits + 1;
    }
    for (int l = 0; l < 2 && j < n && format[j] == 'l'; ++l) ++j;
    if (j < n && (format[j] == '@' || format[j] == 'd' || format[j] == 'u' || format[j] == 's')) {
      // A numbered placeholder does not advance the running count: "%2$@ %@" with {"a", "b"} gives
      // "b a".
      const size_t index = position ? position - 1 : next++;
      if (index < args.size()) out += args[index];
      i = j + 1;
    } else {
      out += format[i++];  // not a placeholder: the percent sign stays
    }
  }
  return out;
}
