#include "protocol/stream/StreamManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "devicelink/VLADBCmd.h"
#include "platform/bulk_memory.h"
#include "protocol/DeviceAuth.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/SecPrimitives.h"

namespace fs = std::filesystem;

std::shared_ptr<StreamManager> StreamManager::create() { return std::shared_ptr<StreamManager>(new StreamManager()); }

StreamManager::~StreamManager() {
  if (m_socket) m_socket->close();
}

void StreamManager::setTimeouts(double responseSeconds, double dataSeconds) {
  m_responseTimeout = responseSeconds;
  m_dataTimeout = dataSeconds;
}

int64_t StreamManager::makeTaskNumber(const std::string& firstGroup) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < firstGroup.size() && i < 8 && firstGroup[i] >= '0' && firstGroup[i] <= '9'; ++i)
    n = n * 10 + (firstGroup[i] - '0');
  return n;
}

namespace {

// Deciphers AES-256-CFB128 in place, one stream block at a time. In CFB the plain text is the
// cipher text XOR a key stream, and every 16-byte piece of the key stream is the encryption of
// the cipher-text piece before it (of the IV for the first). Deciphering therefore never waits
// on its own output: the whole key stream of a block comes from one ECB pass over the IV and
// the block's cipher text moved up by 16 bytes, which the library runs on many pieces at once
// rather than one piece after the other.
class CfbDecipher {
 public:
  explicit CfbDecipher(const uint8_t* key) : m_ctx(EVP_CIPHER_CTX_new()) {
    m_ok = m_ctx && EVP_EncryptInit_ex(m_ctx, EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1;
  }
  ~CfbDecipher() { EVP_CIPHER_CTX_free(m_ctx); }
  CfbDecipher(const CfbDecipher&) = delete;
  CfbDecipher& operator=(const CfbDecipher&) = delete;

  // The n bytes at p, enciphered from iv as one CFB stream.
  bool run(uint8_t* p, size_t n, const uint8_t iv[16]) {
    if (!m_ok) return false;
    if (n == 0) return true;
    const size_t whole = (n + 15) / 16 * 16;
    if (m_stream.size() < whole) m_stream.resize(whole);
    uint8_t* ks = m_stream.data();
    std::memcpy(ks, iv, 16);
    std::memcpy(ks + 16, p, whole - 16);
    int out = 0;
    if (EVP_EncryptUpdate(m_ctx, ks, &out, ks, static_cast<int>(whole)) != 1 || static_cast<size_t>(out) != whole) {
      return false;
    }
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, ks + i, 8);
      a ^= b;
      std::memcpy(p + i, &a, 8);
    }
    for (; i < n; ++i) p[i] ^= ks[i];
    return true;
  }

 private:
  EVP_CIPHER_CTX* m_ctx;
  bool m_ok = false;
  std::vector<uint8_t> m_stream;  // the key stream of one block
};

// Deciphers and writes the pulled file off the socket's thread. The reader fills batches of
// whole 64 KiB blocks (the last one may be shorter). Since every block starts again from the
// request's IV, the batches are deciphered in parallel on worker threads of their own, and a
// writer thread appends them to the file in arrival order while the next ones are read and
// deciphered. The batches live in a fixed set of slots (kSlots MiB at most, fewer for a small
// file) in one piece of bulk memory, so memory stays bounded whatever the file's size.
class PullSink {
 public:
  static constexpr size_t kBatch = 16 * StreamManager::kBlockSize;  // 1 MiB
  static constexpr size_t kSlots = 8;

