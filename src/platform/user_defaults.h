#pragma once
// User defaults: a small persistent key-value store of the user's settings (the backup
// folder, the folder bookmark "bookmarkDataKey", ...). Values are JSON values; byte data is
// kept as base64 text. Every change rewrites the whole file atomically (a temporary file in
// the same folder, flushed to disk, then renamed over the old one), so a crash or a full
// disk leaves either the old or the new file, never an empty one.
//
// The shared store lives in platform::preferencesDirectory() as "user-defaults.json", so it
// follows the standard folders' root override. All operations are thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// Writes `data` to `path` atomically: a temporary file beside it, written in full and
// fsync'ed, then renamed into place. The parent folder is created when missing. `mode` is
// the mode of the new file. Returns false (and leaves any old file untouched) on failure.
bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0600);

// The same, for a file made piece by piece: `produce` hands its bytes to the sink it is given (in
// pieces of any size; they are written in large blocks) and answers whether it made the whole
// file. It is told the temporary file's path, a file that is not part of what it writes about (a
// producer that walks the folder leaves it out). Nothing is renamed into place when the producer
// or a write fails.
using ByteSink = std::function<bool(std::string_view bytes)>;
using FileProducer = std::function<bool(const ByteSink& sink, const std::string& temporaryPath)>;
bool writeFileAtomically(const std::string& path, const FileProducer& produce, unsigned mode = 0600);

class UserDefaults {
 public:
  explicit UserDefaults(std::string filePath);

  // The shared store of the current user (re-resolved when the standard folders' root
  // changes, so tests get a store under their own root).
  static UserDefaults& standardUserDefaults();

  const std::string& filePath() const { return filePath_; }

  // Each setter returns whether the file was written.
  bool setObject(const nlohmann::json& value, const std::string& key);
  bool setString(const std::string& value, const std::string& key);
  bool setBool(bool value, const std::string& key);
  bool setInteger(int64_t value, const std::string& key);
  bool setDouble(double value, const std::string& key);
  bool setData(const std::vector<uint8_t>& value, const std::string& key);
  bool removeObjectForKey(const std::string& key);

  std::optional<nlohmann::json> objectForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<std::vector<uint8_t>> dataForKey(const std::string& key) const;
  // Missing or non-matching values read as false / 0 / 0.0, as the platform's defaults do.
  bool boolForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;

  // Reads the file again (changes made by another process).
  void reload();

 private:
  void loadLocked() const;
  bool saveLocked();

  std::string filePath_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace platform
