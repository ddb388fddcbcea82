// libFuzzer target: what a phone's shell sends back through the bridge, and what the device
// link reads from it. One query goes through a loopback stand-in for the bridge server, which
// answers the transport switch with OKAY, then every shell request with the input as the
// shell's output and hangs up; the readers of shell output then read the same text directly.
//
// Through the bridge:
// - the reply arrives whole: the query reads exactly the output (behind the server's "OKAY"),
//   or the server's refusal ("FAIL..."), as the failure it is; a reply read that awaits a word
//   may end early, but never before the end of the line the word is on;
// - a reply with "fail" in any case is an error text, never output; the property read
//   (manufacturer) is the output's lines joined, nothing else; the user id, the app's version
//   and the service check read what their readers read from that output. These are compared
//   only when every request the query makes reached the stand-in: an exchange that failed
//   before it (a connection refused or timed out on a starved machine) reads as no reply,
//   which is the readers' own failure value, not a fault.
// Directly:
// - a user id is 0, a number written on the line of the last "=" in the output, or the largest
//   32-bit number when that line holds a number at least as large (one beyond 32 bits reads as
//   that, which the connect refuses);
// - an app version text holds no line break and no "versionCode=", "FAIL" only for an empty
//   reply; the plain dump is asked only when the piped one brought nothing usable;
// - the version check and the service check give one of their answers, never throwing.
//
// Input: byte 0: bits 0-1 pick the query (manufacturer, user id, app version, service check);
// bit 2 sends the output as it is, without the server's "OKAY" in front; bit 3 reads "OKAY" and
// the output straight off a bridge socket instead, awaiting "versionCode", "mCurrentUser" or
// "Success" (bits 0-1), the reply sent in two writes split after that word. The rest is the
// output.
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLADBSocket.h"
#include "devicelink/VLDevice.h"
#include "tests/fuzz/bridge_stand_in.h"

namespace {

constexpr const char* kSerial = "FUZZ0001";

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string withoutLineBreaks(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
  return s;
}

// The shell requests the stand-in was asked, in order.
struct Asked {
  std::mutex mutex;
  std::vector<std::string> requests;
};

void serveShell(int fd, const std::string& reply, Asked& asked) {
  std::string request;
  if (standin::readRequest(fd, request) && request == std::string("host:transport:") + kSerial) {
    standin::writeAll(fd, "OKAY", 4);
    if (standin::readRequest(fd, request) && request.rfind("shell:", 0) == 0) {
      {
        std::lock_guard<std::mutex> lk(asked.mutex);
        asked.requests.push_back(request);
      }
      standin::writeAll(fd, reply.data(), reply.size());
    }
  }
  ::close(fd);
}

// Answers a request with the reply in two writes, the first ending with the awaited word (when
// the reply holds it); the rest follows once the client had a moment to read the first, or hung
// up.
void serveInPieces(int fd, const std::string& reply, const std::string& word) {
  std::string request;
  if (!standin::readRequest(fd, request)) {
    ::close(fd);
    return;
  }
  const size_t at = reply.find(word);
  const size_t first = at == std::string::npos ? reply.size() : at + word.size();
  standin::writeAll(fd, reply.data(), first);
  if (first < reply.size()) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10);
    standin::writeAll(fd, reply.data() + first, reply.size() - first);
  }
  ::close(fd);
}

// A reply read with an awaited word, as the host protocol client reads a shell reply: it may
// end early at the word, but never before the line the word is on has ended.
void checkAwaitedRead(const standin::Listener& listener, const std::string& reply, const std::string& word) {
  const standin::Serving bridge(listener, [&](int fd) { serveInPieces(fd, reply, word); });
  auto sock = VLADBSocket::create();
  if (sock->connectWithDelegateQueue() != 0 || sock->send(VLADBCmd::frame("shell:true")) != 0) std::abort();
  std::vector<uint8_t> got;
  const int32_t rc = sock->waitingRecv(got, 5.0, 1.0, &word);
  sock->disconnect();
  const std::string text(got.begin(), got.end());
  if (rc != 0 || reply.compare(0, text.size(), text) != 0) std::abort();  // a prefix of the reply
  const size_t at = reply.find(word);
  const size_t lineEnd = at == std::string::npos ? std::string::npos : reply.find('\n', at);
  if (text.size() < (lineEnd == std::string::npos ? reply.size() : lineEnd + 1)) std::abort();
}

