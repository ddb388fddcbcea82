/*
 * Keeps simulated phones as files under one root that several processes share: a JSON state and a
 * storage folder for each phone, and one list of the plugged devices. A change to an existing
 * phone goes through updatePhone, which locks that phone, loads its state, lets a callback edit it
 * and replaces the file, then rewrites the device list if USB would show a difference. Readers
 * take no lock, because a file is replaced by a rename and is seen either old or new, never half
 * written. resolvePhonePath is the gate between phone paths and host paths. A root is set up by
 * create before addPhone fills it.
 */
#include "sim/SimRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "sim/SampleMedia.h"
#include "sim/VdbAuth.h"

namespace sim {

namespace {

// flock-based lock on a file; shared across processes, released on scope exit.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, in which case flock is simply tried again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor a second time and could end the lock early.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

const char* modeName(BridgeMode m) {
  switch (m) {
    case BridgeMode::Adb: return "adb";
    case BridgeMode::Vdb: return "vdb";
    case BridgeMode::Both: return "both";
  }
  return "both";
}

// A name other than "adb" or "vdb" reads as Both, which is also what fromJson takes when the mode
// is missing.
BridgeMode modeFromName(const std::string& s) {
  if (s == "adb") return BridgeMode::Adb;
  if (s == "vdb") return BridgeMode::Vdb;
  return BridgeMode::Both;
}

// A serial becomes a folder name, so slashes are refused, as are "." and "..", which pass the
// character test but name other folders.
bool validSerial(const std::string& s) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------

nlohmann::json Faults::toJson() const {
  // These keys are the file format: each must match the one read in fromJson, or a saved setting
  // would silently come back as its default.
  return {{"transport_delay_ms", transportDelayMs},
          {"transport_held", transportHeld},
          {"transport_fail", transportFail},
          {"shell_trickle_ms", shellTrickleMs},
          {"exabort_count", exabortCount},
          {"challenge_version", challengeVersion},
          {"short_confirm", shortConfirm},
          {"reject_identification", rejectIdentification},
          {"sync_fail_at_done", syncFailAtDone},
          {"sync_push_fail_count", syncPushFailCount},
          {"sync_pull_fail_count", syncPullFailCount},
          {"sync_drop_after_bytes", syncDropAfterBytes},
          {"sync_pull_cut_head_bytes", syncPullCutHeadBytes},
          {"sync_keep_partial", syncKeepPartial},
          {"sync_send_delay_ms", syncSendDelayMs},
          {"sync_held_push_answer", syncHeldPushAnswer},
          {"sync_push_stall_after_bytes", syncPushStallAfterBytes},
          {"am_start_error", amStartError},
          {"install_failure", installFailure},
          {"forward_fail", forwardFail},
          {"silent_property", silentProperty},
          {"held_property", heldProperty},
          {"held_property_answered_reads", heldPropertyAnsweredReads},
          {"service_refuse", serviceRefuse}};
}

// A key that is absent takes the default written here, so a file may name just the faults it
// wants. Three of the byte counts default to -1, which keeps "not set" apart from 0.
Faults Faults::fromJson(const nlohmann::json& j) {
  Faults f;
  if (!j.is_object()) return f;
  f.transportDelayMs = j.value("transport_delay_ms", 0);
  f.transportHeld = j.value("transport_held", false);
  f.transportFail = j.value("transport_fail", false);
  f.shellTrickleMs = j.value("shell_trickle_ms", 0);
  f.exabortCount = j.value("exabort_count", 0);
  f.challengeVersion = j.value("challenge_version", std::string());
  f.shortConfirm = j.value("short_confirm", false);
  f.rejectIdentification = j.value("reject_identification", false);
  f.syncFailAtDone = j.value("sync_fail_at_done", false);
  f.syncPushFailCount = j.value("sync_push_fail_count", 0);
  f.syncPullFailCount = j.value("sync_pull_fail_count", 0);
  f.syncDropAfterBytes = j.value("sync_drop_after_bytes", int64_t{-1});
  f.syncPullCutHeadBytes = j.value("sync_pull_cut_head_bytes", -1);
  f.syncKeepPartial = j.value("sync_keep_partial", false);
  f.syncSendDelayMs = j.value("sync_send_delay_ms", 0);
  f.syncHeldPushAnswer = j.value("sync_held_push_answer", 0);
  f.syncPushStallAfterBytes = j.value("sync_push_stall_after_bytes", int64_t{-1});
  f.amStartError = j.value("am_start_error", false);
  f.installFailure = j.value("install_failure", std::string());
  f.forwardFail = j.value("forward_fail", false);
  f.silentProperty = j.value("silent_property", std::string());
  f.heldProperty = j.value("held_property", std::string());
  f.heldPropertyAnsweredReads = j.value("held_property_answered_reads", 0);
  f.serviceRefuse = j.value("service_refuse", false);
  return f;
}

nlohmann::json PhoneState::toJson() const {
  nlohmann::json pk = nlohmann::json::object();
  // Stored as an object keyed by package name, so a package can appear just once, as in the map it
  // comes from.
  for (const auto& [name, p] : packages) pk[name] = {{"version_code", p.versionCode}, {"version_name", p.versionName}};
  return {{"serial", serial},
          {"vendor_id", vendorId},
          {"product_id", productId},
          {"manufacturer", manufacturer},
          {"product", product},
          {"mode", modeName(mode)},
          {"debugging", debugging},
          {"plugged", plugged},
          {"location", location},
          {"bridge_state", bridgeState},
          {"vdb_version", vdbVersion},
          {"current_user", currentUser},
          {"service_running", serviceRunning},
          {"properties", properties},
          {"packages", pk},
          {"faults", faults.toJson()}};
}

// Missing keys take the defaults given here, so a short hand-written state still loads. loadPhone
// sets the serial afterwards from the name it was asked for.
PhoneState PhoneState::fromJson(const nlohmann::json& j) {
  PhoneState p;
  p.serial = j.value("serial", std::string());
  p.vendorId = j.value("vendor_id", uint16_t{kTavikVendorA});
  p.productId = j.value("product_id", uint16_t{0x2001});
  p.manufacturer = j.value("manufacturer", std::string("TAVIK"));
  p.product = j.value("product", std::string("Tavik X1"));
  p.mode = modeFromName(j.value("mode", std::string("both")));
  p.debugging = j.value("debugging", true);
  p.plugged = j.value("plugged", false);
  p.location = j.value("location", uint32_t{0});
  p.bridgeState = j.value("bridge_state", std::string("device"));
  p.vdbVersion = j.value("vdb_version", std::string("2000"));
  p.currentUser = j.value("current_user", 0);
  p.serviceRunning = j.value("service_running", false);
  if (j.contains("properties") && j["properties"].is_object()) {
    for (const auto& [k, v] : j["properties"].items()) {
      // Values that are not strings are left out rather than converted, so a property written as a
      // bare number is treated as unset.
      if (v.is_string()) p.properties[k] = v.get<std::string>();
    }
  }
  if (j.contains("packages") && j["packages"].is_object()) {
    for (const auto& [k, v] : j["packages"].items()) {
      p.packages[k] = InstalledPackage{v.value("version_code", std::string()), v.value("version_name", std::string())};
    }
  }
  if (j.contains("faults")) p.faults = Faults::fromJson(j["faults"]);
  return p;
}

// Gives the usual properties of one phone model. ro.serialno repeats the serial, so getprop agrees
// with the name the phone is listed under. Fields not set here keep the defaults of PhoneState.
PhoneState PhoneState::sample(const std::string& serial) {
  PhoneState p;
  p.serial = serial;
  p.properties = {
      {"ro.build.version.release", "11"},
      {"ro.build.version.sdk", "30"},
      {"ro.product.manufacturer", "TAVIK"},
      {"ro.product.brand", "TAVIK"},
      {"ro.product.model", "TVK-X1"},
      {"ro.product.marketname", "Tavik X1"},
      {"ro.product.locale.region", "CN"},
      {"ro.serialno", serial},
      {"sys.usb.config", "mtp,adb"},
  };
  return p;
}

// ---------------------------------------------------------------------------------------

bool writeFileAtomically(const fs::path& path, const std::string& text) {
  // Writes a new file next to the target and renames it over the old one. Being in the same folder
  // keeps both on one file system, where a rename replaces the target in a single step; on failure
  // the old content stays.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  static std::atomic<uint64_t> sequence{0};
  // The process id keeps two processes apart and the counter two threads of one process, as in
  // "state.json.tmp.4321.0", so no two writers share a temporary file.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Pushes buffered bytes out before the test below, so a full disk is noticed while the old
    // file is still in place.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// The storage folder as the system resolves it, kept per absolute folder once it exists: every
// phone path of every request is checked against it, and resolving it again each time (a look-up
// and a link read per component of a long host path) was half of the phone's work per small file.
std::optional<fs::path> resolvedStorage(const fs::path& storageRoot) {
  static std::mutex mutex;
  static std::map<std::string, fs::path> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(storageRoot.native()); it != known.end()) return it->second;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(storageRoot, ec);
  if (ec) return std::nullopt;
  // Just an absolute folder that exists is kept: a relative one depends on the working directory,
  // and a missing one may later be made as a link. An entry lasts as long as the process, so a
  // storage folder must not be pointed elsewhere while in use.
  if (storageRoot.is_absolute() && fs::is_directory(storageRoot, ec)) known.emplace(storageRoot.native(), base);
  return base;
}

// Whether `rel` (relative, lexically normal, no "..") names a place below the folder `base` (as
// the system resolves it, so itself free of links) that no link leads out of: true when the
// system finds no link on the way (one look-up of the whole path, no link followed; a missing
// component leaves the rest new, below the folder); nothing when it meets one, or cannot tell,
// and the path needs its whole resolution.
std::optional<bool> linkFreeBelow(const fs::path& base, const std::string& rel) {
  // Checks again for "..", comparing whole components so that a name like "..a" passes. A path
  // that does hold one is left to the full resolution.
  for (size_t start = 0; start < rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (rel.compare(start, slash - start, "..") == 0) return std::nullopt;
    start = slash + 1;
  }
  const fs::path full = base / rel;
  open_how how {};
  // O_PATH only finds the place without opening it for reading, so files without read permission
  // work too, and a pipe does not make the call wait.
  how.flags = O_PATH | O_CLOEXEC;
  // The ban on links covers the whole path, base included. That is why base must already be
  // resolved: with a link above the storage folder this quick test would never succeed.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, full.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  if (errno == ENOENT) return true;
  return std::nullopt;  // a link on the way (ELOOP), or a system without openat2
}

}  // namespace

std::optional<fs::path> resolvePhonePath(const fs::path& storageRoot, const std::string& phonePath) {
  // A NUL byte is refused because system calls would end the path there, and the path checked
  // would differ from the one used.
  if (phonePath.empty() || phonePath[0] != '/' || phonePath.find('\0') != std::string::npos) return std::nullopt;
  // Removes "." and ".." before the alias is looked at, so "/sdcard/../data/x" becomes "data/x"
  // and not a place under the shared storage.
  fs::path rel = fs::path(phonePath).lexically_normal().relative_path();
  // Lexical normalisation of an absolute path cannot climb above "/", but be explicit.
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::string relText = rel.generic_string();
  if (relText == "sdcard" || relText.rfind("sdcard/", 0) == 0) {
    // Skips the 6 letters of "sdcard" and keeps the slash: "sdcard/DCIM/a.jpg" becomes
    // "storage/emulated/0/DCIM/a.jpg". A folder named "sdcard2" does not match the test above.
    relText = "storage/emulated/0" + relText.substr(6);
  }
  fs::path host = storageRoot / relText;
  // Links inside the storage must not lead outside it.
  std::error_code ec;
  const auto base = resolvedStorage(storageRoot);
  if (!base) return std::nullopt;
  // Most paths hold no link at all: one look-up of the whole path settles them.
  if (linkFreeBelow(*base, relText).value_or(false)) return host;
  // Resolves the part that exists and adds the rest as it stands, so the path of a file about to
  // be created can be checked too.
  fs::path real = fs::weakly_canonical(host, ec);
  if (ec) return std::nullopt;
  // Compares component by component, not as text: with base "/r/storage" the path "/r/storage2/x"
  // is refused, though its text begins the same way. The path is inside when the whole of base was
  // matched.
  auto [b, r] = std::mismatch(base->begin(), base->end(), real.begin(), real.end());
  if (b != base->end()) return std::nullopt;
  // Returns the path as asked for, not the resolved one, so removing a link removes the link
  // itself and not its target.
  return host;
}

// ---------------------------------------------------------------------------------------

SimRoot::SimRoot(fs::path root) : root_(std::move(root)) {}

std::optional<SimRoot> SimRoot::fromEnvironmentOrExecutable() {
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("TAVIK_SIM_ROOT"); env && *env) return SimRoot(env);
  std::error_code ec;
  // The kernel gives the path of the running file with symbolic links already followed. This is
  // why create installs the tool as a hard link or a copy: a symbolic link would lead back to
  // where the tool was built.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // "/r/bin/adb" gives "/r". The test below also wants the folder to be called "bin" and "phones"
  // to exist, so a tool run from some other place does not take its surroundings for a root.
  fs::path root = exe.parent_path().parent_path();
  if (exe.parent_path().filename() == "bin" && fs::exists(root / "phones", ec)) return SimRoot(root);
  return std::nullopt;
}

