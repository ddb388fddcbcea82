#pragma once
// Settings of the device link: where the bridge tools, app files and the VDB key live, and
// which ports the bridge servers and the service forward use.
//
// Each value can be set in code (tests) and otherwise comes from an environment variable,
// else from its default:
//
//   setting              environment variable          default
//   resource folder      TAVIK_RESOURCES_DIR           the build's resource folder
//   tool folder          TAVIK_SIM_ROOT (<root>/bin)   the resource folder, then "adb" on the PATH
//   VDB private key      TAVIK_VDB_PRIVATE_KEY         <build resources>/keys/vdb_private.pem
//   ADB base port        TAVIK_ADB_BASE_PORT           5037
//   VDB base port        TAVIK_VDB_BASE_PORT           6037
//   ADB forward port     TAVIK_ADB_FORWARD_PORT        5999
//   VDB forward port     TAVIK_VDB_FORWARD_PORT        6999
//   bridge wait scale    TAVIK_BRIDGE_WAIT_SCALE       1.0
//
// The VDB private key is generated at build time (never committed); the simulator holds
// the matching public key. Tests and benchmarks choose free base ports so that they never
// touch a bridge server of the developer's machine.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class VLBridgeSettings {
 public:
  static VLBridgeSettings& shared();

  std::string resourceFolder() const;
  // Folder of the "adb" and "vdb" tools.
  std::string toolFolder() const;
  // Full path of a tool; empty when the executable is missing. When the tool folder was not
  // set in code and holds no "adb", the "adb" found on the PATH is used (the system's tool).
  std::string toolPath(const std::string& toolName) const;
  // The first executable of that name in an absolute folder of the PATH; empty when none.
  static std::string systemToolPath(const std::string& toolName);
  // Full path of a resource file (app packages); empty when missing.
  std::string resourcePath(const std::string& name) const;
  std::string vdbPrivateKeyPath() const;

  uint16_t adbBasePort() const;
  uint16_t vdbBasePort() const;
  uint16_t adbForwardPort() const;
  uint16_t vdbForwardPort() const;
  // Base port of a port type (1 VDB, other ADB).
  uint16_t basePort(int portType) const { return portType == 1 ? vdbBasePort() : adbBasePort(); }

  void setResourceFolder(std::optional<std::string> v);
  void setToolFolder(std::optional<std::string> v);
  void setVdbPrivateKeyPath(std::optional<std::string> v);
  void setAdbBasePort(std::optional<uint16_t> v);
  void setVdbBasePort(std::optional<uint16_t> v);
  void setAdbForwardPort(std::optional<uint16_t> v);
  void setVdbForwardPort(std::optional<uint16_t> v);
  // Stretches the quick reply waits of the bridge: the transport switch (0.2 s limit, 0.05 s
  // quiet interval), the raw request (2 s, 0.05 s), the reply of the link probe's shell
  // command (2 s, 0.05 s; see VLDevice::isAdbShellWork) and the quiet interval of a property
  // read (1 s, never past its 5 s limit). A quiet interval counts from the start of the read,
  // so a bridge server that answers later than it reads as "no answer".
  // 1.0 in the product; test machines under heavy load set more.
  double transportWaitScale() const;
  // None: back to the environment or the default.
  void setTransportWaitScale(std::optional<double> scale);
  // How long a connection to the bridge server waits to be made (4 s): a refused one fails
  // only when it has run out. Tests whose servers are gone set less; none: the default.
  double connectWait() const;
  void setConnectWait(std::optional<double> seconds);

  // Forgets every value set in code.
  void reset();

  static constexpr uint16_t kDefaultAdbBasePort = 5037;
  static constexpr uint16_t kDefaultVdbBasePort = 6037;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> resourceFolder_, toolFolder_, vdbKey_;
  std::optional<uint16_t> adbBase_, vdbBase_, adbForward_, vdbForward_;
  std::optional<double> transportWaitScale_, connectWait_;
};
