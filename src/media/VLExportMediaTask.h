#pragma once
// Copies media of the phone into a folder of the computer (optionally one sub-folder per
// album folder), or into the data cache for opening and preview.
//
// Names the phone supplies are checked before use: a file or folder name that is empty, ".",
// "..", holds "/" or NUL, or a joined path that leaves the destination, is refused and counted
// as failed. A pull writes a temporary file and renames it over the target, so replacing a
// file never removes the original first and never removes a folder; a failed or cancelled
// pull leaves the original as it was. Cache copies live under a name derived from the full
// phone path and are reused only when their size matches the record's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "media/VLMedia.h"
#include "media/VLMediaTask.h"

class VLExportMediaTask : public VLMediaTask {
 public:
  VLMedia::List medias;
  std::optional<std::string> exportDir;  // folder export: ends in "/"; none for a cache copy
  bool isFolder = false;
  std::atomic<int32_t> action{0};  // 1 folder, 2 space-bar preview, 3 open, 4 cancelled, 5 arrow-key preview

  std::atomic<int32_t> failOption{0};
  std::atomic<int32_t> repeatOption{0};
  std::atomic<bool> applyAllExp{false};
  std::atomic<bool> reNameExp{false};
  std::atomic<bool> replaceExp{false};
  std::atomic<bool> applyAllFailPass{false};
  std::atomic<int64_t> i_success{0};
  std::atomic<int64_t> i_fail{0};
  std::atomic<int32_t> errorCode{0};

  void setRepeatOption(int32_t value);
  void setFailOption(int32_t value);

  // The cache file of a phone path: <cache>/media/<hash of the full path>/<file name>.
  static std::string cacheFileFor(const std::string& phonePath);
  // Free bytes of the file system that holds path (or its nearest existing parent).
  static int64_t freeBytes(const std::string& path);

  // {"success", "fail", "action", "path", "error"}
  platform::UserInfo result() const;
  void taskDidFinished() override;
  void taskDidCancelled() override;
  // Runs the copy on the calling thread (open and space-bar preview).
  void runInline() { main(); }

 protected:
  void main() override;

 private:
  enum class Outcome { GoOn, Stop };
  bool checkFileStorage();
  void exportMediaToLocal();
  Outcome exportMediaItem(const VLMedia::Ptr& media, std::string local);
  // `replacing`: what stands at `local` is to be replaced (the user agreed, or it is the
  // application's own cache copy); otherwise the pull never puts its file over anything that
  // appeared there meanwhile.
  int32_t sendCmdGetFile(const VLMedia::Ptr& media, const std::string& local, bool replacing);
  void getOriginMediaFile();
  void countResult(bool ok, bool progress);
  void adbProgress(uint64_t soFar, uint64_t total);
  void postQuestion(int action, const std::string& title);

  mutable std::mutex pathMutex_;
  std::optional<std::string> path_;  // the result's "path"
  VLMedia::Ptr currentMedia_;
  // The bridge client of this run's pulls: it keeps its sync connection open from one file to
  // the next and closes it when the run ends.
  std::unique_ptr<VLADBCmd> puller_;
  // The files this run has put in place: none of them is replaced by another of the run's own.
  std::set<std::string> exported_;
};
