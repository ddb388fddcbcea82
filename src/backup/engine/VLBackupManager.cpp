#include "backup/engine/VLBackupManager.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/SpillTable.h"
#include "Utils/VLLog.h"
#include "backup/engine/BackupNames.h"
#include "backup/engine/EngineRecordAccess.h"
#include "backup/engine/RecordFiles.h"
#include "backup/engine/ScratchFolder.h"
#include "backup/engine/VLFileCryptoEngine.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupCheckFiles.h"
#include "backup/records/VLBackupOverview.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLFileCryptoManager.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/VLRecordNames.h"
#include "backup/records/VLRecordSizes.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBCommunication.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLSyncBatch.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/notification_center.h"
#include "platform/run_leftovers.h"
#include "platform/text.h"
#include "protocol/ProtocolDevice.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/stream/StreamManager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace backupnames;

namespace {

constexpr const char* kAbilityDomain = "备份能力状态有误";
constexpr const char* kServiceDomain = "备份服务异常";
constexpr const char* kEngineDomain = "VLBackupManager";
constexpr const char* kChatPackage = "com.tencent.mm";
constexpr const char* kPulloutNotification = kCURRENT_DEVICE_PULLOUT_NOTIFICATION;
constexpr const char* kKeyChainSkipped = "engine: keychain skipped";  // a session event, never posted
constexpr int64_t kDefaultRequiredSize = 10485760;
constexpr size_t kTransferWidth = 4;  // files moved at once within one module

struct Recorder {
  const char* module;
  const char* folder;  // folder of the record (lower case) and its task list's name
};
constexpr Recorder kRecorders[] = {{"soundrecorder", "soundrecorder"}, {"callRecorder", "callrecorder"}};

const Recorder* recorderFor(const std::string& module) {
  for (const auto& r : kRecorders)
    if (module == r.module) return &r;
  return nullptr;
}

// The tasks of a recorders' task list by the record file each names (a shorter name when the
// recording's own was too long), under that file's path in a table mostly on disk, each packed: a
// list of many thousands of recordings is never held.
class RecordingTasks {
 public:
  enum class Found { Yes, No, Failed };

  // Takes in the list open as `fd`, each reading of it held to a check `check` makes, counting in
  // `refused` the entries it leaves out. A list that cannot be read (or fails its check) gives no
  // task (each encrypted recording then fails); false when the table failed, so that no task can
  // be told.
  bool load(int fd, const enginerecord::ReadCheck& check, size_t& refused) {
    table_ = vlutils::SpillTable::create();
    bool held = table_ != nullptr;
    // Taken a few thousand at a time, each batch in order of the files (the table takes them
    // in order many times faster). The list names no record file twice: a file already there
    // keeps its task.
    std::vector<vlutils::SpillTable::Entry> pending;
    const auto keep = [&] {
      table_->insertMany(pending, [&](size_t, vlutils::SpillTable::Result r) {
        if (r == vlutils::SpillTable::Result::Failed) held = false;
      });
      pending.clear();
      return held;
    };
    const bool read = held && enginerecord::eachTask(
                                  fd, check,
                                  [&](enginerecord::Task&& t) {
                                    pending.emplace_back(enginerecord::storedPath(t), pack(t));
                                    return pending.size() < kBatch || keep();
                                  },
                                  &refused);
    if (held) keep();
    failed_ = !held;
    if (!read) table_.reset();
    return held;
  }

  // The task of the record file at `recordPath` ("/storage/<name>" without ".enc").
  Found find(const std::string& recordPath, enginerecord::Task& out) const {
    if (failed_) return Found::Failed;
    if (!table_) return Found::No;
    std::string packed;
    switch (table_->find(recordPath, &packed)) {
      case vlutils::SpillTable::Result::Present: return unpack(packed, out) ? Found::Yes : Found::Failed;
      case vlutils::SpillTable::Result::Missing: return Found::No;
      default: return Found::Failed;
    }
  }

 private:
  // A task as the table keeps it: its path, IV and stored name each behind its length, the
  // stored name and the size behind a mark of whether there is one.
  static void putBytes(std::string& out, const void* data, size_t size) {
    const auto length = static_cast<uint32_t>(size);
    out.append(reinterpret_cast<const char*>(&length), sizeof length).append(static_cast<const char*>(data), size);
  }
  static bool takeBytes(std::string_view& in, std::string_view& bytes) {
    uint32_t length = 0;
    if (in.size() < sizeof length) return false;
    std::memcpy(&length, in.data(), sizeof length);
    in.remove_prefix(sizeof length);
    if (in.size() < length) return false;
    bytes = in.substr(0, length);
    in.remove_prefix(length);
    return true;
  }
  static std::string pack(const enginerecord::Task& t) {
    std::string out;
    putBytes(out, t.path.data(), t.path.size());
    putBytes(out, t.iv.data(), t.iv.size());
    out.push_back(t.stored ? 1 : 0);
    if (t.stored) putBytes(out, t.stored->data(), t.stored->size());
    out.push_back(t.size ? 1 : 0);
    if (t.size) out.append(reinterpret_cast<const char*>(&*t.size), sizeof *t.size);
    return out;
  }
  static bool unpack(std::string_view in, enginerecord::Task& t) {
    std::string_view path, iv, stored;
    if (!takeBytes(in, path) || !takeBytes(in, iv) || in.empty()) return false;
    const bool hasStored = in.front() != 0;
    in.remove_prefix(1);
    if (hasStored && !takeBytes(in, stored)) return false;
    if (in.empty()) return false;
    const bool hasSize = in.front() != 0;
    in.remove_prefix(1);
    uint64_t size = 0;
    if (in.size() != (hasSize ? sizeof size : 0)) return false;
    if (hasSize) std::memcpy(&size, in.data(), sizeof size);
    t.path.assign(path);
    t.iv.assign(iv.begin(), iv.end());
    t.stored = hasStored ? std::optional<std::string>(stored) : std::nullopt;
    t.size = hasSize ? std::optional<uint64_t>(size) : std::nullopt;
    return true;
  }

  static constexpr size_t kBatch = 4096;
  std::unique_ptr<vlutils::SpillTable> table_;
  bool failed_ = false;
};

std::string hexLower(const std::vector<uint8_t>& b) { return platform::hexEncode(platform::ByteView(b.data(), b.size())); }

std::string sha256HexOfFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto d = platform::sha256(platform::asBytes(all));
  return d ? hexLower(*d) : std::string();
}

bool sameHexIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Wipes a text holding a secret before it is released.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Removes one file (never a folder tree).
void unlinkFile(const fs::path& p) { ::unlink(p.c_str()); }

// The size of a file that arrived in the record (a regular file, no link), or nothing.
std::optional<uint64_t> arrivedSize(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// ------------------------------------------------------------------------------------ Session

class VLBackupManager::Session : public std::enable_shared_from_this<VLBackupManager::Session> {
 public:
  struct Event {
    enum Kind { Note, Answer, Wake } kind = Wake;
    std::string name;  // notification name, or the request's tag
    platform::Value object;
    std::shared_ptr<google::protobuf::Message> answer;
    int32_t typeId = 0;
    bool failed = false;
    ProtoError error = {};  // an answer's failure as the request API gave it
  };

  Session(VLBackupManager& owner, Settings settings) : owner_(owner), settings_(std::move(settings)) {}

  // ---- events
  void push(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  void observe() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<Session> weak = shared_from_this();
    for (const char* name :
         {kBACKEUP_SERVICE_STATE_NOTIFICATION, kBACKEUP_MODULE_INFO_REPORT_NOTIFICATION,
          kBACKEUP_CONTACT_MODULESTATE_NOTIFICATION, kBACKEUP_APP_MODULESTATE_NOTIFICATION,
          kBACKEUP_SYSTEM_MODULESTATE_NOTIFICATION, kBACKUP_ALL_STATE_NOTIFICATION, kBACKUP_CANCEL_NOTIFICATION,
          kBACKUP_ERROR_MESSAGE_NOTIFICATION, kBACKUP_SERVICEDEAD_NOTIFICATION, kBACKUP_ITEM_APPDATA_WECHAT_NOTIFICATION,
          kBACKEUP_NEEDVERIFY_NOTIFICATION, kBACKEUP_VERIFY_RESULT_REPORT_NOTIFICATION, kBackupImageAndVedio_Notification,
          kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION,
          kDEVICE_DISCONNECT_BY_USER_NOTIFICATION, kPulloutNotification}) {
      tokens_.push_back(center.addObserver(name, [weak](const platform::Notification& n) {
        if (auto s = weak.lock()) {
          if (n.name == kDEVICE_DISCONNECT_BY_USER_NOTIFICATION || n.name == kPulloutNotification) {
            s->gone_ = true;
            s->stopTransforms();
          }
          s->push(Event{Event::Note, n.name, n.object, nullptr, 0, false});
        }
      }));
    }
  }
  void stopObserving() { tokens_.clear(); }

  // The next event, or nothing at the deadline / when the run was cancelled or the phone left.
  std::optional<Event> next(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped()) return std::nullopt;
      if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) return std::nullopt;
    }
  }
  bool stopped() const { return cancelled_ || gone_; }
  void cancel() {
    cancelled_ = true;
    abortTransfer();
    stopTransforms();
    cv_.notify_all();
  }

  Clock::time_point after(double seconds) const {
    return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }

  // Sends a request and waits for its answer; events that arrive meanwhile are kept for later.
  std::optional<Event> request(const std::function<void(ResponseBlock)>& send) {
    const std::string tag = "answer-" + std::to_string(++requestNo_);
    std::weak_ptr<Session> weak = shared_from_this();
    send([weak, tag](const std::shared_ptr<google::protobuf::Message>& answer, int32_t typeId, const ProtoError& error) {
      if (auto s = weak.lock()) s->push(Event{Event::Answer, tag, {}, answer, typeId, static_cast<bool>(error), error});
    });
    return awaitNamed(tag, settings_.answerSeconds);
  }

  // Waits for an event of that name (a report or an answer tag); others are kept for later.
  std::optional<Event> awaitNamed(const std::string& name, double seconds) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->name == name) {
        Event e = std::move(*it);
        kept_.erase(it);
        return e;
      }
    }
    const auto deadline = after(seconds);
    while (auto e = next(deadline)) {
      if (e->name == name) return e;
      if (e->kind == Event::Note) kept_.push_back(std::move(*e));
    }
    return std::nullopt;
  }

  // The next event, kept ones first.
  std::optional<Event> nextAny(Clock::time_point deadline) {
    if (!kept_.empty()) {
      Event e = std::move(kept_.front());
      kept_.pop_front();
      return e;
    }
    return next(deadline);
  }

  // The phone's storage roots, found once per session: the connected device's record, and
  // what it lacks from the phone's own storage answer (197). Without an answer the internal
  // root stays "/storage/emulated/0" and no memory card is known.
  const PhoneRoots& roots() {
    if (roots_) return *roots_;
    PhoneRoots r;
    std::string internal, card;
    if (auto d = VLConnectManager::deviceInfoIfCreated()) {
      internal = d->path_internal();
      card = d->path_external();
    }
    if (internal.empty() || card.empty()) {
      auto info = std::make_shared<std::map<std::string, std::string>>();
      auto ans = request([&](ResponseBlock b) {
        ProtoBufImpl::sharedInstance().MemInfoRequestWithBlock(
            [b, info](const DeviceInfoDict& got, int32_t typeId, const ProtoError& error) {
              if (!error) *info = got;
              b(nullptr, typeId, error);
            });
      });
      if (ans && !ans->failed) {
        if (internal.empty() && info->count("path_internal")) internal = info->at("path_internal");
        if (card.empty() && info->count("path_external")) card = info->at("path_external");
      }
    }
    r = phoneRoots(internal, card);
    VLLOG_INFO(VLLogCommon, "手机内存路径:%s, 手机sd卡路径:%s", r.internal.c_str(), r.card.c_str());
    roots_ = r;
    return *roots_;
  }

  // ---- transfers
  std::string serial() const { return serial_; }

  // Feeds a single bridge transfer's progress into the session's byte count. Kept over the
  // attempts of one file: a later attempt adds only what goes past the furthest point reached.
  class ByteCounter : public VLADBCmdProgressDelegate {
   public:
    explicit ByteCounter(std::atomic<uint64_t>& handled) : handled_(handled) {}
    bool respondsToProgressTotalReceived() const override { return false; }
    void adbProgress(uint64_t soFar, uint64_t total) override {
      (void)total;
      uint64_t seen = seen_.load();
      while (soFar > seen && !seen_.compare_exchange_weak(seen, soFar)) {
      }
      if (soFar > seen) handled_ += soFar - seen;
    }
    uint64_t seen() const { return seen_; }

   private:
    std::atomic<uint64_t>& handled_;
    std::atomic<uint64_t> seen_{0};
  };

  // Pulls a phone file: bridge first, the data stream when that fails. The target is replaced.
  // `counted`: bytes of this file the progress already holds (from an earlier attempt).
  bool pull(const std::string& phonePath, const fs::path& local, uint64_t counted = 0) {
    if (stopped()) return false;
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    const KeyGuard key(*this);
    const bool apk = extension(phonePath) == "apk";
    if (!(apk && bridgeFailedFlag_)) {
      const auto counter = std::make_shared<ByteCounter>(handled_);
      const bool pulled = VLADBCommunication::pull(phonePath, local.string(), serial_, counter) == 0;
      counted += counter->seen();
      if (pulled) return countFile(local, counted);
      bridgeFailedFlag_ = true;
      unlinkFile(local);
    }
    const int tries = apk ? 3 : 1;
    for (int i = 0; i < tries && !stopped(); ++i) {
      auto stream = StreamManager::create();
      const StreamGuard guard(*this, stream);
      const int32_t rc = stream->pullFileUseStreamFrom(phonePath, local.string(), nullptr);
      if (rc == StreamManager::kSuccess) return countFile(local, counted);
      unlinkFile(local);
    }
    return false;
  }

  // Bridge push, up to 3 attempts. With `check`, each attempt holds the bytes it sends to a check
  // of its own (a record file's to what its backup wrote): what goes is what was checked.
  bool pushFile(const fs::path& local, const std::string& phonePath, uint64_t counted = 0,
                const std::function<VLPushCheck()>& check = nullptr) {
    const KeyGuard key(*this);
    const auto counter = std::make_shared<ByteCounter>(handled_);
    for (int i = 0; i < 3 && !stopped(); ++i) {
      if (VLADBCommunication::push(local.string(), phonePath, serial_, counter, check ? check() : VLPushCheck{}) == 0)
        return countFile(local, counted + counter->seen());
      std::unique_lock lock(mutex_);
      cv_.wait_until(lock, after(settings_.pushRetrySeconds), [&] { return stopped(); });
    }
    return false;
  }

  bool pushStream(const fs::path& local, const std::string& phonePath) {
    if (stopped()) return false;
    auto stream = StreamManager::create();
    const StreamGuard guard(*this, stream);
    const bool ok = stream->pushFileUseStreamFrom(local.string(), phonePath, nullptr) == StreamManager::kSuccess;
    if (ok) countFile(local);
    return ok;
  }

  // Runs transfers on a few threads at once (small files are dominated by per-file set-up);
  // the result of each, in order.
  std::vector<bool> many(size_t count, const std::function<bool(size_t)>& one) {
    std::vector<char> ok(count, 0);
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next++) < count && !stopped();) ok[i] = one(i) ? 1 : 0;
    };
    std::vector<std::thread> pool;
    const size_t width = std::min<size_t>(kTransferWidth, count);
    for (size_t t = 1; t < width; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    return std::vector<bool>(ok.begin(), ok.end());
  }

  // Many files over a few bridge sync connections at once; a file that fails there is tried
  // again on its own (with the data-stream fallback of a pull). `after` runs on the worker
  // right after a file arrived (e.g. its encryption, overlapping the other transfers). With
  // `into`, pulled files go into the writers it makes (which count their bytes) instead. With
  // `prepare`, a push's source is made ready only when its turn comes and let go once the
  // phone has answered for it, so a batch holds only a few files at once however many it has;
  // a failed push of a filtered source is left to the caller (`each` runs on the worker).
  // With `retryTo`, a pull tried again on its own lands where it says instead of at its target.
  std::vector<bool> batch(bool push, const batchsync::Files& files,
                          const std::function<bool(size_t)>& after = nullptr,
                          const batchsync::OpenWriter& into = nullptr,
                          const std::function<void(size_t, bool)>& each = nullptr,
                          const batchsync::Prepare& prepare = nullptr,
                          const std::function<fs::path(size_t)>& retryTo = nullptr) {
    std::vector<char> ok(files.size(), 0);
    if (files.size() == 0) return {};
    std::error_code ec;
    if (!push) {
      // Each folder once: a module's thousands of files mostly share one.
      std::string made;
      for (size_t i = 0; i < files.size(); ++i) {
        std::string folder = fs::path(files[i].second).parent_path().string();
        if (folder == made) continue;
        fs::create_directories(folder, ec);
        made = std::move(folder);
      }
    }
    // Bytes of each file the progress holds; each index belongs to one worker.
    std::vector<uint64_t> counted(files.size(), 0);
    // The source a prepared push read, for its retry while the batch still holds it, and the
    // check its bytes are held to.
    std::vector<std::string> sources(prepare ? files.size() : 0);
    std::vector<std::function<VLPushCheck()>> checks(prepare ? files.size() : 0);
    const size_t width = std::min<size_t>(kTransferWidth, files.size());
    auto work = [&](size_t part) {
      // Every width-th file from this part's first, read from the one list (no copy of it).
      const batchsync::Files mine(files, part, width);
      const auto index = [part, width](size_t j) { return part + j * width; };  // in `files`
      const KeyGuard key(*this);
      // Plain transfers count their bytes block by block as they move, so a large file moves
      // the progress while it goes; encrypting writers count their own blocks.
      const batchsync::Moved moved = [&](size_t j, uint64_t n) {
        counted[index(j)] += n;
        handled_ += n;
      };
      batchsync::Prepare mineReady;
      if (prepare)
        mineReady = [&](size_t j) {
          auto source = prepare(index(j));
          // A filtered source is not the bytes the phone gets: it has no plain retry here.
          if (source && !source->filter) {
            sources[index(j)] = source->path;
            checks[index(j)] = source->check;
          }
          return source;
        };
      batchsync::Done done = [&](size_t j, bool good) {
        const size_t i = index(j);
        std::string from = prepare ? std::exchange(sources[i], std::string()) : files[i].first;
        const auto check = prepare ? std::exchange(checks[i], nullptr) : nullptr;
        if (!good && !stopped() && !from.empty()) {
          if (push) good = pushFile(from, files[i].second, counted[i], check);
          else good = pull(from, retryTo ? retryTo(i) : fs::path(files[i].second), counted[i]);
        }
        ok[i] = good && (!after || after(i)) ? 1 : 0;
        if (each) each(i, ok[i] != 0);
      };
      const auto stop = [this] { return stopped(); };
      if (push) batchsync::pushAll(serial_, mine, done, stop, moved, mineReady);
      else if (into) batchsync::pullAllInto(serial_, mine, [&](size_t j) { return into(index(j)); }, done, stop);
      // Pulls land in the record being made: each is a new file of it, written in its place.
      else batchsync::pullAll(serial_, mine, done, stop, moved, VLPullPlacement::New);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < width; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& t : pool) t.join();
    return std::vector<bool>(ok.begin(), ok.end());
  }

  void abortTransfer() {
    std::vector<std::string> keys;
    std::vector<std::shared_ptr<StreamManager>> streams;
    {
      std::lock_guard lock(transferMutex_);
      keys.assign(transferKeys_.begin(), transferKeys_.end());
      streams.assign(streams_.begin(), streams_.end());
    }
    for (const auto& k : keys) VLADBCommunication::cancelCurrentCmd(k);
    for (const auto& st : streams) st->closeStreamSocket();
  }

  // Stops every decryption and encryption of the run at its next chunk: once the run is to end,
  // no more of a record's plain bytes are written to the disk, and the plain copies of a backup
  // go with the run's end instead of waiting for their encryption.
  void stopTransforms() {
    std::lock_guard lock(transferMutex_);
    for (auto* engine : transforms_) engine->cancel();
  }
  // A decryption or encryption of the run while it goes, for stopTransforms(). The engine
  // forgets a cancel that came before it started: at its start it is cancelled again when the
  // run has stopped.
  struct TransformGuard {
    struct Start : VLFileCryptoEngineDelegate {
      Session& s;
      explicit Start(Session& session) : s(session) {}
      void fileCryptoEngine(VLFileCryptoEngine& engine, uint64_t, const std::string&, const std::string&) override {
        if (s.stopped()) engine.cancel();
      }
    };
    Session& s;
    VLFileCryptoEngine& engine;
    TransformGuard(Session& session, VLFileCryptoEngine& e) : s(session), engine(e) {
      engine.setDelegate(std::make_shared<Start>(s));
      std::lock_guard lock(s.transferMutex_);
      s.transforms_.insert(&engine);
    }
    ~TransformGuard() {
      std::lock_guard lock(s.transferMutex_);
      s.transforms_.erase(&engine);
    }
  };

  // The bridge transfer of the calling thread, cancellable by abortTransfer().
  struct KeyGuard {
    Session& s;
    std::string key;
    explicit KeyGuard(Session& session) : s(session), key(VLADBCommunication::bindCancelKeyForCurrentThread()) {
      std::lock_guard lock(s.transferMutex_);
      s.transferKeys_.insert(key);
    }
    ~KeyGuard() {
      std::lock_guard lock(s.transferMutex_);
      s.transferKeys_.erase(key);
    }
  };
  struct StreamGuard {
    Session& s;
    std::shared_ptr<StreamManager> stream;
    StreamGuard(Session& session, std::shared_ptr<StreamManager> st) : s(session), stream(std::move(st)) {
      std::lock_guard lock(s.transferMutex_);
      s.streams_.insert(stream);
    }
    ~StreamGuard() {
      std::lock_guard lock(s.transferMutex_);
      s.streams_.erase(stream);
    }
  };

  // The digest of a file just written ("": none could be taken, the list keeps its size only).
  void keepDigest(const fs::path& file, const std::string& hex) {
    if (hex.empty()) digests_.forget(file.string());
    else digests_.keep(file.string(), hex);
  }

  // Adds the bytes of a file that arrived, less those already counted for it.
  bool countFile(const fs::path& p, uint64_t counted = 0) {
    std::error_code ec;
    const uint64_t n = fs::file_size(p, ec);
    if (!ec && n > counted) handled_ += n - counted;
    return true;
  }

  // Encrypts a file into `out` with a fresh IV; the plain file is removed on success. The
  // folder of `out` is made when missing (the plain file may lie in the scratch folder).
  std::optional<std::vector<uint8_t>> encrypt(const fs::path& plain, const fs::path& out) {
    std::vector<uint8_t> iv(16);
    if (!platform::randomBytes(iv.data(), iv.size()).ok()) return std::nullopt;
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    VLFileCryptoEngine engine;
    const TransformGuard running(*this, engine);
    engine.startAesCtr128(plain.string(), out.string(), fileKey_, iv, VLFileCryptoEngine::kUsageEncrypt);
    if (engine.result() != VLFileCryptoResultOK) {
      digests_.forget(out.string());
      unlinkFile(out);
      return std::nullopt;
    }
    keepDigest(out, engine.outputDigest());
    unlinkFile(plain);
    return iv;
  }

  // The run's scratch folder for plain copies of a record's protected files (VLScratchFolder),
  // in the plan's cache folder ("": the system's temporary folder) and named "<prefix>XXXXXX".
  bool makeScratch(const std::string& cacheFolder, const std::string& prefix) {
    scratch_.emplace(cacheFolder, prefix);
    if (scratch_->creatTempDirectory()) return true;
    scratch_.reset();
    return false;
  }
  void dropScratch() {
    if (!scratch_) return;
    scratch_->deleteTempDirectory();
    scratch_.reset();
  }
  // The scratch folder's path; "" without one.
  std::string scratchFolder() const { return scratch_ ? scratch_->path() : std::string(); }

  // A name of its own in the scratch folder for a copy of the file `name`: numbered, with the
  // file's name when the two fit one file name (a name of 252 to 255 bytes does not: the
  // number alone).
  std::string scratchName(const std::string& name) {
    std::string scratch = std::to_string(++cacheNo_);
    if (vlrecord::canHoldFileName(scratch + "-" + name)) scratch += "-" + name;
    return scratch;
  }

  // Where the plain copy of a record file stored encrypted is written before it is encrypted
  // into the record: in the scratch folder when the run has one (a record with a password),
  // else at the record file itself.
  fs::path plainCopy(const fs::path& target) {
    const std::string folder = scratchFolder();
    return folder.empty() ? target : fs::path(folder) / scratchName(target.filename().string());
  }

  // Decrypts into the cache folder under a unique name; the path of the copy.
  std::optional<fs::path> decryptToCache(const fs::path& enc, const std::vector<uint8_t>& iv, const std::string& name,
                                         const std::function<VLPushCheck()>& check = nullptr) {
    const std::string folder = scratchFolder();
    if (folder.empty()) return std::nullopt;
    return decryptInto(enc, iv, folder, scratchName(name), check);
  }
  // Decrypts into an empty file `name` made in `folder` (a folder of the scratch folder). With
  // `check`, the encrypted bytes are held to it as the decryption reads them: a copy whose bytes
  // fail it is removed, so what goes to the phone is what was checked.
  std::optional<fs::path> decryptInto(const fs::path& enc, const std::vector<uint8_t>& iv, const std::string& folder,
                                      const std::string& name, const std::function<VLPushCheck()>& check = nullptr) {
    if (iv.size() != 16) return std::nullopt;
    const auto made = VLScratchFolder::creatOutputFile(folder, name);
    if (!made) return std::nullopt;
    const fs::path out = *made;
    VLFileCryptoEngine engine;
    const TransformGuard running(*this, engine);
    const VLPushCheck read = check ? check() : VLPushCheck{};
    if (read.block) engine.watchInput(read.block);
    engine.startAesCtr128(enc.string(), out.string(), fileKey_, iv, VLFileCryptoEngine::kUsageDecrypt);
    if (engine.result() != VLFileCryptoResultOK || (read.end && !read.end())) {
      VLScratchFolder::deleteTempFile(out.string());
      return std::nullopt;
    }
    return out;
  }

  // ---- progress: a timer of the session's own ("speed.timer"). The first report comes one
  // period after the start, then one per period in which bytes moved; the report that finds
  // every byte handled is the last.
  using ProgressReport = std::function<void(uint64_t handled, uint64_t total, double bytesPerSecond,
                                            const VLTransferSpeed& speed)>;
  void startProgress(ProgressReport report) {
    stopProgress();
    progressStop_ = false;
    const double period = settings_.progressSeconds > 0 ? settings_.progressSeconds : 3.0;
    progressThread_ = std::thread([this, report = std::move(report), period] {
      ::pthread_setname_np(::pthread_self(), "speed.timer");
      uint64_t last = handled_;
      std::unique_lock lock(progressMutex_);
      const auto step = std::chrono::microseconds(static_cast<int64_t>(period * 1e6));
      while (!progressCv_.wait_for(lock, step, [this] { return progressStop_; })) {
        const uint64_t h = handled_, t = total_;
        const uint64_t moved = h - last;
        last = h;
        if (moved == 0) continue;
        const uint64_t capped = std::min(h, t);
        const VLTransferSpeed speed = VLBackupManager::transferSpeed(capped, t, moved, period);
        lock.unlock();
        report(capped, t, static_cast<double>(moved) / period, speed);
        lock.lock();
        if (capped >= t) break;
      }
    });
  }
  void stopProgress() {
    {
      std::lock_guard lock(progressMutex_);
      progressStop_ = true;
    }
    progressCv_.notify_all();
    if (progressThread_.joinable()) progressThread_.join();
  }

  // ---- state shared with the owner
  std::shared_ptr<std::atomic<bool>> cancelPending() const { return owner_.cancelPending_; }
  void setBacking(bool on) { owner_.backing_ = on; }
  void setRestoring(bool on) { owner_.restoring_ = on; }
  VLBackupManager& owner_;
  Settings settings_;
  std::string serial_;
  int32_t operation_ = 0;  // backup (1) or restore (2)
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> phoneDone_{false};  // the phone's part is over: no cancel request is needed
  std::atomic<bool> quitting_{false};   // the application quits: the connection closes instead
  std::atomic<uint64_t> handled_{0};
  std::atomic<uint64_t> total_{0};
  platform::SecretBytes fileKey_;  // wiped when the session goes, at the end of its run
  fs::path record_;  // the record folder this session made (backup) or reads (restore)
  // The digests of the files this backup wrote, taken as their bytes were written (files pulled
  // into the record hand theirs over while the watch lives).
  vlrecord::WrittenDigests digests_;
  std::unique_ptr<VLPullDigests> pullDigests_;
  std::optional<VLScratchFolder> scratch_;  // the run's scratch folder, while it has one
  std::atomic<int> cacheNo_{0};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::deque<Event> kept_;
  std::vector<platform::ObserverToken> tokens_;
  int requestNo_ = 0;
  std::mutex transferMutex_;
  std::set<std::string> transferKeys_;
  std::set<std::shared_ptr<StreamManager>> streams_;
  std::set<VLFileCryptoEngine*> transforms_;
  std::atomic<bool> bridgeFailedFlag_{false};
  std::optional<PhoneRoots> roots_;  // read and written by the run's own thread only
  std::mutex progressMutex_;
  std::condition_variable progressCv_;
  bool progressStop_ = false;
  std::thread progressThread_;
};

