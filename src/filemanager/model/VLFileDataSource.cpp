/*
 * Holds what the file manager's views show and act on: a listing and folder path per storage, the
 * selection, a back and forward history, and the pasteboard read for a paste. A listing comes in
 * through refreshData with its path, is sorted in place by syncSortByFirstKey and is read back
 * through fileListWithType. Listings, paths, selection and history end together: initData drops
 * them when the device is pulled out or disconnected. Only the task id has a lock; the rest is
 * plain state that the main thread must own.
 */
#include "filemanager/model/VLFileDataSource.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/text.h"
#include "protocol/ProtocolNotifications.h"
#include "filemanager/model/VLPhonePath.h"

VLFileActionRecordPtr VLFileActionRecord::recordWithAction(int32_t action, std::string path,
                                                           std::optional<std::string> keyword) {
  auto r = std::make_shared<VLFileActionRecord>();
  r->action = action;
  r->path = std::move(path);
  r->keyword = std::move(keyword);
  return r;
}

VLFileDataSource& VLFileDataSource::shareInstance() {
  // The object is never deleted, so the pointer captured by the observers and by blocks still
  // queued stays valid until the process ends.
  static VLFileDataSource* ds = new VLFileDataSource;
  return *ds;
}

VLFileDataSource::VLFileDataSource() {
  pullOut_ = platform::NotificationCenter::defaultCenter().addObserver(
      kDEVICE_PULLOUT_NOTIFICATION, [this](const platform::Notification& n) {
        // The lists belong to the main thread.
        platform::mainQueue()->async([this, n] { devicePullOut(n); });
      });
  // A disconnected session (the user on the main page or on the phone) starts the next one
  // afresh too: its folders may belong to another phone.
  disconnect_ = platform::NotificationCenter::defaultCenter().addObserver(
      kDEVICE_DISCONNECT_BY_USER_NOTIFICATION,
      [this](const platform::Notification&) { platform::mainQueue()->async([this] { initData(); }); });
}

void VLFileDataSource::setRootPathSource(RootPathSource source) { rootSource_ = std::move(source); }
void VLFileDataSource::setPasteboard(std::shared_ptr<VLFilePasteboard> pasteboard) { pasteboard_ = std::move(pasteboard); }

// Task ids, sort settings, root source and pasteboard are kept. Because taskId_ goes on counting,
// an id from the old session is not handed out again in the next one.
void VLFileDataSource::initData() {
  internalPath_.reset();
  externalPath_.reset();
  selected_.clear();
  selectedOrder_.clear();
  internalList_.reset();
  externalList_.reset();
  curr_.reset();
  records_.clear();
}

void VLFileDataSource::devicePullOut(const platform::Notification&) { initData(); }

void VLFileDataSource::refreshData(VLFileList list, const std::string& path, int type) {
  if (type == 0) {
    internalList_ = std::move(list);
    internalPath_ = path;
  } else {
    externalList_ = std::move(list);
    externalPath_ = path;
  }
}

// A first read creates an empty list, and from then on hasFileListWithType answers true for that
// storage, so ask it first when "not listed yet" matters. The reference points into the model and
// must not be kept across initData.
VLFileList& VLFileDataSource::fileListWithType(int type) {
  auto& l = type == 1 ? externalList_ : internalList_;
  if (!l) l.emplace();
  return *l;
}

bool VLFileDataSource::hasFileListWithType(int type) const {
  return (type == 1 ? externalList_ : internalList_).has_value();
}

void VLFileDataSource::setFileListWithType(int type, VLFileList list) {
  (type == 1 ? externalList_ : internalList_) = std::move(list);
}

std::string VLFileDataSource::interanlRootPath() const {
  if (rootSource_) return rootSource_().first;
  auto d = VLConnectManager::deviceInfoIfCreated();
  return d ? d->path_internal() : std::string();
}

std::string VLFileDataSource::exteranlRootPath() const {
  if (rootSource_) return rootSource_().second;
  auto d = VLConnectManager::deviceInfoIfCreated();
  return d ? d->path_external() : std::string();
}

std::string VLFileDataSource::curPathWithType(int type) {
  auto& p = type == 1 ? externalPath_ : internalPath_;
  if (!p) p = type == 1 ? exteranlRootPath() : interanlRootPath();
  return *p;
}

