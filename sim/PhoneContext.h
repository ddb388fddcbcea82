#pragma once
// What the phone's companion service needs to know about the phone it runs on, and the
// hook through which the bridge server hands it the connections forwarded to port 9687.
//
// The service itself lives in its own library (tavik_sim_service). When that library is
// linked into the bridge tool, the tool calls sim::installPhoneService() at start-up, which
// the service library defines and which calls setServiceConnectionHandler().

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/SimRoot.h"
#include "sim/VdbAuth.h"

namespace sim {

struct PhoneContext {
  std::string serial;
  std::filesystem::path simRoot;       // the simulator root
  std::filesystem::path storageRoot;   // host folder standing for the phone's "/"
  std::filesystem::path internalRoot;  // host folder of "/storage/emulated/0" (alias "/sdcard")
  std::filesystem::path statePath;     // phones/<serial>/state.json
  bool vdbMode = false;                // reached through the VDB server
  // VDB only: checks the command key of a service-socket handshake (verifyKeyed / verify).
  std::shared_ptr<CommandKeyVerifier> verifier;

  // Phone path → host path inside storageRoot; empty when it would leave the storage.
  std::optional<std::filesystem::path> resolve(const std::string& phonePath) const {
    return resolvePhonePath(storageRoot, phonePath);
  }
  // Current phone state (re-read from disk; other processes change it).
  std::optional<PhoneState> loadState() const { return SimRoot(simRoot).loadPhone(serial); }
  // Read-modify-write of the phone state (e.g. the service app stopping itself).
  bool updateState(const std::function<bool(PhoneState&)>& change) const {
    return SimRoot(simRoot).updatePhone(serial, change);
  }
};

// Called on a thread of its own for each accepted connection to phone port 9687;
// owns fd and closes it when done.
using ServiceConnectionHandler = std::function<void(int fd, const PhoneContext& phone)>;
void setServiceConnectionHandler(ServiceConnectionHandler handler);
ServiceConnectionHandler serviceConnectionHandler();

// Defined by the service library; registers its handler.
void installPhoneService();

}  // namespace sim
