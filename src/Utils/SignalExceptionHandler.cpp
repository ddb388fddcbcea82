/*
 * Turns a fatal signal or an uncaught exception into a crash log on disk, then lets the process
 * end by the default handling. Installation copies the folders, texts and UTC offset into fixed
 * global buffers before it registers the handlers, since the signal path takes its data from them.
 * The signal path builds its text in stack buffers through SafeText, while the exception path
 * fills a VLCrashRecord with ordinary strings. Both meet in writeCrashLogSafe(), which also notes
 * the outcome in the common log.
 */
#include "Utils/SignalExceptionHandler.h"

#include "platform/dispatch.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "Utils/BundleEx.h"
#include "Utils/VLLog.h"
#include "platform/files.h"
#include "platform/standard_folders.h"

namespace {

// Installation, the handler's signal mask and restoreDefaultSignals() all loop over this list, so
// a signal added here is caught, blocked and restored alike.
constexpr int kCrashSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};
// Entries 1 to 10 of the signal handler write a log; later ones go straight to the default
// handling, so repeated crashes cannot keep the process busy.
constexpr int kMaxHandlerEntries = 10;
constexpr int kSignalStackFrames = 10;
// Size of the arrays given to ::backtrace(), and the frame limit for uncaught exceptions; signal
// logs keep only kSignalStackFrames of what was captured.
constexpr int kMaxCapturedFrames = 128;
constexpr size_t kAltStackSize = 256 * 1024;

// ---- state prepared at installation, read by the handlers -------------------------------

char gCachesDir[PATH_MAX];       // the user's Caches folder
// An empty string means not yet filled: appendCrashLogLine() then writes nothing, and saveCreash()
// fills it first.
char gCommonLogPath[PATH_MAX];   // the common log file
char gAppInfo[1024];             // crashAppInfoString()
char gSignalReason[512];         // localised "Signal %d was raised.\n%@"
std::atomic<long> gUtcOffset{0};  // local time minus UTC, in seconds
std::atomic<int> gCrashCount{0};
// Stays null until installation; handleException() then falls back to std::abort.
std::terminate_handler gPreviousTerminate = nullptr;

// Guards the three strings below. The signal handler must not wait for a lock, so it reads the
// finished copy in gAppInfo instead.
std::mutex gInfoMutex;
std::string gDisplayName = "tavikdesk";
std::string gShortVersion = "0.1.0";
std::string gBuildVersion = "1";

// Static, so the first thread that asks for an alternate stack needs no allocation. It has to hold
// the handler's local buffers, among them 16 KiB of stack text and several PATH_MAX paths.
alignas(16) char gMainAltStack[kAltStackSize];

// ---- async-signal-safe text building ------------------------------------------------------

class SafeText {
 public:
  // Borrows the buffer, which must outlive this object; cap counts the terminator and must be at
  // least 1.
  SafeText(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }
  SafeText& add(const char* s, size_t n) {
    // Stops one byte short of the capacity, so the terminator fits; text beyond that is dropped
    // without notice.
    for (size_t i = 0; i < n && len_ + 1 < cap_; ++i) buf_[len_++] = s[i];
    buf_[len_] = '\0';
    return *this;
  }
  SafeText& add(const char* s) { return add(s, std::strlen(s)); }
  SafeText& add(char c) { return add(&c, 1); }
  // Digits are collected from the lowest up and then added in reverse. Width is a minimum filled
  // with zeros: 7 with width 2 gives "07", while a longer number is kept whole.
  SafeText& addUnsigned(unsigned long long v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) add('0');
    while (n > 0) add(digits[--n]);
    return *this;
  }
  SafeText& addSigned(long long v) {
    if (v < 0) {
      add('-');
      // Negating the smallest long long would overflow, so 1 is added before the negation and
      // again afterwards as unsigned: -5 becomes -4, then 4, then 5.
      return addUnsigned(static_cast<unsigned long long>(-(v + 1)) + 1);
    }
    return addUnsigned(static_cast<unsigned long long>(v));
  }
  // A frame in the platform's list notation: indented, quoted, escaped.
  SafeText& addQuoted(const char* s, size_t n) {
    add("    \"");
    for (size_t i = 0; i < n; ++i) {
      if (s[i] == '"' || s[i] == '\\') add('\\');
      add(s[i]);
    }
    return add('"');
  }
  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// Cuts the text to cap - 1 bytes and always terminates it; a cap of 0 would wrap around, so it
