#pragma once
// What a run of the application leaves outside itself when it ends without its own clean-up (a
// crash, kill -9, a power cut), and the next start clears away: the bridge servers it started
// and the folders it held for itself alone (a drop's folder not yet the user's, a restore's
// scratch folder of decrypted copies).
//
// Each run marks what it leaves as its own in a mark file of its own in runMarksFolder(), named
// after the run, and the servers it found running and uses. The next start stops and removes
// only what a run that has ended left: never what a running one (a second instance) started or
// uses, nor anything the application did not make (a user's own adb server, another program's
// folder), nor a folder the run gave to the user.
//
// A run, and a server, is a process id together with the kernel's start time of that process:
// a process id the system has handed out again is never taken for the run or its server.

#include <sys/types.h>

#include <chrono>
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

// The mark file of one run: the bridge servers it started and has not stopped, and those it
// uses without having started them (found running: another instance's, the user's own), each
// by its process and port, and the folders it holds for itself, each by its path and the
// folder's own identity on the disk (device and inode); on the disk as soon as they are noted.
class RunMarks {
 public:
  struct Server {
    RunIdentity process;
    uint16_t port = 0;
    bool started = true;  // false: found running and used
  };
  struct Folder {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
  };

  // This process's marks, in runMarksFolder() as it is at each change.
  static RunMarks& ofThisRun();
  // The marks of a given run in a given folder.
  RunMarks(RunIdentity run, std::string folder);

  // A server this run started: the process listening on `port`.
  void noteServer(pid_t pid, uint16_t port);
  // A server this run found running and uses: no start clears it away while this run runs,
  // and none does on this run's behalf once it has ended. Noting a server this run started
  // itself changes nothing.
  void noteServerInUse(pid_t pid, uint16_t port);
  // The server on that port was stopped or is gone, or this run no longer uses it: not this
  // run's to clear or to keep any more.
  void forgetServer(uint16_t port);
  void forgetAllServers();

  // A folder this run made and holds for itself while it runs: the next start removes it, with
  // everything in it, if this run ends without letting go of it. False when it is no folder or
  // the mark could not be written (the caller then does not use it for what must not outlive
  // the run).
  bool noteFolder(const std::string& path);
  // The folder was removed, or is the user's now: not this run's to clear any more.
  void forgetFolder(const std::string& path);

 private:
  bool save();

  RunIdentity run_;
  std::string folder_;  // empty: runMarksFolder() at each change
  std::mutex mutex_;
  std::vector<Server> servers_;
  std::vector<Folder> folders_;
};

// Whether a running run other than this one names a server on `port` in its mark, as one it
// started or one it uses: another instance of the application still has a server there. An
// empty folder argument means runMarksFolder().
bool anotherRunNamesServerOn(uint16_t port, const std::string& marksFolder = {});

struct LeftoversCleared {
  int serversStopped = 0;
  int foldersRemoved = 0;
  // Another start was clearing the same folder for the whole wait: this one cleared nothing
  // (a later start clears what is left).
  bool waitedOut = false;
};

// At start: for every mark file of a run that no longer runs, stops each server it started that
// is still that very process and that no running run's mark names (as started or as used),
// removes each folder it names that is still that very folder (this user's, not a link), and
// removes the mark file. A server it started that only running runs which did not start it
// use stays named in that mark, so that a later start stops it once none of them uses it any
// more; so does a folder that could not be removed whole, for a later start to remove. A server
// it only used is never stopped. An empty argument means runMarksFolder().
// Starts clearing one folder take turns (two instances launched together): each waits for the
// other's turn to end, at most `waitForOther`.
LeftoversCleared clearLeftoversOfEndedRuns(const std::string& marksFolder = {},
                                           std::chrono::milliseconds waitForOther = std::chrono::seconds(30));

}  // namespace platform