// The text the host protocol client hands on for a reply to a shell request: the output behind
// the server's "OKAY" (a bare "OKAY" stays); none for a refusal.
std::optional<std::string> handedOn(const std::string& reply) {
  if (reply.rfind("FAIL", 0) == 0) return std::nullopt;
  if (reply.rfind("OKAY", 0) == 0 && reply.size() > 4) return reply.substr(4);
  return reply;
}

// The shell routing: a text with "fail" in any case is an error, never output.
std::optional<std::string> outputOf(const std::string& reply) {
  auto text = handedOn(reply);
  if (text && contains(lower(*text), "fail")) return std::nullopt;
  return text;
}

// Whether a run of digits in `text` is a number at least `least` (decimal, no leading zero).
bool holdsNumberFrom(const std::string& text, const std::string& least) {
  for (size_t at = 0; at < text.size();) {
    if (text[at] < '0' || text[at] > '9') {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    size_t first = at;
    while (first + 1 < end && text[first] == '0') ++first;
    const std::string digits = text.substr(first, end - first);
    if (digits.size() > least.size() || (digits.size() == least.size() && digits >= least)) return true;
    at = end;
  }
  return false;
}

void checkUserId(const std::string& output) {
  const int32_t id = VLADBCommunication::userIdFromOutput(output);
  const size_t eq = output.rfind('=');
  if (eq == std::string::npos) {
    if (id != 0) std::abort();
    return;
  }
  const std::string line = output.substr(eq + 1, output.find_first_of("\r\n", eq) - eq - 1);
  // 0 is no number; the largest id is also what a number beyond 32 bits reads as, so the line
  // holds a number of at least that size.
  if (id == 0) return;
  if (id == INT32_MAX) {
    if (!holdsNumberFrom(line, "2147483647")) std::abort();
    return;
  }
  const int64_t magnitude = id < 0 ? -static_cast<int64_t>(id) : id;
  if (!contains(line, std::to_string(magnitude).c_str())) std::abort();
  if (id < 0 && !contains(line, "-")) std::abort();
}

void checkAppVersion(const std::optional<std::string>& piped, const std::optional<std::string>& plain) {
  bool askedPlain = false;
  const auto version = VLADBCommunication::apkVersionFromReplies(piped, [&] {
    askedPlain = true;
    return plain;
  });
  if (piped && piped->empty()) {
    if (version != "FAIL" || askedPlain) std::abort();
    return;
  }
  if (!version) {
    if (!askedPlain || plain) std::abort();  // none only when neither dump brought text
    return;
  }
  if (contains(*version, "\r") || contains(*version, "\n") || contains(*version, "versionCode=")) std::abort();
  if (piped && !askedPlain) {
    const std::string cleaned = withoutLineBreaks(*piped);
    if (contains(cleaned, "Permission denied") || contains(cleaned, "grep")) std::abort();
  }
  for (const char* required : {kTavikVersionChinese, kTavikVersionOversea}) {
    const int32_t verdict = VLDevice::apkVersionVerdict(*version, required);
    if (verdict != 0 && verdict != CONNECT_ERR_APK_MISSING && verdict != CONNECT_ERR_APK_UPDATE) std::abort();
    if (verdict == 0 && !contains(*version, required)) std::abort();
    if ((verdict == CONNECT_ERR_APK_MISSING) != version->empty()) std::abort();
  }
}

void checkServiceRunning(const std::optional<std::string>& out, const std::optional<std::string>& err) {
  const bool running = VLDevice::apkServiceRunning(out, err);
  if (running && (!out || out->empty() || contains(*out, "(nothing)") || contains(err.value_or(""), "(nothing)")))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const standin::Listener& listener = standin::bridge();
  if (size < 1) return 0;
  const int query = data[0] & 3;
  const bool awaitedRead = data[0] & 8;
  const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
  // An empty reply would wait out the quiet interval: the server then says "OKAY" at least.
  const std::string reply = (data[0] & 4) && !output.empty() ? output : "OKAY" + output;

  // Directly.
  checkUserId(output);
  checkAppVersion(output, output);
  checkAppVersion(std::nullopt, output);
  checkServiceRunning(output, std::nullopt);
  checkServiceRunning(std::nullopt, output);

  if (awaitedRead) {
    static const std::string kWords[] = {"versionCode", "mCurrentUser", "Success", "versionCode"};
    checkAwaitedRead(listener, "OKAY" + output, kWords[query]);
    return 0;
  }

  // Through the bridge. The bridge's VDB refusal sends the client into a new VDB login, read
  // by the VDB challenge's own target; it is left out here.
  if (contains(reply, "VDB AUTHENTICEXABORT")) return 0;
  Asked asked;
  const std::optional<std::string> out = outputOf(reply);
  bool plainWanted = false;  // the app version's plain dump
  bool agrees = true;        // what the query read is what the readers make of the reply
  {
    const standin::Serving bridge(listener, [&](int fd) { serveShell(fd, reply, asked); });
    switch (query) {
      case 0: {
        const auto manufacturer = VLADBCommunication::getDeviceManufacturer(kSerial);
        agrees = manufacturer == (out ? std::optional<std::string>(withoutLineBreaks(*out)) : std::nullopt);
        break;
      }
      case 1:
        agrees = VLADBCommunication::getUserID(kSerial) == VLADBCommunication::userIdFromOutput(out);
        break;
      case 2: {
        const auto version = VLADBCommunication::getAPKVersion(kSerial, kTavikServicePackage);
        const auto want = VLADBCommunication::apkVersionFromReplies(out, [&] {
          plainWanted = true;
          return out;
        });
        agrees = version == want;
        break;
      }
      default: {
        std::optional<std::string> o, e;
        const int32_t rc = VLADBCommunication::handleShellCommand(
            std::string("dumpsys activity services ") + kTavikServicePackage, kSerial, o, e);
        const auto text = handedOn(reply);
        agrees = (rc == 0) == text.has_value()                            // a refusal is a failure
                 && o.has_value() != e.has_value()                        // the reply is one or the other
                 && (e ? *e : *o) == text.value_or(reply)                 // whole, as it came
                 && e.has_value() == contains(lower(*(e ? e : o)), "fail")
                 && VLDevice::apkServiceRunning(o, e) == (o && !o->empty() && !contains(*o, "(nothing)"));
        break;
      }
    }
  }
  // One shell request per query; the app version's plain dump follows its piped one when needed.
  const std::string package = std::string("shell:dumpsys package ") + kTavikServicePackage;
  std::vector<std::string> wanted;
  switch (query) {
    case 0: wanted = {"shell:getprop ro.product.manufacturer"}; break;
    case 1: wanted = {"shell:dumpsys activity | grep mCurrentUser"}; break;
    case 2: wanted = {package + " | grep versionCode="}; break;
    default: wanted = {std::string("shell:dumpsys activity services ") + kTavikServicePackage}; break;
  }
  if (plainWanted) wanted.push_back(package);
  if (asked.requests == wanted) {
    if (!agrees) std::abort();
    return 0;
  }
  // A wanted request missing: its exchange failed before it reached the stand-in and the query
  // read no reply (the app version then asks for the plain dump). Each request asked must
  // still be one the query may make, in its order.
  std::vector<std::string> allowed = wanted;
  if (query == 2 && !plainWanted) allowed.push_back(package);
  size_t at = 0;
  for (const auto& r : asked.requests) {
    while (at < allowed.size() && allowed[at] != r) ++at;
    if (at++ >= allowed.size()) std::abort();
  }
  for (const auto& w : wanted)
    if (std::find(asked.requests.begin(), asked.requests.end(), w) == asked.requests.end()) return 0;
  std::abort();  // every wanted request, and one more
}
