// Linked into every test program: a test process that ends through std::terminate (a thread
// object dropped while its thread still runs, an exception that nothing catches) says which
// thread ended it and where, instead of leaving a bare "terminate called" behind.
#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace {

[[noreturn]] void traceAndAbort() {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "std::terminate on thread \"%s\"", name);
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::fprintf(stderr, " with an uncaught %s: %s", typeid(e).name(), e.what());
    } catch (...) {
      std::fprintf(stderr, " with an uncaught exception of another kind");
    }
  } else {
    std::fprintf(stderr, " with no exception (a std::thread destroyed or replaced while joinable?)");
  }
  std::fprintf(stderr, "; its stack:\n");
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  std::abort();
}

const bool kInstalled = (std::set_terminate(traceAndAbort), true);

}  // namespace
