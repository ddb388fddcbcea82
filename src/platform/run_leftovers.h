#pragma once
// What a run of the application leaves outside itself when it ends without its own clean-up (a
// crash, kill -9, a power cut), and the next start clears away: the bridge servers it started
// and its temporary folders (drag-outs).
//
// Each run marks what it leaves as its own: its servers in a mark file of its own in
// runMarksFolder(), named after the run, and its temporary folders by their names. The next
// start stops and removes only what a run that has ended left: never what a running one (a
// second instance) uses, nor anything the application did not make (a user's own adb server,
// another program's folder).
//
// A run, and a server, is a process id together with the kernel's start time of that process:
// a process id the system has handed out again is never taken for the run or its server.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct RunIdentity {
  pid_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot

  bool operator==(const RunIdentity&) const = default;
};

// This process.
RunIdentity thisRun();
// The process runs now and is the one that started at that time.
bool isRunning(const RunIdentity& process);

// The folder of every run's mark file: "runs" in the application's cache folder.
std::string runMarksFolder();

// The mark file of one run: the bridge servers it started and has not stopped, each by its
// process and port, on the disk as soon as they are noted.
class RunMarks {
 public:
  // This process's marks, in runMarksFolder() as it is at each change.
  static RunMarks& ofThisRun();
  // The marks of a given run in a given folder.
  RunMarks(RunIdentity run, std::string folder);

  // A server this run started: the process listening on `port`.
  void noteServer(pid_t pid, uint16_t port);
  // The server on that port was stopped or is gone: not this run's to clear any more.
  void forgetServer(uint16_t port);
  void forgetAllServers();

 private:
  struct Server {
    RunIdentity process;
    uint16_t port = 0;
  };
  void save();

  RunIdentity run_;
  std::string folder_;  // empty: runMarksFolder() at each change
  std::mutex mutex_;
  std::vector<Server> servers_;
};

// The name prefixes of the run's temporary folders: "tavik-drag-" and "tavik-media-drag-".
const std::vector<std::string>& runTemporaryFolderPrefixes();
// A template for mkdtemp or QTemporaryDir, in the system's temporary folder, that marks the
// folder as this run's: "<temp>/<prefix><pid>.<start time>-XXXXXX". prefix is one of
// runTemporaryFolderPrefixes().
std::string runTemporaryFolderTemplate(const std::string& prefix);
std::string runTemporaryFolderTemplate(const std::string& prefix, const RunIdentity& run, const std::string& tempFolder);

struct LeftoversCleared {
  int serversStopped = 0;
  int foldersRemoved = 0;
};

// At start: for every mark file of a run that no longer runs, stops each server it names that
// is still that very process, and removes the mark file; removes every temporary folder of the
// prefixes above whose run no longer runs. Empty arguments mean runMarksFolder() and the
// system's temporary folder.
LeftoversCleared clearLeftoversOfEndedRuns(const std::string& marksFolder = {}, const std::string& tempFolder = {});

}  // namespace platform
