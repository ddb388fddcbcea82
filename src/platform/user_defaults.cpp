/*
 * Keeps settings as one JSON object in memory, guarded by a mutex, and mirrors it to a file. The
 * first access reads the file. The typed setters go through setObject, which escapes key and
 * value, changes the object and rewrites the whole file before the lock is released; the typed
 * getters take a copy through objectForKey and convert it once the lock is gone. Writing goes
 * through writeFileAtomically, which uses no store state and also takes data from a producer piece
 * by piece.
 */
#include "platform/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/standard_folders.h"
#include "platform/text.h"

namespace platform {

namespace {

// Sole key of the object that stands for byte data: the bytes 01 02 are stored as {"$data":
// "AQI="}. setData writes this shape and dataForKey accepts no other.
constexpr const char* kDataMarker = "$data";

// Text that is not UTF-8 (a phone serial from the bridge, a name from outside) can't go into
// the JSON file as it is: each byte outside a well-formed sequence becomes "\xNN". Keys are
// mapped the same way when stored and when looked up, so such a key still finds its value.
std::string escapedText(const std::string& text) {
  if (isValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceLength(text, i);
    if (n > 0) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    static const char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that a byte from 0x80 up can't become a negative index into kHex. The byte 0xE9
    // splits into 14 and 9 and is written as the four characters \xE9.
    const auto byte = static_cast<unsigned char>(text[i++]);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

// Rebuilds arrays and objects level by level, so nested texts and nested keys are escaped too;
// numbers, booleans and null come back as they are.
nlohmann::json escapedValue(const nlohmann::json& value) {
  if (value.is_string()) return escapedText(value.get<std::string>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(escapedValue(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[escapedText(k)] = escapedValue(v);
    return out;
  }
  return value;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
  return writeFileAtomically(
      path, [&](const ByteSink& sink, const std::string&) { return sink(data); }, mode);
}

bool writeFileAtomically(const std::string& path, const FileProducer& produce, unsigned mode) {
  if (path.empty()) return false;
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);

  // One generator per thread needs no lock. The process id and a random number in the name keep
  // concurrent writers of the same path apart, and a name beside the target keeps the later rename
  // within one folder.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream tmpName;
  tmpName << path << ".tmp." << ::getpid() << "." << std::hex << rng();
  const std::string tmp = tmpName.str();

  // O_EXCL makes the open fail when the name already exists, so another writer's temporary file is
  // never reused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // open() applies the umask; set the mode the caller asked for.
  (void)::fchmod(fd, mode);
  // Small pieces gather into blocks of this size before they are written.
  constexpr size_t kBlock = 64 * 1024;
  std::string pending;
  bool written = true;
  const ByteSink sink = [&](std::string_view bytes) {
    if (!written) return false;
    // With 65000 bytes pending, 500 more are only gathered (65500 is below 65536), but 1000 more
    // would reach 66000: the pending bytes are then written first and the new piece straight
    // after, which keeps the order.
    if (pending.size() + bytes.size() < kBlock) {
      pending.append(bytes);
      return true;
    }
    written = writeAll(fd, pending.data(), pending.size()) && writeAll(fd, bytes.data(), bytes.size());
    pending.clear();
    return written;
  };
  // The order matters: `written` catches a producer that ignored a refused piece, the rest of
  // `pending` goes out next, and fsync comes last so that the content is on disk before the rename
  // makes it visible.
  bool ok = produce(sink, tmp) && written && writeAll(fd, pending.data(), pending.size()) && ::fsync(fd) == 0;
  // close() can still report a write error, so its result counts before anything is renamed.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  // From here the new file is in place, so a folder that can't be opened or flushed doesn't turn
  // the result into a failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  noteDurable(DurableStep::ReplacedFile, path);
  return true;
}

UserDefaults::UserDefaults(std::string filePath) : filePath_(std::move(filePath)) {}

UserDefaults& UserDefaults::standardUserDefaults() {
  static std::mutex m;
  // Never destroyed: work still running while the process exits may still read or write a
  // setting through the store it was handed.
  static auto* stores = new std::map<std::string, std::unique_ptr<UserDefaults>>();
  const std::string path = preferencesDirectory() + "/user-defaults.json";
  std::lock_guard<std::mutex> lock(m);
  // Each path keeps its own store for good, so a reference handed out earlier stays valid after
  // the preferences folder changes.
  auto& slot = (*stores)[path];
  if (!slot) slot = std::make_unique<UserDefaults>(path);
  return *slot;
}

// The caller holds mutex_. A missing file, malformed JSON or a top level that is not an object
// leaves the store empty, and since loaded_ is set first, the file isn't tried again until
// reload().
void UserDefaults::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  values_ = nlohmann::json::object();
  auto content = readWholeFile(filePath_);
  if (!content) return;
  nlohmann::json parsed = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

bool UserDefaults::saveLocked() {
  // Everything stored was escaped on the way in; replacing is a last guard so that a write
  // never throws out of the defaults.
  std::string text;
  try {
    text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return false;
  }
  return writeFileAtomically(filePath_, text + "\n", 0600);
}

// Drops the values in memory, including a change whose save failed, and takes what the file holds
// now.
void UserDefaults::reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_ = false;
  loadLocked();
}

// Null removes the key, and the file is rewritten even if the key was absent. When saving fails
// the change still stays in memory and goes out with the next save that works.
bool UserDefaults::setObject(const nlohmann::json& value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  if (value.is_null()) {
    values_.erase(escapedText(key));
  } else {
    values_[escapedText(key)] = escapedValue(value);
  }
  return saveLocked();
}

bool UserDefaults::setString(const std::string& value, const std::string& key) { return setObject(value, key); }
bool UserDefaults::setBool(bool value, const std::string& key) { return setObject(value, key); }
bool UserDefaults::setInteger(int64_t value, const std::string& key) { return setObject(value, key); }
bool UserDefaults::setDouble(double value, const std::string& key) { return setObject(value, key); }
bool UserDefaults::setData(const std::vector<uint8_t>& value, const std::string& key) {
  return setObject(nlohmann::json{{kDataMarker, base64Encode(value)}}, key);
}
bool UserDefaults::removeObjectForKey(const std::string& key) { return setObject(nullptr, key); }

std::optional<nlohmann::json> UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = values_.find(escapedText(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

// Integers and floats are turned into text (42 gives "42"); booleans, arrays and objects count as
// no string.
std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return v->dump();
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> UserDefaults::dataForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v || !v->is_object() || v->size() != 1 || !v->contains(kDataMarker)) return std::nullopt;
  const auto& text = (*v)[kDataMarker];
  if (!text.is_string()) return std::nullopt;
  return base64Decode(text.get<std::string>()).toOptional();
}

// Numbers are true unless zero. Text is true for the four listed words or a leading digit 1 to 9,
// so "5" is true while "0" and "no" are false.
bool UserDefaults::boolForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) {
    const auto s = v->get<std::string>();
    return s == "YES" || s == "yes" || s == "true" || s == "TRUE" || (!s.empty() && s[0] >= '1' && s[0] <= '9');
  }
  return false;
}

// Fractions are cut toward zero (3.9 gives 3). Text is read up to the first character that doesn't
// fit: "12abc" gives 12, "abc" gives 0.
int64_t UserDefaults::integerForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return std::strtoll(v->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) return std::strtod(v->get<std::string>().c_str(), nullptr);
  return 0.0;
}

}  // namespace platform
