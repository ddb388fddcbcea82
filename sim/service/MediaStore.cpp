// The simulated phone's media store and its requests.

#include "sim/service/MediaStore.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

#include "Protocpp/tavikdesk.pb.h"
#include "sim/service/MediaStoreThumbnails.h"
#include "sim/service/ServiceAnswers.h"

namespace sim::service {

namespace fs = std::filesystem;

namespace {

// The type is the number sent as message::MediaType: 1 for images, 2 for video, 3 for audio, 4 for
// documents. No kind uses 0, which scan() takes to mean every type. The mime pointer refers to a
// string literal, so a Kind can be copied freely.
struct Kind {
  int type;
  const char* mime;
};

// Goes by the extension alone and never opens the file: "IMG.JPG" is lowercased to ".jpg" and
// becomes type 1. An unknown or absent extension gives nullopt, which keeps the file out of the
// store.
std::optional<Kind> kindOf(const fs::path& p) {
  std::string ext = p.extension().string();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of a non-ASCII extension could be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // Built once on the first call and only read afterwards, so lookups need no lock.
  static const std::map<std::string, Kind> kinds = {
      {".jpg", {1, "image/jpeg"}},       {".jpeg", {1, "image/jpeg"}},     {".png", {1, "image/png"}},
      {".gif", {1, "image/gif"}},        {".webp", {1, "image/webp"}},     {".bmp", {1, "image/bmp"}},
      {".heic", {1, "image/heic"}},      {".mp4", {2, "video/mp4"}},       {".3gp", {2, "video/3gpp"}},
      {".mkv", {2, "video/x-matroska"}}, {".mov", {2, "video/quicktime"}}, {".webm", {2, "video/webm"}},
      {".avi", {2, "video/x-msvideo"}},  {".mp3", {3, "audio/mpeg"}},      {".m4a", {3, "audio/mp4"}},
      {".aac", {3, "audio/aac"}},        {".wav", {3, "audio/x-wav"}},     {".flac", {3, "audio/flac"}},
      {".ogg", {3, "audio/ogg"}},        {".amr", {3, "audio/amr"}},       {".pdf", {4, "application/pdf"}},
      {".txt", {4, "text/plain"}},       {".doc", {4, "application/msword"}},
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

// Per phone: the id table (phone path -> id, assigned once), the faults, and the sessions'
// change subscriptions by media type.
struct StoreState {
  std::map<std::string, int64_t> ids;
  // Holds exactly the values of ids, so that a collision is found without searching that map. The
  // two must change together.
  std::set<int64_t> usedIds;
  MediaFaults faults;
  // Keyed by address for lookup. The weak_ptr neither keeps a session alive nor lets a later
  // session at the same address pass for the old one.
  std::map<const Session*, std::pair<std::weak_ptr<Session>, std::set<int>>> subscriptions;
  std::vector<std::vector<std::string>> addRequests;  // the paths of each add request (357)
};
// Guards every StoreState. It is not recursive: functions ending in Locked expect it held, while
// mediaFaults(), mediaStoreId() and scan() take it themselves and must be called without it.
std::mutex gStoreMutex;
// Allocated once and never destroyed, so it stays usable while other statics are torn down at
// exit. Indexing it with a new serial creates an empty state for that phone.
std::map<std::string, StoreState>& stores() {
  static auto* s = new std::map<std::string, StoreState>();
  return *s;
}

// FNV-1a of the path, folded below 2^31; a taken id moves on to the next free one.
int64_t idLocked(StoreState& st, const std::string& phonePath) {
  auto it = st.ids.find(phonePath);
  if (it != st.ids.end()) return it->second;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : phonePath) h = (h ^ c) * 1099511628211ull;
  // The remainder is 0 to 0x7FFFFFFD, so adding one gives 1 to 0x7FFFFFFE and never zero. The
  // probe below keeps that range: 5 moves to 6, and 0x7FFFFFFE wraps round to 1.
  int64_t id = static_cast<int64_t>(h % 0x7FFFFFFEull) + 1;
  while (st.usedIds.count(id)) id = id % 0x7FFFFFFE + 1;
  st.ids.emplace(phonePath, id);
  st.usedIds.insert(id);
  return id;
}

// Frees the id as well as the path. A path that returns later starts from the same hash, so it
// gets its old id back unless another path has taken it meanwhile.
void forgetLocked(StoreState& st, const std::string& phonePath) {
  auto it = st.ids.find(phonePath);
  if (it == st.ids.end()) return;
  st.usedIds.erase(it->second);
  st.ids.erase(it);
}

// One media file: host is used for file access, phonePath is what messages carry and what the id
// is derived from.
struct Item {
  fs::path host;
  std::string phonePath;
  Kind kind;
  int64_t id;
};

std::string phonePathOf(const PhoneContext& phone, const fs::path& host) { return internalPhonePath(phone, host); }

// Walks the storage afresh on each call, so the result follows the files on disk and only the ids
// are remembered between calls. Type 0 selects every kind.
std::vector<Item> scan(const PhoneContext& phone, int type) {
  std::vector<Item> items;
  std::error_code ec;
  // Folders that may not be read are passed over. If the root itself cannot be opened, ec is set,
  // the loop never runs and the result is empty.
  fs::recursive_directory_iterator it(phone.internalRoot, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips dot files and does not descend into dot folders. This also keeps the JPEGs in
    // DCIM/.thumbnails from being listed as photos of their own.
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // is_regular_file() follows links, so a link to a photo would pass it; the second test leaves
    // links out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto kind = kindOf(it->path());
    if (!kind || (type != 0 && kind->type != type)) continue;
    items.push_back({it->path(), phonePathOf(phone, it->path()), *kind, 0});
  }
  // Sorting comes before the ids are given out, so two new paths that hash alike are settled by
  // path order and not by the directory's order. The lock is taken only after the slow walk, once
  // for the whole batch.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.phonePath < b.phonePath; });
  std::lock_guard lock(gStoreMutex);
  auto& st = stores()[phone.serial];
  for (auto& item : items) item.id = idLocked(st, item.phonePath);
  return items;
}

// Turns a path named by a request into an item, or nullopt when it does not resolve, is not a
// regular file or has no known extension.
std::optional<Item> itemFor(const PhoneContext& phone, const std::string& phonePath) {
  auto host = phone.resolve(phonePath);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) return std::nullopt;
  auto kind = kindOf(*host);
  if (!kind) return std::nullopt;
  // The path is derived back from the host file, so different spellings that resolve to one file
  // share one id, the same that scan() gives for that path.
  const std::string canonical = phonePathOf(phone, *host);
  if (canonical.empty()) return std::nullopt;
  return Item{*host, canonical, *kind, mediaStoreId(phone.serial, canonical)};
}

void fillInfo(message::MediaInfo& info, const Item& item, bool millis) {
  std::error_code ec;
  info.set_id(item.id);
  info.set_path(item.phonePath);
  const auto size = fs::file_size(item.host, ec);
  // A file that vanished since it was found is still described, with size and times of 0.
  info.set_size(ec ? 0 : static_cast<int64_t>(size));
  info.set_mime_type(item.kind.mime);
  info.set_title(item.host.stem().string());
  const auto t = fs::last_write_time(item.host, ec);
  const int64_t ms = ec ? 0 : toMillis(t);
  // Only add_time changes its unit. For ms = 1700000000123 it is 1700000000, or the full value
  // with millis; modify_time stays in seconds and taken_time in milliseconds.
  info.set_add_time(millis ? ms : ms / 1000);
  info.set_modify_time(ms / 1000);
  info.set_taken_time(ms);
  // An invented duration, taken from the id so that it stays the same in every answer. A video
  // with id 1234 gets 10000 + 34 * 1000 = 44000; audio gets 10000, images and documents 0.
  info.set_duration(item.kind.type == 2 ? 10000 + (item.id % 600) * 1000 : item.kind.type == 3 ? 10000 : 0);
}

fs::path thumbnailFile(const PhoneContext& phone, int64_t id) {
  return phone.internalRoot / "DCIM" / ".thumbnails" / (std::to_string(id) + ".jpg");
}

// Whether a made thumbnail still stands for its media file: made after the file's last change
// (a replaced photo gets a new one).
bool thumbnailCurrent(const fs::path& thumb, const fs::path& media) {
  // A missing thumbnail or media file sets an error code and counts as not current. Equal times
  // count as current.
  std::error_code ec, ec2;
  const auto made = fs::last_write_time(thumb, ec);
  const auto changed = fs::last_write_time(media, ec2);
  return !ec && !ec2 && made >= changed;
}

// The thumbnail of an image or video when it exists and is current (or, with make, after
// making it): scaled from the photo, a drawn frame for a video or an undecodable photo.
bool thumbnail(const PhoneContext& phone, const Item& item, bool make, message::ThumbnailInfo& info) {
  if (item.kind.type != 1 && item.kind.type != 2) return false;
  const MediaFaults faults = mediaFaults(phone.serial);
  const fs::path file = thumbnailFile(phone, item.id);
  info.set_id(item.id);
  // For a faulty id the answer claims success with a path to a file that is never written, and
  // sets no size. Without make it looks like a thumbnail not made yet.
  if (faults.missingThumbnail.count(item.id)) {
    if (!make) return false;
    info.set_thumbnail_path(phonePathOf(phone, file.parent_path()) + "/missing-" + std::to_string(item.id) + ".jpg");
    return true;
  }
  std::error_code ec;
  if (!thumbnailCurrent(file, item.host)) {
    if (!make) return false;
    fs::create_directories(file.parent_path(), ec);
    const auto jpeg = makeMediaThumbnail(item.host, item.kind.type);
    if (jpeg.empty()) return false;
    // Written under a temporary name and renamed into place, so the final name never shows a
    // half-written JPEG. The inner block closes the stream, which flushes it, before the rename.
    const fs::path tmp = file.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
      if (!out) return false;
    }
    fs::rename(tmp, file, ec);
    if (ec) return false;
  }
  info.set_thumbnail_path(phonePathOf(phone, file));
  info.set_thumbnail_size(static_cast<int64_t>(fs::file_size(file, ec)));
  return true;
}

void subscribe(const std::string& serial, const std::shared_ptr<Session>& session, int type) {
  std::lock_guard lock(gStoreMutex);
  auto& subs = stores()[serial].subscriptions;
  // Ended sessions are swept out first; otherwise a new session at a reused address would inherit
  // the old one's types.
  for (auto it = subs.begin(); it != subs.end();) it = it->second.first.expired() ? subs.erase(it) : std::next(it);
  auto& entry = subs[session.get()];
  entry.first = session;
  // Types add up over several list requests; nothing here removes a single one.
  entry.second.insert(type);
}

bool subscribed(const std::string& serial, const Session& session, int type) {
  std::lock_guard lock(gStoreMutex);
  auto& subs = stores()[serial].subscriptions;
  auto it = subs.find(&session);
  if (it == subs.end()) return false;
  // Finding the address is not enough: the entry must still lock to this very session.
  auto alive = it->second.first.lock();
  return alive.get() == &session && it->second.second.count(type) > 0;
}

// A new item's report. A photo the phone takes itself comes with its thumbnail; imported files
// get theirs made when the computer asks for them (request 365), as the phone's media store
// does, so an import is not held up by decoding every photo.
void sendAdded(const PhoneContext& phone, Session& session, const Item& item, bool makeThumbnail) {
  message::SingleMediaStateReport report;
  report.set_media_type(static_cast<message::MediaType>(item.kind.type));
  report.set_media_path(item.phonePath);
  report.set_state(1);
  fillInfo(*report.mutable_media_info(), item, mediaFaults(phone.serial).addTimeInMillis);
  message::ThumbnailInfo thumb;
  if (!thumbnail(phone, item, makeThumbnail, thumb)) {
    // thumbnail() returns before setting the id for audio and documents, so it is set here. The
    // report then carries an entry with an empty path instead of none.
    thumb.set_id(item.id);
    thumb.set_thumbnail_path("");
  }
  *report.mutable_thumbnail_info() = thumb;
  sendSessionReport(session, 354, report);
}

}  // namespace

