// The requests of the phone service, answered from the phone's storage folder and state.

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "sim/SampleMedia.h"
#include "sim/VdbAuth.h"
#include "sim/service/BackupService.h"
#include "sim/service/ServiceInternal.h"

namespace sim::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInternal = "/storage/emulated/0";

template <class M>
bool parse(M& m, const std::vector<uint8_t>& payload) {
  return m.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

template <class M>
Answer reply(int32_t id, const M& m) {
  Answer a;
  a.msgID = id;
  m.SerializeToString(&a.payload);
  return a;
}

Answer ok() { return reply(239, message::MessageOK()); }

Answer noAnswer() {
  Answer a;
  a.none = true;
  return a;
}

int64_t toMillis(fs::file_time_type t) {
  const auto sys = std::chrono::time_point_cast<std::chrono::milliseconds>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  return sys.time_since_epoch().count();
}

// Joins a folder's phone path and a child name.
std::string childPath(const std::string& folder, const std::string& name) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? "/" + name : base + "/" + name;
}

std::string parentPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void fillFileInfo(message::FileInfo& info, const fs::path& host, const std::string& phonePath) {
  std::error_code ec;
  const auto st = fs::symlink_status(host, ec);
  const std::string name = baseName(phonePath);
  info.set_file_name(name);
  info.set_path(phonePath);
  const bool dir = fs::is_directory(st);
  info.set_directory(dir);
  info.set_hidden(!name.empty() && name[0] == '.');
  info.set_write(::access(host.c_str(), W_OK) == 0);
  const auto t = fs::last_write_time(host, ec);
  info.set_last_modifiled(ec ? 0 : toMillis(t));
  uintmax_t size = 0;
  if (!dir) {
    size = fs::file_size(host, ec);
    if (ec) size = 0;
  }
  info.set_size(static_cast<int64_t>(size));
}

// Children of a folder (no links that lead outside the storage).
std::vector<std::pair<fs::path, std::string>> children(const PhoneContext& phone, const fs::path& host,
                                                       const std::string& phonePath) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string child = childPath(phonePath, name);
    if (!phone.resolve(child)) continue;
    out.emplace_back(it->path(), child);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

void addDescendants(const PhoneContext& phone, const fs::path& host, const std::string& phonePath,
                    google::protobuf::RepeatedPtrField<message::FileInfo>& out, int depth) {
  if (depth > 64) return;
  for (const auto& [h, p] : children(phone, host, phonePath)) {
    fillFileInfo(*out.Add(), h, p);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(h, ec))) addDescendants(phone, h, p, out, depth + 1);
  }
}

// ---------------------------------------------------------------- phone state

std::string prop(const std::optional<PhoneState>& state, const std::string& key, const std::string& fallback = {}) {
  if (!state) return fallback;
  auto it = state->properties.find(key);
  return it == state->properties.end() ? fallback : it->second;
}

