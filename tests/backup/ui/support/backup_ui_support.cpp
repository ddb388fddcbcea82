/*
 * Gives the backup UI tests a fake engine and the helpers around it. The UI hands FakeEngine a
 * plan and a delegate; the engine keeps both, and the test then plays the engine's part by calling
 * the reporting methods, which call the kept delegates from another thread. Tests read back the
 * recorded plans and calls, and use the spinning helpers to let main-thread work run. The rest
 * builds input: module lists, media offers, statistics and records on disk.
 */
#include "support/backup_ui_support.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "app/platform_qt/modal_session.h"
#include "app/support/qt_test_environment.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/records/VLBackupSupportItems.h"
#include "common/wait.h"
#include "media/VLMediaManager.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "Protocpp/tavikdesk.pb.h"

// GoogleTest finds this by argument-dependent lookup when it prints a choice in a failure message,
// so it has to stay outside bkui, in the type's own namespace.
void PrintTo(const VLModuleChoice& choice, std::ostream* os) {
  auto names = [os](const char* kind, const auto& set) {
    *os << " " << kind << " {";
    const char* sep = "";
    // exchange hands out the empty separator once and ", " from then on: apps holding a and b
    // print as " apps {a, b}", an empty set as " apps {}".
    for (const auto& n : set) *os << std::exchange(sep, ", ") << n;
    *os << "}";
  };
  *os << (choice.withContacts ? "contacts," : "no contacts,");
  names("system modules", choice.systemModules);
  names("apps", choice.apps);
  names("media", choice.mediaTypes);
}

