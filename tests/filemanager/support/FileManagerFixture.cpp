/*
 * Drives the file manager end to end against a simulated phone, with scripted answers in place of
 * the user and recorders in place of the screens. SetUp wires hooks, services and a controller to
 * one in-process bridge server, and TearDown undoes that in an order that lets running tasks end
 * first. Tests wait by turning the main queue, because tasks may hand work to it. The recorders
 * are written by reporting threads and read by the test, so their lists sit behind a mutex and are
 * returned as copies.
 */
#include "FileManagerFixture.h"

#include <fstream>

#include "tests/common/wait.h"
#include "devicelink/VLBridgeSettings.h"
#include "filemanager/tasks/VLPhoneDrivenTask.h"
#include "platform/dispatch.h"
#include "sim/service/PhoneService.h"

namespace fmtest {

// The inner condition is never true, so each step turns the main queue for 10 ms and then lets
// waitUntil look at done() again.
bool pump(const std::function<bool()>& done) {
  return testcommon::waitUntil(done, [] { platform::runMainQueueUntil([] { return false; }, std::chrono::milliseconds(10)); });
}

bool pumpWithin(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  return platform::runMainQueueUntil(done, bound);
}

void pumpFor(std::chrono::milliseconds duration) {
  platform::runMainQueueUntil([] { return false; }, duration);
}

VLAlertAnswer ScriptedDialogs::runAlert(const VLAlertRequest& request) {
  {
    // The lock ends with this block: held through the pump below, it would block a test that calls
    // asked() while the alert is up.
    std::lock_guard lock(m_);
    asked_.push_back(request);
  }
  // The flag is not cleared here, so later alerts are held too until the test resets it. A held
  // alert takes nothing from the script.
  if (holdOpen) {
    // Reset before showing is raised: a test that waits for showing and then calls closeAlert()
    // cannot have its close wiped out.
    closed_ = false;
    showing = true;
    pump([this] { return closed_.load(); });
    showing = false;
    return {VLAlertButton::Close, false};
  }
  std::lock_guard lock(m_);
  // An alert with no scripted answer left is closed at once instead of hanging the test.
  if (answers_.empty()) return {VLAlertButton::Close, false};
  auto a = answers_.front();
  answers_.pop_front();
  return a;
}

void ScriptedDialogs::push(VLAlertButton b, bool all) {
  std::lock_guard lock(m_);
  answers_.push_back({b, all});
}

std::vector<VLAlertRequest> ScriptedDialogs::asked() const {
  std::lock_guard lock(m_);
  return asked_;
}

void RecordingSheet::show(const VLProgressSheetInfo& i) {
  info = i;
  shown = true;
  platform::enterModalSession();
}
void RecordingSheet::updateProgress(float, int64_t) { ++updates; }
void RecordingSheet::dismiss() {
  // The exchange lets one dismiss through, so a second one cannot leave a modal session that
  // belongs to something else. A dismiss before show changes nothing.
  if (shown && !dismissed.exchange(true)) platform::leaveModalSession();
}

void RecordingView::taskDidFinished(int cmd, const platform::UserInfo& userInfo) {
  std::lock_guard lock(m_);
  finished_.emplace_back(cmd, userInfo);
}
void RecordingView::updateSearchProgressUI(size_t location, size_t length) {
  std::lock_guard lock(m_);
  ranges_.emplace_back(location, length);
}
int RecordingView::finishedCount(int cmd) const {
  std::lock_guard lock(m_);
  return static_cast<int>(std::count_if(finished_.begin(), finished_.end(), [&](const auto& f) { return f.first == cmd; }));
}
std::vector<std::pair<size_t, size_t>> RecordingView::ranges() const {
  std::lock_guard lock(m_);
  return ranges_;
}

void RecordingOpener::openFile(const std::string& path, std::function<void(bool)> done) {
  {
    std::lock_guard lock(m_);
    opened_.push_back(path);
  }
  // Called outside the lock and before openFile returns, so the callback may itself read opened()
  // and finds this path in it.
  if (done) done(opens.load());
}

void RecordingView::fileHasNoProgram(const std::string& localPath) {
  std::lock_guard lock(m_);
  unopened_.push_back(localPath);
}

std::vector<std::string> RecordingView::unopened() const {
  std::lock_guard lock(m_);
  return unopened_;
}
std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(m_);
  return opened_;
}

