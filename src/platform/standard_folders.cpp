/*
 * Turns a StandardFolder value into a path string. The named getters go through standardFolder(),
 * which first asks standardFoldersRoot() for an override: with one, underRoot() appends a fixed
 * name; without one, onDesktop() works from the environment, the user's user-dirs.dirs file and
 * the home folder. The override string is the one piece of state kept between calls, guarded by
 * rootMutex(). Nothing else is cached, so a changed variable or settings file shows on the next
 * call.
 */
#include "platform/standard_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

namespace platform {

namespace {

constexpr const char* kAppFolder = "tavikdesk";

// Guards the string in rootOverride(); setter and getter hold it for as long as they touch that
// string. Being a local static, it is built on first use, so callers running during static
// initialization can take it.
std::mutex& rootMutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: work still running while the process exits (a bridge restart recording its
// port, a page's listing) may ask for a folder after the static objects are gone.
std::string& rootOverride() {
  static auto* root = new std::string();
  return *root;
}

// An unset variable and an empty one look the same to the callers.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "/home/u//" becomes "/home/u"; the size check keeps a lone "/" from shrinking to an empty path.
std::string stripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// HOME wins, then the password database entry of the real user id, then /tmp, so the result is
// never empty.
std::string realHome() {
  std::string home = envOrEmpty("HOME");
  if (!home.empty()) return stripTrailingSlashes(home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r puts the strings that pw points to in this buffer, so pw_dir has to be copied out
  // before the buffer goes away.
  std::vector<char> buf(16384);
  // A missing entry is reported as success with a null result, which is why both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return stripTrailingSlashes(result->pw_dir);
  return "/tmp";
}

// An XDG base folder such as XDG_CACHE_HOME: used only when it is an absolute path.
std::string xdgBase(const char* variable, const std::string& fallbackUnderHome) {
  std::string v = envOrEmpty(variable);
  if (!v.empty() && v.front() == '/') return stripTrailingSlashes(v);
  return realHome() + "/" + fallbackUnderHome;
}

// One entry of the user's user-dirs.dirs (XDG_DOCUMENTS_DIR="$HOME/Documents").
std::string xdgUserDir(const char* key, const char* fallbackName) {
  const std::string home = realHome();
  std::ifstream in(xdgBase("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
  std::string line;
  // The "=" belongs to the prefix, so a longer key that merely starts with this one doesn't match.
  const std::string prefix = std::string(key) + "=";
  while (in && std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (line.compare(start, prefix.size(), prefix) != 0) continue;
    // Trailing blanks and a carriage return go first, as the closing quote is recognized only as
    // the last character.
    std::string value = line.substr(start + prefix.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // With home "/home/u", "$HOME/Documents" loses its first five characters and becomes
    // "/home/u/Documents".
    if (value.rfind("$HOME", 0) == 0) {
      value = home + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      // A relative or empty value is passed over, and a later line with the same key may still
      // supply the folder.
      continue;
    }
    // Strip before comparing: "$HOME/" has become home plus a slash and equals home only without
    // it.
    value = stripTrailingSlashes(value);
    // "$HOME/" alone means the folder is disabled; use the conventional name instead.
    if (value == home) break;
    return value;
  }
  return home + "/" + fallbackName;
}

std::string underRoot(const std::string& root, StandardFolder folder) {
  switch (folder) {
    case StandardFolder::Home: return root;
    case StandardFolder::Documents: return root + "/Documents";
    case StandardFolder::Downloads: return root + "/Downloads";
    case StandardFolder::Logs: return root + "/Library/Logs";
    case StandardFolder::Caches: return root + "/Library/Caches";
    case StandardFolder::Preferences: return root + "/Library/Preferences";
    case StandardFolder::Pictures: return root + "/Pictures";
    case StandardFolder::Movies: return root + "/Movies";
    case StandardFolder::Music: return root + "/Music";
  }
  return root;
}

// The user's own folders come from user-dirs.dirs, while logs, caches and preferences get a
// subfolder of an XDG base folder named after the application.
std::string onDesktop(StandardFolder folder) {
  switch (folder) {
    case StandardFolder::Home: return realHome();
    case StandardFolder::Documents: return xdgUserDir("XDG_DOCUMENTS_DIR", "Documents");
    case StandardFolder::Downloads: return xdgUserDir("XDG_DOWNLOAD_DIR", "Downloads");
    case StandardFolder::Pictures: return xdgUserDir("XDG_PICTURES_DIR", "Pictures");
    case StandardFolder::Movies: return xdgUserDir("XDG_VIDEOS_DIR", "Videos");
    case StandardFolder::Music: return xdgUserDir("XDG_MUSIC_DIR", "Music");
    case StandardFolder::Logs: return xdgBase("XDG_STATE_HOME", ".local/state") + "/" + kAppFolder + "/Logs";
    case StandardFolder::Caches: return xdgBase("XDG_CACHE_HOME", ".cache") + "/" + kAppFolder;
    case StandardFolder::Preferences: return xdgBase("XDG_CONFIG_HOME", ".config") + "/" + kAppFolder;
  }
  return realHome();
}

}  // namespace

void setStandardFoldersRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(rootMutex());
  rootOverride() = root.empty() ? std::string() : stripTrailingSlashes(root);
}

std::string standardFoldersRoot() {
  {
    // The override is copied out under the lock, and the block ends the lock before the
    // environment is read.
    std::lock_guard<std::mutex> lock(rootMutex());
    if (!rootOverride().empty()) return rootOverride();
  }
  std::string env = envOrEmpty(kHomeRootEnvironmentVariable);
  return env.empty() ? env : stripTrailingSlashes(env);
}

std::string standardFolder(StandardFolder folder) {
  // The root is fetched once as a copy, so a concurrent setStandardFoldersRoot() can't change it
  // between the test and its use.
  std::string root = standardFoldersRoot();
  if (!root.empty()) return underRoot(root, folder);
  return onDesktop(folder);
}

std::string homeDirectory() { return standardFolder(StandardFolder::Home); }
std::string documentsDirectory() { return standardFolder(StandardFolder::Documents); }
std::string downloadsDirectory() { return standardFolder(StandardFolder::Downloads); }
std::string logsDirectory() { return standardFolder(StandardFolder::Logs); }
std::string cachesDirectory() { return standardFolder(StandardFolder::Caches); }
std::string preferencesDirectory() { return standardFolder(StandardFolder::Preferences); }
std::string picturesDirectory() { return standardFolder(StandardFolder::Pictures); }
std::string moviesDirectory() { return standardFolder(StandardFolder::Movies); }
std::string musicDirectory() { return standardFolder(StandardFolder::Music); }

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The answer comes from a fresh look at the path, because create_directories also returns false
  // for a folder that was already there. A regular file at the path gives false.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace platform
