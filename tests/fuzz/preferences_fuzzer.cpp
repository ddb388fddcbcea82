// libFuzzer target: the two stores of the user's settings read from a damaged file: the
// preferences property list and the user defaults. A file that holds no readable dictionary
// reads as the defaults, and the first write keeps it aside whole before replacing it; a write
// then succeeds and never throws, whatever the file and the (not necessarily UTF-8) key hold.
//
// The files live on a memory file system (/dev/shm when there is one): a run writes several.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "Utils/VLPropertyList.h"
#include "Utils/VLUserFileManager.h"
#include "platform/user_defaults.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = fuzzScratchFolder("prefs");
  const std::string content(reinterpret_cast<const char*>(data), size);
  // A key taken from the input's first bytes: outside text, as a phone serial would be.
  const std::string key = content.substr(0, std::min<size_t>(size, 12));

  const fs::path prefs = dir / "preferences.plist";
  const fs::path aside = prefs.string() + ".damaged";
  fs::remove(aside);
  { std::ofstream(prefs, std::ios::binary | std::ios::trunc) << content; }
  auto& manager = VLUserFileManager::sharedManager();
  manager.setFilePath(prefs.string());
  const auto parsed = VLPropertyList::parse(content);
  const bool damaged = !parsed || !parsed->is_object();
  const auto language = manager.getPreferenceForKey("myLanguage");
  if (damaged && language) std::abort();  // a damaged file gives the defaults
  if (!manager.setPreference(std::string("0"), "protocol_not_agreement")) std::abort();
  if (manager.getPreferenceForKey("protocol_not_agreement") != "0") std::abort();
  if (manager.getPreferenceForKey("myLanguage") != language) std::abort();  // other entries stay
  if (damaged && !content.empty() && readAll(aside) != content) std::abort();  // kept aside whole

  const fs::path defaultsFile = dir / "user-defaults.json";
  { std::ofstream(defaultsFile, std::ios::binary | std::ios::trunc) << content; }
  const nlohmann::json json = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  platform::UserDefaults defaults(defaultsFile.string());
  if (!json.is_object()) {
    // The defaults: nothing stored, false, zero.
    if (defaults.stringForKey("storeLookupAddress") || defaults.objectForKey(key) || defaults.boolForKey(key) ||
        defaults.integerForKey(key) != 0)
      std::abort();
  }
  (void)defaults.stringForKey("storeLookupAddress");
  if (!defaults.setBool(true, key) || !defaults.boolForKey(key)) std::abort();
  if (!defaults.setString(content, "text")) std::abort();
  return 0;
}