// must be at least 1.
void copyInto(char* dst, size_t cap, const std::string& src) {
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Local civil time from seconds since 1970 and the offset fixed at installation.
struct CivilTime {
  long long year;
  unsigned month, day, hour, minute, second;
};

// Plain arithmetic on the stored offset stands in for localtime_r(), which is not
// async-signal-safe.
CivilTime civilTime(long long t) {
  t += gUtcOffset.load(std::memory_order_relaxed);
  long long days = t / 86400;
  long long rem = t % 86400;
  // Division rounds towards zero, so times before 1970 need a step back: -1 gives remainder 86399
  // on day -1, which is 23:59:59 of the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days to civil date (proleptic Gregorian).
  long long z = days + 719468;
  // Eras are blocks of 400 years, or 146097 days, counted from 1 March of year 0. The subtraction
  // for negative z makes the division round down, so doe stays within 0 to 146096.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, which puts the leap day at the end of the year. For day 0 of
  // 1970, doe is 135080, yoe 369 and doy 306, so mp is 10, the date 1 January, and the year 1969
  // goes up by one below.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

void addDate(SafeText& t, const CivilTime& c) {
  t.addSigned(c.year).add('-').addUnsigned(c.month, 2).add('-').addUnsigned(c.day, 2);
}

// mkdir -p with async-signal-safe calls.
void makeFolders(const char* path) {
  char buf[PATH_MAX];
  SafeText p(buf, sizeof buf);
  p.add(path);
  // Each slash after the first character is briefly replaced by a terminator, so "/a/b" creates
  // "/a" here and "/a/b" after the loop. Results are ignored because a folder often exists
  // already; a real failure shows when the log file is opened.
  for (size_t i = 1; i < p.size(); ++i) {
    if (buf[i] == '/') {
      buf[i] = '\0';
      ::mkdir(buf, 0755);
      buf[i] = '/';
    }
  }
  ::mkdir(buf, 0755);
}

// Appends one line to the common log file directly: the line cache would die with the
// process, so the outcome of the crash log is written where it survives.
void appendCrashLogLine(int line, const char* message, int error) {
  if (gCommonLogPath[0] == '\0') return;
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  CivilTime c = civilTime(tv.tv_sec);
  char buf[1024];
  SafeText t(buf, sizeof buf);
  t.add('[');
  addDate(t, c);
  t.add(' ').addUnsigned(c.hour, 2).add(':').addUnsigned(c.minute, 2).add(':').addUnsigned(c.second, 2);
  // Microseconds are padded to six digits, so 123 reads ".000123" and not ".123".
  t.add('.').addUnsigned(static_cast<unsigned long long>(tv.tv_usec), 6).add("][pid=");
  t.addSigned(::getpid()).add(",tid=").addUnsigned(static_cast<unsigned long long>(::syscall(SYS_gettid)));
  t.add("][ERROR][func=bool SignalExceptionHandler::saveCreash(const VLCrashRecord&, const std::string&),line=");
  t.addSigned(line).add("] ").add(message);
  if (error != 0) t.add("errno ").addSigned(error);
  t.add(" \n");
  // Without O_CREAT a missing log file stays missing and the line is dropped. O_APPEND puts the
  // write at the current end even when others write to the same file.
  int fd = ::open(gCommonLogPath, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  platform::writeAll(fd, t.c_str(), t.size());
  ::close(fd);
}

// Writes a crash log with async-signal-safe calls only: a temporary file in the crash
// folder, synced, then renamed into place. Returns whether it succeeded.
bool writeCrashLogSafe(const char* folder, const char* reason, const char* name, const char* stack) {
  char dir[PATH_MAX];
  SafeText d(dir, sizeof dir);
  d.add(gCachesDir).add('/').add(folder);
  makeFolders(dir);

  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  CivilTime c = civilTime(tv.tv_sec);
  char path[PATH_MAX];
  SafeText p(path, sizeof path);
  p.add(dir).add("/Crash_");
  addDate(p, c);
  p.add(' ').addUnsigned(c.hour, 2).addUnsigned(c.minute, 2).addUnsigned(c.second, 2).add(".log");
  char tmp[PATH_MAX];
  SafeText tp(tmp, sizeof tmp);
  // The thread id keeps two threads that crash in the same second from writing into one temporary
  // file.
  tp.add(path).add(".tmp.").addUnsigned(static_cast<unsigned long long>(::syscall(SYS_gettid)));

  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int error = 0;
  bool ok = fd >= 0;
  if (!ok) error = errno;
  // After the first failure the remaining pieces are skipped, and the first error is the one
  // reported.
  auto put = [&](const char* s) {
    if (ok && !platform::writeAll(fd, s, std::strlen(s))) {
      ok = false;
      error = errno;
    }
  };
  put("Exception reason：");
  put(reason);
  put("\nException name：");
  put(name);
  put("\nException stack：");
  put(stack);
  if (fd >= 0) {
    // Synced before the rename, so the final name does not appear ahead of contents that are still
    // on their way to the disk.
    if (ok && ::fsync(fd) != 0) {
      ok = false;
      error = errno;
    }
    ::close(fd);
  }
  if (ok && ::rename(tmp, path) != 0) {
    ok = false;
    error = errno;
  }
  // Removes the partial file, but only if this call opened it.
  if (!ok && fd >= 0) ::unlink(tmp);
  if (ok) {
    appendCrashLogLine(__LINE__, "把crash日志写入本地成功", 0);
  } else {
    appendCrashLogLine(__LINE__, "把crash日志写入本地发生错误:", error);
  }
  return ok;
}

// The symbolised text of one frame, through a pipe: backtrace_symbols_fd neither
// allocates nor locks the heap.
size_t symboliseFrame(void* frame, char* out, size_t cap) {
  int fds[2];
  // On this failure out is left untouched, so callers must go by the returned length and not by a
  // terminator.
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  ::backtrace_symbols_fd(&frame, 1, fds[1]);
  ::close(fds[1]);
  size_t len = 0;
  for (;;) {
    // The write end is closed by now, so read() reports the end of the data instead of blocking;
    // one byte of out is kept for the terminator.
    if (len + 1 >= cap) break;
    ssize_t r = ::read(fds[0], out + len, cap - 1 - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += static_cast<size_t>(r);
  }
  ::close(fds[0]);
  while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r')) --len;
  out[len] = '\0';
  return len;
}

// Has to run before a signal is raised again or abort() is called, or the crash handler would be
// entered once more.
void restoreDefaultSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);
}

void signalEntry(int sig) { crashSignalHandler(sig); }

std::string operatingSystemVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = line.substr(12);
      // Strips one pair of quotes: PRETTY_NAME="Name" yields Name, to which the kernel name and
      // release are added in brackets.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      struct utsname u {};
      if (::uname(&u) == 0) v += std::string(" (") + u.sysname + " " + u.release + ")";
      return v;
    }
  }
  struct utsname u {};
  if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "Linux";
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle() returns malloc'ed memory, hence std::free as the deleter; a name it cannot
  // demangle is returned as it came.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Produces the same layout as the signal handler does with addQuoted(), so both kinds of log read