  PullSink(VLPullFile& file, const uint8_t* key, const uint8_t iv[16], uint64_t total)
      : m_file(file), m_key(key) {
    // A file of one batch takes ordinary memory; more take bulk memory.
    if (slotsFor(total) == 1) {
      m_small = std::make_unique_for_overwrite<uint8_t[]>(kBatch);
      m_base = m_small.get();
    } else {
      m_memory = std::make_unique<platform::BulkMemory>(slotsFor(total) * kBatch);
      m_base = m_memory->data();
    }
    std::memcpy(m_iv, iv, 16);
    for (size_t i = slotsFor(total); i > 0; --i) m_free.push_back(i - 1);
    // One worker deciphers several GB/s, so two keep ahead of any socket.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    m_workers = m_key ? std::clamp(cores / 4, 1u, 2u) : 0;
  }
  // A pull that ends without drain() (failed, cancelled) writes nothing more.
  ~PullSink() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_failed = true;
      m_stop = true;
    }
    m_cv.notify_all();
    for (auto& t : m_threads) t.join();
  }
  PullSink(const PullSink&) = delete;
  PullSink& operator=(const PullSink&) = delete;

  bool ok() const { return m_base != nullptr; }

  // A free batch of kBatch bytes of room; waits while every slot is in use. Null once a
  // write failed.
  uint8_t* buffer() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_failed || !m_free.empty(); });
    if (m_failed) return nullptr;
    const size_t slot = m_free.back();
    m_free.pop_back();
    return m_base + slot * kBatch;
  }

  // Queues the first n bytes of a batch from buffer(). The threads start with the first batch.
  void submit(uint8_t* batch, size_t n) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_jobs.push_back(Job{batch, n, m_key == nullptr, false});
    }
    if (m_threads.empty()) {
      m_threads.emplace_back([this] { writeLoop(); });
      for (unsigned i = 0; i < m_workers; ++i) m_threads.emplace_back([this] { decipherLoop(); });
    }
    m_cv.notify_all();
  }

  // Waits until every queued batch is written; true when all were.
  bool drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_jobs.empty(); });
    return !m_failed;
  }

 private:
  struct Job {
    uint8_t* data;
    size_t size;
    bool deciphered;
    bool taken;  // a worker deciphers it
  };

  static size_t slotsFor(uint64_t total) {
    return static_cast<size_t>(std::clamp<uint64_t>((total + kBatch - 1) / kBatch, 1, kSlots));
  }

  void decipherLoop() {
    CfbDecipher cipher(m_key);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      Job* job = nullptr;
      m_cv.wait(lock, [&] {
        if (m_stop) return true;
        for (auto& j : m_jobs) {
          if (!j.taken) {
            job = &j;
            return true;
          }
        }
        return false;
      });
      if (!job) return;
      job->taken = true;
      // The job stays in place (a deque keeps its elements where they are while others are
      // added at the back) until the writer, which waits for it, takes it.
      lock.unlock();
      const bool ok = decipherBlocks(cipher, job->data, job->size);
      lock.lock();
      if (!ok) m_failed = true;
      job->deciphered = true;
      m_cv.notify_all();
    }
  }

  void writeLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [&] { return m_stop || (!m_jobs.empty() && m_jobs.front().deciphered); });
      if (m_jobs.empty() || !m_jobs.front().deciphered) return;
      const Job job = m_jobs.front();
      const bool skip = m_failed;
      lock.unlock();
      // Appended as every pulled file's bytes are: a record's file gets its digest too.
      const bool ok = skip || m_file.append(job.data, job.size);
      lock.lock();
      if (!ok) m_failed = true;
      m_jobs.pop_front();
      m_free.push_back(static_cast<size_t>(job.data - m_base) / kBatch);
      m_cv.notify_all();
    }
  }

  // Each 64 KiB block of the batch starts again from the request's IV.
  bool decipherBlocks(CfbDecipher& cipher, uint8_t* p, size_t n) const {
    for (size_t off = 0; off < n; off += StreamManager::kBlockSize) {
      if (!cipher.run(p + off, std::min(StreamManager::kBlockSize, n - off), m_iv)) return false;
    }
    return true;
  }

  VLPullFile& m_file;  // written by the writing thread alone until drained
  const uint8_t* m_key;  // none: the data is plain
  uint8_t m_iv[16];
  std::unique_ptr<uint8_t[]> m_small;
  std::unique_ptr<platform::BulkMemory> m_memory;
  uint8_t* m_base = nullptr;  // the slots, one after the other
  unsigned m_workers = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<size_t> m_free;  // slots not holding a batch
  std::deque<Job> m_jobs;      // in file order; the writer takes the front once deciphered
  bool m_failed = false;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