// ------------------------------------------------------------------------------------ helpers

namespace {

using Session = VLBackupManager::Session;
using Event = Session::Event;

struct Module {
  enum Kind { Contact, System, App } kind = System;
  std::string name;  // "contact", the system module name, the app package
  int status = VLEngineWaiting;
  std::vector<message::BackupContactAccountInfo> accounts;  // the chosen contacts accounts
  message::BackupSystemModuleInfo system;
  message::BackupAppModuleInfo app;
  bool partFailed = false;  // a part reported before the module's end did not arrive
};

// ---- media

constexpr const char* kMediaDbFolder = "/data/data/com.tavikco.android.tavikdesk/databases/";
constexpr const char* kInternalRoot = "/storage/emulated/0";

// Record folder of a media category (6 pictures, 7 audio, 8 video, 9 documents).
std::string mediaFolder(int type) {
  switch (type) {
    case 6: return "picture";
    case 7: return "audio";
    case 8: return "video";
    case 9: return "document";
    default: return "";
  }
}
// The phone's media type of a category (image 1, video 2, audio 3, document 4).
int32_t mediaAddType(int type) { return type == 6 ? 1 : type == 8 ? 2 : type == 7 ? 3 : 4; }

// The local version code of the ability request: one choice for every session start.
int32_t abilityVersionCode(bool chineseEdition) {
  auto device = VLDevice::sharedInstance();
  return chineseEdition || (device && device->isChineseVersion()) ? 240702302 : 240702300;
}

// A service state report other than SERVICE_OK: the transfer screen hears of it (the report as
// the notification's object) and the run ends with the service-state error.
VLBackupError serviceStateError(const std::shared_ptr<message::BackupServiceStateReport>& r) {
  platform::NotificationCenter::defaultCenter().post(kBACKUP_SERVICEBUSY_NOTIFICATION, platform::Value(r));
  // The backup service's own description of each state.
  static const std::map<int32_t, const char*> kTexts = {
      {1, "服务正忙"},         {2, "需要安装文件备份服务插件"}, {3, "需要更新备份服务"}, {4, "需要更新corvit"},
      {5, "服务已停止运行"},   {6, "参数错误"},                 {7, "需要授予更多权限"}};
  const auto text = kTexts.find(r->state());
  return VLBackupError{kServiceDomain, r->state(), text == kTexts.end() ? "未知错误" : text->second};
}

// The phone has no room left (error report 5): the transfer screen hears of it; the run ends
// with this error.
VLBackupError notEnoughSpaceError() {
  platform::NotificationCenter::defaultCenter().post(kBACKUP_FILEFAILURE_NOT_ENOUGH_SPACE_NOTIFICATION);
  return VLBackupError{kEngineDomain, message::ERROR_SDCARD_NOT_ENOUGH_SPACE, "IDS_BACKUP_NOTENOUGHSPACE_TIP"};
}

// The phone's check of the record's description file failed (error report 1500): the transfer
// screen hears of it; the run ends with this error.
VLBackupError fileFailureError() {
  platform::NotificationCenter::defaultCenter().post(kBACKUP_FILEFAILURE_NOTIFICATION);
  return VLBackupError{kEngineDomain, message::BACKUP_MSG_BACKUP_INFO_XML_VERIFY_FAIL, "IDS_BACKUP_FILEFAILURE"};
}

// The phone could not bind its backup service (error report 1): the backup page hears of it;
// the run goes on, the modules the phone no longer reports failing as any silent module does.
void serviceBindFailed() {
  VLLOG_ERROR(VLLogCommon, "the phone could not bind its backup service");
  platform::NotificationCenter::defaultCenter().post(kBACKUP_SERVICEBINDFAIL_NOTIFICATION);
}

// The session start shared by backup and restore: ability, service start, state report 0.
// `backupVersion` receives the phone backup service's version from the ability answer.
std::optional<VLBackupError> startService(Session& s, bool chineseEdition, int64_t* backupVersion = nullptr) {
  auto& api = ProtoBufImpl::sharedInstance();
  auto req = std::make_shared<message::LocalBackupAbilityRequest>();
  req->set_local_version_code(abilityVersionCode(chineseEdition));
  auto ability = s.request([&](ResponseBlock b) { api.backupAbilityNEBRA90RequestWithRequest(req, b); });
  if (s.stopped()) return VLBackupError{kEngineDomain, -1, "cancelled"};
  const auto* a = ability && !ability->failed ? dynamic_cast<message::LocalBackupAbilityResponse*>(ability->answer.get())
                                              : nullptr;
  if (!a) return VLBackupError{kAbilityDomain, 7, "no backup ability answer"};
  if (backupVersion) *backupVersion = a->backup_version();
  if (a->result() != 0) return VLBackupError{kAbilityDomain, a->result(), "backup ability " + std::to_string(a->result())};
  // A service start that fails, or whose state report does not come, is the request's own
  // failure: it says nothing of the phone's backup service or of its permissions.
  auto init = s.request([&](ResponseBlock b) { api.backupInitServiceRequestWithBlock(b); });
  if (s.stopped()) return VLBackupError{kEngineDomain, -1, "cancelled"};
  const VLBackupError late{kVLRequestErrorDomain, static_cast<int64_t>(ProtoErrorCode::Timeout), "no answer in time"};
  if (!init) return late;
  if (init->failed)
    return VLBackupError{kVLRequestErrorDomain, static_cast<int64_t>(init->error.code), init->error.text};
  auto state = s.awaitNamed(kBACKEUP_SERVICE_STATE_NOTIFICATION, s.settings_.answerSeconds);
  if (s.stopped()) return VLBackupError{kEngineDomain, -1, "cancelled"};
  auto r = state ? state->object.shared<message::BackupServiceStateReport>() : nullptr;
  if (!r) return late;
  if (r->state() != message::SERVICE_OK) return serviceStateError(r);
  return std::nullopt;
}

// The phone's module list (206, answered by report 207), or nothing when it did not come.
std::shared_ptr<message::BackupModuleInfoReport> requestModuleList(Session& s) {
  auto& api = ProtoBufImpl::sharedInstance();
  auto ack = s.request([&](ResponseBlock b) { api.backupModuleInfoRequest(b); });
  if (!ack || ack->failed) return nullptr;
  auto list = s.awaitNamed(kBACKEUP_MODULE_INFO_REPORT_NOTIFICATION, s.settings_.answerSeconds);
  return list ? list->object.shared<message::BackupModuleInfoReport>() : nullptr;
}

// Waits for the report of an earlier cancel (bounded), so a new session does not meet it.
void settleEarlierCancel(Session& s, const std::shared_ptr<std::atomic<bool>>& pending) {
  if (!pending->load()) return;
  const auto deadline = s.after(s.settings_.cancelReportSeconds);
  while (pending->load() && Clock::now() < deadline && !s.stopped())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pending->store(false);
}

void sendCancel(int32_t operation, const std::shared_ptr<std::atomic<bool>>& pending) {
  pending->store(true);
  // The report settles the pending cancel, and so does the phone going away (the user's
  // disconnect or a pull-out): a phone plugged in again has no cancel of ours to finish.
  static std::vector<platform::ObserverToken> tokens;
  static std::once_flag once;
  std::call_once(once, [pending] {
    for (const char* name : {kBACKUP_CANCEL_NOTIFICATION, kDEVICE_DISCONNECT_BY_USER_NOTIFICATION, kPulloutNotification})
      tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
          name, [pending](const platform::Notification&) { pending->store(false); }));
  });
  // A backup cancel the phone confirms (MessageOK) needs no report: the next session goes on at
  // once. A restore cancel waits for the phone's report, as does one without that answer.
  ProtoBufImpl::sharedInstance().backupCancelRequestWithOperation(operation, [operation, pending](int32_t typeId) {
    VLLOG_INFO(VLLogProtocol, "backup cancel answered: %d", typeId);
    if (operation == message::BACKUP && typeId == 239) pending->store(false);
  });
}

// The category a module counts under: the contacts, an app, or a system module's own category
// (named by the phone's exact module names).
VLBackupCategoryType moduleCategory(const Module& m) {
  if (m.kind == Module::Contact) return VLBackupCategoryTypeContacts;
  if (m.kind == Module::App) return VLBackupCategoryTypeAppsAndData;
  return m.name == "sms"          ? VLBackupCategoryTypeMessages
         : m.name == "calllog"    ? VLBackupCategoryTypeCallLog
         : m.name == "Memo"       ? VLBackupCategoryTypeMemo
         : m.name == "calendar"   ? VLBackupCategoryTypeCalendar
         : m.name == "qzKeyChain" ? VLBackupCategoryTypeKeychain
         : recorderFor(m.name)    ? VLBackupCategoryTypeRecordings
                                  : VLBackupCategoryTypeSystemSettings;
}

// The screens' items of a module, of the chat data, and of a media category (6-9) or its folder.
VLBackupReportItem reportItem(const Module& m) { return {moduleCategory(m), m.name}; }
VLBackupReportItem chatItem() { return {VLBackupCategoryTypeAppsAndData, "wechat"}; }
VLBackupReportItem mediaItem(int type) { return {static_cast<VLBackupCategoryType>(type), mediaFolder(type)}; }
// A media folder is one of the four of mediaFolder().
VLBackupReportItem mediaItem(const std::string& folder) {
  for (int type : {7, 8, 9})
    if (mediaFolder(type) == folder) return mediaItem(type);
  return mediaItem(6);
}

// The modules that ended, then the media categories, into a run's statistics.
void addOutcomes(VLBackupStatistics& stats, const std::vector<Module>& modules) {
  for (const auto& m : modules)
    if (m.status == VLEngineSucceeded || m.status == VLEngineFailed) stats.add(reportItem(m), m.status == VLEngineSucceeded);
}
void addOutcomes(VLBackupStatistics& stats, const std::map<std::string, bool>& mediaResults) {
  for (const auto& [folder, ok] : mediaResults) stats.add(mediaItem(folder), ok);
}

