#include "devicelink/VLSyncBatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "Utils/VLLog.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBSocket.h"
#include "devicelink/VLSyncReply.h"

namespace batchsync {

namespace {

constexpr double kWait = 10.0;  // a block or an answer on an open connection
constexpr size_t kChunk = kVLMaxSyncPacket;
// Pull requests outstanding on one connection: the next file is asked for while the current
// one arrives.
constexpr size_t kPullsAhead = 2;

// Writes out and empties the buffer; false when the connection failed.
bool flush(VLADBSocket& sock, std::vector<uint8_t>& out) {
  if (out.empty()) return true;
  iovec piece{out.data(), out.size()};
  const bool ok = sock.sendOnCallingThread(&piece, 1, kWait) == 0;
  out.clear();
  return ok;
}

// A plain file target: written as a pulled file is (VLPullFile, placed as the batch says); what
// an unfinished attempt wrote is removed.
class FileWriter : public Writer {
 public:
  FileWriter(const std::string& path, VLPullPlacement placement) : file_(path, placement) { opened_ = file_.create(); }
  bool opened() const { return opened_; }
  bool write(const uint8_t* data, size_t n) override { return file_.append(data, n); }
  bool finish() override { return file_.commit(); }

 private:
  VLPullFile file_;
  bool opened_ = false;
};

// A file on its way: asked for or sent on the current connection, or waiting to go again.
struct Pending {
  size_t index = 0;
  bool again = false;        // already sent once on a connection that failed
  uint64_t at = 0;           // bytes moved in this attempt
  uint64_t reached = 0;      // furthest point counted as moved
  std::optional<Source> source;  // push
  std::unique_ptr<Writer> out;   // pull
};

// The files of one batch in the order they go, those that must go again first (then those whose
// request did not go out), and the connection they go over.
class Batch {
 public:
  Batch(const std::string& serial, const Files& files, const Done& done, const Stop& stop,
        const Moved& moved)
      : serial_(serial), files_(files), done_(done), stop_(stop), moved_(moved) {}
  ~Batch() {
    if (sock_) {
      std::vector<uint8_t> quit = VLADBCmd::syncRequest("QUIT", 0);
      flush(*sock_, quit);
      sock_->disconnect();
    }
  }

  bool stopped() const { return stop_ && stop_(); }

  // The next file to send, or nothing once all went. After a stop every file not yet sent
  // fails at once.
  std::optional<Pending> next() {
    for (;;) {
      std::optional<Pending> p;
      if (!again_.empty()) {
        p = std::move(again_.front());
        again_.pop_front();
      } else if (!putBack_.empty()) {
        p = std::move(putBack_.front());
        putBack_.pop_front();
      } else if (next_ < files_.size()) {
        p = Pending{};
        p->index = next_++;
      } else {
        return std::nullopt;
      }
      if (!stopped()) return p;
      done_(p->index, false);
    }
  }
  bool more() const { return !again_.empty() || !putBack_.empty() || next_ < files_.size(); }

  // The connection, opened when there is none; null when it cannot be had.
  VLADBSocket* sock() {
    if (!sock_) sock_ = VLADBCmd::openSync(serial_);
    if (!sock_) VLLOG_ERROR(VLLogBridge, "sync batch: no sync connection to %s", serial_.c_str());
    return sock_.get();
  }

  // The connection failed: every file outstanding on it goes again, once.
  void drop(std::deque<Pending>& outstanding) {
    if (sock_) {
      sock_->disconnect();
      sock_.reset();
    }
    while (!outstanding.empty()) {
      goAgain(std::move(outstanding.front()));
      outstanding.pop_front();
    }
  }

  void goAgain(Pending p) {
    // What this attempt wrote is discarded before anything else may write the target.
    p.out.reset();
    if (p.again || stopped()) {
      if (p.again && !stopped())
        VLLOG_ERROR(VLLogBridge, "sync batch: %s failed on a second connection", files_[p.index].first.c_str());
      done_(p.index, false);
      return;
    }
    p.again = true;
    p.at = 0;
    again_.push_back(std::move(p));
  }

  // A file whose request never went out (the connection was cut behind the files asked before
  // it): it waits for the next connection as it was, the attempt not counted, behind the files
  // that go again.
  void putBack(Pending p) {
    p.out.reset();
    putBack_.push_back(std::move(p));
  }

  void count(Pending& p, uint64_t n) {
    p.at += n;
    if (p.at <= p.reached) return;
    if (moved_) moved_(p.index, p.at - p.reached);
    p.reached = p.at;
  }

  const std::string& serial_;
  const Files& files_;
  const Done& done_;
  const Stop& stop_;
  const Moved& moved_;

