// The simulated phone's file service: listings, folders, renames, deletes, copies and searches
// on the phone's storage folder, the storage quota, a case-insensitive storage mode, hostile
// names on demand, and folder-change reports for changes from any origin (inotify on the one
// watched folder of a session).

#include <poll.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "platform/bulk_memory.h"
#include "sim/service/FolderListing.h"
#include "sim/service/ServiceAnswers.h"
#include "sim/service/ServiceInternal.h"

namespace sim::service {

namespace fs = std::filesystem;

namespace {

// Copies the faults under the record's lock, so a caller works from one consistent set. A fault
// switched later takes effect where this is called again, as runCopy and runSearch do just before
// their finish reports.
ServiceFaults faultsOf(PhoneRecord& record) {
  std::lock_guard lock(record.mutex);
  return record.faults;
}

// Folds one byte at a time, so a letter made of several UTF-8 bytes is not folded as a letter. The
// cast to unsigned char matters because tolower is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The size check keeps the root: "/a/b//" becomes "/a/b", while "/" stays "/" and an empty path
// stays empty.
std::string trimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The root is handled apart so that "/" and "a" give "/a" and not "//a".
std::string join(const std::string& folder, const std::string& name) {
  const std::string base = trimSlashes(folder);
  return base == "/" ? "/" + name : base + "/" + name;
}

// "/a/b/" gives "/a"; "/a", "/" and a path without a slash all give "/".
std::string parentOf(const std::string& path) {
  const std::string p = trimSlashes(path);
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// "/a/b/" gives "b". The root gives an empty name, which validName then refuses.
std::string nameOf(const std::string& path) {
  const std::string p = trimSlashes(path);
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Accepts exactly one path component. A slash, "." or ".." would make a create or rename land in
// another folder, and a NUL would cut the name short in the system calls.
bool validName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}


// One entry's record from its host path: one stat (following a link) and one access test.
void fillInfo(message::FileInfo& info, const fs::path& host, const std::string& phonePath, const std::string& name,
              bool hidden) {
  struct stat st {};
  // When stat fails, for instance on a link whose target is gone, the entry still gets a record
  // with its name and path, but as a non-folder with size 0 and time 0.
  const bool ok = ::stat(host.c_str(), &st) == 0;
  info.set_file_name(name);
  info.set_path(phonePath);
  info.set_directory(ok && S_ISDIR(st.st_mode));
  info.set_hidden(hidden);
  info.set_write(::access(host.c_str(), W_OK) == 0);
  // Milliseconds since the epoch: 5 s and 250000000 ns give 5250.
  info.set_last_modifiled(ok ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 : 0);
  info.set_size(ok && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0);
}

// Phone path -> host path; with case-insensitive storage the missing part of the path is
// matched against the folders' entries without letter case.
std::optional<fs::path> resolve(const PhoneContext& phone, const std::string& phonePath, bool caseInsensitive) {
  auto host = phone.resolve(phonePath);
  std::error_code ec;
  // The exact spelling wins when it exists, so two entries that differ in case alone stay
  // reachable. symlink_status lets a dangling link count as existing.
  if (!host || !caseInsensitive || fs::exists(fs::symlink_status(*host, ec))) return host;
  fs::path existing = *host;
  std::vector<std::string> rest;
  // Walks up to the deepest part that exists and collects the missing names from the end: with
  // just "/a" present, "/a/B/c" leaves "c", "B", which is why the next loop runs backwards.
  while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec))) {
    rest.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  fs::path cur = existing;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    // A name without a match keeps the requested spelling, so the path of something about to be
    // created still comes back in full.
    fs::path match = cur / *it;
    for (fs::directory_iterator d(cur, ec), end; !ec && d != end; d.increment(ec)) {
      if (lower(d->path().filename().string()) == lower(*it)) {
        match = d->path();
        break;
      }
    }
    cur = match;
  }
  return cur;
}

// An arena for a large answer: its blocks grow to a few MiB and come from the huge-page
// allocator, so the answer's records cost no allocation each.
std::shared_ptr<google::protobuf::Arena> answerArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = size_t{64} << 10;
  options.max_block_size = size_t{4} << 20;
  // A null block is turned into an exception here because the arena builds its own bookkeeping in
  // the returned memory at once.
  options.block_alloc = [](size_t bytes) {
    void* block = platform::allocateBulk(bytes, 64);
    if (!block) throw std::bad_alloc();
    return block;
  };
  options.block_dealloc = [](void* block, size_t) { platform::releaseBulk(block); };
  return std::make_shared<google::protobuf::Arena>(options);
}

