#pragma once
// Client of the bridge server's host protocol (one VLADBSocket per request) and of its sync
// protocol (push and pull). In VDB mode every phone request carries the command key.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bulk_memory.h"
#include "platform/crypto.h"

class VLDevice;
class VLADBSocket;

class VLADBCmdProgressDelegate {
 public:
  virtual ~VLADBCmdProgressDelegate() = default;
  // Answer false from the responds* queries to opt out of a callback.
  virtual bool respondsToProgressTotal() const { return true; }
  virtual bool respondsToProgressTotalReceived() const { return true; }
  virtual void adbProgress(uint64_t /*soFar*/, uint64_t /*total*/) {}
  virtual void adbProgress(uint64_t /*soFar*/, uint64_t /*total*/, uint64_t /*receivedSize*/) {}
};

// A pull's result for a file larger than a pull into the cache takes (VLPullCache::kMaxBytes).
constexpr int32_t kVLPullTooLarge = -3;

// Where a pull writes before the file is whole: "." + the target's name + suffix, in the
// target's folder. A long name is shortened (never inside a character) so that the temporary
// name stays within the 255 bytes a file name may have, whatever the target's name.
std::string VLPullTemporaryPath(const std::string& target, const std::string& suffix);

// While it lives, every file pulled into a folder (at any depth) hands the SHA-256 of its bytes,
// taken as they were appended (VLPullFile::append), to `digested` once it is in place; "" when
// the digest could not be taken.
class VLPullDigests {
 public:
  using Digested = std::function<void(const std::string& target, const std::string& sha256Hex)>;
  VLPullDigests(const std::string& folder, Digested digested);
  ~VLPullDigests();
  VLPullDigests(const VLPullDigests&) = delete;
  VLPullDigests& operator=(const VLPullDigests&) = delete;

 private:
  uint64_t id_ = 0;
};

// Where a pulled file is written while it arrives.
enum class VLPullPlacement {
  // Under a fresh temporary name beside the target, renamed into place once whole: an older
  // file there stays until the new one replaces it.
  Replace,
  // At the target itself, which must not exist (the file fails when something is there): for a
  // folder the caller is filling with new files nobody reads before it is done (a backup's
  // record), where the rename of each of thousands of small files costs more than their bytes.
  New,
  // As Replace, but put in place only where nothing stands at the target by then: a file that
  // appeared there while this one arrived (another program's, the user's) stays, and this one
  // fails. For a target the caller found free, or whose replacing nobody agreed to.
  NoReplace,
};

// A pulled file on its way, whatever road it comes by (VLPullPlacement says where it is
// written). A file that fails (or is dropped before commit) is removed: the target never holds
// half a file.
class VLPullFile {
 public:
  explicit VLPullFile(std::string target, VLPullPlacement placement = VLPullPlacement::Replace);
  ~VLPullFile();
  VLPullFile(const VLPullFile&) = delete;
  VLPullFile& operator=(const VLPullFile&) = delete;

  // Makes the target's folder and opens the temporary file (`mode` as for open(2), the umask
  // applies); false when it cannot be made.
  bool create(mode_t mode = 0666);
  // Writes the next bytes of the file (from one thread at a time, before commit).
  bool append(const uint8_t* data, size_t size);
  // Closes the file and puts it in the target's place; false (and nothing left) on failure.
  bool commit();
  // Removes what was written.
  void discard();
  // The last commit failed because something stood at a NoReplace target.
  bool targetTaken() const { return targetTaken_; }

 private:
  bool replaceInOneStep();
  std::string final_;
  std::string tmp_;  // the file written: a temporary name, or the target when it is placed New
  VLPullPlacement placement_;
  int fd_ = -1;
  bool targetTaken_ = false;
  // The digest of the bytes appended, when a VLPullDigests watches the target's folder.
  std::shared_ptr<const VLPullDigests::Digested> digested_;
  std::optional<platform::Digest> digest_;
};

// What the caller of a pull knows ahead of it (a folder listing and the order of its pulls).
struct VLPullHint {
  // The file's size as a listing gave it: the pull asks the phone for no status first and
  // reports progress against it (the bytes that come are the file, whatever the size).
  std::optional<uint64_t> size;
  // The phone path this client pulls next over a kept connection: its request goes out with
  // this file's, so the phone moves on to it while this file is written. A next pull of
  // another path (or none) drops the connection with the unwanted answer on it.
  std::string next;
  // Where the file is written and whether it may replace what stands at its target.
  VLPullPlacement placement = VLPullPlacement::Replace;
};