 private:
  std::shared_ptr<VLADBSocket> sock_;
  std::deque<Pending> again_;
  std::deque<Pending> putBack_;
  size_t next_ = 0;
};

// ---- pull

// One file into its writer, its request already on the connection. False when the file
// failed; `usable` false when the connection can't go on.
bool pullOne(Batch& b, VLADBSocket& sock, Pending& p, std::vector<uint8_t>& data, bool& usable) {
  usable = false;
  uint8_t hdr[kVLSyncHeaderBytes];
  if (sock.recvInto(hdr, sizeof hdr, kWait) != 0) return false;
  for (;;) {
    const VLSyncReplyHeader h = VLParseSyncReplyHeader(hdr, sizeof hdr);
    switch (VLSyncPullStepFor(h)) {
      case VLSyncPullStep::Data:
        // The block and the next packet's header in one read.
        if (sock.recvInto(data.data(), h.value, hdr, sizeof hdr, kWait) != 0) return false;
        // A failed write ends the file but the rest of its data is still read off the connection.
        if (p.out && !p.out->write(data.data(), h.value)) p.out.reset();
        if (p.out) b.count(p, h.value);
        continue;
      case VLSyncPullStep::Done:
        usable = true;
        return p.out && p.out->finish();
      case VLSyncPullStep::Refused:
        if (h.value <= kVLMaxSyncFailMessage)
          sock.recvInto(data.data(), std::min<size_t>(h.value, data.size()), kWait);
        return false;
      case VLSyncPullStep::Bad:
        return false;
    }
  }
}

void pullRun(Batch& b, const OpenWriter& openWriter, VLPullPlacement placement) {
  std::deque<Pending> asked;  // requests on the connection, in order
  std::vector<uint8_t> data(kChunk);
  std::vector<uint8_t> request;
  bool cut = false;  // a request could not be written: the connection takes no more
  for (;;) {
    // Keep the next requests in flight.
    while (!cut && asked.size() < kPullsAhead) {
      auto p = b.next();
      if (!p) break;
      if (openWriter) {
        p->out = openWriter(p->index);
      } else {
        auto file = std::make_unique<FileWriter>(b.files_[p->index].second, placement);
        if (file->opened()) p->out = std::move(file);
      }
      VLADBSocket* sock = p->out ? b.sock() : nullptr;
      if (!sock) {
        // The unused writer goes first: a retry of the file by the caller writes the same target.
        p->out.reset();
        b.done_(p->index, false);
        continue;
      }
      const std::vector<uint8_t> recv = VLADBCmd::syncRequest("RECV", b.files_[p->index].first);
      request.insert(request.end(), recv.begin(), recv.end());
      if (flush(*sock, request)) {
        asked.push_back(std::move(*p));
      } else if (asked.empty()) {
        // Nothing was asked before it: the connection failed this file, which goes again once.
        asked.push_back(std::move(*p));
        b.drop(asked);
      } else {
        // The answers of the files asked before it may still be on the connection (the phone
        // hung up after them): they are read first, and this file goes on the next connection.
        b.putBack(std::move(*p));
        cut = true;
      }
    }
    if (asked.empty()) {
      if (cut) {
        b.drop(asked);
        cut = false;
      }
      if (!b.more()) return;
      continue;
    }
    Pending p = std::move(asked.front());
    asked.pop_front();
    VLADBSocket* sock = b.sock();
    bool usable = false;
    const bool ok = sock && pullOne(b, *sock, p, data, usable);
    if (!usable) {
      b.drop(asked);
      cut = false;
    }
    // Unfinished, the writer discards what it wrote.
    p.out.reset();
    b.done_(p.index, ok);
  }
}

// ---- push

// Unreadable: the file failed before anything of it went (the connection stays good). Refused:
// its bytes failed their check after some of them went (only a closed connection ends that send).
enum class Sent { Ok, Unreadable, Cut, Refused };

void setHead(uint8_t* at, const char* id, uint32_t n) {
  const std::vector<uint8_t> head = VLADBCmd::syncRequest(id, n);
  std::memcpy(at, head.data(), head.size());
}

// SEND, the file's data and DONE, without waiting for the answer. A small file goes in one
// write; a larger one in writes of about a block each.
Sent sendOne(Batch& b, VLADBSocket& sock, Pending& p, std::vector<uint8_t>& buf) {
  // The source's own descriptor is read where it is; otherwise the file is opened for this send.
  const bool own = p.source->fd < 0;
  const int fd = own ? ::open(p.source->path.c_str(), O_RDONLY | O_CLOEXEC) : p.source->fd;
  if (fd < 0) return Sent::Unreadable;
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, own};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Sent::Unreadable;
  Filter filter;
  if (p.source->filter && !(filter = p.source->filter())) return Sent::Unreadable;
  const VLPushCheck check = p.source->check ? p.source->check() : VLPushCheck{};
  // The file goes with its own mode and time, as a single push sends them.
  const std::vector<uint8_t> request = VLADBCmd::sendRequest(b.files_[p.index].second, st.st_mode);
  // Room for what is not sent yet (under a block), a block with its header, and DONE.
  if (buf.size() < 2 * kChunk + request.size() + 32) buf.resize(2 * kChunk + request.size() + 32);
  std::memcpy(buf.data(), request.data(), request.size());
  size_t len = request.size();
  uint64_t unsent = 0;  // file bytes in the buffer
  bool began = false;  // something of this file went on the connection
  const auto send = [&] {
    iovec piece{buf.data(), len};
    len = 0;
    began = true;
    return sock.sendOnCallingThread(&piece, 1, kWait) == 0;
  };
  // Bytes that failed their check: nothing more of the file goes, and never its end.
  const auto refused = [&] {
    VLLOG_ERROR(VLLogBridge, "sync batch: %s is not sent: its bytes are not the ones checked",
                b.files_[p.index].second.c_str());
    return began ? Sent::Refused : Sent::Unreadable;
  };
  Sent result = Sent::Ok;
  off_t at = 0;  // every attempt reads the file from its start
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data() + len + 8, kChunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that cannot be read to its end must not arrive cut short as if complete.
      if (n < 0) result = Sent::Cut;
      else if (check.end && !check.end()) return refused();
      break;
    }
    if (check.block && !check.block(buf.data() + len + 8, static_cast<size_t>(n))) return refused();
    if (filter && !filter(buf.data() + len + 8, static_cast<size_t>(n))) {
      result = Sent::Cut;
      break;
    }
    at += n;
    setHead(buf.data() + len, "DATA", static_cast<uint32_t>(n));
    len += 8 + static_cast<size_t>(n);
    unsent += static_cast<uint64_t>(n);
    if (len >= kChunk) {
      if (!send()) {
        result = Sent::Cut;
        break;
      }
      b.count(p, std::exchange(unsent, 0));
    }
  }
  if (result != Sent::Ok) return result;
  setHead(buf.data() + len, "DONE", static_cast<uint32_t>(st.st_mtime));
  len += 8;
  if (!send()) return Sent::Cut;
  b.count(p, unsent);
  return Sent::Ok;
}

