// The record store's file utilities.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Utils/VLLog.h"
#include "backup/records/VLBackFileManager.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

namespace {

// Makes the folder that will hold `path`. A bare file name has an empty parent and counts as
// ready, since it lands in the working directory. `failureFormat` must take two strings: the
// folder, then the system's message.
bool ensureParent(const std::string& path, const char* failureFormat) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (parent.empty() || fs::exists(parent, ec)) return true;
  // `create_directories` returns false when it made nothing, which also happens if someone else
  // made the folder after the check above, so an existing directory still counts as success.
  if (fs::create_directories(parent, ec) || fs::is_directory(parent, ec)) return true;
  VLLOG_ERROR(VLLogCommon, failureFormat, parent.c_str(), ec.message().c_str());
  return false;
}

// The largest side a thumbnail may ask for; larger sizes are refused rather than allocated.
constexpr int kMaxThumbnailSide = 4096;

using ThumbnailMaker = std::optional<platform::Image> (platform::ThumbnailDecoder::*)(const std::string&, int,
                                                                                       int) const;

// Shared body of both thumbnail getters; `make` is a member pointer choosing the decoder method to
// call.
std::optional<platform::Image> thumbnailOf(ThumbnailMaker make, const std::string& path, int width, int height) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return std::nullopt;
  // Tested before the decoder runs, so a refused size costs no decoding: 4096 x 4096 passes, 4097
  // x 10 does not.
  if (width <= 0 || height <= 0 || width > kMaxThumbnailSide || height > kMaxThumbnailSide) return std::nullopt;
  auto image = (*platform::thumbnailDecoder().*make)(path, width, height);
  // The decoder's answer is checked too, so callers can rely on getting exactly the size they
  // asked for.
  if (!image || !image->isWellFormed() || image->width != width || image->height != height) return std::nullopt;
  return image;
}

}  // namespace

// An empty folder gives an empty list, while one that can't be opened gives nothing.
std::optional<std::vector<std::string>> VLBackFileManager::sortedEntries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(it->path().string());
  }
  // Directory iteration has no defined order. The sort compares characters, not numbers, so "10"
  // comes before "2".
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::optional<std::string> VLBackFileManager::firstEntryEndingWith(const std::string& folder,
                                                                   const std::string& ending) {
  const auto entries = sortedEntries(folder);
  if (!entries) return std::nullopt;
  for (const auto& path : *entries) {
    const std::string n = fs::path(path).filename().string();
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than `ending`. For "a.json" and "json" the comparison starts at 6 - 4 = 2. No dot is
    // required, and case matters.
    if (n.size() >= ending.size() && n.compare(n.size() - ending.size(), ending.size(), ending) == 0) return path;
  }
  return std::nullopt;
}

void VLBackFileManager::writeData(const std::string& data, const std::string& path) {
  if (path.empty() || data.empty()) return;
  // A failure here is only logged; without the folder the open below fails and ends the call.
  ensureParent(path, "父文件夹创建失败:%s%s\n");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    VLLOG_ERROR(VLLogCommon, "文件创建失败：%s", path.c_str());
    return;
  }
  platform::writeAll(fd, data.data(), data.size());
  ::fsync(fd);
  ::close(fd);
}

bool VLBackFileManager::writeDataToFile(const std::string& data, const std::string& path) {
  // Empty data is refused before anything is touched, so it can't be used to blank an existing
  // file.
  if (path.empty() || data.empty()) return false;
  ensureParent(path, "父文件夹创建失败:%s%s\n");
  return platform::writeFileAtomically(path, data, 0644);
}

std::optional<std::string> VLBackFileManager::dataFromFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return platform::readWholeFile(path);
}

// Stores the value as CBOR, the binary form `unsolidifyFromFilePath` reads back. Encoding finishes
// before the file is written, so an encoding error leaves an existing file as it was.
bool VLBackFileManager::solidifyObject(const nlohmann::json& object, const std::string& path) {
  if (path.empty()) return false;
  if (!ensureParent(path, "父文件夹不存在且尝试创建失败,%s%s")) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes = nlohmann::json::to_cbor(object);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return platform::writeFileAtomically(path, std::string(bytes.begin(), bytes.end()), 0644);
}

std::optional<nlohmann::json> VLBackFileManager::unsolidifyFromFilePath(const std::string& path) {
  auto bytes = dataFromFile(path);
  if (!bytes) return std::nullopt;
  // `true` demands that the value use up the whole input, so trailing bytes count as failure;
  // `false` turns parse errors into a discarded value instead of an exception.
  nlohmann::json value = nlohmann::json::from_cbor(*bytes, true, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool VLBackFileManager::folderExistsAtPath(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

void VLBackFileManager::changeDefalutBackupPath(const std::string& path, ResultBlock block) {
  if (!folderExistsAtPath(path)) {
    if (block) block(false, std::string("要更改的路径不存在"));
    return;
  }
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  // Compares with the stored setting as plain text, so another spelling of the same folder counts
  // as a change.
  if (defaults.stringForKey(kBackupPathKey) == path) {
    if (block) block(false, std::string("新旧路径一致，无需更改"));
    return;
  }
  defaults.setString(path, kBackupPathKey);
  setBaseBackupFolders(path);
  if (block) block(true, std::nullopt);
}

// Refusals reach the block on the caller's thread before this returns; the outcome of the move
// itself arrives later, on the global queue.
void VLBackFileManager::movePath(const std::string& source, const std::string& destination, ResultBlock block) {
  auto report = [&](bool ok, const std::optional<std::string>& message) {
    if (block) block(ok, message);
  };
  if (!folderExistsAtPath(source)) return report(false, std::string("源文件夹路径不存在"));
  if (!folderExistsAtPath(destination)) return report(false, std::string("目的文件夹路径不存在"));
  if (source == destination) return report(false, std::string("源文件夹路径和目的地一致，无需处理"));
  // Captures copies, because the caller's strings and the local `report` may be gone when the task
  // runs.
  platform::globalQueue()->async([source, destination, block] {
    std::error_code ec;
    // The folder keeps its name: "/a/x" moved into "/b" becomes "/b/x". A rename copies nothing,
    // so a destination on another file system ends in the error branch.
    fs::rename(source, fs::path(destination) / fs::path(source).filename(), ec);
    if (!block) return;
    if (ec) {
      block(false, ec.message());
    } else {
      block(true, std::nullopt);
    }
  });
}

std::optional<std::string> VLBackFileManager::getArchFilePathFromRestoreFolder(const std::string& folder) {
  return firstEntryEndingWith(folder, "arch");
}

std::optional<std::string> VLBackFileManager::getJSONFilePathFromRestoreFolder(const std::string& folder) {
  return firstEntryEndingWith(folder, "json");
}

std::optional<platform::Image> VLBackFileManager::getthumbnailFromImageRestorePath(const std::string& path, int width,
                                                                                  int height) {
  return thumbnailOf(&platform::ThumbnailDecoder::pictureThumbnail, path, width, height);
}

std::optional<platform::Image> VLBackFileManager::getthumbnailFromVideoRestorePath(const std::string& path, int width,
                                                                                  int height) {
  return thumbnailOf(&platform::ThumbnailDecoder::videoThumbnail, path, width, height);
}
