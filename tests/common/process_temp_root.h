#pragma once
// One temporary folder for the whole test process, in the system's temporary folder (TMPDIR):
// the Qt test environments keep under it every home and per-test folder they hand out, Qt's
// settings (the state its file dialogs save) and, outside a desktop session, Qt's runtime
// folder, instead of the user's own.
//
// It is removed once the process has ended, however it ends, and not before: Qt keeps the
// settings folder it saw first for the rest of the process, and background work of the
// application (a page's listing still running, a restart on a lost link) may still write into
// a home after the last test, up to the process's exit. Removed earlier, such a write would
// make the folder again and leave it behind.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/system_adb_watch.h"

namespace testcommon {

// Makes "<TMPDIR>/<name>-XXXXXX", points XDG_CONFIG_HOME into it, and XDG_RUNTIME_DIR too when
// none is set. Call it once, before the QApplication is made. "" when no folder could be made.
inline std::string makeProcessTempRoot(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  if (!::mkdtemp(root.data())) return {};
  removeFolderWhenThisProcessEnds(root);
  const std::string config = root + "/.config";
  const std::string runtime = root + "/runtime";
  ::mkdir(config.c_str(), 0700);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Qt wants its runtime folder private to the user; without one it makes its own in TMPDIR.
  if (!std::getenv("XDG_RUNTIME_DIR") && ::mkdir(runtime.c_str(), 0700) == 0)
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  return root;
}

}  // namespace testcommon
