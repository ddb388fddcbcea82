#include "platform/run_leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/port_query.h"
#include "platform/standard_folders.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// The machine's boot: a mark file of an earlier boot names processes that are all gone, and
// whose ids and start times the processes of this boot may carry again.
std::string bootId() {
  std::string id = readWholeFile("/proc/sys/kernel/random/boot_id").value_or(std::string());
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// "<pid>.<start time>", as mark files and temporary folders name their run.
std::string runText(const RunIdentity& run) {
  return std::to_string(run.pid) + "." + std::to_string(run.startTime);
}

// The run named at the front of `text` ("<pid>.<start time>", then anything but a digit or
// the end); nothing when it names none.
std::optional<RunIdentity> runAtFront(const std::string& text) {
  const char* p = text.c_str();
  char* end = nullptr;
  const long pid = std::strtol(p, &end, 10);
  if (end == p || *end != '.' || pid <= 0) return std::nullopt;
  const char* start = end + 1;
  const unsigned long long time = std::strtoull(start, &end, 10);
  if (end == start || (*end >= '0' && *end <= '9')) return std::nullopt;
  return RunIdentity{static_cast<pid_t>(pid), static_cast<uint64_t>(time)};
}

// Ends the process: asked first, then forced. True once it is gone.
bool stopProcess(const RunIdentity& process) {
  using Clock = std::chrono::steady_clock;
  for (int signal : {SIGTERM, SIGKILL}) {
    if (!isRunning(process)) return true;
    ::kill(process.pid, signal);
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (isRunning(process) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !isRunning(process);
}

// What one mark file names. A line of a kind the reader does not know is passed over, so marks
// written by another version of the application still name what this one knows of.
struct Marked {
  std::vector<RunMarks::Server> servers;  // of this boot only: the others are gone with it
  std::vector<RunMarks::Folder> folders;
};

Marked readMark(const std::string& markText) {
  Marked marked;
  std::istringstream lines(markText);
  std::string line;
  bool thisBoot = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "boot") {
      std::string id;
      words >> id;
      thisBoot = !id.empty() && id == bootId();
    } else if (kind == "server" || kind == "uses") {
      long pid = 0;
      unsigned long long startTime = 0;
      unsigned port = 0;
      if (thisBoot && (words >> pid >> startTime >> port) && pid > 0 && port <= 65535)
        marked.servers.push_back(RunMarks::Server{RunIdentity{static_cast<pid_t>(pid), static_cast<uint64_t>(startTime)},
                                                  static_cast<uint16_t>(port), kind == "server"});
    } else if (kind == "folder") {
      RunMarks::Folder folder;
      words >> folder.device >> folder.inode;
      if (!words || words.get() != ' ') continue;
      std::getline(words, folder.path);
      if (!folder.path.empty() && folder.path.front() == '/') marked.folders.push_back(std::move(folder));
    }
  }
  return marked;
}

Marked readMarkFile(const fs::path& file) { return readMark(readWholeFile(file.string()).value_or("")); }

// A file of the marks folder: the run it is named after, and whether it is whole (named after
// its run alone; a file with more after that name is one a killed run left half-made). Nothing
// for another program's file.
struct MarkFile {
  RunIdentity run;
  bool whole = false;
};
std::optional<MarkFile> markFileOf(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto run = runAtFront(name);
  if (!run) return std::nullopt;
  return MarkFile{*run, name == runText(*run)};
}

// The text of a mark file naming these: "server" for a server the run started, "uses" for one
// it only uses (a kind that earlier versions pass over, as they should: not theirs to stop).
std::string markText(const std::vector<RunMarks::Server>& servers, const std::vector<RunMarks::Folder>& folders) {
  std::string text = "boot " + bootId() + "\n";
  for (const auto& s : servers)
    text += std::string(s.started ? "server " : "uses ") + std::to_string(s.process.pid) + " " +
            std::to_string(s.process.startTime) + " " + std::to_string(s.port) + "\n";
  for (const auto& f : folders)
    text += "folder " + std::to_string(f.device) + " " + std::to_string(f.inode) + " " + f.path + "\n";
  return text;
}

// Whether the path is still that very folder an ended run named, of this user's (not a link,
// nor another folder made since under the same name).
bool stillMarkedFolder(const RunMarks::Folder& folder) {
  struct stat st {};
  return ::lstat(folder.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         static_cast<uint64_t>(st.st_dev) == folder.device && static_cast<uint64_t>(st.st_ino) == folder.inode;
}

enum class FolderCleared { Removed, NotThere, Failed };

// Removes a folder an ended run named, only while it is still that very folder. Failed: it is
// still there, whole or in part.
FolderCleared removeMarkedFolder(const RunMarks::Folder& folder) {
  if (!stillMarkedFolder(folder)) return FolderCleared::NotThere;
  std::error_code ec;
  if (fs::remove_all(folder.path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return FolderCleared::Removed;
  return stillMarkedFolder(folder) ? FolderCleared::Failed : FolderCleared::Removed;
}

}  // namespace

RunIdentity thisRun() {
  static const RunIdentity me{::getpid(), port_query::processStartTime(::getpid()).value_or(0)};
  return me;
}

bool isRunning(const RunIdentity& process) {
  return process.pid > 0 && port_query::processStartTime(process.pid) == process.startTime;
}

std::string runMarksFolder() { return cachesDirectory() + "/runs"; }

RunMarks& RunMarks::ofThisRun() {
  static auto* marks = new RunMarks(thisRun(), std::string());
  return *marks;
}

RunMarks::RunMarks(RunIdentity run, std::string folder) : run_(run), folder_(std::move(folder)) {}

void RunMarks::noteServer(pid_t pid, uint16_t port) {
  const auto started = port_query::processStartTime(pid);
  if (!started) return;  // gone already: nothing to clear
  std::lock_guard<std::mutex> lock(mutex_);
  servers_.erase(std::remove_if(servers_.begin(), servers_.end(), [port](const Server& s) { return s.port == port; }),
                 servers_.end());
  servers_.push_back(Server{RunIdentity{pid, *started}, port, true});
  save();
}

void RunMarks::noteServerInUse(pid_t pid, uint16_t port) {
  const auto started = port_query::processStartTime(pid);
  if (!started) return;  // gone already: nothing to keep
  const RunIdentity server{pid, *started};
  std::lock_guard<std::mutex> lock(mutex_);
  const auto same = std::find_if(servers_.begin(), servers_.end(),
                                 [&](const Server& s) { return s.port == port && s.process == server; });
  if (same != servers_.end()) return;  // named already; one this run started stays so
  servers_.erase(std::remove_if(servers_.begin(), servers_.end(), [port](const Server& s) { return s.port == port; }),
                 servers_.end());
  servers_.push_back(Server{server, port, false});
  save();
}

void RunMarks::forgetServer(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto before = servers_.size();
  servers_.erase(std::remove_if(servers_.begin(), servers_.end(), [port](const Server& s) { return s.port == port; }),
                 servers_.end());
  if (servers_.size() != before) save();
}

void RunMarks::forgetAllServers() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (servers_.empty()) return;
  servers_.clear();
  save();
}

bool RunMarks::noteFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || path.front() != '/' || path.find('\n') != std::string::npos || ::lstat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.erase(std::remove_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == path; }),
                 folders_.end());
  folders_.push_back(Folder{path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  if (save()) return true;
  folders_.pop_back();
  return false;
}

void RunMarks::forgetFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto before = folders_.size();
  folders_.erase(std::remove_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == path; }),
                 folders_.end());
  if (folders_.size() != before) save();
}

