// The simulated phone's debug-bridge transport as a host sees it on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "sim/AdbDevice.h"
#include "sim/BridgeServer.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

struct Message {
  uint32_t command = 0, arg0 = 0, arg1 = 0, length = 0, check = 0, magic = 0;
  std::string data;
};

constexpr uint32_t kCnxn = 0x4e584e43;

bool sendMessage(int fd, uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& data) {
  uint32_t check = 0;
  for (unsigned char c : data) check += c;
  const uint32_t head[6] = {command, arg0, arg1, static_cast<uint32_t>(data.size()), check, command ^ 0xffffffffu};
  return sim::sendAll(fd, head, sizeof head) && sim::sendAll(fd, data);
}

bool readMessage(int fd, Message& m) {
  uint32_t head[6];
  if (!sim::recvExact(fd, head, sizeof head)) return false;
  m = {head[0], head[1], head[2], head[3], head[4], head[5], std::string(head[3], '\0')};
  return m.length == 0 || sim::recvExact(fd, m.data.data(), m.length);
}

// A host of the version that drops data checksums gets none (as from a phone); an older host
// gets the sum of the data's bytes it checks.
TEST(AdbTransport, DataChecksumOnlyForHostsThatCheckIt) {
  TempRoot tmp;
  tmp.addPhone("TVK0001");
  sim::AdbDeviceServer device(tmp.root(), "TVK0001");
  ASSERT_EQ(device.start(0), "");
  struct Case {
    uint32_t hostVersion;
    bool summed;
  };
  for (const Case c : {Case{0x01000000, true}, Case{0x01000001, false}}) {
    SCOPED_TRACE(c.hostVersion);
    const int fd = sim::connectLoopback(device.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendMessage(fd, kCnxn, c.hostVersion, 256 * 1024, "host::\0"));
    Message reply;
    ASSERT_TRUE(readMessage(fd, reply));
    ::close(fd);
    EXPECT_EQ(reply.command, kCnxn);
    EXPECT_EQ(reply.magic, kCnxn ^ 0xffffffffu);
    ASSERT_FALSE(reply.data.empty());
    EXPECT_EQ(reply.data.rfind("device::", 0), 0u) << reply.data;
    uint32_t sum = 0;
    for (unsigned char ch : reply.data) sum += ch;
    EXPECT_EQ(reply.check, c.summed ? sum : 0u);
  }
  device.stop();
}

}  // namespace
