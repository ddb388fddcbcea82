#include "platform/async_socket.h"
#include "platform/io_lanes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <asio.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <cerrno>

namespace platform {
namespace {

// An I/O context served by its own threads: the process-wide pool of two, and the lanes of one
// thread each (see io_lanes.h). A context is never destroyed (sockets may still post their
// closing while static objects are torn down at exit), but its threads are stopped, and waited
// for, by an exit hook: no handler runs once static destruction has begun. The hook is
// registered after everything a handler relies on at the library level (the error categories)
// has been built, so all of it outlives the hook.
class IoPool {
 public:
  static IoPool& shared() {
    static IoPool* pool = new IoPool(2, [] { IoPool::shared().stopAtExit(); });
    return *pool;
  }
  // A lane for a new socket created in an IoLaneScope: the one serving the fewest live sockets
  // (the request pool's five sockets get one each, also after some of them were replaced). The
  // socket gives its seat back with release().
  static constexpr int kLanes = 5;
  static IoPool& takeLane() {
    static IoPool* const lanes[kLanes] = {&lane<0>(), &lane<1>(), &lane<2>(), &lane<3>(), &lane<4>()};
    IoPool* best = lanes[0];
    for (IoPool* l : lanes) {
      if (l->seated_.load(std::memory_order_relaxed) < best->seated_.load(std::memory_order_relaxed)) best = l;
    }
    best->seated_.fetch_add(1, std::memory_order_relaxed);
    return *best;
  }
  void release() { seated_.fetch_sub(1, std::memory_order_relaxed); }
  static int seatedOnLanes() {
    return lane<0>().seated_ + lane<1>().seated_ + lane<2>().seated_ + lane<3>().seated_ + lane<4>().seated_;
  }
  asio::io_context& context() { return ctx_; }

 private:
  template <int N>
  static IoPool& lane() {
    static IoPool* pool = new IoPool(1, [] { IoPool::lane<N>().stopAtExit(); });
    return *pool;
  }

  // One thread: the context is told so, and so never wakes another thread to wait for events.
  IoPool(int threads, void (*exitHook)())
      : threads_(threads), ctx_(threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT), guard_(asio::make_work_guard(ctx_)) {
    (void)asio::system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    for (int i = 0; i < threads_; ++i) {
      std::thread([this] { serve(); }).detach();
    }
    std::atexit(exitHook);
  }

  void serve() {
    servingPool = this;
    for (;;) {
      try {
        ctx_.run();
        break;
      } catch (...) {
        // A handler threw: keep serving the other sockets.
      }
    }
    std::lock_guard<std::mutex> lk(mutex_);
    ++stopped_;
    cv_.notify_all();
  }

  // Stops the threads and waits until they have left the context. When exit() is called from
  // a handler, its own thread is not waited for. A handler stuck for good is given up on after
  // a while rather than hanging the exit.
  void stopAtExit() {
    guard_.reset();
    ctx_.stop();
    const int others = servingPool == this ? threads_ - 1 : threads_;
    std::unique_lock<std::mutex> lk(mutex_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return stopped_ >= others; });
  }

  const int threads_;
  static thread_local IoPool* servingPool;  // the pool whose thread this is, if any
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int stopped_ = 0;
  std::atomic<int> seated_{0};  // live sockets served by this lane
};

thread_local IoPool* IoPool::servingPool = nullptr;

// Set while the creating thread is inside an IoLaneScope.
thread_local bool t_laneScope = false;

// The lane a socket was seated on, given back when the socket's state goes.
struct LaneSeat {
  IoPool* lane;
  explicit LaneSeat(IoPool* l) : lane(l) {}
  LaneSeat(const LaneSeat&) = delete;
  LaneSeat& operator=(const LaneSeat&) = delete;
  ~LaneSeat() {
    if (lane) lane->release();
  }
};

}  // namespace