bool RunMarks::save() {
  const std::string path = (folder_.empty() ? runMarksFolder() : folder_) + "/" + runText(run_);
  if (servers_.empty() && folders_.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return true;
  }
  return writeFileAtomically(path, markText(servers_, folders_));
}

bool anotherRunNamesServerOn(uint16_t port, const std::string& marksFolder) {
  const std::string marks = marksFolder.empty() ? runMarksFolder() : marksFolder;
  const RunIdentity me = thisRun();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(marks, ec)) {
    const auto mark = markFileOf(entry.path());
    // Only a whole mark of a running run other than this one counts.
    if (!mark || !mark->whole || mark->run == me || !isRunning(mark->run)) continue;
    for (const auto& server : readMarkFile(entry.path()).servers)
      if (server.port == port && isRunning(server.process)) return true;
  }
  return false;
}

namespace {

// Two starts clearing at once would each read, stop and rewrite the same ended runs' marks: one
// could remove a mark the other had just rewritten to keep a server named, and that server would
// never be stopped. They take turns on a lock of the marks folder itself, which the kernel lets
// go when its holder ends, however it ends.
class ClearingTurn {
 public:
  explicit ClearingTurn(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~ClearingTurn() {
    if (fd_ >= 0) ::close(fd_);  // lets the turn go
  }
  ClearingTurn(const ClearingTurn&) = delete;
  ClearingTurn& operator=(const ClearingTurn&) = delete;

  // False when another start held the turn for the whole wait. A folder that cannot be opened
  // (not there yet) holds nothing to clear and needs no turn.
  bool take(std::chrono::milliseconds wait) {
    if (fd_ < 0) return true;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here: as before them
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  int fd_;
};

}  // namespace

LeftoversCleared clearLeftoversOfEndedRuns(const std::string& marksFolder, std::chrono::milliseconds waitForOther) {
  LeftoversCleared cleared;
  std::error_code ec;
  const std::string marks = marksFolder.empty() ? runMarksFolder() : marksFolder;
  ClearingTurn turn(marks);
  if (!turn.take(waitForOther)) {
    cleared.waitedOut = true;
    return cleared;
  }
  struct Ended {
    fs::path file;
    std::optional<Marked> marked;  // none: a file half-made when its run was killed
  };
  std::vector<Ended> ended;
  // Servers a running run started (two instances started at once may both have started, and
  // noted, the same server): it stays while either runs, and is that run's to clear after.
  std::vector<RunIdentity> startedByLive;
  // Servers a running run found running and uses: they stay, and stay named by the ended run
  // that started them.
  std::vector<RunIdentity> usedByLive;
  for (const auto& entry : fs::directory_iterator(marks, ec)) {
    const auto mark = markFileOf(entry.path());
    if (!mark) continue;  // another program's file
    if (isRunning(mark->run)) {
      if (mark->whole) {
        for (const auto& server : readMarkFile(entry.path()).servers)
          (server.started ? startedByLive : usedByLive).push_back(server.process);
      }
      continue;
    }
    ended.push_back({entry.path(), mark->whole ? std::optional<Marked>(readMarkFile(entry.path())) : std::nullopt});
  }
  const auto among = [](const std::vector<RunIdentity>& list, const RunIdentity& process) {
    return std::find(list.begin(), list.end(), process) != list.end();
  };
  for (const auto& e : ended) {
    std::vector<RunMarks::Server> kept;
    // Folders that could not be removed (whole): a later start tries again.
    std::vector<RunMarks::Folder> keptFolders;
    if (e.marked) {
      for (const auto& server : e.marked->servers) {
        // Only a server the run started is its to clear; a process id handed out again since
        // is another program's process.
        if (!server.started || !isRunning(server.process) || among(startedByLive, server.process)) continue;
        if (among(usedByLive, server.process)) {
          kept.push_back(server);
          continue;
        }
        if (stopProcess(server.process)) ++cleared.serversStopped;
      }
      for (const auto& folder : e.marked->folders) {
        const FolderCleared result = removeMarkedFolder(folder);
        if (result == FolderCleared::Removed) ++cleared.foldersRemoved;
        else if (result == FolderCleared::Failed) keptFolders.push_back(folder);
      }
    }
    // The servers kept for a running run that uses them, and the folders that did not go, stay
    // named, for a later start.
    std::error_code removeError;
    if ((kept.empty() && keptFolders.empty()) || !writeFileAtomically(e.file.string(), markText(kept, keptFolders)))
      fs::remove(e.file, removeError);
  }
  return cleared;
}

}  // namespace platform
