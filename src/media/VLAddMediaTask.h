#pragma once
// Copies photos or videos of the computer into one media category of the phone and has the
// phone's media store index them (batches of 5 photos, videos one by one). Unsupported files,
// duplicates and failed copies are put to the user (actions 1, 2 and 3).
//
// A duplicate that replaces the phone's copy is pushed under a hidden name beside it and takes
// its place once whole; the old record leaves the catalogue only then, so a failed or
// cancelled replace loses nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/VLMedia.h"
#include "media/VLMediaTask.h"

class VLAddMediaTask : public VLMediaTask {
 public:
  int32_t mediaCatalog = 0;
  std::vector<std::string> lstAddImage;
  std::optional<std::string> importPath;

  std::atomic<int32_t> repeatOption{0};
  std::atomic<int32_t> typeOption{0};
  std::atomic<int32_t> failOption{0};
  std::atomic<int64_t> iSuccess{0};
  std::atomic<int64_t> iFail{0};
  std::atomic<bool> applyAll{false};
  std::atomic<bool> reName{false};
  std::atomic<bool> replace{false};
  std::atomic<bool> applyAllTypePass{false};
  std::atomic<bool> applyAllFailPass{false};
  std::atomic<int32_t> errorCode{0};

  // Answer setters (the page, on the main thread, before it signals the semaphore).
  void setTypeOption(int32_t value);
  void setRepeatOption(int32_t value);
  void setFailOption(int32_t value);

  int32_t currentMediaType() const;
  static bool checkFileType(const std::string& path, int32_t catalog);
  int64_t importFileStorage() const;
  std::vector<std::string> addedlist() const;
  std::optional<std::string> currentFile() const;
  // {"success", "fail", "error"}
  platform::UserInfo result() const;

  void taskDidFinished() override;

 protected:
  void main() override;

 private:
  enum class Outcome { GoOn, Stop };
  bool checkStatus();
  std::optional<std::string> getMediaStoragePath();
  bool sendDeviceInfoRequest(int64_t requiredSize);
  Outcome addItemToPhone(const std::string& local, const std::string& folder);
  bool isRepeatMedia(const std::string& target) const;
  Outcome copyWithRetries(const std::string& local, const std::string& target, const std::string& name,
                          bool replacing);
  bool takeOriginalsPlace(const std::string& partial, const std::string& target);
  int64_t sendADBPush(const std::string& local, const std::string& target);
  void recordCopied(const std::string& target);
  void replaceRepeatRecord(const std::string& target);
  void sendAddMediaRequest();
  void countFailed();
  void sendProgressUpdateMessage();
  void adbProgress(uint64_t soFar, uint64_t total);
  void postQuestion(int action, const std::string& name);

  mutable std::mutex listMutex_;
  std::vector<std::string> addedlist_;
  std::vector<std::string> batchlist_;
  std::optional<std::string> currentFile_;
  VLMedia::List catalogSnapshot_;
  // One bridge sync connection carries every file of the import (closed when main ends).
  std::unique_ptr<VLADBCmd> pusher_;
};
