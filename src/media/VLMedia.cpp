/*
 * Holds the in-memory record of one phone media file, the grouping of such records into sections,
 * and the path helpers that the copy tasks use for naming. Records are filled by moving protocol
 * data into them; afterwards their changeable fields go through accessors guarded by a small
 * shared pool of mutexes. Changes to the thumbnail path or load count are announced to observers
 * once the lock is released. Grouping sorts copies of the pointer list, so the caller's list keeps
 * its order while the records themselves are shared.
 */
#include "media/VLMedia.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "platform/bulk_memory.h"
#include "protocol/ProtoRecords.h"

// Copies the input and hands the copy to the moving overload, so the caller's data stays intact.
VLMedia::Ptr VLMedia::fromProto(const ProtoMediaInfo& info) { return fromProto(ProtoMediaInfo(info)); }

VLMedia::Ptr VLMedia::fromProto(ProtoMediaInfo&& info) {
  auto m = std::make_shared<VLMedia>();
  m->takeOver(std::move(info));
  return m;
}

// The records of one list are made in one block that they all share.
VLMedia::List VLMedia::fromProtoList(std::vector<ProtoMediaInfo>&& infos) {
  List list;
  if (infos.empty()) return list;
  const auto block = std::make_shared<platform::RecordBlock<VLMedia>>(infos.size());
  list.reserve(infos.size());
  for (auto& info : infos) {
    block->add().takeOver(std::move(info));
    // The record was just added, so its index is the block's size less one.
    list.push_back(platform::RecordBlock<VLMedia>::share(block, block->size() - 1));
  }
  return list;
}

void VLMedia::takeOver(ProtoMediaInfo&& info) {
  mId = std::move(info.mId);
  // Types outside 1 to 4 are stored as 0, so later code meets only 0 to 4 from this source.
  mediaType = info.mediaType >= 1 && info.mediaType <= 4 ? info.mediaType : 0;
  title = std::move(info.title);
  mimeType = std::move(info.mimeType);
  orignPath = std::move(info.orignPath);
  orignSize = info.orignSize;
  addTime = info.addTime;
  modifyTime = info.modifyTime;
  takenTime = info.takenTime;
  duration = info.duration;
  thumbSize = info.thumbSize;
  // Written without the lock or a notice, since the callers here fill a record before handing it
  // out.
  thumbPath_ = std::move(info.thumbPath);
}

std::mutex& VLMedia::mutex() const {
  static std::mutex locks[64];
  // Records share 64 locks instead of carrying one each. Dividing the address by the record size
  // spreads neighbours in a block over different locks. Two records can map to the same mutex, so
  // never lock a second record while holding the first: the mutex is not recursive.
  return locks[(reinterpret_cast<uintptr_t>(this) / sizeof(VLMedia)) % 64];
}

int64_t VLMedia::idValue() const {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(mId.c_str(), &end, 10);
  // The number must reach the end of the string: "12a", an empty id and a value too large for the
  // type all give 0.
  if (errno != 0 || end == mId.c_str() || *end != '\0') return 0;
  return v;
}

bool VLMedia::selected() const {
  std::lock_guard lock(mutex());
  return selected_;
}

void VLMedia::setSelected(bool selected) {
  std::lock_guard lock(mutex());
  selected_ = selected;
}

std::optional<std::string> VLMedia::thumbPath() const {
  std::lock_guard lock(mutex());
  return thumbPath_;
}

void VLMedia::setThumbPath(std::optional<std::string> path) {
  {
    std::lock_guard lock(mutex());
    thumbPath_ = std::move(path);
  }
  // Called after the lock's scope has closed, because notify() takes the same mutex.
  notify("thumbPath");
}

int64_t VLMedia::thumbLoad() const {
  std::lock_guard lock(mutex());
  return thumbLoad_;
}

void VLMedia::raiseThumbLoad() {
  {
    std::lock_guard lock(mutex());
    ++thumbLoad_;
  }
  notify("thumbLoad");
}

std::optional<std::string> VLMedia::m_pcOrignPath() const {
  std::lock_guard lock(mutex());
  // The path is kept behind a pointer, so a record without a computer copy spends only a pointer
  // on it; a null pointer is returned as no value.
  return pcPath_ ? std::optional<std::string>(*pcPath_) : std::nullopt;
}

