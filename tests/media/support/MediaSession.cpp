/*
 * Connects a media test to the simulated phone and keeps what the catalogue tells its delegates.
 * SetUp empties the phone's storage, points the shared device at the fixture's server, opens the
 * session and event channel, and only then registers the recorder. Codes, questions and progress
 * reach the recorder while the test thread drains the main queue, so a test has to wait through
 * spin, waitCode or load to see them. TearDown undoes this in a fixed order: tasks first, then
 * delegates, channel and hooks.
 */
#include "media/support/MediaSession.h"

#include <filesystem>
#include <fstream>

#include "Utils/VLBaseOperation.h"
#include "common/bridge_waits.h"
#include "Utils/VLCacheManager.h"
#include "Utils/VLOperationManager.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLDevice.h"
#include "media/VLAddMediaTask.h"
#include "media/VLDeleteMediaTask.h"
#include "media/VLExportMediaTask.h"
#include "media/VLMediaTask.h"
#include "platform/dispatch.h"
#include "protocol/event/AuthManager.h"
#include "sim/SampleMedia.h"
#include "sim/service/MediaStore.h"

namespace fs = std::filesystem;

namespace mediatest {

void Recorder::didMediaTaskFinished(int32_t code, const platform::Value& object) { codes.emplace_back(code, object); }

void Recorder::showConfirmInfo(const std::shared_ptr<platform::Semaphore>& semaphore,
                               const std::shared_ptr<VLBaseOperation>& task, const platform::Value& object) {
  // An object that is no dictionary still adds an empty entry, so the number of entries equals the
  // number of questions asked.
  const auto* q = object.get<platform::UserInfo>();
  questions.push_back(q ? *q : platform::UserInfo{});
  // Returning without a signal leaves the question open; the test can signal `pending` itself,
  // otherwise TearDown does.
  if (answers.empty()) {
    pending = semaphore;
    return;
  }
  const int answer = answers.front();
  answers.erase(answers.begin());
  // The action selects which option the answer sets: with answers {2}, action 2 on an add task
  // ends in setRepeatOption(2).
  const int64_t action = intOf(object, "action");
  if (auto add = std::dynamic_pointer_cast<VLAddMediaTask>(task)) {
    if (action == 1) add->setTypeOption(answer);
    if (action == 2) add->setRepeatOption(answer);
    if (action == 3) add->setFailOption(answer);
  } else if (auto exp = std::dynamic_pointer_cast<VLExportMediaTask>(task)) {
    if (action == 4) exp->setRepeatOption(answer);
    if (action == 5) exp->setFailOption(answer);
  } else if (auto del = std::dynamic_pointer_cast<VLDeleteMediaTask>(task)) {
    del->setOption(answer);
  }
  // Signalled only after the option is set, so whoever waits on the semaphore finds the answer in
  // place.
  semaphore->signal();
}

void Recorder::updateProgress(float p, int64_t total) { progress.emplace_back(p, total); }

int Recorder::count(int32_t code) const {
  int n = 0;
  for (const auto& c : codes) n += c.first == code;
  return n;
}

platform::Value Recorder::last(int32_t code) const {
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    if (it->first == code) return it->second;
  return {};
}

// Gives -1 for a value that is no dictionary, a missing key or a value with no integer form, so a
// stored -1 looks the same.
int64_t intOf(const platform::Value& dict, const std::string& key) {
  const auto* d = dict.get<platform::UserInfo>();
  if (!d) return -1;
  auto it = d->find(key);
  return it == d->end() ? -1 : it->second.toInt().value_or(-1);
}

void MediaSession::SetUp() {
  svctest::AppSession::SetUp();
  // Only the media each test makes.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(phone.context().internalRoot, ec)) fs::remove_all(e.path(), ec);
  sim::service::setMediaFaults(phone.serial(), {});

  auto d = VLDevice::sharedInstance();
  d->setSerialno(phone.serial());
  d->setVdbOn(false);
  d->setAdbOn(true);
  d->setM_portType(PORT_ADB);
  d->setDevicePort(server.port());
  VLBaseOperation::installHooks({[] { return VLDevice::sharedInstance(); }, nullptr});
  VLMediaTask::setPhoneWaitLimit(std::chrono::seconds(30));
  VLBridgeSettings::shared().setTransportWaitScale(testcommon::kLoadedMachineBridgeWaitScale);

  ASSERT_TRUE(startSession());
  ASSERT_TRUE(openEventChannel());
  media = VLMediaManager::manager(1);
  media->setDelegate(rec);
  media->setProgressDelegate(rec);
  // The catalogue outlives a case; both types start from empty lists here.
  media->saveAllMedia(1, {});
  media->saveAllMedia(2, {});
}

void MediaSession::TearDown() {
  auto* ops = VLOperationManager::manager();
  ops->serialQueue().cancelAllOperations();
  // An open question is released after the cancel and before the wait below, which could otherwise
  // hang on a task still waiting for its answer.
  if (rec->pending) rec->pending->signal();
  ops->serialQueue().waitUntilAllOperationsAreFinished();
  ops->thumbnailTaskQueue().waitUntilAllOperationsAreFinished();
  // Runs what the finished tasks had queued while the recorder is still the delegate.
  platform::drainMainQueue();
  media->setDelegate(nullptr);
  media->setProgressDelegate(nullptr);
  VLCacheManager::clearDataCache();
  // The phone may still be reporting (a media-added report follows every import): once the
  // event channel is closed and gone, no report of this case can come any more, and those it
  // already handed to the main queue are handled here, into this case's catalogue, which the
  // next case empties. Left queued, they would land in the next case's lists.
  std::weak_ptr<AuthManager> channel = events;
  svctest::AppSession::TearDown();
  EXPECT_TRUE(svctest::waitUntil([&] { return channel.expired(); })) << "the event channel outlived the session";
  platform::drainMainQueue();
  VLBaseOperation::installHooks({});
  VLBridgeSettings::shared().setTransportWaitScale(1.0);
}

bool MediaSession::spin(const std::function<bool()>& done) {
  return platform::runMainQueueUntil(done, std::chrono::seconds(30));
}

bool MediaSession::waitCode(int32_t code, int n) {
  // Counts from the start of the case, not from this call: a code recorded earlier already
  // satisfies n = 1.
  return spin([&] { return rec->count(code) >= n; });
}

bool MediaSession::load(int32_t type) {
  // With two loads already recorded this waits for the third, so an earlier load cannot pass for
  // this one.
  const int before = rec->count(kMediaListLoaded);
  VLMediaManager::manager(type)->getAllMediaInfoSync();
  return waitCode(kMediaListLoaded, before + 1);
}

void MediaSession::phonePicture(const std::string& phonePath, int64_t mtime, uint32_t seed) {
  const auto jpeg = sim::samplePictureJpeg(64, 48, seed);
  writePhoneFile(phonePath, std::string(jpeg.begin(), jpeg.end()));
  if (mtime > 0) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(mtime));
    // The file clock may have another epoch than the system clock, hence the conversion.
    fs::last_write_time(phone.host(phonePath), std::chrono::file_clock::from_sys(sys));
  }
}

std::string MediaSession::scratch() const { return (phone.context().simRoot / "local").string(); }

std::string MediaSession::localFile(const std::string& name, const std::string& data) {
  const fs::path p = fs::path(scratch()) / name;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  return p.string();
}

}  // namespace mediatest
