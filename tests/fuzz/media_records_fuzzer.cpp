// libFuzzer target: the phone's media list turned into media records, and the local names an
// export and the cache build from them.
//
// - Every record of the list names a phone file; a name the export accepts stays one file
//   name inside the chosen folder, and so do its renamed candidates and its partial file.
// - A record's cache file lies inside its own folder of the cache.
//
// Input: a media list answer's bytes (MediaDataResponse).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Utils/VLCacheManager.h"
#include "media/VLExportMediaTask.h"
#include "media/VLMedia.h"
#include "protocol/request/ProtoBufImpl.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

// path lies directly in folder, as one component that is not "." or "..".
bool directlyIn(const std::string& path, const std::string& folder) {
  if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
    return false;
  const std::string name = path.substr(folder.size() + 1);
  return medianames::isSafeName(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cache lives in a home of the run's own.
  static const bool home = [] {
    const fs::path h = fuzzScratchFolder("media");
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
    return true;
  }();
  (void)home;
  std::vector<ProtoMediaInfo> records;
  int32_t type = 0;
  if (!ProtoBufImpl::mediaRecordsFromBytes(data, size, records, type)) return 0;
  const size_t count = records.size();
  const VLMedia::List medias = VLMedia::fromProtoList(std::move(records));
  if (medias.size() != count) std::abort();
  const std::string dir = "/home/u/Pictures";
  const std::string cache = VLCacheManager::cachePath() + "media";
  for (const auto& m : medias) {
    const std::string name = m->fileName();
    if (medianames::isSafeName(name)) {
      const std::string local = dir + "/" + name;
      if (!directlyIn(local, dir) || fs::path(local).lexically_normal().parent_path() != dir) std::abort();
      std::string next = local;
      for (int i = 0; i < 3; ++i) {
        const std::string renamed = medianames::renameFileName(next);
        if (renamed == next || !directlyIn(renamed, dir)) std::abort();
        next = renamed;
      }
      const std::string partial = medianames::partialPath(local);
      if (!directlyIn(partial, dir) || partial == local) std::abort();
    }
    const std::string album = medianames::lastComponent(medianames::deletingLastComponent(m->orignPath));
    if (medianames::isSafeName(album)) {
      const std::string group = dir + "/" + album;
      if (!directlyIn(group, dir) || !directlyIn(medianames::renameFolderName(group), dir)) std::abort();
    }
    // The cache: ".../media/<key>/<name>", the name one safe component.
    const std::string cached = VLExportMediaTask::cacheFileFor(m->orignPath);
    const std::string keyFolder = medianames::deletingLastComponent(cached);
    if (!directlyIn(cached, keyFolder) || !directlyIn(keyFolder, cache)) std::abort();
    (void)m->folderName();
  }
  return 0;
}