// Looks at the entry itself and not at a link's target, so a dangling link occupies its name and
// can be deleted. A failed lookup counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A folder that can't be opened gives an empty list, the same as an empty folder. Sorting by bytes
// makes the order independent of the file system's.
std::vector<std::string> children(const PhoneContext& phone, const fs::path& host, const std::string& phonePath) {
  DIR* dir = ::opendir(host.c_str());
  if (!dir) return {};
  auto out = entryNames(dir, phone, phonePath);
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// Pre-order (a folder before its contents), names relative to the listed folder; entries in
// hidden folders are marked hidden too; links to folders are not followed.
void listTree(const PhoneContext& phone, const fs::path& host, const std::string& phonePath, const std::string& rel,
              bool hiddenAbove, google::protobuf::RepeatedPtrField<message::FileInfo>& out, int depth) {
  // The listed folder is depth 0, so folders down to depth 64 are read and the contents of deeper
  // ones are left out without an error.
  if (depth > 64) return;
  for (const auto& name : children(phone, host, phonePath)) {
    const fs::path h = host / name;
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    // The mark is handed down: in ".a/b" the entry "b" is hidden although its own name has no
    // leading dot.
    const bool hidden = hiddenAbove || name[0] == '.';
    fillInfo(*out.Add(), h, join(phonePath, name), childRel, hidden);
    std::error_code ec;
    // fillInfo follows a link and may report it as a folder, but this test looks at the link
    // itself, so a link back to a parent can't make the walk go round.
    if (fs::is_directory(fs::symlink_status(h, ec)))
      listTree(phone, h, join(phonePath, name), childRel, hidden, out, depth + 1);
  }
}

// ---------------------------------------------------------------- per-phone state

struct FileServiceState {
  // Guards the four sets below, which request handlers, copy and search threads and watchers use
  // at the same time.
  std::mutex mutex;
  // Ids stay here once added, so later deletes under a cancelled id are refused too. A copy or
  // search, by contrast, takes its id out of its set as it ends.
  std::set<int64_t> cancelledDeletes;
  std::set<int32_t> cancelledCopies;
  std::set<int32_t> cancelledSearches;
  // A multiset, because a path changed twice needs two marks: takeOwn uses up one mark per event.
  std::multiset<std::string> ownChanges;  // host paths the service itself just changed
};

// Makes a phone's state on first use and hands out the same one afterwards. The map is never
// destroyed, so detached copy and search threads can still reach it while the process exits.
std::shared_ptr<FileServiceState> stateFor(const std::string& serial) {
  static std::mutex m;
  static auto* states = new std::map<std::string, std::shared_ptr<FileServiceState>>;
  std::lock_guard lock(m);
  auto& s = (*states)[serial];
  if (!s) s = std::make_shared<FileServiceState>();
  return s;
}

// Call this before the change: the watcher may read the event as soon as the change is made and
// would report it if the mark were not there yet. With reportOwnChanges on, no mark is set and the
// change is reported like a foreign one.
void markOwn(const PhoneContext& phone, PhoneRecord& record, const fs::path& host) {
  if (faultsOf(record).reportOwnChanges) return;
  auto st = stateFor(phone.serial);
  std::lock_guard lock(st->mutex);
  st->ownChanges.insert(host.lexically_normal().string());
}

bool takeOwn(const std::string& serial, const fs::path& host) {
  auto st = stateFor(serial);
  std::lock_guard lock(st->mutex);
  auto it = st->ownChanges.find(host.lexically_normal().string());
  if (it == st->ownChanges.end()) return false;
  // Erases by iterator, which drops a single mark; erasing by value would drop the marks of all
  // changes to this path.
  st->ownChanges.erase(it);
  return true;
}

// ---------------------------------------------------------------- the watched folder

// One watched folder: its thread is joined whenever the watch ends (a new folder, the listener
// removed, the service reset), so no watcher outlives the service that started it.
struct Watch {
  // The watcher checks this between polls, so it takes up to about 100 ms to notice.
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Guards the map below. It is released before a watcher is joined, so one slow watcher doesn't
// hold up the other sessions.
std::mutex gWatchMutex;
// The session pointer serves just as a key and is never dereferenced through this map.
std::map<const Session*, std::shared_ptr<Watch>>& watches() {
  static auto* w = new std::map<const Session*, std::shared_ptr<Watch>>;
  return *w;
}

// Blocks until the watcher has left its loop. It must not run on the watcher's own thread, which
// would then join itself. A repeated call finds nothing to join.
void endWatch(const std::shared_ptr<Watch>& watch) {
  watch->stop = true;
  if (watch->thread.joinable()) watch->thread.join();
}

void stopWatching(const Session* session) {
  std::shared_ptr<Watch> watch;
  {
    // The entry is moved out under the lock and joined after it, so whoever takes it out is the
    // one that joins it.
    std::lock_guard lock(gWatchMutex);
    auto it = watches().find(session);
    if (it == watches().end()) return;
    watch = std::move(it->second);
    watches().erase(it);
  }
  endWatch(watch);
}

// Holds the session weakly, so an idle watch doesn't keep a closed session alive. The ready flag
// is set on failure as well as on success, because watchFolder waits for it without a time limit.
void watchLoop(std::weak_ptr<Session> weak, PhoneContext phone, std::string phonePath, fs::path host, std::shared_ptr<Watch> watch, std::shared_ptr<std::atomic<bool>> ready) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    *ready = true;
    return;
  }
  // Watches the folder's direct entries for coming and going; changes to a file's contents are not
  // in the mask, and subfolders are not watched. IN_ONLYDIR makes the call fail if the path is no
  // longer a folder, and the loop is then skipped.
  const int wd = ::inotify_add_watch(fd, host.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                         IN_ONLYDIR);
  *ready = true;
  // The events are read in place from this buffer, so it needs their alignment.
  alignas(struct inotify_event) char buf[16384];
  while (wd >= 0 && !watch->stop) {
    auto session = weak.lock();
    if (!session || session->closed) break;
    // Lets go of the session before waiting, so it can be destroyed during the poll; it is locked
    // again once there is something to send.
    session.reset();
    pollfd p{fd, POLLIN, 0};
    // The timeout bounds how long a stop or a closed session goes unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    session = weak.lock();
    if (!session || watch->stop) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Advances before the event is looked at, so each continue below moves on to the next event.
      // The len field counts the name with its padding, hence the record size is the header plus
      // len.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // 1 is an entry that appeared, 2 one that went away, 3 the watched folder itself gone. A
      // rename inside the folder arrives as two events, a 2 for the old name and a 1 for the new.
      int change = 0;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) change = 1;
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) change = 2;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) change = 3;
      if (change == 0) continue;
      message::FileDirChangeReport report;
      report.set_change_type(static_cast<message::FileChangeType>(change));
      // When the folder itself is gone its parent is named instead: for "/a/b" the report carries
      // "/a".
      report.set_available_parent_path(change == 3 ? parentOf(phonePath) : phonePath);
      auto* info = report.add_file_infos();
      if (change == 3) {
        info->set_file_name(nameOf(phonePath));
        info->set_path(phonePath);
      } else {
        const std::string name = ev->len ? std::string(ev->name) : std::string();
        if (name.empty() || name[0] == '.') continue;  // hidden entries are never listed either
        const fs::path child = host / name;
        // Uses up the mark that markOwn left for this path, so a change the computer asked for is
        // not reported back to it.
        if (takeOwn(phone.serial, child)) continue;
        if (change == 1) {
          fillInfo(*info, child, join(phonePath, name), name, false);
        } else {
          info->set_file_name(name);
          info->set_path(join(phonePath, name));
        }
      }
      sendSessionReport(*session, 583, report);
    }
    // The watch follows the folder and not its path, so it ends when the folder is removed or
    // renamed. A folder made later at the same path needs a new request.
    if (!present(host)) break;
  }
  ::close(fd);
}