int ioLaneSeatsTaken() { return IoPool::seatedOnLanes(); }

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct AsyncSocket::Impl : std::enable_shared_from_this<AsyncSocket::Impl> {
  enum class ReadKind { kToLength, kAvailable, kToData };
  struct ReadOp {
    ReadKind kind;
    size_t length;
    std::vector<uint8_t> delimiter;
    double timeout;
    long tag;
  };
  struct WriteOp {
    std::vector<uint8_t> data;
    double timeout;
    long tag;
  };

  // Served by `lane` when given (its seat is taken), else by the shared pool.
  explicit Impl(IoPool* lane)
      : seat(lane), strand(asio::make_strand((lane ? *lane : IoPool::shared()).context())), sock(strand),
        readTimer(strand), writeTimer(strand), connectTimer(strand), resolver(strand) {}

  AsyncSocket* owner = nullptr;  // valid while the AsyncSocket lives
  std::weak_ptr<AsyncSocket> ownerWeak;
  std::weak_ptr<AsyncSocketDelegate> delegate;
  SocketExecutor executor;

  LaneSeat seat;  // declared before the socket and its timers, so it is given back after them
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::socket sock;
  asio::steady_timer readTimer;
  asio::steady_timer writeTimer;
  asio::steady_timer connectTimer;
  asio::ip::tcp::resolver resolver;

  std::atomic<bool> connected{false};
  std::atomic<bool> connecting{false};
  std::atomic<bool> ended{true};
  uint64_t generation = 0;  // bumps on every connect/close so stale handlers are ignored
  uint64_t readTimerSeq = 0;   // bumps when a read ends, so a timer that already fired is ignored
  uint64_t writeTimerSeq = 0;

  std::deque<ReadOp> reads;
  std::deque<WriteOp> writes;
  bool readInFlight = false;
  bool writeInFlight = false;
  bool closeAfterWrites = false;
  std::vector<uint8_t> inbuf;
  std::vector<uint8_t> partial;  // ToLength result being filled
  std::mutex spareMutex;
  std::vector<uint8_t> spare;  // a buffer handed back for the next read-what-is-available
  std::vector<uint8_t> readBuf;  // what a read-what-is-available reads into
  std::vector<uint8_t> reading;  // a given-back buffer being read into

  // Direct writes: while nothing is queued, a write is sent at once from the caller's thread
  // (without waking an I/O thread). The lock is held across that send, and taken before the
  // connection's descriptor is closed, so a direct send never meets a closed or reused one.
  std::mutex directMutex;
  bool directOpen = false;           // connected and not ended
  uint64_t writesOutstanding = 0;    // writes posted, queued or being written

  // A connection released from the I/O threads' watch (releaseDescriptor) is held here, not by
  // `sock`. Changed on the strand under directMutex; read under directMutex.
  int releasedFd = -1;
  asio::ip::tcp releasedProtocol = asio::ip::tcp::v4();

  // The connection's descriptor, wherever it is held. Call with directMutex held.
  int descriptorLocked() { return releasedFd >= 0 ? releasedFd : sock.native_handle(); }

  mutable std::mutex infoMutex;
  std::string host;
  uint16_t port = 0;
  uint16_t local = 0;

  template <typename F>
  void deliver(F&& fn) {
    auto owner = ownerWeak.lock();
    if (!owner) return;
    auto del = delegate;
    auto call = [owner, del, fn = std::forward<F>(fn)]() mutable {
      if (auto d = del.lock()) fn(*d, *owner);
    };
    if (executor) {
      executor(std::move(call));
    } else {
      call();
    }
  }

  void closeDirect() {
    std::lock_guard<std::mutex> lk(directMutex);
    directOpen = false;
  }

  // Closes the connection wherever it is held; the shutdown also ends an owner's wait on a
  // duplicate of it. On the strand.
  void closeConnection(bool shutdown) {
    asio::error_code ignored;
    if (shutdown) sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    std::lock_guard<std::mutex> lk(directMutex);
    if (releasedFd >= 0) {
      if (shutdown) ::shutdown(releasedFd, SHUT_RDWR);
      ::close(releasedFd);
      releasedFd = -1;
    }
  }

  // On the strand; see AsyncSocket::releaseDescriptor.
  bool release() {
    if (releasedFd >= 0) return true;
    if (!connected || ended || readInFlight || !reads.empty() || writeInFlight || !writes.empty()) return false;
    asio::error_code ec;
    const auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) return false;
    std::lock_guard<std::mutex> lk(directMutex);
    // A write handed over but not queued yet would need the watch at once.
    if (!directOpen || writesOutstanding != 0) return false;
    const int fd = sock.release(ec);
    if (ec || fd < 0) return false;
    releasedFd = fd;
    releasedProtocol = protocol;
    return true;
  }

  // On the strand: back under watch, if released. False (and the connection ended) when the
  // descriptor cannot be watched again.
  bool reassign() {
    int fd;
    {
      std::lock_guard<std::mutex> lk(directMutex);
      if (releasedFd < 0) return true;
      fd = releasedFd;
      asio::error_code ec;
      sock.assign(releasedProtocol, fd, ec);
      if (!ec) {
        releasedFd = -1;
        return true;
      }
    }
    end({SocketError::kOther, "Socket could not be watched again"});
    return false;
  }
  void writeSettled(uint64_t n = 1) {
    std::lock_guard<std::mutex> lk(directMutex);
    writesOutstanding -= std::min(writesOutstanding, n);
  }

  void end(SocketErrorInfo err) {
    if (ended.exchange(true)) return;
    closeDirect();
    ++generation;
    connected = false;
    connecting = false;
    closeConnection(true);
    readTimer.cancel();
    writeTimer.cancel();
    connectTimer.cancel();
    resolver.cancel();
    reads.clear();
    writeSettled(writes.size());
    writes.clear();
    inbuf.clear();
    partial.clear();
    readInFlight = false;
    writeInFlight = false;
    closeAfterWrites = false;
    deliver([err](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidDisconnect(s, err); });
  }

  static SocketErrorInfo fromAsio(const asio::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      return {SocketError::kClosed, "Socket closed by remote peer"};
    }
    return {SocketError::kOther, ec.message()};
  }

  // --- connect ---
  void startConnect(const std::string& h, uint16_t p, double timeout) {
    uint64_t gen = ++generation;
    ended = false;
    connecting = true;
    {
      std::lock_guard<std::mutex> lk(infoMutex);
      host = h;
      port = p;
    }
    auto self = shared_from_this();
    if (timeout > 0) {
      connectTimer.expires_after(toDuration(timeout));
      connectTimer.async_wait([self, gen](const asio::error_code& ec) {
        if (ec || gen != self->generation || !self->connecting) return;
        self->end({SocketError::kConnectTimeout, "Attempt to connect to host timed out"});
      });
    }
    auto connected = [self, gen, h, p](const asio::error_code& ec2) {
      if (gen != self->generation) return;
      if (ec2) {
        self->end({SocketError::kOther, ec2.message()});
        return;
      }
      self->connectTimer.cancel();
      asio::error_code ignored;
      self->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      {
        std::lock_guard<std::mutex> lk(self->infoMutex);
        self->local = self->sock.local_endpoint(ignored).port();
      }
      self->connecting = false;
      self->connected = true;
      {
        std::lock_guard<std::mutex> lk(self->directMutex);
        self->directOpen = true;
      }
      self->deliver([h, p](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidConnect(s, h, p); });
      self->pumpReads();
      self->pumpWrites();
    };
    // An address in figures (the loopback of every bridge and service connection) is connected
    // to at once; only a name goes through the resolver and its thread.
    asio::error_code notAnAddress;
    const auto address = asio::ip::make_address(h, notAnAddress);
    if (!notAnAddress) {
      sock.async_connect(asio::ip::tcp::endpoint(address, p), std::move(connected));
      return;
    }
    resolver.async_resolve(h, std::to_string(p), asio::ip::resolver_base::numeric_service,
                           [self, gen, connected](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
      if (gen != self->generation) return;
      if (ec) {
        self->end({SocketError::kOther, ec.message()});
        return;
      }
      asio::async_connect(self->sock, results,
                          [connected](const asio::error_code& ec2, const asio::ip::tcp::endpoint&) { connected(ec2); });
    });
  }

  // --- reads ---
  void startReadTimer(double timeout) {
    readTimer.cancel();
    uint64_t seq = ++readTimerSeq;
    if (timeout <= 0) return;
    uint64_t gen = generation;
    auto self = shared_from_this();
    readTimer.expires_after(toDuration(timeout));
    readTimer.async_wait([self, gen, seq](const asio::error_code& ec) {
      if (ec || gen != self->generation || seq != self->readTimerSeq) return;
      self->end({SocketError::kReadTimeout, "Read operation timed out"});
    });
  }

  void completeRead(std::vector<uint8_t> data, long tag) {
    readTimer.cancel();
    ++readTimerSeq;
    reads.pop_front();
    readInFlight = false;
    deliver([d = std::move(data), tag](AsyncSocketDelegate& del, AsyncSocket& s) mutable {
      del.socketDidReadData(s, std::move(d), tag);
    });
  }

  // Completes as many queued reads as the buffered bytes allow, then reads more from the wire.
  void pumpReads() {
    if (connected && !readInFlight && !reads.empty() && !reassign()) return;
    while (connected && !readInFlight && !reads.empty()) {
      ReadOp& op = reads.front();
      if (op.kind == ReadKind::kAvailable) {
        if (!inbuf.empty()) {
          size_t n = std::min(op.length, inbuf.size());
          std::vector<uint8_t> out(inbuf.begin(), inbuf.begin() + static_cast<std::ptrdiff_t>(n));
          inbuf.erase(inbuf.begin(), inbuf.begin() + static_cast<std::ptrdiff_t>(n));
          completeRead(std::move(out), op.tag);
          continue;
        }
        readInFlight = true;
        startReadTimer(op.timeout);
        auto self = shared_from_this();
        uint64_t gen = generation;
        // A buffer the owner gave back is read into directly and handed over (no copy, no
        // allocation). Otherwise the socket reads into a buffer of its own that lives as long
        // as the socket and hands over a copy of exactly what arrived (small answers).
        const size_t want = std::max<size_t>(op.length, 1);
        bool direct = false;
        {
          std::lock_guard<std::mutex> lk(spareMutex);
          if (spare.capacity() >= want) {
            reading = std::move(spare);
            spare = std::vector<uint8_t>();
            direct = true;
          }
        }
        uint8_t* into = nullptr;
        if (direct) {
          if (reading.size() < want) reading.resize(want);
          into = reading.data();
        } else {
          if (readBuf.size() < want) readBuf.resize(want);
          into = readBuf.data();
        }
        sock.async_read_some(asio::buffer(into, want), [self, gen, direct](const asio::error_code& ec, size_t n) {
          if (gen != self->generation) return;
          if (ec) {
            self->end(fromAsio(ec));
            return;
          }
          std::vector<uint8_t> out;
          if (direct) {
            out = std::move(self->reading);
            self->reading = std::vector<uint8_t>();
            out.resize(n);
          } else {
            out.assign(self->readBuf.begin(), self->readBuf.begin() + static_cast<std::ptrdiff_t>(n));
          }
          long tag = self->reads.front().tag;
          self->completeRead(std::move(out), tag);
          self->pumpReads();
        });
        return;
      }
      if (op.kind == ReadKind::kToData) {
        auto it = op.delimiter.empty() ? inbuf.end()
                                       : std::search(inbuf.begin(), inbuf.end(), op.delimiter.begin(), op.delimiter.end());
        if (it != inbuf.end()) {
          auto stop = it + static_cast<std::ptrdiff_t>(op.delimiter.size());
          std::vector<uint8_t> out(inbuf.begin(), stop);
          inbuf.erase(inbuf.begin(), stop);
          completeRead(std::move(out), op.tag);
          continue;
        }
        readInFlight = true;
        startReadTimer(op.timeout);
        readMoreForDelimiter();
        return;
      }
      // ToLength: take what is buffered, read the rest straight into the result.
      if (inbuf.size() >= op.length) {
        std::vector<uint8_t> out(inbuf.begin(), inbuf.begin() + static_cast<std::ptrdiff_t>(op.length));
        inbuf.erase(inbuf.begin(), inbuf.begin() + static_cast<std::ptrdiff_t>(op.length));
        completeRead(std::move(out), op.tag);
        continue;
      }
      readInFlight = true;
      startReadTimer(op.timeout);
      partial = std::move(inbuf);
      inbuf.clear();
      size_t have = partial.size();
      partial.resize(op.length);
      auto self = shared_from_this();
      uint64_t gen = generation;
      asio::async_read(sock, asio::buffer(partial.data() + have, op.length - have),
                       [self, gen](const asio::error_code& ec, size_t) {
        if (gen != self->generation) return;
        if (ec) {
          self->end(fromAsio(ec));
          return;
        }
        long tag = self->reads.front().tag;
        std::vector<uint8_t> out = std::move(self->partial);
        self->partial.clear();
        self->completeRead(std::move(out), tag);
        self->pumpReads();
      });
      return;
    }
  }

  void readMoreForDelimiter() {
    auto self = shared_from_this();
    uint64_t gen = generation;
    auto buf = std::make_shared<std::vector<uint8_t>>(4096);
    sock.async_read_some(asio::buffer(*buf), [self, gen, buf](const asio::error_code& ec, size_t n) {
      if (gen != self->generation) return;
      if (ec) {
        self->end(fromAsio(ec));
        return;
      }
      self->inbuf.insert(self->inbuf.end(), buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
      ReadOp& op = self->reads.front();
      auto it = std::search(self->inbuf.begin(), self->inbuf.end(), op.delimiter.begin(), op.delimiter.end());
      if (it == self->inbuf.end()) {
        self->readMoreForDelimiter();
        return;
      }
      self->readInFlight = false;  // let pumpReads finish it from the buffer
      self->readTimer.cancel();
      ++self->readTimerSeq;
      self->pumpReads();
    });
  }

  // --- writes ---
  void pumpWrites() {
    if (!connected || writeInFlight) return;
    if (writes.empty()) {
      if (closeAfterWrites) end({});
      return;
    }
    if (!reassign()) return;
    writeInFlight = true;
    WriteOp& op = writes.front();
    uint64_t gen = generation;
    auto self = shared_from_this();
    writeTimer.cancel();
    uint64_t seq = ++writeTimerSeq;
    if (op.timeout > 0) {
      writeTimer.expires_after(toDuration(op.timeout));
      writeTimer.async_wait([self, gen, seq](const asio::error_code& ec) {
        if (ec || gen != self->generation || seq != self->writeTimerSeq) return;
        self->end({SocketError::kWriteTimeout, "Write operation timed out"});
      });
    }
    // asio sends with MSG_NOSIGNAL on Linux: a broken pipe comes back as an error code.
    asio::async_write(sock, asio::buffer(op.data), [self, gen](const asio::error_code& ec, size_t) {
      if (gen != self->generation) return;
      if (ec) {
        self->end(fromAsio(ec));
        return;
      }
      self->writeTimer.cancel();
      ++self->writeTimerSeq;
      long tag = self->writes.front().tag;
      self->writes.pop_front();
      self->writeSettled();
      self->writeInFlight = false;
      self->deliver([tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWriteData(s, tag); });
      self->pumpWrites();
    });
  }
};

