// libFuzzer target: the names a backup builds from what the phone reports: an app's files (by
// its FINISHED report's file list and package) and a media file's place in the record.
//
// No built name leaves the folder it is written into, and no file the record gets from the
// phone takes a name the record keeps for itself (description, marker, check files, task
// lists, media databases).
//
// Input: lines; the first is the package, then the app's files; a line starting with "@" is a
// media path instead, "#" sets the memory card's root.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backup/engine/BackupNames.h"

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Every component is one name that stays in its folder.
bool staysInside(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (!backupnames::safeComponent(p)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const std::string package = lines[0];
  std::vector<std::string> files;
  backupnames::PhoneRoots roots;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && l[0] == '#') {
      roots = backupnames::phoneRoots("/storage/emulated/0", l.substr(1));
    } else if (!l.empty() && l[0] == '@') {
      const std::string phonePath = l.substr(1);
      if (auto form = backupnames::mediaRecordPath(phonePath, roots)) {
        // "/a/b": written below the category's folder.
        if (form->empty() || (*form)[0] != '/' || !staysInside(components(form->substr(1)))) std::abort();
      }
    } else {
      files.push_back(l);
      // A module's file is kept under its last component.
      if (auto name = backupnames::safeRecordName(backupnames::lastComponent(l))) {
        if (!staysInside({*name}) || backupnames::isReservedName(*name)) std::abort();
      }
    }
  }
  const backupnames::AppKind kinds[] = {backupnames::appKind(files, package), backupnames::AppKindDataFragment,
                                        backupnames::AppKindSingle, backupnames::AppKindSplit,
                                        backupnames::AppKindPackageAndTar};
  for (const auto kind : kinds) {
    const auto targets = backupnames::appFileTargets(files, package, kind);
    if (!targets) continue;
    if (targets->size() != files.size()) std::abort();
    for (const auto& t : *targets) {
      if (t.empty()) continue;
      const auto parts = components(t);
      // A file of the record's folder, or one inside the app's own data folder.
      if (parts.size() > 2 || !staysInside(parts)) std::abort();
      if (backupnames::isReservedName(parts[0])) std::abort();
    }
    (void)backupnames::bundleInfo(*targets, package);
  }
  return 0;
}