void TaskOwner::taskDidFinised(const std::shared_ptr<VLBaseOperation>&, const VLFileTaskResult& r) {
  std::lock_guard lock(m_);
  results_.push_back(r);
}
void TaskOwner::taskWillExcuting(const std::shared_ptr<VLBaseOperation>&, const platform::Value&) { ++starts; }
void TaskOwner::taskProgress(const std::shared_ptr<VLBaseOperation>& task, float, int64_t, const platform::UserInfo& info) {
  {
    std::lock_guard lock(m_);
    progress_.push_back(info);
  }
  // Runs on the reporting thread without the lock, so the callback can cancel the task or read
  // progress() without deadlocking.
  if (onProgress) onProgress(*task);
}
void TaskOwner::taskConfirm(const std::shared_ptr<platform::Semaphore>& sem, const std::shared_ptr<VLBaseOperation>& task,
                            const VLFileQuestion& q) {
  Answer a;
  {
    std::lock_guard lock(m_);
    questions_.push_back(q);
    // Each question uses up one answer in the order pushed, even when onQuestion then takes over.
    if (!answers_.empty()) {
      a = answers_.front();
      answers_.pop_front();
    }
  }
  if (onQuestion) return onQuestion(*task, q);  // the test answers (or not) itself
  // The answer sets its option before the signal wakes the task: importFile(3) has called
  // setRepeatOption(3) by the time the task goes on. With no answer queued, the task is woken with
  // its options untouched.
  if (a) a(*task);
  sem->signal();
}
void TaskOwner::answer(Answer a) {
  std::lock_guard lock(m_);
  answers_.push_back(std::move(a));
}
std::vector<VLFileQuestion> TaskOwner::questions() const {
  std::lock_guard lock(m_);
  return questions_;
}
std::vector<VLFileTaskResult> TaskOwner::results() const {
  std::lock_guard lock(m_);
  return results_;
}
int TaskOwner::finishes() const {
  std::lock_guard lock(m_);
  return static_cast<int>(results_.size());
}
std::vector<platform::UserInfo> TaskOwner::progress() const {
  std::lock_guard lock(m_);
  return progress_;
}

void FileManagerE2e::SetUp() {
  AppSession::SetUp();
  // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
  // for here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startSession());
  ASSERT_TRUE(openEventChannel());
  // Pushes and pulls go through the same bridge server.
  auto shared = VLDevice::sharedInstance();
  shared->setVdbOn(false);
  shared->setAdbOn(true);
  shared->setDevicePort(server.port());
  linkDevice = std::make_shared<VLDevice>();
  linkDevice->setSerialno(phone.serial());
  linkDevice->setM_portType(PORT_ADB);
  VLBaseOperationHooks hooks;
  // The hook outlives this function; a weak pointer keeps it from holding the device alive.
  std::weak_ptr<VLDevice> weak = linkDevice;
  hooks.authDevice = [weak] { return weak.lock(); };
  hooks.isRemovedDevice = [](const platform::Value& v) {
    auto d = v.shared<VLDevice>();
    return d && d->connectingRemove();
  };
  VLBaseOperation::installHooks(hooks);
  auto& dataSource = VLFileDataSource::shareInstance();
  dataSource.initData();
  // The data source keeps the last sort for the whole run, as the app does between visits of
  // the page: every case starts from the order of a fresh start instead of the last case's.
  dataSource.sortDescriptor = 0;
  dataSource.isNameSortAscending = dataSource.isTimeSortAscending = dataSource.isTypeSortAscending =
      dataSource.isSizeSortAscending = false;
  VLFileDataSource::shareInstance().setRootPathSource([] { return std::make_pair(std::string(kRoot), std::string()); });
  dialogs = std::make_shared<ScriptedDialogs>();
  view = std::make_shared<RecordingView>();
  opener = std::make_shared<RecordingOpener>();
  VLFileLogicServices s;
  s.dialogs = dialogs;
  s.opener = opener;
  // The fixture keeps a reference to each sheet, so a test can still read it after the controller
  // has let it go.
  s.makeSheet = [this] {
    auto sheet = std::make_shared<RecordingSheet>();
    std::lock_guard lock(sheetsMutex);
    sheets.push_back(sheet);
    return sheet;
  };
  s.deviceInfoSink = [](const DeviceInfoDict&) {};
  VLFileManagerLogic::setServices(s);
  logic = VLFileManagerLogic::initWithType(0);
  logic->setDelegate(view);
  logic->setIsShowing(true);
  fs::create_directories(local(""));
}