// Makes phonePath the session's one watched folder.
void watchFolder(const PhoneContext& phone, const std::shared_ptr<PhoneRecord>& record,
                 const std::shared_ptr<Session>& session, const std::string& phonePath) {
  {
    std::lock_guard lock(session->mutex);
    session->watchedPaths.clear();
    session->watchedPaths.insert(phonePath);
  }
  // The old watcher is joined before the new path is looked at, so a path that is no folder leaves
  // the session without a watch.
  stopWatching(session.get());
  auto host = resolve(phone, phonePath, faultsOf(*record).caseInsensitive);
  std::error_code ec;
  if (!host || !fs::is_directory(*host, ec)) return;
  auto watch = std::make_shared<Watch>();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  watch->thread = std::thread(watchLoop, std::weak_ptr<Session>(session), phone, phonePath, *host, watch, ready);
  std::shared_ptr<Watch> replaced;
  {
    std::lock_guard lock(gWatchMutex);
    auto& slot = watches()[session.get()];
    // Another request of this session may have put a watch here since stopWatching. It is moved
    // out under the lock and joined below, after the lock is released.
    replaced = std::move(slot);
    slot = watch;
  }
  if (replaced) endWatch(replaced);
  // The watch is in place before the answer goes out, so no change after it is missed.
  while (!*ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------- copy and search

// "name(1).ext" in the same folder for a paste onto itself.
fs::path freeName(const fs::path& target) {
  // Just the last extension is split off: "photo.jpg" becomes "photo(1).jpg" and "a.tar.gz"
  // becomes "a.tar(1).gz". If "photo(1).jpg" is taken as well, the count goes on to 2.
  const std::string stem = target.stem().string();
  const std::string ext = target.extension().string();
  for (int n = 1;; ++n) {
    fs::path p = target.parent_path() / (stem + "(" + std::to_string(n) + ")" + ext);
    if (!present(p)) return p;
  }
}

// Runs on its own detached thread, so it owns copies of its arguments. Every source is checked and
// sized before the first file is written, so a missing source or lack of space leaves the
// destination untouched.
void runCopy(PhoneContext phone, std::shared_ptr<PhoneRecord> record, std::shared_ptr<Session> session, int32_t task,
             std::vector<std::string> srcs, std::string dest, std::set<std::string> ignore) {
  const ServiceFaults f = faultsOf(*record);
  auto st = stateFor(phone.serial);
  auto cancelled = [&] {
    std::lock_guard lock(st->mutex);
    return st->cancelledCopies.count(task) > 0;
  };
  // 0 done, 1 cancelled, 2 a source is missing, 3 the destination is no folder, 4 a copy failed or
  // a folder would go into itself, 5 not enough space. Once it is not 0 the loops below stop,
  // which also keeps an empty destHost from being used.
  int status = 0;
  auto destHost = resolve(phone, dest, f.caseInsensitive);
  std::error_code ec;
  std::vector<std::pair<fs::path, std::string>> sources;
  int64_t total = 0;
  if (!destHost || !fs::is_directory(*destHost, ec)) status = 3;
  for (const auto& s : srcs) {
    if (status) break;
    auto h = resolve(phone, s, f.caseInsensitive);
    if (!h || !present(*h)) {
      status = 2;
      break;
    }
    // The added slashes make the prefix test compare whole names: "/a/b/" is no prefix of
    // "/a/bc/", so copying "/a/b" into "/a/bc" is allowed, while "/a/b/c/" is refused.
    const auto srcCanon = fs::weakly_canonical(*h, ec).string() + "/";
    const auto destCanon = fs::weakly_canonical(*destHost, ec).string() + "/";
    if (fs::is_directory(*h, ec) && destCanon.rfind(srcCanon, 0) == 0) {
      status = 4;  // never a folder into itself
      break;
    }
    sources.emplace_back(*h, s);
    total += treeSize(*h);
  }
  // With a quota of 100 and 70 used, a copy of 30 passes and one of 31 ends with status 5. A
  // negative quota means no limit is set, and the check is skipped.
  if (!status && f.storageQuota >= 0) {
    int64_t totalBytes = f.storageQuota, used = 0;
    applyStorageQuota(phone, totalBytes, used);
    if (total > totalBytes - used) status = 5;
  }
  int64_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  // Copies one file and returns the new status, where 0 lets the copy go on. The byte count runs
  // on across all sources, and a progress report goes out after a whole file, not within one.
  auto copyFile = [&](const fs::path& from, const fs::path& to, const std::string& toPhone) {
    if (cancelled()) return 1;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return 4;
    done += static_cast<int64_t>(fs::file_size(to, ec));
    if (f.copyBytesPerSecond > 0) {
      // The pace is measured from the start of the whole copy: after 1000000 bytes at 500000 bytes
      // per second, the next step is due 2 s after the start. A cancel ends the wait within a few
      // milliseconds.
      const auto due = start + std::chrono::microseconds(done * 1000000 / f.copyBytesPerSecond);
      while (std::chrono::steady_clock::now() < due && !cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    message::FileCopyProgressReport p;
    p.set_task_id(task);
    p.set_file_name(from.filename().string());
    p.set_current_size(done);
    p.set_total_size(total);
    p.set_file_path(toPhone);
    sendSessionReport(*session, 571, p);
    return cancelled() ? 1 : 0;
  };
  for (const auto& [h, s] : sources) {
    if (status) break;
    fs::path target = *destHost / h.filename();
    // Pasted where it lies: a new name, never the source itself.
    if (fs::weakly_canonical(target, ec) == fs::weakly_canonical(h, ec)) target = freeName(target);
    const std::string targetPhone = join(dest, target.filename().string());
    if (fs::is_directory(fs::symlink_status(h, ec))) {
      // One mark for the top folder is enough, because a watcher on the destination sees its
      // direct entries and not what is made below them.
      markOwn(phone, *record, target);
      fs::create_directories(target, ec);
      for (fs::recursive_directory_iterator it(h, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), h, ec);
        // Ignored paths are phone paths of the source: with source "/x" and entry "a/b.txt" the
        // path looked up is "/x/a/b.txt".
        if (ignore.count(join(s, rel.generic_string()))) continue;
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec)) {
          // Folders are made as they are met, so empty ones are copied too.
          fs::create_directories(target / rel, ec);
        } else if (int r = copyFile(it->path(), target / rel, join(targetPhone, rel.generic_string()))) {
          status = r;
          break;
        }
      }
    } else if (!ignore.count(s)) {
      markOwn(phone, *record, target);
      if (int r = copyFile(h, target, targetPhone)) status = r;
    }
  }
  // A cancel that comes after the last file still turns the result into cancelled.
  if (cancelled()) status = 1;
  {
    // Forgets the cancel, so a later copy that uses the same id doesn't stop at its first file.
    std::lock_guard lock(st->mutex);
    st->cancelledCopies.erase(task);
  }
  if (faultsOf(*record).dropFinishReports) return;
  message::FileCopyFinishReport finish;
  finish.set_task_id(task);
  finish.set_status_code(static_cast<message::FileCopyStatusCode>(status));
  sendSessionReport(*session, 572, finish);
}

void runSearch(PhoneContext phone, std::shared_ptr<PhoneRecord> record, std::shared_ptr<Session> session, int32_t task,
               std::string rootPhone, std::string keyword) {
  const ServiceFaults f = faultsOf(*record);
  auto st = stateFor(phone.serial);
  auto cancelled = [&] {
    std::lock_guard lock(st->mutex);
    return st->cancelledSearches.count(task) > 0;
  };
  // One finish report serves all outcomes. The tests below go from the keyword to the folder's
  // access rights, and the first that fails decides the status, without any result batches.
  message::FileSearchFinishReport finish;
  finish.set_task_id(task);
  auto root = resolve(phone, rootPhone, f.caseInsensitive);
  std::error_code ec;
  if (keyword.empty()) {
    finish.set_status_code(message::FILE_SEARCH_STATUS_EMPTY_KEYWORD);
  } else if (!root || !present(*root)) {
    finish.set_status_code(message::FILE_SEARCH_STATUS_PATH_NOT_EXIST);
  } else if (!fs::is_directory(*root, ec)) {
    finish.set_status_code(message::FILE_SEARCH_STATUS_PATH_NOT_DIRECTORY);
  } else if (::access(root->c_str(), R_OK | X_OK) != 0) {
    finish.set_status_code(message::FILE_SEARCH_STATUS_PERMISSION_DENY);
  } else {
    const std::string needle = lower(keyword);
    message::FileSearchResultReport batch;
    batch.set_task_id(task);
    // At least one, since a batch size of 0 or less must still send its hits one by one.
    const int per = std::max(1, f.searchBatchSize);
    // Sends the collected hits and empties the batch for the next ones; with no hits nothing is
    // sent. The pause comes after the report, so it spaces the batches.
    auto flush = [&] {
      if (batch.result_size() == 0) return;
      sendSessionReport(*session, 561, batch);
      batch.clear_result();
      if (f.searchIntervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.searchIntervalMs));
    };
    bool stopped = false;
    // Folders that may not be read are passed over instead of ending the search, and links to
    // folders are not entered.
    fs::recursive_directory_iterator it(*root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (cancelled()) {
        stopped = true;
        break;
      }
      const std::string name = it->path().filename().string();
      if (!name.empty() && name[0] == '.') {  // hidden entries and their contents are not hits
        // Without this the next increment would step into the hidden folder, whose entries may
        // have plain names and would then count as hits.
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      // Matches the entry's own name and not its path: "img" finds "My_IMG.png", but not "a.png"
      // in a folder "img". The folder itself is a hit, and its contents are still searched.
      if (lower(name).find(needle) == std::string::npos) continue;
      const std::string phonePath = join(rootPhone, fs::relative(it->path(), *root, ec).generic_string());
      fillInfo(*batch.add_result(), it->path(), phonePath, name, false);
      if (batch.result_size() >= per) flush();
    }
    // After a cancel the hits collected since the last batch are dropped.
    if (!stopped) flush();
    finish.set_status_code(stopped || cancelled() ? message::FILE_SEARCH_STATUS_CANCEL
                                                  : message::FILE_SEARCH_STATUS_SUCCESS);
  }
  {
    std::lock_guard lock(st->mutex);
    st->cancelledSearches.erase(task);
  }
  if (faultsOf(*record).dropFinishReports) return;
  sendSessionReport(*session, 562, finish);
}

// True when host is the storage root, the internal storage root or a folder above them.
bool holdsStorageRoot(const PhoneContext& phone, const fs::path& host) {
  std::error_code ec;
  std::string h = fs::weakly_canonical(host, ec).lexically_normal().string();
  // A path that can't be resolved counts as holding the root, so the delete is refused when in
  // doubt.
  if (ec) return true;
  // With the slash "/storage/" is a prefix of "/storage/emulated/0/" and is refused, as is the
  // root itself, while a folder below the root is longer than the root and passes.
  if (h.empty() || h.back() != '/') h += '/';
  for (const auto& root : {phone.storageRoot, phone.internalRoot}) {
    const std::string r = fs::weakly_canonical(root, ec).lexically_normal().string() + "/";
    if (ec || r.compare(0, h.size(), h) == 0) return true;
  }
  return false;
}

}  // namespace