// Reads the answer for the oldest file sent.
void settleOne(Batch& b, VLADBSocket& sock, std::deque<Pending>& sent) {
  uint8_t reply[kVLSyncHeaderBytes];
  if (sock.recvInto(reply, sizeof reply, kWait) != 0) {
    b.drop(sent);
    return;
  }
  Pending p = std::move(sent.front());
  sent.pop_front();
  const VLSyncReplyHeader h = VLParseSyncReplyHeader(reply, sizeof reply);
  if (h.id == VLSyncReplyId::Okay) {
    b.done_(p.index, true);
    return;
  }
  if (h.id == VLSyncReplyId::Fail && h.value <= kVLMaxSyncFailMessage) {
    std::vector<uint8_t> msg(h.value);
    if (sock.recvInto(msg.data(), h.value, kWait) == 0)
      VLLOG_ERROR(VLLogBridge, "push of %s refused: %.*s", b.files_[p.index].second.c_str(), static_cast<int>(h.value),
                  reinterpret_cast<const char*>(msg.data()));
  }
  b.drop(sent);
  b.done_(p.index, false);
}

void pushRun(Batch& b, const Prepare& prepare) {
  std::deque<Pending> sent;  // sent on the connection, their answers not read yet
  std::vector<uint8_t> out;
  for (;;) {
    VLADBSocket* sock = nullptr;
    while (sent.size() < kPushesInFlight) {
      auto p = b.next();
      if (!p) break;
      if (!p->source) {
        if (prepare) p->source = prepare(p->index);
        else p->source = Source{b.files_[p->index].first, nullptr, nullptr};
        if (!p->source) {
          b.done_(p->index, false);
          continue;
        }
      }
      sock = b.sock();
      if (!sock) {
        b.done_(p->index, false);
        continue;
      }
      const Sent r = sendOne(b, *sock, *p, out);
      if (r == Sent::Unreadable) {
        b.done_(p->index, false);  // nothing went: the connection stays good
        continue;
      }
      if (r == Sent::Refused) {
        // Its send began and must not end: the connection goes (the files sent before it go
        // again), and the file fails now, its bytes read again would be the same.
        b.drop(sent);
        b.done_(p->index, false);
        sock = nullptr;
        continue;
      }
      sent.push_back(std::move(*p));
      if (r == Sent::Cut) {
        b.drop(sent);
        sock = nullptr;
      }
    }
    if (sent.empty()) {
      if (!b.more()) return;
      continue;
    }
    sock = b.sock();
    if (!sock) {
      b.drop(sent);
      continue;
    }
    settleOne(b, *sock, sent);
  }
}

}  // namespace

void pullAll(const std::string& serial, const Files& files, const Done& done, const Stop& stop,
             const Moved& moved, VLPullPlacement placement) {
  Batch b(serial, files, done, stop, moved);
  pullRun(b, nullptr, placement);
}

void pullAllInto(const std::string& serial, const Files& files, const OpenWriter& open, const Done& done,
                 const Stop& stop) {
  const Moved none;
  Batch b(serial, files, done, stop, none);
  pullRun(b, open, VLPullPlacement::Replace);
}

void pushAll(const std::string& serial, const Files& files, const Done& done, const Stop& stop,
             const Moved& moved, const Prepare& prepare) {
  Batch b(serial, files, done, stop, moved);
  pushRun(b, prepare);
}

}  // namespace batchsync
