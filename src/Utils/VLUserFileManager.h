#pragma once
// The user's preferences: text values under text keys in "preferences.plist" in the
// user's Documents folder, an old-style property-list text ({ key = value; }) in UTF-8.
// Keys in use: "protocol_not_agreement" (set to "0" when the user starts from the
// first-run window) and "myLanguage" (the developer window's language).
//
// Every change rewrites the whole file atomically (temporary file, then rename), so a
// crash or a full disk never leaves an empty or half-written file. Reading accepts the
// old-style text and also XML and binary property lists.

#include <mutex>
#include <optional>
#include <string>

inline constexpr const char* kPreferencesFileName = "preferences.plist";

class VLUserFileManager {
 public:
  // The shared instance; its file path is fixed when it is created.
  static VLUserFileManager& sharedManager();

  // Stores `value` under `key`; no value removes the key. Entries of other keys stay.
  // Returns whether the file was written.
  bool setPreference(const std::optional<std::string>& value, const std::string& key);
  // The text stored under `key`, or nothing when the file can't be read or lacks the key
  // (or holds something other than a text there).
  std::optional<std::string> getPreferenceForKey(const std::string& key) const;

  std::string filePath() const;
  void setFilePath(const std::string& path);

 private:
  VLUserFileManager();
  mutable std::mutex mutex_;
  std::string filePath_;
};