bool VLFileDataSource::isRootPathWithType(int type) {
  const std::string cur = curPathWithType(type);
  // Without the check for an empty root, an empty current path would match it, since both have no
  // components.
  const std::string root = type == 1 ? exteranlRootPath() : interanlRootPath();
  // By whole components: "/storage/emulated/01" is not the root "/storage/emulated/0".
  return !root.empty() && vlpath::components(cur) == vlpath::components(root);
}

// The key comes from the entry's texts, not the record's address, so a record from a reloaded
// listing is still found selected. A folder "DCIM" in "/storage/emulated/0" gives
// "/storage/emulated/0/DCIM_1". dirPath must be set before.
std::string VLFileDataSource::selectionKey(const VLFile& f) {
  return vlpath::join(f.dirPath, f.file_name) + "_" + (f.directory ? "1" : "0");
}

void VLFileDataSource::addSelectedItem(const VLFilePtr& f) {
  if (!f) return;
  const std::string key = selectionKey(*f);
  // Selecting an entry again replaces the record but keeps its first place in the order.
  if (!selected_.count(key)) selectedOrder_.push_back(key);
  selected_[key] = f;
}

bool VLFileDataSource::itemIsSelected(const VLFilePtr& f) const { return f && selected_.count(selectionKey(*f)) > 0; }
int64_t VLFileDataSource::selectedCount() const { return static_cast<int64_t>(selected_.size()); }

void VLFileDataSource::clearSelectedItems() {
  selected_.clear();
  selectedOrder_.clear();
}

std::vector<VLFilePtr> VLFileDataSource::selectedFileItems() const {
  std::vector<VLFilePtr> out;
  // at throws on a missing key, so selected_ and selectedOrder_ must change together, as adding
  // and clearing do.
  for (const auto& k : selectedOrder_) out.push_back(selected_.at(k));
  return out;
}

namespace {

// A record's text for a sort key; a missing text sorts as the empty text in every sort. The
// record's own fields are read where they are; derived texts are kept in `owned`, which has room
// reserved for every one of them, so the texts do not move.
bool derivedKey(const std::string& key) { return key == "lastModifyStr" || key == "typeName"; }

std::string_view textKey(VLFile& f, const std::string& key, std::vector<std::string>& owned) {
  if (key == "file_name") return f.file_name;
  if (key == "path") return f.path;
  if (key == "lastModifyStr") return owned.emplace_back(f.lastModifyStr().value_or(""));
  if (key == "typeName") return owned.emplace_back(f.typeName().value_or(""));
  return {};
}

}  // namespace

void VLFileDataSource::syncSortByFirstKey(const std::string& firstKey, const std::optional<std::string>& secondKey,
                                          int storageType, int32_t descriptor, bool ascending) {
  sortDescriptor = descriptor;
  // Sorted in place: the records are moved, not copied.
  VLFileList& list = fileListWithType(storageType);
  if (descriptor == 4) {
    // Folders get -1, below a file of 0 bytes, so they come first ascending and last descending,
    // and keep their order among themselves.
    auto key = [](const VLFilePtr& f) { return f->directory ? int64_t{-1} : f->sizeNumber(); };
    std::stable_sort(list.begin(), list.end(), [&](const VLFilePtr& a, const VLFilePtr& b) {
      return ascending ? key(a) < key(b) : key(a) > key(b);
    });
    return;
  }
  // Each record's keys are made once (the time and kind texts are formatted), not per
  // comparison; positions are sorted on each first key's leading bytes, the texts compared in
  // full only where those are equal, and the records are put in their order once.
  const bool second = secondKey && !secondKey->empty();
  const size_t n = list.size();
  std::vector<std::string> owned;
  // The reserve is required: short texts can live inside the string object, so growth of owned
  // would leave earlier views dangling. Sorting 1000 records by typeName, then lastModifyStr,
  // reserves 2000.
  owned.reserve((derivedKey(firstKey) ? n : 0) + (second && derivedKey(*secondKey) ? n : 0));
  std::vector<std::string_view> firsts, seconds;
  firsts.reserve(n);
  if (second) seconds.reserve(n);
  for (const auto& f : list) {
    firsts.push_back(textKey(*f, firstKey, owned));
    if (second) seconds.push_back(textKey(*f, *secondKey, owned));
  }
  struct Position {
    uint64_t lead;
    uint32_t index;
  };
  std::vector<Position> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = {platform::leadingBytesKey(firsts[i]), static_cast<uint32_t>(i)};
  std::stable_sort(order.begin(), order.end(), [&](const Position& a, const Position& b) {
    int c = a.lead < b.lead ? -1 : a.lead > b.lead ? 1 : firsts[a.index].compare(firsts[b.index]);
    if (c == 0 && second) c = seconds[a.index].compare(seconds[b.index]);
    // Descending swaps the test instead of reversing the result, so equal records keep their
    // earlier order in both directions.
    return ascending ? c < 0 : c > 0;
  });
  VLFileList sorted;
  sorted.reserve(n);
  for (const Position& p : order) sorted.push_back(std::move(list[p.index]));
  list = std::move(sorted);
}