void VLMedia::setM_pcOrignPath(std::optional<std::string> path) {
  std::lock_guard lock(mutex());
  pcPath_ = path ? std::make_unique<std::string>(std::move(*path)) : nullptr;
}

std::pair<int, int> VLMedia::indexPath() const {
  std::lock_guard lock(mutex());
  return indexPath_;
}

void VLMedia::setIndexPath(std::pair<int, int> indexPath) {
  std::lock_guard lock(mutex());
  indexPath_ = indexPath;
}

int VLMedia::addObserver(Observer observer) {
  std::lock_guard lock(mutex());
  if (!observers_) observers_ = std::make_unique<Observers>();
  // Tokens count up and are not reused within a record, so a stale token cannot remove a later
  // observer.
  const int token = observers_->nextToken++;
  observers_->list.emplace_back(token, std::move(observer));
  return token;
}

void VLMedia::removeObserver(int token) {
  std::lock_guard lock(mutex());
  if (!observers_) return;
  auto& list = observers_->list;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& o) { return o.first == token; }), list.end());
}

void VLMedia::notify(const char* key) {
  std::vector<Observer> calls;
  {
    std::lock_guard lock(mutex());
    if (!observers_) return;
    // Observers are copied under the lock and called outside it, so a callback may read the record
    // or add and remove observers without deadlock. An observer removed while a notice is under
    // way may still receive that one call.
    for (const auto& o : observers_->list) calls.push_back(o.second);
  }
  for (const auto& c : calls) c(*this, key);
}

std::string VLMedia::mediaDirName() const { return medianames::deletingLastComponent(orignPath); }

// The view points into orignPath, so it is valid only while the record lives and that path is
// unchanged.
std::string_view VLMedia::mediaDirView() const { return medianames::parentView(orignPath); }

std::optional<std::string> VLMedia::folderName() const {
  std::string dir = mediaDirName();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A path without any slash has no folder and gives no value, while a file directly under the
  // root gives "/". For "/a/Camera/x.jpg" the result is "Camera".
  if (dir.empty()) return std::nullopt;
  if (dir == "/") return std::string("/");
  return medianames::lastComponent(dir);
}

std::string VLMedia::folderPath() const {
  const std::string dir = mediaDirName();
  const std::string last = medianames::lastComponent(dir);
  const auto dot = last.find_last_of('.');
  // Cuts an extension-like ending off the folder: "/a/b.c/x.jpg" gives "/a/b". A dot at the start
  // or end of the folder name does not count, so ".hidden" stays whole.
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return dir;
  return dir.substr(0, dir.size() - (last.size() - dot));
}

std::string VLMedia::fileName() const { return medianames::lastComponent(orignPath); }

double VLMedia::takenDate() const {
  // The first ten characters of the value written with six decimals. For ten or more digits
  // before the point that is the value cut to its first ten digits (seconds from seconds or
  // milliseconds alike); other values take the written form.
  if (addTime >= 1e9 && addTime < 1e18) {
    // Works from addTime, not takenTime. 1700000000123 in milliseconds is divided by ten three
    // times and yields 1700000000, the same as the value in seconds.
    double v = std::floor(addTime);
    while (v >= 1e10) v = std::floor(v / 10);
    return v;
  }
  std::string s = std::to_string(addTime);  // "%f": every double fits
  // A short value keeps part of its fraction: 12345.678 is written "12345.678000", cut to
  // "12345.6780" and read back as 12345.678.
  if (s.size() > 10) s = s.substr(0, 10);
  return std::strtod(s.c_str(), nullptr);
}