std::shared_ptr<AsyncSocket> AsyncSocket::create(std::weak_ptr<AsyncSocketDelegate> delegate, SocketExecutor delegateQueue) {
  std::shared_ptr<AsyncSocket> s(new AsyncSocket());
  s->impl_ = std::make_shared<Impl>(t_laneScope ? &IoPool::takeLane() : nullptr);
  s->impl_->owner = s.get();
  s->impl_->ownerWeak = s;
  s->impl_->delegate = std::move(delegate);
  s->impl_->executor = std::move(delegateQueue);
  return s;
}

AsyncSocket::~AsyncSocket() {
  if (!impl_) return;
  auto impl = impl_;
  // The owner is gone: nothing is delivered any more; just close the connection.
  asio::post(impl->strand, [impl] {
    ++impl->generation;
    impl->ended = true;
    impl->connected = false;
    impl->connecting = false;
    impl->closeDirect();
    impl->closeConnection(false);
    impl->readTimer.cancel();
    impl->writeTimer.cancel();
    impl->connectTimer.cancel();
    impl->resolver.cancel();
  });
}

bool AsyncSocket::connectToHost(const std::string& host, uint16_t port, double timeoutSeconds) {
  if (impl_->connected || impl_->connecting) return false;
  impl_->connecting = true;
  auto impl = impl_;
  asio::post(impl->strand, [impl, host, port, timeoutSeconds] { impl->startConnect(host, port, timeoutSeconds); });
  return true;
}

