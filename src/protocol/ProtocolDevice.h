#pragma once
// What the protocol needs of the connected phone and of the device link: the forwarded port,
// the VDB mode with its command key, and the probes and actions the connection states use.
// The device link's VLDevice is adapted to it (DeviceLinkBridge); tests supply their own.

#include <cstdint>
#include <memory>
#include <string>

class VLDevice;

class ProtocolDevice {
 public:
  virtual ~ProtocolDevice() = default;

  virtual std::string serialNumber() const = 0;
  virtual bool vdbOn() const = 0;
  // Local end of the port forward to the phone service (127.0.0.1).
  virtual int32_t forwardPort() const = 0;
  // VDB mode: the command key for the phone's challenge on a service socket.
  virtual std::string vdbCommandKey(const std::string& challenge) { (void)challenge; return {}; }
  // VDB mode, after a refused socket handshake: runs the bridge authentication again.
  virtual int32_t rerunVdbAuth() { return -1; }
  // Probes used after a dropped request socket.
  virtual bool isAdbShellWork() { return false; }
  virtual bool checkApkServiceStart() { return false; }
  virtual bool bridgePortKilled() { return false; }
  virtual void setConnectIsSuccess(bool) {}
  // Connection-state actions: the bridge was killed (restart it and report a reconnect event),
  // and a user name for the verify-code proof.
  virtual void restartBridgeAndReconnect() {}
  // The device link's record, when the device came from it.
  virtual std::shared_ptr<VLDevice> vlDevice() const { return nullptr; }
};

// Where the verify-code proof comes from (the verify-code window fills it).
struct VerifyCodeProofTexts {
  std::string salt;
  std::string result;
  std::string pcName;
};
