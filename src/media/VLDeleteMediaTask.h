#pragma once
// Deletes media from the phone one at a time and removes each deleted record from the
// catalogue. A failure the phone reports is put to the user (action 6) unless every failure
// is passed over. A record whose request was pending when the task was cancelled is not
// counted as deleted: the phone may or may not have carried it out, so the page reloads.

#include <atomic>
#include <cstdint>

#include "media/VLMedia.h"
#include "media/VLMediaTask.h"

class VLDeleteMediaTask : public VLMediaTask {
 public:
  VLMedia::List lstDel;
  std::atomic<int32_t> option{0};
  std::atomic<bool> applyAllPass{false};
  std::atomic<int64_t> iDeletedCount{0};
  std::atomic<int64_t> iFailCount{0};
  int32_t errorCode = 0;

  // 1 go on and pass over later failures, 2 go on, 3 stop.
  void setOption(int32_t value);
  // {"success", "fail", "error", "cancelled"}
  platform::UserInfo result() const;

  void taskDidFinished() override;
  // Runs the deletes on the calling thread (the import task's replace).
  void runInline() { main(); }

 protected:
  void main() override;

 private:
  enum class Outcome { Deleted, Refused, NoAnswer };
  Outcome sendMediaDeleteRequest(const VLMedia::Ptr& media);
  bool deleteItemMedia(const VLMedia::Ptr& media);
  void postDeleteProgress();
};
