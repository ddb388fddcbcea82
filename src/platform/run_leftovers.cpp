#include "platform/run_leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Stops the servers of one ended run's mark file; the number stopped.
int stopServersOf(const std::string& markText) {
  std::istringstream lines(markText);
  std::string line;
  bool thisBoot = false;
  int stopped = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "boot") {
      std::string id;
      words >> id;
      thisBoot = !id.empty() && id == bootId();
      continue;
    }
    long pid = 0;
    unsigned long long startTime = 0;
    unsigned port = 0;
    if (kind != "server" || !thisBoot || !(words >> pid >> startTime >> port) || pid <= 0) continue;
    const RunIdentity server{static_cast<pid_t>(pid), static_cast<uint64_t>(startTime)};
    // A process id handed out again since is another program's process.
    if (!isRunning(server)) continue;
    if (stopProcess(server)) ++stopped;
  }
  return stopped;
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
  servers_.push_back(Server{RunIdentity{pid, *started}, port});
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

void RunMarks::save() {
  const std::string path = (folder_.empty() ? runMarksFolder() : folder_) + "/" + runText(run_);
  if (servers_.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  std::string text = "boot " + bootId() + "\n";
  for (const auto& s : servers_)
    text += "server " + std::to_string(s.process.pid) + " " + std::to_string(s.process.startTime) + " " +
            std::to_string(s.port) + "\n";
  writeFileAtomically(path, text);
}

const std::vector<std::string>& runTemporaryFolderPrefixes() {
  static const std::vector<std::string> prefixes{"tavik-drag-", "tavik-media-drag-"};
  return prefixes;
}

std::string runTemporaryFolderTemplate(const std::string& prefix) {
  std::error_code ec;
  return runTemporaryFolderTemplate(prefix, thisRun(), fs::temp_directory_path(ec).string());
}

std::string runTemporaryFolderTemplate(const std::string& prefix, const RunIdentity& run, const std::string& tempFolder) {
  return tempFolder + "/" + prefix + runText(run) + "-XXXXXX";
}

LeftoversCleared clearLeftoversOfEndedRuns(const std::string& marksFolder, const std::string& tempFolder) {
  LeftoversCleared cleared;
  std::error_code ec;
  const std::string marks = marksFolder.empty() ? runMarksFolder() : marksFolder;
  for (const auto& entry : fs::directory_iterator(marks, ec)) {
    const std::string name = entry.path().filename().string();
    const auto run = runAtFront(name);
    if (!run || isRunning(*run)) continue;  // another program's file, or a run still going
    // A file being written when its run was killed is left half-made under another name.
    if (name == runText(*run)) cleared.serversStopped += stopServersOf(readWholeFile(entry.path().string()).value_or(""));
    std::error_code removeError;
    fs::remove(entry.path(), removeError);
  }

  const std::string temp = tempFolder.empty() ? fs::temp_directory_path(ec).string() : tempFolder;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    for (const auto& prefix : runTemporaryFolderPrefixes()) {
      if (name.rfind(prefix, 0) != 0) continue;
      const auto run = runAtFront(name.substr(prefix.size()));
      // Only a folder (not a link to one) of this user's, marked with a run that has ended.
      struct stat st {};
      if (!run || isRunning(*run) || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid())
        break;
      std::error_code removeError;
      if (fs::remove_all(entry.path(), removeError) != static_cast<std::uintmax_t>(-1) && !removeError) ++cleared.foldersRemoved;
      break;
    }
  }
  return cleared;
}

}  // namespace platform
