// The service behind a bridge server's forward, as the app reaches it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Protocpp/tavikdesk.pb.h"
#include "sim/BridgeServer.h"
#include "sim/service/PhoneService.h"
#include "support/ServiceTestClient.h"
#include "common/free_port.h"

using namespace svctest;

namespace {

// Runs a bridge server inside the test process, asks it over a raw loopback socket for a port
// forward, and then opens two connections through the forwarded port. One link carries the
// session, the other is marked as the event channel, and the same computer object sends on both.
// The phone's service is running and its handler installed before the server starts. Stopping the
// server must end both links.
uint16_t freePort() {
  return testcommon::freeLoopbackPort();
}

TEST(PhoneServiceBridge, SessionThroughTheForwardAndServerStopEndsIt) {
  PhoneFixture phone;
  ASSERT_TRUE(phone.root().installPackage(phone.serial(), sim::kServicePackage, "100"));
  ASSERT_TRUE(phone.root().setServiceRunning(phone.serial(), true));
  sim::installPhoneService();
  sim::BridgeServer server(phone.root(), sim::BridgeKind::Adb);
  ASSERT_EQ(server.start(0), "");

  const uint16_t local = freePort();
  int hostFd = sim::connectLoopback(server.port());
  ASSERT_GE(hostFd, 0);
  ASSERT_TRUE(sim::sendAll(hostFd, sim::hostFrame("host-serial:" + phone.serial() + ":forward:tcp:" +
                                                  std::to_string(local) + ";tcp:9687")));
  char okay[8];
  // The reply is two four-byte OKAYs, read as one block. The forward outlives this socket, which
  // is closed before the links connect.
  ASSERT_TRUE(sim::recvExact(hostFd, okay, 8));
  ::close(hostFd);
  ASSERT_EQ(std::string(okay, 8), "OKAYOKAY");

  Computer pc;
  Link link(sim::connectLoopback(local));
  ASSERT_TRUE(pc.startSession(link, phone));
  Link events(sim::connectLoopback(local));
  ASSERT_TRUE(events.mark("AT^SETAPKPUSH\r\n"));
  message::HeartBeatRequest hb;
  ASSERT_TRUE(pc.send(events, 202, hb));
  auto beat = pc.read(events);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->msgID, 203);
  message::MemInfoRequest mem;
  ASSERT_TRUE(pc.send(link, 197, mem));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 198);

  // Stopping does not wait for the service's connections to end on their own (they block in
  // reads without a bound): it cuts them.
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(link.waitClosed());
  EXPECT_TRUE(events.waitClosed());
  // The handler is not tied to this server object, so it is taken off here for whatever runs next
  // in the process.
  sim::setServiceConnectionHandler(nullptr);
}

}  // namespace