std::string VLMedia::takenTimeByFormat(const std::string& format) const {
  const time_t t = static_cast<time_t>(takenDate());
  // Fields are in the computer's local time zone. The reentrant call fills a local struct, so
  // concurrent callers do not overwrite each other.
  struct tm tmv {};
  localtime_r(&t, &tmv);
  auto two = [](int v) {
    char b[16];  // any int
    std::snprintf(b, sizeof b, "%02d", v);
    return std::string(b);
  };
  std::string out;
  // Each turn consumes either a whole token or one literal character. Case matters: "MM" is the
  // month and "mm" the minutes. In UTC, 1700000000 with "yyyy-MM-dd" gives "2023-11-14".
  for (size_t i = 0; i < format.size();) {
    auto starts = [&](const char* p) { return format.compare(i, std::char_traits<char>::length(p), p) == 0; };
    if (starts("yyyy")) {
      out += std::to_string(tmv.tm_year + 1900);
      i += 4;
    } else if (starts("MM")) {
      out += two(tmv.tm_mon + 1);
      i += 2;
    } else if (starts("dd")) {
      out += two(tmv.tm_mday);
      i += 2;
    } else if (starts("HH")) {
      out += two(tmv.tm_hour);
      i += 2;
    } else if (starts("mm")) {
      out += two(tmv.tm_min);
      i += 2;
    } else if (starts("ss")) {
      out += two(tmv.tm_sec);
      i += 2;
    } else {
      out += format[i++];
    }
  }
  return out;
}

VLCacheManager::DataPtr VLMedia::thumbData() const {
  auto path = thumbPath();
  if (!path || path->empty()) return nullptr;
  return VLCacheManager::dataFromMemoryCacheByKey(*path);
}

VLMedia::List VLMedia::arrayForLoad(const List& medias) {
  List out = medias;
  // Newest first by the raw addTime. The stable sort keeps records of equal time in their given
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Ptr& a, const Ptr& b) { return a->addTime > b->addTime; });
  return out;
}

bool VLMedia::isSameMonth(double date1, double date2) {
  const time_t a = static_cast<time_t>(date1), b = static_cast<time_t>(date2);
  struct tm ta {}, tb {};
  localtime_r(&a, &ta);
  localtime_r(&b, &tb);
  // The year is compared as well, so January of two different years does not match.
  return ta.tm_year == tb.tm_year && ta.tm_mon == tb.tm_mon;
}

std::vector<VLMedia::List> VLMedia::sortedMediaWithMonth(const List& medias) {
  std::vector<List> groups;
  // Grouping looks only at the latest group, so it relies on this sort to bring the records of one
  // month together.
  const List sorted = arrayForLoad(medias);
  // The same test as isSameMonth: the group's month is worked out once as a range of seconds
  // [start, end) in local time, and each record is compared with it.
  double start = 0, end = 0;
  bool inGroup = false;
  double groupDate = 0;
  for (const auto& m : sorted) {
    const double d = m->takenDate();
    bool same = false;
    if (inGroup) same = end > start ? (d >= start && d < end) : isSameMonth(d, groupDate);
    if (!same) {
      groups.emplace_back();
      groupDate = d;
      inGroup = true;
      const time_t t = static_cast<time_t>(d);
      struct tm tmv {};
      localtime_r(&t, &tmv);
      struct tm first {};
      first.tm_year = tmv.tm_year;
      first.tm_mon = tmv.tm_mon;
      first.tm_mday = 1;
      // A negative value lets mktime() work out whether daylight saving applies on that day.
      first.tm_isdst = -1;
      struct tm next = first;
      // December gives month 12, which mktime() turns into January of the following year. The copy
      // is taken before either struct is normalised.
      next.tm_mon += 1;
      start = static_cast<double>(mktime(&first));
      end = static_cast<double>(mktime(&next));
      if (!(start <= std::floor(d) && std::floor(d) < end)) start = end = 0;  // no usable range: compare each
    }
    groups.back().push_back(m);
  }
  return groups;
}

std::vector<VLMedia::List> VLMedia::sortedMediaWithFolder(const List& medias) {
  // One pass puts every record into its folder's group, in the order given; the folders are
  // then put in reverse name order and each group sorted on its own, newest first. (The same
  // result as sorting the whole list by folder and date, without comparing paths per record.)
  std::unordered_map<std::string_view, size_t> indexOf;
  // Map keys and folder names are views into the records' own paths. They stay valid because the
  // caller's list holds the records for the whole call.
  std::vector<std::pair<std::string_view, List>> folders;
  for (const auto& m : medias) {
    const auto [it, fresh] = indexOf.try_emplace(m->mediaDirView(), folders.size());
    if (fresh) folders.emplace_back(it->first, List{});
    folders[it->second].second.push_back(m);
  }
  // Each folder occurs once here, so no two names tie and a stable sort is not needed.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<List> groups;
  groups.reserve(folders.size());
  for (auto& folder : folders) {
    List& list = folder.second;
    std::stable_sort(list.begin(), list.end(), [](const Ptr& a, const Ptr& b) { return a->addTime > b->addTime; });
    groups.push_back(std::move(list));
  }
  // Every group has at least one record and starts with its newest, so front() is valid and dates
  // the whole folder. Ties keep the reverse name order: with newest times A 50, B 90 and C 50 the
  // result is B, C, A.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const List& a, const List& b) { return a.front()->addTime > b.front()->addTime; });
  return groups;
}

