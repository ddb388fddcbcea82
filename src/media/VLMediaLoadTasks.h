#pragma once
// List loads and thumbnail fetches of the media catalogue.

#include <cstdint>
#include <memory>
#include <optional>

#include "media/VLMedia.h"
#include "media/VLMediaTask.h"

// Loads the media list of one type (1..4) and asks the phone to report later changes of it.
// A load the phone does not answer in time, or that is cancelled, ends with no list.
class VLGetMediaDataTask : public VLMediaTask {
 public:
  int32_t mediaType = 1;
  std::optional<VLMedia::List> medias() const;

  void taskDidFinished() override;

 protected:
  void main() override;

 private:
  mutable std::mutex mutex_;
  std::optional<VLMedia::List> medias_;
};

// The same load for the backup screen's all-types load (no delegate, fixed type).
class VLFetchMediaDataTask : public VLGetMediaDataTask {
 public:
  explicit VLFetchMediaDataTask(int32_t type) { mediaType = type; }
};

// Pulls one record's thumbnail into the data cache's memory store and raises its thumbLoad
// on the main thread.
class VLGetMediaThumbnailTask : public VLMediaTask {
 public:
  VLMedia::Ptr media;
  bool checkThumbnailTask() const;
  void taskDidExecuting() override;
  void taskDidFinished() override;

 protected:
  void main() override;

 private:
  std::string path_;
};
