/*
 * Decides whether entries of a folder may be written, from facts gathered once per folder. The
 * constructor reads the folder's device and mount flags and the process's real ids, groups and
 * capabilities; the write test compares an entry's record with these and turns to faccessat when
 * either side is incomplete. Nothing is read again later, so a remount or a change of ids needs a
 * new object.
 */
#include "sim/service/WriteAccess.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

namespace sim::service {

namespace {

// access() runs with the real ids; for a real root id it keeps the permitted capabilities.
bool permittedDacOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_DAC_OVERRIDE / 32].permitted & (1u << (CAP_DAC_OVERRIDE % 32))) != 0;
}

}  // namespace

WriteAccess::WriteAccess(int dirFd) : dirFd_(dirFd), uid_(::getuid()), gid_(::getgid()) {
  struct stat st {};
  struct statvfs vfs {};
  if (dirFd >= 0 && ::fstat(dirFd, &st) == 0 && ::fstatvfs(dirFd, &vfs) == 0) {
    known_ = true;
    dev_ = st.st_dev;
    readOnly_ = (vfs.f_flag & ST_RDONLY) != 0;
  }
  rootOverride_ = uid_ == 0 && permittedDacOverride();
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    // The first call only counts the groups. If the second fails, its -1 becomes 0 and the list is
    // left empty.
    groups_.resize(static_cast<size_t>(n));
    groups_.resize(static_cast<size_t>(std::max(0, ::getgroups(n, groups_.data()))));
  }
}

bool WriteAccess::askKernel(const char* name) const { return ::faccessat(dirFd_, name, W_OK, 0) == 0; }

bool WriteAccess::writable(const char* name, const struct statx* st) const {
  if (!known_ || !st || (st->stx_mask & kMask) != kMask) return askKernel(name);
  if (::makedev(st->stx_dev_major, st->stx_dev_minor) != dev_) return askKernel(name);
  const mode_t type = st->stx_mode & S_IFMT;
  // Devices, pipes and sockets are left out, since a read-only mount does not stop writing to
  // them.
  if (readOnly_ && (type == S_IFREG || type == S_IFDIR || type == S_IFLNK)) return false;
  if ((st->stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (st->stx_attributes & STATX_ATTR_IMMUTABLE)) return false;
  if (rootOverride_) return true;
  // The first class that matches decides alone: with mode 0466 the owner is refused although group
  // and others may write.
  if (st->stx_uid == uid_) return (st->stx_mode & S_IWUSR) != 0;
  if (st->stx_gid == gid_ || std::find(groups_.begin(), groups_.end(), st->stx_gid) != groups_.end())
    return (st->stx_mode & S_IWGRP) != 0;
  return (st->stx_mode & S_IWOTH) != 0;
}

}  // namespace sim::service
