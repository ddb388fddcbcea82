#pragma once
// Whether this process may write an entry of an open folder, answered from the entry's statx
// record where that gives the kernel's access(W_OK) answer, so that a listing needs one
// system call per entry instead of two.
//
// Follows what access() checks for the process's real ids: a read-only mount and the
// immutable flag refuse; a real root id with the override capability may write; otherwise the
// owner, group or other write bit decides. Entries on another file system than the folder, or
// whose record could not be read, are asked of the kernel. POSIX ACLs and security modules are
// not consulted: the simulated storage is a plain folder that carries neither.

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace sim::service {

class WriteAccess {
 public:
  // dirFd: the open folder whose entries are tested; it must outlive this object.
  explicit WriteAccess(int dirFd);

  // st: the entry's record from statx relative to dirFd (following links), or nullptr when
  // that failed.
  bool writable(const char* name, const struct statx* st) const;

  // The record fields the answer needs.
  static constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID;

 private:
  bool askKernel(const char* name) const;

  int dirFd_;
  bool known_ = false;  // the folder's device and mount flags were read
  dev_t dev_ = 0;
  bool readOnly_ = false;
  bool rootOverride_ = false;
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

}  // namespace sim::service
