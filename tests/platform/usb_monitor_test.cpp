// The USB attributes read from sysfs, which any user may read: a phone this user may not open
// is described in full (serial, maker, product, interfaces) with the location libusb's
// hot-plug events give it.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/sysfs_usb_tree.h"
#include "platform/usb_monitor.h"

namespace fs = std::filesystem;

namespace {

class SysfsUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("tavik-sysfs-usb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(SysfsUsb, DevicesWithTheirStringsInterfacesAndLocations) {
  using testcommon::SysfsUsbDevice;
  SysfsUsbDevice hub{"usb1", 1, "0", 1, 0x1d6b, 0x0002, std::nullopt, "Linux Foundation", "xHCI Host Controller", {{9, 0, 0}}};
  SysfsUsbDevice phone{"1-2.3", 1, "2.3", 7, 0x4e21, 0x2003, "TVK0001", "TAVIK", "Tavik One",
                       {{6, 1, 1}, {255, 66, 1}, {255, 72, 1}}};
  SysfsUsbDevice mute{"3-1", 3, "1", 4, 0x18d1, 0x4ee7, std::nullopt, std::nullopt, std::nullopt, {}};
  for (const auto& d : {hub, phone, mute}) testcommon::writeSysfsUsbDevice(root, d);
  // The listing also names every interface beside the devices; those are no devices.
  fs::create_directories(root / "1-2.3:1.0");
  // A folder without the device attributes (a half-gone device) is left out.
  fs::create_directories(root / "2-9");

  auto listed = platform::readSysfsUsbDevices(root.string());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  const auto& p = (*listed)[0];  // sorted by folder name: "1-2.3", "3-1", "usb1"
  EXPECT_EQ(p.vendorId, 0x4e21);
  EXPECT_EQ(p.productId, 0x2003);
  EXPECT_EQ(p.location, 0x01230000u);
  ASSERT_TRUE(p.hasSerial);
  EXPECT_EQ(p.serial, "TVK0001");
  EXPECT_TRUE(p.hasManufacturer);
  EXPECT_EQ(p.manufacturer, "TAVIK");
  EXPECT_TRUE(p.hasProduct);
  EXPECT_EQ(p.product, "Tavik One");
  ASSERT_EQ(p.interfaces.size(), 3u);
  EXPECT_EQ(p.interfaces[1].interfaceClass, 255);
  EXPECT_EQ(p.interfaces[1].interfaceSubClass, 66);
  EXPECT_EQ(p.interfaces[1].interfaceProtocol, 1);
  EXPECT_EQ(p.interfaces[2].interfaceSubClass, 72);

  const auto& m = (*listed)[1];
  EXPECT_EQ(m.location, 0x03100000u);
  EXPECT_FALSE(m.hasSerial);
  EXPECT_FALSE(m.hasManufacturer);
  EXPECT_FALSE(m.hasProduct);
  EXPECT_TRUE(m.interfaces.empty());

  const auto& h = (*listed)[2];
  EXPECT_EQ(h.location, 0x01000000u);  // a root hub has no port path
  EXPECT_FALSE(h.hasSerial);
  EXPECT_EQ(h.product, "xHCI Host Controller");

  // The monitor lists the same devices, and none when the listing cannot be read.
  auto monitor = platform::createLibusbMonitor(root.string());
  auto current = monitor->currentDevices();
  ASSERT_EQ(current.size(), 3u);
  EXPECT_EQ(current[0].serial, "TVK0001");
  EXPECT_FALSE(platform::readSysfsUsbDevices((root / "missing").string()));
}

}  // namespace
