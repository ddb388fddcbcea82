#pragma once
// Linux queries about TCP ports and processes, read from /proc (no netstat, no shell):
// the socket table from /proc/net/tcp and /proc/net/tcp6, process names from
// /proc/<pid>/comm, and which process owns a socket from /proc/<pid>/fd.
//
// Any process may end while it is being read: its entries then fail to open or to read, and
// every query here takes that as "no such process" (nothing is thrown).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::port_query {

// TCP states as the kernel numbers them in /proc/net/tcp.
enum TcpState : int {
  kEstablished = 1,
  kSynSent = 2,
  kSynRecv = 3,
  kFinWait1 = 4,
  kFinWait2 = 5,
  kTimeWait = 6,
  kClose = 7,
  kCloseWait = 8,
  kLastAck = 9,
  kListen = 10,
  kClosing = 11,
};

struct TcpEntry {
  std::string localAddress;  // textual IPv4 or IPv6 address
  uint16_t localPort = 0;
  std::string remoteAddress;
  uint16_t remotePort = 0;
  int state = 0;
  uint64_t inode = 0;
};

// Parses the text of /proc/net/tcp or /proc/net/tcp6 (header line included).
std::vector<TcpEntry> parseTcpTable(const std::string& text, bool ipv6);
// The system's whole TCP table (IPv4 and IPv6).
std::vector<TcpEntry> readTcpTable();

// A port is in use when any socket has it as its local port, in any state but TIME_WAIT.
bool isPortInUse(uint16_t port);
bool isPortInUse(const std::vector<TcpEntry>& table, uint16_t port);

// Something listens on the port on the loopback address (127.0.0.1, ::1, or a wildcard address).
bool isListeningOnLoopback(uint16_t port);
bool isListeningOnLoopback(const std::vector<TcpEntry>& table, uint16_t port);

// Process short names (the kernel's 15-character comm field).
std::vector<pid_t> pidsWithName(const std::string& name);
bool processExists(const std::string& name);
std::string processName(pid_t pid);

// Every process id of the system now.
std::vector<pid_t> allProcesses();
// The text of one entry of a process ("cmdline", "stat", "environ", ...); nothing when the
// process has ended (before the open or between the open and the read) or may not be read.
std::optional<std::string> processEntry(pid_t pid, const std::string& entry);
// When the process started, in clock ticks after boot (the kernel's field 22 of its stat
// entry): with the process id it names one process, never another that is given the same id
// later. Nothing when the process has ended (a zombie not yet reaped by its parent too).
std::optional<uint64_t> processStartTime(pid_t pid);
// The process holding the socket with this inode (the first found), or 0.
pid_t processOwningSocket(uint64_t inode);

// Ports on which a process with this short name listens (needs access to its /proc/<pid>/fd,
// i.e. processes of the same user). Sorted ascending, without duplicates.
std::vector<uint16_t> listeningPortsOfProcessesNamed(const std::string& name);

}  // namespace platform::port_query