void FileManagerE2e::TearDown() {
  // TearDown also runs when SetUp stopped early, and then there is no controller.
  if (logic) {
    logic->setIsShowing(false);
    // The list holds copies of the pointers, so a task stays alive through its cancel even if the
    // controller drops its member meanwhile.
    for (auto t : std::initializer_list<std::shared_ptr<VLBaseOperation>>{logic->curDelTask, logic->exportFileTask,
                                                                         logic->addFileTask, logic->getFileTask,
                                                                         logic->fileCopyTask, logic->fileSearchTask})
      if (t) t->cancel();
  }
  auto* ops = VLOperationManager::manager();
  for (auto* q : {&ops->fileSerialQueue(), &ops->fileSearchSerialQueue(), &ops->fileGetListSerialQueue()}) {
    q->cancelAllOperations();
    // Finishing tasks may hand their end to the main thread: keep it turning meanwhile.
    pump([q] { return q->operationCount() == 0; });
  }
  queue.cancelAllOperations();
  pump([this] { return queue.operationCount() == 0; });
  // What the ended tasks left on the main queue runs now, while the controller and the recorders
  // still exist.
  platform::drainMainQueue();
  while (platform::modalDepth() > 0) platform::leaveModalSession();
  logic.reset();
  // The sheet factory captures this fixture, so it must not stay installed after the test.
  VLFileManagerLogic::setServices({});
  VLFileDataSource::shareInstance().initData();
  VLFileDataSource::shareInstance().setRootPathSource(nullptr);
  VLBaseOperation::installHooks({});
  // The timeout is static and would carry over to the next test.
  VLPhoneDrivenTask::setInactivityTimeout(std::chrono::seconds(120));
  AppSession::TearDown();
}

// For example, "big/a.bin" becomes computer/big/a.bin under the phone's root folder. Pass relative
// paths only: an absolute one would replace the whole prefix.
fs::path FileManagerE2e::local(const std::string& rel) { return phone.root().path() / "computer" / rel; }

void FileManagerE2e::writeLocal(const std::string& rel, const std::string& data) {
  const auto p = local(rel);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string FileManagerE2e::readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just like an empty file; check
  // existence separately where it matters.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void FileManagerE2e::setServiceFaults(const std::function<void(sim::service::ServiceFaults&)>& f) {
  // Edits a copy of the current faults and stores it back, so faults set earlier stay on until a
  // test clears them.
  auto faults = sim::service::faults(phone.serial());
  f(faults);
  sim::service::setFaults(phone.serial(), faults);
}

void FileManagerE2e::setSyncFaults(const std::function<void(sim::Faults&)>& f) {
  phone.root().updatePhone(phone.serial(), [&](sim::PhoneState& p) {
    f(p.faults);
    return true;
  });
}

void FileManagerE2e::runTask(const std::shared_ptr<VLFileBaseTask>& task, const std::shared_ptr<VLFileTaskDelegate>& owner) {
  // Set before queueing, or the task could start and report with no owner.
  task->setFileDelegate(owner);
  queue.addOperation(task);
  // On a timeout this leaves only the helper; the calling test carries on, which is why callers
  // check finishes() themselves.
  ASSERT_TRUE(pump([&] { return task->isFinished(); }));
  task->waitUntilFinished();  // its end hook has reported too
}

std::shared_ptr<VLFile> FileManagerE2e::phoneFile(const std::string& phonePath, bool dir, int64_t size) {
  auto f = std::make_shared<VLFile>();
  f->setPath(phonePath);
  f->file_name = phonePath.substr(phonePath.rfind('/') + 1);
  f->directory = dir;
  std::error_code ec;
  // A negative size means the real one: a file holding "phone" gives 5. A given size is taken
  // unchecked, so a test can claim 1 << 60 bytes. For a missing file the failed lookup ends up as
  // -1.
  f->size = size >= 0 ? size : (dir ? 0 : static_cast<int64_t>(fs::file_size(host(phonePath), ec)));
  return f;
}

void FileManagerE2e::pullOut() {
  // The flag comes first because the isRemovedDevice hook reads it when the notification arrives;
  // unflagged, the device would count as still connected. It stays set until the test clears it.
  linkDevice->setConnectingRemove(true);
  platform::NotificationCenter::defaultCenter().post(kDEVICE_PULLOUT_NOTIFICATION, linkDevice);
}

}  // namespace fmtest