// alike; no frames gives just the two brackets.
std::string stackText(const std::vector<std::string>& frames) {
  std::string out = "(\n";
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string escaped;
    for (char c : frames[i]) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    out += "    \"" + escaped + "\"";
    out += i + 1 < frames.size() ? ",\n" : "\n";
  }
  return out + ")";
}

// Allocates strings, so it serves the exception path and backtrace(), not the signal handler.
std::vector<std::string> captureFrames(int limit) {
  void* frames[kMaxCapturedFrames];
  int n = ::backtrace(frames, kMaxCapturedFrames);
  if (n > limit) n = limit;
  std::vector<std::string> out;
  char buf[1024];
  for (int i = 0; i < n; ++i) {
    size_t len = symboliseFrame(frames[i], buf, sizeof buf);
    out.emplace_back(buf, len);
  }
  return out;
}

// Owned by a thread_local, so the destructor runs at thread end. The stack is disabled before it
// is freed, otherwise the kernel would still point at released memory.
struct ThreadAltStack {
  void* memory = nullptr;
  ~ThreadAltStack() {
    if (!memory) return;
    stack_t disable {};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    std::free(memory);
  }
};

}  // namespace

// ---- the handlers ---------------------------------------------------------------------------

void crashSignalHandler(int sig) {
  // The calls below may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  int entry = gCrashCount.fetch_add(1) + 1;
  if (entry <= kMaxHandlerEntries) {
    // Stack, on this (alternate) stack.
    void* frames[kMaxCapturedFrames];
    int n = ::backtrace(frames, kMaxCapturedFrames);
    if (n > kSignalStackFrames) n = kSignalStackFrames;
    char stackBuf[16384];
    SafeText stack(stackBuf, sizeof stackBuf);
    stack.add("(\n");
    for (int i = 0; i < n; ++i) {
      char frame[1024];
      size_t len = symboliseFrame(frames[i], frame, sizeof frame);
      stack.addQuoted(frame, len).add(i + 1 < n ? ",\n" : "\n");
    }
    stack.add(')');

    // Reason: the localised "Signal %d was raised.\n%@" filled in.
    char reasonBuf[2048];
    SafeText reason(reasonBuf, sizeof reasonBuf);
    bool numberDone = false, infoDone = false;
    // Replaces the first %d and the first %@ in whichever order a translation has them, and copies
    // everything else. For signal 11 the text starts "Signal 11 was raised." The sources hold at
    // most 511 and 1023 characters, so the 2048 bytes suffice.
    for (const char* f = gSignalReason; *f; ++f) {
      if (f[0] == '%' && f[1] == 'd' && !numberDone) {
        reason.addSigned(sig);
        numberDone = true;
        ++f;
      } else if (f[0] == '%' && f[1] == '@' && !infoDone) {
        reason.add(gAppInfo);
        infoDone = true;
        ++f;
      } else {
        reason.add(*f);
      }
    }
    writeCrashLogSafe(kSignalCrashFolder, reason.c_str(), kUncaughtExceptionHandlerSignalExceptionName, stack.c_str());
  }
  // Default handling again, then the signal once more: it is delivered (and ends the
  // process) as soon as this handler returns, whether it came from a fault or was sent.
  restoreDefaultSignals();
  ::raise(sig);
  errno = saved;
}