void AsyncSocket::writeData(std::vector<uint8_t> data, double timeoutSeconds, long tag) {
  auto impl = impl_;
  {
    std::unique_lock<std::mutex> lk(impl->directMutex);
    if (impl->directOpen && impl->writesOutstanding == 0 && !data.empty()) {
      const ssize_t n = ::send(impl->descriptorLocked(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(data.size())) {
        lk.unlock();
        impl->deliver([tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWriteData(s, tag); });
        return;
      }
      if (n > 0) {
        data.erase(data.begin(), data.begin() + n);  // the rest goes the queued way
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        const int err = errno;
        lk.unlock();
        asio::post(impl->strand, [impl, err] {
          impl->end(Impl::fromAsio(asio::error_code(err, asio::system_category())));
        });
        return;
      }
    }
    ++impl->writesOutstanding;
  }
  asio::post(impl->strand, [impl, d = std::move(data), timeoutSeconds, tag]() mutable {
    if (impl->ended && !impl->connecting) {
      impl->writeSettled();
      return;
    }
    impl->writes.push_back({std::move(d), timeoutSeconds, tag});
    impl->pumpWrites();
  });
}

void AsyncSocket::readDataToLength(size_t length, double timeoutSeconds, long tag) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, length, timeoutSeconds, tag] {
    if (impl->ended && !impl->connecting) return;
    impl->reads.push_back({Impl::ReadKind::kToLength, length, {}, timeoutSeconds, tag});
    impl->pumpReads();
  });
}

