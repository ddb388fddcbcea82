// The app's own protocol client against the simulated phone service behind a bridge forward:
// session start with the code the phone shows, heartbeat, device information, a listing, and
// stream pull and push.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/notification_center.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/stream/StreamManager.h"
#include "sim/service/PhoneService.h"
#include "support/AppSession.h"
#include "support/ServiceTestClient.h"

using namespace svctest;

namespace {

using AppClient = AppSession;

// Drives one session through the shared request API from session start to the phone's hang-up. The
// two requests answer through callbacks that fill an optional under a common mutex, while the test
// thread waits on one condition variable with a time bound. The streams are checked through files,
// on the phone's host folder and on the computer's side. The disconnect comes last because it ends
// the session the earlier steps need.
TEST_F(AppClient, SessionDeviceInfoListingAndStreams) {
  auto& impl = ProtoBufImpl::sharedInstance();
  ASSERT_TRUE(startSession());
  EXPECT_TRUE(sim::service::sessionKeyed(phone.serial()));
  ASSERT_TRUE(openEventChannel());

  // The ll suffix keeps the shift in 64 bits, as 64 << 30 does not fit a 32-bit int. 64 GiB total
  // less 16 GiB used gives the 48.00 expected below.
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
    // The predicate is tested before sleeping, so an answer that arrived before this wait began is
    // not missed.
    ASSERT_TRUE(cv.wait_for(lock, testcommon::kHangBound, [&] { return info.has_value(); }));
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
    ASSERT_TRUE(cv.wait_for(lock, testcommon::kHangBound, [&] { return listing.has_value(); }));
  }
  EXPECT_EQ(listing->state, 0);  // 0 success
  ASSERT_TRUE(listing->list);
  EXPECT_FALSE(listing->list->empty());

  // Stream push then pull of 3 x 65536 + 5 bytes.
  const auto local = phone.root().path() / "pc";
  std::filesystem::create_directories(local);
  // 196613 bytes, five past three whole 64 KiB units, so a lost tail or padding to a full unit
  // would show in the size or the content.
  const std::string data = patternBytes(3 * 65536 + 5, 77);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // push reads the file.
  std::ofstream(local / "up.bin", std::ios::binary) << data;
  auto push = StreamManager::create();
  EXPECT_EQ(push->pushFileUseStreamFrom((local / "up.bin").string(), "/sdcard/Download/up.bin", nullptr),
            StreamManager::kSuccess);
  ASSERT_TRUE(waitUntil([&] {
    std::error_code ec;
    // With an error code, a missing file gives the largest uintmax_t instead of an exception, so
    // polling simply goes on until the size matches.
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
  // Registered before the disconnect is triggered, or the notification could pass unseen.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "DEVICE_DISCONNECT_BY_USER_NOTIFICATION", [&](const platform::Notification&) { byUser = true; });
  ASSERT_TRUE(sim::service::disconnectByUser(phone.serial()));
  EXPECT_TRUE(waitUntil([&] { return byUser.load(); }));
}

}  // namespace
