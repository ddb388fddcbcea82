#pragma once
// Reading a backup record for a restore: only regular files that lie inside the record
// folder. Every entry is reached from the record folder's own descriptor one component at a
// time, no link is followed (O_NOFOLLOW at each step), and the opened file is checked on its
// descriptor (fstat: a regular file with one name, since a hard link may be a file outside the
// record; its folder resolves inside the record). The bytes are then
// read through the descriptor's own entry ("/proc/self/fd/N"), so a name swapped for a link
// after the check cannot change what is read.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/records/VLRecordSizes.h"
#include "platform/fingerprint.h"

namespace recordfiles {

// What a record entry turned out to be.
enum class EntryState {
  Missing,  // nothing of that name
  Refused,  // a link (also a file with more than one name), a special file, a folder where a
            // file was asked (or the reverse), a name that could leave the folder, or a place
            // outside the record
  Ready,
  Damaged,  // a regular file of another size or content than the record's list of its files says
            // it was written, or one that list does not name
};

// One file of the record, open for reading while this object lives.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(RecordFile&& other) noexcept;
  RecordFile& operator=(RecordFile&& other) noexcept;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  EntryState state() const { return state_; }
  bool ready() const { return state_ == EntryState::Ready; }
  bool refused() const { return state_ == EntryState::Refused; }
  // The path that reads this very file ("/proc/self/fd/N"); "" unless ready.
  const std::string& path() const { return path_; }
  // The descriptor this very file is open on (-1 unless ready); it closes with this object.
  int descriptor() const { return state_ == EntryState::Ready ? fd_ : -1; }
  uint64_t size() const { return size_; }
  // The entry's place in the record ("a/b.db"), for log lines.
  const std::string& name() const { return name_; }
  // What the record's list says its backup wrote of this file; nothing when the record keeps no
  // list of its files.
  const std::optional<vlrecord::ListedFile>& listed() const { return listed_; }
  // The fingerprint of the bytes whose digest was held to the list as the file was opened;
  // nothing when no digest was taken then.
  const std::optional<platform::Fingerprint::Value>& proved() const { return proved_; }

 private:
  friend class RecordFolder;
  friend class RecordDir;
  EntryState state_ = EntryState::Missing;
  int fd_ = -1;
  std::string path_;
  std::string name_;
  uint64_t size_ = 0;
  std::optional<vlrecord::ListedFile> listed_;
  std::optional<platform::Fingerprint::Value> proved_;
};

// The bytes of one read of a record file, from its start, held to what the record's list says its
// backup wrote of it as they pass: their number, and their content where the list has its digest. Made for
// each read of the bytes that go to the phone, so that what goes is what was checked, whatever
// the file holds by then. Nothing listed: every read passes.
class ContentCheck {
 public:
  // `proved`: the fingerprint of the bytes the file's digest was held to when it was opened.
  // With it, the bytes are held to that read (a fingerprint, far cheaper than a second digest);
  // without it, to the list's digest itself.
  ContentCheck(std::string name, std::optional<vlrecord::ListedFile> listed,
               std::optional<platform::Fingerprint::Value> proved = std::nullopt);
  // The next bytes read; false once they are more than the backup wrote.
  bool block(const uint8_t* data, size_t n);
  // After the last byte read: whether the bytes were the file's, all of them.
  bool end();

 private:
  std::string name_;
  std::optional<vlrecord::ListedFile> listed_;
  std::optional<platform::Fingerprint::Value> proved_;
  uint64_t read_ = 0;
  std::optional<platform::Fingerprint> fingerprint_;
  std::optional<vlrecord::ContentDigest> digest_;
};

// For tests: `observer` is called with each file of a record as it is handed out ready (after its
// checks, before the caller uses it), on the thread that opened it; an empty one stops the calls.
void setOpenedObserverForTesting(std::function<void(const RecordFile& file)> observer);

// A regular file found below a folder of the record, relative to that folder ("x/y.jpg").
struct FoundFiles {
  std::vector<std::string> files;  // sorted
  std::vector<uint64_t> sizes;     // each file's size as the listing found it, in the order of `files`
  size_t refused = 0;              // links and special entries met on the way
  bool missing = false;            // the folder itself is not there
  size_t lost = 0;                 // files the record's list of its files names there that are gone
  std::vector<std::string> lostFiles;  // those files, as `files` names them ("" when the list
                                       // cannot be read: what is gone there is not known)
};

// What a walk of one folder of the record met besides its files (RecordFolder::eachFile).
struct FolderWalk {
  size_t refused = 0;    // links and special entries met, or the folder itself refused
  bool missing = false;  // the folder itself is not there
  size_t lost = 0;       // files the record's list of its files names there that are gone
};

class RecordDir;

