/*
 * Keeps one private folder for its owner: made on first demand, removed with its content at the
 * latest by the destructor. The member path_ carries the state: it is set only after the folder
 * exists and the run's mark names it, and each removal attempt empties it, even a failed one. The
 * static functions use no member and work on the paths they are given.
 */
#include "backup/engine/ScratchFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Utils/VLLog.h"
#include "platform/run_leftovers.h"

namespace fs = std::filesystem;

VLScratchFolder::VLScratchFolder(std::string base, std::string prefix)
    : base_(std::move(base)), prefix_(std::move(prefix)) {}

VLScratchFolder::~VLScratchFolder() {
  // Tested first, since removing without a folder logs an error.
  if (!path_.empty()) deleteTempDirectory();
}

std::optional<std::string> VLScratchFolder::creatTempDirectory() {
  std::error_code ec;
  if (!path_.empty() && fs::is_directory(fs::symlink_status(path_, ec))) return path_;
  path_.clear();
  const fs::path base = base_.empty() ? fs::temp_directory_path(ec) : fs::path(base_);
  if (!ec) fs::create_directories(base, ec);
  if (ec) {
    VLLOG_ERROR(VLLogMedia, "creat temp directory error: %s", ec.message().c_str());
    return std::nullopt;
  }
  // mkdtemp fills in the six X's within this buffer: base "/tmp" and prefix "tavik-restore-" give
  // "/tmp/tavik-restore-XXXXXX", then a name such as "/tmp/tavik-restore-a1B2c3".
  std::string tmpl = (base / (prefix_ + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    VLLOG_ERROR(VLLogMedia, "creat temp directory error: %s", std::strerror(errno));
    return std::nullopt;
  }
  // Named in the run's mark before anything goes in, or not kept at all.
  if (!platform::RunMarks::ofThisRun().noteFolder(tmpl)) {
    // Still empty, so a plain remove is enough; path_ is not set yet, so the destructor would not
    // remove it.
    fs::remove(tmpl, ec);
    VLLOG_ERROR(VLLogMedia, "creat temp directory error: %s", "the run's mark cannot name it");
    return std::nullopt;
  }
  path_ = std::move(tmpl);
  return path_;
}

void VLScratchFolder::deleteTempDirectory() {
  std::error_code ec;
  if (path_.empty() || !fs::exists(fs::symlink_status(path_, ec))) {
    VLLOG_ERROR(VLLogMedia, "remove temporary directory error: %s", "no such folder");
    // Gone already (cleared by another start, say): nothing of it is left to name.
    if (!path_.empty()) platform::RunMarks::ofThisRun().forgetFolder(path_);
    path_.clear();
    return;
  }
  fs::remove_all(path_, ec);
  // The removal's own error is tested before the second look reuses ec, so the log names its
  // cause.
  if (ec || fs::exists(fs::symlink_status(path_, ec))) {
    VLLOG_ERROR(VLLogMedia, "remove temporary directory error: %s", ec ? ec.message().c_str() : "still there");
    // Left in the run's mark: the next start removes it.
    path_.clear();
    return;
  }
  // Forgotten only once the folder is gone: a run killed during the removal still has it named.
  platform::RunMarks::ofThisRun().forgetFolder(path_);
  path_.clear();
}

std::optional<std::string> VLScratchFolder::createWechatTempDirectory(const std::string& base, const std::string& dir) {
  const fs::path sub = fs::path(base) / dir;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(sub, ec))) return sub.string();
  fs::create_directories(sub, ec);
  if (ec) {
    VLLOG_ERROR(VLLogMedia, "creat temp directory error: %s", ec.message().c_str());
    return std::nullopt;
  }
  return sub.string();
}

std::optional<std::string> VLScratchFolder::creatOutputFile(const std::optional<std::string>& folder,
                                                            const std::string& name) {
  if (!folder) return std::nullopt;
  const std::string path = (fs::path(*folder) / name).string();
  // Private, never through a link left in its place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Only the file's existence matters here, so the descriptor is not kept.
  if (fd >= 0) ::close(fd);
  return path;
}

void VLScratchFolder::deleteTempFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  // Takes a single file as well as a whole folder.
  fs::remove_all(path, ec);
  if (ec) VLLOG_ERROR(VLLogMedia, "remove temporary file error: %s", ec.message().c_str());
}
