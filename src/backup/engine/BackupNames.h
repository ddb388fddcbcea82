#pragma once
// Names the phone supplies, turned into paths of a backup record, and the app backup kinds.

#include <optional>
#include <string>
#include <vector>

namespace backupnames {

// Last component of a phone path ("" when it ends in "/").
std::string lastComponent(const std::string& phonePath);
// Name of the folder holding a phone path's last component ("" when none).
std::string parentName(const std::string& phonePath);

// True for the record's own entries ("backupinfo.ini", "info.xml", "check", "temp",
// "wechatTar", the media and recording folders, the task lists, the media databases, the
// record store's marker, the fresh copies of files written atomically...), compared ignoring
// case. Every name the engine builds from the phone's data at the record's top level passes
// through safeRecordName.
bool isReservedName(const std::string& name);

// Whether a path of the record built from names the phone supplied ("com.a.apk",
// "com.a_appDataTar/p.tar") keeps clear of the record's own files: its first component is a
// safe record name. Both a backup (before it writes) and a restore (before it reads) ask this.
bool clearOfRecordFiles(const std::string& relative);

// The name as one path component that stays inside its folder: nothing when it is empty,
// "." or "..", holds "/", "\" or a NUL, or is longer than 255 bytes.
std::optional<std::string> safeComponent(const std::string& name);
// The same, also refusing the record's reserved names.
std::optional<std::string> safeRecordName(const std::string& name);

// The phone's storage roots: its internal storage and its memory card ("" when it has none).
struct PhoneRoots {
  std::string internal = "/storage/emulated/0";
  std::string card;
};

// A record-form media path with every component checked: "/a/b", empty components dropped.
// Nothing when a component could leave the folder it is written into.
std::optional<std::string> safeMediaForm(const std::string& path);
// The rest of a path below a root ("" for the root itself), by whole components; nothing when
// the path does not lie below it.
std::optional<std::string> belowRoot(const std::string& path, std::string root);
// A phone path in record form: below the internal storage root it is written under "/storage",
// below the memory card under "/sdcard"; any other path is kept as it is. Nothing when a
// component could leave the folder it is written into.
std::optional<std::string> mediaRecordPath(const std::string& phonePath, const PhoneRoots& roots);
// The phone path of a record-form path: "/storage" goes below the internal storage root,
// "/sdcard" below the memory card; without a card, and for paths outside both, the whole path
// goes below the internal storage root.
std::string mediaPhonePath(const std::string& recordForm, const PhoneRoots& roots);
// Where a memory-card recording is read: the phone may name it below its own mount of the card
// ("/mnt/media_rw/ABCD-1234/Sounds/a.m4a"); it is read below the card's root
// ("/storage/ABCD-1234/Sounds/a.m4a"), found by the root's last component.
std::string cardRecordingPath(const std::string& reported, const PhoneRoots& roots);

// Whether a record's media file goes back to the phone, by its place below its category's
// folder ("storage/DCIM/a.jpg", ".enc" kept): no component of it is hidden (a leading "."), it
// lies under "storage/" or "sdcard/", and a document's (type 9) place names ".doc", ".xls",
// ".ppt" or ".pdf" (letter case kept).
bool restorableMediaPlace(int type, const std::string& place);

// The phone's storage roots as a device record or the phone names them: only absolute paths,
// without a trailing "/"; an empty internal root keeps the default, a card of "/" is none.
PhoneRoots phoneRoots(const std::string& internal, const std::string& card);

// The folder below the phone's internal storage where its backup service stages the files of a
// backup and of a restore (module files, recordings); the phone empties it when a backup starts.
inline constexpr const char* kPhoneBackupStaging = "Tavik/Backup";

// Whether a backup takes a phone media file of that category (6-9): never a file in the phone's
// backup staging folder, nor in `phoneFolder` (the backup folder the phone named for the running
// backup, when known): a restore's leftovers there are gone once the backup starts. And only a
// file a restore gives back, of every category: restorableMediaPlace takes its place in the
// record (nothing hidden, nothing outside the phone's roots, documents of the kinds a restore
// takes). The backup page offers, and a backup saves and counts, only these.
bool mediaBackupTakes(int type, const std::string& phonePath, const PhoneRoots& roots,
                      const std::string& phoneFolder = {});

// App backup kinds by the file list of an app's FINISHED report.
enum AppKind : int {
  AppKindDataFragment = 0,  // one tar inside "<pkg>_appDataTar"
  AppKindSingle = 1,        // one non-tar file
  AppKindSplit = 2,         // several packages, not exactly one tar
  AppKindPackageAndTar = 3, // one package and one tar
  AppKindSplitAndTar = 4,   // several packages and one tar
  AppKindNone = 5,          // nothing to pull
};
AppKind appKind(const std::vector<std::string>& files, const std::string& package);
// Extension after the last "." of the last component (case kept; "" when none).
std::string extension(const std::string& path);

// Where each listed file of an app goes, relative to the record (parallel to files; "" for a
// file that is not stored). Nothing when the package is not one safe component or a name built
// from it is one of the record's own (clearOfRecordFiles): "info" with a ".xml" file, say. A
// package that is itself a reserved name ("info.xml") takes none of them: "info.xml.apk".
std::optional<std::vector<std::string>> appFileTargets(const std::vector<std::string>& files, const std::string& package,
                                                       AppKind kind);
// The further package files of a split app as its description names them: the name after
// "<package>&" of each target, each followed by "," ("" when there is none).
std::string bundleInfo(const std::vector<std::string>& targets, const std::string& package);

}  // namespace backupnames