class RecordFolder {
 public:
  // The record folder the user chose (a link to it is followed: it is the user's choice).
  // Nothing when it cannot be opened as a folder.
  static std::shared_ptr<RecordFolder> open(const std::filesystem::path& folder);
  ~RecordFolder();
  RecordFolder(const RecordFolder&) = delete;
  RecordFolder& operator=(const RecordFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The written size of each file of the record (its list of files, when it has one), and the
  // SHA-256 of the files whose digest the backup took: from then on a file of another size
  // or content is Damaged, never Ready (a file with a digest is read once through when opened;
  // any file is Damaged once the list can no longer be read), and so is a file the list does not
  // name (none its backup wrote). Set before the files are read.
  void keepWrittenSizes(vlrecord::RecordList list) {
    written_ = std::move(list);
    listKept_ = true;
  }
  // Whether the record's list of its files names this file, or a file below this folder: the
  // backup wrote it, whether or not it is still there (so too when the list can no longer be read).
  bool written(const std::string& rel) const;
  // Whether a file of that size is as the record's list says its backup wrote it (a file the
  // list does not name is; none is when the list can no longer be read).
  bool writtenSize(const std::string& rel, uint64_t size) const;

  // How much of a file is checked against the record's list when it is opened: its content too
  // (read through once when the list has its digest), or only its size (for a look at whether
  // it is there and how large, never for what is read).
  enum class Read { Content, SizeOnly };
  // A file of the record, by its "/"-separated place in it.
  RecordFile file(const std::string& rel, Read check = Read::Content) const;
  // What a place of the record is, without opening a file: Ready for a real folder.
  EntryState folderState(const std::string& rel) const;
  // A folder of the record reached and checked once, for the many files of one batch; it must
  // not outlive this object.
  RecordDir folder(const std::string& rel) const;
  // The regular files directly in a folder of the record (recursive: at every depth below it).
  FoundFiles files(const std::string& rel, bool recursive) const;
  // The regular files directly in a folder of the record handed to `each` one at a time, by name
  // and size, in the order the folder gives them: the files files(rel, false) lists, with its
  // refused and lost counts and log lines, none of them held. The files the record's list names
  // there are then looked for in the folder one by one.
  using EachFile = std::function<void(const std::string& name, uint64_t size)>;
  FolderWalk eachFile(const std::string& rel, const EachFile& each) const;
  // The regular files at every depth below a folder of the record handed to `each` one at a
  // time, by their place below it ("sub/x.db") and size, none of them held; the links and special
  // entries met (and logged), or 1 for the folder itself refused. No look for lost files.
  size_t eachFileBelow(const std::string& rel, const EachFile& each) const;

 private:
  RecordFolder() = default;
  // The descriptor of a folder of the record (-1 with the state when it cannot be had).
  int openFolder(const std::string& rel, EntryState& state) const;
  bool inside(int fd) const;
  friend class RecordDir;
  // The file `leaf` of the folder open as `dirFd` (the folder `rel` names in the record),
  // checked as file() checks it.
  RecordFile fileIn(int dirFd, const std::string& rel, const std::string& leaf, Read check) const;
  // Files the list of written sizes names below `rel` (directly in it unless `recursive`) that
  // are not `there` (asked by their place below `rel`), each logged; when the list cannot be
  // read, one more, "" (the folder itself), for what is not known.
  std::vector<std::string> lostBelow(const std::string& rel, bool recursive,
                                     const std::function<bool(const std::string&)>& there) const;
  // Walks one folder (its descriptor is taken over and closed here): each regular file of one
  // name goes to `each` by its place below the walk's top ("sub/x.db"), links and special entries
  // are counted in `refused` (and logged), and folders are walked too when `recursive`.
  void walk(int dirFd, bool recursive, const EachFile& each, size_t& refused) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::string resolved_;  // the record folder as the system resolves it
  vlrecord::RecordList written_;
  bool listKept_ = false;  // keepWrittenSizes gave the record's list
};

// A folder of the record held open (reached from the record folder one component at a time, no
// link followed, and found inside the record when it was opened), so that each of its files is
// opened with one look-up of its own name, checked on its own as RecordFolder::file() checks it.
class RecordDir {
 public:
  RecordDir() = default;
  ~RecordDir();
  RecordDir(RecordDir&& other) noexcept;
  RecordDir& operator=(RecordDir&& other) noexcept;
  RecordDir(const RecordDir&) = delete;
  RecordDir& operator=(const RecordDir&) = delete;

  // Ready when the folder is open; else what its place turned out to be.
  EntryState state() const { return state_; }
  // A file directly in this folder, by its name (a name with a "/" is refused).
  RecordFile file(const std::string& name, RecordFolder::Read check = RecordFolder::Read::Content) const;

 private:
  friend class RecordFolder;
  const RecordFolder* record_ = nullptr;
  std::string rel_;
  int fd_ = -1;
  EntryState state_ = EntryState::Missing;
};

// Files of the record opened (and so proved: a file with a digest is read through) in a list's
// order on a thread of their own, a few ahead of their use, so that proving the next files
// overlaps sending this one. take() gives the file of an index: the one opened ahead, or, when
// the thread has not reached it yet, one opened then by the caller; each index is taken once.
class OpenedAhead {
 public:
  // What proving files has cost since the process started, for measurements: the time spent
  // opening (and proving) files on the threads ahead, and the time takers spent on files that
  // were not ready for them (waiting for the thread, or opening them themselves).
  struct Figures {
    std::chrono::nanoseconds provingAhead{0};
    std::chrono::nanoseconds takersKept{0};
  };
  static Figures figures();

  using Open = std::function<std::optional<RecordFile>(size_t index)>;
  OpenedAhead(size_t count, Open open, size_t ahead);
  ~OpenedAhead();
  OpenedAhead(const OpenedAhead&) = delete;
  OpenedAhead& operator=(const OpenedAhead&) = delete;

  std::optional<RecordFile> take(size_t index);

 private:
  void run();

  const size_t count_;
  const Open open_;
  const size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<size_t, std::optional<RecordFile>> opened_;  // opened ahead, not taken yet
  std::set<size_t> claimed_;                            // taken before the thread reached them
  size_t next_ = 0;                                     // the next index the thread opens
  std::optional<size_t> opening_;                       // the index the thread opens now
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace recordfiles