Module* findModule(std::vector<Module>& modules, Module::Kind kind, const std::string& name) {
  for (auto& m : modules) {
    if (m.kind != kind) continue;
    if (kind == Module::Contact) return &m;
    // Names are matched ignoring case.
    if (m.name.size() == name.size() &&
        std::equal(m.name.begin(), m.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &m;
  }
  return nullptr;
}

// The module an error report names (an app, the contacts or a system module type), or null.
Module* moduleOfError(std::vector<Module>& modules, const message::BackupErrorMessage& r) {
  if (r.has_app_module()) return findModule(modules, Module::App, r.app_module());
  if (r.has_contact_module()) return findModule(modules, Module::Contact, "contact");
  if (r.has_system_module_type())
    for (auto& m : modules)
      if (m.kind == Module::System && m.system.system_module_type() == r.system_module_type()) return &m;
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------ backup

namespace {

// A pulled file's bytes encrypted as they arrive; each block counts as handled. The digest of
// what was written is kept once the file is whole.
class SealingWriter : public batchsync::Writer {
 public:
  SealingWriter(std::unique_ptr<VLAesCtrFileWriter> out, std::string path, vlrecord::WrittenDigests& digests,
                std::atomic<uint64_t>& handled, char& sealed)
      : out_(std::move(out)), path_(std::move(path)), digests_(digests), handled_(handled), sealed_(sealed) {}
  bool write(const uint8_t* data, size_t n) override {
    if (!out_->write(data, n)) return false;
    handled_ += n;
    return true;
  }
  bool finish() override {
    sealed_ = out_->finish() ? 1 : 0;
    if (sealed_ && !out_->digest().empty()) digests_.keep(path_, out_->digest());
    else digests_.forget(path_);
    return sealed_ != 0;
  }

 private:
  std::unique_ptr<VLAesCtrFileWriter> out_;
  std::string path_;
  vlrecord::WrittenDigests& digests_;
  std::atomic<uint64_t>& handled_;
  char& sealed_;
};

class BackupRun {
 public:
  BackupRun(Session& s, VLBackupPlan plan, std::shared_ptr<VLBackupDelegate> d)
      : s_(s), plan_(std::move(plan)), delegate_(std::move(d)) {}

  void run() {
    for (const auto& row : plan_.media)
      for (const auto& f : row.files) mediaTotal_ += static_cast<uint64_t>(std::max<int64_t>(0, f.orignSize));
    if (plan_.mediaOnly) return runMediaOnly();
    settleEarlierCancel(s_, s_.cancelPending());
    if (auto err = startService(s_, plan_.chineseEdition, &backupVersion_)) return fail(*err);
    if (!loadModules()) return;
    if (!askPhoneFolder()) return;
    if (!makeRecord()) return;
    if (!sendBackupRequest()) return;
    keepTakenMedia();
    s_.total_ += mediaTotal_;
    startBacking();
    transfer();
    if (failed_) return;
    if (s_.stopped()) return fail({kEngineDomain, -1, s_.gone_ ? "the phone went away" : "cancelled"});
    finish();
  }

  ~BackupRun() {
    plan_.password.clear();
    s_.dropScratch();
  }

 private:
  void startBacking() {
    s_.setBacking(true);
    std::weak_ptr<VLBackupDelegate> weak = delegate_;
    s_.startProgress([weak](uint64_t h, uint64_t t, double bps, const VLTransferSpeed& speed) {
      if (auto d = weak.lock()) {
        d->backupProgress(h, t, bps);
        d->adbTransferSpeed(speed);
      }
    });
  }

  // A backup of media alone: the phone's backup service has no part in it (no service start,
  // no phone folder, no backup request, and a cancel sends nothing). The record holds the
  // description's header, the media and their task lists.
  void runMediaOnly() {
    s_.phoneDone_ = true;
    keepTakenMedia();
    size_t files = 0;
    for (const auto& row : plan_.media) files += row.files.size();
    if (files == 0) return fail({kEngineDomain, 6, "nothing to back up"});
    if (!makeRecord()) return;
    s_.total_ = mediaTotal_;
    startBacking();
    for (const auto& row : plan_.media)
      if (delegate_ && !mediaFolder(row.type).empty()) delegate_->backupItemChanged(mediaItem(row.type), VLEngineWaiting);
    backupMedia();
    if (s_.stopped()) return fail({kEngineDomain, -1, s_.gone_ ? "the phone went away" : "cancelled"});
    VLBackupStatistics stats;
    addOutcomes(stats, mediaResults_);
    if (stats.succeeded.empty()) return fail({kEngineDomain, 4, "every module failed"});
    if (!saveDescription(std::nullopt)) return fail({kEngineDomain, 2, "the description cannot be written"});
    // Only the media task lists are checked: a plain media backup leaves no check folder.
    resaveList_ = mediaLists_;
    writeCheckFiles();
    stats.recordPath = s_.record_.string();
    s_.stopProgress();
    if (delegate_) {
      delegate_->backupProgress(s_.total_, s_.total_, 0);
      delegate_->backupFinished(stats);
    }
  }

  void fail(VLBackupError err) {
    if (failed_) return;
    failed_ = true;
    // A step that stopped because the phone left (a wait for an answer ends at once then)
    // ends the run as that, whatever it would have said of its own failure.
    if (s_.gone_ && !s_.cancelled_) err = {kEngineDomain, -1, "the phone went away"};
    s_.stopProgress();
    VLLOG_ERROR(VLLogCommon, "backup failed: %s %lld %s", err.domain.c_str(), static_cast<long long>(err.code),
                err.description.c_str());
    removeRecord();
    if (!delegate_) return;
    if (!s_.cancelled_) return delegate_->backupError(err);
    // The user's cancel: what had completed keeps its state; the record is gone.
    VLBackupStatistics stats;
    stats.cancelled = true;
    addOutcomes(stats, modules_);
    addOutcomes(stats, mediaResults_);
    delegate_->backupFinished(stats);
  }

  // Only the folder this run made is removed.
  void removeRecord() {
    if (s_.record_.empty() || !store_) return;
    if (!store_->deleteCurrentBackupFileFolderNow())
      VLLOG_ERROR(VLLogCommon, "backup: the unfinished record stays: %s", s_.record_.c_str());
    store_->setCurrentBackupDir(std::nullopt);
    s_.record_.clear();
  }

  static std::string itemKey(const Module& m) { return std::to_string(m.kind) + "\n" + m.name; }

  void setStatus(Module& m, int status) {
    // A failed item stays failed: a later report (its end, after the phone's error report)
    // never makes it saved.
    if (m.status == status || m.status == VLEngineFailed) return;
    m.status = status;
    if (auto it = items_.find(itemKey(m)); it != items_.end())
      it->second->setBackupStatus(static_cast<VLBackupItemStatus>(status));
    // The contacts are one module on the phone: each of its accounts shares its outcome. While
    // it runs, the first account (the module's own item) alone shows it.
    if (m.kind == Module::Contact && status != VLEngineRunning)
      for (const auto& a : model_->accounts) a->setBackupStatus(static_cast<VLBackupItemStatus>(status));
    if (delegate_) delegate_->backupItemChanged(reportItem(m), status);
  }

  // The description's item of each chosen module (12.102's categories), in the run's order.
  void describeModules() {
    const std::weak_ptr<VLBackupAndRestoreItemDelegate> owner =
        std::static_pointer_cast<VLBackupAndRestoreItemDelegate>(model_);
    for (const auto& m : modules_) {
      std::shared_ptr<VLBackupAndRestoreItem> item;
      if (m.kind == Module::Contact) {
        // One description item per chosen account; the first stands for the module.
        for (const auto& acc : m.accounts) {
          auto a = std::make_shared<VLAccountInfo>();
          a->account_type = acc.account_type();
          a->account_name = acc.account_name();
          a->account_id = acc.account_id();
          a->contact_type = acc.contact_type();
          a->total_count = static_cast<uint64_t>(std::max<int32_t>(0, acc.total_count()));
          a->setFile_size(static_cast<uint64_t>(std::max<int64_t>(0, acc.file_size())));
          a->category = VLBackupCategoryTypeContacts;
          model_->accounts.push_back(a);
          if (!item) item = a;
          else {
            a->isSelected = true;
            a->setDelegate(owner);
            a->setBackupStatus(VLBackupItemStatusWaiting);
          }
        }
        if (!item) continue;
      } else if (m.kind == Module::System) {
        auto sys = std::make_shared<VLSystemInfo>();
        sys->module_name = m.name;
        sys->module_type = m.system.system_module_type();  // the phone's numbering; written in the file's
        sys->total_count = static_cast<uint64_t>(std::max<int32_t>(0, m.system.total_count()));
        sys->setFile_size(static_cast<uint64_t>(std::max<int64_t>(0, m.system.file_size())));
        sys->category = moduleCategory(m);
        model_->systemItems.push_back(sys);
        item = sys;
      } else {
        auto a = std::make_shared<VLAppInfo>();
        a->app_package = m.name;
        a->app_name = m.app.app_name();
        a->version_code = static_cast<uint64_t>(std::max<int32_t>(0, m.app.app_version_code()));
        a->version_name = m.app.app_version();
        a->apk_size = static_cast<uint64_t>(std::max<int64_t>(0, m.app.app_size_64()));
        a->isSelectedBackupData = m.app.backup_data();
        a->is_have_db = m.app.backup_data();
        a->db_size = m.app.backup_data() ? static_cast<uint64_t>(std::max<int64_t>(0, m.app.app_data_size_64())) : 0;
        a->cpu_abi = m.app.cpu_abi();
        a->density_dpi = m.app.density_dpi();
        a->current_language = m.app.current_language();
        a->is_hap_app = m.app.is_hap_app();
        a->is_bundle_app = m.app.is_bundle_app();
        a->category = VLBackupCategoryTypeAppsAndData;
        model_->apps.push_back(a);
        item = a;
      }
      item->isSelected = true;
      item->setDelegate(owner);
      item->setBackupStatus(VLBackupItemStatusWaiting);
      items_[itemKey(m)] = item;
    }
  }

  std::shared_ptr<VLAppInfo> appItem(const Module& m) {
    auto it = items_.find(itemKey(m));
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<VLAppInfo>(it->second);
  }

  // The phone's identity in the header (12.103): the authenticated phone's record, else the
  // shared device record of the link in use.
  void fillBackupBasicInfo() {
    VLBackupHeader& h = *model_->headerinfo;
    h.corvaneversion = TAVIK_APP_SHORT_VERSION;
    if (backupVersion_ != 0) h.backupapp_version = backupVersion_;
    std::shared_ptr<VLDevice> device;
    if (auto auth = ProtoBufImpl::getAuthDeviceSN()) device = auth->vlDevice();
    if (!device) device = VLDevice::sharedInstance();
    if (!device) {
      VLLOG_INFO(VLLogCommon, "设备信息不存在");
    } else {
      h.phone_name = device->product_brand();
      h.manufacturer = device->manufacturer();
      std::string model = !device->marketing_name().empty() ? device->marketing_name() : device->modelName();
      if (model.empty()) model = plan_.phoneName;
      h.marketing_name = model;
      h.protuct_model = model;
    }
    if (auto d = platform::sha256(platform::asBytes(s_.serial()))) h.phone_id = hexLower(*d);
  }

  bool loadModules() {
    auto report = requestModuleList(s_);
    if (!report) {
      fail({kEngineDomain, 7, "请求备份列表失败响应超时"});
      return false;
    }
    const auto& info = report->module_info();
    if (info.has_contact_module_info() && plan_.chosen.contacts()) {
      // The contacts are one module on the phone, narrowed to the chosen accounts.
      Module m;
      m.kind = Module::Contact;
      m.name = "contact";
      for (const auto& a : info.contact_module_info().account_info()) {
        if (!VLContactAccountChosen(plan_.contactAccounts, a.account_type())) continue;
        m.accounts.push_back(a);
        s_.total_ += static_cast<uint64_t>(std::max<int64_t>(0, a.file_size()));
      }
      if (!m.accounts.empty()) modules_.push_back(m);
    }
    for (const auto& sys : info.system_module_info()) {
      if (!plan_.chosen.systemModule(sys.system_module_name())) continue;
      Module m;
      m.kind = Module::System;
      m.name = sys.system_module_name();
      m.system = sys;
      modules_.push_back(m);
      s_.total_ += static_cast<uint64_t>(std::max<int64_t>(0, sys.file_size()));
    }
    std::optional<Module> chat;
    for (const auto& app : info.app_module_info()) {
      if (!plan_.chosen.app(app.app_package())) continue;
      Module m;
      m.kind = Module::App;
      m.name = app.app_package();
      m.app = app;
      // The user's data choice: the data goes along unless the app is listed without it.
      m.app.set_backup_data(app.backup_data() && plan_.appsWithoutData.count(m.name) == 0);
      s_.total_ += static_cast<uint64_t>(
          std::max<int64_t>(0, app.app_size_64() + (m.app.backup_data() ? app.app_data_size_64() : 0)));
      if (m.name == kChatPackage) chat = m;  // the chat app goes last
      else modules_.push_back(m);
    }
    if (chat) {
      modules_.push_back(*chat);
      chatData_ = plan_.chatData && chat->app.backup_data();
    }
    if (modules_.empty()) {
      fail({kEngineDomain, 6, "nothing to back up"});
      return false;
    }
    // The task list a system module's recordings may need is the module's own from the start:
    // no file another item names can take it first.
    for (const auto& m : modules_) {
      const std::string list = m.name + ".xml";
      if (m.kind == Module::System && !recorderFor(m.name) && safeRecordName(list) && claims_.claim(list))
        ownLists_.insert(list);
    }
    describeModules();
    for (auto& m : modules_)
      if (delegate_) delegate_->backupItemChanged(reportItem(m), m.status);
    return true;
  }

  bool askPhoneFolder() {
    auto& api = ProtoBufImpl::sharedInstance();
    const int64_t size = plan_.requiredSize > 0 ? plan_.requiredSize : kDefaultRequiredSize;
    auto ans = s_.request([&](ResponseBlock b) { api.pathRequestWithType(message::MODULE_BACKUP, size, b); });
    const auto* r = ans && !ans->failed ? dynamic_cast<message::PathResponse*>(ans->answer.get()) : nullptr;
    if (!r || r->state() != message::SUCCESS || r->path().empty()) {
      fail({kEngineDomain, r && r->has_error() ? r->error().error_code() : 7, "the phone gave no backup folder"});
      return false;
    }
    phoneFolder_ = r->path();
    return true;
  }

  // The record folder "<phone name>_<time>" below the root, made by the record store (a new
  // one, never an existing folder). The password keys go into the description, which is saved
  // once, at the end: until then the folder is no finished record.
  bool makeRecord() {
    store_ = std::make_unique<VLBackFileManager>(plan_.recordRoot);
    const std::string phoneName = plan_.phoneName;
    store_->setPhoneProvider([phoneName]() -> std::optional<VLBackupPhone> {
      VLBackupPhone p;
      p.marketing_name = phoneName;
      return p;
    });
    const time_t start = std::time(nullptr);
    const std::string dir = store_->createBackupDiretioryWithExtendedInfo(nlohmann::json{{"createTime", start}});
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(fs::symlink_status(dir, ec))) {
      store_->setCurrentBackupDir(std::nullopt);
      fail({kEngineDomain, 2, "the record folder cannot be made"});
      return false;
    }
    s_.record_ = dir;
    s_.digests_.clear();
    // A record of many thousands of files holds none of their digests in memory meanwhile.
    s_.digests_.spillInto(dir);
    s_.pullDigests_ = std::make_unique<VLPullDigests>(
        dir, [&s = s_](const std::string& target, const std::string& hex) { s.keepDigest(target, hex); });
    VLBackupHeader& h = *model_->headerinfo;
    h.backup_time = VLBackFileManager::formatDate(store_->backupDate().value_or(start));
    fillBackupBasicInfo();
    if (!plan_.password.empty()) {
      VLFileCryptoManager keys(std::nullopt);
      if (!keys.applyUserPassword(plan_.password.text(), h)) {
        fail({kEngineDomain, 2, "the password keys cannot be made"});
        return false;
      }
      s_.fileKey_ = keys.fileCryptoKey();
      encrypted_ = true;
      h.pwdtip = plan_.passwordTip;
      // The plain copies of the files stored encrypted never lie in the record folder.
      if (!s_.makeScratch(plan_.cacheFolder, "tavik-backup-")) {
        fail({kEngineDomain, 2, "no scratch folder"});
        return false;
      }
    } else {
      s_.fileKey_ = enginerecord::fixedFileKey();
    }
    h.isencypt = encrypted_;
    h.mdataisencypt = encrypted_;
    return true;
  }

  bool sendBackupRequest() {
    auto req = std::make_shared<message::BackupRequest>();
    auto* info = req->mutable_module_info();
    for (const auto& m : modules_) {
      if (m.kind == Module::Contact) {
        auto* c = info->mutable_contact_module_info();
        c->set_contact_type(1);
        for (const auto& a : m.accounts) *c->add_account_info() = a;
      } else if (m.kind == Module::System) {
        // The module by its type, name, count and size alone.
        auto* sys = info->add_system_module_info();
        *sys = m.system;
        sys->clear_is_support_backup();
      } else {
        // The app by what identifies it, its sizes and the data choice; how it is installed is
        // the phone's own knowledge (the restore request carries it).
        auto* a = info->add_app_module_info();
        a->set_app_package(m.app.app_package());
        a->set_app_name(m.app.app_name());
        a->set_app_version(m.app.app_version());
        a->set_app_size_64(m.app.app_size_64());
        a->set_app_data_size_64(m.app.app_data_size_64());
        a->set_app_version_code(m.app.app_version_code());
        a->set_backup_data(m.app.backup_data());
      }
    }
    req->set_use_word(true);
    if (plan_.password.empty()) req->set_word(VLBackupManager::builtInWord());
    else req->mutable_word()->assign(plan_.password.text());
    req->set_path(phoneFolder_);
    req->set_we_chat_data(chatData_);
    req->set_wechat_data_version(2);
    auto& api = ProtoBufImpl::sharedInstance();
    auto ans = s_.request([&](ResponseBlock b) { api.backupRequestWithRequestModel(req, b); });
    // The word lives only as long as the request needs it.
    wipe(*req->mutable_word());
    plan_.password.clear();
    if (!ans || ans->failed || !dynamic_cast<message::MessageOK*>(ans->answer.get())) {
      fail({kEngineDomain, ans ? ans->typeId : 7, "the phone refused the backup"});
      return false;
    }
    return true;
  }

  bool allDone() const {
    for (const auto& m : modules_)
      if (m.status != VLEngineSucceeded && m.status != VLEngineFailed) return false;
    return allState_ && (!chatData_ || tarFinished_);
  }

  void transfer() {
    auto last = Clock::now();
    while (!allDone() && !s_.stopped()) {
      auto e = s_.nextAny(last + std::chrono::milliseconds(static_cast<int64_t>(s_.settings_.reportSeconds * 1000)));
      if (!e) {
        if (s_.stopped()) return;
        // Silence: whatever still waits fails, and the run goes on to its end.
        VLLOG_ERROR(VLLogCommon, "backup: no report for %.0f s, waiting modules fail", s_.settings_.reportSeconds);
        for (auto& m : modules_)
          if (m.status != VLEngineSucceeded) setStatus(m, VLEngineFailed);
        if (chatData_ && !tarFinished_) chatFailed_ = true;
        tarFinished_ = true;
        allState_ = true;
        break;
      }
      last = Clock::now();
      if (!handle(*e)) return;
    }
  }

  // One event of the transfer; false when the run has to stop.
  bool handle(const Event& e) {
    if (e.kind != Event::Note) return true;
    const auto& n = e.name;
    if (n == kBACKEUP_CONTACT_MODULESTATE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupContactModuleState>();
      Module* m = r ? findModule(modules_, Module::Contact, "contact") : nullptr;
      if (!m || r->operation_type() != message::BACKUP) return true;
      if (r->operation_state() == message::START) return setStatus(*m, VLEngineRunning), true;
      pullModuleFiles(*m, {r->file_list().begin(), r->file_list().end()}, 1, r->db_name());
    } else if (n == kBACKEUP_SYSTEM_MODULESTATE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupSystemModuleState>();
      Module* m = r ? findModule(modules_, Module::System, r->system_module_name()) : nullptr;
      if (!m || r->operation_type() != message::BACKUP) return true;
      if (r->operation_state() == message::START) return setStatus(*m, VLEngineRunning), true;
      // Recordings the report lists count in the module's outcome, whichever module lists them.
      const bool ok = pullRecordings(m->name, recorderFor(m->name), r->recorder_file_list(),
                                     r->recorder_file_list_sdcard());
      pullModuleFiles(*m, {r->file_list().begin(), r->file_list().end()}, 2, r->db_name(), ok);
    } else if (n == kBACKEUP_APP_MODULESTATE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupAppModuleState>();
      Module* m = r ? findModule(modules_, Module::App, r->app_package()) : nullptr;
      if (!r || r->operation_type() != message::BACKUP) return true;
      if (!m) {
        // A package the run did not ask for: nothing of it is pulled nor acknowledged.
        VLLOG_ERROR(VLLogCommon, "module对不上号:%s", r->app_package().c_str());
        return true;
      }
      if (r->operation_state() == message::START) return setStatus(*m, VLEngineRunning), true;
      pullApp(*m, {r->file_list().begin(), r->file_list().end()});
    } else if (n == kBACKUP_ITEM_APPDATA_WECHAT_NOTIFICATION) {
      auto r = e.object.shared<message::WeChatTarStateReport>();
      if (!r) return true;
      if (!r->tar_path().empty() && r->status() != message::TAR_CANCEL) pullTar(r->tar_path());
      if (r->status() == message::TAR_FINISH) tarFinished_ = true;
    } else if (n == kBACKUP_ALL_STATE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupAllState>();
      if (r && r->operation_type() == message::BACKUP && r->operation_state() == message::FINISHED) {
        allState_ = true;
        s_.phoneDone_ = true;
        fileNames_.assign(r->backup_file_names().begin(), r->backup_file_names().end());
      }
    } else if (n == kBACKUP_ERROR_MESSAGE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupErrorMessage>();
      if (!r) return true;
      const bool infoXml = r->error_code() == message::BACKUP_MSG_BACKUP_INFO_XML_VERIFY_FAIL;
      if (r->error_code() == message::ERROR_SDCARD_NOT_ENOUGH_SPACE || infoXml) {
        s_.phoneDone_ = true;
        fail(infoXml ? fileFailureError() : notEnoughSpaceError());
        return false;
      }
      if (Module* m = moduleOfError(modules_, *r)) setStatus(*m, VLEngineFailed);
      if (r->has_app_module() && r->app_module() == kChatPackage && chatData_ && !tarFinished_) {
        tarFinished_ = true;  // no more tars will come
        chatFailed_ = true;
      }
      if (r->error_code() == message::ERROR_SERVICE_BIND_FAIL) serviceBindFailed();
    } else if (n == kBACKEUP_NEEDVERIFY_NOTIFICATION) {
      if (delegate_) delegate_->keyChainStateChanged(0);
    } else if (n == kBACKEUP_VERIFY_RESULT_REPORT_NOTIFICATION) {
      auto r = e.object.shared<message::BackupVerifyUserResultReport>();
      const bool yes = r && r->result();
      if (delegate_) delegate_->keyChainStateChanged(yes ? 1 : 2);
      if (!yes) {
        // Refused on the phone: the backup fails and is cancelled (the phone is told).
        fail({kEngineDomain, -1, "the keychain verification was refused"});
        s_.cancel();
        return false;
      }
    } else if (n == kKeyChainSkipped) {
      // The phone accepted the skip: the keychain is left out of this backup.
      std::erase_if(modules_, [](const Module& m) { return m.kind == Module::System && m.name == "qzKeyChain"; });
    } else if (n == kBACKUP_SERVICEDEAD_NOTIFICATION) {
      s_.phoneDone_ = true;
      fail({kEngineDomain, 264, "IDS_BACKUP_PROCESSBEENSTOPPED"});
      return false;
    } else if (n == kBACKEUP_SERVICE_STATE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupServiceStateReport>();
      if (r && r->state() != message::SERVICE_OK) {
        fail(serviceStateError(r));
        return false;
      }
    }
    return true;
  }

  // Contacts and system DB files: each under its own last path component. The phone hears of
  // each file pulled, by the module's database name without its extension.
  void pullModuleFiles(Module& m, const std::vector<std::string>& files, int type, const std::string& dbName,
                       bool okSoFar = true) {
    size_t pulled = 0;
    std::vector<std::string> names(files.size());
    if (!holdsItemName(m)) {
      setStatus(m, VLEngineFailed);
      return;
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const auto name = safeRecordName(lastComponent(files[i]));
      if (!name || !vlrecord::canHoldFileName(*name))
        VLLOG_ERROR(VLLogCommon, "backup: refused file name from the phone: %s", files[i].c_str());
      else if (!claims_.claim(*name))
        VLLOG_ERROR(VLLogCommon, "backup: %s of %s would take the record file of another item", files[i].c_str(),
                    m.name.c_str());
      else
        names[i] = *name;
    }
    std::vector<batchsync::Pair> pairs;
    std::vector<size_t> index;
    for (size_t i = 0; i < files.size(); ++i) {
      if (names[i].empty()) continue;
      pairs.emplace_back(files[i], (s_.record_ / names[i]).string());
      index.push_back(i);
    }
    const auto got = s_.batch(false, pairs);
    std::vector<bool> ok(files.size(), false);
    for (size_t j = 0; j < got.size(); ++j) ok[index[j]] = got[j];
    for (size_t i = 0; i < files.size(); ++i) {
      if (!ok[i]) continue;
      // Only what is in the record counts as saved, whatever the transfer said.
      const auto size = arrivedSize(s_.record_ / names[i]);
      if (!size) {
        VLLOG_ERROR(VLLogCommon, "backup: %s is not in the record after its transfer", files[i].c_str());
        continue;
      }
      ++pulled;
      std::string moduleName = dbName;
      if (auto dot = moduleName.rfind('.'); dot != std::string::npos) moduleName.resize(dot);
      ProtoBufImpl::sharedInstance().backupPullDataFinishedRequestWithModuleName(moduleName, type, nullptr);
    }
    setStatus(m, okSoFar && pulled == files.size() && !files.empty() ? VLEngineSucceeded : VLEngineFailed);
  }

  // Whether the description can hold the module's name (its section and its [overview] entry);
  // a module it cannot hold fails, so no record names an item it cannot give back.
  bool holdsItemName(const Module& m) {
    if (m.kind == Module::Contact) {
      const bool all = std::all_of(m.accounts.begin(), m.accounts.end(), [](const auto& a) {
        return vlrecord::canHoldItemName(a.account_type());
      });
      if (all) return true;
    } else if (vlrecord::canHoldItemName(m.name)) {
      return true;
    }
    VLLOG_ERROR(VLLogCommon, "backup: the record cannot hold the name of %s", m.name.c_str());
    return false;
  }

  // Whether a file of the phone can be kept encrypted only under a shorter name: its own name
  // is one the record can hold, but not with ".enc" added (a name of 252 to 255 bytes).
  static bool needsFittingName(const std::string& name) {
    return vlrecord::canHoldFileName(name) && !vlrecord::canHoldFileName(name, ".enc");
  }

  // The shorter name a file of `dir` (its place in the record, ending in "/") is kept under
  // encrypted: the first fitting name (vlrecord::fittingFileName) that is no name the record
  // keeps for itself and that no other file has claimed; claimed for it. The file's own place is
  // claimed too, so a phone file listed twice is kept once, as a file of a name that fits is.
  // Callers ask only once every file of theirs that keeps its own name has claimed it, so a
  // shorter name never takes the place of a file's own. Its task list maps it back (`stored`).
  std::optional<std::string> claimFittingName(const std::string& dir, const std::string& name) {
    if (!claims_.claim(dir + name)) {
      VLLOG_ERROR(VLLogCommon, "backup: %s%s would take the record file of another file", dir.c_str(), name.c_str());
      return std::nullopt;
    }
    for (unsigned attempt = 1; attempt <= kFittingNameAttempts; ++attempt) {
      const auto fit = vlrecord::fittingFileName(name, ".enc", attempt);
      if (!fit) break;
      if (safeRecordName(*fit) && claims_.claim(dir + *fit)) return fit;
    }
    VLLOG_ERROR(VLLogCommon, "backup: no shorter name for %s in %s", name.c_str(), dir.c_str());
    return std::nullopt;
  }
  static constexpr unsigned kFittingNameAttempts = 10000;

  // Recordings below "<recorder folder>/storage" or "/sdcard" of the record; those another
  // module lists go below "storage" or "sdcard" of the record itself. When the record is
  // encrypted they are too, with a task list: "<recorder folder>.xml", or "<module>.xml" for
  // another module.
  // The report's lists are read where they lie (thousands of paths are not copied).
  using PhonePaths = google::protobuf::RepeatedPtrField<std::string>;
  bool pullRecordings(const std::string& module, const Recorder* rec, const PhonePaths& internal,
                      const PhonePaths& sdcard) {
    const bool encrypt = encrypted_;
    const std::string folder = rec ? std::string(rec->folder) + "/" : std::string();
    const std::string list = rec ? std::string(rec->folder) + ".xml" : module + ".xml";
    if (encrypt && !rec && !(internal.empty() && sdcard.empty()) &&
        (!safeRecordName(list) || !vlrecord::canHoldFileName(list) || !(ownLists_.erase(list) || claims_.claim(list)))) {
      // No task list of its own: the recordings could not be read back, so none is kept.
      VLLOG_ERROR(VLLogCommon, "backup: no task list for the recordings of %s", module.c_str());
      return false;
    }
    // Each recording's place in the record is claimed first, in the phone's order; the files then
    // move in slices of a bounded number, so a module of many thousands of recordings holds only
    // one slice's indices (and its transfer's state) at a time. A recording of a name too long for
    // ".enc" gets a shorter name once every other has claimed its own, and moves last.
    const size_t count = static_cast<size_t>(internal.size()) + static_cast<size_t>(sdcard.size());
    const auto phonePathOf = [&](size_t i) {
      // The phone may name a card recording by its own mount of the card: it is read below the
      // card's root.
      const auto n = static_cast<size_t>(internal.size());
      return i < n ? internal[static_cast<int>(i)] : cardRecordingPath(sdcard[static_cast<int>(i - n)], s_.roots());
    };
    const auto placeOf = [&](size_t i) {
      return folder + (i < static_cast<size_t>(internal.size()) ? "storage/" : "sdcard/");
    };
    bool ok = true;
    std::vector<char> ownName(count, 0);
    std::vector<size_t> longNames;
    for (size_t i = 0; i < count; ++i) {
      const std::string phonePath = phonePathOf(i);
      const auto name = safeComponent(lastComponent(phonePath));
      if (name && encrypt && needsFittingName(*name)) {
        longNames.push_back(i);
        continue;
      }
      if (!name || !vlrecord::canHoldFileName(*name, encrypt ? ".enc" : "") || !claims_.claim(placeOf(i) + *name)) {
        VLLOG_ERROR(VLLogCommon, "backup: refused recording from the phone: %s", phonePath.c_str());
        ok = false;
        continue;
      }
      ownName[i] = 1;
    }
    std::vector<std::pair<size_t, std::string>> shorter;  // recording, its stored name
    for (const size_t i : longNames) {
      const std::string phonePath = phonePathOf(i);
      if (auto stored = claimFittingName(placeOf(i), lastComponent(phonePath))) shorter.emplace_back(i, std::move(*stored));
      else ok = false;
    }
    longNames = {};
    // A slice holds its recordings' indices (into `shorter` when `stored`) and no paths: each
    // (phone path, record path) pair is made again whenever its transfer asks for it, on the
    // transfer's thread. The claims above read every phone path once on this thread, and with
    // them the card's roots (asked for once a session): the transfers' threads only read them.
    std::vector<size_t> part;
    bool stored = false;
    const batchsync::MakePair pairOf = [&](size_t k) {
      const size_t i = stored ? shorter[part[k]].first : part[k];
      std::string phonePath = phonePathOf(i);
      std::string name = stored ? shorter[part[k]].second : *safeComponent(lastComponent(phonePath));
      std::string target = (s_.record_ / (placeOf(i) + name)).string();
      return batchsync::Pair(std::move(phonePath), std::move(target));
    };
    // When encrypted, the task list is written as the slices arrive: its entries are not held.
    const enginerecord::TaskSink* listed = nullptr;
    size_t entries = 0;
    // Moves the slice in `part` (of shorter names when `storedNames`), then lets it go.
    const auto move = [&](bool storedNames) {
      if (part.empty()) return;
      stored = storedNames;
      const batchsync::Files files(pairOf, part.size());
      if (encrypt) {
        // Encrypted as they arrive, overlapping the other transfers.
        const auto ivs = pullEncrypted(files, nullptr);
        for (size_t k = 0; k < files.size(); ++k) {
          if (!ivs[k]) {
            ok = false;
            continue;
          }
          const batchsync::Pair pair = files[k];
          const fs::path plain = pair.second;
          const enginerecord::Task task{
              "/" + plain.parent_path().filename().string() + "/" + lastComponent(pair.first), *ivs[k],
              arrivedSize(plain.string() + ".enc"),
              stored ? std::optional<std::string>(plain.filename().string()) : std::nullopt};
          if (!listed || !(*listed)(task)) ok = false;
          else ++entries;
        }
      } else {
        const auto results =
            s_.batch(false, files, [&](size_t k) { return arrivedSize(files[k].second).has_value(); });
        if (std::find(results.begin(), results.end(), false) != results.end()) ok = false;
      }
      part.clear();
    };
    const size_t slice = std::max<size_t>(1, s_.settings_.recordingSlice);
    const auto moveAll = [&] {
      part.reserve(std::min(count, slice));
      for (size_t i = 0; i < count && !s_.stopped(); ++i) {
        if (!ownName[i]) continue;
        part.push_back(i);
        if (part.size() == slice) move(false);
      }
      move(false);
      for (size_t n = 0; n < shorter.size(); ++n) {
        if (s_.stopped()) break;
        part.push_back(n);
        if (part.size() == slice) move(true);
      }
      move(true);
    };
    if (!encrypt) {
      moveAll();
    } else {
      // The list of what arrived, stopped or not; none when nothing did.
      const bool saved = enginerecord::writeTasks((s_.record_ / list).string(), [&](const enginerecord::TaskSink& put) {
        listed = &put;
        moveAll();
        listed = nullptr;
        return entries > 0;
      });
      if (saved) resaveList_.push_back(list);
      else if (entries > 0) ok = false;
    }
    if (s_.stopped()) ok = false;
    return ok;
  }

  void pullApp(Module& m, const std::vector<std::string>& files) {
    const AppKind kind = appKind(files, m.name);
    auto targets = holdsItemName(m) ? appFileTargets(files, m.name, kind) : std::nullopt;
    size_t pulled = 0, wanted = 0;
    if (targets) {
      // Each file must keep its name in the record (a piece also in the description's list of
      // pieces) and have a record file of its own; one that cannot is not pulled.
      const std::string piecePrefix = m.name + "&";
      for (size_t i = 0; i < files.size(); ++i) {
        std::string& target = (*targets)[i];
        if (target.empty()) continue;
        bool holdable = vlrecord::canHoldFileName(lastComponent(target));
        if (holdable && target.rfind(piecePrefix, 0) == 0)
          holdable = vlrecord::canHoldBundlePiece(target.substr(piecePrefix.size()));
        if (!holdable) {
          VLLOG_ERROR(VLLogCommon, "backup: the record cannot hold %s of %s", files[i].c_str(), m.name.c_str());
          target.clear();
        } else if (!claims_.claim(target)) {
          VLLOG_ERROR(VLLogCommon, "backup: %s of %s would take the record file of another item", files[i].c_str(),
                      m.name.c_str());
          target.clear();
        }
      }
      for (size_t i = 0; i < files.size(); ++i) {
        if ((*targets)[i].empty()) continue;
        ++wanted;
        const fs::path local = s_.record_ / (*targets)[i];
        if (s_.pull(files[i], local) && arrivedSize(local)) ++pulled;
      }
    } else {
      VLLOG_ERROR(VLLogCommon, "backup: refused package name from the phone, or a name it makes is the record's own: %s",
                  m.name.c_str());
    }
    if (kind == AppKindDataFragment) {
      // One part of the app's data: the item shows how the part went (the phone is not told);
      // the final report of the app comes later, and a part lost now fails the app then.
      if (!targets || pulled != wanted || wanted != files.size()) m.partFailed = true;
      setStatus(m, m.partFailed ? VLEngineFailed : VLEngineSucceeded);
      return;
    }
    if (auto item = appItem(m); item && targets) {
      // Split apps: every further package file is named in the description.
      item->is_bundle_app = kind == AppKindSplit || kind == AppKindSplitAndTar;
      const std::string pieces = bundleInfo(*targets, m.name);
      item->bundle_info = pieces.empty() ? std::nullopt : std::optional<std::string>(pieces);
    }
    const bool ok = targets && !m.partFailed && kind != AppKindNone && pulled == wanted && wanted == files.size();
    setStatus(m, ok ? VLEngineSucceeded : VLEngineFailed);
    ProtoBufImpl::sharedInstance().backupPullDataFinishedRequestWithModuleName(m.name, 3, nullptr);
  }

  void pullTar(const std::string& tarPath) {
    const auto dir = safeRecordName(parentName(tarPath));
    const auto name = safeRecordName(lastComponent(tarPath));
    // The task list names the tar by its phone path in record form, by the phone's own roots.
    const auto mapped = mediaRecordPath(tarPath, s_.roots());
    // A tar whose name cannot take ".enc" is kept under a shorter name. The tars come one
    // report at a time: a later tar whose own name an earlier one's shorter name took fails.
    std::optional<std::string> stored;
    if (dir && name && mapped && needsFittingName(*name)) stored = claimFittingName("wechatTar/" + *dir + "/", *name);
    if (!dir || !name || !mapped || (!stored && !vlrecord::canHoldFileName(*name, ".enc")) ||
        (!stored && !claims_.claim("wechatTar/" + *dir + "/" + *name))) {
      VLLOG_ERROR(VLLogCommon, "backup: refused chat tar path from the phone: %s", tarPath.c_str());
      chatFailed_ = true;
      return;
    }
    fs::path enc = s_.record_ / "wechatTar" / *dir / stored.value_or(*name);
    const fs::path plain = s_.plainCopy(enc);
    enc += ".enc";
    std::optional<std::vector<uint8_t>> iv;
    if (s_.pull(tarPath, plain)) iv = s_.encrypt(plain, enc);
    if (!iv) {
      unlinkFile(plain);
      chatFailed_ = true;
      return;
    }
    chatTasks_.push_back({*mapped, *iv, arrivedSize(enc), stored});
    ++chatTars_;
  }

  // The info.xml check, the description, the acknowledgement and the statistics.
  void finish() {
    auto& api = ProtoBufImpl::sharedInstance();
    if (chatData_) {
      if (!chatTasks_.empty() &&
          enginerecord::saveTasks(chatTasks_, (s_.record_ / "wechatTar" / "wechat.xml").string()))
        resaveList_.push_back("wechat.xml");
      else if (chatTasks_.empty())
        chatFailed_ = true;
    }
    std::string digest;
    if (!checkInfoXml(digest)) {
      fail({kEngineDomain, 1500, "IDS_BACKUP_FILEFAILURE"});
      return;
    }
    resaveList_.push_back("info.xml");
    backupMedia();
    if (s_.stopped()) {
      fail({kEngineDomain, -1, s_.gone_ ? "the phone went away" : "cancelled"});
      return;
    }
    VLBackupStatistics stats;
    addOutcomes(stats, modules_);
    if (chatData_) stats.add(chatItem(), !chatFailed_);
    addOutcomes(stats, mediaResults_);
    if (stats.succeeded.empty()) {
      // Nothing was backed up: no record is left behind.
      fail({kEngineDomain, 4, "every module failed"});
      return;
    }
    if (!saveDescription(digest)) {
      fail({kEngineDomain, 2, "the description cannot be written"});
      return;
    }
    resaveList_.push_back("backupinfo.ini");
    resaveList_.insert(resaveList_.end(), mediaLists_.begin(), mediaLists_.end());
    writeCheckFiles();
    api.backupPullDataFinishedRequestWithModuleName("", 0, nullptr);
    stats.recordPath = s_.record_.string();
    s_.stopProgress();
    if (delegate_) {
      delegate_->backupProgress(s_.total_, s_.total_, 0);
      delegate_->backupFinished(stats);
    }
  }

  // The chosen media narrowed to what a backup takes (mediaBackupTakes): a file a restore could
  // not give back, or one the phone stages for its backup service, is neither saved nor counted.
  // A category left without files is no part of the run.
  void keepTakenMedia() {
    mediaTotal_ = 0;
    if (std::all_of(plan_.media.begin(), plan_.media.end(), [](const auto& row) { return row.files.empty(); })) return;
    const PhoneRoots& roots = s_.roots();
    std::erase_if(plan_.media, [&](VLBackupMediaRow& row) {
      const bool had = !row.files.empty();
      std::erase_if(row.files, [&](const VLBackupMediaFile& f) {
        if (mediaBackupTakes(row.type, f.orignPath, roots, phoneFolder_)) return false;
        VLLOG_INFO(VLLogCommon, "backup: %s is left out: no restore could give it back", f.orignPath.c_str());
        return true;
      });
      for (const auto& f : row.files) mediaTotal_ += static_cast<uint64_t>(std::max<int64_t>(0, f.orignSize));
      return had && row.files.empty();
    });
  }

  // ---- media: after the modules, one category after another.
  // Each category is reported (backupMediaFileItem) at its start, per file and at its end; the
  // end report of the last category carries the finish flag.
  void backupMedia() {
    std::vector<const VLBackupMediaRow*> rows;
    std::set<std::string> seen;
    for (const auto& row : plan_.media) {
      const std::string folder = mediaFolder(row.type);
      if (!folder.empty() && !mediaResults_.count(folder) && seen.insert(folder).second) rows.push_back(&row);
    }
    int64_t complete = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (s_.stopped()) return;
      const VLBackupMediaRow& row = *rows[r];
      const std::string folder = mediaFolder(row.type);
      if (delegate_) delegate_->backupItemChanged(mediaItem(row.type), VLEngineRunning);
      if (delegate_) delegate_->backupMediaFileItem({row.type, VLEngineRunning}, 0, 0, false, complete);
      // Pictures and videos: the phone prepares its media database first (275, cue 276).
      // Without its database the category cannot come back whole: it fails, its files are kept.
      const bool db = (row.type != 6 && row.type != 8) || backupMediaDb(row.type == 6 ? "image" : "video");
      size_t good = 0;
      const bool ok = backupMediaRow(row, folder, complete, good) && db;
      mediaResults_[folder] = ok;
      if (ok) ++complete;
      if (delegate_) delegate_->backupItemChanged(mediaItem(row.type), ok ? VLEngineSucceeded : VLEngineFailed);
      // No end report for a category a cancel or a pull-out cut short: the run ends there.
      if (s_.stopped()) return;
      if (delegate_)
        delegate_->backupMediaFileItem({row.type, ok ? VLEngineSucceeded : VLEngineFailed}, static_cast<int64_t>(good),
                                       static_cast<int64_t>(row.files.size() - good), r + 1 == rows.size(), complete);
    }
  }

  // The phone's media database of that kind, stored as "<kind>_MediaInfo.db.enc" (always
  // encrypted); its IV goes into the description.
  bool backupMediaDb(const std::string& kind) {
    auto req = std::make_shared<message::MediaInfoBackupRequest>();
    req->set_media_type(kind);
    auto& api = ProtoBufImpl::sharedInstance();
    auto ans = s_.request([&](ResponseBlock b) { api.sendGPBRequest(req, b); });
    if (!ans || ans->failed || !s_.awaitNamed(kBackupImageAndVedio_Notification, s_.settings_.answerSeconds)) {
      VLLOG_ERROR(VLLogCommon, "backup: the phone prepared no %s media database", kind.c_str());
      return false;
    }
    const std::string name = kind + "_MediaInfo.db";
    const fs::path plain = s_.plainCopy(s_.record_ / name);
    const fs::path enc = s_.record_ / (name + ".enc");
    if (!s_.pull(kMediaDbFolder + name, plain) || !arrivedSize(plain)) {
      VLLOG_ERROR(VLLogCommon, "backup: the %s media database did not arrive", kind.c_str());
      unlinkFile(plain);
      return false;
    }
    auto iv = s_.encrypt(plain, enc);
    if (iv) (kind == "image" ? model_->headerinfo->image_iv : model_->headerinfo->video_iv) = hexLower(*iv);
    unlinkFile(plain);
    return iv.has_value();
  }

  // Pulls each (phone path, record path) pair into "<record path>.enc", encrypted on its way to
  // the disk: the bytes each connection receives are encrypted and written at once, with no plain
  // copy and no second pass over the file. A file that came by the retry of a failed pull, as a
  // plain file (in the scratch folder), is encrypted after it. The IV of each file saved; none
  // for a file that failed.
  std::vector<std::optional<std::vector<uint8_t>>> pullEncrypted(const batchsync::Files& files,
                                                                 const std::function<void(size_t, bool)>& each) {
    std::vector<std::vector<uint8_t>> ivs(files.size());
    std::vector<char> streamed(files.size(), 0), sealed(files.size(), 0);
    // Where the retry of each file put its plain copy (each index belongs to one worker).
    std::vector<fs::path> plains(files.size());
    auto retryTo = [&](size_t i) { return plains[i] = s_.plainCopy(files[i].second); };
    auto into = [&](size_t i) -> std::unique_ptr<batchsync::Writer> {
      std::vector<uint8_t> iv(16);
      if (!platform::randomBytes(iv.data(), iv.size()).ok()) return nullptr;
      auto w = VLAesCtrFileWriter::open(files[i].second + ".enc", s_.fileKey_, iv);
      if (!w) return nullptr;
      ivs[i] = std::move(iv);
      return std::make_unique<SealingWriter>(std::move(w), files[i].second + ".enc", s_.digests_, s_.handled_,
                                             streamed[i]);
    };
    auto after = [&](size_t i) {
      if (!streamed[i]) {
        const fs::path& plain = plains[i];
        auto iv = plain.empty() || s_.stopped() ? std::nullopt : s_.encrypt(plain, files[i].second + ".enc");
        if (!iv) {
          if (!plain.empty()) unlinkFile(plain);
          return false;
        }
        ivs[i] = *iv;
      }
      sealed[i] = 1;
      return true;
    };
    const auto ok = s_.batch(false, files, after, into, each, nullptr, retryTo);
    std::vector<std::optional<std::vector<uint8_t>>> saved(files.size());
    for (size_t i = 0; i < files.size(); ++i)
      if (ok[i] && sealed[i]) saved[i] = std::move(ivs[i]);
    return saved;
  }

  // The row's files below "<folder>/<record-form phone path>", each encrypted right after it
  // arrived (overlapping the other transfers) when the record has a password. True when every
  // file was saved.
  bool backupMediaRow(const VLBackupMediaRow& row, const std::string& folder, int64_t complete, size_t& good) {
    const bool encrypted = encrypted_;
    // Per-file reports: the counts so far, from whichever connection finished the file.
    std::mutex reportMutex;
    int64_t succeeded = 0;
    int64_t failedFiles = 0;
    auto report = [&](bool fileOk) {
      std::lock_guard lock(reportMutex);
      ++(fileOk ? succeeded : failedFiles);
      if (delegate_) delegate_->backupMediaFileItem({row.type, VLEngineRunning}, succeeded, failedFiles, false, complete);
    };
    std::vector<batchsync::Pair> files;
    std::vector<std::string> forms;
    std::vector<std::optional<std::string>> storedNames;  // a shorter name the file is kept under
    std::vector<std::pair<std::string, std::string>> longNames;  // phone path, record form
    size_t refused = 0;
    const PhoneRoots& roots = s_.roots();
    for (const auto& f : row.files) {
      auto form = mediaRecordPath(f.orignPath, roots);
      if (form && encrypted && needsFittingName(lastComponent(*form))) {
        longNames.emplace_back(f.orignPath, *form);
        continue;
      }
      if (!form || !vlrecord::canHoldFileName(lastComponent(*form), encrypted ? ".enc" : "")) {
        VLLOG_ERROR(VLLogCommon, "backup: refused media path from the phone: %s", f.orignPath.c_str());
        ++refused;
        report(false);
        continue;
      }
      // Two phone paths of one record file (the internal storage under both of its names, or
      // a path listed twice): the first keeps it, the other fails.
      if (!claims_.claim(folder + *form)) {
        VLLOG_ERROR(VLLogCommon, "backup: %s would take the record file of another media file", f.orignPath.c_str());
        ++refused;
        report(false);
        continue;
      }
      files.push_back({f.orignPath, (s_.record_ / folder / form->substr(1)).string()});
      forms.push_back(*form);
      storedNames.emplace_back();
    }
    // Names too long to take ".enc": each under a shorter name, once every file that keeps its
    // own name has claimed it.
    for (const auto& [phonePath, form] : longNames) {
      const std::string dir = form.substr(0, form.rfind('/') + 1);
      const auto stored = claimFittingName(folder + dir, lastComponent(form));
      if (!stored) {
        ++refused;
        report(false);
        continue;
      }
      files.push_back({phonePath, (s_.record_ / folder / (dir.substr(1) + *stored)).string()});
      forms.push_back(form);
      storedNames.push_back(stored);
    }
    const auto each = [&](size_t, bool fileOk) { report(fileOk); };
    std::vector<std::optional<std::vector<uint8_t>>> ivs;
    std::vector<bool> ok;
    if (encrypted) {
      ivs = pullEncrypted(files, each);
      for (const auto& iv : ivs) ok.push_back(iv.has_value());
    } else {
      ok = s_.batch(false, files, nullptr, nullptr, each);
    }
    good = 0;
    std::vector<enginerecord::Task> saved;
    for (size_t i = 0; i < ok.size(); ++i) {
      if (!ok[i]) continue;
      const auto size = arrivedSize(files[i].second + (encrypted ? ".enc" : ""));
      if (!size) {
        VLLOG_ERROR(VLLogCommon, "backup: %s is not in the record after its transfer", files[i].first.c_str());
        continue;
      }
      ++good;
      if (encrypted) saved.push_back({forms[i], *ivs[i], size, storedNames[i]});
    }
    std::error_code ec;
    if (good == 0) {
      fs::remove_all(s_.record_ / folder, ec);
    } else if (encrypted) {
      if (enginerecord::saveTasks(saved, (s_.record_ / (folder + ".xml")).string())) mediaLists_.push_back(folder + ".xml");
      else good = 0;
    }
    return good > 0 && good == files.size() && refused == 0;
  }

  // Pulls exactly "info.xml" from the phone folder and compares it with the phone's digest.
  bool checkInfoXml(std::string& digest) {
    bool listed = false;
    for (const auto& n : fileNames_) listed = listed || n == "info.xml";
    if (!listed) {
      VLLOG_ERROR(VLLogCommon, "backup: the phone named no info.xml");
      return false;
    }
    const std::string phonePath = phoneFolder_ + "/info.xml";
    const fs::path local = s_.record_ / "info.xml";
    for (int attempt = 0; attempt < 3 && !s_.stopped(); ++attempt) {
      if (!s_.pull(phonePath, local)) continue;
      auto& api = ProtoBufImpl::sharedInstance();
      auto ans = s_.request([&](ResponseBlock b) {
        api.fileHash256ValueRequestWithFilePaths({phonePath}, [b](const std::vector<std::string>& hashes, int32_t t,
                                                                  const ProtoError& err) {
          auto m = std::make_shared<message::FileHash256ValueReponse>();
          for (const auto& h : hashes) m->add_values(h);
          b(m, t, err);
        });
      });
      const auto* r = ans && !ans->failed ? dynamic_cast<message::FileHash256ValueReponse*>(ans->answer.get()) : nullptr;
      const std::string mine = sha256HexOfFile(local);
      if (r && r->values_size() > 0 && sameHexIgnoringCase(r->values(0), mine)) {
        digest = mine;
        return true;
      }
      VLLOG_ERROR(VLLogCommon, "backup: info.xml digest differs (attempt %d)", attempt + 1);
    }
    unlinkFile(local);
    return false;
  }

  // The description, written last and at once (a fresh file renamed into place): a record
  // holds "backupinfo.ini" only when it is finished. [overview] names the modules that
  // succeeded; a media-only record has its header alone (no module, no info.xml digest).
  bool saveDescription(const std::optional<std::string>& digest) {
    VLBackupHeader& h = *model_->headerinfo;
    h.infoxmlsha256status = digest.has_value();
    if (digest) {
      h.infoxmlsha256 = *digest;
      // The description names only what the record holds: an item that did not arrive whole
      // has no section either.
      const auto notSaved = [](const auto& item) { return item->backupStatus() != VLBackupItemStatusSucceeded; };
      std::erase_if(model_->accounts, notSaved);
      std::erase_if(model_->systemItems, notSaved);
      std::erase_if(model_->apps, notSaved);
      auto overview = std::make_shared<VLBackupOverview>();
      overview->contact_infos.emplace();
      overview->system_infos.emplace();
      overview->app_infos.emplace();
      for (const auto& a : model_->accounts)
        if (a->backupStatus() == VLBackupItemStatusSucceeded) overview->contact_infos->push_back(a->account_type);
      for (const auto& sys : model_->systemItems)
        if (sys->backupStatus() == VLBackupItemStatusSucceeded) overview->system_infos->push_back(sys->module_name);
      for (const auto& a : model_->apps)
        if (a->backupStatus() == VLBackupItemStatusSucceeded) overview->app_infos->push_back(a->app_package);
      model_->overview = overview;
    }
    // The written size and digest of each file, the description's too, so that a restore knows a
    // file damaged after the backup.
    const auto description = model_->freshIniBytes();
    if (!description) return false;
    s_.pullDigests_.reset();
    const bool listed = vlrecord::saveRecordSizes(s_.record_.string(), &s_.digests_, description);
    s_.digests_.clear();
    if (!listed) return false;
    // Every data file and folder of the record is on the disk before the description marks the
    // record finished: a power cut after it leaves no finished record with empty or short files.
    const bool onDisk = platform::syncFolderTree(s_.record_.string());
    if (!onDisk) {
      VLLOG_ERROR(VLLogCommon, "backup: the record's files could not be put on the disk: %s", s_.record_.c_str());
      return false;
    }
    return VLBackupTempModel::saveIniBytesAs(*description, (s_.record_ / vlrecord::kDescriptionName).string());
  }

  // Byte copies of the description files in "check/" with their digests in "check/check.dat".
  void writeCheckFiles() { VLBackupCheckFiles::writeNeedResaveIniAndXmlListToCheckDir(s_.record_.string(), resaveList_); }

  Session& s_;
  VLBackupPlan plan_;
  std::shared_ptr<VLBackupDelegate> delegate_;
  std::vector<Module> modules_;
  std::string phoneFolder_;
  std::unique_ptr<VLBackFileManager> store_;            // makes, names and removes this run's record folder
  std::shared_ptr<VLBackupTempModel> model_ = std::make_shared<VLBackupTempModel>();  // the record's description
  std::map<std::string, std::shared_ptr<VLBackupAndRestoreItem>> items_;  // the description's item of each module
  int64_t backupVersion_ = 0;                           // the phone backup service's, from the ability answer
  bool encrypted_ = false;                              // the record has a password
  bool chatData_ = false;
  bool failed_ = false;
  bool allState_ = false;
  bool tarFinished_ = false;
  bool chatFailed_ = false;
  int chatTars_ = 0;
  std::vector<enginerecord::Task> chatTasks_;
  std::vector<std::string> fileNames_;
  std::vector<std::string> resaveList_;
  std::map<std::string, bool> mediaResults_;       // media folder -> every file saved
  vlrecord::FileClaims claims_;                    // the record's files, each with one owner
  std::set<std::string> ownLists_;                 // recordings task lists claimed for their module
  std::vector<std::string> mediaLists_;            // media task lists written
  uint64_t mediaTotal_ = 0;                        // bytes of the chosen media
};

}  // namespace

// ------------------------------------------------------------------------------------ restore

namespace {

// The check each read of a record file's bytes that go to the phone is held to (a push's attempt,
// a decryption into the scratch folder): what the record's list says its backup wrote of it.
// Nothing when the record keeps no list of its files.
std::function<VLPushCheck()> readCheckOf(const recordfiles::RecordFile& file) {
  if (!file.listed()) return nullptr;
  return [name = file.name(), listed = file.listed(), proved = file.proved()] {
    auto check = std::make_shared<recordfiles::ContentCheck>(name, listed, proved);
    return VLPushCheck{[check](const uint8_t* data, size_t n) { return check->block(data, n); },
                       [check] { return check->end(); }};
  };
}

class RestoreRun {
 public:
  RestoreRun(Session& s, VLRestorePlan plan, std::shared_ptr<VLRestoreDelegate> d)
      : s_(s), plan_(std::move(plan)), delegate_(std::move(d)) {}
  ~RestoreRun() {
    plan_.password.clear();
    word_.clear();
    s_.dropScratch();
    platform::NotificationCenter::defaultCenter().post(kRestoreEndedNotification);
  }

  void run() {
    if (!loadRecord()) return;
    // Media files go back below the phone's own roots: "/storage" of the record below its
    // internal storage, "/sdcard" below its memory card. Asked only when media go back.
    bool media = false;
    if (plan_.media || mediaOnly_)
      for (int type : {6, 8, 7, 9}) media = media || mediaWanted(type);
    if (media) roots_ = s_.roots();
    if (mediaOnly_) return runMediaOnly();
    if (nothingToRestore()) {
      // Every chosen item was refused: the run ends with them failed, the phone is not asked.
      s_.phoneDone_ = true;
      announceCategories();
      for (auto& m : modules_)
        if (delegate_) delegate_->restoreItemChanged(reportItem(m), m.status);
      return finish();
    }
    settleEarlierCancel(s_, s_.cancelPending());
    if (auto err = startService(s_, false)) return fail(*err);
    askSupportedModules();
    // The items are announced once the phone's abilities have left out what it cannot restore.
    announceCategories();
    for (auto& m : modules_)
      if (delegate_) delegate_->restoreItemChanged(reportItem(m), m.status);
    s_.total_ = restoreSize();
    if (!askPhoneFolder()) return;
    startRestoring();
    const recordfiles::RecordFile info = folder_->file("info.xml");
    if (!info.ready()) return configFileMissing();
    // The push (itself up to 3 attempts) is tried again at once up to 3 more times; a cancel
    // meanwhile ends the run as cancelled.
    bool infoPushed = false;
    for (int call = 0; call < 4 && !infoPushed && !s_.stopped(); ++call)
      infoPushed = s_.pushFile(info.path(), phoneFolder_ + "/info.xml", 0, readCheckOf(info));
    if (s_.stopped()) return fail({kEngineDomain, -1, s_.gone_ ? "the phone went away" : "cancelled"});
    if (!infoPushed) return configFileMissing();
    for (size_t i = 0; i < modules_.size() && !s_.stopped(); ++i) {
      if (endingReportPending()) return;
      if (!refused(modules_[i])) restoreModule(modules_[i], i);
    }
    if (s_.stopped()) return fail({kEngineDomain, -1, s_.gone_ ? "the phone went away" : "cancelled"});
    if (endingReportPending()) return;
    if (sent_ > 0 && !waitForEnd()) return;
    if (s_.stopped()) return fail({kEngineDomain, -1, s_.gone_ ? "the phone went away" : "cancelled"});
    // The phone's backup service died before every module was restored: the restore failed.
    if (serviceDied_) return fail({kEngineDomain, 264, "IDS_BACKUP_RECOVERY_RESULT_FAILURE"});
    if (hasChat_) {
      // The chat data needs its pass after the app (or, on Android 11 and later, the one before
      // it) to have succeeded; a pass that never ran leaves it failed.
      chatOk_ = chatOk_ && afterPassDone_;
    }
    if (plan_.media) restoreMedia();
    if (s_.stopped()) return fail({kEngineDomain, -1, s_.gone_ ? "the phone went away" : "cancelled"});
    finish();
  }

 private:
  using RecordFile = recordfiles::RecordFile;
  using EntryState = recordfiles::EntryState;

  // Every module of the run was refused and no media category is to go back.
  bool nothingToRestore() const {
    for (const auto& m : modules_)
      if (!refused(m)) return false;
    if (plan_.media)
      for (int type : {6, 8, 7, 9})
        if (mediaWanted(type)) return false;
    return true;
  }

  // The statistics: a module still waiting or running failed.
  void finish() {
    VLBackupStatistics stats;
    for (auto& m : modules_)
      if (m.status != VLEngineSucceeded && m.status != VLEngineFailed) setStatus(m, VLEngineFailed);
    addOutcomes(stats, modules_);
    if (hasChat_) stats.add(chatItem(), chatOk_);
    addOutcomes(stats, mediaResults_);
    stats.recordPath = record_.string();
    s_.stopProgress();
    if (delegate_) delegate_->restoreFinished(stats);
  }

  void startRestoring() {
    s_.setRestoring(true);
    std::weak_ptr<VLRestoreDelegate> weak = delegate_;
    s_.startProgress([weak](uint64_t h, uint64_t t, double bps, const VLTransferSpeed& speed) {
      if (auto d = weak.lock()) {
        d->restoreProgress(h, t, bps);
        d->adbTransferSpeed(speed);
      }
    });
  }

  // The media alone: no service start, no phone folder, no cancel request. A cancel still
  // ends with the statistics of the categories that finished before it.
  void runMediaOnly() {
    s_.phoneDone_ = true;
    s_.total_ = restoreSize();
    startRestoring();
    announceCategories();
    for (int type : {6, 8, 7, 9})
      if (mediaWanted(type) && delegate_) delegate_->restoreItemChanged(mediaItem(type), VLEngineWaiting);
    restoreMedia();
    s_.stopProgress();
    if (s_.gone_) return fail({kEngineDomain, -1, "the phone went away"});
    VLBackupStatistics stats;
    addOutcomes(stats, mediaResults_);
    stats.recordPath = record_.string();
    if (delegate_) delegate_->restoreFinished(stats);
  }

  // The items this run restores, in their order: modules, chat data, media folders.
  void announceCategories() {
    if (!delegate_) return;
    std::vector<VLBackupReportItem> items;
    for (const auto& m : modules_) items.push_back(reportItem(m));
    if (hasChat_ && !mediaOnly_) items.push_back(chatItem());
    if (plan_.media || mediaOnly_)
      for (int type : {6, 8, 7, 9})
        if (mediaWanted(type)) items.push_back(mediaItem(type));
    delegate_->restoreCategories(items);
  }

  // The category is restored: present in the record or written there by its backup (a link in
  // its place is there too, and fails the category) and chosen, by the plan's choice of media
  // categories and its file choice (every category by default).
  bool mediaWanted(int type) const {
    // A folder the backup wrote and the record lost since is restored too: its files then fail.
    if (folder_->folderState(mediaFolder(type)) == EntryState::Missing && !folder_->written(mediaFolder(type)))
      return false;
    if (!plan_.chosen.media(type)) return false;
    const auto chosen = plan_.mediaSelection.find(type);
    return chosen == plan_.mediaSelection.end() || !chosen->second.empty();
  }

  // The chosen files of a category in record form ("/storage/DCIM/a.jpg"); nothing when every
  // file is chosen. A choice is a phone path or a file of the record (".enc" or plain), and
  // names exactly one file.
  std::optional<std::set<std::string>> mediaChoice(int type, const std::string& folder) const {
    const auto chosen = plan_.mediaSelection.find(type);
    if (chosen == plan_.mediaSelection.end()) return std::nullopt;
    std::set<std::string> out;
    const std::string inRecord = (record_ / folder).string() + "/";
    for (std::string c : chosen->second) {
      if (c.rfind(inRecord, 0) == 0) {
        c = "/" + c.substr(inRecord.size());
        if (c.size() > 4 && c.ends_with(".enc")) c.resize(c.size() - 4);
        if (auto form = safeMediaForm(c); form && *form == c) out.insert(c);
      } else if (auto form = mediaRecordPath(c, roots_)) {
        out.insert(*form);
      }
    }
    return out;
  }

  void fail(VLBackupError err) {
    s_.stopProgress();
    // As for a backup: a step that stopped because the phone left ends the run as that.
    if (s_.gone_ && !s_.cancelled_) err = {kEngineDomain, -1, "the phone went away"};
    VLLOG_ERROR(VLLogCommon, "restore failed: %s %lld %s", err.domain.c_str(), static_cast<long long>(err.code),
                err.description.c_str());
    if (!s_.cancelled_ && delegate_) delegate_->restoreError(err);
  }

  void setStatus(Module& m, int status) {
    if (m.status == status) return;
    m.status = status;
    if (delegate_) delegate_->restoreItemChanged(reportItem(m), status);
  }

  // An item of the record that must not be read (a name that could leave the record, a type
  // the phone has no number for): it stays in the run and fails.
  void refuse(Module::Kind kind, const std::string& name, const char* why) {
    VLLOG_ERROR(VLLogCommon, "restore: %s refused: %s", name.c_str(), why);
    if (!refused_.emplace(kind, name).second) return;
    Module m;
    m.kind = kind;
    m.name = name;
    m.status = VLEngineFailed;
    modules_.push_back(m);
  }

  // Whether the backup wrote one of these files of an item that the record no longer holds: the
  // description's reader then leaves the item out, and it fails instead of vanishing.
  bool gone(std::initializer_list<std::string> files) const {
    for (const auto& f : files)
      if (folder_->written(f) && folder_->file(f, recordfiles::RecordFolder::Read::SizeOnly).state() == EntryState::Missing) return true;
    return false;
  }

  static int32_t clampInt32(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }

  // The chosen record's own description (read through the records models), its password and
  // what it can restore.
  bool loadRecord() {
    record_ = plan_.recordPath;
    s_.record_ = record_;
    folder_ = recordfiles::RecordFolder::open(record_);
    // The description is read once; those very bytes are proved against the record's list.
    const RecordFile ini = folder_ ? folder_->file(vlrecord::kDescriptionName) : RecordFile();
    const auto description = ini.ready() ? platform::readWholeFile(ini.path()) : std::nullopt;
    auto dic = description ? VLIniDictionary::initWithData(*description) : nullptr;
    if (!dic || dic->allSections().empty()) {
      fail({kEngineDomain, 5, "the record has no description"});
      return false;
    }
    descriptionSize_ = description->size();
    const auto madeBy = VLBackupHeader::initWithIniDic(dic.get());
    if (!keepWrittenSizes(*description, madeBy ? madeBy->corvaneversion : std::nullopt)) {
      fail({kEngineDomain, 5, kRecordDamaged});
      return false;
    }
    model_ = std::make_shared<VLBackupTempModel>(VLBackupTempModel::Bare{});
    model_->fillConentWithIniDic(dic.get(), record_.string());
    // The lists as written, before the reader left out what it cannot take: a name left out
    // for safety fails its item instead of vanishing.
    const auto listed = VLBackupOverview::initWithIniDic(dic.get());
    const VLBackupHeader header = model_->headerinfo ? *model_->headerinfo : VLBackupHeader();
    if (header.password && !header.password->empty()) {
      // The keys of the description's bytes read and proved above, never of another read of it.
      auto key = plan_.password.empty() ? std::nullopt
                                        : enginerecord::validatePasswordOf(*description, plan_.password.text());
      if (!key || key->size() < 16) {
        fail({kEngineDomain, 3, "wrong password"});
        return false;
      }
      s_.fileKey_ = *key;
      word_ = plan_.password;
    } else {
      s_.fileKey_ = enginerecord::fixedFileKey();
      word_ = platform::SecretBytes(VLBackupManager::builtInWord());
    }
    plan_.password.clear();
    mediaEncrypted_ = header.mdataisencypt;
    modulesEncrypted_ = header.isencypt;
    for (const auto& [kind, text] : {std::pair{std::string("image"), header.image_iv}, {std::string("video"), header.video_iv}}) {
      if (!text) continue;
      auto iv = platform::hexDecode(*text);
      if (iv && iv.value().size() == 16) mediaDbIvs_[kind] = std::vector<uint8_t>(iv.value().begin(), iv.value().end());
    }
    if (plan_.chosen.contacts() && !model_->accounts.empty()) {
      Module m;
      m.kind = Module::Contact;
      m.name = "contact";
      for (const auto& a : model_->accounts) {
        // Accounts the user left out stay in the record.
        if (!VLContactAccountChosen(plan_.contactAccounts, a->account_type)) continue;
        message::BackupContactAccountInfo info;
        info.set_account_type(a->account_type);
        info.set_account_name(a->account_name);
        info.set_account_id(static_cast<int32_t>(std::clamp<int64_t>(a->account_id, INT32_MIN, INT32_MAX)));
        info.set_total_count(clampInt32(a->total_count));
        info.set_contact_type(static_cast<int32_t>(std::clamp<int64_t>(a->contact_type, INT32_MIN, INT32_MAX)));
        info.set_file_size(static_cast<int64_t>(std::min<uint64_t>(a->file_size(), INT64_MAX)));
        accounts_.push_back(info);
      }
      m.accounts = accounts_;
      if (!accounts_.empty()) modules_.push_back(m);
    } else if (plan_.chosen.contacts() && listed && listed->contact_infos && !listed->contact_infos->empty() &&
               gone({"contact.db", "contact.tar"})) {
      refuse(Module::Contact, "contact", "its file is gone from the record");
    }
    // A system module's files are "<name>.db" or "<name>.tar" of the record.
    auto systemNameSafe = [](const std::string& n) { return safeComponent(n) && safeRecordName(n + ".db"); };
    // The keychain goes back only to the phone the record was made from.
    std::string ownPhone;
    if (auto d = platform::sha256(platform::asBytes(s_.serial()))) ownPhone = hexLower(*d);
    const bool samePhone = !ownPhone.empty() && header.phone_id.value_or("") == ownPhone;
    std::set<std::string> taken;
    for (const auto& item : model_->systemItems) {
      const std::string& name = item->module_name;
      taken.insert(name);
      if (!plan_.chosen.systemModule(name)) continue;
      if (!systemNameSafe(name)) {
        refuse(Module::System, name, "a name that could leave the record");
        continue;
      }
      if (name == "qzKeyChain" && !samePhone) {
        VLLOG_INFO(VLLogCommon, "restore: the keychain of another phone is left out");
        continue;
      }
      // The reader has turned the file's numbering into the phone's (VLBackupModuleNumbers).
      if (!message::BackupSystemModuleType_IsValid(static_cast<int>(item->module_type))) {
        refuse(Module::System, name, "a module type the phone has no number for");
        continue;
      }
      Module m;
      m.kind = Module::System;
      m.name = name;
      m.system.set_system_module_name(name);
      m.system.set_system_module_type(static_cast<message::BackupSystemModuleType>(item->module_type));
      m.system.set_total_count(clampInt32(item->total_count));
      m.system.set_file_size(static_cast<int64_t>(std::min<uint64_t>(item->file_size(), INT64_MAX)));
      modules_.push_back(m);
    }
    if (listed && listed->system_infos)
      for (const auto& name : *listed->system_infos) {
        if (taken.count(name) || !plan_.chosen.systemModule(name)) continue;
        if (!systemNameSafe(name)) refuse(Module::System, name, "a name that could leave the record");
        else if (gone({name + ".db", name + ".tar"})) refuse(Module::System, name, "its file is gone from the record");
      }
    taken.clear();
    for (const auto& a : model_->apps) {
      const std::string& pkg = a->app_package;
      taken.insert(pkg);
      if (!plan_.chosen.app(pkg)) continue;
      // The package names no file itself; the names built from it are checked as they are read.
      if (!safeComponent(pkg)) {
        refuse(Module::App, pkg, "a name that could leave the record");
        continue;
      }
      Module m;
      m.kind = Module::App;
      m.name = pkg;
      m.app.set_app_package(pkg);
      m.app.set_app_name(a->app_name);
      m.app.set_app_version(a->version_name);
      m.app.set_app_size_64(static_cast<int64_t>(std::min<uint64_t>(a->apk_size, INT64_MAX)));
      m.app.set_app_data_size_64(static_cast<int64_t>(std::min<uint64_t>(a->db_size, INT64_MAX)));
      m.app.set_app_version_code(clampInt32(a->version_code));
      // With its data when the record holds data of it (isSelectedBackupData) and the user did
      // not leave that data out.
      m.app.set_backup_data(a->isSelectedBackupData && !plan_.appsWithoutData.count(pkg));
      // Data the backup wrote and the record lost since goes as failed, never as an app without data.
      if (!a->isSelectedBackupData && !plan_.appsWithoutData.count(pkg) &&
          (folder_->written(pkg + ".db") || folder_->written(pkg + ".tar") || folder_->written(pkg + "_appDataTar"))) {
        VLLOG_ERROR(VLLogCommon, "restore: the data of %s is gone from the record", pkg.c_str());
        m.app.set_backup_data(true);
      }
      m.app.set_cpu_abi(a->cpu_abi);
      m.app.set_density_dpi(a->density_dpi);
      m.app.set_current_language(a->current_language);
      m.app.set_is_hap_app(a->is_hap_app);
      m.app.set_is_bundle_app(a->is_bundle_app);
      if (pkg == kChatPackage && m.app.backup_data() && folder_->folderState("wechatTar") != EntryState::Missing)
        hasChat_ = true;
      apps_[pkg] = a;
      modules_.push_back(m);
    }
    if (listed && listed->app_infos)
      for (const auto& pkg : *listed->app_infos) {
        if (taken.count(pkg) || !plan_.chosen.app(pkg)) continue;
        if (!safeComponent(pkg)) refuse(Module::App, pkg, "a name that could leave the record");
        else if (gone({pkg + ".apk", pkg + ".hap"})) refuse(Module::App, pkg, "its package is gone from the record");
      }
    // A record without "info.xml" holds media alone; a restore of the media alone needs none.
    // A record whose description lists modules (and some are chosen) but whose "info.xml" is
    // gone is damaged: its modules cannot go back, and the restore fails as a whole.
    bool anyMedia = false;
    for (int type : {6, 7, 8, 9}) anyMedia = anyMedia || folder_->folderState(mediaFolder(type)) != EntryState::Missing;
    // So is one whose "info.xml" is not as its backup wrote it (or not a plain file): it fails
    // before the phone is asked anything.
    const EntryState info = folder_->file("info.xml").state();
    const bool noInfo = info == EntryState::Missing;
    if (info != EntryState::Ready && !plan_.mediaOnly && !modules_.empty()) {
      configFileMissing();
      return false;
    }
    mediaOnly_ = anyMedia && (plan_.mediaOnly || noInfo);
    if (mediaOnly_) modules_.clear();
    if (modules_.empty() && !mediaOnly_) {
      fail({kEngineDomain, 5, "the record holds nothing to restore"});
      return false;
    }
    if (!s_.makeScratch(plan_.cacheFolder, "tavik-restore-")) {
      fail({kEngineDomain, 2, "no scratch folder"});
      return false;
    }
    return true;
  }

  // Bytes of a record file (0 when it is missing or may not be read).
  uint64_t recordFileSize(const std::string& rel) const {
    const RecordFile f = folder_->file(rel, recordfiles::RecordFolder::Read::SizeOnly);
    return f.ready() ? f.size() : 0;
  }

  // The bytes this restore moves onto the phone, from the chosen items only: the phone is
  // asked for that much room and the progress counts against it. Contacts and system modules
  // count their ".db" file; recordings their folder (and their ".db" when the folder holds
  // something); an app its package and, with its data, its data, as the description declares
  // them but never more than its files in the record hold; media their chosen files. Less the
  // description and the media lists, never below zero.
  static constexpr size_t kLookUpBatch = 4096;
  uint64_t restoreSize() const {
    uint64_t sum = 0;
    auto add = [&](uint64_t n) { sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n; };
    for (const auto& m : modules_) {
      if (refused(m)) continue;
      if (m.kind == Module::Contact) {
        add(recordFileSize("contact.db"));
      } else if (m.kind == Module::System) {
        if (const Recorder* rec = recorderFor(m.name)) {
          // The listing's own sizes: the recordings are each opened once, for their push. They
          // are held to the record's list a few thousand at a time, in order of their places
          // (its table answers those many times faster than scattered ones).
          uint64_t held = 0;
          std::vector<std::pair<std::string, uint64_t>> batch;
          const auto count = [&] {
            std::sort(batch.begin(), batch.end());
            for (const auto& [file, size] : batch)
              if (folder_->writtenSize(file, size)) held += size;
            batch.clear();
          };
          folder_->eachFileBelow(rec->folder, [&](const std::string& file, uint64_t size) {
            batch.emplace_back(std::string(rec->folder) + "/" + file, size);
            if (batch.size() == kLookUpBatch) count();
          });
          count();
          add(held);
          if (held != 0) add(recordFileSize(m.name + ".db"));
        } else {
          add(recordFileSize(m.name + ".db"));
        }
      } else {
        const auto& a = apps_.at(m.name);
        uint64_t declared = a->apk_size;
        if (m.app.backup_data()) declared = a->db_size > UINT64_MAX - declared ? UINT64_MAX : declared + a->db_size;
        uint64_t held = 0;
        std::vector<Push> files;
        appFiles(m, files);
        for (const auto& f : files) held += recordFileSize(f.rel);
        add(std::min(declared, held));
      }
    }
    if (plan_.media || mediaOnly_)
      for (int type : {6, 8, 7, 9}) {
        if (!mediaWanted(type)) continue;
        const std::string folder = mediaFolder(type);
        for (const auto& t : mediaFiles(type).tasks)
          if (const auto form = safeMediaForm(t.path); form && *form == t.path)
            if (const std::string file = mediaRecordFile(folder, t); !file.empty()) add(recordFileSize(file));
      }
    uint64_t less = descriptionSize_;
    for (const char* list : {"picture.xml", "audio.xml", "document.xml", "video.xml"}) less += recordFileSize(list);
    return sum > less ? sum - less : 0;
  }

  // The phone's restore abilities (242, report 243): system modules it cannot restore are left
  // out. Without a report nothing is left out.
  void askSupportedModules() {
    auto& api = ProtoBufImpl::sharedInstance();
    auto ack = s_.request(
        [&](ResponseBlock b) { api.sendGPBRequest(std::make_shared<message::GetNewBackupServiceAbilityRequest>(), b); });
    if (!ack || ack->failed || !dynamic_cast<message::MessageOK*>(ack->answer.get())) return;
    auto ev = s_.awaitNamed(kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION, s_.settings_.answerSeconds);
    auto report = ev ? ev->object.shared<message::GetNewBackupServiceAbilityReport>() : nullptr;
    if (!report) return;
    const std::vector<std::string> supported(report->supported_modules().begin(), report->supported_modules().end());
    if (delegate_) delegate_->supportedRestoreModules(supported);
    std::erase_if(modules_, [&](const Module& m) {
      const bool drop = m.kind == Module::System && !refused(m) &&
                        std::find(supported.begin(), supported.end(), m.name) == supported.end();
      if (drop) VLLOG_INFO(VLLogCommon, "restore: the phone cannot restore %s", m.name.c_str());
      return drop;
    });
  }

  bool askPhoneFolder() {
    auto& api = ProtoBufImpl::sharedInstance();
    const uint64_t needed = s_.total_;
    const int64_t size = needed == 0 ? kDefaultRequiredSize : static_cast<int64_t>(std::min<uint64_t>(needed, INT64_MAX));
    VLLOG_INFO(VLLogCommon, "restore: the phone is asked for %lld bytes", static_cast<long long>(size));
    auto ans = s_.request([&](ResponseBlock b) { api.pathRequestWithType(message::MODULE_BACKUP, size, b); });
    const auto* r = ans && !ans->failed ? dynamic_cast<message::PathResponse*>(ans->answer.get()) : nullptr;
    if (!r || r->state() != message::SUCCESS || r->path().empty()) {
      fail({kEngineDomain, r && r->has_error() ? r->error().error_code() : 7, "the phone gave no restore folder"});
      return false;
    }
    phoneFolder_ = r->path();
    dirs_ = r->recorder_restore_dir();
    return true;
  }

  // The record's list of its files' written sizes and digests: from here on every road refuses
  // a file of another size or content (Damaged). A record this version made proves every file it
  // holds by its sealed list, the description too: when the list is gone, cut or altered, or the
  // description is not the one the backup wrote, nothing of it can be proved and the record is
  // refused whole (false). A record of an older version without the list restores as it did; one
  // whose list cannot be read checks nothing either, with a log line.
  bool keepWrittenSizes(const std::string& description, const std::optional<std::string>& madeBy) {
    const RecordFile list = folder_->file(vlrecord::kRecordSizesName);
    // A list that is there but cannot be read (a link, a special file) proves nothing either. The
    // list is read from its file a block at a time, its entries kept in a table mostly on disk.
    auto proof = vlrecord::proveRecordList(list.descriptor(), description, madeBy);
    switch (proof.state) {
      case vlrecord::ListProof::Unlisted: return true;
      case vlrecord::ListProof::Unreadable:
        VLLOG_ERROR(VLLogCommon, "restore: the record's list of its files cannot be read; its files' sizes go unchecked");
        return true;
      case vlrecord::ListProof::Damaged:
        VLLOG_ERROR(VLLogCommon, "restore: the record cannot prove what it holds: %s", proof.why);
        return false;
      case vlrecord::ListProof::Proved: break;
    }
    folder_->keepWrittenSizes(std::move(proof.list));
    return true;
  }

  // A relative folder the phone named for the recordings, as safe components.
  std::optional<std::string> recorderDir(const std::string& rel) { return safeMediaForm(rel); }

  // Whether the record holds that file or folder, or its backup wrote it there (the record's
  // list of its files names it): a file gone after the backup is then failed, never passed over.
  bool present(const std::string& rel) const {
    return folder_->file(rel, recordfiles::RecordFolder::Read::SizeOnly).state() != EntryState::Missing || folder_->written(rel);
  }

  // One file of the record pushed to the restore folder; a missing or refused entry fails.
  bool pushEntry(const std::string& rel, const std::string& target) {
    const RecordFile f = folder_->file(rel);
    if (f.refused()) VLLOG_ERROR(VLLogCommon, "restore: record entry refused (a link or not a regular file): %s", rel.c_str());
    const bool ok = f.ready() && s_.pushFile(f.path(), phoneFolder_ + "/" + target, 0, readCheckOf(f));
    if (ok) VLLOG_INFO(VLLogCommon, "文件发送成功：%s", rel.c_str());
    else VLLOG_ERROR(VLLogCommon, "文件发送失败：%s", rel.c_str());
    return ok;
  }

  // A module's file: "<name>.db", or "<name>.tar" when the record holds no ".db" of it.
  bool pushModuleFile(const std::string& name) {
    if (present(name + ".db")) return pushEntry(name + ".db", name + ".db");
    return pushEntry(name + ".tar", name + ".tar");
  }

  struct Push {
    std::string rel;     // in the record
    std::string target;  // in the restore folder
  };

  // The further package files of a split app, in the order its description lists them.
  std::vector<std::string> bundlePieces(const std::string& pkg) const {
    std::vector<std::string> out;
    const auto it = apps_.find(pkg);
    const std::string text = it == apps_.end() ? std::string() : it->second->bundle_info.value_or("");
    size_t start = 0;
    while (start < text.size()) {
      const auto comma = text.find(',', start);
      const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!piece.empty()) out.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }

  // An app's files in the order they go to the phone: its package ("<pkg>.apk", or ".hap"),
  // each piece of a split app ("<pkg>&<piece>" to "<pkg>/<piece>"), then with its data the
  // database ("<pkg>.db"), else each part in "<pkg>_appDataTar", else "<pkg>.tar", and in those
  // two cases the twin app's "<pkg>#TwinApp.tar". False when an entry may not be read.
  bool listedAppFiles(const Module& m, std::vector<Push>& out) const {
    const std::string& p = m.name;
    bool ok = true;
    const std::string ext = m.app.is_hap_app() ? ".hap" : ".apk";
    out.push_back({p + ext, p + ext});
    if (m.app.is_bundle_app())
      for (const auto& piece : bundlePieces(p)) {
        if (!safeComponent(piece)) {
          VLLOG_ERROR(VLLogCommon, "restore: a piece of %s refused: %s", p.c_str(), piece.c_str());
          ok = false;
          continue;
        }
        out.push_back({p + "&" + piece, p + "/" + piece});
      }
    if (!m.app.backup_data()) return ok;
    if (present(p + ".db")) {
      out.push_back({p + ".db", p + ".db"});
      return ok;
    }
    const std::string parts = p + "_appDataTar";
    const EntryState partsState = folder_->folderState(parts);
    if (partsState == EntryState::Ready || (partsState == EntryState::Missing && folder_->written(parts))) {
      const auto found = folder_->files(parts, false);
      if (found.refused || found.lost) ok = false;
      for (const auto& f : found.files) out.push_back({parts + "/" + f, parts + "/" + f});
    } else if (partsState == EntryState::Refused) {
      ok = false;
    } else if (present(p + ".tar")) {
      out.push_back({p + ".tar", p + ".tar"});
    }
    if (present(p + "#TwinApp.tar")) out.push_back({p + "#TwinApp.tar", p + "#TwinApp.tar"});
    return ok;
  }
  bool appFiles(const Module& m, std::vector<Push>& out) const {
    const size_t before = out.size();
    bool ok = listedAppFiles(m, out);
    // A name built from the package that is one of the record's own files is not the app's.
    const auto own = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                                    [](const Push& f) { return !clearOfRecordFiles(f.rel); });
    if (own != out.end()) {
      VLLOG_ERROR(VLLogCommon, "restore: a file name of %s is one the record keeps for itself", m.name.c_str());
      out.erase(own, out.end());
      ok = false;
    }
    return ok;
  }

  bool pushRecordings(const Recorder& rec) {
    const EntryState state = folder_->folderState(rec.folder);
    if (state == EntryState::Missing && !folder_->written(rec.folder)) return true;
    if (state == EntryState::Refused) return false;
    const bool sound = std::string(rec.module) == "soundrecorder";
    auto internal = recorderDir(sound ? dirs_.sound_recorder() : dirs_.call_recorder());
    auto sd = recorderDir(sound ? dirs_.sound_recorder_sdcard() : dirs_.call_recorder_sdcard());
    if (!internal) return false;
    bool ok = true;
    const RecordFile list = folder_->file(std::string(rec.folder) + ".xml");
    if (list.refused()) ok = false;
    size_t climbing = 0;
    // By the file each names in the record, in a table mostly on disk: a list of many thousands
    // is never held. The recording goes back under the name its path gives.
    RecordingTasks tasks;
    if (list.ready() && !tasks.load(list.descriptor(), readCheckOf(list), climbing)) {
      VLLOG_ERROR(VLLogCommon, "restore: the task list of %s cannot be held", rec.module);
      ok = false;
    }
    if (climbing) ok = false;
    // The task of an encrypted recording; nothing when it has none, or when the table cannot
    // tell (the recording then fails as one without its task).
    const auto taskOf = [&](const std::string& where, const std::string& name) -> std::optional<enginerecord::Task> {
      enginerecord::Task task;
      switch (tasks.find("/" + where + "/" + name, task)) {
        case RecordingTasks::Found::Yes: return task;
        case RecordingTasks::Found::No: return std::nullopt;
        case RecordingTasks::Found::Failed: break;
      }
      VLLOG_ERROR(VLLogCommon, "restore: the task of recording %s/%s cannot be read back", where.c_str(), name.c_str());
      return std::nullopt;
    };
    // Each folder is reached once for its recordings; they are opened from it, each checked on
    // its own.
    std::map<std::string, recordfiles::RecordDir> dirs;  // by "storage" or "sdcard"
    // Card recordings are to come when the record has their folder (storage goes first).
    const bool cardRecordings =
        sd && folder_->folderState(std::string(rec.folder) + "/sdcard") == EntryState::Ready;
    // The recordings go a slice at a time; each push is its place in the record and where it goes
    // on the phone, held only while its slice goes.
    std::vector<batchsync::Pair> pushes;
    std::vector<const char*> wheres;  // "storage" or "sdcard", by push
    // What a push's recording needs of its task, found once as the walk meets the recording (a
    // few dozen bytes a push, held with its slice): its IV and the size its backup wrote.
    struct TaskFound {
      bool found = false;
      bool ivOk = false;  // an IV of 16 bytes (another length marks a file that failed)
      std::array<uint8_t, 16> iv{};
      std::optional<uint64_t> size;
    };
    std::vector<TaskFound> tasksFound;  // by push
    std::vector<char> good;
    // Names going to the internal folder, while card recordings are to come, in a table mostly on
    // disk (nothing when it cannot be had: a card recording it should tell about then fails).
    const auto toInternal = cardRecordings ? vlutils::SpillTable::create() : nullptr;
    // Each recording is opened only when its push comes, and let go once the phone has it: a
    // record of any size holds a few at once. An encrypted one is decrypted as its bytes go.
    const auto prepare = [&](size_t i) -> std::optional<batchsync::Source> {
      const std::string& rel = pushes[i].first;
      const std::string where = wheres[i];
      auto file = std::make_shared<RecordFile>(dirs.at(where).file(lastComponent(rel)));
      if (!file->ready()) {
        VLLOG_ERROR(VLLogCommon, "restore: recording %s cannot be read from the record", rel.c_str());
        return std::nullopt;
      }
      std::string name = lastComponent(rel);
      if (name.size() <= 4 || !name.ends_with(".enc"))
        return batchsync::Source{file->path(), file, nullptr, file->descriptor(), readCheckOf(*file)};
      const TaskFound& found = tasksFound[i];
      enginerecord::Task task;
      task.size = found.size;
      if (!found.found || !asRecorded(*file, task)) {
        VLLOG_ERROR(VLLogCommon, "restore: recording %s has no task or is not as its task says", rel.c_str());
        return std::nullopt;
      }
      if (!found.ivOk) return std::nullopt;
      return decryptingSource(file, std::vector<uint8_t>(found.iv.begin(), found.iv.end()));
    };
    // An encrypted recording that failed on its connection goes again on its own road.
    const auto each = [&](size_t i, bool pushedOk) {
      const std::string& rel = pushes[i].first;
      std::string name = lastComponent(rel);
      if (!pushedOk && name.size() > 4 && name.ends_with(".enc") && !s_.stopped()) {
        name.resize(name.size() - 4);
        const RecordFile file = folder_->file(rel);
        const auto task = taskOf(wheres[i], name);
        pushedOk = file.ready() && task && asRecorded(file, *task) && pushDecryptedAlone(file, task->iv, pushes[i].second);
      }
      if (!pushedOk && !s_.stopped()) VLLOG_ERROR(VLLogCommon, "restore: recording %s did not reach the phone", rel.c_str());
      good[i] = pushedOk ? 1 : 0;
    };
    const auto move = [&] {
      if (pushes.empty()) return;
      good.assign(pushes.size(), 0);
      s_.batch(true, pushes, nullptr, nullptr, each, prepare);
      if (std::find(good.begin(), good.end(), 0) != good.end()) ok = false;
      pushes.clear();
      wheres.clear();
      tasksFound.clear();
    };
    const size_t slice = std::max<size_t>(1, s_.settings_.recordingSlice);
    // Each folder's recordings are taken as its walk meets them, none of its listing held, and
    // go as each slice fills.
    for (const char* where : {"storage", "sdcard"}) {
      const std::string dir = std::string(rec.folder) + "/" + where;
      const bool card = std::string_view(where) == "sdcard";
      dirs.emplace(where, folder_->folder(dir));
      // A recording goes onto the slice: where it goes, and what its push needs of its task.
      const auto place = [&](const std::string& file) {
        std::string name = file;
        std::string target = phoneFolder_ + (card && sd ? *sd : *internal);
        TaskFound found;
        if (name.size() > 4 && name.ends_with(".enc")) {
          // Encrypted recordings are decrypted into the cache and go to the internal folder; a
          // card recording whose name an internal one already takes there goes to the card's
          // folder instead of overwriting it.
          name.resize(name.size() - 4);
          if (const auto task = taskOf(where, name)) {
            name = lastComponent(task->path);
            found.found = true;
            found.size = task->size;
            found.ivOk = task->iv.size() == found.iv.size();
            if (found.ivOk) std::copy(task->iv.begin(), task->iv.end(), found.iv.begin());
          }
          if (!card || !sd) {
            target = phoneFolder_ + *internal;
          } else {
            const auto taken = toInternal ? toInternal->find(name) : vlutils::SpillTable::Result::Failed;
            if (taken == vlutils::SpillTable::Result::Failed) {
              VLLOG_ERROR(VLLogCommon, "restore: recording %s/%s: the names going to the internal folder cannot be read back",
                          dir.c_str(), file.c_str());
              ok = false;
              return;
            }
            if (taken == vlutils::SpillTable::Result::Missing) target = phoneFolder_ + *internal;
          }
        }
        if (cardRecordings && target == phoneFolder_ + *internal &&
            (!toInternal || toInternal->insert(name, {}) == vlutils::SpillTable::Result::Failed)) {
          // The card recordings it should tell about fail, each with its own line.
          if (ok) VLLOG_ERROR(VLLogCommon, "restore: the names of %s going to the internal folder cannot be held", rec.module);
          ok = false;
        }
        pushes.emplace_back(dir + "/" + file, target + "/" + name);
        wheres.push_back(where);
        tasksFound.push_back(found);
      };
      // The walk's names are taken a slice at a time in order of the names, so the tables behind
      // the record's list and the task list are asked in order.
      std::vector<std::string> met;
      const auto placeMet = [&] {
        std::sort(met.begin(), met.end());
        for (const auto& file : met) {
          if (s_.stopped()) break;
          place(file);
        }
        met.clear();
        move();
      };
      const auto walk = folder_->eachFile(dir, [&](const std::string& file, uint64_t) {
        if (s_.stopped()) return;
        met.push_back(file);
        if (met.size() == slice) placeMet();
      });
      placeMet();
      if (walk.refused || walk.lost) ok = false;
    }
    move();
    return ok && !s_.stopped();
  }

  // An encrypted record whose recordings folder holds entries but whose task list of them is
  // missing, refused or unreadable: no recording can be decrypted.
  bool recordingsWithoutTaskList(const Recorder& rec) const {
    if (!modulesEncrypted_ || folder_->folderState(rec.folder) == EntryState::Missing) return false;
    const RecordFile list = folder_->file(std::string(rec.folder) + ".xml");
    if (list.ready() && enginerecord::canReadTasks(list.descriptor(), readCheckOf(list))) return false;
    for (const char* where : {"storage", "sdcard"}) {
      bool any = false;
      const auto walk = folder_->eachFile(std::string(rec.folder) + "/" + where, [&](const std::string&, uint64_t) { any = true; });
      if (any || walk.refused != 0) return true;
    }
    return false;
  }

  // True when a module after this one will be announced (refused ones never are).
  bool moreAfter(size_t index) const {
    for (size_t j = index + 1; j < modules_.size(); ++j)
      if (!refused(modules_[j])) return true;
    return false;
  }

  void restoreModule(Module& m, size_t index) {
    setStatus(m, VLEngineRunning);
    bool pushed = true;
    if (m.kind == Module::Contact) {
      if (!pushModuleFile("contact")) {
        // The phone is not asked to restore a module whose files did not arrive.
        setStatus(m, VLEngineFailed);
        return;
      }
    } else if (m.kind == Module::System) {
      if (const Recorder* rec = recorderFor(m.name)) {
        if (recordingsWithoutTaskList(*rec)) {
          // Nothing of the module goes to the phone, its database included, and it is not
          // announced.
          VLLOG_ERROR(VLLogCommon, "restore: encrypted recordings of %s without a readable task list", m.name.c_str());
          setStatus(m, VLEngineFailed);
          return;
        }
        // A recording that cannot be pushed or decrypted leaves the others: the module still
        // goes to the phone with those that arrived, and ends failed.
        pushed = pushRecordings(*rec);
      }
      if (!pushModuleFile(m.name)) {
        setStatus(m, VLEngineFailed);
        return;
      }
    } else {
      // On Android 11 and later the chat data goes before the chat app's package.
      if (hasChat_ && m.name == kChatPackage && androidR()) chatOk_ = restoreChat(ChatPassAll) && chatOk_;
      std::vector<Push> files;
      pushed = appFiles(m, files);
      for (const auto& f : files) pushed = pushEntry(f.rel, f.target) && pushed;
    }
    // An app is announced whatever its pushes gave; it then ends failed.
    if (!pushed) pushFailed_.insert(m.name);
    auto req = std::make_shared<message::RestoreRequest>();
    auto* info = req->mutable_module_info();
    if (m.kind == Module::Contact) {
      info->mutable_contact_module_info()->set_contact_type(1);
      for (const auto& a : accounts_) *info->mutable_contact_module_info()->add_account_info() = a;
    } else if (m.kind == Module::System) {
      *info->add_system_module_info() = m.system;
    } else {
      // One app is asked for by its package alone (also as its name) with how it was installed;
      // the restore selection keeps the description's other fields.
      auto* app = info->add_app_module_info();
      app->set_app_package(m.app.app_package());
      app->set_app_name(m.app.app_package());
      app->set_backup_data(m.app.backup_data());
      app->set_is_bundle_app(m.app.is_bundle_app());
      app->set_cpu_abi(m.app.cpu_abi());
      app->set_density_dpi(m.app.density_dpi());
      app->set_current_language(m.app.current_language());
      app->set_is_hap_app(m.app.is_hap_app());
    }
    req->set_use_word(true);
    req->mutable_word()->assign(word_.text());
    req->set_is_first(sent_ == 0);
    req->set_has_next(moreAfter(index));
    req->set_path(phoneFolder_);
    auto& api = ProtoBufImpl::sharedInstance();
    auto ans = s_.request([&](ResponseBlock b) {
      api.restoreRequestWithRestoreModel(req, [b](int32_t t, const ProtoError& err) { b(nullptr, t, err); });
    });
    wipe(*req->mutable_word());
    if (!ans || ans->failed || ans->typeId != 239) {
      VLLOG_ERROR(VLLogCommon, "restore: the phone did not take the restore of %s", m.name.c_str());
      setStatus(m, VLEngineFailed);
      return;
    }
    ++sent_;
    lastSent_ = !req->has_next();
  }

  // The record's "info.xml" is missing or does not reach the phone: the restore cannot start.
  void configFileMissing() {
    platform::NotificationCenter::defaultCenter().post(kRESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION);
    fail({kEngineDomain, 6, kRecordInfoXmlMissing});
  }

  // A report that ends the restore at once: the backup service in a state other than
  // SERVICE_OK, the phone out of room (error report 5) or its check of the description file
  // failed (error report 1500). True when the run failed on it.
  bool endingReport(const Event& e) {
    if (e.kind != Event::Note) return false;
    if (e.name == kBACKEUP_SERVICE_STATE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupServiceStateReport>();
      if (!r || r->state() == message::SERVICE_OK) return false;
      fail(serviceStateError(r));
      return true;
    }
    if (e.name == kBACKUP_ERROR_MESSAGE_NOTIFICATION) {
      auto r = e.object.shared<message::BackupErrorMessage>();
      if (!r) return false;
      const bool infoXml = r->error_code() == message::BACKUP_MSG_BACKUP_INFO_XML_VERIFY_FAIL;
      if (r->error_code() != message::ERROR_SDCARD_NOT_ENOUGH_SPACE && !infoXml) return false;
      s_.phoneDone_ = true;
      fail(infoXml ? fileFailureError() : notEnoughSpaceError());
      return true;
    }
    return false;
  }

  // Such a report among those that came while the modules were pushed (kept for later by the
  // waits for answers).
  bool endingReportPending() {
    while (auto e = s_.next(Clock::now()))
      if (e->kind == Event::Note) s_.kept_.push_back(std::move(*e));
    for (const auto& e : s_.kept_)
      if (endingReport(e)) return true;
    return false;
  }

  // The phone's module reports until its all-state report (bounded by the report time-out).
  // False when a report ended the restore.
  bool waitForEnd() {
    auto last = Clock::now();
    bool allState = false;
    auto pending = [&] {
      for (const auto& m : modules_)
        if (m.status == VLEngineRunning) return true;
      return false;
    };
    // Without a last announced module (its files did not arrive) the phone has no end cue:
    // the sent modules' reports are the end then.
    while ((lastSent_ ? !allState || pending() : pending()) && !s_.stopped()) {
      auto e = s_.nextAny(last + std::chrono::milliseconds(static_cast<int64_t>(s_.settings_.reportSeconds * 1000)));
      if (!e) {
        if (!s_.stopped())
          VLLOG_ERROR(VLLogCommon, "restore: no report for %.0f s, waiting modules fail", s_.settings_.reportSeconds);
        break;
      }
      if (endingReport(*e)) return false;
      last = Clock::now();
      if (e->kind != Event::Note) continue;
      Module* m = nullptr;
      int state = 0;
      if (e->name == kBACKEUP_CONTACT_MODULESTATE_NOTIFICATION) {
        auto r = e->object.shared<message::BackupContactModuleState>();
        if (r && r->operation_type() == message::RESTORE) m = findModule(modules_, Module::Contact, "contact"), state = r->operation_state();
      } else if (e->name == kBACKEUP_SYSTEM_MODULESTATE_NOTIFICATION) {
        auto r = e->object.shared<message::BackupSystemModuleState>();
        if (r && r->operation_type() == message::RESTORE) m = findModule(modules_, Module::System, r->system_module_name()), state = r->operation_state();
      } else if (e->name == kBACKEUP_APP_MODULESTATE_NOTIFICATION) {
        auto r = e->object.shared<message::BackupAppModuleState>();
        if (r && r->operation_type() == message::RESTORE) {
          m = findModule(modules_, Module::App, r->app_package()), state = r->operation_state();
          if (!m) VLLOG_ERROR(VLLogCommon, "module对不上号:%s", r->app_package().c_str());
        }
      } else if (e->name == kBACKUP_ALL_STATE_NOTIFICATION) {
        auto r = e->object.shared<message::BackupAllState>();
        if (r && r->operation_type() == message::RESTORE && r->operation_state() == message::FINISHED) {
          allState = true;
          s_.phoneDone_ = true;
        }
      } else if (e->name == kBACKUP_ERROR_MESSAGE_NOTIFICATION) {
        auto r = e->object.shared<message::BackupErrorMessage>();
        if (Module* x = r ? moduleOfError(modules_, *r) : nullptr) {
          VLLOG_ERROR(VLLogCommon, "restore: the phone reports %s failed (error %d)", x->name.c_str(), r->error_code());
          failedByPhone_.insert(x->name);
        }
        if (r && r->error_code() == message::ERROR_SERVICE_BIND_FAIL) serviceBindFailed();
      } else if (e->name == kBACKUP_SERVICEDEAD_NOTIFICATION) {
        serviceDied_ = true;
        break;
      }
      if (m && state == message::FINISHED) {
        const bool ok = !pushFailed_.count(m->name) && !failedByPhone_.count(m->name);
        const bool chatPass = m->kind == Module::App && m->name == kChatPackage && hasChat_ && !afterPassDone_;
        // A restored chat app stays running until its data's pass after it has ended; how the
        // data went shows on the chat data's own item.
        if (chatPass && ok) setStatus(*m, VLEngineRunning);
        if (chatPass) {
          chatAfterApp();
          last = Clock::now();
        }
        setStatus(*m, ok ? VLEngineSucceeded : VLEngineFailed);
      }
    }
    return true;
  }

  // The phone runs Android 11 or later (asked anew each time; a text without a number is 0).
  bool androidR() {
    const auto v = VLADBCommunication::getDeviceAndroidVersion(s_.serial());
    const double n = v ? std::strtod(v->c_str(), nullptr) : 0;
    VLLOG_INFO(VLLogCommon, "restore: Android version %s", v.value_or("?").c_str());
    return n >= 11.0;
  }

  // After the chat app was restored: before Android 11 every tar goes now; on later versions
  // the tars went before the app, and only the twin app's go again when the record has them.
  void chatAfterApp() {
    afterPassDone_ = true;
    if (!androidR()) chatOk_ = restoreChat(ChatPassAll) && chatOk_;
    else if (folder_->folderState("wechatTar/MicroMsg_twin") != EntryState::Missing)
      chatOk_ = restoreChat(ChatPassTwin) && chatOk_;
  }

  enum ChatPass { ChatPassAll, ChatPassTwin };

  // One pass of the chat data: the phone names its folder (355 type 6), each tar is decrypted,
  // pushed over a data stream and handed over (273). True when every tar of the pass arrived.
  bool restoreChat(ChatPass pass) {
    auto& api = ProtoBufImpl::sharedInstance();
    auto ans = s_.request([&](ResponseBlock b) { api.pathRequestWithType(message::MODULE_WECHAT, 0, b); });
    const auto* r = ans && !ans->failed ? dynamic_cast<message::PathResponse*>(ans->answer.get()) : nullptr;
    if (!r || r->module_type() != message::MODULE_WECHAT || r->path().empty()) return false;
    const RecordFile list = folder_->file("wechatTar/wechat.xml");
    size_t climbing = 0;
    auto tasks = list.ready() ? enginerecord::loadTasks(list.descriptor(), readCheckOf(list), &climbing) : std::nullopt;
    if (!tasks) return false;
    bool ok = climbing == 0;
    if (pass == ChatPassTwin)
      std::erase_if(*tasks, [](const enginerecord::Task& t) { return t.path.find("MicroMsg_twin") == std::string::npos; });
    for (const auto& t : *tasks) {
      if (s_.stopped()) return false;
      const std::string dir = parentName(t.path), name = lastComponent(t.path);
      const auto safeDir = safeRecordName(dir);
      const auto safeName = safeRecordName(name);
      if (!safeDir || !safeName) {
        ok = false;
        continue;
      }
      const RecordFile tar = folder_->file("wechatTar/" + *safeDir + "/" + t.stored.value_or(*safeName) + ".enc");
      // Decrypted into "MicroMsg" or "MicroMsg_twin" of the scratch folder, under the tar's name.
      const std::string scratch = s_.scratchFolder();
      const auto folder = scratch.empty() ? std::nullopt : VLScratchFolder::createWechatTempDirectory(scratch, *safeDir);
      auto copy = folder && tar.ready() && asRecorded(tar, t)
                      ? s_.decryptInto(tar.path(), t.iv, *folder, *safeName, readCheckOf(tar))
                      : std::nullopt;
      if (!copy) {
        ok = false;
        continue;
      }
      const std::string target = r->path() + (*safeDir == "MicroMsg_twin" ? "_twin/" : "/") + *safeName;
      const bool pushed = s_.pushStream(*copy, target);
      VLScratchFolder::deleteTempFile(copy->string());
      if (!pushed) {
        // The phone is not asked to move a tar that did not reach it.
        ok = false;
        continue;
      }
      auto req = std::make_shared<message::RestoreWeChatRequest>();
      req->set_tar_path(target);
      req->set_wechat_data_version(2);
      auto a = s_.request([&](ResponseBlock b) { api.sendGPBRequest(req, b); });
      ok = a && !a->failed && ok;
    }
    return ok && !tasks->empty();
  }

  // ---- media: pictures, videos, audio, documents, each category finished before the next.
  void restoreMedia() {
    for (int type : {6, 8, 7, 9}) {
      if (s_.stopped()) return;
      const std::string folder = mediaFolder(type);
      if (!mediaWanted(type)) continue;
      if (delegate_) delegate_->restoreItemChanged(mediaItem(type), VLEngineRunning);
      MediaCount count(delegate_, type);
      const bool ok = restoreMediaCategory(type, folder, count);
      if (s_.stopped()) return;
      mediaResults_[folder] = ok;
      count.close(ok);
      if (delegate_) delegate_->restoreItemChanged(mediaItem(type), ok ? VLEngineSucceeded : VLEngineFailed);
    }
  }

  // The files of one media category counted as each of them is done (from any transfer
  // thread), each count reported at once: the category's start, every file, its end.
  class MediaCount {
   public:
    MediaCount(std::shared_ptr<VLRestoreDelegate> d, int type) : delegate_(std::move(d)) {
      item_.type = type;
      item_.moduleState = VLEngineRunning;
      std::lock_guard lock(mutex_);
      report();
    }
    void file(bool ok) {
      std::lock_guard lock(mutex_);
      ++(ok ? succeeded_ : failed_);
      report();
    }
    void close(bool ok) {
      std::lock_guard lock(mutex_);
      item_.moduleState = ok ? VLEngineSucceeded : VLEngineFailed;
      report();
    }
    // Chosen files that never went (the record does not hold them), counted failed at once.
    void notThere(int64_t n) {
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      failed_ += n;
      report();
    }
    // Every chosen file of the category counts as failed, none as restored (reported at its close).
    void allFailed(int64_t chosen) {
      std::lock_guard lock(mutex_);
      succeeded_ = 0;
      failed_ = chosen;
    }

   private:
    void report() {
      if (delegate_) delegate_->restoreMediaFileItem(item_, succeeded_, failed_);
    }
    std::shared_ptr<VLRestoreDelegate> delegate_;
    std::mutex mutex_;
    VLBackupMediaItem item_;
    int64_t succeeded_ = 0, failed_ = 0;
  };

  enum class MediaDb { None, Pushed, Failed };

  // The record's media database of that kind, decrypted and pushed where the phone reads it.
  // A database the record holds but that cannot go back (no usable IV, a link, a failed
  // decryption or push) fails its category.
  MediaDb pushMediaDb(const std::string& kind) {
    const std::string name = kind + "_MediaInfo.db";
    const RecordFile enc = folder_->file(name + ".enc");
    if (enc.state() == EntryState::Missing && !folder_->written(name + ".enc")) return MediaDb::None;
    const auto iv = mediaDbIvs_.find(kind);
    if (!enc.ready() || iv == mediaDbIvs_.end()) {
      VLLOG_ERROR(VLLogCommon, "restore: the %s media database may not be read or has no IV", kind.c_str());
      return MediaDb::Failed;
    }
    auto copy = s_.decryptToCache(enc.path(), iv->second, name, readCheckOf(enc));
    if (!copy) {
      VLLOG_ERROR(VLLogCommon, "restore: the %s media database does not decrypt", kind.c_str());
      return MediaDb::Failed;
    }
    const bool ok = s_.pushFile(*copy, std::string(kInternalRoot) + "/Tavik/Corvane/mediainfo/" + kind + "/" + name);
    VLScratchFolder::deleteTempFile(copy->string());
    return ok ? MediaDb::Pushed : MediaDb::Failed;
  }

  // The record file of a media file to restore: below its category's folder at its record-form
  // path, or the shorter name its task list gives, with ".enc" in an encrypted record. Empty
  // for a stored name that could leave its folder.
  std::string mediaRecordFile(const std::string& folder, const enginerecord::Task& t) const {
    if (!mediaEncrypted_) return folder + t.path;
    if (t.stored && !safeComponent(*t.stored)) return {};
    return folder + enginerecord::storedPath(t) + ".enc";
  }

  // The files of a media category to restore, in record form with their IVs, after the user's
  // choice. `sound` is false when the record's entries of the category cannot all be taken (a
  // link or special file among them, a task list that names a place outside the category, no
  // task list in an encrypted record).
  struct MediaFiles {
    std::vector<enginerecord::Task> tasks;
    bool sound = true;
    bool listRead = true;  // an encrypted category's task list was there and read
    size_t unmatched = 0;  // chosen files the record does not hold
  };
  MediaFiles mediaFiles(int type) const {
    MediaFiles out;
    const std::string folder = mediaFolder(type);
    if (folder_->folderState(folder) != EntryState::Ready) {
      out.sound = false;
      // An encrypted category's task list still names its files: each then fails on its own.
      if (!mediaEncrypted_) {
        if (const auto choice = mediaChoice(type, folder)) out.unmatched = choice->size();
        else out.unmatched = folder_->files(folder, true).lost;
        return out;
      }
    }
    if (mediaEncrypted_) {
      const RecordFile list = folder_->file(folder + ".xml");
      size_t climbing = 0;
      auto tasks = list.ready() ? enginerecord::loadTasks(list.descriptor(), readCheckOf(list), &climbing) : std::nullopt;
      if (!tasks) {
        out.sound = false;
        out.listRead = false;
        return out;
      }
      if (climbing) {
        VLLOG_ERROR(VLLogCommon, "restore: %s.xml names %zu places outside its folder", folder.c_str(), climbing);
        out.sound = false;
      }
      out.tasks = std::move(*tasks);
      std::erase_if(out.tasks, [&](const enginerecord::Task& t) {
        return !restorableMediaPlace(type, t.path.substr(t.path.empty() ? 0 : 1) + ".enc");
      });
      // The whole category goes back: a file of it that no task the restore takes names (its
      // entry lost or altered in the list) cannot be read back, and counts failed.
      if (!plan_.mediaSelection.count(type)) {
        std::set<std::string> named;
        for (const auto& t : out.tasks) {
          const std::string stored = enginerecord::storedPath(t);
          named.insert(stored.substr(stored.empty() ? 0 : 1) + ".enc");
        }
        for (const auto& f : encryptedFilesOf(type, folder))
          if (!named.count(f)) ++out.unmatched;
      }
    } else {
      // A plain record: every regular file below the folder, in record form.
      const auto found = folder_->files(folder, true);
      if (found.refused) out.sound = false;
      for (const auto& f : found.files)
        if (restorableMediaPlace(type, f)) out.tasks.push_back({"/" + f, {}});
      // Files the backup wrote that are gone count as chosen and failed when the whole
      // category goes back.
      out.unmatched = found.lost;
    }
    if (const auto choice = mediaChoice(type, folder)) {
      // Chosen by its phone path, or by its file in the record (a shorter name, for a long one).
      std::erase_if(out.tasks, [&](const enginerecord::Task& t) {
        return !choice->count(t.path) && !choice->count(enginerecord::storedPath(t));
      });
      out.unmatched = choice->size() > out.tasks.size() ? choice->size() - out.tasks.size() : 0;
    }
    return out;
  }

  // Whether a file of the record is as long as its task list says it was written (a list
  // without sizes says nothing): a file emptied or cut after its backup never goes back as
  // restored.
  // The push source of an encrypted record file: its bytes decrypted block by block as they
  // go (no plain copy); none when its IV is not one.
  std::optional<batchsync::Source> decryptingSource(const std::shared_ptr<RecordFile>& file,
                                                    const std::vector<uint8_t>& iv) const {
    if (iv.size() != 16) return std::nullopt;
    batchsync::Source source{file->path(), file, nullptr, file->descriptor(), readCheckOf(*file)};
    // The session's own key is used (the session outlives the transfers of its run): no copy.
    source.filter = [&key = s_.fileKey_, iv]() -> batchsync::Filter {
      std::shared_ptr<VLAesCtrStream> plain = VLAesCtrStream::open(key, iv);
      if (!plain) return nullptr;
      return [plain](uint8_t* data, size_t n) { return plain->apply(data, n); };
    };
    return source;
  }

  // The single road of an encrypted file that failed on its connection: decrypted into the
  // scratch folder, then pushed with its own attempts; the copy is removed after.
  bool pushDecryptedAlone(const RecordFile& file, const std::vector<uint8_t>& iv, const std::string& phonePath) {
    const auto copy = s_.decryptToCache(file.path(), iv, lastComponent(phonePath), readCheckOf(file));
    if (!copy) return false;
    const bool pushed = s_.pushFile(*copy, phonePath);
    VLScratchFolder::deleteTempFile(copy->string());
    return pushed;
  }

  static bool asRecorded(const RecordFile& file, const enginerecord::Task& task) {
    if (!task.size || file.size() == *task.size) return true;
    VLLOG_ERROR(VLLogCommon, "restore: %s holds %llu bytes where its record wrote %llu", file.name().c_str(),
                static_cast<unsigned long long>(file.size()), static_cast<unsigned long long>(*task.size));
    return false;
  }

  // The restorable ".enc" files of an encrypted category's folder, and those its backup wrote
  // there that are gone, relative to the folder.
  std::vector<std::string> encryptedFilesOf(int type, const std::string& folder) const {
    auto found = folder_->files(folder, true);
    std::vector<std::string> out;
    for (auto* names : {&found.files, &found.lostFiles})
      for (auto& f : *names)
        if (f.ends_with(".enc") && restorableMediaPlace(type, f)) out.push_back(std::move(f));
    return out;
  }

  // The files of an encrypted category the restore would take when its task list is gone: the
  // chosen ones, else every file of its folder.
  size_t chosenWithoutList(int type, const std::string& folder) const {
    if (const auto choice = mediaChoice(type, folder)) return choice->size();
    return encryptedFilesOf(type, folder).size();
  }

  // One category; true when every file of it reached the phone. The files go over a few bridge
  // sync connections at once, an encrypted one decrypted as its bytes go (no plain copy); a
  // file that fails there goes again on its own, decrypted into the scratch folder. With the
  // database on the phone each file is announced (277) once it is there, one announcement at
  // a time and in the list's order, while the files after it keep moving.
  bool restoreMediaCategory(int type, const std::string& folder, MediaCount& count) {
    MediaFiles media = mediaFiles(type);
    const auto& tasks = media.tasks;
    const std::string kind = type == 6 ? "image" : "video";
    const MediaDb db = mediaEncrypted_ && (type == 6 || type == 8) ? pushMediaDb(kind) : MediaDb::None;
    if (mediaEncrypted_ && !media.listRead) {
      // Without its task list (gone, damaged or unreadable) no file of the category can be read
      // back: each chosen one fails, and the phone's media store is asked nothing.
      VLLOG_ERROR(VLLogCommon, "restore: the record has no readable task list of %s", folder.c_str());
      count.allFailed(static_cast<int64_t>(chosenWithoutList(type, folder)));
      return false;
    }
    if (media.unmatched)
      VLLOG_ERROR(VLLogCommon, "restore: %zu chosen files of %s are not in the record", media.unmatched, folder.c_str());
    count.notThere(static_cast<int64_t>(media.unmatched));
    const bool announce = db == MediaDb::Pushed;
    std::vector<std::string> phonePaths(tasks.size());
    std::vector<batchsync::Pair> pushes(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      const auto form = safeMediaForm(tasks[i].path);
      if (form && *form == tasks[i].path)
        pushes[i] = {mediaRecordFile(folder, tasks[i]), mediaPhonePath(*form, roots_)};
    }
    const auto open = [&](size_t i) -> std::optional<RecordFile> {
      if (pushes[i].first.empty()) return std::nullopt;
      RecordFile file = folder_->file(pushes[i].first);
      if (file.refused()) VLLOG_ERROR(VLLogCommon, "restore: record entry refused (a link or not a regular file): %s", file.name().c_str());
      if (!file.ready()) return std::nullopt;
      if (mediaEncrypted_ && !asRecorded(file, tasks[i])) return std::nullopt;
      return file;
    };
    // Each file is proved (read through for its digest) a few files ahead of its push, on a
    // thread of its own: the proof of the next files overlaps the sending of this one.
    recordfiles::OpenedAhead ahead(tasks.size(), open, 8);
    const auto prepare = [&](size_t i) -> std::optional<batchsync::Source> {
      auto file = ahead.take(i);
      if (!file) return std::nullopt;
      auto held = std::make_shared<RecordFile>(std::move(*file));
      if (mediaEncrypted_) return decryptingSource(held, tasks[i].iv);
      return batchsync::Source{held->path(), held, nullptr, held->descriptor(), readCheckOf(*held)};
    };
    // The single road of an encrypted file that failed on its connection.
    const auto alone = [&](size_t i) {
      auto file = open(i);
      return file && pushDecryptedAlone(*file, tasks[i].iv, pushes[i].second);
    };
    // Files done so far (each from its worker), for the announcements.
    std::mutex doneMutex;
    std::condition_variable doneCv;
    std::vector<char> done(tasks.size(), 0), good(tasks.size(), 0);
    bool allDone = false;
    const auto each = [&](size_t i, bool ok) {
      if (!ok && mediaEncrypted_ && !pushes[i].first.empty() && !s_.stopped()) ok = alone(i);
      if (ok) phonePaths[i] = pushes[i].second;
      count.file(ok);
      {
        std::lock_guard lock(doneMutex);
        good[i] = ok ? 1 : 0;
        done[i] = 1;
      }
      doneCv.notify_all();
    };
    const auto pushAll = [&] {
      s_.batch(true, pushes, nullptr, nullptr, each, prepare);
      {
        std::lock_guard lock(doneMutex);
        allDone = true;
      }
      doneCv.notify_all();
    };
    if (announce) {
      std::thread transfers(pushAll);
      auto& api = ProtoBufImpl::sharedInstance();
      for (size_t i = 0; i < tasks.size() && !s_.stopped(); ++i) {
        {
          std::unique_lock lock(doneMutex);
          doneCv.wait(lock, [&] { return done[i] != 0 || allDone; });
        }
        if (s_.stopped()) break;
        bool landed = false;
        {
          std::lock_guard lock(doneMutex);
          landed = good[i] != 0;
        }
        // Only a file that reached the phone is announced: one that did not (missing, damaged
        // or refused in the record, or its push failed) may name a place where a file of the
        // user's own still lies.
        if (!landed) {
          VLLOG_ERROR(VLLogCommon, "pull meida file not exits at path:%s", pushes[i].first.c_str());
          continue;
        }
        auto req = std::make_shared<message::MediaInfoRestoreRequest>();
        req->set_media_type(kind);
        req->set_file_path(mediaPhonePath(tasks[i].path, roots_));
        // Bounded: an answer of another kind, or none, does not hold up the next file.
        auto a = s_.request([&](ResponseBlock b) { api.sendGPBRequest(req, b); });
        if (!a || !dynamic_cast<message::MediaInfoRestoreResponse*>(a->answer.get()))
          VLLOG_ERROR(VLLogCommon, "restore: no media information answer for a file");
      }
      transfers.join();
    } else {
      pushAll();
    }
    if (s_.stopped()) return false;
    const size_t restoredCount = static_cast<size_t>(std::count(good.begin(), good.end(), 1));
    std::vector<std::string> restored;
    for (auto& p : phonePaths)
      if (!p.empty()) restored.push_back(p);
    ProtoBufImpl::sharedInstance().MediaAddRequest(restored, mediaAddType(type), false, nullptr);
    return restoredCount > 0 && restoredCount == tasks.size() && media.unmatched == 0 && media.sound &&
           db != MediaDb::Failed;
  }

  Session& s_;
  VLRestorePlan plan_;
  std::shared_ptr<VLRestoreDelegate> delegate_;
  fs::path record_;
  std::shared_ptr<recordfiles::RecordFolder> folder_;  // every read of the record goes through it
  std::shared_ptr<VLBackupTempModel> model_;
  uint64_t descriptionSize_ = 0;
  std::vector<Module> modules_;
  std::vector<message::BackupContactAccountInfo> accounts_;
  std::map<std::string, std::shared_ptr<VLAppInfo>> apps_;  // the description's apps by package
  // Items failed before the run, by kind and name: never pushed nor announced.
  std::set<std::pair<Module::Kind, std::string>> refused_;
  bool refused(const Module& m) const { return refused_.count({m.kind, m.name}) > 0; }
  std::string phoneFolder_;
  message::RecorderRestoreDir dirs_;
  platform::SecretBytes word_;  // the word each restore request carries
  bool hasChat_ = false;
  bool chatOk_ = true;
  bool serviceDied_ = false;  // the phone reported its backup service dead during the run
  int sent_ = 0;
  bool lastSent_ = false;
  std::set<std::string> pushFailed_, failedByPhone_;
  bool mediaEncrypted_ = false;
  bool modulesEncrypted_ = false;
  bool mediaOnly_ = false;
  bool afterPassDone_ = false;  // the chat data's pass after the app ran (or was not needed)
  std::map<std::string, std::vector<uint8_t>> mediaDbIvs_;  // "image", "video"
  std::map<std::string, bool> mediaResults_;
  PhoneRoots roots_;
};

}  // namespace

