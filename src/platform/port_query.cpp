/*
 * Answers questions about TCP ports and processes by reading the text files under /proc. Socket
 * rows are parsed into TcpEntry values, and the inode in a row is the link to a process, matched
 * against the "socket:[N]" links among its descriptors. Each query reads /proc afresh, so an
 * answer is a snapshot that may be out of date by the time it is used. Entries that cannot be read
 * or parsed are skipped or give an empty result.
 */
#include "platform/port_query.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/files.h"

namespace platform::port_query {
namespace {

// An unreadable file becomes empty text, which parses to no rows; a system without IPv6 has no
// tcp6 table, for example.
std::string readFile(const std::string& path) { return readWholeFile(path).value_or(std::string()); }

// "0100007F:13AD" -> address text and port. The kernel prints each 32-bit word in host order.
bool parseEndpoint(const std::string& field, bool ipv6, std::string* addr, uint16_t* port) {
  auto colon = field.find(':');
  if (colon == std::string::npos) return false;
  std::string hex = field.substr(0, colon);
  *port = static_cast<uint16_t>(std::strtoul(field.c_str() + colon + 1, nullptr, 16));
  size_t words = ipv6 ? 4 : 1;
  // Eight hex digits for IPv4, 32 for IPv6. The port has already been written at this point, so
  // callers must drop the entry on false.
  if (hex.size() != words * 8) return false;
  uint32_t raw[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < words; ++i) {
    raw[i] = static_cast<uint32_t>(std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16));
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  // The words are in host byte order as read; memory layout of the host order value equals
  // the network bytes on this host, so reinterpret directly.
  if (ipv6) {
    in6_addr a{};
    std::memcpy(&a, raw, sizeof a);
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  } else {
    in_addr a{};
    // On a little-endian host "0100007F" reads as 0x0100007F, stored as bytes 7F 00 00 01, which
    // is 127.0.0.1. The port needs no such step: 13AD is simply 5037.
    std::memcpy(&a, raw, sizeof a);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
  }
  *addr = buf;
  return true;
}

bool isLoopbackOrAny(const std::string& a) {
  // Comparing text works because inet_ntop() writes these addresses in one fixed short form.
  // Wildcard listeners count since they accept loopback connections too, and the last form is IPv4
  // loopback seen through an IPv6 socket.
  return a == "127.0.0.1" || a == "0.0.0.0" || a == "::" || a == "::1" || a == "::ffff:127.0.0.1";
}

// The socket inodes a process holds (its descriptors "socket:[N]").
std::set<uint64_t> socketsOf(pid_t pid) {
  std::set<uint64_t> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // The process has ended or its descriptors may not be listed; either way it appears to hold no
  // sockets.
  if (!d) return inodes;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {0};
    const std::string link = dir + "/" + e->d_name;
    // readlink() adds no terminator, so the length it returns is what bounds the text.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    // The prefix is 8 characters long, and the number stops at the bracket: "socket:[12345]" gives
    // 12345.
    if (t.rfind("socket:[", 0) == 0) inodes.insert(std::strtoull(t.c_str() + 8, nullptr, 10));
  }
  ::closedir(d);
  return inodes;
}

}  // namespace

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    char* end = nullptr;
    long v = std::strtol(n, &end, 10);
    // The whole name must be a number, as /proc also holds entries that are not processes.
    if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return pids;
}

std::optional<std::string> processEntry(pid_t pid, const std::string& entry) {
  return readWholeFile("/proc/" + std::to_string(pid) + "/" + entry);
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  const auto stat = processEntry(pid, "stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so fields are
  // counted from the last ')'; the start time is field 22, the 20th after it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // The first field read is the state, field 3 of the entry, so i = 19 leaves field 22 in the
  // string. For "42 (a) b) S 1 ..." counting starts at S.
  for (int i = 0; i < 20; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 0 && (field == "Z" || field == "X")) return std::nullopt;  // ended, not yet reaped
  }
  char* end = nullptr;
  const unsigned long long v = std::strtoull(field.c_str(), &end, 10);
  // Rejects a field with no digits or with anything after them, rather than returning a partial
  // number.
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return static_cast<uint64_t>(v);
}

