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
  device->setVdbOn(true);
  auto adapted = protocolDeviceFor(device);
  ASSERT_NE(adapted, nullptr);
  EXPECT_EQ(adapted->serialNumber(), "SN1");
  EXPECT_TRUE(adapted->vdbOn());
  EXPECT_EQ(adapted->vlDevice(), device);
}
