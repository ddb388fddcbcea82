/*
 * Resolves the device link's folders, tool paths, ports and wait times on each call. A getter
 * takes the value set in code first, then, for most settings, an environment variable, then a
 * built-in default; nothing is cached, so a setter or reset() shows in the next call. One mutex
 * guards the stored values and is not recursive, so a getter that builds on another must release
 * it first. Tool lookup goes a step further and tests the file system, ending for "adb" in a
 * search of the PATH.
 */
#include "devicelink/VLBridgeSettings.h"

#include <unistd.h>

#include <cstdlib>

#ifndef TAVIK_DEVICELINK_RESOURCES
#define TAVIK_DEVICELINK_RESOURCES ""
#endif
#ifndef TAVIK_DEVICELINK_VDB_KEY
#define TAVIK_DEVICELINK_VDB_KEY ""
#endif

namespace {

// A variable that is set but empty counts as unset, so the caller goes on to its default. The text
// is copied at once, since the pointer getenv returns may not outlive a later change of the
// environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A value set in code is returned as it is; only the environment text is checked.
uint16_t portFrom(const std::optional<uint16_t>& set, const char* envName, uint16_t def) {
  if (set) return *set;
  if (auto e = env(envName)) {
    char* end = nullptr;
    long v = std::strtol(e->c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535: "5040" is taken, while "5040x", "0" and
    // "70000" fall through to the default.
    if (end && *end == '\0' && v > 0 && v < 65536) return static_cast<uint16_t>(v);
  }
  return def;
}

}  // namespace

VLBridgeSettings& VLBridgeSettings::shared() {
  // Lives until the process ends, like the shared device it configures.
  static auto* s = new VLBridgeSettings();
  return *s;
}

std::string VLBridgeSettings::resourceFolder() const {
  std::lock_guard<std::mutex> lk(mutex_);
  if (resourceFolder_) return *resourceFolder_;
  if (auto e = env("TAVIK_RESOURCES_DIR")) return *e;
  return TAVIK_DEVICELINK_RESOURCES;
}

std::string VLBridgeSettings::toolFolder() const {
  {
    // The lock ends with this block because resourceFolder() below takes the same mutex; holding
    // it there would deadlock.
    std::lock_guard<std::mutex> lk(mutex_);
    if (toolFolder_) return *toolFolder_;
  }
  if (auto root = env("TAVIK_SIM_ROOT")) return *root + "/bin";
  return resourceFolder();
}

std::string VLBridgeSettings::toolPath(const std::string& toolName) const {
  std::string p = toolFolder() + "/" + toolName;
  if (::access(p.c_str(), X_OK) == 0) return p;
  bool folderSetInCode = false;
  {
    // Locked only for this look, as toolFolder() above has already taken and released the mutex.
    std::lock_guard<std::mutex> lk(mutex_);
    folderSetInCode = toolFolder_.has_value();
  }
  // Nothing bundled: the system's debug bridge (Debian's "adb" package) serves the ADB road.
  // The maker's VDB tool has no system package. A folder set in code is the only place looked.
  if (folderSetInCode || toolName != "adb") return {};
  return systemToolPath(toolName);
}

std::string VLBridgeSettings::systemToolPath(const std::string& toolName) {
  // A name with a slash could lead out of the PATH folders, so it finds nothing.
  if (toolName.empty() || toolName.find('/') != std::string::npos) return {};
  const auto path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // With "/usr/bin::bin:/opt" the pieces are "/usr/bin", "", "bin" and "/opt", and only the first
  // and last are tried. The test is <= so that the piece after the last colon is also handled;
  // start then becomes size + 1 and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Only absolute folders: a relative one would depend on the working folder.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + toolName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string VLBridgeSettings::resourcePath(const std::string& name) const {
  std::string p = resourceFolder() + "/" + name;
  if (::access(p.c_str(), R_OK) != 0) return {};
  return p;
}

std::string VLBridgeSettings::vdbPrivateKeyPath() const {
  std::lock_guard<std::mutex> lk(mutex_);
  if (vdbKey_) return *vdbKey_;
  if (auto e = env("TAVIK_VDB_PRIVATE_KEY")) return *e;
  return TAVIK_DEVICELINK_VDB_KEY;
}

uint16_t VLBridgeSettings::adbBasePort() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return portFrom(adbBase_, "TAVIK_ADB_BASE_PORT", kDefaultAdbBasePort);
}
uint16_t VLBridgeSettings::vdbBasePort() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return portFrom(vdbBase_, "TAVIK_VDB_BASE_PORT", kDefaultVdbBasePort);
}
uint16_t VLBridgeSettings::adbForwardPort() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return portFrom(adbForward_, "TAVIK_ADB_FORWARD_PORT", 5999);
}
uint16_t VLBridgeSettings::vdbForwardPort() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return portFrom(vdbForward_, "TAVIK_VDB_FORWARD_PORT", 6999);
}

