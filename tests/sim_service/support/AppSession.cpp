#include "AppSession.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/app_logs.h"
#include "common/bridge_waits.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "platform/standard_folders.h"
#include "protocol/DeviceAuth.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/VerifyCode.h"
#include "sim/service/PhoneService.h"
#include "common/free_port.h"

namespace svctest {

// ---------------------------------------------------------------- NoteLog

NoteLog::NoteLog() {
  token_ = platform::NotificationCenter::defaultCenter().addObserver("", [this](const platform::Notification& n) {
    {
      std::lock_guard lock(m_);
      notes_.push_back(n);
    }
    cv_.notify_all();
  });
}

std::vector<platform::Notification> NoteLog::named(const std::string& name) const {
  std::lock_guard lock(m_);
  std::vector<platform::Notification> out;
  for (const auto& n : notes_)
    if (n.name == name) out.push_back(n);
  return out;
}

bool NoteLog::waitFor(const std::string& name, size_t n) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, testcommon::kHangBound, [&] {
    size_t c = 0;
    for (const auto& note : notes_)
      if (note.name == name) ++c;
    return c >= n;
  });
}

std::vector<std::string> NoteLog::names() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& n : notes_) out.push_back(n.name);
  return out;
}

void NoteLog::clear() {
  std::lock_guard lock(m_);
  notes_.clear();
}

// ---------------------------------------------------------------- AppSession

namespace {

uint16_t freePort() {
  return testcommon::freeLoopbackPort();
}

// Asks the bridge server for a forward of a free local port to the phone's service port.
uint16_t forwardToService(uint16_t serverPort, const std::string& serial) {
  // Another process may take the port between the probe and the bind: try again then.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const uint16_t local = freePort();
    const int fd = sim::connectLoopback(serverPort);
    if (fd < 0) return 0;
    const bool sent = sim::sendAll(
        fd, sim::hostFrame("host-serial:" + serial + ":forward:tcp:" + std::to_string(local) + ";tcp:9687"));
    char status[4] = {};
    const bool got = sent && sim::recvExact(fd, status, 4);
    ::close(fd);
    if (got && std::string(status, 4) == "OKAY") return local;
  }
  return 0;
}

}  // namespace

void AppSession::SetUp() {
  // The user's settings (written by the device information) stay in this test's folder.
  platform::setStandardFoldersRoot((phone.root().path() / "home").string());
  // Tasks probe the bridge before they start; parallel sanitizer runs answer its quick
  // waits late.
  VLBridgeSettings::shared().setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);
  // No bridge tool of this machine is ever run: without a tool folder set in code the system's
  // adb would be found on the PATH and start its server on the standard port.
  const std::filesystem::path noTools = phone.root().path() / "no-tools";
  std::filesystem::create_directories(noTools);
  VLBridgeSettings::shared().setToolFolder(noTools.string());
  ASSERT_TRUE(phone.root().installPackage(phone.serial(), sim::kServicePackage, "100"));
  ASSERT_TRUE(phone.root().setServiceRunning(phone.serial(), true));
  sim::installPhoneService();
  ASSERT_EQ(server.start(0), "");
  port = forwardToService(server.port(), phone.serial());
  ASSERT_NE(port, 0);
  device = std::make_shared<TestDevice>(phone.serial(), port);

  const std::string serial = phone.serial();
  const std::string constant = phone.keys().verifyCodeConstant;
  DeviceAuth::sharedInstance().setProofSource([this, serial, constant] {
    std::string code = sim::service::verifyCode(serial);
    if (wrongCode) code = code == "00000000" ? "11111111" : "00000000";
    const std::string salt = verifycode::makeSalt(constant);
    return VerifyCodeProofTexts{salt, verifycode::computeProof(code, salt, constant), "tester TVK-X1\n"};
  });
  auto& impl = ProtoBufImpl::sharedInstance();
  impl.setRequestTimeouts(60, 60);
  impl.setBeginHeartBeatSocket([this](int s) {
    if (s == PBConnectLost && dropChannelOnLost) {
      std::shared_ptr<AuthManager> gone;
      {
        std::lock_guard lock(eventsMutex);
        gone.swap(events);
      }
      if (gone) gone->closeConnection();
    }
    if (s == PBConnectAuthed) poolAtAuthed = ProtoBufImpl::sharedInstance().poolSize();
    std::lock_guard lock(statesMutex_);
    states_.push_back(s);
  });
}

void AppSession::TearDown() {
  if (HasFailure()) testcommon::printAppLogs();
  std::shared_ptr<AuthManager> channel;
  {
    std::lock_guard lock(eventsMutex);
    channel.swap(events);
  }
  if (channel) channel->closeConnection();
  auto& impl = ProtoBufImpl::sharedInstance();
  impl.closeConnection();
  impl.setBeginHeartBeatSocket(nullptr);
  DeviceAuth::sharedInstance().setProofSource(nullptr);
  sim::service::setFaults(phone.serial(), {});
  server.stop();
  sim::setServiceConnectionHandler(nullptr);
  platform::setStandardFoldersRoot("");
  VLBridgeSettings::shared().setTransportWaitScale(std::nullopt);
  VLBridgeSettings::shared().setToolFolder(std::nullopt);
  // These sessions reach the phone without a connection manager. One made on the way (by a
  // page or a task asking for the device) would watch this computer's USB and start the
  // system's bridge server on the standard port, which outlives the test.
  EXPECT_EQ(VLConnectManager::managerIfCreated(), nullptr) << "a connection manager was started during the session";
}

std::vector<int> AppSession::states() const {
  std::lock_guard lock(statesMutex_);
  return states_;
}

bool AppSession::startSession() {
  auto& impl = ProtoBufImpl::sharedInstance();
  const size_t before = states().size();
  impl.openFiveSocketWithDevice(device);
  return waitUntil([&] {
    const auto s = states();
    bool authed = false;
    for (size_t i = before; i < s.size(); ++i) authed = authed || s[i] == 1;
    return authed && impl.authpass();
  });
}

bool AppSession::openEventChannel(std::chrono::milliseconds heartbeat) {
  {
    std::lock_guard lock(eventsMutex);
    events = AuthManager::create();
  }
  events->setHeartBeatInterval(heartbeat);
  events->setHeartBeatStartBlock([this](bool ok) {
    if (ok) heartbeatStarted = true;
  });
  events->openConnection();
  return waitUntil([&] {
    return heartbeatStarted.load() && events->hearBeatRunning() && sim::service::eventChannelReady(phone.serial());
  });
}

void AppSession::writePhoneFile(const std::string& phonePath, const std::string& data) {
  const auto host = phone.host(phonePath);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << data;
}

std::string AppSession::readPhoneFile(const std::string& phonePath) {
  std::ifstream in(phone.host(phonePath), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace svctest