uint64_t VLFileDataSource::generateTaskId() {
  // Counting and reading under one lock gives each caller a different id; the first is 1.
  std::lock_guard lock(idMutex_);
  return ++taskId_;
}

uint64_t VLFileDataSource::taskId() const {
  std::lock_guard lock(idMutex_);
  return taskId_;
}

void VLFileDataSource::addActionRecord(const VLFileActionRecordPtr& record) {
  if (!record) return;
  // Opening the current folder again or repeating the current search changes nothing, so the
  // forward steps survive it.
  if (curr_ && curr_->action == record->action) {
    if (record->action == 1 && curr_->path == record->path) return;
    if (record->action == 2 && curr_->path == record->path && curr_->keyword == record->keyword) return;
  }
  auto it = std::find(records_.begin(), records_.end(), curr_);
  // A new step cuts off what lay ahead: with A, B, C and B current, adding D gives A, B, D.
  if (curr_ && it != records_.end()) records_.erase(it + 1, records_.end());
  curr_ = record;
  if (!records_.empty() && record->action == 2) {
    // An earlier search gives way to the new one: folder A, search S, folder B plus a search T
    // becomes A, B, T.
    auto s = std::find_if(records_.begin(), records_.end(), [](const auto& r) { return r->action == 2; });
    if (s != records_.end()) records_.erase(s);
  }
  records_.push_back(record);
}

VLFileActionRecordPtr VLFileDataSource::previousActionRecord() {
  auto it = std::find(records_.begin(), records_.end(), curr_);
  if (!curr_ || it == records_.end() || it == records_.begin()) return nullptr;
  // Only the marker moves; the list stays as it is, so nextActionRecord can go forward again. At
  // the first record the answer is null and curr_ does not move.
  curr_ = *(it - 1);
  return curr_;
}

VLFileActionRecordPtr VLFileDataSource::nextActionRecord() {
  auto it = std::find(records_.begin(), records_.end(), curr_);
  if (!curr_ || it == records_.end() || it + 1 == records_.end()) return nullptr;
  curr_ = *(it + 1);
  return curr_;
}

bool VLFileDataSource::hasPreviousAction() const {
  auto it = std::find(records_.begin(), records_.end(), curr_);
  return curr_ && it != records_.end() && it != records_.begin();
}

bool VLFileDataSource::hasNextAction() const {
  auto it = std::find(records_.begin(), records_.end(), curr_);
  return curr_ && it != records_.end() && it + 1 != records_.end();
}

namespace {
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits are checked first, so stoi cannot throw and a stray sign as in "50%" is copied
    // as it is. A decoded character is not decoded again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

int32_t VLFileDataSource::getPasteItems(std::vector<VLPasteItemModel>& phoneItems,
                                        std::vector<std::string>& computerPaths) const {
  phoneItems.clear();
  computerPaths.clear();
  if (!pasteboard_) return -1;
  const auto items = pasteboard_->items();
  for (const auto& item : items) {
    auto url = item.find(kFileURLPasteboardType);
    if (url == item.end()) continue;
    auto dir = item.find(kFileURLIsDirPasteboardType);
    phoneItems.emplace_back(url->second, dir != item.end() && dir->second == "YES");
  }
  // Phone entries win: computer files are looked for only when no item carries a phone entry.
  if (!phoneItems.empty()) return 0;
  for (const auto& item : items) {
    auto url = item.find(kPublicFileURLPasteboardType);
    if (url == item.end()) continue;
    const auto colon = url->second.find(':');
    std::string rest = colon == std::string::npos ? url->second : url->second.substr(colon + 1);
    // "//localhost/path" and "///path" both name a local path.
    if (rest.rfind("//", 0) == 0) {
      const auto slash = rest.find('/', 2);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    computerPaths.push_back(percentDecode(rest));
  }
  return computerPaths.empty() ? -1 : 1;
}