void setMediaFaults(const std::string& serial, const MediaFaults& faults) {
  std::lock_guard lock(gStoreMutex);
  stores()[serial].faults = faults;
}

// Returns a copy, so a caller can use it without the lock and sees one consistent set throughout
// its request.
MediaFaults mediaFaults(const std::string& serial) {
  std::lock_guard lock(gStoreMutex);
  return stores()[serial].faults;
}

std::vector<std::vector<std::string>> mediaAddRequests(const std::string& serial) {
  std::lock_guard lock(gStoreMutex);
  return stores()[serial].addRequests;
}

// The path need not exist: asking for an unknown one assigns its id.
int64_t mediaStoreId(const std::string& serial, const std::string& phonePath) {
  std::lock_guard lock(gStoreMutex);
  return idLocked(stores()[serial], phonePath);
}

std::string mediaCategoryFolder(int32_t catalog) {
  switch (catalog) {
    case 1:
    case 5:
      return std::string(kInternal) + "/DCIM/Camera";
    case 2:
      return std::string(kInternal) + "/Pictures/Screenshots";
    case 3:
      return std::string(kInternal) + "/Pictures/wallpaper";
    case 4:
      return std::string(kInternal) + "/Tavik/Tavikdesk/Tavikdeskgallery";
    case 6:
      return std::string(kInternal) + "/Movies";
    default:
      return "";
  }
}