// What the caller of a push knows ahead of it: the next file of a batch and where it goes. With
// a kept connection, a small next file (one packet) goes out right behind this one, so that the
// phone writes it while this file's answer comes back; its own push then only reads its answer.
struct VLPushHint {
  std::string nextLocal;
  std::string nextRemote;
};

// Holds a push's bytes to what they must be, as they are read from the file and before they go
// (before any filter changes them): `block` takes each block in order from the file's start, `end`
// is asked once the last byte was read, before the phone is told the file is whole. False from
// either fails the push: the phone never gets the file's end, so it keeps nothing of it as whole.
// An empty check passes everything.
struct VLPushCheck {
  std::function<bool(const uint8_t* data, size_t n)> block;
  std::function<bool()> end;
  explicit operator bool() const { return block || end; }
};

class VLADBCmd {
 public:
  VLADBCmd() = default;
  ~VLADBCmd();
  VLADBCmd(const VLADBCmd&) = delete;
  VLADBCmd& operator=(const VLADBCmd&) = delete;

  std::weak_ptr<VLADBCmdProgressDelegate> delegate;

  // --- Host protocol ---
  // 0 a reply came; -1000 no connection to the server; -1 any other failure, a refusal
  // ("FAIL" and its reason, handed over as the output) among them.
  int32_t runCommondSync(const std::string& cmd, const std::shared_ptr<VLDevice>& device, std::string& outPut,
                         double timeout = 5.0);
  int32_t adbCmd(const std::string& cmd, const std::shared_ptr<VLDevice>& device, std::vector<uint8_t>& outPut,
                 double timeout = 5.0);
  // Raw request (no VDB key, no retry): 0 when connected and switched, whatever came back.
  int32_t sendCommondSync(const std::string& cmd, const std::shared_ptr<VLDevice>& device, std::string& outPut,
                          double timeout = 2.0);
  static int32_t switchSocketTransport(const std::shared_ptr<VLADBSocket>& sock, const std::string& serialno);
  static int32_t sendTransportCommand(const std::shared_ptr<VLADBSocket>& sock, const std::shared_ptr<VLDevice>& device,
                                      double timeout = 0.2);
  int32_t sendSocketCmd(const std::string& cmd, const std::shared_ptr<VLADBSocket>& sock,
                        const std::shared_ptr<VLDevice>& device, std::vector<uint8_t>& outPut, double timeout);
  static bool isRemoteCmd(const std::string& cmd);
  void configCmdTimeout(const std::string& cmd);
  void shellTimeout(const std::string& cmd);
  static std::string cmdResult(const std::string& cmd, const std::string& result, bool isRemote);
  // "%04lX%@": the payload behind its 4 upper-case hex length digits.
  static std::string frame(const std::string& payload);

  double intervalTime() const { return intervalTime_; }
  double timeout() const { return timeout_; }
  std::optional<std::string> resultStr() const { return resultStr_; }

