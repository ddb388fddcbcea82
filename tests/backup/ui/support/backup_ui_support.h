#pragma once
// Shared set-up of the backup screens' tests: one QApplication on the offscreen platform, the
// standard folders under a temporary root, and a scripted engine that reports from its own
// thread through the engine's delegate interface, as the real engine does.

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backup/ui/VLBackupPresenters.h"

class QWidget;

// A plan's choice in a failure message: what it names of each kind.
void PrintTo(const VLModuleChoice& choice, std::ostream* os);

namespace bkui {

QString homeRoot();
bool spinUntil(const std::function<bool()>& done);
// Resets the lock-out keys, the remembered folder and the modules the phone said it can restore
// (start of a test).
void resetDefaults();
// Runs the main thread's queue up to a marker posted now: whatever was posted before it (the
// engine's reports, the notices moved to the main thread) has been handled. False when the marker
// did not come within the bound.
bool drainMainQueue();

// A bound on a modal window that should go by itself: once started, a window still up after the
// hang bound (common/wait.h) fails the test with `what` and is closed here, which ends its loop
// (the test goes on rather than hanging until CTest's limit).
class ModalBound {
 public:
  explicit ModalBound(std::string what);
  ~ModalBound();
  ModalBound(const ModalBound&) = delete;
  ModalBound& operator=(const ModalBound&) = delete;
  // Starts the bound for this window.
  void start(QWidget* window);
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class FakeEngine : public VLBackupEngineApi {
 public:
  FakeEngine();
  bool startBackup(VLBackupPlan plan, std::shared_ptr<VLBackupDelegate> d) override;
  bool startRestore(VLRestorePlan plan, std::shared_ptr<VLRestoreDelegate> d) override;
  void cancelBackup() override { ++cancels; runs = false; log("cancelBackup"); }
  void cancelRestore() override { ++cancels; runs = false; log("cancelRestore"); }
  bool transferRunning() override { return runs; }
  void skipKeyChainVerification() override { log("skipKeyChain"); }
  bool waitIdle(double) override {
    log("waitIdle");
    return true;
  }
  VLPhoneBackupModules fetchModules() override;
  std::map<uint64_t, std::vector<VLBackupMediaGroup>> fetchMedia() override;
  std::optional<bool> phoneAcceptsHap() override { return acceptsHap; }
  std::optional<std::vector<std::string>> phoneRestorableModules() override {
    while (holdAbilities) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard l(mutex);
    return restorable;
  }
  bool installBackupApp() override {
    log("installBackupApp");
    return installs;
  }
  void notifyTransferState(bool started) override;
  // Answers later on the main thread, as the phone does.
  void mediaThumbnail(const std::string& phonePath, std::function<void(std::vector<uint8_t>)> done) override {
    const auto found = thumbnails.find(phonePath);
    if (found != thumbnails.end()) VLDefaultMainPoster()([done, bytes = found->second] { done(bytes); });
  }

  // The phone's app icons, by package; every ask is noted.
  std::optional<std::vector<uint8_t>> appIcon(const std::string& package) override {
    std::lock_guard l(mutex);
    iconAsks.push_back(package);
    const auto found = icons.find(package);
    if (found == icons.end()) return std::nullopt;
    return found->second;
  }

  // Runs the reports on another thread and waits for that thread.
  void fromEngineThread(const std::function<void()>& reports);
  // An item's state, of the kind the real engine gives it: an app of the phone's module list is
  // an app, a system module with a dotted name a system setting, else as reportItemOf says.
  void item(const std::string& module, int status);
  void itemOfKind(const VLBackupReportItem& item, int status);
  VLBackupReportItem kindOf(const std::string& module);
  // The engine's speed line (speed and time-left texts, bytes left as text).
  void speed(const std::string& speed, const std::string& leftSize, const std::string& leftTime);
  // The media backup's (or restore's) report of one category (6-9): its state and its files so far.
  void mediaItem(int type, int state, int64_t succeeded, int64_t failed, bool finish = false);
  // The run's end: its items by name (of the kinds item() gives them) or with their kinds.
  void finished(std::vector<std::string> succeeded, std::vector<std::string> failed, bool cancelled = false);
  void finishedItems(const std::vector<VLBackupReportItem>& succeeded, const std::vector<VLBackupReportItem>& failed);
  void error(const std::string& domain, int64_t code, const std::string& text = "");
  void keyChain(int state);
  // A failure announced on the process-wide notification centre, as the engine and the event
  // channel post it (on their own thread). serviceState: the object is a service state report
  // with that state.
  void announce(const std::string& name, std::optional<int32_t> serviceState = std::nullopt);
  std::vector<std::string> calls();

  std::atomic<bool> refuse{false};
  std::atomic<bool> holdModules{false};  // the module list's answer waits while set
  std::atomic<bool> holdAbilities{false};  // the answer about restorable modules waits while set
  std::atomic<bool> runs{false};  // a started run has not reported its end
  // What the phone offers and answers outside a run.
  VLPhoneBackupModules modules;
  std::map<uint64_t, std::vector<VLBackupMediaFile>> media;  // offered as offer() groups them
  std::optional<bool> acceptsHap = false;
  std::optional<std::vector<std::string>> restorable;  // the modules the phone can restore
  std::map<std::string, std::vector<uint8_t>> thumbnails;  // by phone path
  std::map<std::string, std::vector<uint8_t>> icons;       // by app package (under the mutex)
  std::vector<std::string> iconAsks;                       // under the mutex
  bool installs = true;
  std::atomic<int> moduleLoads{0};
  std::vector<bool> transferNotices;  // true start, false end
  std::atomic<int> cancels{0};
  std::mutex mutex;
  std::vector<VLBackupPlan> backups;
  std::vector<VLRestorePlan> restores;
  std::shared_ptr<VLBackupDelegate> backupDelegate;
  std::shared_ptr<VLRestoreDelegate> restoreDelegate;

 private:
  void log(const std::string& call);
  std::vector<std::string> calls_;
};

// A record as the restore page lists it, with its restorable categories (category, count).
// With a password the folder is made and its description holds the password check.
VLBackRecordPtr makeRecord(const std::string& folder, const std::vector<std::pair<uint64_t, uint64_t>>& categories,
                           const std::string& password = "");

// What the backup page is offered for the phone's media files by category (6-9): the media
// library's lists as its catalogue sorts the files (camera, screenshots, wallpapers and other
// folders by path), grouped as the page's offer groups them.
std::map<uint64_t, std::vector<VLBackupMediaGroup>> offer(const std::map<uint64_t, std::vector<VLBackupMediaFile>>& media);
std::vector<VLBackupMediaGroup> offer(uint64_t category, const std::vector<VLBackupMediaFile>& files);

// The kind the real engine reports an item of this name under when nothing else tells: the
// contacts, a known system module, a media folder or the chat data by its name; a package-like
// name is an app, any other a system setting.
VLBackupReportItem reportItemOf(const std::string& module);
// A run's statistics of items named so.
VLBackupStatistics statistics(const std::vector<std::string>& succeeded, const std::vector<std::string>& failed,
                              bool cancelled = false);

// The phone modules the tests' phone offers.
VLPhoneBackupModules sampleModules();

}  // namespace bkui
