#pragma once
// Crash reports. Once installed (early during start-up), a fatal signal (SIGABRT, SIGILL,
// SIGSEGV, SIGFPE, SIGBUS) or an exception that nothing caught writes a crash log
//   <Caches>/SigCrash/Crash_yyyy-MM-dd HHmmss.log   (signals)
//   <Caches>/OCCrash/Crash_yyyy-MM-dd HHmmss.log    (uncaught exceptions)
// with the text "Exception reason：…\nException name：…\nException stack：(…)", and then
// the default handling is restored and the signal or the exception raised again, so the
// process still ends as it would have.
//
// The signal handler runs on the thread that faulted, on an alternate signal stack (so a
// stack overflow is reported too), and uses only async-signal-safe calls: it never waits
// for another thread and never allocates. Everything it needs (folders, texts, the time
// zone offset) is prepared when the handlers are installed.
//
// SIGPIPE is not a crash: a peer that goes away (a phone unplugged during a transfer)
// makes writes fail with EPIPE, which the callers treat as an ordinary I/O error. The
// installer therefore ignores SIGPIPE instead of catching it.

#include <string>
#include <vector>

// Keys and names of a crash record.
inline constexpr const char* kUncaughtExceptionHandlerSignalKey = "UncaughtExceptionHandlerSignalKey";
inline constexpr const char* kUncaughtExceptionHandlerAddressesKey = "UncaughtExceptionHandlerAddressesKey";
inline constexpr const char* kUncaughtExceptionHandlerFileKey = "UncaughtExceptionHandlerFileKey";
inline constexpr const char* kUncaughtExceptionHandlerSignalExceptionName = "UncaughtExceptionHandlerSignalExceptionName";
inline constexpr const char* kSignalCrashFolder = "SigCrash";
inline constexpr const char* kExceptionCrashFolder = "OCCrash";

// One crash: what the crash log is made of.
struct VLCrashRecord {
  std::string name;
  std::string reason;
  std::vector<std::string> stack;  // one symbolised frame per entry
  int signal = 0;                  // signals only
  std::string file;                // crash folder: "SigCrash" or "OCCrash"
};

class SignalExceptionHandler {
 public:
  // Installs the crash handlers: ignores SIGPIPE, gives the calling thread an alternate
  // signal stack, installs the signal handler for SIGABRT, SIGILL, SIGSEGV, SIGFPE and
  // SIGBUS and the handler of uncaught exceptions. Call once, early, on the main thread,
  // after the standard folders are settled (the crash folders are fixed here).
  static void uncaughtExceptionHandler();

  // Ignores SIGPIPE for the whole process (writes to a closed socket or pipe then fail
  // with EPIPE). Part of uncaughtExceptionHandler(); callable on its own as well.
  static void ignoreBrokenPipe();

  // Gives the calling thread its own alternate signal stack, so that a stack overflow on
  // it still reaches the crash handler. Threads that run deep recursion may call it; the
  // stack is released when the thread ends.
  static bool installAlternateStack();

  // The first 10 frames of the calling thread's stack, symbolised.
  static std::vector<std::string> backtrace();

  // Name and versions that crashAppInfoString() reports (set before installing).
  static void setApplicationInfo(const std::string& displayName, const std::string& shortVersion,
                                 const std::string& buildVersion);
  // "应用信息 : <name> <version>(<build>)\nSystemVersion : <os>".
  static std::string crashAppInfoString();

  // Writes the crash log of `record`, restores the default handling and raises the signal
  // again (signals) or ends the process by the default termination (exceptions).
  [[noreturn]] void handleException(const VLCrashRecord& record);
  // Writes one crash log into <Caches>/<folder>. Returns whether the file was written.
  bool saveCreash(const VLCrashRecord& record, const std::string& folder);

  // The crash log's text for a record.
  static std::string crashLogText(const VLCrashRecord& record);
};

// The signal handler and the uncaught-exception (terminate) handler.
void crashSignalHandler(int signal);
void crashExceptionHandler();
std::string crashAppInfoString();
