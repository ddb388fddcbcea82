// The app's own protocol client against the simulated phone service behind a bridge forward:
// session start with the code the phone shows, heartbeat, device information, a listing, and
// stream pull and push.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/notification_center.h"
#include "protocol/DeviceAuth.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/VerifyCode.h"
#include "protocol/stream/StreamManager.h"
#include "sim/BridgeServer.h"
#include "sim/service/PhoneService.h"
#include "support/ServiceTestClient.h"

using namespace svctest;

namespace {

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Device : public ProtocolDevice {
 public:
  Device(std::string serial, uint16_t port) : serial_(std::move(serial)), port_(port) {}
  std::string serialNumber() const override { return serial_; }
  bool vdbOn() const override { return false; }
  int32_t forwardPort() const override { return port_; }
  bool isAdbShellWork() override { return true; }
  bool checkApkServiceStart() override { return true; }

 private:
  std::string serial_;
  uint16_t port_;
};

template <class F>
bool waitUntil(F&& f, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class AppClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(phone.root().installPackage(phone.serial(), sim::kServicePackage, "100"));
    ASSERT_TRUE(phone.root().setServiceRunning(phone.serial(), true));
    sim::installPhoneService();
    ASSERT_EQ(server.start(0), "");
    port = freePort();
    int hostFd = sim::connectLoopback(server.port());
    ASSERT_GE(hostFd, 0);
    ASSERT_TRUE(sim::sendAll(hostFd, sim::hostFrame("host-serial:" + phone.serial() + ":forward:tcp:" +
                                                    std::to_string(port) + ";tcp:9687")));
    char okay[8];
    ASSERT_TRUE(sim::recvExact(hostFd, okay, 8));
    ::close(hostFd);

    // The user types the code the phone shows.
    const std::string serial = phone.serial();
    const std::string constant = phone.keys().verifyCodeConstant;
    DeviceAuth::sharedInstance().setProofSource([serial, constant] {
      const std::string code = sim::service::verifyCode(serial);
      const std::string salt = verifycode::makeSalt(constant);
      return VerifyCodeProofTexts{salt, verifycode::computeProof(code, salt, constant), "tester TVK-X1\n"};
    });
    auto& impl = ProtoBufImpl::sharedInstance();
    impl.setRequestTimeouts(10, 10);
    impl.setBeginHeartBeatSocket([this](int s) {
      if (s == 1) authed = true;
    });
  }
  void TearDown() override {
    if (events) events->closeConnection();
    ProtoBufImpl::sharedInstance().closeConnection();
    ProtoBufImpl::sharedInstance().setBeginHeartBeatSocket(nullptr);
    DeviceAuth::sharedInstance().setProofSource(nullptr);
    server.stop();
    sim::setServiceConnectionHandler(nullptr);
  }

  PhoneFixture phone;
  sim::BridgeServer server{phone.root(), sim::BridgeKind::Adb};
  uint16_t port = 0;
  std::atomic<bool> authed{false};
  std::atomic<bool> heartbeat{false};
  std::shared_ptr<AuthManager> events;
};

TEST_F(AppClient, SessionDeviceInfoListingAndStreams) {
  auto& impl = ProtoBufImpl::sharedInstance();
  impl.openFiveSocketWithDevice(std::make_shared<Device>(phone.serial(), port));
  ASSERT_TRUE(waitUntil([&] { return impl.authpass() && authed.load(); }));
  EXPECT_TRUE(sim::service::sessionKeyed(phone.serial()));

  events = AuthManager::create();
  events->setHeartBeatStartBlock([this](bool ok) {
    if (ok) heartbeat = true;
  });
  events->openConnection();
  ASSERT_TRUE(waitUntil([&] { return heartbeat.load() && sim::service::eventChannelReady(phone.serial()); }));

  phone.root().setProperty(phone.serial(), "sim.storage.bytes_total", std::to_string(64ll << 30));
  phone.root().setProperty(phone.serial(), "sim.storage.bytes_used", std::to_string(16ll << 30));
  std::mutex m;
  std::condition_variable cv;
  std::optional<DeviceInfoDict> info;
  impl.getDeviceInfoWithBlock([&](const DeviceInfoDict& d, int32_t, const ProtoError&) {
    std::lock_guard lock(m);
    info = d;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return info.has_value(); }));
  }
  EXPECT_EQ((*info)["modelName"], "TVK-X1");
  EXPECT_EQ((*info)["product_brand"], "TAVIK");
  EXPECT_EQ((*info)["max_emmc"], "64.00");
  EXPECT_EQ((*info)["storageUsed"], "48.00");  // the free space, as the app names it
  EXPECT_EQ((*info)["path_internal"], "/storage/emulated/0");

  std::optional<FileListResult> listing;
  impl.FileInfoRequest("/sdcard", false, false, false, false, 1,
                       [&](const FileListResult& r, int32_t, const ProtoError&) {
                         std::lock_guard lock(m);
                         listing = r;
                         cv.notify_all();
                       });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return listing.has_value(); }));
  }
  EXPECT_EQ(listing->state, 1);
  ASSERT_TRUE(listing->list);
  EXPECT_FALSE(listing->list->empty());

  // Stream push then pull of 3 x 65536 + 5 bytes.
  const auto local = phone.root().path() / "pc";
  std::filesystem::create_directories(local);
  const std::string data = patternBytes(3 * 65536 + 5, 77);
  std::ofstream(local / "up.bin", std::ios::binary) << data;
  auto push = StreamManager::create();
  EXPECT_EQ(push->pushFileUseStreamFrom((local / "up.bin").string(), "/sdcard/Download/up.bin", nullptr),
            StreamManager::kSuccess);
  ASSERT_TRUE(waitUntil([&] {
    std::error_code ec;
    return std::filesystem::file_size(phone.host("/sdcard/Download/up.bin"), ec) == data.size();
  }));
  auto pull = StreamManager::create();
  EXPECT_EQ(pull->pullFileUseStreamFrom("/sdcard/Download/up.bin", (local / "down.bin").string(), nullptr),
            StreamManager::kSuccess);
  std::ifstream in(local / "down.bin", std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, data);

  // The user ends the connection on the phone.
  std::atomic<bool> byUser{false};
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "DEVICE_DISCONNECT_BY_USER_NOTIFICATION", [&](const platform::Notification&) { byUser = true; });
  ASSERT_TRUE(sim::service::disconnectByUser(phone.serial()));
  EXPECT_TRUE(waitUntil([&] { return byUser.load(); }));
}

}  // namespace