pid_t processOwningSocket(uint64_t inode) {
  // The kernel prints inode 0 for sockets that no longer belong to a descriptor, such as those in
  // TIME_WAIT.
  if (inode == 0) return 0;
  // Walks the descriptors of one process after another until a match, so it is costly to call in a
  // loop. A socket shared after a fork has several holders, and 0 can also mean that the holder's
  // descriptors are not readable.
  for (pid_t p : allProcesses())
    if (socketsOf(p).count(inode)) return p;
  return 0;
}

std::vector<TcpEntry> parseTcpTable(const std::string& text, bool ipv6) {
  std::vector<TcpEntry> out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {  // header
      first = false;
      continue;
    }
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // In a row the two queue sizes are joined by a colon into one word, and so are the timer
    // fields, which makes the inode the tenth word. Shorter lines are skipped.
    if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    TcpEntry e;
    if (!parseEndpoint(local, ipv6, &e.localAddress, &e.localPort)) continue;
    if (!parseEndpoint(remote, ipv6, &e.remoteAddress, &e.remotePort)) continue;
    // The state is in hex: "0A" becomes 10, which is kListen.
    e.state = static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
    e.inode = std::strtoull(inode.c_str(), nullptr, 10);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<TcpEntry> readTcpTable() {
  auto v4 = parseTcpTable(readFile("/proc/net/tcp"), false);
  // The two tables are read one after the other, so together they are not a single instant.
  auto v6 = parseTcpTable(readFile("/proc/net/tcp6"), true);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

bool isPortInUse(const std::vector<TcpEntry>& table, uint16_t port) {
  // The remote side is not looked at, so an outgoing connection that uses the port locally counts
  // as well.
  return std::any_of(table.begin(), table.end(),
                     [port](const TcpEntry& e) { return e.localPort == port && e.state != kTimeWait; });
}
bool isPortInUse(uint16_t port) { return isPortInUse(readTcpTable(), port); }

bool isListeningOnLoopback(const std::vector<TcpEntry>& table, uint16_t port) {
  return std::any_of(table.begin(), table.end(), [port](const TcpEntry& e) {
    return e.localPort == port && e.state == kListen && isLoopbackOrAny(e.localAddress);
  });
}
bool isListeningOnLoopback(uint16_t port) { return isListeningOnLoopback(readTcpTable(), port); }

std::string processName(pid_t pid) {
  // The kernel ends comm with a newline, which has to go before names can be compared. A process
  // that has ended gives an empty name.
  std::string s = processEntry(pid, "comm").value_or(std::string());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<pid_t> pidsWithName(const std::string& name) {
  std::vector<pid_t> out;
  for (pid_t p : allProcesses()) {
    // An exact, case-sensitive match against the short name, so a program name cut by the kernel
    // must be passed in its cut form.
    if (processName(p) == name) out.push_back(p);
  }
  return out;
}

bool processExists(const std::string& name) { return !pidsWithName(name).empty(); }

std::vector<uint16_t> listeningPortsOfProcessesNamed(const std::string& name) {
  // Inodes are gathered from all matching processes first, so the socket table is read and scanned
  // only once.
  std::set<uint64_t> inodes;
  for (pid_t p : pidsWithName(name)) {
    const auto held = socketsOf(p);
    inodes.insert(held.begin(), held.end());
  }
  // The set sorts the ports and merges repeats, such as one port listened on over both IPv4 and
  // IPv6.
  std::set<uint16_t> ports;
  for (const auto& e : readTcpTable()) {
    if (e.state == kListen && inodes.count(e.inode)) ports.insert(e.localPort);
  }
  return {ports.begin(), ports.end()};
}

}  // namespace platform::port_query