void AsyncSocket::readData(double timeoutSeconds, long tag, size_t maxLength) {
  auto impl = impl_;
  auto queue = [impl, timeoutSeconds, tag, maxLength] {
    if (impl->ended && !impl->connecting) return;
    impl->reads.push_back({Impl::ReadKind::kAvailable, maxLength, {}, timeoutSeconds, tag});
    impl->pumpReads();
  };
  // Asked from one of this socket's own callbacks on the I/O thread (the next read after one
  // came in): queued at once, without a round through the I/O context that would wake the
  // other I/O thread. Only while nothing is buffered, so the read cannot complete (and call
  // back into a caller that may hold its own lock) before this returns.
  if (!impl->executor && impl->strand.running_in_this_thread() && impl->inbuf.empty()) {
    queue();
    return;
  }
  asio::post(impl->strand, std::move(queue));
}

void AsyncSocket::recycleBuffer(std::vector<uint8_t> buffer) {
  // Its bytes are kept (not cleared): the next read overwrites them, and keeping the size
  // spares zero-filling the room again.
  std::lock_guard<std::mutex> lk(impl_->spareMutex);
  if (buffer.capacity() > impl_->spare.capacity()) impl_->spare.swap(buffer);
}

int AsyncSocket::duplicateDescriptor() {
  std::lock_guard<std::mutex> lk(impl_->directMutex);
  if (!impl_->directOpen) return -1;
  return ::fcntl(impl_->descriptorLocked(), F_DUPFD_CLOEXEC, 0);
}

