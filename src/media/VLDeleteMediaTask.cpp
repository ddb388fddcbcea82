/*
 * Walks a list of records, sending the phone one delete request at a time and blocking until that
 * request is answered or the wait ends. Each outcome feeds two atomic counters, which drive both
 * the progress calls and the final result. After a failure the worker asks the user, and the
 * answer comes back through the option setter, which the loop reads before it takes the next
 * record.
 */
#include "media/VLDeleteMediaTask.h"

#include "Utils/VLLog.h"
#include "media/VLMediaManager.h"
#include "protocol/request/ProtoBufImpl.h"

void VLDeleteMediaTask::setOption(int32_t value) {
  // Only the value 1 has a lasting effect: applyAllPass stays set, so later failures no longer
  // raise a question.
  option = value;
  if (value == 1) applyAllPass = true;
}

platform::UserInfo VLDeleteMediaTask::result() const {
  return {{"success", platform::Value(static_cast<int64_t>(iDeletedCount))},
          {"fail", platform::Value(static_cast<int64_t>(iFailCount))},
          {"error", platform::Value(static_cast<int64_t>(errorCode))},
          {"cancelled", platform::Value(isCancelled())}};
}

void VLDeleteMediaTask::main() {
  errorCode = 0;
  for (const auto& media : lstDel) {
    if (!deleteItemMedia(media)) break;
  }
}

bool VLDeleteMediaTask::deleteItemMedia(const VLMedia::Ptr& media) {
  if (isCancelled()) return false;
  const Outcome outcome = sendMediaDeleteRequest(media);
  if (isCancelled()) return false;
  postDeleteProgress();
  if (outcome != Outcome::Deleted && !applyAllPass) {
    ask({{"action", platform::Value(static_cast<int64_t>(6))},
         {"title", platform::Value(media->fileName())},
         {"plural", platform::Value(static_cast<int64_t>(lstDel.size() > 1 ? 1 : 0))}});
  }
  // The option is read after the question, so an answer of 3 ends the loop in main() before the
  // next record is touched.
  return !isCancelled() && option != 3;
}

VLDeleteMediaTask::Outcome VLDeleteMediaTask::sendMediaDeleteRequest(const VLMedia::Ptr& media) {
  // Held by shared pointer because the reply callback may still run after this function has
  // returned.
  auto answer = std::make_shared<std::atomic<int>>(0);  // 0 none, 1 deleted, 2 refused
  const int64_t id = media->idValue();
  const int32_t type = media->mediaType;
  waitForPhone([&](std::function<void()> done) {
    ProtoBufImpl::sharedInstance().MediaDeleteRequest(
        {id}, type, [answer, done](const MediaDeleteResult& r, int32_t, const ProtoError& e) {
          // A protocol error leaves the answer at 0, which counts as a failure unless the task was
          // cancelled.
          if (!e) answer->store(r.delete_requset_count == r.deleted_count ? 1 : 2);
          done();
        });
  });
  const int got = answer->load();
  if (got == 1) {
    // The store changes on the main thread, in order with the codes sent after it.
    const std::string mId = media->mId;
    platform::mainQueue()->async(
        [mId, type] { VLMediaManager::sharedManager()->removeSingleMediaRecord(mId, type); });
    ++iDeletedCount;
    return Outcome::Deleted;
  }
  if (isCancelled()) return Outcome::NoAnswer;  // not counted either way
  ++iFailCount;
  VLLOG_ERROR(VLLogMedia, "delete failed: %s", media->orignPath.c_str());
  return got == 2 ? Outcome::Refused : Outcome::NoAnswer;
}

void VLDeleteMediaTask::postDeleteProgress() {
  auto d = delegate();
  if (!d || lstDel.empty()) return;
  const int64_t n = static_cast<int64_t>(lstDel.size());
  // Failures count as done too: 3 deleted and 1 failed of 8 report 0.5 with 4 left.
  const int64_t done = iDeletedCount + iFailCount;
  d->taskProgres(static_cast<float>(done) / static_cast<float>(n), n - done);
}

void VLDeleteMediaTask::taskDidFinished() {
  VLLOG_INFO(VLLogMedia, "delete finished: %lld deleted, %lld failed", static_cast<long long>(iDeletedCount.load()),
             static_cast<long long>(iFailCount.load()));
  if (auto d = delegate()) d->taskDidFinised(sharedSelf(), platform::Value(result()));
}
