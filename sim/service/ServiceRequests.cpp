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
#include "sim/service/ServiceAnswers.h"
#include "sim/SampleMedia.h"
#include "sim/VdbAuth.h"
#include "sim/service/MediaStore.h"
#include "sim/service/BackupService.h"
#include "sim/service/ServiceInternal.h"

namespace sim::service {

namespace fs = std::filesystem;

namespace {

// Joins a folder's phone path and a child name.
std::string childPath(const std::string& folder, const std::string& name) {
  // Trailing slashes go first but a lone "/" stays, hence the branch for the root: "/" and "a"
  // give "/a", "/x//" and "a" give "/x/a".
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? "/" + name : base + "/" + name;
}

// Works on the text alone and never asks the disk: "/a/b/" gives "/a", while "/a", "/" and a name
// without any slash all give "/".
std::string parentPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// The last part of the path, with trailing slashes ignored: "/a/b/" gives "b". For "/" and for an
// empty path the result is empty, so callers must test it before looking at its first character.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void fillFileInfo(message::FileInfo& info, const fs::path& host, const std::string& phonePath) {
  std::error_code ec;
  // The type is that of the entry itself, so a link to a folder is not reported as a directory.
  // The write test, time and size below follow the link instead.
  const auto st = fs::symlink_status(host, ec);
  const std::string name = baseName(phonePath);
  info.set_file_name(name);
  info.set_path(phonePath);
  const bool dir = fs::is_directory(st);
  info.set_directory(dir);
  info.set_hidden(!name.empty() && name[0] == '.');
  info.set_write(::access(host.c_str(), W_OK) == 0);
  const auto t = fs::last_write_time(host, ec);
  // On failure last_write_time returns the smallest possible time, so the error code decides and 0
  // is reported.
  info.set_last_modifiled(ec ? 0 : toMillis(t));
  uintmax_t size = 0;
  if (!dir) {
    size = fs::file_size(host, ec);
    // A failed file_size returns the largest unsigned value, which would turn into -1 in the
    // signed field.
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
  // The fallback covers only a missing state or a missing key. A property that is present but
  // empty is returned as the empty string.
  if (!state) return fallback;
  auto it = state->properties.find(key);
  return it == state->properties.end() ? fallback : it->second;
}

int64_t propNumber(const std::optional<PhoneState>& state, const std::string& key, int64_t fallback) {
  const std::string v = prop(state, key);
  // Here, unlike in prop, an empty value counts as unset too.
  if (v.empty()) return fallback;
  try {
    // stoll reads the leading number and ignores what follows, so "12GB" gives 12. Text without a
    // number and values beyond 64 bits throw, and the caller gets its fallback.
    return std::stoll(v);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Splits at commas, drops empty items and removes white space everywhere, even inside an item: "a,
// b,,c d" gives "a", "b" and "cd".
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
  // -1 marks a figure that is not configured. The two are independent, so a configured use is kept
  // even when the total has to come from the host.
  int64_t total = propNumber(state, "sim.storage.bytes_total", -1);
  int64_t used = propNumber(state, "sim.storage.bytes_used", -1);
  if (total <= 0) {
    struct statvfs vfs {};
    if (::statvfs(phone.internalRoot.c_str(), &vfs) == 0) {
      // Block counts are in units of f_frsize. The use is derived from f_bavail, the blocks open
      // to ordinary users, so blocks reserved for root count as used.
      total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
      if (used < 0) used = total - static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    }
  }
  // Reached when no total is configured and the host gave none either: 64 GiB, or 68719476736
  // bytes. A configured total without a configured use leaves the use at 0.
  if (total <= 0) total = 64ll << 30;
  if (used < 0) used = 0;
  applyStorageQuota(phone, total, used);
  info.set_bytes_total(total);
  // The use is capped at the total after the quota step, so callers that subtract one from the
  // other never get a negative free space.
  info.set_bytes_used(std::min(used, total));
  return info;
}

// ---------------------------------------------------------------- file operations

std::string sha256HexOfFile(const fs::path& host) {
  // A file that cannot be opened gives an empty string, whereas an empty file still gets the
  // digest of zero bytes.
  std::ifstream in(host, std::ios::binary);
  if (!in) return {};
  // The whole file is held in memory while it is hashed. The extra parentheses around the first
  // iterator keep the line from being parsed as a function declaration.
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto d = sha256(all.data(), all.size());
  return toHexUpper(d);
}

}  // namespace

// Uses the same figures as the memory, folder and file system answers, so a check made with this
// agrees with what the computer is told.
int64_t internalFreeBytes(const PhoneContext& phone) {
  const auto storage = internalStorage(phone, phone.loadState());
  return storage.bytes_total() - storage.bytes_used();
}

// Turns a host path back into a phone path: "a/b" below the internal root becomes kInternal plus
// "/a/b", and the root itself, whose relative path is ".", becomes plain kInternal.
std::string internalPhonePath(const PhoneContext& phone, const fs::path& host) {
  std::error_code ec;
  const fs::path rel = fs::relative(host, phone.internalRoot, ec);
  if (ec || rel.empty()) return {};
  const std::string text = rel.generic_string();
  // A relative path that starts with ".." leads out of the internal root, so it has no phone path
  // and the result is empty.
  if (text.rfind("..", 0) == 0) return {};
  return text == "." ? std::string(kInternal) : std::string(kInternal) + "/" + text;
}

// Reports a change only when the direct parent of the path is being watched; a watch on "/a" hears
// nothing about "/a/b/c". Without such a watch it returns false and sends nothing.
bool notifyDirChange(const PhoneContext& phone, Session& session, const std::string& phonePath, int changeType) {
  const std::string parent = parentPath(phonePath);
  bool watched = false;
  {
    // The lock covers the walk over the watched paths and ends with this block, before the report
    // is built and sent.
    std::lock_guard lock(session.mutex);
    auto host = phone.resolve(parent);
    for (const auto& w : session.watchedPaths) {
      auto wh = phone.resolve(w);
      // Resolved host paths are compared, so two phone spellings of one folder match. A path that
      // does not resolve matches nothing.
      if (host && wh && fs::path(*host).lexically_normal() == fs::path(*wh).lexically_normal()) watched = true;
    }
  }
  if (!watched) return false;
  message::FileDirChangeReport report;
  report.set_change_type(static_cast<message::FileChangeType>(changeType));
  auto host = phone.resolve(phonePath);
  auto* info = report.add_file_infos();
  // Change type 1 reads the full record from the disk, so the file must already be in place. For
  // other types, and for a path that does not resolve, name and path suffice, and they need no
  // file.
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
  return reportMediaAdded(phone, session, phonePath);
}

// The file, media and backup handlers are asked in that order, and the first to take the request
// ends the search; the switch sees only what they all leave. An answer's number is the request's
// plus one, except that 205 is answered by 201 and an unserved request by 240.
Answer answerRequest(RequestEnv& env, int32_t msgID, const std::vector<uint8_t>& payload) {
  if (auto fileAnswer = answerFileRequest(env, msgID, payload)) return std::move(*fileAnswer);
  const PhoneContext& phone = env.phone;
  auto session = env.session;
  auto record = env.record;
  if (auto media = answerMediaRequest(env, msgID, payload)) return std::move(*media);
  // The answer object lives only within this condition; it is returned when the backup handler
  // reports that it took the request.
  if (Answer a; answerBackupRequest(env, msgID, std::string(payload.begin(), payload.end()), a)) return a;
  switch (msgID) {
    case 2: {  // public-key authorization (no caller)
      message::PublicKeyAuthResponse r;
      r.set_result(1);
      return reply(3, r);
    }
    case 13: {  // connect (no caller)
      message::ConnectResponse r;
      // The result is 1 unless the property holds another number, which lets a refused connection
      // be simulated.
      r.set_result(static_cast<int32_t>(propNumber(phone.loadState(), "sim.connect.result", 1)));
      return reply(14, r);
    }
    case 19: {
      message::CheckPermissionResponse r;
      // Without the property the list is empty, which tells the computer that no permission is
      // lacking.
      for (const auto& p : splitList(prop(phone.loadState(), "sim.permissions.ungranted")))
        r.add_ungranted_detail_permission(p);
      return reply(20, r);
    }
    case 36: {
      message::GetApkIconRequest req;
      parse(req, payload);
      message::GetApkIconResponse r;
      auto state = phone.loadState();
      // A package that is not installed still gets an answer, with the icon field left unset.
      if (state && state->packages.count(req.package_name())) {
        const auto d = sha256(req.package_name().data(), req.package_name().size());
        // The first three digest bytes form a number that is the same each time for one package
        // name: 0x12, 0x34, 0x56 give 0x563412.
        const auto png = samplePicturePng(48, 48, static_cast<uint32_t>(d[0] | d[1] << 8 | d[2] << 16));
        r.set_icon(std::string(png.begin(), png.end()));
      }
      return reply(37, r);
    }
    case 57: {
      message::SystemPropertyRequest req;
      parse(req, payload);
      message::SystemPropertyResponse r;
      auto state = phone.loadState();
      // A request without keys is answered by the single value "true" and no key.
      if (req.keys_size() == 0) {
        r.add_values("true");
      }
      for (const auto& k : req.keys()) {
        // Values and keys are added in pairs, and an unknown property adds an empty value, so both
        // lists keep the order and length of the request.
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
        // The use is forced into 0 to cardTotal: with a total of 100, a configured 150 becomes
        // 100. std::clamp needs an upper bound not below the lower one, which the test above
        // ensures.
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
      // Without a configured display id, one is built from the model name and a fixed version
      // suffix.
      r.set_product_display_id(prop(state, "ro.build.display.id", prop(state, "ro.product.model") + " 1.0.0.100"));
      r.set_product_nebra_version(prop(state, "ro.build.version.nebra"));
      r.set_product_build_version_nebra(prop(state, "ro.build.version.nebra.build"));
      r.set_nebra_api_level(static_cast<int32_t>(propNumber(state, "ro.build.version.nebra.api", 35)));
      r.set_product_max_ram(prop(state, "sim.hardware.ram", "8GB"));
      r.set_product_cpu_count(prop(state, "sim.hardware.cpu_count", "8"));
      r.set_product_max_cpufreq(prop(state, "sim.hardware.cpu_max_freq", "2.4GHz"));
      const std::string area = prop(state, "sim.auth_area");
      // Left out altogether when not configured, so the receiver sees a missing field and not an
      // empty one.
      if (!area.empty()) r.set_product_auth_area(area);
      r.set_device_serial_number(phone.serial);
      auto* sim = r.add_sim_info();
      sim->set_slot_id(0);
      sim->set_sub_id(1);
      sim->set_name("SIM 1");
      return reply(201, r);
    }
    case 355: {
      // The one answer to a folder request (the backup service grants its own folders before
      // this switch): a media category's folder for the media module, the download folder for
      // any other; the free space is the simulated storage's, as the memory answer gives it.
      message::PathRequest req;
      parse(req, payload);
      message::PathResponse r;
      // Optional fields are echoed only if the request had them, so the answer does not make a
      // default look like a given value.
      if (req.has_module_type()) r.set_module_type(req.module_type());
      if (req.has_media_type()) r.set_media_type(req.media_type());
      if (req.has_media_catalog()) r.set_media_catalog(req.media_catalog());
      const bool media = req.module_type() == message::MODULE_MEDIA;
      const std::string folder = media ? mediaCategoryFolder(req.media_catalog()) : std::string(kInternal) + "/Download";
      // The configured refusal applies to the media module only; other modules go straight to the
      // space and folder checks.
      const int32_t refused = media ? mediaFaults(phone.serial).refuseFolder : 0;
      const auto storage = internalStorage(phone, phone.loadState());
      // An empty folder name gives no host path, which ends in the file-not-exist error below
      // unless an earlier check fails first.
      auto host = folder.empty() ? std::nullopt : phone.resolve(folder);
      std::error_code ec;
      // The folder is created before the checks, so it exists even after a refusal. An existing
      // folder leaves ec clear.
      if (host) fs::create_directories(*host, ec);
      // The order decides which error is seen: the configured refusal, then space, then the
      // folder. With 100 bytes in total and 90 used, a need of 10 passes and 11 fails.
      if (refused != 0) {
        r.set_state(message::FAILED);
        r.mutable_error()->set_error_code(static_cast<message::ErrorCode>(refused));
      } else if (req.required_size() > storage.bytes_total() - storage.bytes_used()) {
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
    case 574: {
      message::FileSizeRequest req;
      parse(req, payload);
      message::FileSizeResponse r;
      auto host = phone.resolve(req.path());
      // A path that does not resolve is reported as size 0, not as an error.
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
        // Each requested path adds one value, empty when it is no readable regular file, so the
        // receiver can match values to paths by position.
        r.add_values(host && fs::is_regular_file(*host, ec) ? sha256HexOfFile(*host) : std::string());
      }
      return reply(579, r);
    }
    // ---- requests without an answer
    case 549:  // import (no caller)
      return noAnswer();
    default: {
      // An unknown request is logged and still answered with an error, so the sender is not left
      // without a reply.
      VLLOG_INFO(VLLogBridge, "service of %s: request %d not served", phone.serial.c_str(), msgID);
      message::MessageError err;
      err.set_error_code(message::ERROR_BAD_PARAMETERS);
      return reply(240, err);
    }
  }
}

}  // namespace sim::service