// ------------------------------------------------------------------------------------ manager

VLBackupManager& VLBackupManager::manager() {
  static VLBackupManager* m = new VLBackupManager();
  return *m;
}

std::string VLBackupManager::builtInWord() {
  VLBackupManager& m = manager();
  std::lock_guard lock(m.mutex_);
  return m.settings_.fallbackWord.empty() ? std::string("TavikDeskBackupWord0123456789abc") : m.settings_.fallbackWord;
}

void VLBackupManager::setSettings(const Settings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

VLBackupManager::Settings VLBackupManager::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

bool VLBackupManager::begin(const std::function<void()>& work) {
  // running_ was set by newSession(): only one session at a time.
  std::thread old;
  {
    std::lock_guard lock(mutex_);
    old.swap(thread_);
  }
  if (old.joinable()) old.join();
  std::lock_guard lock(mutex_);
  thread_ = std::thread([this, work] {
    work();
    cancelTimer();  // every session end stops the service-running check
    std::lock_guard l(mutex_);
    session_.reset();
    backing_ = false;
    restoring_ = false;
    running_ = false;
  });
  return true;
}

namespace {

// Runs one backup or restore on the manager's thread; the phone is told of a cancel unless
// its part was already over.
template <class Run, class Plan, class Delegate>
std::function<void()> sessionWork(const std::shared_ptr<Session>& session, Plan plan, std::shared_ptr<Delegate> delegate,
                                  int32_t operation, std::shared_ptr<std::atomic<bool>> cancelPending) {
  return [session, plan = std::move(plan), delegate, operation, cancelPending]() mutable {
    {
      Run run(*session, std::move(plan), delegate);
      run.run();
    }
    session->stopProgress();
    // A phone that went away is asked nothing (and leaves no cancel pending).
    if (session->cancelled_ && !session->phoneDone_ && !session->quitting_ && !session->gone_)
      sendCancel(operation, cancelPending);
    session->stopObserving();
    // The run's threads leave freed memory in the allocator's arenas, more the more files the
    // run moved; it goes back to the system here so that the next run does not start above it.
    ::malloc_trim(0);
  };
}

}  // namespace

std::shared_ptr<VLBackupManager::Session> VLBackupManager::newSession(const std::string& serial, int32_t operation) {
  auto session = std::make_shared<Session>(*this, settings());
  session->serial_ = serial;
  session->operation_ = operation;
  if (session->serial_.empty())
    if (auto d = ProtoBufImpl::getAuthDeviceSN()) session->serial_ = d->serialNumber();
  {
    std::lock_guard lock(mutex_);
    if (running_) return nullptr;
    running_ = true;
    session_ = session;
  }
  session->observe();
  return session;
}

bool VLBackupManager::startBackup(VLBackupPlan plan, std::shared_ptr<VLBackupDelegate> delegate) {
  auto session = newSession(plan.serial, message::BACKUP);
  if (session) {
    std::lock_guard lock(mutex_);
    backupDelegate_ = delegate;
  }
  return session && begin(sessionWork<BackupRun>(session, std::move(plan), std::move(delegate), message::BACKUP,
                                                 cancelPending_));
}

bool VLBackupManager::startRestore(VLRestorePlan plan, std::shared_ptr<VLRestoreDelegate> delegate) {
  auto session = newSession(plan.serial, message::RESTORE);
  if (session) {
    std::lock_guard lock(mutex_);
    restoreDelegate_ = delegate;
  }
  return session && begin(sessionWork<RestoreRun>(session, std::move(plan), std::move(delegate), message::RESTORE,
                                                  cancelPending_));
}

VLBackupManager::ModuleList VLBackupManager::fetchModuleList(double answerSeconds) {
  ModuleList out;
  Settings st = settings();
  st.answerSeconds = answerSeconds;
  auto session = std::make_shared<Session>(*this, st);
  session->operation_ = 0;  // no run: neither cancel reaches it
  if (auto d = ProtoBufImpl::getAuthDeviceSN()) session->serial_ = d->serialNumber();
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      out.error = VLBackupError{kEngineDomain, 1, "a backup or restore runs"};
      return out;
    }
    running_ = true;
    session_ = session;
  }
  session->observe();
  if (auto err = startService(*session, false, &out.backupVersion)) {
    out.error = *err;
  } else if (auto report = requestModuleList(*session)) {
    out.modules = std::shared_ptr<const message::BackupModuleInfo>(report, &report->module_info());
  } else {
    out.error = VLBackupError{kEngineDomain, 7, "请求备份列表失败响应超时"};
  }
  session->stopObserving();
  std::lock_guard lock(mutex_);
  session_.reset();
  running_ = false;
  return out;
}