  // --- Sync protocol ---
  // 0 done; -2 failed; -1 the local file does not open for reading.
  int64_t push(const std::string& localPath, const std::string& remotePath, const std::shared_ptr<VLDevice>& device);
  int64_t push(const std::string& localPath, const std::string& remotePath, const std::shared_ptr<VLDevice>& device,
               std::weak_ptr<VLADBCmdProgressDelegate> delegate);
  int64_t push(const std::string& localPath, const std::string& remotePath, const std::shared_ptr<VLDevice>& device,
               std::weak_ptr<VLADBCmdProgressDelegate> delegate, const VLPushHint& hint);
  // A push whose bytes are held to the check as they go (a file sent ahead is not taken up by it).
  int64_t push(const std::string& localPath, const std::string& remotePath, const std::shared_ptr<VLDevice>& device,
               std::weak_ptr<VLADBCmdProgressDelegate> delegate, const VLPushCheck& check);
  // The phone path of a file sent ahead (VLPushHint) that no push has taken up yet: the phone
  // may hold it whole. Empty when there is none.
  std::string sentAhead() const { return aheadRemote_; }
  // localPath empty: into the data cache under the phone path.
  // 0 done; -2 no sync connection; -1000 failed during the transfer; -1 the local file
  // cannot be created (or, placed NoReplace, something stands at its target by its end).
  int32_t pull(const std::string& remotePath, const std::string& localPath, const std::shared_ptr<VLDevice>& device);
  int32_t pull(const std::string& remotePath, const std::string& localPath, const std::shared_ptr<VLDevice>& device,
               std::weak_ptr<VLADBCmdProgressDelegate> delegate);
  int32_t pull(const std::string& remotePath, const std::string& localPath, const std::shared_ptr<VLDevice>& device,
               std::weak_ptr<VLADBCmdProgressDelegate> delegate, const VLPullHint& hint);
  // Many files on one connection: with keep set, a push or pull that succeeded leaves its sync
  // connection open for this client's next push or pull (which opens a new one when it was
  // cut meanwhile). A transfer that fails closes it. closeSync (or the client's end) closes it.
  void setKeepSyncOpen(bool keep) { keepSync_ = keep; }
  void closeSync();
  // The sync protocol's pieces, for the batches of many files on one connection
  // (VLSyncBatch.h): a sync connection to the phone (connected, switched to its transport,
  // "sync:" answered; its replies read on the calling thread), or null; a request head with
  // its number field or its path; a push's opening request ("SEND" with "<path>,<mode>").
  static std::shared_ptr<VLADBSocket> openSync(const std::string& serial);
  static std::vector<uint8_t> syncRequest(const char* id, uint32_t value);
  static std::vector<uint8_t> syncRequest(const char* id, const std::string& path);
  static std::vector<uint8_t> sendRequest(const std::string& remotePath, uint32_t mode);
  // Pull through the bridge tool; progress in whole percent.
  bool pullFileFromRemotePath(const std::string& remotePath, const std::string& localPath,
                              const std::function<void(int32_t)>& progress);

 private:
  static int32_t openSyncConnection(std::shared_ptr<VLADBSocket>& sock, const std::shared_ptr<VLDevice>& device, bool isPush,
                             int32_t* stage);
  // The sync connection kept from the last transfer, filed under this thread's cancel key;
  // null when there is none or it was closed meanwhile. A connection that carries the answer
  // to a pull asked ahead is handed over only for that pull (askedAhead set), else closed.
  std::shared_ptr<VLADBSocket> takeKeptSync(const std::string* pulling = nullptr, bool* askedAhead = nullptr);
  int32_t pullWithHint(const std::string& remotePath, const std::string& localPath,
                       const std::shared_ptr<VLDevice>& device, const VLPullHint& hint);
  // A transfer that succeeded: its connection is kept for the next one, or closed.
  void endSync(const std::shared_ptr<VLADBSocket>& sock);
  void postProgress(uint64_t soFar, uint64_t total);
  void postProgress(uint64_t soFar, uint64_t total, uint64_t received);

  std::recursive_mutex lock_;
  double intervalTime_ = 0.05;
  double timeout_ = 5.0;
  std::optional<std::string> resultStr_;
  bool keepSync_ = false;
  std::shared_ptr<VLADBSocket> syncSock_;  // the open sync connection kept for the next transfer
  std::string askedAhead_;                 // the pull whose request already went out on it
  // A file sent ahead of its push: its local and phone paths, and whether its answer is still
  // to be read from the kept connection.
  std::string aheadLocal_, aheadRemote_;
  bool aheadUnanswered_ = false;
  uint64_t aheadSize_ = 0;
  VLPushHint pushHint_;
  VLPushCheck pushCheck_;
  // Sends a file of at most one packet ahead of its push: 1 sent; 0 not sent (larger, or it does
  // not open); -1 the write failed.
  int sendAhead(VLADBSocket& sock, const std::string& localPath, const std::string& remotePath);
  // Reads the answer to the file sent ahead (the phone is done with it after that).
  void settleAhead(VLADBSocket& sock);
};

// The data cache the pulls without a local path fill (stands in for the shared memory cache).
class VLPullCache {
 public:
  // The largest file a pull into the cache takes (the phone's thumbnails): a larger one is
  // refused, with kVLPullTooLarge, before any of its bytes are asked for or held.
  static constexpr uint64_t kMaxBytes = 8u << 20;
  static void memoryCacheWithData(const std::vector<uint8_t>& data, const std::string& key);
  static std::optional<std::vector<uint8_t>> dataForKey(const std::string& key);
  static void setSink(std::function<void(const std::vector<uint8_t>&, const std::string&)> sink);
};