void VLBridgeSettings::setResourceFolder(std::optional<std::string> v) {
  std::lock_guard<std::mutex> lk(mutex_);
  resourceFolder_ = std::move(v);
}
void VLBridgeSettings::setToolFolder(std::optional<std::string> v) {
  std::lock_guard<std::mutex> lk(mutex_);
  toolFolder_ = std::move(v);
}
void VLBridgeSettings::setVdbPrivateKeyPath(std::optional<std::string> v) {
  std::lock_guard<std::mutex> lk(mutex_);
  vdbKey_ = std::move(v);
}
void VLBridgeSettings::setAdbBasePort(std::optional<uint16_t> v) {
  std::lock_guard<std::mutex> lk(mutex_);
  adbBase_ = v;
}
void VLBridgeSettings::setVdbBasePort(std::optional<uint16_t> v) {
  std::lock_guard<std::mutex> lk(mutex_);
  vdbBase_ = v;
}
void VLBridgeSettings::setAdbForwardPort(std::optional<uint16_t> v) {
  std::lock_guard<std::mutex> lk(mutex_);
  adbForward_ = v;
}
void VLBridgeSettings::setVdbForwardPort(std::optional<uint16_t> v) {
  std::lock_guard<std::mutex> lk(mutex_);
  vdbForward_ = v;
}
double VLBridgeSettings::transportWaitScale() const {
  std::lock_guard<std::mutex> lk(mutex_);
  if (transportWaitScale_) return *transportWaitScale_;
  if (auto e = env("TAVIK_BRIDGE_WAIT_SCALE")) {
    char* end = nullptr;
    const double v = std::strtod(e->c_str(), &end);
    // The scale must be a complete number above 0 and at most 1000. Text such as "2x" or "nan"
    // fails the test and leaves 1.0.
    if (end && *end == '\0' && v > 0 && v <= 1000) return v;
  }
  return 1.0;
}
void VLBridgeSettings::setTransportWaitScale(std::optional<double> scale) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Written as a negated comparison so that NaN is caught along with zero and negative values.
  // Such a scale is stored as 1.0, which still overrides the environment.
  if (scale && !(*scale > 0)) scale = 1.0;
  transportWaitScale_ = scale;
}

double VLBridgeSettings::connectWait() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return connectWait_.value_or(4.0);
}
void VLBridgeSettings::setConnectWait(std::optional<double> seconds) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Zero, negative and NaN waits clear the setting, so connectWait() returns its 4 seconds again.
  if (seconds && !(*seconds > 0)) seconds.reset();
  connectWait_ = seconds;
}

void VLBridgeSettings::reset() {
  std::lock_guard<std::mutex> lk(mutex_);
  transportWaitScale_.reset();
  connectWait_.reset();
  resourceFolder_.reset();
  toolFolder_.reset();
  vdbKey_.reset();
  adbBase_.reset();
  vdbBase_.reset();
  adbForward_.reset();
  vdbForward_.reset();
}