void crashExceptionHandler() {
  VLCrashRecord record;
  record.file = kExceptionCrashFolder;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      // Rethrowing is the way to reach the exception's type and text; it is caught again right
      // here. Something not derived from std::exception gets a name but an empty reason.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      record.name = demangle(typeid(e).name());
      record.reason = e.what();
    } catch (...) {
      std::type_info* type = abi::__cxa_current_exception_type();
      record.name = type ? demangle(type->name()) : "unknown exception";
    }
  } else {
    record.name = "std::terminate";
    record.reason = "terminate called without an active exception";
  }
  record.stack = captureFrames(kMaxCapturedFrames);
  // The record's signal stays 0, so handleException() takes the termination path and does not
  // return.
  SignalExceptionHandler().handleException(record);
}

std::string crashAppInfoString() { return SignalExceptionHandler::crashAppInfoString(); }

// ---- SignalExceptionHandler ----------------------------------------------------------------

void SignalExceptionHandler::ignoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool SignalExceptionHandler::installAlternateStack() {
  static std::atomic<bool> mainStackTaken{false};
  stack_t ss {};
  ss.ss_flags = 0;
  ss.ss_size = kAltStackSize;
  // Exactly one call wins the static buffer; installation makes its own call on the main thread
  // before it sets the hook for worker threads.
  if (!mainStackTaken.exchange(true)) {
    ss.ss_sp = gMainAltStack;
  } else {
    thread_local ThreadAltStack holder;
    // This thread already has its heap stack, so a repeated call neither allocates nor replaces
    // it.
    if (holder.memory) return true;
    holder.memory = std::malloc(kAltStackSize);
    if (!holder.memory) return false;
    ss.ss_sp = holder.memory;
  }
  return ::sigaltstack(&ss, nullptr) == 0;
}