// Reads up to n bytes of pulled data from fd into dst on this thread: what is there, or, when
// nothing is, what arrives within the time-out. 0 when the connection closed or nothing came
// in time; -1 on an error.
ssize_t readSome(int fd, uint8_t* dst, size_t n, double timeoutSeconds) {
  for (;;) {
    const ssize_t r = ::recv(fd, dst, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ms = static_cast<int>(std::clamp(timeoutSeconds * 1000.0, 1.0, 3600000.0));
    const int rc = ::poll(&p, 1, ms);
    if (rc == 0) return 0;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

int64_t newTaskNumber() {
  uint8_t raw[4] = {};
  RAND_bytes(raw, 4);
  return StreamManager::makeTaskNumber(secprim::toUpperHex(raw, 4));
}
}  // namespace

bool StreamManager::sessionReady(const char* what, const std::string& path) {
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  if (ctx && ctx->keyed()) return true;
  // The request frame needs the session's keys: before the session handshake there are none,
  // and nothing is sent.
  VLLOG_ERROR(VLLogProtocol, "stream %s of %s refused: no phone session yet", what, path.c_str());
  return false;
}

void StreamManager::closeStreamSocket() {
  m_cancelled = true;
  std::shared_ptr<ServiceSocket> s;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    s = m_socket;
  }
  if (s) s->close();
}

void StreamManager::report(uint64_t handled, uint64_t total, uint64_t chunk) {
  if (m_delegate) m_delegate->streamManager(*this, handled, total, chunk);
}

bool StreamManager::makeSocketAvailable() {
  auto device = DeviceAuth::sharedInstance().device();
  auto socket = ServiceSocket::create();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_socket = socket;
  }
  if (m_cancelled) return false;
  const int32_t port = device ? device->forwardPort() : 0;
  if (!device || port <= 0 || port > 65535 || !socket->connect("127.0.0.1", static_cast<uint16_t>(port), 10.0)) {
    VLLOG_ERROR(VLLogCommon, "stremaSocket 连接失败:%s", "connect refused");
    return false;
  }
  VLLOG_INFO(VLLogCommon, "流socket已经连接成功");
  if (device->vdbOn()) {
    const int rc = servicesocket::vdbHandshake(
        *socket, [device](const std::string& c) { return device->vdbCommandKey(c); }, 5.0, 5.0, 5.0);
    if (rc != 0) {
      VLLOG_ERROR(VLLogConnect, "stremaSocket vdb 认证失败2");
      return false;
    }
  }
  std::optional<std::vector<uint8_t>> answer;
  const bool marked = servicesocket::markSocket(*socket, servicesocket::kMarkStream, 5.0, &answer);
  if (answer) {
    // Too short an answer is refused without a word; a whole one is written down either way.
    const std::string text(answer->begin(), answer->end());
    if (marked) {
      VLLOG_INFO(VLLogCommon, "streamSock:%p  标记成功：%s", static_cast<void*>(socket.get()), text.c_str());
    } else if (text.size() >= std::strlen(servicesocket::kMarkOk)) {
      VLLOG_ERROR(VLLogCommon, "streamSock:%p  标记失败：%s", static_cast<void*>(socket.get()), text.c_str());
    }
  }
  if (!marked) {
    VLLOG_INFO(VLLogCommon, "streamSock:%p mark state :%lu", static_cast<void*>(socket.get()),
               servicesocket::markState(marked, answer.has_value()));
    return false;
  }
  return true;
}