void VLBackupManager::cancel(int32_t operation) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mutex_);
    s = session_;
  }
  if (!s || s->operation_ != operation) return;
  (operation == message::BACKUP ? backing_ : restoring_) = false;
  s->cancel();
}

void VLBackupManager::cancelBackup() { cancel(message::BACKUP); }

bool VLBackupManager::quitTransfer(double seconds) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mutex_);
    s = session_;
  }
  if (s) {
    // Marked before the connection goes, so the run never asks the phone to cancel.
    s->quitting_ = true;
    backing_ = false;
    restoring_ = false;
    s->cancel();
  }
  ProtoBufImpl::sharedInstance().closeConnection();
  return waitIdle(seconds);
}

void VLBackupManager::skipKeyChainVerification() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mutex_);
    s = session_;
  }
  if (!s || s->operation_ != message::BACKUP) return;
  VLLOG_INFO(VLLogCommon, "请求跳过钥匙串备份");
  // The keychain leaves the run at once: the run does not wait on the phone's answer (a refused
  // or lost one would otherwise hold it until the silence limit and fail the keychain).
  s->push(Session::Event{Session::Event::Note, kKeyChainSkipped, {}, nullptr, 0, false});
  ProtoBufImpl::sharedInstance().backupSkipKeyChainWithBlock([](bool, const std::string&, const ProtoError& e) {
    if (e) VLLOG_ERROR(VLLogCommon, "keychain skip not answered by the phone");
  });
}

