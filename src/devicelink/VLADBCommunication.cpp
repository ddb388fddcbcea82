/*
 * Builds the phone and host requests of the bridge and turns their replies into values the rest of
 * the program can use. Most queries go through handleShellCommand, which adds the request prefix,
 * sends it with a VLADBCmd and sorts the reply into output or error text; small parsers then read
 * versions, user ids and device states from it. Transfers run on a client made for the one call,
 * so none leaves a connection for the next. To be cancellable, a transfer's thread must first bind
 * a key, under which its socket is later looked up in the shared registry. Installing removes the
 * old package, then goes by VDB or the adb tool, depending on what the current device has on.
 */
#include "devicelink/VLADBCommunication.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "Utils/VLLog.h"
#include "devicelink/ADBTools.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBSocket.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace {

bool contains(const std::string& s, const char* n) { return s.find(n) != std::string::npos; }
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Searches again from the start after each erase, so a match formed by joining the two sides goes
// as well. `what` must not be empty: an empty string is found at 0 each time and the loop would
// not end.
std::string removeAll(std::string s, const std::string& what) {
  for (size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
  return s;
}
// Joins the lines rather than cutting at the first one: "13\r\n" becomes "13", but "a\nb" becomes
// "ab".
std::string stripCrLf(std::string s) { return removeAll(removeAll(std::move(s), "\r"), "\n"); }

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// the bytes of UTF-8 text can be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A fresh device that carries only the serial, enough to address a request without touching the
// shared current device.
std::shared_ptr<VLDevice> deviceWithSerial(const std::string& serial) {
  auto d = VLDevice::create();
  d->setSerialno(serial);
  return d;
}

// Created on first use and never deleted, so the client stays valid even while other static
// objects are being destroyed at exit.
VLADBCmd& deviceListClient() {
  static auto* c = new VLADBCmd();
  return *c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shell routing, device list and queries

int32_t VLADBCommunication::handleShellCommand(const std::string& cmd, const std::optional<std::string>& serialno,
                                               std::optional<std::string>& output,
                                               std::optional<std::string>& errorInfo, double timeout) {
  VLLOG_INFO(VLLogBridge, "----start----");
  std::string request = cmd;
  std::shared_ptr<VLDevice> device;
  // With a serial the request is for the phone: "getprop x" goes out as "shell:getprop x". Without
  // one it is for the server and device stays null; the test is for "host" alone, so that
  // "host-serial:..." passes unchanged.
  if (serialno) {
    if (!startsWith(request, "shell:")) request = "shell:" + request;
    device = deviceWithSerial(*serialno);
  } else if (!startsWith(request, "host")) {
    request = "host:" + request;
  }
  VLADBCmd client;
  std::string reply;
  int32_t rc = client.runCommondSync(request, device, reply, timeout);
  // A reply that came back (code 0) is handed on even when it is empty.
  if (!reply.empty() || rc == 0) {
    // The word is looked for anywhere and in any case, so "FAIL", "Failure [...]" and a long dump
    // that mentions "failed" all land in errorInfo with output left alone. The code can still be 0
    // then, so callers must look at the texts too. When nothing came neither text is written,
    // which is why callers pass in fresh ones.
    if (contains(lower(reply), "fail")) {
      errorInfo = reply;
    } else {
      output = reply;
    }
  }
  VLLOG_INFO(VLLogBridge, "cmd:%s res:%d", cmd.c_str(), rc);
  VLLOG_INFO(VLLogBridge, "----end----");
  return rc;
}

int32_t VLADBCommunication::handleStatus(const std::string& state) {
  // Linux adb lists a phone it may not open as "no permissions (...)": not an online phone.
  if (contains(state, "no permissions")) return DEVICE_STATUS_UNAUTHORIZED;
  // Must come after the "no permissions" test, since the explanation adb puts behind those words
  // can itself contain "device".
  if (contains(state, "device")) return DEVICE_STATUS_ONLINE;
  if (contains(state, "unknown")) return DEVICE_STATUS_UNAUTHORIZED;
  if (contains(state, "unauthorized")) return DEVICE_STATUS_UNAUTHORIZED;
  if (contains(state, "offline")) return DEVICE_STATUS_OFFLINE;
  if (contains(state, "recovery")) return DEVICE_STATUS_RECOVERY;
  // A state not named above, an empty one included, counts as unauthorized, so it is not taken for
  // a usable phone.
  return DEVICE_STATUS_UNAUTHORIZED;
}

// Expects one "serial<tab>state" per line: "ABC123\tdevice\n" gives one online device. Lines
// without a tab, such as the empty rest after the last line break, are skipped.
std::vector<std::shared_ptr<VLDevice>> VLADBCommunication::parseDevice(const std::string& reply) {
  std::vector<std::shared_ptr<VLDevice>> list;
  for (const auto& line : platform::splitString(reply, "\n")) {
    auto fields = platform::splitString(line, "\t");
    if (fields.size() < 2) continue;
    const std::string& serial = fields[0];
    const std::string& state = fields[1];
    if (contains(serial, "emulator")) continue;
    if (contains(serial, "Android Device") && contains(state, "offline")) continue;
    VLLOG_INFO(VLLogBridge, "the last android device state:%s", state.c_str());
    auto d = VLDevice::create();
    d->setSerialno(serial);
    d->setDeviceStatus(handleStatus(state));
    // handleStatus gives the same status for a phone the system may not open and one that has not
    // authorized this computer; this flag keeps the two apart.
    d->setNoPermissions(contains(state, "no permissions"));
    list.push_back(d);
  }
  return list;
}

// No value means that no reply text came; an empty list means a reply came but named no phone that
// parseDevice keeps.
std::optional<std::vector<std::shared_ptr<VLDevice>>> VLADBCommunication::getDevices() {
  std::string reply;
  deviceListClient().runCommondSync("host:devices", nullptr, reply, 5.0);
  VLLOG_INFO(VLLogBridge, "DEVICE_LIST_LENGTH:%lu", static_cast<unsigned long>(reply.size()));
  if (reply.empty()) return std::nullopt;
  return parseDevice(reply);
}

std::optional<std::string> VLADBCommunication::getDeviceAndroidVersion(const std::string& serial) {
  std::optional<std::string> out, err;
  handleShellCommand("shell:getprop ro.build.version.release", serial, out, err);
  // No output covers both silence and a refusal. An unset property is different: its bare line
  // break is output and comes back as an empty string.
  if (!out) return std::nullopt;
  return stripCrLf(*out);
}

std::optional<std::string> VLADBCommunication::getDeviceManufacturer(const std::string& serial) {
  std::optional<std::string> out, err;
  handleShellCommand("shell:getprop ro.product.manufacturer", serial, out, err);
  if (!out) return std::nullopt;
  return stripCrLf(*out);
}

// 0 stands for the owner and also for a reply without a readable id, so the caller cannot tell the
// two apart from the result.
int32_t VLADBCommunication::getUserID(const std::string& serial) {
  std::optional<std::string> out, err;
  handleShellCommand("shell:dumpsys activity | grep mCurrentUser", serial, out, err, 5.0);
  const int32_t id = userIdFromOutput(out);
  VLLOG_INFO(VLLogBridge, "iret:%d outPut:%s errorInfo%s", id, out.value_or("").c_str(), err.value_or("").c_str());
  return id;
}

int32_t VLADBCommunication::userIdFromOutput(const std::optional<std::string>& output) {
  if (!output) return 0;
  const std::string& s = *output;
  // The last "=" counts, so when several lines matched the number is read from the last one that
  // has it: "mCurrentUser=10\r\n" gives 10, the digits ending at the line break.
  const size_t eq = s.rfind('=');
  if (eq == std::string::npos) return 0;
  size_t at = eq + 1;
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  // The digits on the line of the "=": a number on a later line is not this one's. One that
  // does not fit 32 bits is no owner's id: it reads as the largest, which the connect refuses
  // as any other user's (reading it as 0 would let it pass as the owner).
  int64_t value = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
    value = value * 10 + (s[at] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the number is.
    // The limit lets 2147483648 through for the sake of -2147483648, which fits; without the minus
    // sign the test after the loop turns it into INT32_MAX.
    if (value > int64_t{INT32_MAX} + 1) return INT32_MAX;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

std::string VLADBCommunication::getPhoneLocalRegion() {
  VLLOG_INFO(VLLogBridge, "----start----");
  VLADBCmd client;
  auto device = VLDevice::create();
  // Up to six tries, one right after the other. Each reads the current serial anew, so a phone
  // changed in between is asked instead, and the loop ends early once there is no current device.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (!VLConnectManager::currentDeviceIfCreated()) break;
    device->setSerialno(VLDevice::sharedInstance()->serialno());
    std::string manufacturer = getDeviceManufacturer(device->serialno()).value_or("");
    std::string region;
    client.runCommondSync("shell:getprop ro.product.locale.region", device, region, 5.0);
    VLLOG_INFO(VLLogCommon, "product.locale.region:%s--serialno.length:%lu", region.c_str(),
               static_cast<unsigned long>(device->serialno().size()));
    // The region goes on as it came: an unset property answers a bare line break, which is a
    // reply (the maker then decides the phone's version). Only no reply at all is no region.
    if (region.empty() || manufacturer.empty()) continue;
    // The region is read through the client directly, not through handleShellCommand, so a refusal
    // arrives as ordinary text and has to be sorted out here.
    if (contains(upper(region), "FAIL") || contains(upper(manufacturer), "FAIL")) continue;
    VLLOG_INFO(VLLogBridge, "----end----");
    // The maker is stripped of line breaks but the region is not: "US\n" and "samsung" give
    // "US\n&&samsung". Whoever splits this at "&&" must expect the line break.
    return region + "&&" + manufacturer;
  }
  VLLOG_INFO(VLLogBridge, "----end----");
  return {};
}

std::optional<std::string> VLADBCommunication::getAPKVersion(const std::string& serial, const std::string& package) {
  const std::string plain = "shell:dumpsys package " + package;
  std::optional<std::string> out, err;
  handleShellCommand(plain + " | grep versionCode=", serial, out, err);
  // The second request sits in a callback so that the full dump, far longer than the filtered
  // line, is fetched only when the first reply does not settle the matter.
  return apkVersionFromReplies(out, [&] {
    std::optional<std::string> plainOut, plainErr;
    handleShellCommand(plain, serial, plainOut, plainErr);
    return plainOut;
  });
}

std::optional<std::string> VLADBCommunication::apkVersionFromReplies(
    const std::optional<std::string>& piped, const std::function<std::optional<std::string>()>& askPlain) {
  // A reply that came back empty: the phone answered and named no version.
  if (piped && piped->empty()) return std::string("FAIL");
  std::optional<std::string> version;
  if (piped) version = removeAll(stripCrLf(*piped), "OKAY");
  // No reply text (nothing came, or a refusal that went to the error text), or a shell that
  // refused the pipe or has no grep: the plain dump decides.
  if (!piped || contains(*version, "Permission denied") || contains(*version, "grep")) {
    const std::optional<std::string> dump = askPlain();
    if (!dump) return std::nullopt;
    const size_t p = dump->find("versionCode=");
    if (p == std::string::npos) {
      version = std::string();
    } else {
      const size_t e = dump->find('\n', p);
      // Takes the first match up to and including its line break, or to the end of the dump when
      // no line break follows; the strip below removes the break.
      version = dump->substr(p, e == std::string::npos ? std::string::npos : e - p + 1);
    }
  }
  // The rest of the line stays: "versionCode=30 minSdk=21" gives "30 minSdk=21", with any leading
  // blanks of a filtered line kept. Callers that need the bare number must cut it out themselves.
  std::string v = removeAll(stripCrLf(*version), "versionCode=");
  VLLOG_INFO(VLLogBridge, "apkVersion %s", v.c_str());
  return v;
}

int32_t VLADBCommunication::forward(const std::string& serial, int32_t localPort, int32_t remotePort) {
  std::optional<std::string> out, err;
  std::string cmd = "host-serial:" + serial + ":forward:tcp:" + std::to_string(localPort) + ";tcp:" +
                    std::to_string(remotePort);
  // The serial is already inside the command, as in "host-serial:ABC:forward:tcp:5000;tcp:6000".
  // Passing it as the serial argument too would put "shell:" in front and send the request to the
  // phone.
  int32_t rc = handleShellCommand(cmd, std::nullopt, out, err);
  // A refused forward ("FAIL" and its reason) is no forward.
  if (rc == 0 && (err || !out || !startsWith(*out, "OKAY"))) rc = -1;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Transfers and cancel keys

int32_t VLADBCommunication::push(const std::string& localPath, const std::string& remotePath,
                                 const std::string& serialno) {
  VLADBCmd client;
  // The narrowing loses nothing, as push results are 0, -1 or -2.
  return static_cast<int32_t>(client.push(localPath, remotePath, deviceWithSerial(serialno)));
}

int64_t VLADBCommunication::push(const std::string& localPath, const std::string& remotePath,
                                 const std::string& serialno, std::weak_ptr<VLADBCmdProgressDelegate> delegate) {
  VLADBCmd client;
  // The delegate is held weakly, so the caller must keep it alive for as long as it wants
  // progress.
  return client.push(localPath, remotePath, deviceWithSerial(serialno), std::move(delegate));
}

int64_t VLADBCommunication::push(const std::string& localPath, const std::string& remotePath,
                                 const std::string& serialno, std::weak_ptr<VLADBCmdProgressDelegate> delegate,
                                 const VLPushCheck& check) {
  VLADBCmd client;
  return client.push(localPath, remotePath, deviceWithSerial(serialno), std::move(delegate), check);
}

int32_t VLADBCommunication::pull(const std::string& remotePath, const std::string& localPath,
                                 const std::string& serialno) {
  VLADBCmd client;
  return client.pull(remotePath, localPath, deviceWithSerial(serialno));
}

int32_t VLADBCommunication::pull(const std::string& remotePath, const std::string& localPath,
                                 const std::string& serialno, std::weak_ptr<VLADBCmdProgressDelegate> delegate) {
  VLADBCmd client;
  return client.pull(remotePath, localPath, deviceWithSerial(serialno), std::move(delegate));
}

std::string VLADBCommunication::bindCancelKeyForCurrentThread() {
  uint8_t b[16];
  if (!platform::randomBytes(b, sizeof b).ok()) {
    // Should the platform's generator fail, each byte is filled from the standard library's random
    // device instead, so a key is still made.
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // Sets the version and variant bits of a random (version 4) UUID: a byte 6 of 0xAB becomes 0x4B,
  // and a byte 8 of 0xFF becomes 0xBF. The key is its 32 upper-case hex digits without dashes.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string key = platform::hexEncode(platform::ByteView(b, sizeof b), /*uppercase=*/true);
  // The key is tied to the calling thread, so this must run on the thread that will do the
  // transfer, before it starts. The returned copy is for whoever may cancel from another thread.
  VLThreadName::set(key);
  return key;
}

void VLADBCommunication::cancelCurrentCmd(const std::optional<std::string>& key) {
  VLLOG_INFO(VLLogBridge, "----start----");
  auto& reg = currentSockets();
  if (!key || reg.empty()) return;
  // A key with no socket filed under it cancels nothing here, as when its transfer has already
  // finished.
  if (auto sock = reg.take(*key)) {
    sock->cancelTransfer();
    VLLOG_INFO(VLLogBridge, "----end----");
  }
}

VLSocketRegistry& VLADBCommunication::currentSockets() { return VLSocketRegistry::shared(); }

// ---------------------------------------------------------------------------------------------
// App installation

int32_t VLADBCommunication::uninstall(const std::string& serial, const std::string& package,
                                      std::optional<std::string>& errorInfo) {
  std::optional<std::string> out;
  sendCommand("shell:pm uninstall " + package, serial, out, errorInfo, 5.0);
  // Without output, whatever error text sendCommand stored is left for the caller.
  if (!out) return -1;
  if (startsWith(*out, "Success")) {
    VLLOG_INFO(VLLogBridge, "----uninstall end---- success");
    return 0;
  }
  // Output that does not begin with "Success" is itself the reason, so it replaces the error text.
  errorInfo = out;
  VLLOG_INFO(VLLogBridge, "----uninstall end---- error %s", out->c_str());
  return -1;
}

uint32_t VLADBCommunication::installWithADBCommandLineWithSerialno(const std::optional<std::string>& serial,
                                                                   const std::string& localPath,
                                                                   std::optional<std::string>& errorInfo) {
  std::vector<std::string> args;
  // The tool finds a server moved off its default port only through the port option.
  uint16_t port = ADBTools::recordedPort(0);
  if (port == 0) port = VLBridgeSettings::shared().adbBasePort();
  if (port != VLBridgeSettings::kDefaultAdbBasePort) args = {"-P", std::to_string(port)};
  // -P and -s are options of the tool itself and must stand before "install". With port 6000, not
  // the default, and serial ABC the call is "-P 6000 -s ABC install --user 0 -r -d" and the path.
  if (serial && !serial->empty()) {
    args.emplace_back("-s");
    args.push_back(*serial);
  }
  // Installs for the owner only, keeps the data of an installed copy (-r) and asks to allow an
  // older version over a newer one (-d).
  for (const char* a : {"install", "--user", "0", "-r", "-d"}) args.emplace_back(a);
  args.push_back(localPath);
  VLLOG_INFO(VLLogBridge, "----adb install apk start----");
  auto out = ADBTools::sharedInstance().execCmdWithPath(args, "adb");
  VLLOG_INFO(VLLogBridge, "----adb install apk finish----:%s", out.value_or("").c_str());
  std::string text = out.value_or("");
  if (contains(text, "Success") || contains(text, "OKAY")) return 0;
  errorInfo = out;
  if (contains(text, "Failure")) {
    // The reason in the tool's text picks the code: 1 aborted or declined on the phone, 2 not
    // enough storage, 3 a conflict with the installed copy, 7 anything else. "Failure
    // [INSTALL_FAILED_INSUFFICIENT_STORAGE]" gives 2.
    if (contains(text, "INSTALL_FAILED_ABORTED") || contains(text, "INSTALL_CANCELED_BY_USER")) return 1;
    if (contains(text, "INSTALL_FAILED_INSUFFICIENT_STORAGE")) return 2;
    if (contains(text, "INSTALL_FAILED_UPDATE_INCOMPATIBLE")) return 3;
    return 7;
  }
  return 7;
}

uint32_t VLADBCommunication::install(const std::string& serial, const std::string& localPath,
                                     std::optional<std::string>& errorInfo) {
  std::optional<std::string> uninstallError;
  // The result is not acted on, because removal also fails when the package was not installed. Its
  // text goes into a separate variable so that it does not pass for the reason of a failed
  // install.
  uninstall(serial, kTavikServicePackage, uninstallError);
  if (uninstallError) VLLOG_INFO(VLLogBridge, "卸载tavikdesk apk:%s", uninstallError->c_str());
  auto shared = VLDevice::sharedInstance();
  // VDB is preferred when it is on, even if adb is on too. This road has two steps: the file is
  // pushed to the phone's temporary folder, then the package manager there installs it by its
  // path.
  if (shared->vdbOn()) {
    const std::string name = std::filesystem::path(localPath).filename().string();
    VLLOG_INFO(VLLogBridge, "----vdb install apk start----");
    int32_t pushed = push(localPath, "/data/local/tmp/" + name, serial);
    VLLOG_INFO(VLLogBridge, "----vdb push apk result:%d", pushed);
    if (pushed != 0) return 7;
    std::optional<std::string> out, err;
    sendCommand("shell:pm install --user 0 -r -d /data/local/tmp/" + name, serial, out, err, -1);
    VLLOG_INFO(VLLogBridge, "----vdb installOutput:%s----installError:%s", out.value_or("").c_str(),
               err.value_or("").c_str());
    std::string e = err.value_or("");
    if (contains(e, "INSTALL_FAILED_OLDER_SDK")) {
      errorInfo = err;
      VLLOG_INFO(VLLogBridge, "----Android手机系统4.x以下不兼容");
      return 5;
    }
    // The phone refused the install by way of VDB. With adb on, the same local file is tried again
    // through the tool and that result counts; otherwise the refusal is noted on the shared device
    // and 6 is returned.
    if (contains(e, "INSTALL_VDB_VERIFY_FAILED")) {
      if (shared->adbOn()) return installWithADBCommandLineWithSerialno(serial, localPath, errorInfo);
      errorInfo = err;
      shared->setIsInstallApkVdbVerifyFailed(true);
      return 6;
    }
    if (!out) {
      if (err) errorInfo = err;
      return 7;
    }
    if (contains(*out, "Success") || startsWith(*out, "OKAY")) return 0;
    auto lines = platform::splitString(*out, "\n");
    if (lines.size() >= 2) {
      if (contains(lines[1], "Success")) return 0;
      errorInfo = out;
      VLLOG_INFO(VLLogBridge, "----vdb install apk error %s", out->c_str());
      return 7;
    }
    return 7;
  }
  if (shared->adbOn()) return installWithADBCommandLineWithSerialno(serial, localPath, errorInfo);
  // Neither VDB nor adb is on, so nothing was tried. The code is the same as for a VDB refusal
  // without adb, but here errorInfo is left untouched.
  return 6;
}
