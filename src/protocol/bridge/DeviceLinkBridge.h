#pragma once
// Connects the protocol to the device link: adapts VLDevice to ProtocolDevice, takes the
// verify-code proof from the connection manager, and installs the protocol's entry points
// (request API, event channel, session holder) into VLProtocolLink. The application calls
// installProtocolDeviceLink() once at start-up (VLInstallConnectionUi), before the first connect.

#include <memory>

class VLDevice;
class ProtocolDevice;

void installProtocolDeviceLink();
// The protocol's view of a device-link device.
std::shared_ptr<ProtocolDevice> protocolDeviceFor(const std::shared_ptr<VLDevice>& device);
