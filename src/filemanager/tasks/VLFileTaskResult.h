#pragma once
// The outcome of a file task (state 1 success, 2 failure) and the file manager's error codes.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/notification_center.h"

inline constexpr const char* kFILE_MANAGER_ERROR_DOMAIN = "kFILE_MANAGER_ERROR_DOMAIN";

// Error codes of the file tasks; the owner turns each into a message (code 1 shows none).
enum VLFileErrorCode : int64_t {
  kVLFileErrorPathMissing = 0,      // a path is missing: not given, not on the phone, no export folder
  kVLFileErrorCannotRun = 1,        // cancelled, no device, or the bridge link does not answer
  kVLFileErrorComputerSpace = 2,    // not enough free space on the computer
  kVLFileErrorPhoneSpace = 3,       // not enough free space on the phone
  kVLFileErrorNameExists = 4,       // the new name exists already
  kVLFileErrorPermission = 5,       // no permission on the phone
  kVLFileErrorSourceMissing = 6,    // the copy source no longer exists
  kVLFileErrorDestMissing = 7,      // the copy destination no longer exists
  kVLFileErrorDestInsideSource = 8, // the destination lies inside a source folder
  kVLFileErrorNameTooLong = 9,      // the new name is longer than 255 characters
  kVLFileErrorOther = 10,           // any other failure
};

class VLFileError {
 public:
  static VLFileError errorWithCode(int64_t code) { return errorWithCode(code, {}); }
  static VLFileError errorWithCode(int64_t code, platform::UserInfo userInfo) {
    VLFileError e;
    e.code_ = code;
    e.userInfo_ = std::move(userInfo);
    return e;
  }
  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const platform::UserInfo& userInfo() const { return userInfo_; }
  bool operator==(const VLFileError& o) const { return domain_ == o.domain_ && code_ == o.code_; }

 private:
  std::string domain_ = kFILE_MANAGER_ERROR_DOMAIN;
  int64_t code_ = 0;
  platform::UserInfo userInfo_;
};

class VLFileTaskResult {
 public:
  enum State : int32_t { kUnset = 0, kSuccess = 1, kFailure = 2 };

  // A failure (state 2) with the error, which may be none.
  static VLFileTaskResult resultWithError(std::optional<VLFileError> error) {
    VLFileTaskResult r;
    r.state = kFailure;
    r.fileError = std::move(error);
    return r;
  }
  static VLFileTaskResult success() {
    VLFileTaskResult r;
    r.state = kSuccess;
    return r;
  }

  int32_t state = kUnset;
  std::optional<VLFileError> fileError;
  platform::UserInfo userInfo;  // what the owner needs to route the outcome (keys per task)
  platform::Value resultData;   // the task's product
};
