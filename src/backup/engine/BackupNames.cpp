/*
 * Translates phone paths into record paths and back, and decides which names may be written into a
 * record. Media paths pass through belowRoot, which swaps a storage root for a fixed prefix, and
 * then safeMediaForm, which checks every component. App files are first classified by appKind;
 * appFileTargets then builds their names and refuses the whole app if one collides with the
 * record's own entries. The functions work on strings alone, keep no state between calls and never
 * touch the file system.
 */
#include "backup/engine/BackupNames.h"

#include <algorithm>
#include <cctype>

#include "backup/records/VLRecordSizes.h"

namespace backupnames {

namespace {

std::string lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isPackageFile(const std::string& path) {
  const std::string e = extension(path);
  return e == "apk" || e == "hap";
}

}  // namespace

std::string lastComponent(const std::string& phonePath) {
  const auto slash = phonePath.rfind('/');
  return slash == std::string::npos ? phonePath : phonePath.substr(slash + 1);
}

// "/DCIM/a.jpg" gives "DCIM"; "a.jpg" and "/a.jpg" both give "", as no named folder holds them.
std::string parentName(const std::string& phonePath) {
  const auto slash = phonePath.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return lastComponent(phonePath.substr(0, slash));
}

// Rebuilds the path from its checked components, so "a//b/" becomes "/a/b", while "/a/../b" is
// refused as a whole. A result is never empty and starts with "/", which mediaBackupTakes relies
// on.
std::optional<std::string> safeMediaForm(const std::string& path) {
  std::string out;
  size_t start = 0;
  // `start` equals the size when the path ends in "/"; substr then yields an empty part, which is
  // skipped.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) {
      if (!safeComponent(part)) return std::nullopt;
      out += "/" + part;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> belowRoot(const std::string& path, std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // An empty root means there is no such storage, and "/" would claim every absolute path, so
  // neither matches anything.
  if (root.empty() || root == "/") return std::nullopt;
  if (path == root) return std::string();
  // The character after the prefix must be "/", so that root "/sdcard" does not match
  // "/sdcard2/a". The returned rest keeps its leading "/" and can be appended directly to another
  // root.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size());
  return std::nullopt;
}

// With the default internal root, "/storage/emulated/0/DCIM/a.jpg" becomes "/storage/DCIM/a.jpg".
// The prefix records which storage the file came from, and mediaPhonePath reads it to choose the
// root again.
std::optional<std::string> mediaRecordPath(const std::string& phonePath, const PhoneRoots& roots) {
  if (auto rest = belowRoot(phonePath, roots.internal)) return safeMediaForm("/storage" + *rest);
  if (auto rest = belowRoot(phonePath, roots.card)) return safeMediaForm("/sdcard" + *rest);
  return safeMediaForm(phonePath);
}

std::string mediaPhonePath(const std::string& recordForm, const PhoneRoots& roots) {
  if (auto rest = belowRoot(recordForm, "/storage")) return roots.internal + *rest;
  if (!roots.card.empty())
    if (auto rest = belowRoot(recordForm, "/sdcard")) return roots.card + *rest;
  // Without a card, "/sdcard/a.jpg" ends up here and keeps its prefix as a folder below the
  // internal root.
  return roots.internal + recordForm;
}

std::string cardRecordingPath(const std::string& reported, const PhoneRoots& roots) {
  if (roots.card.empty() || belowRoot(reported, roots.card)) return reported;
  const std::string cardName = lastComponent(roots.card);
  if (cardName.empty()) return reported;
  const std::string marker = "/" + cardName;
  // A match may be only the start of a longer name, so the search goes on until a whole component
  // fits. With card "/storage/ABCD-1234", the path "/mnt/ABCD-12345/ABCD-1234/a" skips the first
  // hit and gives "/storage/ABCD-1234/a".
  for (size_t at = reported.find(marker); at != std::string::npos; at = reported.find(marker, at + 1)) {
    const size_t end = at + marker.size();
    if (end == reported.size() || reported[end] == '/') return roots.card + reported.substr(end);
  }
  return reported;
}

bool restorableMediaPlace(int type, const std::string& place) {
  // `place` has no leading "/", so the first component needs its own test for a dot; "/." finds
  // hidden components further down.
  if (place.empty() || place[0] == '.' || place.find("/.") != std::string::npos) return false;
  if (place.find("storage/") == std::string::npos && place.find("sdcard/") == std::string::npos) return false;
  if (type != 9) return true;
  // The kind may stand anywhere in the place, which lets "a.docx" and "a.pdf.enc" through.
  for (const char* kind : {".doc", ".xls", ".ppt", ".pdf"})
    if (place.find(kind) != std::string::npos) return true;
  return false;
}

PhoneRoots phoneRoots(const std::string& internal, const std::string& card) {
  PhoneRoots r;
  if (!internal.empty() && internal[0] == '/') r.internal = internal;
  if (!card.empty() && card[0] == '/') r.card = card;
  while (r.internal.size() > 1 && r.internal.back() == '/') r.internal.pop_back();
  while (r.card.size() > 1 && r.card.back() == '/') r.card.pop_back();
  // An internal root of "/" is kept, whereas a card of "/" counts as no card; mediaBackupTakes
  // handles the former.
  if (r.card == "/") r.card.clear();
  return r;
}

bool mediaBackupTakes(int type, const std::string& phonePath, const PhoneRoots& roots, const std::string& phoneFolder) {
  // A root of "/" is emptied before joining, as "//" at the start of the staging path would never
  // match a phone path.
  const std::string internal = roots.internal == "/" ? std::string() : roots.internal;
  if (belowRoot(phonePath, internal + "/" + kPhoneBackupStaging)) return false;
  if (!phoneFolder.empty() && belowRoot(phonePath, phoneFolder)) return false;
  // A path the record cannot hold is taken, to be refused (and fail its category) by the backup.
  const auto form = mediaRecordPath(phonePath, roots);
  // substr(1) drops the leading "/" because restorableMediaPlace expects a place such as
  // "storage/DCIM/a.jpg".
  return !form || restorableMediaPlace(type, form->substr(1));
}

bool isReservedName(const std::string& name) {
  // The record's own files and folders: the description and its marker file, the folder marker
  // of the record store, the check files, the scratch folder, the chat data, the media and
  // recording folders with their task lists, the media databases (pulled plain, then kept
  // encrypted), and the folders of other modules' recordings.
  static const char* kReserved[] = {"backupinfo.ini",    "backupinfo.json",   "info.xml",       "check",
                                    "temp",              "wechattar",         "picture",        "audio",
                                    "video",             "document",          "soundrecorder",  "callrecorder",
                                    "picture.xml",       "audio.xml",         "video.xml",      "document.xml",
                                    "soundrecorder.xml", "callrecorder.xml",  "wechat.xml",     "image_mediainfo.db",
                                    "video_mediainfo.db", "image_mediainfo.db.enc", "video_mediainfo.db.enc",
                                    "storage",           "sdcard",            ".tavikdesk-record", ".tavikdesk-record.new",
                                    vlrecord::kRecordSizesName};
  // Only the given name is lowered, so entries in the table must be written in lower case to
  // match.
  const std::string l = lower(name);
  for (const char* r : kReserved) {
    if (l == r) return true;
    // The fresh copy a file is written to before it is renamed into place.
    const std::string fresh = std::string(r) + ".tmp.";
    // Compared as a prefix, because anything may follow ".tmp.": "info.xml.tmp.1" is reserved,
    // "info.xml.apk" is not.
    if (l.compare(0, fresh.size(), fresh) == 0) return true;
  }
  return false;
}

std::optional<std::string> safeComponent(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return std::nullopt;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string would
  // end before it.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return std::nullopt;
  return name;
}

std::optional<std::string> safeRecordName(const std::string& name) {
  auto s = safeComponent(name);
  if (!s || isReservedName(*s)) return std::nullopt;
  return s;
}

bool clearOfRecordFiles(const std::string& relative) {
  // Without a "/" find returns npos and the whole string is checked. A leading "/" leaves an empty
  // first component, which is refused.
  return safeRecordName(relative.substr(0, relative.find('/'))).has_value();
}

std::string extension(const std::string& path) {
  // Looking only at the last component keeps a dot in a folder name out of it: "com.a/base" has no
  // extension.
  const std::string name = lastComponent(path);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A lone file is judged by its extension, and a lone tar only counts when its path names the
// package's data folder. Otherwise packages and tars are counted: two packages and one tar give
// AppKindSplitAndTar, two packages and no tar give AppKindSplit, and one package beside a file of
// another type gives AppKindNone.
AppKind appKind(const std::vector<std::string>& files, const std::string& package) {
  if (files.size() == 1) {
    if (extension(files[0]) == "tar")
      return files[0].find(package + "_appDataTar") != std::string::npos ? AppKindDataFragment : AppKindNone;
    return AppKindSingle;
  }
  size_t packages = 0, tars = 0;
  for (const auto& f : files) {
    if (isPackageFile(f)) ++packages;
    else if (extension(f) == "tar") ++tars;
  }
  if (packages == 1 && tars == 1) return AppKindPackageAndTar;
  if (packages > 1 && tars == 1) return AppKindSplitAndTar;
  if (packages > 1) return AppKindSplit;
  return AppKindNone;
}

std::optional<std::vector<std::string>> appFileTargets(const std::vector<std::string>& files, const std::string& package,
                                                       AppKind kind) {
  // The package itself names no file: only the names built from it below must keep clear of
  // the record's own ("info.xml" is a package like any other, its files "info.xml.apk", ...).
  if (!safeComponent(package)) return std::nullopt;
  std::vector<std::string> out(files.size());
  bool firstPackage = true;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    const auto name = safeComponent(lastComponent(f));
    // Skipping leaves this entry "", which keeps `out` parallel to `files`; the other files still
    // get their targets.
    if (!name) continue;
    switch (kind) {
      case AppKindDataFragment:
        out[i] = package + "_appDataTar/" + *name;
        break;
      case AppKindSingle:
        out[i] = package + "." + extension(f);
        break;
      case AppKindSplit:
      case AppKindPackageAndTar:
      case AppKindSplitAndTar:
        if (isPackageFile(f)) {
          // List order matters: the first package takes the plain name and later ones keep theirs
          // after "&". For "com.a", base.apk and split_x.apk become "com.a.apk" and
          // "com.a&split_x.apk".
          out[i] = firstPackage ? package + "." + extension(f) : package + "&" + *name;
          firstPackage = false;
        } else if (extension(f) == "tar") {
          out[i] = f.find("#TwinApp.tar") != std::string::npos ? package + "#TwinApp.tar" : package + ".tar";
        }
        break;
      case AppKindNone:
        break;
    }
  }
  // The built names, not only the package, stay clear of the record's own files: "info" with a
  // ".xml" file would otherwise be written as the record's description.
  for (const auto& t : out)
    if (!t.empty() && !clearOfRecordFiles(t)) return std::nullopt;
  return out;
}

// Targets "com.a.apk", "com.a&x.apk" and "com.a&y.apk" give "x.apk,y.apk,". The first package has
// no "&" and so does not appear.
std::string bundleInfo(const std::vector<std::string>& targets, const std::string& package) {
  const std::string prefix = package + "&";
  std::string out;
  for (const auto& t : targets)
    if (t.size() > prefix.size() && t.compare(0, prefix.size(), prefix) == 0) out += t.substr(prefix.size()) + ",";
  return out;
}

}  // namespace backupnames