int64_t propNumber(const std::optional<PhoneState>& state, const std::string& key, int64_t fallback) {
  const std::string v = prop(state, key);
  if (v.empty()) return fallback;
  try {
    return std::stoll(v);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Storage figures: configured through properties, else those of the host folder.
message::SdcardInfo internalStorage(const PhoneContext& phone, const std::optional<PhoneState>& state) {
  message::SdcardInfo info;
  info.set_path(kInternal);
  int64_t total = propNumber(state, "sim.storage.bytes_total", -1);
  int64_t used = propNumber(state, "sim.storage.bytes_used", -1);
  if (total <= 0) {
    struct statvfs vfs {};
    if (::statvfs(phone.internalRoot.c_str(), &vfs) == 0) {
      total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
      if (used < 0) used = total - static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    }
  }
  if (total <= 0) total = 64ll << 30;
  if (used < 0) used = 0;
  info.set_bytes_total(total);
  info.set_bytes_used(std::min(used, total));
  return info;
}

// ---------------------------------------------------------------- media catalogue

struct MediaKind {
  int type;
  const char* mime;
};

std::optional<MediaKind> mediaKind(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, MediaKind> kinds = {
      {".jpg", {1, "image/jpeg"}},       {".jpeg", {1, "image/jpeg"}},     {".png", {1, "image/png"}},
      {".gif", {1, "image/gif"}},        {".webp", {1, "image/webp"}},     {".bmp", {1, "image/bmp"}},
      {".heic", {1, "image/heic"}},      {".mp4", {2, "video/mp4"}},       {".3gp", {2, "video/3gpp"}},
      {".mkv", {2, "video/x-matroska"}}, {".mov", {2, "video/quicktime"}}, {".webm", {2, "video/webm"}},
      {".mp3", {3, "audio/mpeg"}},       {".m4a", {3, "audio/mp4"}},       {".aac", {3, "audio/aac"}},
      {".wav", {3, "audio/x-wav"}},      {".flac", {3, "audio/flac"}},     {".ogg", {3, "audio/ogg"}},
      {".amr", {3, "audio/amr"}},        {".pdf", {4, "application/pdf"}}, {".txt", {4, "text/plain"}},
      {".doc", {4, "application/msword"}},
      {".docx", {4, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {".xls", {4, "application/vnd.ms-excel"}},
      {".xlsx", {4, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {".ppt", {4, "application/vnd.ms-powerpoint"}},
      {".pptx", {4, "application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
  };
  auto it = kinds.find(ext);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Stable 64-bit id of a media file: from its path inside the internal storage.
int64_t mediaId(const std::string& phonePath) {
  const auto digest = sha256(phonePath.data(), phonePath.size());
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<size_t>(i)];
  v &= 0x7FFFFFFFFFFFFFFFull;
  return v == 0 ? 1 : static_cast<int64_t>(v);
}

struct MediaItem {
  fs::path host;
  std::string phonePath;
  MediaKind kind;
  int64_t id;
};

std::vector<MediaItem> scanMedia(const PhoneContext& phone, int type) {
  std::vector<MediaItem> items;
  std::error_code ec;
  fs::recursive_directory_iterator it(phone.internalRoot, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto kind = mediaKind(it->path());
    if (!kind || (type != 0 && kind->type != type)) continue;
    const std::string phonePath = internalPhonePath(phone, it->path());
    items.push_back({it->path(), phonePath, *kind, mediaId(phonePath)});
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.phonePath < b.phonePath; });
  return items;
}

void fillMediaInfo(message::MediaInfo& info, const MediaItem& item) {
  std::error_code ec;
  info.set_id(item.id);
  info.set_path(item.phonePath);
  const auto size = fs::file_size(item.host, ec);
  info.set_size(ec ? 0 : static_cast<int64_t>(size));
  info.set_mime_type(item.kind.mime);
  info.set_title(item.host.stem().string());
  const auto t = fs::last_write_time(item.host, ec);
  const int64_t ms = ec ? 0 : toMillis(t);
  info.set_add_time(ms / 1000);
  info.set_modify_time(ms / 1000);
  info.set_taken_time(ms);
  info.set_duration(item.kind.type == 2 || item.kind.type == 3 ? 10000 : 0);
}

// The thumbnail of an image or video, made on first use under DCIM/.thumbnails.
bool fillThumbnail(const PhoneContext& phone, message::ThumbnailInfo& info, const MediaItem& item) {
  if (item.kind.type != 1 && item.kind.type != 2) return false;
  const fs::path dir = phone.internalRoot / "DCIM" / ".thumbnails";
  const fs::path file = dir / (std::to_string(item.id) + ".png");
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    fs::create_directories(dir, ec);
    const auto png = samplePicturePng(96, 96, static_cast<uint32_t>(item.id));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) return false;
  }
  info.set_id(item.id);
  info.set_thumbnail_path(internalPhonePath(phone, file));
  info.set_thumbnail_size(static_cast<int64_t>(fs::file_size(file, ec)));
  return true;
}

std::optional<MediaItem> mediaItemFor(const PhoneContext& phone, const std::string& phonePath) {
  auto host = phone.resolve(phonePath);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) return std::nullopt;
  auto kind = mediaKind(*host);
  if (!kind) return std::nullopt;
  const std::string canonical = internalPhonePath(phone, *host);
  if (canonical.empty()) return std::nullopt;
  return MediaItem{*host, canonical, *kind, mediaId(canonical)};
}

std::string mediaFolder(int catalog, int type) {
  switch (catalog) {
    case 1:
    case 5:
      return std::string(kInternal) + "/DCIM/Camera";
    case 2:
      return std::string(kInternal) + "/Pictures/Screenshots";
    case 3:
      return std::string(kInternal) + "/Pictures/Wallpapers";
    case 4:
      return std::string(kInternal) + "/Pictures";
    case 6:
      return std::string(kInternal) + "/Movies";
    default:
      break;
  }
  switch (type) {
    case 2:
      return std::string(kInternal) + "/Movies";
    case 3:
      return std::string(kInternal) + "/Music";
    case 4:
      return std::string(kInternal) + "/Documents";
    default:
      return std::string(kInternal) + "/Pictures";
  }
}

// ---------------------------------------------------------------- file operations

bool removeTree(const fs::path& host, std::vector<std::string>& failed, const std::string& phonePath) {
  std::error_code ec;
  fs::remove_all(host, ec);
  if (ec) {
    failed.push_back(phonePath);
    return false;
  }
  return true;
}

std::string sha256HexOfFile(const fs::path& host) {
  std::ifstream in(host, std::ios::binary);
  if (!in) return {};
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto d = sha256(all.data(), all.size());
  return toHexUpper(d);
}

// True when host is the storage root, the internal storage root or a folder above it.
bool holdsStorageRoot(const PhoneContext& phone, const fs::path& host) {
  std::error_code ec;
  const std::string h = fs::weakly_canonical(host, ec).lexically_normal().string();
  if (ec) return true;
  for (const auto& root : {phone.storageRoot, phone.internalRoot}) {
    const std::string r = fs::weakly_canonical(root, ec).lexically_normal().string() + "/";
    if (ec) return true;
    std::string prefix = h;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (r.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

int64_t treeSize(const fs::path& host) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(host, ec))) {
    const auto s = fs::file_size(host, ec);
    return ec ? 0 : static_cast<int64_t>(s);
  }
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}

// Copies one source (file or folder) into a destination folder, reporting progress.
int copyInto(const PhoneContext& phone, Session& session, PhoneRecord& record, int32_t taskId,
             const std::string& srcPhone, const std::string& destPhone, const std::set<std::string>& ignore) {
  auto src = phone.resolve(srcPhone);
  auto dest = phone.resolve(destPhone);
  std::error_code ec;
  if (!src || !fs::exists(*src, ec)) return 2;
  if (!dest || !fs::is_directory(*dest, ec)) return 3;
  const fs::path target = *dest / src->filename();
  auto targetPhone = phone.resolve(childPath(destPhone, src->filename().string()));
  if (!targetPhone) return 4;
  const int64_t total = treeSize(*src);
  int64_t done = 0;
  auto copyFile = [&](const fs::path& from, const fs::path& to, const std::string& phonePath) {
    if (record.cancelledCopy == taskId) return false;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    done += static_cast<int64_t>(fs::file_size(to, ec));
    message::FileCopyProgressReport p;
    p.set_task_id(taskId);
    p.set_file_name(from.filename().string());
    p.set_current_size(done);
    p.set_total_size(total);
    p.set_file_path(phonePath);
    sendSessionReport(session, 571, p);
    return true;
  };
  if (fs::is_directory(fs::symlink_status(*src, ec))) {
    if (fs::weakly_canonical(*dest, ec).string().rfind(fs::weakly_canonical(*src, ec).string(), 0) == 0) return 3;
    fs::create_directories(target, ec);
    for (fs::recursive_directory_iterator it(*src, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path rel = fs::relative(it->path(), *src, ec);
      const std::string phonePath = childPath(srcPhone, rel.generic_string());
      if (ignore.count(phonePath)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink(ec)) continue;
      if (it->is_directory(ec)) {
        fs::create_directories(target / rel, ec);
      } else if (!copyFile(it->path(), target / rel, phonePath)) {
        return record.cancelledCopy == taskId ? 1 : 4;
      }
    }
  } else if (!copyFile(*src, target, srcPhone)) {
    return record.cancelledCopy == taskId ? 1 : 4;
  }
  notifyDirChange(phone, session, childPath(destPhone, src->filename().string()), 1);
  return 0;
}

void searchTree(const PhoneContext& phone, Session& session, PhoneRecord& record, int32_t taskId,
                const std::string& rootPhone, const std::string& keyword) {
  message::FileSearchFinishReport finish;
  finish.set_task_id(taskId);
  auto root = phone.resolve(rootPhone);
  std::error_code ec;
  if (keyword.empty()) {
    finish.set_status_code(message::FILE_SEARCH_STATUS_EMPTY_KEYWORD);
  } else if (!root || !fs::exists(*root, ec)) {
    finish.set_status_code(message::FILE_SEARCH_STATUS_PATH_NOT_EXIST);
  } else if (!fs::is_directory(*root, ec)) {
    finish.set_status_code(message::FILE_SEARCH_STATUS_PATH_NOT_DIRECTORY);
  } else {
    std::string needle = keyword;
    std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
    message::FileSearchResultReport batch;
    batch.set_task_id(taskId);
    bool cancelled = false;
    for (fs::recursive_directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
      if (record.cancelledSearch == taskId) {
        cancelled = true;
        break;
      }
      std::string name = it->path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name.find(needle) == std::string::npos) continue;
      const std::string phonePath = childPath(rootPhone, fs::relative(it->path(), *root, ec).generic_string());
      fillFileInfo(*batch.add_result(), it->path(), phonePath);
      if (batch.result_size() >= 50) {
        sendSessionReport(session, 561, batch);
        batch.clear_result();
      }
    }
    if (batch.result_size() > 0) sendSessionReport(session, 561, batch);
    finish.set_status_code(cancelled ? message::FILE_SEARCH_STATUS_CANCEL : message::FILE_SEARCH_STATUS_SUCCESS);
  }
  sendSessionReport(session, 562, finish);
}

}  // namespace

std::string internalPhonePath(const PhoneContext& phone, const fs::path& host) {
  std::error_code ec;
  const fs::path rel = fs::relative(host, phone.internalRoot, ec);
  if (ec || rel.empty()) return {};
  const std::string text = rel.generic_string();
  if (text.rfind("..", 0) == 0) return {};
  return text == "." ? std::string(kInternal) : std::string(kInternal) + "/" + text;
}

bool notifyDirChange(const PhoneContext& phone, Session& session, const std::string& phonePath, int changeType) {
  const std::string parent = parentPath(phonePath);
  bool watched = false;
  {
    std::lock_guard lock(session.mutex);
    auto host = phone.resolve(parent);
    for (const auto& w : session.watchedPaths) {
      auto wh = phone.resolve(w);
      if (host && wh && fs::path(*host).lexically_normal() == fs::path(*wh).lexically_normal()) watched = true;
    }
  }
  if (!watched) return false;
  message::FileDirChangeReport report;
  report.set_change_type(static_cast<message::FileChangeType>(changeType));
  auto host = phone.resolve(phonePath);
  auto* info = report.add_file_infos();
  if (host && changeType == 1) {
    fillFileInfo(*info, *host, phonePath);
  } else {
    info->set_file_name(baseName(phonePath));
    info->set_path(phonePath);
  }
  report.set_available_parent_path(parent);
  return sendSessionReport(session, 583, report);
}

bool notifyMediaAdded(const PhoneContext& phone, Session& session, const std::string& phonePath) {
  if (!session.mediaChanges) return false;
  auto item = mediaItemFor(phone, phonePath);
  if (!item) return false;
  message::SingleMediaStateReport report;
  report.set_media_type(static_cast<message::MediaType>(item->kind.type));
  report.set_media_path(item->phonePath);
  report.set_state(1);
  fillMediaInfo(*report.mutable_media_info(), *item);
  message::ThumbnailInfo thumb;
  if (fillThumbnail(phone, thumb, *item)) *report.mutable_thumbnail_info() = thumb;
  return sendSessionReport(session, 354, report);
}

Answer answerRequest(RequestEnv& env, int32_t msgID, const std::vector<uint8_t>& payload) {
  const PhoneContext& phone = env.phone;
  auto session = env.session;
  auto record = env.record;
  if (Answer a; answerBackupRequest(env, msgID, std::string(payload.begin(), payload.end()), a)) return a;
  switch (msgID) {
    case 2: {  // public-key authorization (no caller)
      message::PublicKeyAuthResponse r;
      r.set_result(1);
      return reply(3, r);
    }
    case 13: {  // connect (no caller)
      message::ConnectResponse r;
      r.set_result(static_cast<int32_t>(propNumber(phone.loadState(), "sim.connect.result", 1)));
      return reply(14, r);
    }
    case 19: {
      message::CheckPermissionResponse r;
      for (const auto& p : splitList(prop(phone.loadState(), "sim.permissions.ungranted")))
        r.add_ungranted_detail_permission(p);
      return reply(20, r);
    }
    case 36: {
      message::GetApkIconRequest req;
      parse(req, payload);
      message::GetApkIconResponse r;
      auto state = phone.loadState();
      if (state && state->packages.count(req.package_name())) {
        const auto d = sha256(req.package_name().data(), req.package_name().size());
        const auto png = samplePicturePng(48, 48, static_cast<uint32_t>(d[0] | d[1] << 8 | d[2] << 16));
        r.set_icon(std::string(png.begin(), png.end()));
      }
      return reply(37, r);
    }
    case 46: {
      message::DeleteFileRequest req;
      parse(req, payload);
      message::DeleteFileResponse r;
      std::vector<std::string> failed;
      auto host = phone.resolve(req.path());
      std::error_code ec;
      // The storage roots and the folders above them are not the computer's to delete.
      const bool isRoot = host && holdsStorageRoot(phone, *host);
      if (!host || isRoot || !fs::exists(fs::symlink_status(*host, ec))) {
        failed.push_back(req.path());
      } else {
        removeTree(*host, failed, req.path());
      }
      r.set_state(failed.empty() ? message::SUCCESS : message::FAILED);
      for (const auto& f : failed) r.add_fail_paths(f);
      Answer a = reply(47, r);
      if (failed.empty()) {
        const std::string path = req.path();
        const bool report = req.report();
        a.after.push_back([&phone, session, path, report] {
          notifyDirChange(phone, *session, path, 2);
          if (report) sendSessionReport(*session, 555, message::DeleteFileReport());
        });
      }
      return a;
    }
    case 57: {
      message::SystemPropertyRequest req;
      parse(req, payload);
      message::SystemPropertyResponse r;
      auto state = phone.loadState();
      if (req.keys_size() == 0) {
        r.add_values("true");
      }
      for (const auto& k : req.keys()) {
        r.add_values(prop(state, k));
        r.add_keys(k);
      }
      return reply(58, r);
    }
    case 197: {
      message::MemInfoResponse r;
      auto state = phone.loadState();
      *r.mutable_internal_sdcard_info() = internalStorage(phone, state);
      // An external card only when one is configured.
      const int64_t cardTotal = propNumber(state, "sim.external.bytes_total", 0);
      if (cardTotal > 0) {
        auto* card = r.add_external_sdcard_array();
        card->set_path(prop(state, "sim.external.path", "/storage/0000-0000"));
        card->set_bytes_total(cardTotal);
        card->set_bytes_used(std::clamp<int64_t>(propNumber(state, "sim.external.bytes_used", 0), 0, cardTotal));
      }
      return reply(198, r);
    }
    case 205: {
      auto state = phone.loadState();
      message::PhoneBasicInfoResponse r;
      r.set_product_model(prop(state, "ro.product.model"));
      r.set_product_brand(prop(state, "ro.product.brand"));
      r.set_product_manufacturer(prop(state, "ro.product.manufacturer"));
      r.set_product_sdk_version(prop(state, "ro.build.version.sdk"));
      r.set_product_release_version(prop(state, "ro.build.version.release"));
      r.set_product_build_version(prop(state, "ro.build.version.release"));
      r.set_product_display_id(prop(state, "ro.build.display.id", prop(state, "ro.product.model") + " 1.0.0.100"));
      r.set_product_nebra_version(prop(state, "ro.build.version.nebra"));
      r.set_product_build_version_nebra(prop(state, "ro.build.version.nebra.build"));
      r.set_nebra_api_level(static_cast<int32_t>(propNumber(state, "ro.build.version.nebra.api", 35)));
      r.set_product_max_ram(prop(state, "sim.hardware.ram", "8GB"));
      r.set_product_cpu_count(prop(state, "sim.hardware.cpu_count", "8"));
      r.set_product_max_cpufreq(prop(state, "sim.hardware.cpu_max_freq", "2.4GHz"));
      const std::string area = prop(state, "sim.auth_area");
      if (!area.empty()) r.set_product_auth_area(area);
      r.set_device_serial_number(phone.serial);
      auto* sim = r.add_sim_info();
      sim->set_slot_id(0);
      sim->set_sub_id(1);
      sim->set_name("SIM 1");
      return reply(201, r);
    }
    case 355: {
      message::PathRequest req;
      parse(req, payload);
      message::PathResponse r;
      if (req.has_module_type()) r.set_module_type(req.module_type());
      if (req.has_media_type()) r.set_media_type(req.media_type());
      if (req.has_media_catalog()) r.set_media_catalog(req.media_catalog());
      const std::string folder = req.module_type() == message::MODULE_BACKUP
                                     ? std::string(kInternal) + "/Tavik/Backup"
                                     : mediaFolder(req.has_media_catalog() ? req.media_catalog() : 0,
                                                   req.has_media_type() ? req.media_type() : 0);
      const auto storage = internalStorage(phone, phone.loadState());
      auto host = phone.resolve(folder);
      std::error_code ec;
      if (host) fs::create_directories(*host, ec);
      if (req.required_size() > storage.bytes_total() - storage.bytes_used()) {
        r.set_state(message::FAILED);
        r.mutable_error()->set_error_code(message::ERROR_SDCARD_NOT_ENOUGH_SPACE);
      } else if (!host || ec) {
        r.set_state(message::FAILED);
        r.mutable_error()->set_error_code(message::ERROR_FILE_NOT_EXIST);
      } else {
        r.set_state(message::SUCCESS);
        r.set_path(folder);
      }
      return reply(356, r);
    }
    case 353: {
      message::MediaDataRequest req;
      parse(req, payload);
      message::MediaDataResponse r;
      const int type = req.has_media_type() ? req.media_type() : 0;
      if (type) r.set_media_type(req.media_type());
      if (req.report_change()) session->mediaChanges = true;
      for (const auto& item : scanMedia(phone, type)) {
        fillMediaInfo(*r.add_media_info(), item);
        message::ThumbnailInfo thumb;
        if (fillThumbnail(phone, thumb, item)) *r.add_thumbnail_info() = thumb;
      }
      return reply(352, r);
    }
    case 357: {
      message::MediaAddRequest req;
      parse(req, payload);
      Answer a = ok();
      if (req.report()) {
        std::vector<std::string> paths(req.media_path().begin(), req.media_path().end());
        const auto mediaType = req.media_type();
        a.after.push_back([&phone, session, paths, mediaType] {
          message::MultiMediaStateReport report;
          report.set_media_type(mediaType);
          for (const auto& p : paths) {
            auto item = mediaItemFor(phone, p);
            report.add_media_path(p);
            report.add_state(item ? 1 : 2);
            if (!item) continue;
            fillMediaInfo(*report.add_media_info(), *item);
            message::ThumbnailInfo thumb;
            if (!fillThumbnail(phone, thumb, *item)) thumb.set_id(item->id);
            *report.add_thumbnail_info() = thumb;
          }
          sendSessionReport(*session, 375, report);
        });
      }
      return a;
    }
    case 358: {
      message::MediaDeleteRequest req;
      parse(req, payload);
      message::MediaDeleteResponse r;
      if (req.has_media_type()) r.set_media_type(req.media_type());
      r.set_delete_requset_count(req.ids_size());
      std::set<int64_t> wanted(req.ids().begin(), req.ids().end());
      int deleted = 0;
      for (const auto& item : scanMedia(phone, req.has_media_type() ? req.media_type() : 0)) {
        if (!wanted.count(item.id)) continue;
        std::error_code ec;
        if (fs::remove(item.host, ec)) ++deleted;
      }
      r.set_deleted_count(deleted);
      return reply(359, r);
    }
    case 365: {
      message::PriorLostThumbnailRequest req;
      parse(req, payload);
      std::set<int64_t> wanted(req.ids().begin(), req.ids().end());
      const int type = req.has_media_type() ? req.media_type() : 0;
      Answer a = ok();
      a.after.push_back([&phone, session, wanted, type] {
        message::MultiMediaStateReport report;
        if (type) report.set_media_type(static_cast<message::MediaType>(type));
        for (const auto& item : scanMedia(phone, type)) {
          if (!wanted.count(item.id)) continue;
          message::ThumbnailInfo thumb;
          if (fillThumbnail(phone, thumb, item)) *report.add_thumbnail_info() = thumb;
        }
        if (report.thumbnail_info_size() > 0) sendSessionReport(*session, 375, report);
      });
      return a;
    }
    case 551: {
      message::FileInfoRequest req;
      parse(req, payload);
      message::FileInfoReponse r;
      auto host = phone.resolve(req.path());
      std::error_code ec;
      if (!host || !fs::exists(fs::symlink_status(*host, ec))) {
        r.set_state(message::FAILED);
        return reply(552, r);
      }
      r.set_state(message::SUCCESS);
      if (req.self() || !fs::is_directory(*host, ec)) {
        fillFileInfo(*r.add_file_infos(), *host, req.path());
      } else if (req.recursively()) {
        addDescendants(phone, *host, req.path(), *r.mutable_file_infos(), 0);
      } else {
        for (const auto& [h, p] : children(phone, *host, req.path())) {
          auto* info = r.add_file_infos();
          fillFileInfo(*info, h, p);
          if (req.sub_file_info() && info->directory()) {
            for (const auto& [sh, sp] : children(phone, h, p)) fillFileInfo(*info->add_sub_file_infos(), sh, sp);
          }
        }
      }
      if (req.register_change()) {
        std::lock_guard lock(session->mutex);
        session->watchedPaths.insert(req.path());
      }
      return reply(552, r);
    }
    case 553: {
      message::MakeDirectoryRequest req;
      parse(req, payload);
      message::MakeDirectoryResponse r;
      auto host = phone.resolve(req.path());
      std::error_code ec;
      const bool existed = host && fs::exists(*host, ec);
      if (!host || existed || !fs::create_directories(*host, ec) || ec) {
        r.set_state(message::FAILED);
        return reply(554, r);
      }
      r.set_state(message::SUCCESS);
      fillFileInfo(*r.mutable_file_info(), *host, req.path());
      Answer a = reply(554, r);
      const std::string path = req.path();
      a.after.push_back([&phone, session, path] { notifyDirChange(phone, *session, path, 1); });
      return a;
    }
    case 557: {
      message::RenameFileRequest req;
      parse(req, payload);
      message::RenameFileResponse r;
      auto from = phone.resolve(req.old_path());
      auto to = phone.resolve(req.new_path());
      std::error_code ec;
      if (!from || !to || !fs::exists(fs::symlink_status(*from, ec))) {
        r.set_state(message::FAILED);
        return reply(558, r);
      }
      if (fs::exists(fs::symlink_status(*to, ec)) && !req.force()) {
        r.set_state(message::RENAME_FILE_EXISTS);
        return reply(558, r);
      }
      fs::rename(*from, *to, ec);
      if (ec) {
        r.set_state(message::FAILED);
        return reply(558, r);
      }
      r.set_state(message::SUCCESS);
      fillFileInfo(*r.mutable_file_info(), *to, req.new_path());
      Answer a = reply(558, r);
      const std::string oldPath = req.old_path();
      const std::string newPath = req.new_path();
      a.after.push_back([&phone, session, oldPath, newPath] {
        notifyDirChange(phone, *session, oldPath, 2);
        notifyDirChange(phone, *session, newPath, 1);
      });
      return a;
    }
    case 574: {
      message::FileSizeRequest req;
      parse(req, payload);
      message::FileSizeResponse r;
      auto host = phone.resolve(req.path());
      r.set_totalsize(host ? treeSize(*host) : 0);
      return reply(575, r);
    }
    case 576: {
      message::StatFsResponse r;
      const auto storage = internalStorage(phone, phone.loadState());
      r.set_usedsize(storage.bytes_used());
      r.set_totalsize(storage.bytes_total());
      return reply(577, r);
    }
    case 578: {
      message::FileHash256ValueRequest req;
      parse(req, payload);
      message::FileHash256ValueReponse r;
      if (req.has_module_name()) r.set_module_name(req.module_name());
      for (const auto& p : req.file_paths()) {
        auto host = phone.resolve(p);
        std::error_code ec;
        r.add_values(host && fs::is_regular_file(*host, ec) ? sha256HexOfFile(*host) : std::string());
      }
      return reply(579, r);
    }
    // ---- requests without an answer
    case 549:  // import (no caller)
    case 556:  // delete cancel: deletes finish before their answer
      return noAnswer();
    case 560: {
      message::FileSearchRequest req;
      parse(req, payload);
      Answer a = noAnswer();
      const std::string path = req.path();
      const std::string keyword = req.keyword();
      const int32_t task = req.task_id();
      a.after.push_back([&phone, session, record, task, path, keyword] {
        searchTree(phone, *session, *record, task, path, keyword);
      });
      return a;
    }
    case 563: {
      message::FileSearchCancelRequest req;
      parse(req, payload);
      record->cancelledSearch = req.task_id();
      return noAnswer();
    }
    case 570: {
      message::FileCopyRequest req;
      parse(req, payload);
      Answer a = noAnswer();
      std::vector<std::string> srcs(req.src().begin(), req.src().end());
      std::set<std::string> ignore(req.ignore_paths().begin(), req.ignore_paths().end());
      const std::string dest = req.dest();
      const int32_t task = req.task_id();
      a.after.push_back([&phone, session, record, task, srcs, dest, ignore] {
        int status = 0;
        for (const auto& s : srcs) {
          status = copyInto(phone, *session, *record, task, s, dest, ignore);
          if (status != 0) break;
        }
        message::FileCopyFinishReport finish;
        finish.set_task_id(task);
        finish.set_status_code(static_cast<message::FileCopyStatusCode>(status));
        sendSessionReport(*session, 572, finish);
      });
      return a;
    }
    case 573: {
      message::FileCopyCancel req;
      parse(req, payload);
      record->cancelledCopy = req.task_id();
      return noAnswer();
    }
    case 584: {
      std::lock_guard lock(session->mutex);
      session->watchedPaths.clear();
      return noAnswer();
    }
    case 585: {
      message::AddFileChangeListener req;
      parse(req, payload);
      if (!req.path().empty()) {
        std::lock_guard lock(session->mutex);
        session->watchedPaths.insert(req.path());
      }
      return noAnswer();
    }
    default: {
      VLLOG_INFO(VLLogBridge, "service of %s: request %d not served", phone.serial.c_str(), msgID);
      message::MessageError err;
      err.set_error_code(message::ERROR_BAD_PARAMETERS);
      return reply(240, err);
    }
  }
}

}  // namespace sim::service
