// The protocol's entry points as the device link sees them.

#include <gtest/gtest.h>

#include "devicelink/VLDevice.h"
#include "devicelink/VLProtocolLink.h"
#include "protocol/ProtocolDevice.h"
#include "protocol/bridge/DeviceLinkBridge.h"
#include "protocol/event/AuthManager.h"

TEST(ProtocolDeviceLinkBridge, InstallsTheProtocolEntryPoints) {
  installProtocolDeviceLink();
  EXPECT_EQ(VLProtocolLink::getAuthDevice(), nullptr);
  auto channel = VLProtocolLink::makeEventChannel();
  ASSERT_NE(channel, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<AuthManager>(channel), nullptr);
  VLProtocolLink::closeConnection();  // no session: harmless
  auto device = VLDevice::create();
  device->setSerialno("SN1");
  auto adapted = protocolDeviceFor(device);
  ASSERT_NE(adapted, nullptr);
  EXPECT_EQ(adapted->serialNumber(), "SN1");
  EXPECT_EQ(adapted->vlDevice(), device);
  // The service sockets speak VDB only when the phone was connected over the VDB bridge (the
  // bridge of the forward), not merely because the phone offers it.
  device->setVdbOn(true);
  device->setM_portType(PORT_ADB);
  EXPECT_FALSE(adapted->vdbOn());
  device->setM_portType(PORT_VDB);
  EXPECT_TRUE(adapted->vdbOn());
  // With no connection manager there is no bridge of ours to find killed or to restart.
  EXPECT_FALSE(adapted->bridgePortKilled());
  EXPECT_FALSE(adapted->checkApkServiceStart());
  adapted->restartBridgeAndReconnect();
}