VLMediaRoot::VLMediaRoot(VLMedia::List m, std::string title, bool selected, bool isCollapsed)
    : sectionTitle(std::move(title)), medias(std::move(m)), collapsed(isCollapsed) {
  // Overwrites the selection of every record in the section, whatever it was before.
  setSelected(selected);
}

bool VLMediaRoot::selected() const {
  // Derived from the records at each call, so selecting them one by one is reflected here. An
  // empty section counts as selected.
  return std::all_of(medias.begin(), medias.end(), [](const VLMedia::Ptr& m) { return m->selected(); });
}

void VLMediaRoot::setSelected(bool selected) {
  for (const auto& m : medias) m->setSelected(selected);
}

namespace medianames {

std::string lastComponent(const std::string& path) {
  const auto pos = path.find_last_of('/');
  // A path that ends in a slash gives an empty name, which isSafeName() then rejects.
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string deletingLastComponent(const std::string& path) { return std::string(parentView(path)); }

std::string_view parentView(std::string_view path) {
  const auto pos = path.find_last_of('/');
  // "x" has no parent and gives an empty view, "/x" gives "/", and "/a/b" gives "/a".
  if (pos == std::string_view::npos) return {};
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool isSafeName(const std::string& name) {
  // A name that passes stays a single component when appended to a folder. A slash or ".." could
  // lead elsewhere, and a NUL would end the path early in C calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

namespace {
// "base(n)" -> ("base", n); otherwise (base, 0).
std::pair<std::string, long long> splitCounter(const std::string& base) {
  if (base.size() >= 3 && base.back() == ')') {
    const auto open = base.find_last_of('(');
    if (open != std::string::npos) {
      const std::string inner = base.substr(open + 1, base.size() - open - 2);
      // At most 17 digits are accepted, so std::stoll() cannot overflow and the callers can add 1.
      // "IMG(3)" splits into "IMG" and 3; "IMG(x)" stays whole with 0.
      if (!inner.empty() && inner.size() < 18 &&
          std::all_of(inner.begin(), inner.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return {base.substr(0, open), std::stoll(inner)};
      }
    }
  }
  return {base, 0};
}

std::string join(const std::string& dir, const std::string& name) {
  // An empty folder keeps a relative name relative, and the root is handled apart to avoid a
  // double slash.
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}
}  // namespace

std::string partialPath(const std::string& target) {
  const std::string folder = deletingLastComponent(target);
  // The partial file sits in the target's own folder, so moving it into place needs no copy across
  // directories.
  return (folder.empty() || folder.back() == '/' ? folder : folder + "/") + ".tavik-part-" + lastComponent(target);
}

std::string renameFolderName(const std::string& path) {
  const auto [stem, n] = splitCounter(lastComponent(path));
  // Gives the next name without checking that it is free, so callers repeat the call until nothing
  // stands there.
  return join(deletingLastComponent(path), stem + "(" + std::to_string(n + 1) + ")");
}

std::string renameFileName(const std::string& path) {
  const std::string name = lastComponent(path);
  const auto dot = name.find_last_of('.');
  // Names without a real extension get the counter at the end: ".nomedia" becomes ".nomedia(1)".
  // Otherwise it goes before the last dot, so "a(9).jpg" becomes "a(10).jpg".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return renameFolderName(path);
  const auto [stem, n] = splitCounter(name.substr(0, dot));
  return join(deletingLastComponent(path), stem + "(" + std::to_string(n + 1) + ")" + name.substr(dot));
}

}  // namespace medianames