bool StreamManager::sendRequest(const std::string& payload) {
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  if (!ctx || !ctx->keyed()) return false;
  ProBufMsg msg = frame::makeComputerMessage(17, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  if (SecAuth::sharedInstance().getCheckKey(ctx.get(), msg) != 0) return false;
  m_socket->write(frame::encodeComputerFrame(msg), 1000.0);
  return true;
}

StreamManager::ResponseReader::Step StreamManager::ResponseReader::feed(const uint8_t* data, size_t length,
                                                                        std::string& payload,
                                                                        std::vector<uint8_t>& rest) {
  m_split.append(data, length);
  std::vector<uint8_t> one;
  for (;;) {
    const auto st = m_split.next(one);
    if (st == frame::SplitStatus::Bad) return Step::Bad;
    if (st == frame::SplitStatus::NeedMore) return Step::NeedMore;
    ProBufMsg msg;
    if (!frame::decodePhoneFrame(one.data(), one.size(), msg)) return Step::Bad;
    if (msg.msgID != 203) VLLOG_INFO(VLLogProtocol, "reciveMsgID:%d", msg.msgID);
    if (msg.msgID != 18) {
      VLLOG_INFO(VLLogCommon, "收到了其他消息：%d", msg.msgID);
      continue;
    }
    if (msg.encrypted()) {
      auto ctx = DeviceAuth::sharedInstance().protoAuth();
      if (!ctx || SecAuth::sharedInstance().decryptProtobufData(ctx.get(), msg) != 0) msg.pdata.assign(1, 0xFF);
    }
    payload.assign(msg.pdata.begin(), msg.pdata.end());
    rest = m_split.takeRest();
    return Step::Answer;
  }
}

bool StreamManager::readResponse(std::string& payload, std::vector<uint8_t>& rest) {
  ResponseReader reader;
  double timeout = m_responseTimeout;
  for (;;) {
    auto chunk = m_socket->readChunk(timeout);
    if (!chunk) {
      auto err = m_socket->disconnectError();
      VLLOG_ERROR(VLLogCommon, "socket 断开连接, error:%s", err.description.c_str());
      VLLOG_ERROR(VLLogCommon, "socket 断开连接,文件传输失败，error:%s", err.description.c_str());
      return false;
    }
    timeout = m_dataTimeout;
    switch (reader.feed(chunk->data(), chunk->size(), payload, rest)) {
      case ResponseReader::Step::Answer: return true;
      case ResponseReader::Step::Bad: return false;
      case ResponseReader::Step::NeedMore: break;
    }
  }
}

bool StreamManager::acceptPullAnswer(const std::string& payload, const std::string& phonePath,
                                     const std::string& computerPath, uint64_t& total, bool& encrypted) {
  message::StreamResponse resp;
  if (!resp.ParseFromString(payload)) {
    VLLOG_ERROR(VLLogProtocol, "error:%s", "StreamResponse does not parse");
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", 0);
    return false;
  }
  const int state = resp.has_state() ? resp.state() : 1;
  if (resp.type() == 2 || state != 1) {
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", state);
    return false;
  }
  if (resp.src() != phonePath || resp.dst() != computerPath || resp.length() < 0) {
    VLLOG_ERROR(VLLogProtocol, "stream answer names other paths than the request; refused");
    return false;
  }
  total = static_cast<uint64_t>(resp.length());
  encrypted = resp.is_encrypt();
  return true;
}

bool StreamManager::acceptPushAnswer(const std::string& payload, const std::string& computerPath,
                                     const std::string& phonePath) {
  message::StreamResponse resp;
  if (!resp.ParseFromString(payload) || resp.type() != 2) {
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", resp.has_state() ? resp.state() : 0);
    return false;
  }
  VLLOG_INFO(VLLogProtocol, "收到流请求响应，文件:%s", resp.dst().c_str());
  // A push the phone refused takes no byte there: sending it anyway would end in a success
  // for a file the phone never stored.
  if (resp.has_state() && resp.state() != message::SUCCESS) {
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", resp.state());
    return false;
  }
  if (resp.src() != computerPath || resp.dst() != phonePath) {
    VLLOG_ERROR(VLLogProtocol, "stream answer names other paths than the request; refused");
    return false;
  }
  if (resp.is_encrypt()) {
    VLLOG_ERROR(VLLogProtocol, "the phone asked for an enciphered push without an IV; refused");
    return false;
  }
  return true;
}

int32_t StreamManager::pullFileUseStreamFrom(const std::string& phonePath, const std::string& computerPath,
                                             std::shared_ptr<StreamManagerDelegate> delegate) {
  m_delegate = std::move(delegate);
  if (!sessionReady("pull", phonePath)) return kFailure;
  if (!makeSocketAvailable()) {
    VLLOG_ERROR(VLLogCommon, "文件拉取失败:%s，失败原因：socket不可用", phonePath.c_str());
    return kFailure;
  }
  uint8_t iv[16];
  if (!secprim::rand_bytes(iv, 16)) {
    VLLOG_ERROR(VLLogProtocol, "获取随机值失败");
    return kNoRandom;
  }
  message::StreamRequest req;
  req.set_type(1);
  req.set_src(phonePath);
  req.set_dst(computerPath);
  req.set_taskid(newTaskNumber());
  req.set_is_encrypt(true);
  req.set_iv(std::string(reinterpret_cast<char*>(iv), 16));
  req.set_encrypt_block_size(static_cast<int32_t>(kBlockSize));
  if (!sendRequest(req.SerializeAsString())) return kFailure;
  VLLOG_INFO(VLLogProtocol, "流请求发送成功，等待回应,请求文件:%s", phonePath.c_str());

  std::string payload;
  std::vector<uint8_t> data;
  if (!readResponse(payload, data)) return kFailure;
  uint64_t total = 0;
  bool encrypted = false;
  if (!acceptPullAnswer(payload, phonePath, computerPath, total, encrypted)) return kFailure;
  VLLOG_INFO(VLLogProtocol, "收到流请求响应，文件:%s", computerPath.c_str());
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  if (encrypted && !ctx) return kFailure;

  // Written as every pulled file is: under a temporary name beside the target, renamed into
  // place once whole.
  VLPullFile file(computerPath);
  if (!file.create()) {
    VLLOG_ERROR(VLLogProtocol, "cannot write beside %s", computerPath.c_str());
    return kFailure;
  }
  // Declared after the file, so that it finishes its writes before the file closes.
  auto sink = std::make_unique<PullSink>(file, encrypted ? ctx->m_aes_key : nullptr, iv, total);
  auto fail = [&] {
    sink.reset();
    file.discard();
    return kFailure;
  };
  auto disconnected = [&](const char* why) {
    VLLOG_ERROR(VLLogCommon, "socket 断开连接, error:%s", why);
    VLLOG_ERROR(VLLogCommon, "socket 断开连接,文件传输失败，error:%s", why);
    return fail();
  };
  if (!sink->ok()) return fail();
  // The file's bytes are read on this thread straight into the batches, in reads of up to
  // kReadSize (no hop through the socket's I/O thread, no copy).
  const bool moreToRead = data.size() < total;
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } conn{moreToRead ? m_socket->duplicateDescriptor() : -1};
  if (moreToRead && conn.fd < 0) return disconnected("not connected");
  // Only this thread reads the connection until the file is whole: out of the I/O threads'
  // watch, an arrival wakes this thread alone. Refused, the reads below work the same.
  if (moreToRead) m_socket->releaseDescriptor();
  uint8_t* batch = nullptr;
  size_t used = 0;
  uint64_t handled = 0;
  // Bytes of the file arrived in batch: progress, and the batch goes on once full or last.
  auto arrived = [&](size_t n) {
    used += n;
    handled += n;
    report(handled, total, n);
    if (used == PullSink::kBatch || handled == total) {
      sink->submit(batch, used);
      batch = nullptr;
      used = 0;
    }
  };
  auto room = [&]() -> size_t {
    if (!batch) batch = sink->buffer();
    if (!batch) return 0;
    return static_cast<size_t>(std::min<uint64_t>(PullSink::kBatch - used, total - handled));
  };
  // The bytes that came with the response; bytes beyond the file are not the file.
  for (size_t off = 0; off < data.size() && handled < total;) {
    const size_t n = std::min(room(), data.size() - off);
    if (n == 0) return fail();
    std::memcpy(batch + used, data.data() + off, n);
    off += n;
    arrived(n);
  }
  while (handled < total) {
    if (m_cancelled) return fail();
    const size_t want = std::min(room(), kReadSize);
    if (want == 0) return fail();  // a write failed
    const ssize_t n = readSome(conn.fd, batch + used, want, m_dataTimeout);
    if (n <= 0) return disconnected(n == 0 ? "closed or timed out" : std::strerror(errno));
    arrived(static_cast<size_t>(n));
  }
  const bool written = sink->drain();
  sink.reset();
  if (!written || m_cancelled) return fail();
  if (!file.commit()) {
    VLLOG_ERROR(VLLogProtocol, "cannot put %s in place", computerPath.c_str());
    return kFailure;
  }
  VLLOG_INFO(VLLogProtocol, "流请求文件数据完成，文件:%s", computerPath.c_str());
  m_socket->close();
  return kSuccess;
}

