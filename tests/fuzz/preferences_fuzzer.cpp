// libFuzzer target: the two stores of the user's settings read from a damaged file: the
// preferences property list and the user defaults. Reading gives defaults, a write then
// succeeds and never throws, whatever the file and the (not necessarily UTF-8) key hold.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Utils/VLUserFileManager.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tavik-prefs-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  const std::string content(reinterpret_cast<const char*>(data), size);
  // A key taken from the input's first bytes: outside text, as a phone serial would be.
  const std::string key = content.substr(0, std::min<size_t>(size, 12));

  const fs::path prefs = dir / "preferences.plist";
  fs::remove(prefs.string() + ".damaged");
  { std::ofstream(prefs, std::ios::binary | std::ios::trunc) << content; }
  auto& manager = VLUserFileManager::sharedManager();
  manager.setFilePath(prefs.string());
  (void)manager.getPreferenceForKey("myLanguage");
  if (!manager.setPreference(std::string("0"), "protocol_not_agreement")) std::abort();
  if (manager.getPreferenceForKey("protocol_not_agreement") != "0") std::abort();

  const fs::path defaultsFile = dir / "user-defaults.json";
  { std::ofstream(defaultsFile, std::ios::binary | std::ios::trunc) << content; }
  platform::UserDefaults defaults(defaultsFile.string());
  (void)defaults.stringForKey("storeLookupAddress");
  (void)defaults.boolForKey(key);
  if (!defaults.setBool(true, key) || !defaults.boolForKey(key)) std::abort();
  if (!defaults.setString(content, "text")) std::abort();
  return 0;
}
