#pragma once
// Crypto task lists (the XML files naming the encrypted files of one kind with the IV of
// each) and the backup password keys of a record's "backupinfo.ini".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/secret_bytes.h"

class VLIniDictionary;
class VLBackupHeader;
struct VLPushCheck;

// One file to encrypt or decrypt with its IV.
class VLFileCryptoTask {
 public:
  VLFileCryptoTask() = default;
  // A task with the path and a new random 16-byte IV.
  explicit VLFileCryptoTask(std::string path);
  static std::shared_ptr<VLFileCryptoTask> initWithPath(const std::string& path) {
    return std::make_shared<VLFileCryptoTask>(path);
  }

  std::string path;     // "/" as separator
  platform::Bytes iVec;  // 16 bytes; a list entry whose IV could not be read has another length
  // Bytes of the encrypted file as its backup wrote it, when the list says (the "size"
  // attribute of its File element): a restore refuses a file of another length.
  std::optional<uint64_t> size;
  // The name the record keeps the file under, in the folder its path names, when the path's own
  // name with ".enc" is too long for one file name (the "stored" attribute of its File
  // element); without it the file is the path's own name.
  std::optional<std::string> stored;
  // The file's place in the record, without ".enc": the path, or its folder and `stored`.
  std::string storedPath() const { return storedPathOf(path, stored); }
  static std::string storedPathOf(const std::string& path, const std::optional<std::string>& stored);

  // Only a task with a 16-byte IV may be handed to the cipher; any other is a failed file.
  bool hasValidIv() const { return iVec.size() == 16; }
};

using VLFileCryptoTaskPtr = std::shared_ptr<VLFileCryptoTask>;

class VLFileCryptoManager {
 public:
  // A manager over a record's "backupinfo.ini" (the file is read when there).
  explicit VLFileCryptoManager(const std::optional<std::string>& iniPath);
  static std::shared_ptr<VLFileCryptoManager> initWithIni(const std::optional<std::string>& iniPath) {
    return std::make_shared<VLFileCryptoManager>(iniPath);
  }
  // A manager over a description's bytes as they were read (nothing is read from the disk), for
  // its keys to be those of the very bytes a restore checked.
  static std::shared_ptr<VLFileCryptoManager> initWithDescription(std::string_view bytes);
  ~VLFileCryptoManager();

  // The 16-byte file key, a holder of its own (wiped when it goes).
  platform::SecretBytes fileCryptoKey() const { return fileKey_; }

  // Writes new password keys (password, pwdsalt, pwdsalt_iv of [headerinfo]) for `password`
  // into the ini at `iniPath` and saves it; takes the file key from the password. False
  // when the file can't be saved.
  bool applyUserPassword(std::string_view password, const std::string& iniPath);
  // The same keys into a description's header, nothing written: a backup keeps them in its
  // description, which it saves once, at its end.
  bool applyUserPassword(std::string_view password, VLBackupHeader& header);
  // Whether `password` matches the keys of the ini; on a match the file key comes from it.
  bool validateUserPassword(std::string_view password);

  // --- Task lists -----------------------------------------------------------------------
  // Mode 0 replaces the file, mode 1 appends to the tasks already in it. The root carries
  // version="2" when the path contains "wechat.xml"; a task's size, when known, is the "size"
  // attribute of its File element, its stored name the "stored" attribute (its two children
  // stay Path and Iv).
  static bool saveTasks(const std::vector<VLFileCryptoTaskPtr>& tasks, const std::string& xmlPath, uint64_t mode);
  // The same list written entry by entry as `source` hands its tasks to `put` (each may be let go
  // once put; `put` returns false once the list cannot be written, and `source` then stops and
  // returns false): a list of many thousands of files is never held whole, nor its text. Replaces
  // the file (renamed into place once whole); false when a write failed or `source` did.
  using TaskSink = std::function<bool(const VLFileCryptoTask& task)>;
  using TaskSource = std::function<bool(const TaskSink& put)>;
  static bool writeTasks(const std::string& xmlPath, const TaskSource& source);
  // False (and `tasks` untouched) when the file is missing or not XML. Entries whose path
  // climbs out of the kind's folder, whose size is not a decimal number or whose stored name
  // is no file name the record can hold with ".enc", and every entry of a path or a record file
  // listed more than once, are left out; `refused` (when given) counts them.
  static bool loadTasks(std::vector<VLFileCryptoTaskPtr>& tasks, const std::string& xmlPath,
                        size_t* refused = nullptr);
  // The same list handed over entry by entry, none of it held: `each` takes every entry
  // loadTasks gives, in the list's order, and returns false to stop. The list is read twice, the
  // first time to find what it names more than once, by the keys of its paths in a table mostly
  // on disk. False when the list cannot be read, `each` stopped, or the list changed between the
  // two readings: what `each` was given is then no list.
  using TaskEach = std::function<bool(VLFileCryptoTask&& task)>;
  static bool eachTask(const std::string& xmlPath, const TaskEach& each, size_t* refused = nullptr);
  // The same list read from the file open as `fd` (from its start, whatever the descriptor's
  // offset), each reading of its bytes held to a check of its own that `check` makes (given the
  // bytes as they are read, asked once the last was read): a reading the check fails is a list
  // that cannot be read, so the entries come from the bytes a record's check passed or from none.
  // No `check`: every reading passes.
  using ReadCheck = std::function<VLPushCheck()>;
  static bool eachTask(int fd, const ReadCheck& check, const TaskEach& each, size_t* refused = nullptr);
  // Keeps the tasks whose path occurs in one of the selected texts (ignoring case).
  static bool loadTasks(std::vector<VLFileCryptoTaskPtr>& tasks, const std::string& xmlPath,
                        const std::vector<std::string>& selectedResource);
  // The same from the document's text.
  static bool loadTasksFromText(std::vector<VLFileCryptoTaskPtr>& tasks, const std::string& xmlText,
                                size_t* refused = nullptr);
  // Whether the list at `xmlPath` can be read (loadTasks would succeed), its entries not kept.
  static bool canReadTasks(const std::string& xmlPath);
  // The same of the file open as `fd`, its bytes held to a check `check` makes (see eachTask).
  static bool canReadTasks(int fd, const ReadCheck& check);

  // The built-in keys, read from the user defaults ("backupSaltKey", "backupFileKey", hex)
  // when set there, else their defaults.
  static platform::Bytes saltKey();         // 32 bytes
  static platform::Bytes defaultFileKey();  // 16 bytes; 16 zero bytes unless the setting names another

 private:
  std::unique_ptr<VLIniDictionary> ini_;
  std::optional<std::string> iniPath_;
  platform::SecretBytes fileKey_;
};
