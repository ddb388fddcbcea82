#pragma once
// The file manager against the simulated phone: a session of the app's protocol client with
// its event channel, the bridge link for pushes and pulls pointed at the same in-process
// bridge server, and the controller's screens answered from a script.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devicelink/VLDevice.h"
#include "filemanager/logic/VLFileManagerLogic.h"
#include "platform/modal_depth.h"
#include "sim/service/PhoneService.h"
#include "support/AppSession.h"

namespace fmtest {

namespace fs = std::filesystem;
inline constexpr const char* kRoot = "/storage/emulated/0";

// Drains the main queue until done() holds; false only past the tests' hang bound.
bool pump(const std::function<bool()>& done);
// Drains the main queue for a while: only to show that something does NOT happen.
void pumpFor(std::chrono::milliseconds duration);
// Drains the main queue until done() holds or the bound passed: for the benchmarks, whose runs
// of large transfers are timed and may take longer than any test's wait.
bool pumpWithin(const std::function<bool()>& done, std::chrono::milliseconds bound);

// Answers every alert from a script; holdOpen keeps the next alert up until closeAlert().
class ScriptedDialogs : public VLFileDialogPresenter {
 public:
  VLAlertAnswer runAlert(const VLAlertRequest& request) override;
  void closeAlert() override { closed_ = true; }
  void push(VLAlertButton b, bool all = false);
  std::vector<VLAlertRequest> asked() const;
  std::atomic<bool> holdOpen{false};
  std::atomic<bool> showing{false};

 private:
  mutable std::mutex m_;
  std::deque<VLAlertAnswer> answers_;
  std::vector<VLAlertRequest> asked_;
  std::atomic<bool> closed_{false};
};

class RecordingSheet : public VLFileProgressSheet {
 public:
  void show(const VLProgressSheetInfo& info) override;
  void updateProgress(float progress, int64_t total) override;
  void dismiss() override;
  VLProgressSheetInfo info;
  std::atomic<int> updates{0};
  std::atomic<bool> shown{false}, dismissed{false};
};

class RecordingView : public VLFileLogicDelegate {
 public:
  void reloadData() override { ++reloads; }
  void taskDidFinished(int cmd, const platform::UserInfo& userInfo) override;
  void updateSearchProgressUI(size_t location, size_t length) override;
  void fileHasNoProgram(const std::string& localPath) override;
  int finishedCount(int cmd) const;
  std::vector<std::string> unopened() const;
  std::vector<std::pair<size_t, size_t>> ranges() const;
  std::atomic<int> reloads{0};

 private:
  mutable std::mutex m_;
  std::vector<std::pair<int, platform::UserInfo>> finished_;
  std::vector<std::pair<size_t, size_t>> ranges_;
  std::vector<std::string> unopened_;
};

class RecordingOpener : public VLFileOpener {
 public:
  void openFile(const std::string& path, std::function<void(bool)> done) override;
  std::vector<std::string> opened() const;
  // Whether a program takes the files (false: the computer has none for them).
  std::atomic<bool> opens{true};

 private:
  mutable std::mutex m_;
  std::vector<std::string> opened_;
};

// A task's owner for task-level tests: records every report, answers questions from a
// script on the task's own thread.
class TaskOwner : public VLFileTaskDelegate {
 public:
  using Answer = std::function<void(VLBaseOperation&)>;
  void taskDidFinised(const std::shared_ptr<VLBaseOperation>&, const VLFileTaskResult& r) override;
  void taskWillExcuting(const std::shared_ptr<VLBaseOperation>&, const platform::Value& object) override;
  void taskProgress(const std::shared_ptr<VLBaseOperation>& task, float p, int64_t total,
                    const platform::UserInfo& info) override;
  bool answersConfirm() const override { return true; }
  void taskConfirm(const std::shared_ptr<platform::Semaphore>& sem, const std::shared_ptr<VLBaseOperation>& task,
                   const VLFileQuestion& q) override;
  void answer(Answer a);
  std::vector<VLFileQuestion> questions() const;
  std::vector<VLFileTaskResult> results() const;
  int finishes() const;
  std::vector<platform::UserInfo> progress() const;
  std::atomic<int> starts{0};
  std::function<void(VLBaseOperation&)> onProgress;  // e.g. cancel mid-transfer
  std::function<void(VLBaseOperation&, const VLFileQuestion&)> onQuestion;  // instead of answering

 private:
  mutable std::mutex m_;
  std::deque<Answer> answers_;
  std::vector<VLFileQuestion> questions_;
  std::vector<VLFileTaskResult> results_;
  std::vector<platform::UserInfo> progress_;
};

class FileManagerE2e : public svctest::AppSession {
 public:
  void SetUp() override;
  void TearDown() override;

  // Phone path of a folder of this test.
  std::string phoneDir(const std::string& name) const { return std::string(kRoot) + "/" + name; }
  fs::path host(const std::string& phonePath) { return phone.host(phonePath); }
  fs::path local(const std::string& rel);  // a computer path inside the test's scratch folder
  void writeLocal(const std::string& rel, const std::string& data);
  static std::string readAll(const fs::path& p);
  void setServiceFaults(const std::function<void(sim::service::ServiceFaults&)>& f);
  void setSyncFaults(const std::function<void(sim::Faults&)>& f);
  // Runs a task on the file queue and waits until it has finished.
  void runTask(const std::shared_ptr<VLFileBaseTask>& task, const std::shared_ptr<VLFileTaskDelegate>& owner);
  std::shared_ptr<VLFile> phoneFile(const std::string& phonePath, bool dir = false, int64_t size = -1);
  void pullOut();

  std::shared_ptr<VLDevice> linkDevice;
  std::shared_ptr<ScriptedDialogs> dialogs;
  std::shared_ptr<RecordingView> view;
  std::shared_ptr<RecordingOpener> opener;
  std::vector<std::shared_ptr<RecordingSheet>> sheets;
  std::mutex sheetsMutex;
  std::shared_ptr<VLFileManagerLogic> logic;
  platform::OperationQueue queue{1};
};

}  // namespace fmtest