// Adds up the regular files below a folder and leaves links out, so nothing is counted through a
// link. A path that is no folder gives its own size, or 0 when that can't be read. An error during
// the walk ends it with the sum so far.
int64_t treeSize(const fs::path& host) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(host, ec))) {
    const auto s = fs::file_size(host, ec);
    return ec ? 0 : static_cast<int64_t>(s);
  }
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += static_cast<int64_t>(it->file_size(ec));
  return total;
}

// Empties the map under the lock and joins the watchers afterwards, so their threads have ended
// when this returns.
void stopAllWatches() {
  std::map<const Session*, std::shared_ptr<Watch>> all;
  {
    std::lock_guard lock(gWatchMutex);
    all.swap(watches());
  }
  for (auto& [session, watch] : all) endWatch(watch);
}

// A negative quota leaves both values as the caller filled them, so they need real values
// beforehand. The used size is capped at the quota: 130 bytes stored under a quota of 100 give 100
// used and 0 free, never a negative rest.
void applyStorageQuota(const PhoneContext& phone, int64_t& total, int64_t& used) {
  auto record = recordFor(phone.serial);
  const int64_t quota = faultsOf(*record).storageQuota;
  if (quota < 0) return;
  total = quota;
  used = std::min(treeSize(phone.internalRoot), quota);
}

