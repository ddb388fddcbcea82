#pragma once
// Helpers for the simulator tests: a throw-away simulator root with one phone, an
// in-process bridge server, and a small client that plays the computer's side of the host,
// sync and VDB protocols.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/BridgeServer.h"
#include "sim/SimRoot.h"

namespace simtest {

namespace fs = std::filesystem;

// A fresh root under the temp folder, removed at destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  sim::SimRoot& root() { return *root_; }
  const fs::path& path() const { return path_; }
  // Adds a plugged sample phone (no sample media unless asked).
  void addPhone(const std::string& serial, sim::BridgeMode mode = sim::BridgeMode::Both, bool media = false);

 private:
  fs::path path_;
  std::unique_ptr<sim::SimRoot> root_;
};

// A connection that has sent one host request; the raw bytes of the reply up to EOF.
std::string hostExchange(uint16_t port, const std::string& payload);
// Transport switch to serial (empty: transport-any), then the phone payload; the raw reply
// after the switch's "OKAY". switchReply receives the switch's own answer.
std::string phoneExchange(uint16_t port, const std::string& serial, const std::string& payload,
                          std::string* switchReply = nullptr);

// The computer side of a VDB login, with the private key of the root.
struct VdbLogin {
  char flag = 0;
  std::vector<uint8_t> key;
  long counter = 0;
  std::string keyFor(const std::string& command) { return sim::makeCommandKey(flag, key, command, counter++); }
};
// Runs challenge + identification; returns false with a reason in error.
bool vdbLogin(uint16_t port, const std::string& serial, const fs::path& privateKey, VdbLogin& login,
              std::string& error);

// Sync client over a switched connection. keyed: a VDB login to key "sync:" with.
class SyncClient {
 public:
  SyncClient(uint16_t port, const std::string& serial, VdbLogin* keyed = nullptr);
  ~SyncClient();
  bool ok() const { return fd_ >= 0; }
  // STAT: mode, size, mtime.
  bool stat(const std::string& path, uint32_t& mode, uint32_t& size, uint32_t& mtime);
  // SEND + DATA packets + DONE; answer is "OKAY" or the FAIL message.
  bool push(const std::string& data, const std::string& remote, std::string& answer, uint32_t mode = 0100644);
  // RECV; false when the phone answered FAIL (message in failure) or the link broke.
  bool pull(const std::string& remote, std::string& data, std::string& failure);

 private:
  int fd_ = -1;
};

std::string randomBytes(size_t n, uint32_t seed);

// Runs argv (no shell) with stdout and stderr on one pipe, reads it to end of file and
// waits; status gets the exit status. extraEnv entries ("NAME=value") are added.
std::string runProcess(const std::vector<std::string>& argv, int* status = nullptr,
                       const std::vector<std::string>& extraEnv = {});

// A port nothing listens on right now.
uint16_t freePort();

}  // namespace simtest