int32_t StreamManager::pushFileUseStreamFrom(const std::string& computerPath, const std::string& phonePath,
                                             std::shared_ptr<StreamManagerDelegate> delegate) {
  m_delegate = std::move(delegate);
  if (!sessionReady("push", computerPath)) return kFailure;
  if (!makeSocketAvailable()) {
    VLLOG_ERROR(VLLogCommon, "文件拉取失败:%s，失败原因：socket不可用", computerPath.c_str());
    return kFailure;
  }
  std::error_code ec;
  const auto size = fs::file_size(computerPath, ec);
  if (ec) return kFailure;
  message::StreamRequest req;
  req.set_type(2);
  req.set_src(computerPath);
  req.set_dst(phonePath);
  req.set_taskid(newTaskNumber());
  req.set_is_encrypt(false);
  req.set_length(static_cast<int64_t>(size));
  if (!sendRequest(req.SerializeAsString())) return kFailure;

  std::string payload;
  std::vector<uint8_t> rest;
  if (!readResponse(payload, rest)) return kFailure;
  if (!acceptPushAnswer(payload, computerPath, phonePath)) return kFailure;
  // Open to this process alone: a program started meanwhile (a bridge server that may outlive
  // the run) never holds the file, which may be a decrypted copy of a record's file.
  struct Input {
    int fd;
    ~Input() {
      if (fd >= 0) ::close(fd);
    }
  } in{::open(computerPath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return kFailure;
  // Up to `want` bytes, fewer only at the end of the file; 0 at its end or on an error.
  auto readBlock = [&](char* dst, size_t want) {
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::read(in.fd, dst + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return size_t{0};
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
  std::vector<char> buf(kBlockSize);
  uint64_t handled = 0;
  while (handled < size) {
    if (m_cancelled) return kFailure;
    const size_t n = readBlock(buf.data(), static_cast<size_t>(std::min<uint64_t>(kBlockSize, size - handled)));
    if (n == 0) return kFailure;  // the file shrank
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!m_socket->writeAndWait(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                                m_dataTimeout))
      return kFailure;
    handled += n;
    report(handled, size, n);
  }
  // Every block has been written (each write completed) on a connected socket.
  if (!m_socket->isConnected() || m_cancelled) return kFailure;
  return kSuccess;
}