void VLBackupManager::cancelRestore() { cancel(message::RESTORE); }

void VLBackupManager::startTimer() {
  std::lock_guard timers(timerMutex_);
  stopCheckThread();
  const double period = std::max(0.01, settings().serviceCheckSeconds);
  // Each check is over once the phone answered it (or the request failed): stopping the check
  // then leaves none that reaches the phone after the session's end.
  auto check = [this] {
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> over = answered->get_future();
    ProtoBufImpl::sharedInstance().checkBackupServiceIsRunningRequest([this, answered](bool running) {
      struct Done {
        std::promise<void>& p;
        ~Done() {
          try {
            p.set_value();
          } catch (const std::future_error&) {  // a second answer
          }
        }
      } done{*answered};
      if (!running) VLLOG_INFO(VLLogProtocol, "备份服务不在运行状态");
      std::shared_ptr<VLBackupDelegate> b;
      std::shared_ptr<VLRestoreDelegate> r;
      {
        std::lock_guard lock(mutex_);
        if (backing_) b = backupDelegate_.lock();
        else if (restoring_) r = restoreDelegate_.lock();
      }
      if (b) b->backupServiceIsRunning(running);
      else if (r) r->backupServiceIsRunning(running);
    });
    // A request dropped without its answer drops the promise too, which ends the wait.
    answered.reset();
    over.wait();
  };
  std::lock_guard lock(checkMutex_);
  checkStop_ = false;
  checkThread_ = std::thread([this, check, period] {
    const auto step = std::chrono::microseconds(static_cast<int64_t>(period * 1e6));
    std::unique_lock l(checkMutex_);
    do {
      l.unlock();
      check();  // at once, then once per period
      l.lock();
    } while (!checkCv_.wait_for(l, step, [this] { return checkStop_; }));
  });
}

