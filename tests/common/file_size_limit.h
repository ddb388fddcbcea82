#pragma once
// While one lives, no file this process writes may grow past a given size, as if its disk were
// full: a write past it fails (EFBIG) instead of ending the process.

#include <sys/resource.h>

#include <csignal>

namespace testcommon {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ok_ = ::getrlimit(RLIMIT_FSIZE, &was_) == 0 && ::sigaction(SIGXFSZ, &ignore, &before_) == 0;
    rlimit limited = was_;
    limited.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit holds (false when it could not be set).
  bool ok() const { return ok_; }
  // Gives back the limit and the signal's handling as they were, before this ends.
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &was_);
    ::sigaction(SIGXFSZ, &before_, nullptr);
  }

 private:
  rlimit was_{};
  struct sigaction before_ {};
  bool ok_ = false;
  bool lifted_ = false;
};

}  // namespace testcommon
