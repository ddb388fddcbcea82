/*
 * Sets up the Qt process the UI tests run in, and implements the helpers and fake phone backend
 * they use. Registering the environment before the tests run gives them a QApplication, a
 * temporary home and the main queue pump. Helpers then turn the event loop until a condition
 * holds, or queue an action for when it does. The fake backend answers from fields guarded by one
 * mutex, and where it invokes a callback it does so after releasing that mutex.
 */
#include "ui_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <gtest/gtest.h>

#include "app/platform_qt/main_queue_pump.h"
#include "platform/standard_folders.h"
#include "common/process_temp_root.h"
#include "common/qt_spin.h"

namespace {

// The process's temporary root, removed once the process has ended (see process_temp_root.h):
// HOME points here in the tests of the whole application, whose background work may still
// write into it after the last test.
QString g_home;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for its whole life, so these are static
    // rather than locals of SetUp.
    static int argc = 1;
    static char name[] = "tavik_connection_ui_test";
    static char* argv[] = {name, nullptr};
    g_home = QString::fromStdString(testcommon::makeProcessTempRoot(name));
    new QApplication(argc, argv);
    // Tests close windows while others are still to come; without this, closing the last one would
    // quit the application.
    QApplication::setQuitOnLastWindowClosed(false);
    platform::setStandardFoldersRoot(g_home.toStdString());
    platform::installQtMainQueuePump();
  }
  void TearDown() override { platform::removeQtMainQueuePump(); }
};

// googletest takes ownership of the environment and runs SetUp before the first test.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment());

}  // namespace

namespace uitest {

QString homeRoot() { return g_home; }

bool spinUntil(const std::function<bool()>& done) {
  return testcommon::spinUntil(done);
}

void spinFor(std::chrono::milliseconds duration) { testcommon::spinFor(duration); }

QObject* pendingParent() {
  static QObject* parent = nullptr;
  if (!parent) parent = new QObject(QCoreApplication::instance());
  return parent;
}

void cancelPending() {
  // findChildren returns its own list, so deleting the timers while walking it is fine.
  for (auto* t : pendingParent()->findChildren<QTimer*>()) {
    t->stop();
    delete t;
  }
}

// Checks the condition every 20 ms and runs the action at most once; it needs a running event
// loop, so it also works while a modal window spins one.
void onceWhen(std::function<bool()> when, std::function<void()> action) {
  auto* timer = new QTimer(pendingParent());
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, when, action] {
    if (!when()) return;
    // Stopped before the action, which may spin a nested event loop where the timer would fire
    // again. Deletion is deferred because this runs inside the timer's own signal.
    timer->stop();
    timer->deleteLater();
    action();
  });
  timer->start();
}

std::shared_ptr<VLDevice> makePhone(const std::string& serial, int32_t status) {
  auto d = VLDevice::create();
  d->setSerialno(serial);
  d->setDeviceStatus(status);
  d->setAdbOn(true);
  return d;
}

FakeBackend::FakeBackend() {
  shared->setAdbOn(true);
  shared->setSerialno("TVK0001");
}

int32_t FakeBackend::onEventConnect() {
  ++connectCalls;
  std::lock_guard<std::mutex> lk(mutex);
  if (connectResults.empty()) return 0;
  const int32_t r = connectResults.front();
  // The last result stays and repeats: 1, 0 queued gives 1, 0, 0, and so on.
  if (connectResults.size() > 1) connectResults.pop_front();
  return r;
}

std::shared_ptr<VLDevice> FakeBackend::currentDevice() {
  std::lock_guard<std::mutex> lk(mutex);
  return current;
}

std::shared_ptr<VLDevice> FakeBackend::getCurrentConnect() {
  std::lock_guard<std::mutex> lk(mutex);
  return current && current->deviceStatus() != DEVICE_STATUS_NONE ? current : nullptr;
}

void FakeBackend::setAddDeviceBlock(std::function<void(std::shared_ptr<VLDevice>)> block) {
  std::lock_guard<std::mutex> lk(mutex);
  addDeviceBlock = std::move(block);
}

void FakeBackend::setVerifyCodeProof(const std::string& s, const std::string& r, const std::string& n) {
  std::lock_guard<std::mutex> lk(mutex);
  salt = s;
  proof = r;
  pcName = n;
}

std::optional<std::vector<std::shared_ptr<VLDevice>>> FakeBackend::bridgeDevices() {
  std::lock_guard<std::mutex> lk(mutex);
  if (!current) return std::nullopt;
  return std::vector<std::shared_ptr<VLDevice>>{current};
}

// With no authState set nothing is answered now; the stored block lets the answer be given later.
// State 1 also makes the device the session that authDevice returns.
void FakeBackend::protobufAuth(const std::shared_ptr<VLDevice>& device, std::function<void(int)> block) {
  std::optional<int> state;
  {
    std::lock_guard<std::mutex> lk(mutex);
    authBlock = block;
    state = authState;
    if (state && *state == 1) session = device;
  }
  // Called unlocked, since the block may call back into this backend and the mutex is not
  // recursive.
  if (state) block(*state);
}

uint64_t FakeBackend::installConnectAPK(const std::shared_ptr<VLDevice>&, bool isUpdate) {
  std::lock_guard<std::mutex> lk(mutex);
  installs.push_back(isUpdate);
  // Unlike onEventConnect, each result is used once; after the last, the answer is 0.
  if (installResults.empty()) return 0;
  const uint64_t r = installResults.front();
  installResults.pop_front();
  return r;
}

void FakeBackend::grantPermissions(const std::shared_ptr<VLDevice>&, const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lk(mutex);
  granted.insert(granted.end(), names.begin(), names.end());
}

std::shared_ptr<VLDevice> FakeBackend::authDevice() {
  std::lock_guard<std::mutex> lk(mutex);
  return session;
}

void FakeBackend::checkPermission(
    std::function<void(std::optional<std::vector<std::string>>, const std::string&)> block) {
  std::optional<std::vector<std::string>> answer;
  std::string error;
  {
    std::lock_guard<std::mutex> lk(mutex);
    answer = ungranted;
    error = permissionError;
  }
  block(answer, error);
}

void FakeBackend::getDeviceInfo(std::function<void(std::optional<std::map<std::string, std::string>>)> block) {
  std::optional<std::map<std::string, std::string>> answer;
  {
    std::lock_guard<std::mutex> lk(mutex);
    answer = info;
  }
  // With no info set the block is never called, like a phone that does not answer.
  if (answer) block(answer);
}

void FakeBackend::systemProperty(const std::vector<std::string>&,
                                 std::function<void(std::optional<std::vector<std::string>>, const std::string&)> block) {
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard<std::mutex> lk(mutex);
    answer = properties;
  }
  if (answer) block(answer, "");
}

}  // namespace uitest
