#pragma once
// A connected simulated phone for the media library: the session and event channel of the
// phone service fixture, the shared device pointed at the fixture's bridge server, the
// catalogue's delegates recording codes, questions and progress, and scripted answers.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/VLMediaManager.h"
#include "support/AppSession.h"

namespace mediatest {

// The catalogue's delegate and progress delegate. Everything it records happens on the main
// thread (the test thread, which drains the main queue).
class Recorder : public VLMediaManagerDelegate, public VLMediaManagerProgresDelegate {
 public:
  void didMediaTaskFinished(int32_t code, const platform::Value& object) override;
  void showConfirmInfo(const std::shared_ptr<platform::Semaphore>& semaphore,
                       const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) override;
  void updateProgress(float progress, int64_t total) override;

  // Answers in the order the questions come; a question without an answer left is kept
  // pending (its semaphore is in `pending`).
  std::vector<int> answers;
  std::vector<platform::UserInfo> questions;
  std::vector<std::pair<int32_t, platform::Value>> codes;
  std::vector<std::pair<float, int64_t>> progress;
  std::shared_ptr<platform::Semaphore> pending;

  int count(int32_t code) const;
  // The object of the last code of that kind.
  platform::Value last(int32_t code) const;
};

int64_t intOf(const platform::Value& dict, const std::string& key);

class MediaSession : public svctest::AppSession {
 public:
  void SetUp() override;
  void TearDown() override;

  // Drains the main queue until done() or 30 s.
  bool spin(const std::function<bool()>& done);
  bool waitCode(int32_t code, int n = 1);
  // Loads one type through the catalogue and waits for code 1.
  bool load(int32_t type);
  // A picture file on the phone with a given modification time (seconds since 1970).
  void phonePicture(const std::string& phonePath, int64_t mtime = 0, uint32_t seed = 1);
  // A local file in this test's scratch folder.
  std::string localFile(const std::string& name, const std::string& data);
  std::string scratch() const;

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<VLMediaManager> media;
};

}  // namespace mediatest