// Installation copies the finished text into gAppInfo, so values set later show in
// crashAppInfoString() but not in signal crash logs.
void SignalExceptionHandler::setApplicationInfo(const std::string& displayName, const std::string& shortVersion,
                                                const std::string& buildVersion) {
  std::lock_guard<std::mutex> lock(gInfoMutex);
  gDisplayName = displayName;
  gShortVersion = shortVersion;
  gBuildVersion = buildVersion;
}

std::string SignalExceptionHandler::crashAppInfoString() {
  std::lock_guard<std::mutex> lock(gInfoMutex);
  return "应用信息 : " + gDisplayName + " " + gShortVersion + "(" +
         gBuildVersion + ")\nSystemVersion : " + operatingSystemVersion();
}

void SignalExceptionHandler::uncaughtExceptionHandler() {
  // Everything the signal handler reads is prepared now.
  copyInto(gCachesDir, sizeof gCachesDir, platform::cachesDirectory());
  copyInto(gCommonLogPath, sizeof gCommonLogPath, VLLog::logFileFullName(VLLog::logBaseName(VLLogCommon)));
  copyInto(gAppInfo, sizeof gAppInfo, crashAppInfoString());
  copyInto(gSignalReason, sizeof gSignalReason, VLLocalizedString("Signal %d was raised.\n%@"));
  time_t now = ::time(nullptr);
  struct tm tm {};
  // Only the offset is stored; a change of time zone or daylight saving after this point does not
  // reach the log times.
  if (::localtime_r(&now, &tm)) gUtcOffset.store(tm.tm_gmtoff);
  // The first backtrace() loads the unwinder; do it here rather than in a handler.
  void* warm[4];
  (void)::backtrace(warm, 4);

  ignoreBrokenPipe();
  installAlternateStack();
  // An alternate stack belongs to a single thread, so the call above does not cover the workers.
  platform::setWorkerThreadStartHook([] { installAlternateStack(); });

  struct sigaction sa {};
  sa.sa_handler = signalEntry;
  // Without SA_ONSTACK the handler would run on the faulting stack, where it could not start after
  // a stack overflow.
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCrashSignals) sigaddset(&sa.sa_mask, sig);  // no nesting of crash signals
  for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);

  std::terminate_handler previous = std::set_terminate(crashExceptionHandler);
  // On a second installation the previous handler is our own; storing it would make
  // handleException() call back into itself.
  if (previous != crashExceptionHandler) gPreviousTerminate = previous;
}

std::vector<std::string> SignalExceptionHandler::backtrace() { return captureFrames(kSignalStackFrames); }

std::string SignalExceptionHandler::crashLogText(const VLCrashRecord& record) {
  return "Exception reason：" + record.reason + "\nException name：" + record.name +
         "\nException stack：" + stackText(record.stack);
}

bool SignalExceptionHandler::saveCreash(const VLCrashRecord& record, const std::string& folder) {
  // Fills the paths on demand, so a log can be saved before the handlers are installed.
  if (gCachesDir[0] == '\0') copyInto(gCachesDir, sizeof gCachesDir, platform::cachesDirectory());
  if (gCommonLogPath[0] == '\0')
    copyInto(gCommonLogPath, sizeof gCommonLogPath, VLLog::logFileFullName(VLLog::logBaseName(VLLogCommon)));
  return writeCrashLogSafe(folder.c_str(), record.reason.c_str(), record.name.c_str(), stackText(record.stack).c_str());
}

void SignalExceptionHandler::handleException(const VLCrashRecord& record) {
  saveCreash(record, record.file.empty() ? std::string(kExceptionCrashFolder) : record.file);
  std::terminate_handler previous = gPreviousTerminate;
  // Replaced before the previous handler runs, so a further std::terminate() does not come back
  // here and write a second log.
  std::set_terminate(previous ? previous : std::abort);
  restoreDefaultSignals();
  if (record.name == kUncaughtExceptionHandlerSignalExceptionName && record.signal > 0) {
    ::raise(record.signal);
  }
  // The exception again, now without our handler: the default termination reports it and
  // aborts.
  if (previous) previous();
  // Reached when there is no previous handler, or when it or the raised signal returns; this
  // function must never return.
  std::abort();
}