// Returns nullopt for an id that is not handled here, which differs from noAnswer() for a request
// that was handled but gets no reply. Copies and searches are put into the answer's after list and
// run on threads of their own.
std::optional<Answer> answerFileRequest(RequestEnv& env, int32_t msgID, const std::vector<uint8_t>& payload) {
  const PhoneContext& phone = env.phone;
  auto session = env.session;
  auto record = env.record;
  const ServiceFaults f = faultsOf(*record);
  switch (msgID) {
    case 551: {
      message::FileInfoRequest req;
      parse(req, payload);
      // A folder answer may hold 100,000 entries: a folder's own entries are written straight in
      // their wire form, a tree's records are made on an arena; either is serialised once,
      // straight into its frame.
      const auto arena = answerArena();
      auto& r = *google::protobuf::Arena::CreateMessage<message::FileInfoReponse>(arena.get());
      auto folder = std::make_shared<FolderListing>();
      auto host = resolve(phone, req.path(), f.caseInsensitive);
      std::error_code ec;
      if (!host || !present(*host)) {
        r.set_state(1);
      } else if (::access(host->c_str(), R_OK) != 0) {
        r.set_state(2);
      } else {
        r.set_state(0);
        // With self set, a folder is described by its own record instead of its entries. A plain
        // file gets one record as well, except in a recursive request without self, which gives an
        // empty list.
        if (req.self() || !fs::is_directory(*host, ec)) {
          if (req.self() || !req.recursively()) fillInfo(*r.add_file_infos(), *host, req.path(), nameOf(req.path()), false);
        } else if (req.recursively()) {
          listTree(phone, *host, req.path(), "", false, *r.mutable_file_infos(), 0);
        } else {
          *folder = FolderListing::read(phone, *host, req.path());
        }
        if (!req.self() && fs::is_directory(*host, ec)) {
          // These entries exist just in the answer. The name is appended unchanged, so slashes or
          // dots in it reach the computer as they are.
          for (const auto& bad : f.hostileNames) {
            auto* info = r.add_file_infos();
            info->set_file_name(bad);
            info->set_path(req.path() + "/" + bad);
            info->set_size(4);
            info->set_write(true);
          }
        }
        if (req.register_change()) watchFolder(phone, record, session, req.path());
      }
      // Replaces the state alone; entries already gathered stay in the answer.
      if (f.listStateOverride >= 0) r.set_state(f.listStateOverride);
      // The folder's entries come first, as when they lead the message's own list; the rest of
      // the answer (its state, any further records) follows.
      Answer a;
      a.msgID = 552;
      // ByteSizeLong also stores the sizes that the serialising call below relies on, so r must
      // not change after this line.
      a.payloadSize = folder->encodedSize() + r.ByteSizeLong();
      // r lives on the arena and is captured by reference, so the captured arena pointer is what
      // keeps it alive until the payload is written. encode returns the position behind the
      // folder's entries, where the rest of the message goes.
      a.writePayload = [arena, folder, &r](uint8_t* out) {
        r.SerializeWithCachedSizesToArray(folder->encode(out));
        return true;
      };
      return a;
    }
    case 553: {
      message::MakeDirectoryRequest req;
      parse(req, payload);
      message::MakeDirectoryResponse r;
      auto host = resolve(phone, req.path(), f.caseInsensitive);
      std::error_code ec;
      if (!host || !validName(nameOf(req.path()))) {
        r.set_state(3);
      } else if (present(*host)) {
        r.set_state(2);  // the name is taken, by a folder or a file
      } else if (!fs::is_directory(host->parent_path(), ec)) {
        r.set_state(3);  // not recursive: the parent must exist
      } else {
        markOwn(phone, *record, *host);
        // create_directory gives false without an error when the folder has appeared in the
        // meantime, so both results are tested.
        if (fs::create_directory(*host, ec) && !ec) {
          r.set_state(0);
          fillInfo(*r.mutable_file_info(), *host, req.path(), nameOf(req.path()), false);
        } else {
          r.set_state(3);
        }
      }
      // Changes the answer alone: the folder may have been made even though a failure is told.
      if (f.mkdirStateOverride >= 0) r.set_state(f.mkdirStateOverride);
      return reply(554, r);
    }
    case 557: {
      message::RenameFileRequest req;
      parse(req, payload);
      message::RenameFileResponse r;
      auto from = resolve(phone, req.old_path(), f.caseInsensitive);
      // Resolved without the case matching, so the new name keeps the spelling asked for.
      // toExisting is the entry that already holds that name in any case, when the storage mode
      // ignores case.
      auto to = phone.resolve(req.new_path());
      auto toExisting = resolve(phone, req.new_path(), f.caseInsensitive);
      std::error_code ec;
      // A rename never moves: the new name stays in the old folder.
      const bool sameFolder = trimSlashes(parentOf(req.old_path())) == trimSlashes(parentOf(req.new_path()));
      if (!from || !to || !present(*from) || !sameFolder || !validName(nameOf(req.new_path()))) {
        r.set_state(message::FAILED);
        return reply(558, r);
      }
      // Renaming "photo.jpg" to "Photo.jpg" on case-insensitive storage finds the file itself as
      // the existing one; without this test it would be refused as a name already taken.
      const bool caseOnly = toExisting && present(*toExisting) &&
                            fs::weakly_canonical(*toExisting, ec) == fs::weakly_canonical(*from, ec);
      if (toExisting && present(*toExisting) && !caseOnly && !req.force()) {
        r.set_state(message::RENAME_FILE_EXISTS);
        return reply(558, r);
      }
      // A rename shows up as one event for the old name and one for the new, so both need a mark.
      markOwn(phone, *record, *from);
      markOwn(phone, *record, *to);
      fs::rename(*from, *to, ec);
      if (ec) {
        r.set_state(message::FAILED);
        return reply(558, r);
      }
      r.set_state(message::SUCCESS);
      fillInfo(*r.mutable_file_info(), *to, req.new_path(), nameOf(req.new_path()), false);
      return reply(558, r);
    }
    case 46: {
      message::DeleteFileRequest req;
      parse(req, payload);
      message::DeleteFileResponse r;
      auto st = stateFor(phone.serial);
      bool refused = false;
      {
        std::lock_guard lock(st->mutex);
        // Id 0 stands outside the cancel list, so deletes without a task id are never refused by
        // it.
        refused = req.task_id() != 0 && st->cancelledDeletes.count(req.task_id()) > 0;
      }
      auto host = resolve(phone, req.path(), f.caseInsensitive);
      std::error_code ec;
      bool ok = false;
      if (!refused && host && !holdsStorageRoot(phone, *host) && present(*host)) {
        markOwn(phone, *record, *host);
        fs::remove_all(*host, ec);  // recursive: hidden entries were never listed to the computer
        ok = !ec;
      }
      r.set_state(ok ? message::SUCCESS : message::FAILED);
      if (!ok) r.add_fail_paths(req.path());
      // The override comes after the delete and changes the state alone; the failed paths above
      // and the report below follow what really happened.
      if (f.deleteStateOverride >= 0) r.set_state(static_cast<message::State>(f.deleteStateOverride));
      Answer a = reply(47, r);
      if (ok && req.report()) a.after.push_back([session] { sendSessionReport(*session, 555, message::DeleteFileReport()); });
      return a;
    }
    case 556: {
      message::CancelDeleteFileRequest req;
      parse(req, payload);
      auto st = stateFor(phone.serial);
      std::lock_guard lock(st->mutex);
      // Affects deletes that come after it; one already inside remove_all runs to its end.
      st->cancelledDeletes.insert(req.task_id());
      return noAnswer();
    }
    case 560: {
      message::FileSearchRequest req;
      parse(req, payload);
      Answer a = noAnswer();
      // phone refers to the request's environment, while the search thread may run on after the
      // request is done, so it gets a copy.
      PhoneContext copy = phone;
      const int32_t task = req.task_id();
      const std::string path = req.path(), keyword = req.keyword();
      a.after.push_back([copy, record, session, task, path, keyword] {
        std::thread(runSearch, copy, record, session, task, path, keyword).detach();
      });
      return a;
    }
    case 563:
    case 573: {
      // The copy cancel also stops a search of that id (some clients send it for searches).
      int32_t task = 0;
      if (msgID == 563) {
        message::FileSearchCancelRequest req;
        parse(req, payload);
        task = req.task_id();
      } else {
        message::FileCopyCancel req;
        parse(req, payload);
        task = req.task_id();
      }
      auto st = stateFor(phone.serial);
      std::lock_guard lock(st->mutex);
      st->cancelledSearches.insert(task);
      // One way only: a search cancel leaves a copy with the same id running.
      if (msgID == 573) st->cancelledCopies.insert(task);
      return noAnswer();
    }
    case 570: {
      message::FileCopyRequest req;
      parse(req, payload);
      Answer a = noAnswer();
      PhoneContext copy = phone;
      std::vector<std::string> srcs(req.src().begin(), req.src().end());
      std::set<std::string> ignore(req.ignore_paths().begin(), req.ignore_paths().end());
      const std::string dest = req.dest();
      const int32_t task = req.task_id();
      a.after.push_back([copy, record, session, task, srcs, dest, ignore] {
        std::thread(runCopy, copy, record, session, task, srcs, dest, ignore).detach();
      });
      return a;
    }
    // Needs no path, since a session has one watched folder at most.
    case 584:
      stopWatching(session.get());
      {
        std::lock_guard lock(session->mutex);
        session->watchedPaths.clear();
      }
      return noAnswer();
    case 585: {
      message::AddFileChangeListener req;
      parse(req, payload);
      // An empty path is passed over and leaves the present watch in place.
      if (!req.path().empty()) watchFolder(phone, record, session, req.path());
      return noAnswer();
    }
    default:
      return std::nullopt;
  }
}

}  // namespace sim::service
