#pragma once
// What the device link needs of the phone service protocol (request API, event channel and
// session holder). The protocol library sits above the device link, so it installs these
// entry points at start-up (VLProtocolLink::install). Until then they behave as "no session":
// no authenticated device, and closing does nothing.

#include <functional>
#include <memory>
#include <mutex>

class VLDevice;

// The phone's event channel (the protocol's AuthManager implements it).
class VLEventChannel {
 public:
  virtual ~VLEventChannel() = default;
  virtual void openConnection() = 0;
  virtual void closeConnection() = 0;
  virtual void setHeartBeatStartBlock(std::function<void(bool)> block) = 0;
};

struct VLProtocolLinkHooks {
  // ProtoBufImpl getAuthDeviceSN: the device of the authenticated session, or null.
  std::function<std::shared_ptr<VLDevice>()> getAuthDevice;
  // ProtoBufImpl closeConnection (shared instance).
  std::function<void()> closeConnection;
  // ProtoBufImpl deviceLeaveDealAuth.
  std::function<void()> deviceLeaveDealAuth;
  // ProtoBufImpl openFiveSocketWithDevice:.
  std::function<void(std::shared_ptr<VLDevice>)> openFiveSocketWithDevice;
  // ProtoBufImpl setBeginHeartBeatSocket:.
  std::function<void(std::function<void(int)>)> setBeginHeartBeatSocket;
  // A new, unconnected event channel (AuthManager init).
  std::function<std::shared_ptr<VLEventChannel>()> makeEventChannel;
  // DeviceAuth initAuth.
  std::function<void()> initAuth;
};

class VLProtocolLink {
 public:
  static void install(VLProtocolLinkHooks hooks);
  static VLProtocolLinkHooks hooks();

  static std::shared_ptr<VLDevice> getAuthDevice();
  static void closeConnection();
  static void deviceLeaveDealAuth();
  static void openFiveSocketWithDevice(std::shared_ptr<VLDevice> device);
  static void setBeginHeartBeatSocket(std::function<void(int)> block);
  static std::shared_ptr<VLEventChannel> makeEventChannel();
  static void initAuth();
};