fs::path SimRoot::phoneDir(const std::string& serial) const {
  // Serials come from outside (requests, command lines): keep them to one plain name.
  return phonesDir() / (validSerial(serial) ? serial : std::string("_invalid_"));
}

std::string SimRoot::create(const fs::path& toolExecutable, const std::vector<fs::path>& keyFolders) {
  // Can be run again on an existing root: folders stay, the tool is replaced, and key pairs are
  // kept unless a key folder supplies them. Errors come back as text, empty on success.
  std::error_code ec;
  for (const auto& d : {binDir(), root_ / "usb", phonesDir(), keysDir() / "private", logDir(), runDir()}) {
    fs::create_directories(d, ec);
    if (ec) return "cannot create " + d.string() + ": " + ec.message();
  }
  fs::permissions(keysDir() / "private", fs::perms::owner_all, ec);
  if (!toolExecutable.empty()) {
    for (const char* name : {"adb", "vdb"}) {
      fs::path target = binDir() / name;
      // Prepared under a temporary name and then renamed, so an adb or vdb that is still running
      // keeps its old file and the name is never missing in between.
      fs::path tmp = binDir() / (std::string(".") + name + ".tmp");
      fs::remove(tmp, ec);
      // A hard link when the root is on the tool's file system (the tool is large), else a copy.
      fs::create_hard_link(toolExecutable, tmp, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(toolExecutable, tmp, fs::copy_options::overwrite_existing, ec);
      }
      if (ec) return "cannot copy bridge tool: " + ec.message();
      // When the hard link worked, both names share one file, so this sets the mode of the given
      // executable as well.
      fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
      fs::rename(tmp, target, ec);
      if (ec) return "cannot install bridge tool: " + ec.message();
    }
  }
  struct Pair {
    const char* pub;
    const char* priv;
  };
  // Each pair comes from the first key folder that has its public half, and is copied over
  // whatever is there. Without such a folder an existing public key is kept, and a new pair is
  // made only if there is none.
  for (const Pair& p : {Pair{kVdbPublicKeyFile, kVdbPrivateKeyFile}, Pair{kHandshakePublicKeyFile, kHandshakePrivateKeyFile}}) {
    fs::path pubPath = keysDir() / p.pub;
    fs::path privPath = keysDir() / "private" / p.priv;
    fs::path keysFrom;
    for (const auto& folder : keyFolders) {
      if (!folder.empty() && fs::exists(folder / p.pub, ec)) {
        keysFrom = folder;
        break;
      }
    }
    if (!keysFrom.empty()) {
      fs::copy_file(keysFrom / p.pub, pubPath, fs::copy_options::overwrite_existing, ec);
      if (ec) return "cannot copy key: " + ec.message();
      if (fs::exists(keysFrom / p.priv)) {
        fs::copy_file(keysFrom / p.priv, privPath, fs::copy_options::overwrite_existing, ec);
        fs::permissions(privPath, fs::perms::owner_read | fs::perms::owner_write, ec);
      }
      continue;
    }
    if (fs::exists(pubPath)) continue;
    std::string pubPem, privPem;
    std::string err = generateRsaKeyPair(2048, pubPem, privPem);
    if (!err.empty()) return err;
    // Private half first, owner-only.
    int fd = ::open(privPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + privPath.string();
    bool ok = ::write(fd, privPem.data(), privPem.size()) == static_cast<ssize_t>(privPem.size());
    ::close(fd);
    // The public file goes last because its presence is what the test above takes as "pair
    // exists". If writing stops before it, the next run makes a new pair.
    if (!ok || !writeFileAtomically(pubPath, pubPem)) return "cannot write key files";
  }
  if (!fs::exists(devicesFile())) writeDevicesFile();
  return {};
}

std::vector<std::string> SimRoot::serials() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(phonesDir(), ec)) {
    // A folder counts as a phone once it has a state file. addPhone writes that file after the
    // storage, so a phone still being filled is not listed.
    if (e.is_directory() && fs::exists(e.path() / "state.json")) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool SimRoot::hasPhone(const std::string& serial) const {
  return validSerial(serial) && fs::exists(stateFile(serial));
}

std::string SimRoot::addPhone(const PhoneState& phone, bool withMedia) {
  if (!validSerial(phone.serial)) return "invalid serial: " + phone.serial;
  std::error_code ec;
  fs::path storage = storageDir(phone.serial);
  for (const char* d : {"data/local/tmp", "storage/emulated/0"}) {
    fs::create_directories(storage / d, ec);
    if (ec) return "cannot create storage: " + ec.message();
  }
  if (withMedia) {
    std::string err = generateSampleStorage(storage / "storage/emulated/0");
    if (!err.empty()) return err;
  }
  PhoneState p = phone;
  bool plugNow = p.plugged;
  // Saved as unplugged first and then plugged by plug(), since the location is assigned, and the
  // device list rewritten, on the change from unplugged to plugged in updatePhone.
  p.plugged = false;
  if (!writeFileAtomically(stateFile(p.serial), p.toJson().dump(2) + "\n")) return "cannot write phone state";
  if (plugNow) plug(p.serial);
  return {};
}

std::optional<PhoneState> SimRoot::loadPhone(const std::string& serial) const {
  if (!validSerial(serial)) return std::nullopt;
  auto text = readWholeFile(stateFile(serial));
  if (!text) return std::nullopt;
  // With false as the last argument, bad JSON gives a discarded value instead of an exception, and
  // the phone then counts as not found.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PhoneState p = PhoneState::fromJson(j);
  // The serial asked for wins over the one in the file, so a state folder copied under a new name
  // acts as a phone of its own.
  p.serial = serial;
  return p;
}

bool SimRoot::updatePhone(const std::string& serial, const std::function<bool(PhoneState&)>& change) {
  if (!hasPhone(serial)) return false;
  bool usbChanged = false;
  {
    // Taken before the state is loaded, so two processes cannot both edit the same old copy and
    // lose one change. The lock has its own file because state.json is replaced at each save. The
    // callback must not call updatePhone for the same phone: it would wait for this lock for ever.
    FileLock lock(phoneDir(serial) / "state.lock");
    auto p = loadPhone(serial);
    if (!p) return false;
    PhoneState before = *p;
    // False from the callback means there is nothing to save, not that it failed: plugging a phone
    // that is already plugged returns true and writes nothing.
    if (!change(*p)) return true;
    if (p->plugged && !before.plugged) {
      // A fresh location for every plug, so a quick unplug and plug is two distinct events.
      FileLock rootLock(root_ / "usb" / ".location.lock");
      fs::path counter = root_ / "usb" / "next_location";
      // The counter file holds the next free number as decimal text. The first plug gets 17825792
      // (0x01100000) and saves 17825793. All phones share it, hence a second lock besides the one
      // of this phone.
      uint32_t next = 0x01100000;
      if (auto t = readWholeFile(counter)) {
        // stoul throws when the text is not a number; the start value then stays in use.
        try {
          next = static_cast<uint32_t>(std::stoul(*t));
        } catch (...) {
        }
      }
      p->location = next;
      writeFileAtomically(counter, std::to_string(next + 1));
    }
    // Mode, debugging and the ids matter just while the phone is plugged, because an unplugged
    // phone is not in the device list at all.
    usbChanged = p->plugged != before.plugged || (p->plugged && (p->debugging != before.debugging ||
                                                                  p->mode != before.mode ||
                                                                  p->vendorId != before.vendorId ||
                                                                  p->productId != before.productId));
    if (!writeFileAtomically(stateFile(serial), p->toJson().dump(2) + "\n")) return false;
  }
  // Runs after the phone's lock is released, so no one waits for the device list's lock while
  // holding a phone's.
  if (usbChanged) writeDevicesFile();
  return true;
}

bool SimRoot::plug(const std::string& serial) {
  return updatePhone(serial, [](PhoneState& p) {
    if (p.plugged) return false;
    p.plugged = true;
    return true;
  });
}

bool SimRoot::unplug(const std::string& serial) {
  return updatePhone(serial, [](PhoneState& p) {
    if (!p.plugged) return false;
    p.plugged = false;
    p.serviceRunning = false;  // pulling the cable does not stop the app, but its link is gone
    return true;
  });
}

bool SimRoot::setBridgeState(const std::string& serial, const std::string& state) {
  // Saves the state each time, but leaves the device list alone: the bridge state is not part of
  // what USB shows.
  return updatePhone(serial, [&](PhoneState& p) {
    p.bridgeState = state;
    return true;
  });
}

bool SimRoot::setProperty(const std::string& serial, const std::string& name, const std::string& value) {
  return updatePhone(serial, [&](PhoneState& p) {
    p.properties[name] = value;
    return true;
  });
}

bool SimRoot::unsetProperty(const std::string& serial, const std::string& name) {
  return updatePhone(serial, [&](PhoneState& p) {
    p.properties.erase(name);
    return true;
  });
}

bool SimRoot::installPackage(const std::string& serial, const std::string& package, const std::string& versionCode,
                             const std::string& versionName) {
  return updatePhone(serial, [&](PhoneState& p) {
    p.packages[package] = InstalledPackage{versionCode, versionName};
    // Installing over the service app stops it, as replacing an app does on a real phone, so it
    // has to be started again with "am start".
    if (package == kServicePackage) p.serviceRunning = false;
    return true;
  });
}

bool SimRoot::removePackage(const std::string& serial, const std::string& package) {
  return updatePhone(serial, [&](PhoneState& p) {
    p.packages.erase(package);
    if (package == kServicePackage) p.serviceRunning = false;
    return true;
  });
}

bool SimRoot::setServiceRunning(const std::string& serial, bool running) {
  return updatePhone(serial, [&](PhoneState& p) {
    p.serviceRunning = running;
    return true;
  });
}

bool SimRoot::setFaults(const std::string& serial, const Faults& faults) {
  return updatePhone(serial, [&](PhoneState& p) {
    p.faults = faults;
    return true;
  });
}

void SimRoot::writeDevicesFile() {
  std::error_code ec;
  fs::create_directories(root_ / "usb", ec);
  // Held from reading the old generation until the new file is in place, so two writers cannot
  // give out the same number. The folder is made first because the lock file lies in it.
  FileLock lock(root_ / "usb" / ".devices.lock");
  int64_t generation = 0;
  if (auto text = readWholeFile(devicesFile())) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_discarded() && j.is_object()) generation = j.value("generation", int64_t{0});
  }
  nlohmann::json devices = nlohmann::json::array();
  // Builds the list from the saved state of all phones rather than from the one change, so whoever
  // writes last also covers the changes others saved before.
  for (const auto& serial : serials()) {
    auto p = loadPhone(serial);
    if (!p || !p->plugged) continue;
    nlohmann::json ifaces = nlohmann::json::array();
    ifaces.push_back({{"class", 6}, {"subclass", 1}, {"protocol", 1}});  // MTP
    // MTP is listed for each plugged phone, while the two bridge interfaces depend on offersAdb
    // and offersVdb, so an entry has one to three interfaces.
    if (p->offersAdb()) ifaces.push_back({{"class", 255}, {"subclass", 66}, {"protocol", 1}});
    if (p->offersVdb()) ifaces.push_back({{"class", 255}, {"subclass", 72}, {"protocol", 1}});
    devices.push_back({{"location", p->location},
                       {"vendor_id", p->vendorId},
                       {"product_id", p->productId},
                       {"serial", p->serial},
                       {"manufacturer", p->manufacturer},
                       {"product", p->product},
                       {"interfaces", ifaces}});
  }
  // Goes up with each write, even if the devices are the same, so a reader can tell a new file by
  // this number alone. With no readable old file it starts at 1.
  nlohmann::json out = {{"generation", generation + 1}, {"devices", devices}};
  writeFileAtomically(devicesFile(), out.dump(2) + "\n");
}

}  // namespace sim
