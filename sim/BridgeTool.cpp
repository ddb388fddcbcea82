/*
 * Carries out adb and vdb command lines against simulated phones. runBridgeTool parses the
 * arguments into Options and picks a command. start-server, kill-server and devices talk to a
 * server process over loopback, while install, pull, push, get-state and shell work directly on
 * the simulator root and need no running server. startServer runs this same executable again with
 * the "server" command, which ends up in runServer; the two share a pipe on which the new server
 * reports "OK" or the reason it failed.
 */
#include "sim/BridgeTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "Utils/VLLog.h"
#include "platform/port_query.h"
#include "platform/standard_folders.h"
#include "sim/BridgeServer.h"
#include "sim/PhoneShell.h"
#include "sim/SampleMedia.h"
#include "sim/SimRoot.h"

namespace sim {

namespace {

// rest[0] is the command and the remaining entries are its arguments. A readyFd of -1 means that
// no starter is waiting for a report.
struct Options {
  std::string tool = "adb";
  uint16_t port = 0;
  std::string serial;
  std::vector<std::string> rest;
  int readyFd = -1;
};

// Flushed at once, so a program reading the output through a pipe sees pull's progress lines while
// the copy is still running.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// One host request on a fresh connection; the reply after "OKAY" (and its length digits
// when withLength). False when the server is not there or answers FAIL.
bool hostQuery(uint16_t port, const std::string& request, std::string& reply, bool withLength) {
  int fd = connectLoopback(port, 2000);
  if (fd < 0) {
    reply = "cannot connect to daemon at tcp:" + std::to_string(port) + ": Connection refused";
    return false;
  }
  // Something else may listen there and never answer: don't wait for ever.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  char status[4];
  if (sendAll(fd, hostFrame(request)) && recvExact(fd, status, 4)) {
    ok = std::string(status, 4) == "OKAY";
    // A refusal carries a length and a reason, which are read even when the caller expects no text
    // after OKAY. The length is four hex digits: "000C" announces 12 bytes.
    if (withLength || !ok) {
      char hex[5] = {0};
      if (recvExact(fd, hex, 4)) {
        size_t len = std::strtoul(hex, nullptr, 16);
        reply.assign(len, '\0');
        // A text cut short is dropped whole; the result still follows the status word alone.
        if (len && !recvExact(fd, reply.data(), len)) reply.clear();
      }
    }
  }
  ::close(fd);
  return ok;
}

// Alive means that host:version was answered with OKAY, not merely that the port is open. A
// listener that stays silent counts as not alive once the receive limit in hostQuery runs out.
bool serverAlive(uint16_t port) {
  std::string reply;
  return hostQuery(port, "host:version", reply, true);
}

// Names the running binary whatever argv[0] says, which matters because startServer passes the
// bare tool name there. Empty on failure.
std::string selfExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Starts "<self> -P port server --ready-fd 3" fully detached: its own session, standard
// streams on /dev/null and the log file, no other inherited descriptor (the caller's pipe
// must reach end of file as soon as this tool exits).
int startServer(const Options& o, const std::optional<SimRoot>& root) {
  // Starting twice is harmless: with a server already answering, this prints nothing and succeeds.
  if (serverAlive(o.port)) return 0;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    out("error: cannot create pipe\n");
    return 1;
  }
  std::string exe = selfExecutable();
  std::string logPath = root ? (root->logDir() / (o.tool + "-" + std::to_string(o.port) + ".log")).string()
                             : std::string("/dev/null");
  out("* daemon not running; starting now at tcp:" + std::to_string(o.port) + "\n");
  // Forks twice: the middle process opens a new session and leaves at once, so the server is not a
  // child this tool has to reap, and, not being a session leader, it cannot pick up a controlling
  // terminal.
  pid_t child = ::fork();
  if (child < 0) {
    out("error: fork failed\n");
    return 1;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDWR);
    // Opened for appending, so the output of earlier runs on the same port is kept. If the log
    // cannot be opened, the server's output goes to /dev/null.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0) log = devnull;
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::dup2(pipeFds[1], 3);  // dup2 clears close-on-exec on the copy
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    std::string portText = std::to_string(o.port);
    // The order matters to runBridgeTool: it takes --tool and -P only before the command word, and
    // --ready-fd only after "server".
    std::vector<std::string> args = {o.tool, "--tool", o.tool, "-P", portText, "server", "--ready-fd", "3"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // This reaps only the middle process, so it does not wait for the server. The status is not
  // looked at: if the second fork failed, no write end of the pipe is left open and the read below
  // meets end of file.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string answer;
  char buf[256];
  pollfd pfd{pipeFds[0], POLLIN, 0};
  // Ten seconds for the whole answer, however many reads it takes. The loop reads to end of file
  // rather than stopping at "OK", since an error text may arrive in pieces.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The deadline can pass between the loop's check and this second look at the clock. The lower
    // bound of 1 ms below keeps a negative value from poll, which would take it as waiting without
    // limit.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (::poll(&pfd, 1, std::max(left, 1)) <= 0) break;
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // Anything else is the text sent by fail in runServer, or nothing at all if the server ended or
  // stayed silent until the deadline.
  if (answer.rfind("OK", 0) == 0) {
    out("* daemon started successfully\n");
    return 0;
  }
  out("error: could not install *smartsocket* listener: " + (answer.empty() ? std::string("server did not start") : answer) +
      "\n* failed to start daemon\n");
  return 1;
}

// The process the server's environment names as its owner, watched through a descriptor that
// becomes readable once it has ended. Without an owner named, -1 (the server runs until it is
// killed or its root goes). An owner that has already ended (its start time no longer matches
// the running process of that id) is reported as ended at once.
struct ServerOwner {
  int fd = -1;
  bool endedAtStart = false;
  ServerOwner() {
    const char* text = std::getenv(kServerOwnerEnvironmentVariable);
    if (!text || !*text) return;
    unsigned long long pidNumber = 0, start = 0;
    // The form is "pid:start time", for example "4242:987654". Text that doesn't parse, or a pid
    // of 0, counts as no owner named.
    if (std::sscanf(text, "%llu:%llu", &pidNumber, &start) != 2 || pidNumber == 0) return;
    const auto pid = static_cast<pid_t>(pidNumber);
    // Fails when no process has this id. Any failure here is taken as an owner that has ended.
    fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The start time is read after the descriptor is open: a match names the very process
    // the descriptor watches, never a later one given the same id.
    if (fd < 0 || platform::port_query::processStartTime(pid).value_or(0) != start) endedAtStart = true;
  }
  ~ServerOwner() {
    if (fd >= 0) ::close(fd);
  }
  // The destructor closes fd, so a copy would close the same descriptor twice.
  ServerOwner(const ServerOwner&) = delete;
  ServerOwner& operator=(const ServerOwner&) = delete;
  bool ended() const {
    if (endedAtStart) return true;
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only looks and never blocks the server's loop. A failing poll counts as an
    // owner still running.
    return ::poll(&p, 1, 0) > 0;
  }
};

// Serves in the foreground until killed and returns the exit code. The order of the steps counts:
// service installed, port bound, pid file written, and only then "OK" to the starter.
int runServer(const Options& o, const std::optional<SimRoot>& root, const std::function<void()>& installService) {
  // Gives the reason to the waiting startServer, which prints it, and to stderr, which is the log
  // file when startServer launched this process. Closing the descriptor ends the starter's read.
  auto fail = [&](const std::string& msg) {
    if (o.readyFd >= 0) {
      (void)!::write(o.readyFd, msg.data(), msg.size());
      ::close(o.readyFd);
    }
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
  };
  if (!root) return fail("no simulator root (set TAVIK_SIM_ROOT)");
  ::prctl(PR_SET_NAME, o.tool.c_str(), 0, 0, 0);
  // The server's own log files live in the simulator root, apart from the app's. Once the root
  // is removed they are no longer written: a flush would make its folders again, left behind.
  const fs::path logHome = root->logDir() / (o.tool + "-" + std::to_string(o.port));
  platform::setStandardFoldersRoot(logHome.string());
  std::error_code made;
  // The outcome is not checked: while the folder doesn't exist, the flusher skips its write.
  fs::create_directories(logHome, made);
  std::atomic<bool> flushing{true};
  std::mutex flushMutex;
  std::condition_variable flushCv;
  std::thread flusher([&] {
    std::unique_lock lock(flushMutex);
    while (flushing) {
      // The mutex is free only during this wait, so the flag normally turns false here, and the
      // round still finishes with a last write. An early wake-up merely writes the logs sooner.
      flushCv.wait_for(lock, std::chrono::seconds(1));
      std::error_code ec;
      if (fs::is_directory(logHome, ec)) VLLog::outputLogToFile();
    }
  });
  // Ends the flusher on each way out of runServer, the early returns included; destroying a thread
  // that was not joined would terminate the process. Declared before the server, it is destroyed
  // after it, so logs are still written while the server winds down.
  struct StopFlusher {
    std::atomic<bool>& flag;
    std::condition_variable& cv;
    std::mutex& m;
    std::thread& t;
    ~StopFlusher() {
      {
        // Without the lock the notification could fall between the thread's check of the flag and
        // its wait, and the join would take up to a second longer.
        std::lock_guard lock(m);
        flag = false;
      }
      cv.notify_all();
      t.join();
    }
  } stopFlusher{flushing, flushCv, flushMutex, flusher};
  ::signal(SIGPIPE, SIG_IGN);
  // Runs before the port is open, so the first client already finds the service in place. With
  // SIGPIPE ignored by now, writing to a client that has gone returns an error instead of ending
  // the process.
  if (installService) installService();
  BridgeServer server(*root, o.tool == "vdb" ? BridgeKind::Vdb : BridgeKind::Adb);
  std::string err = server.start(o.port);
  if (!err.empty()) return fail(err);
  // Written only once the port is bound, so a start that fails on a busy port leaves the running
  // server's pid file alone.
  fs::path pidFile = root->runDir() / (o.tool + "-" + std::to_string(server.port()) + ".pid");
  writeFileAtomically(pidFile, std::to_string(::getpid()) + "\n");
  // Sent last: when start-server reports success, the port is already listening.
  if (o.readyFd >= 0) {
    (void)!::write(o.readyFd, "OK", 2);
    ::close(o.readyFd);
  }
  std::fprintf(stderr, "%s server %d listening on tcp:%u\n", o.tool.c_str(), ::getpid(), server.port());
  // A server whose simulator root was removed (a test that ended without kill-server) has
  // nothing left to serve, nor one whose owner has ended: it quits by itself rather than hold
  // its port for ever.
  const ServerOwner owner;
  // The one-second limit sets how soon a removed root or an ended owner is noticed. requestKill
  // makes the next wait return true, so these cases leave through the same shutdown as host:kill.
  while (!server.waitUntilKilledFor(std::chrono::seconds(1))) {
    std::error_code ec;
    // An error while looking counts as gone too.
    if (!fs::exists(root->phonesDir(), ec)) {
      std::fprintf(stderr, "%s server on tcp:%u: simulator root is gone, quitting\n", o.tool.c_str(), server.port());
      server.requestKill();
    } else if (owner.ended()) {
      std::fprintf(stderr, "%s server on tcp:%u: its owner has ended, quitting\n", o.tool.c_str(), server.port());
      server.requestKill();
    }
  }
  server.stop();
  std::error_code ec;
  fs::remove(pidFile, ec);
  std::fprintf(stderr, "%s server on tcp:%u stopped\n", o.tool.c_str(), server.port());
  return 0;
}

// Returns 1 if nothing listens or the kill isn't answered with OKAY in time. After OKAY it waits
// for the port to close, so that a start right afterwards doesn't meet the old server; that wait
// is bounded at 100 tries with 20 ms between them, and the result is 0 either way.
int killServer(const Options& o) {
  std::string reply;
  int fd = connectLoopback(o.port, 2000);
  if (fd < 0) {
    out("cannot connect to daemon at tcp:" + std::to_string(o.port) + ": Connection refused\n");
    return 1;
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char status[4] = {0};
  bool ok = sendAll(fd, hostFrame("host:kill")) && recvExact(fd, status, 4) && std::string(status, 4) == "OKAY";
  ::close(fd);
  if (!ok) {
    out("error: server did not accept kill\n");
    return 1;
  }
  // Wait until nothing listens any more.
  for (int i = 0; i < 100; ++i) {
    int probe = connectLoopback(o.port, 200);
    if (probe < 0) return 0;
    ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The phone a direct command acts on (the -s serial, else the only listed phone).
std::optional<PhoneState> pickPhone(const Options& o, const SimRoot& root, std::string& error) {
  // This server is never started; it only lends its listedPhones, so direct commands choose among
  // the phones a server of this kind would list.
  BridgeServer view(root, o.tool == "vdb" ? BridgeKind::Vdb : BridgeKind::Adb);
  auto phones = view.listedPhones();
  std::optional<PhoneState> phone;
  if (o.serial.empty()) {
    if (phones.size() == 1) phone = phones.front();
    else error = phones.empty() ? "error: no devices/emulators found" : "error: more than one device/emulator";
  } else {
    for (auto& p : phones) {
      if (p.serial == o.serial) phone = p;
    }
    if (!phone) error = "error: device '" + o.serial + "' not found";
  }
  // A listed phone can still be offline or unauthorized. The text is built before the reset
  // because it reads the phone's state.
  if (phone && phone->bridgeState != "device") {
    error = phone->bridgeState == "unauthorized"
                ? "error: device unauthorized.\nPlease check the confirmation dialog on your device."
                : "error: device " + phone->bridgeState;
    phone.reset();
  }
  return phone;
}

int install(const Options& o, SimRoot& root) {
  std::string error;
  auto phone = pickPhone(o, root, error);
  if (!phone) {
    out("adb: " + error + "\n");
    return 1;
  }
  std::string apk;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    // --user takes a value, so both words are skipped: "install -r --user 0 app.apk" leaves
    // app.apk. With several file names the last one wins.
    if (o.rest[i] == "--user") {
      ++i;
      continue;
    }
    if (o.rest[i][0] == '-') continue;
    apk = o.rest[i];
  }
  if (apk.empty() || !fs::is_regular_file(apk)) {
    out("adb: failed to stat " + apk + ": No such file or directory\n");
    return 1;
  }
  out("Performing Streamed Install\n");
  std::string result = installApk(root, phone->serial, apk, false);
  // The text alone decides the outcome; anything not beginning with "Success" becomes the reason
  // in the failure line.
  if (result.rfind("Success", 0) == 0) {
    out(result);
    return 0;
  }
  out("adb: failed to install " + apk + ": " + result);
  return 1;
}

int pull(const Options& o, SimRoot& root) {
  std::vector<std::string> paths;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    // Accepted and without effect here: progress is printed either way.
    if (o.rest[i] == "-p" || o.rest[i] == "-a") continue;
    paths.push_back(o.rest[i]);
  }
  if (paths.size() != 2) {
    out("adb: error: pull requires a phone path and a local path\n");
    return 1;
  }
  std::string error;
  auto phone = pickPhone(o, root, error);
  if (!phone) {
    out("adb: " + error + "\n");
    return 1;
  }
  const std::string& remote = paths[0];
  auto host = resolvePhonePath(root.storageDir(phone->serial), remote);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) {
    out("adb: error: failed to stat remote object '" + remote + "': No such file or directory\n");
    return 1;
  }
  fs::path local = paths[1];
  if (fs::is_directory(local, ec)) local /= host->filename();
  // The copy grows under a hidden name in the target folder and is renamed when complete, so a
  // partial file never appears under the final name. Pulling a.jpg into the folder out writes
  // out/.a.jpg.pull-tmp first. Being in the same folder keeps the rename within one file system.
  fs::path tmp = local.parent_path() / ("." + local.filename().string() + ".pull-tmp");
  std::ifstream in(*host, std::ios::binary);
  std::ofstream dst(tmp, std::ios::binary | std::ios::trunc);
  if (!in || !dst) {
    out("adb: error: cannot create '" + local.string() + "': " + std::strerror(errno) + "\n");
    return 1;
  }
  const uint64_t total = fs::file_size(*host, ec);
  // Negative means no drop. The limit is tested before a block is written: with 100000 and blocks
  // of 65536 bytes, the first block passes and the second, reaching 131072, ends the pull.
  const int64_t dropAfter = phone->faults.syncDropAfterBytes;
  uint64_t done = 0;
  int lastPercent = -1;
  std::vector<char> buf(kSyncMaxData);
  auto started = std::chrono::steady_clock::now();
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The final short read puts the stream in a failed state, yet its bytes count, so gcount
    // decides and not the stream.
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (dropAfter >= 0 && static_cast<int64_t>(done + n) > dropAfter) {
      dst.close();
      fs::remove(tmp, ec);
      out("adb: error: failed to copy '" + remote + "' to '" + local.string() + "': remote connection closed\n");
      return 1;
    }
    dst.write(buf.data(), n);
    done += static_cast<uint64_t>(n);
    // A 200000-byte file shows 32, 65 and 98 percent. Repeated values are not printed, and 100 is
    // left to the summary line.
    int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (percent != lastPercent && percent < 100) {
      char line[64];
      std::snprintf(line, sizeof line, "[%3d%%] ", percent);
      out(line + remote + "\n");
      lastPercent = percent;
    }
  }
  // Closing writes out what is still buffered. A failed write earlier in the loop leaves the
  // stream failed, so the one check after this covers the whole copy.
  dst.close();
  if (!dst) {
    fs::remove(tmp, ec);
    out("adb: error: failed to write '" + local.string() + "'\n");
    return 1;
  }
  fs::rename(tmp, local, ec);
  if (ec) {
    fs::remove(tmp, ec);
    out("adb: error: cannot store '" + local.string() + "'\n");
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char summary[160];
  std::snprintf(summary, sizeof summary, ": 1 file pulled, 0 skipped. %.1f MB/s (%llu bytes in %.3fs)\n",
                secs > 0 ? done / secs / 1e6 : 0.0, static_cast<unsigned long long>(done), secs);
  out(remote + summary);
  return 0;
}

int push(const Options& o, SimRoot& root) {
  if (o.rest.size() != 3) {
    out("adb: error: push requires a local path and a phone path\n");
    return 1;
  }
  std::string error;
  auto phone = pickPhone(o, root, error);
  if (!phone) {
    out("adb: " + error + "\n");
    return 1;
  }
  std::string remote = o.rest[2];
  fs::path local = o.rest[1];
  // A trailing slash names a folder: a.mp3 pushed to "/sdcard/Music/" becomes
  // "/sdcard/Music/a.mp3".
  if (!remote.empty() && remote.back() == '/') remote += local.filename().string();
  auto host = resolvePhonePath(root.storageDir(phone->serial), remote);
  std::error_code ec;
  if (!host || !fs::is_regular_file(local, ec)) {
    out("adb: error: cannot push '" + local.string() + "' to '" + remote + "'\n");
    return 1;
  }
  // An error here is overwritten by the next call; if the folder is missing, the copy itself fails
  // and reports it.
  fs::create_directories(host->parent_path(), ec);
  fs::copy_file(local, *host, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    out("adb: error: " + ec.message() + "\n");
    return 1;
  }
  out(local.string() + ": 1 file pushed, 0 skipped.\n");
  return 0;
}

}  // namespace

// Options count only before the command word, so "shell ls -s" passes its -s on to the phone. For
// the port, -P beats the environment variable, which beats the default.
int runBridgeTool(const std::string& toolName, const std::vector<std::string>& args,
                  const std::function<void()>& installService) {
  Options o;
  o.tool = toolName == "vdb" ? "vdb" : "adb";
  const char* envPort = std::getenv(o.tool == "vdb" ? "ANDROID_VDB_SERVER_PORT" : "ANDROID_ADB_SERVER_PORT");
  o.port = static_cast<uint16_t>(envPort ? std::atoi(envPort) : 0);
  // atoi yields 0 for text that is no number, so such a value falls back to the default as well.
  if (o.port == 0) o.port = o.tool == "vdb" ? 6037 : 5037;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (o.rest.empty() && a == "-P" && i + 1 < args.size()) {
      long p = std::strtol(args[++i].c_str(), nullptr, 10);
      if (p <= 0 || p > 65535) {
        out("adb: error: invalid port '" + args[i] + "'\n");
        return 1;
      }
      o.port = static_cast<uint16_t>(p);
    } else if (o.rest.empty() && a == "-s" && i + 1 < args.size()) {
      o.serial = args[++i];
    } else if (o.rest.empty() && a == "--tool" && i + 1 < args.size()) {
      // Changes the tool but not the port, which was already chosen from toolName; startServer
      // passes -P along with it.
      o.tool = args[++i] == "vdb" ? "vdb" : "adb";
    } else if (!o.rest.empty() && o.rest[0] == "server" && a == "--ready-fd" && i + 1 < args.size()) {
      o.readyFd = std::atoi(args[++i].c_str());
    } else {
      o.rest.push_back(a);
    }
  }
  if (o.rest.empty()) {
    out("usage: " + o.tool + " [-P port] [-s serial] start-server|kill-server|devices|install|pull|push|shell|version\n");
    return 1;
  }
  // May be empty. The commands handled before the check further down cope without a root:
  // startServer then logs to /dev/null, and runServer makes its own check.
  auto root = SimRoot::fromEnvironmentOrExecutable();
  const std::string& cmd = o.rest[0];
  if (cmd == "version") {
    out("Android Debug Bridge version 1.0.41\nVersion 34.0.4-tavik-sim\nInstalled as " + selfExecutable() + "\n");
    return 0;
  }
  if (cmd == "start-server") return startServer(o, root);
  if (cmd == "kill-server") return killServer(o);
  if (cmd == "server" || cmd == "nodaemon") return runServer(o, root, installService);
  if (cmd == "devices") {
    // Starts a server on demand. The "* daemon" lines of that start go to the same output, ahead
    // of the list.
    if (!serverAlive(o.port) && startServer(o, root) != 0) return 1;
    std::string list;
    if (!hostQuery(o.port, "host:devices", list, true)) {
      out("error: " + list + "\n");
      return 1;
    }
    out("List of devices attached\n" + list + "\n");
    return 0;
  }
  if (!root) {
    out("error: no simulator root (set TAVIK_SIM_ROOT)\n");
    return 1;
  }
  if (cmd == "install") return install(o, *root);
  if (cmd == "pull") return pull(o, *root);
  if (cmd == "push") return push(o, *root);
  if (cmd == "get-state") {
    std::string error;
    auto phone = pickPhone(o, *root, error);
    // pickPhone returns only phones in the state "device", so other states come out as its error
    // text with exit code 1.
    out(phone ? phone->bridgeState + "\n" : error + "\n");
    return phone ? 0 : 1;
  }
  if (cmd == "shell") {
    std::string error;
    auto phone = pickPhone(o, *root, error);
    if (!phone) {
      out(error + "\n");
      return 1;
    }
    std::string command;
    // The words are joined with single spaces, so quoting done by the caller's shell is gone: the
    // phone's shell splits the line anew.
    for (size_t i = 1; i < o.rest.size(); ++i) command += (i > 1 ? " " : "") + o.rest[i];
    // The exit code is 0 whatever the phone's command printed.
    out(runPhoneShell(*root, phone->serial, command, o.tool == "vdb"));
    return 0;
  }
  out(o.tool + ": unknown command " + cmd + "\n");
  return 1;
}

}  // namespace sim