namespace bkui {

namespace {
// The backup page's space rule asks for 300 MiB beyond the choice: the tests' computer has
// plenty of room whatever the disk they run on holds (the rule itself is tested with its own
// figures).
const bool kPlentyOfRoom = [] {
  // Assigned as a side effect of initialising the constant, so no test has to call a setup
  // function. The answer is 1 TiB for whatever path is asked; the shift needs the 64-bit operand,
  // as 40 is too wide for an int.
  VLFreeSpaceReader() = [](const std::string&) { return uint64_t{1} << 40; };
  return true;
}();
}  // namespace

// The application's test environment (one QApplication, standard folders under a temporary
// root) comes with the shell's test support.
QString homeRoot() { return apptest::homeRoot(); }

bool spinUntil(const std::function<bool()>& done) {
  return apptest::spinUntil(done);
}

// Posts a marker and spins until it has run. With a poster that keeps its order, everything queued
// before the call has then run too.
bool drainMainQueue() {
  bool marked = false;
  VLDefaultMainPoster()([&marked] { marked = true; });
  return spinUntil([&] { return marked; });
}

// The window is held weakly: QPointer turns null when the widget is destroyed, so a late timeout
// can't touch a dead window.
struct ModalBound::State {
  std::string what;
  std::chrono::milliseconds bound;
  QPointer<QWidget> window;
  QTimer timer;
};

// Only wires up the timeout; nothing is timed until start(). If the bound passes, the test gets a
// failure and the modal loop is ended, so the run goes on instead of hanging.
ModalBound::ModalBound(std::string what) : state_(std::make_unique<State>()) {
  state_->what = std::move(what);
  state_->bound = testcommon::kHangBound;
  state_->timer.setSingleShot(true);
  // The lambda keeps this raw pointer. That holds because the timer lives inside the same State:
  // when State goes, so does the connection.
  State* s = state_.get();
  QObject::connect(&s->timer, &QTimer::timeout, [s] {
    // A window already gone or hidden means the loop ended by itself, which is no failure.
    if (!s->window || !s->window->isVisible()) return;
    ADD_FAILURE() << "the " << s->what << " still runs its loop " << s->bound.count() << " ms on";
    // reject() makes a dialog's exec() return as if cancelled; a plain widget can only be closed.
    if (auto* dialog = qobject_cast<QDialog*>(s->window.data())) dialog->reject();
    else s->window->close();
    platform::ModalSession::shared().stopModalForWindow(s->window);
  });
}

// Defined here because destroying the unique_ptr needs the complete State, which only this source
// file has.
ModalBound::~ModalBound() = default;

// Call it before entering the modal loop, since that loop is what delivers the timeout. A second
// call switches to the new window and starts the full bound again.
void ModalBound::start(QWidget* window) {
  state_->window = window;
  state_->timer.start(state_->bound);
}

void ModalBound::stop() { state_->timer.stop(); }

// Stored settings outlive a single test, so each key a test may leave behind has to be in this
// list.
void resetDefaults() {
  auto& d = platform::UserDefaults::standardUserDefaults();
  for (const char* k : {"ERROR_TIMES", "LOCK_TIMES", "UNUSE_TIME", "bookmarkDataKey", "defalutTavikDeskBackupPathKey", "nebra_api_level"})
    d.removeObjectForKey(k);
  // What an earlier test's phone said it can restore.
  VLBackupSupportItems::setSupportItems({});
}

bool FakeEngine::startBackup(VLBackupPlan plan, std::shared_ptr<VLBackupDelegate> d) {
  // Logged before the refusal check, so a refused start still shows up in calls(). log() locks the
  // same mutex, so it must also come before the guard below.
  log("startBackup");
  if (refuse) return false;
  std::lock_guard l(mutex);
  // Stays set until finished(), finishedItems() or error() ends the run.
  runs = true;
  backups.push_back(std::move(plan));
  backupDelegate = std::move(d);
  return true;
}

bool FakeEngine::startRestore(VLRestorePlan plan, std::shared_ptr<VLRestoreDelegate> d) {
  log("startRestore");
  // A refusal keeps neither plan nor delegate, so later reports don't reach the refused caller.
  if (refuse) return false;
  std::lock_guard l(mutex);
  runs = true;
  restores.push_back(std::move(plan));
  restoreDelegate = std::move(d);
  return true;
}

FakeEngine::FakeEngine() : modules(sampleModules()) {}

VLPhoneBackupModules FakeEngine::fetchModules() {
  // Counted before the wait, so a test can see that a load has begun while it is still being held.
  // The wait itself takes no lock, which leaves the test free to use the engine meanwhile; it must
  // clear holdModules from another thread.
  ++moduleLoads;
  while (holdModules) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard l(mutex);
  return modules;
}

std::map<uint64_t, std::vector<VLBackupMediaGroup>> FakeEngine::fetchMedia() {
  std::lock_guard l(mutex);
  return offer(media);
}

// Turns plain test files into media objects and has VLBackupMediaOffer group them. Ids run on
// across categories in map order: two files under 6 and one under 9 become "1", "2" and "3". Files
// of a category outside 6 to 9 are left out.
std::map<uint64_t, std::vector<VLBackupMediaGroup>> offer(const std::map<uint64_t, std::vector<VLBackupMediaFile>>& media) {
  VLBackupMediaLists lists;
  int id = 0;
  for (const auto& [category, files] : media) {
    for (const auto& f : files) {
      auto m = std::make_shared<VLMedia>();
      m->mId = std::to_string(++id);
      m->orignPath = f.orignPath;
      m->orignSize = f.orignSize;
      const auto dir = m->mediaDirView();
      if (category == 6) {
        // The file's directory picks the picture list, so a test chooses the group through the
        // path it gives; videos are split the same way below.
        switch (VLMediaManager::pictureCatalogForDir(dir)) {
          case 1: lists.cameraPictures.push_back(m); break;
          case 2: lists.screenShots.push_back(m); break;
          case 3: lists.wallPapers.push_back(m); break;
          default: lists.otherPictures.push_back(m); break;
        }
      } else if (category == 7) {
        lists.audio.push_back(m);
      } else if (category == 8) {
        (VLMediaManager::videoCatalogForDir(dir) == 5 ? lists.cameraVideos : lists.otherVideos).push_back(m);
      } else if (category == 9) {
        lists.documents.push_back(m);
      }
    }
  }
  return VLBackupMediaOffer(lists);
}

std::vector<VLBackupMediaGroup> offer(uint64_t category, const std::vector<VLBackupMediaFile>& files) {
  // Indexing the returned map yields an empty vector when the category has no groups.
  return offer({{category, files}})[category];
}

void FakeEngine::notifyTransferState(bool started) {
  std::lock_guard l(mutex);
  transferNotices.push_back(started);
}

// Joins before returning, so the delegate calls are over by then, though work they posted to the
// main queue still has to be drained. The caller is blocked meanwhile: a report that waited for
// the calling thread would never return.
void FakeEngine::fromEngineThread(const std::function<void()>& reports) { std::thread(reports).join(); }

VLBackupReportItem reportItemOf(const std::string& module) {
  static const std::map<std::string, VLBackupCategoryType> known = {
      {"contact", VLBackupCategoryTypeContacts},    {"sms", VLBackupCategoryTypeMessages},
      {"calllog", VLBackupCategoryTypeCallLog},     {"Memo", VLBackupCategoryTypeMemo},
      {"calendar", VLBackupCategoryTypeCalendar},   {"soundrecorder", VLBackupCategoryTypeRecordings},
      {"callRecorder", VLBackupCategoryTypeRecordings}, {"qzKeyChain", VLBackupCategoryTypeKeychain},
      {"picture", VLBackupCategoryTypePictures},    {"audio", VLBackupCategoryTypeAudio},
      {"video", VLBackupCategoryTypeVideo},         {"document", VLBackupCategoryTypeDocuments},
      {"wechat", VLBackupCategoryTypeAppsAndData}};
  // Names outside the table go by their form: "com.example.chat" has a dot and counts as an app,
  // "wificonfig" has none and counts as system settings.
  if (const auto k = known.find(module); k != known.end()) return {k->second, module};
  return {module.find('.') != std::string::npos ? VLBackupCategoryTypeAppsAndData : VLBackupCategoryTypeSystemSettings,
          module};
}

// Sorts by name alone, without an engine's module list, so a dotted system module counts as an app
// here, unlike in FakeEngine::finished().
VLBackupStatistics statistics(const std::vector<std::string>& succeeded, const std::vector<std::string>& failed,
                              bool cancelled) {
  VLBackupStatistics st;
  for (const auto& m : succeeded) st.add(reportItemOf(m), true);
  for (const auto& m : failed) st.add(reportItemOf(m), false);
  st.cancelled = cancelled;
  return st;
}

// Asks the module list first, because the name alone can mislead: an app without a dot is still an
// app, and a dotted system module is not one. Undotted system names fall through, so "sms" keeps
// its own category.
VLBackupReportItem FakeEngine::kindOf(const std::string& module) {
  {
    std::lock_guard l(mutex);
    for (const auto& m : modules.modules) {
      if (m.kind == VLPhoneModuleEntry::App && m.name == module) return {VLBackupCategoryTypeAppsAndData, module};
      if (m.kind == VLPhoneModuleEntry::System && m.name == module && module.find('.') != std::string::npos)
        return {VLBackupCategoryTypeSystemSettings, module};
    }
  }
  return reportItemOf(module);
}

void FakeEngine::item(const std::string& module, int status) { itemOfKind(kindOf(module), status); }

void FakeEngine::itemOfKind(const VLBackupReportItem& item, int status) {
  fromEngineThread([&] {
    if (backupDelegate) backupDelegate->backupItemChanged(item, status);
    if (restoreDelegate) restoreDelegate->restoreItemChanged(item, status);
  });
}

void FakeEngine::speed(const std::string& speed, const std::string& leftSize, const std::string& leftTime) {
  VLTransferSpeed s;
  s.speed = speed;
  s.leftSize = leftSize;
  s.leftTime = leftTime;
  fromEngineThread([&] {
    if (backupDelegate) backupDelegate->adbTransferSpeed(s);
    if (restoreDelegate) restoreDelegate->adbTransferSpeed(s);
  });
}

// finish goes to the backup delegate only; the restore report has no place for it.
void FakeEngine::mediaItem(int type, int state, int64_t succeeded, int64_t failed, bool finish) {
  fromEngineThread([&] {
    if (backupDelegate) backupDelegate->backupMediaFileItem({type, state}, succeeded, failed, finish, 0);
    if (restoreDelegate) restoreDelegate->restoreMediaFileItem({type, state}, succeeded, failed);
  });
}

// Takes ready-made items, for tests that need a category kindOf() would not give.
void FakeEngine::finishedItems(const std::vector<VLBackupReportItem>& succeeded,
                               const std::vector<VLBackupReportItem>& failed) {
  VLBackupStatistics st;
  for (const auto& i : succeeded) st.add(i, true);
  for (const auto& i : failed) st.add(i, false);
  fromEngineThread([&] {
    if (backupDelegate) backupDelegate->backupFinished(st);
    if (restoreDelegate) restoreDelegate->restoreFinished(st);
  });
  // Cleared after the delegates return, so they still see a running engine while they handle the
  // end.
  runs = false;
}

void FakeEngine::finished(std::vector<std::string> succeeded, std::vector<std::string> failed, bool cancelled) {
  VLBackupStatistics st;
  for (const auto& m : succeeded) st.add(kindOf(m), true);
  for (const auto& m : failed) st.add(kindOf(m), false);
  st.cancelled = cancelled;
  fromEngineThread([&] {
    if (backupDelegate) backupDelegate->backupFinished(st);
    if (restoreDelegate) restoreDelegate->restoreFinished(st);
  });
  runs = false;
}

// Ends the run just as finished() does, but delivers no statistics.
void FakeEngine::error(const std::string& domain, int64_t code, const std::string& text) {
  VLBackupError e{domain, code, text};
  fromEngineThread([&] {
    if (backupDelegate) backupDelegate->backupError(e);
    if (restoreDelegate) restoreDelegate->restoreError(e);
  });
  runs = false;
}

void FakeEngine::announce(const std::string& name, std::optional<int32_t> serviceState) {
  platform::Value object;
  // Tests for presence, not value: a state of 0 still sends a report, while no state posts an
  // empty object.
  if (serviceState) {
    auto report = std::make_shared<message::BackupServiceStateReport>();
    report->set_state(static_cast<message::BackupServiceState>(*serviceState));
    object = platform::Value(report);
  }
  fromEngineThread([&] { platform::NotificationCenter::defaultCenter().post(name, object); });
}

void FakeEngine::keyChain(int state) {
  fromEngineThread([&] {
    if (backupDelegate) backupDelegate->keyChainStateChanged(state);
  });
}

// Returns a copy, so the test can walk it while other threads go on logging.
std::vector<std::string> FakeEngine::calls() {
  std::lock_guard l(mutex);
  return calls_;
}

void FakeEngine::log(const std::string& call) {
  std::lock_guard l(mutex);
  calls_.push_back(call);
}

// Without a password nothing is written to disk and the record has no profile path. With one, the
// folder and a minimal profile are created first, since the password is applied to a real file.
VLBackRecordPtr makeRecord(const std::string& folder, const std::vector<std::pair<uint64_t, uint64_t>>& categories,
                           const std::string& password) {
  auto r = std::make_shared<VLBackRecord>();
  r->folderPath = folder;
  if (!password.empty()) {
    std::filesystem::create_directories(folder);
    r->profilePath = folder + "/backupinfo.ini";
    { std::ofstream(r->profilePath) << "[headerinfo]\r\nversion=1\r\n"; }
    // The stream above is a temporary and closes at the end of its statement, so the header is
    // written out by now.
    EXPECT_TRUE(enginerecord::applyPassword(r->profilePath, password));
    r->isencrypt = true;
  }
  for (const auto& [cat, count] : categories) {
    auto item = std::make_shared<VLBackRecordOverViewItem>();
    item->category = cat;
    item->count = count;
    r->restoreOverView.push_back(item);
  }
  return r;
}

// The list a FakeEngine starts with. It mixes modules that have their own report category, two
// dotted apps, and wificonfig and setting, which reportItemOf() puts under system settings.
VLPhoneBackupModules sampleModules() {
  using K = VLPhoneModuleEntry;
  VLPhoneBackupModules list;
  list.backupVersion = 2;
  list.modules = {
      {K::Contact, "contact", "Phone", 3, 4000, 0, true, false, "com.android.tavikco.phone"},
      {K::System, "sms", "", 120, 3000, 0, true, false},
      {K::System, "calllog", "", 10, 1000, 0, true, false},
      {K::System, "calendar", "", 5, 500, 0, true, false},
      {K::System, "qzKeyChain", "", 2, 200, 0, true, false},
      {K::App, "com.tavik.notes", "Notes app", 1, 15000, 5000, true, false},
      {K::App, "com.example.chat", "Chat", 1, 60000, 30000, true, false},
      {K::System, "wificonfig", "", 4, 100, 0, true, false},
      {K::System, "setting", "", 9, 300, 0, true, false},
  };
  return list;
}

}  // namespace bkui