void VLBackupManager::cancelTimer() {
  std::lock_guard timers(timerMutex_);
  stopCheckThread();
}

void VLBackupManager::stopCheckThread() {
  std::thread t;
  {
    std::lock_guard lock(checkMutex_);
    checkStop_ = true;
    t.swap(checkThread_);
  }
  checkCv_.notify_all();
  if (t.joinable()) t.join();
}

namespace {

// A duration in short units: "3 sec", "1 min, 5 sec", "2 hr, 10 min".
std::string durationText(double seconds) {
  const uint64_t t = seconds > 0 ? static_cast<uint64_t>(seconds + 0.5) : 0;
  const uint64_t h = t / 3600, m = t / 60 % 60, sec = t % 60;
  auto part = [](uint64_t n, const char* unit) { return std::to_string(n) + " " + unit; };
  if (h > 0) return m > 0 ? part(h, "hr") + ", " + part(m, "min") : part(h, "hr");
  if (m > 0) return sec > 0 ? part(m, "min") + ", " + part(sec, "sec") : part(m, "min");
  return part(sec, "sec");
}

}  // namespace

VLTransferSpeed VLBackupManager::transferSpeed(uint64_t handled, uint64_t total, uint64_t periodBytes,
                                               double periodSeconds) {
  VLTransferSpeed out;
  const double secs = periodSeconds > 0 ? periodSeconds : 3.0;
  const double bps = static_cast<double>(periodBytes) / secs;
  const uint64_t h = std::min(handled, total);
  out.speed = platform::decimalByteSizeText(static_cast<uint64_t>(bps)) + "/s";
  out.progress = total == 0 ? 1.0 : static_cast<double>(h) / static_cast<double>(total) * 100.0;
  const uint64_t left = total - h;
  out.leftSize = platform::decimalByteSizeText(left);
  out.leftTime = durationText(bps > 0 ? static_cast<double>(left) / bps : 0);
  return out;
}