// The item is looked up first because its type decides whether the session is subscribed. Its id
// is therefore assigned even when false is returned.
bool reportMediaAdded(const PhoneContext& phone, Session& session, const std::string& phonePath) {
  auto item = itemFor(phone, phonePath);
  if (!item || !subscribed(phone.serial, session, item->kind.type)) return false;
  sendAdded(phone, session, *item, true);
  return true;
}

std::optional<Answer> answerMediaRequest(RequestEnv& env, int32_t msgID, const std::vector<uint8_t>& payload) {
  const PhoneContext& phone = env.phone;
  auto session = env.session;
  switch (msgID) {
    case 353: {
      message::MediaDataRequest req;
      parse(req, payload);
      message::MediaDataResponse r;
      const int type = req.has_media_type() ? req.media_type() : 0;
      if (type) r.set_media_type(req.media_type());
      // A request without a type lists everything but subscribes to nothing. Subscribing comes
      // before the scan, so a file reported while the scan runs is not turned away.
      if (req.report_change() && session && type) {
        subscribe(phone.serial, session, type);
        session->mediaChanges = true;
      }
      const MediaFaults faults = mediaFaults(phone.serial);
      for (const auto& item : scan(phone, type)) {
        fillInfo(*r.add_media_info(), item, faults.addTimeInMillis);
        message::ThumbnailInfo thumb;
        // Items without a thumbnail get no entry, so the two lists can differ in length and are
        // matched by id, not by position.
        if (thumbnail(phone, item, faults.thumbnailsInList, thumb)) *r.add_thumbnail_info() = thumb;
      }
      return reply(352, r);
    }
    case 357: {
      message::MediaAddRequest req;
      parse(req, payload);
      Answer a = reply(239, message::MessageOK());
      std::vector<std::string> paths(req.media_path().begin(), req.media_path().end());
      {
        // The block ends the lock before itemFor() below, which takes the same mutex through
        // mediaStoreId() and would deadlock.
        std::lock_guard lock(gStoreMutex);
        stores()[phone.serial].addRequests.push_back(paths);
      }
      // Index every path now (new ids), report each one after the answer went out.
      std::vector<Item> items;
      for (const auto& p : paths) {
        // Paths that are not media files are dropped silently; the answer is MessageOK either way.
        if (auto item = itemFor(phone, p)) items.push_back(*item);
      }
      if (req.report() && session) {
        // The session and items are captured by value and so live until the callback runs; phone
        // is captured by reference and must outlive it.
        a.after.push_back([&phone, session, items] {
          for (const auto& item : items) sendAdded(phone, *session, item, false);
        });
      }
      return a;
    }
    case 358: {
      message::MediaDeleteRequest req;
      parse(req, payload);
      message::MediaDeleteResponse r;
      if (req.has_media_type()) r.set_media_type(req.media_type());
      // Counts the ids as sent, while the set below merges duplicates: ids 7, 7, 9 give a count of
      // 3 and at most 2 deletions.
      r.set_delete_requset_count(req.ids_size());
      std::set<int64_t> wanted(req.ids().begin(), req.ids().end());
      const MediaFaults faults = mediaFaults(phone.serial);
      int deleted = 0;
      // The scan is what turns ids back into files. With a media type given, an id of another type
      // matches nothing.
      for (const auto& item : scan(phone, req.has_media_type() ? req.media_type() : 0)) {
        if (!wanted.count(item.id) || faults.refuseDelete.count(item.id)) continue;
        std::error_code ec;
        // Only a file really removed is counted and has its id forgotten; after a failure the item
        // keeps its id.
        if (!fs::remove(item.host, ec)) continue;
        ++deleted;
        // The result is ignored, since a thumbnail may never have been made.
        fs::remove(thumbnailFile(phone, item.id), ec);
        std::lock_guard lock(gStoreMutex);
        forgetLocked(stores()[phone.serial], item.phonePath);
      }
      r.set_deleted_count(deleted);
      return reply(359, r);
    }
    case 365: {
      message::PriorLostThumbnailRequest req;
      parse(req, payload);
      std::set<int64_t> wanted(req.ids().begin(), req.ids().end());
      const int type = req.has_media_type() ? req.media_type() : 0;
      Answer a = reply(239, message::MessageOK());
      if (!session) return a;
      // Making thumbnails can mean decoding many photos, so it waits until the acknowledgement has
      // gone out. Without a session there is nobody to report to, and the acknowledgement is all.
      a.after.push_back([&phone, session, wanted, type] {
        // One thumbnail-only entry per id: no media_info, so each reads as an update.
        message::MultiMediaStateReport report;
        if (type) report.set_media_type(static_cast<message::MediaType>(type));
        for (const auto& item : scan(phone, type)) {
          if (!wanted.count(item.id)) continue;
          message::ThumbnailInfo thumb;
          if (thumbnail(phone, item, true, thumb)) *report.add_thumbnail_info() = thumb;
        }
        // Ids that match no file or yield no thumbnail are left out, and if none remain no report
        // is sent.
        if (report.thumbnail_info_size() > 0) sendSessionReport(*session, 375, report);
      });
      return a;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace sim::service