bool AsyncSocket::releaseDescriptor() {
  auto impl = impl_;
  if (impl->strand.running_in_this_thread()) return impl->release();
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> released;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::post(impl->strand, [outcome, impl] {
    const bool ok = impl->release();
    std::lock_guard<std::mutex> lk(outcome->mutex);
    outcome->released = ok;
    outcome->cv.notify_one();
  });
  // The I/O threads answer at once unless they are stopping (the process exits): then the
  // connection simply stays under watch.
  std::unique_lock<std::mutex> lk(outcome->mutex);
  outcome->cv.wait_for(lk, std::chrono::seconds(5), [&] { return outcome->released.has_value(); });
  if (outcome->released.has_value()) return *outcome->released;
  return false;
}

void AsyncSocket::reassignDescriptor() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    if (impl->ended) return;
    if (impl->reassign()) {
      impl->pumpReads();
      impl->pumpWrites();
    }
  });
}

void AsyncSocket::readDataToData(std::vector<uint8_t> delimiter, double timeoutSeconds, long tag) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, d = std::move(delimiter), timeoutSeconds, tag]() mutable {
    if (impl->ended && !impl->connecting) return;
    impl->reads.push_back({Impl::ReadKind::kToData, 0, std::move(d), timeoutSeconds, tag});
    impl->pumpReads();
  });
}

void AsyncSocket::disconnect() {
  auto impl = impl_;
  impl->connected = false;
  asio::post(impl->strand, [impl] { impl->end({}); });
}

void AsyncSocket::disconnectAfterWriting() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    impl->closeAfterWrites = true;
    if (!impl->writeInFlight && impl->writes.empty()) impl->end({});
  });
}

bool AsyncSocket::isConnected() const { return impl_->connected; }
bool AsyncSocket::isDisconnected() const { return !impl_->connected && !impl_->connecting; }

std::string AsyncSocket::connectedHost() const {
  std::lock_guard<std::mutex> lk(impl_->infoMutex);
  return impl_->host;
}
uint16_t AsyncSocket::connectedPort() const {
  std::lock_guard<std::mutex> lk(impl_->infoMutex);
  return impl_->port;
}
uint16_t AsyncSocket::localPort() const {
  std::lock_guard<std::mutex> lk(impl_->infoMutex);
  return impl_->local;
}

IoLaneScope::IoLaneScope() : was_(t_laneScope) { t_laneScope = true; }
IoLaneScope::~IoLaneScope() { t_laneScope = was_; }

}  // namespace platform