void VLBackupManager::installApkWithPath(const std::string& localPath, const std::string& serial,
                                         const std::function<void(const InstallOutcome&)>& block) {
  InstallOutcome out;
  const Settings st = settings();
  std::ifstream in(localPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) out.problem = "the package file cannot be read";
  else if (bytes.empty()) out.problem = "the package file cannot be read";
  const std::string remote = "/data/local/tmp/" + fs::path(localPath).filename().string();
  if (out.problem.empty()) {
    bool pushed = false;
    for (int i = 0; i < 3 && !pushed; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(st.pushRetrySeconds * 1000)));
      pushed = VLADBCommunication::push(localPath, remote, serial) == 0;
    }
    if (!pushed) {
      VLLOG_ERROR(VLLogCommon, "backup app: push to %s failed", remote.c_str());
      out.problem = "the package file could not be copied to the phone";
    }
  }
  if (!out.problem.empty()) return block(out);

  auto digest = platform::sha256(platform::asBytes(bytes));
  std::string checksum = digest ? platform::hexEncode(*digest, /*uppercase=*/true) : std::string();
  // The report of this install is the one carrying its checksum; the first one ends the wait.
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<int32_t> result;
  };
  auto wait = std::make_shared<Wait>();
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kBACKUP_INSTALL_APK_REPORT_NOTIFICATION, [wait, checksum](const platform::Notification& n) {
        auto r = n.object.shared<message::InstallApkReport>();
        if (!r || !sameHexIgnoringCase(r->sha256_checksum(), checksum)) return;
        if (r->result() != message::INSTALL_SUCCEEDED) VLLOG_ERROR(VLLogCommon, "backup app install: %d", r->result());
        std::lock_guard l(wait->m);
        if (!wait->result) wait->result = r->result();
        wait->cv.notify_all();
      });
  auto req = std::make_shared<message::InstallApkRequest>();
  req->set_file_path(remote);
  req->set_sha256_checksum(checksum);
  req->set_replace_existing(true);
  req->set_is_sdcard(false);
  req->set_allow_downgrade(false);  // an older bundled app never replaces the phone's newer one
  req->set_silence(true);
  auto sent = std::make_shared<std::atomic<int>>(0);  // 1 sent, -1 failed
  ProtoBufImpl::sharedInstance().installApkWithInstallApkRequest(
      req, [sent, wait](const std::shared_ptr<google::protobuf::Message>&, int32_t, const ProtoError& error) {
        if (error) VLLOG_ERROR(VLLogCommon, "backup app: the install request failed: %s", error.text.c_str());
        *sent = error ? -1 : 1;
        wait->cv.notify_all();
      });
  {
    std::unique_lock l(wait->m);
    wait->cv.wait_for(l, std::chrono::milliseconds(static_cast<int64_t>(st.answerSeconds * 1000)),
                      [&] { return wait->result.has_value() || *sent < 0; });
  }
  token.remove();
  {
    std::lock_guard l(wait->m);
    if (wait->result) out.result = *wait->result;
  }
  if (!out.result) out.problem = *sent < 0 ? "the install request could not be sent" : "the phone did not report the install";
  if (out.result == message::INSTALL_SUCCEEDED) {
    // The three grants run side by side: each bridge "pm" command waits out its quiet period.
    std::vector<std::thread> grants;
    for (const char* perm : {"android.permission.READ_PHONE_STATE", "android.permission.READ_EXTERNAL_STORAGE",
                             "android.permission.WRITE_EXTERNAL_STORAGE"}) {
      grants.emplace_back([perm, serial] {
        std::optional<std::string> output, error;
        VLADBCommunication::handleShellCommand(std::string("shell:pm grant --user 0 ") + kBackupAppPackage + " " + perm,
                                               serial, output, error);
      });
    }
    for (auto& t : grants) t.join();
  }
  block(out);
}

bool VLBackupManager::waitIdle(double seconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  while (running_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running_) return false;
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    t.swap(thread_);
  }
  if (t.joinable()) t.join();
  return true;
}
