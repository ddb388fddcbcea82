#include "protocol/stream/StreamManager.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "platform/dispatch.h"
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

// Deciphers and writes the pulled file off the socket's thread. The reader hands over batches
// of whole 64 KiB blocks (the last one may be shorter); a serial queue writes them in order,
// and the blocks of a batch are deciphered in parallel, since each block starts again from
// the request's IV. At most kMaxInFlight batches are held, so memory stays bounded whatever
// the file's size; their buffers are reused.
class PullSink {
 public:
  static constexpr size_t kBatch = 16 * StreamManager::kBlockSize;  // 1 MiB
  static constexpr int kMaxInFlight = 4;

  PullSink(int fd, const uint8_t* key, const uint8_t iv[16]) : m_fd(fd), m_key(key) {
    std::memcpy(m_iv, iv, 16);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    m_parallel = std::clamp(cores / 2, 1u, 4u);
  }
  ~PullSink() { drain(); }

  std::vector<uint8_t> buffer() {
    std::vector<uint8_t> b;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_spare.empty()) {
        b = std::move(m_spare.back());
        m_spare.pop_back();
      }
    }
    b.clear();
    b.reserve(kBatch);
    return b;
  }

  // Queues a batch; waits while kMaxInFlight batches are still being handled.
  void submit(std::vector<uint8_t> batch) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [&] { return m_inFlight < kMaxInFlight; });
      ++m_inFlight;
    }
    m_writer->async([this, b = std::move(batch)]() mutable {
      if (!m_failed) {
        if (m_key) decipher(b);
        if (!writeAll(b)) m_failed = true;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_inFlight;
      m_spare.push_back(std::move(b));
      m_cv.notify_all();
    });
  }

  // Waits until every queued batch is written; true when all were.
  bool drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_inFlight == 0; });
    return !m_failed;
  }

 private:
  void decipherBlocks(uint8_t* p, size_t n) const {
    for (size_t off = 0; off < n; off += StreamManager::kBlockSize) {
      const int len = static_cast<int>(std::min(StreamManager::kBlockSize, n - off));
      uint8_t iv[16];
      std::memcpy(iv, m_iv, 16);
      int outLen = 0;
      if (secprim::aes_cfb128(p + off, len, p + off, &outLen, m_key, iv, 32, false) != 0) m_failed = true;
    }
  }

  void decipher(std::vector<uint8_t>& b) {
    const size_t blocks = (b.size() + StreamManager::kBlockSize - 1) / StreamManager::kBlockSize;
    const unsigned parts = std::min<unsigned>(m_parallel, static_cast<unsigned>(blocks));
    if (parts <= 1) {
      decipherBlocks(b.data(), b.size());
      return;
    }
    const size_t perPart = (blocks + parts - 1) / parts * StreamManager::kBlockSize;
    platform::DispatchGroup group;
    for (size_t from = perPart; from < b.size(); from += perPart) {
      uint8_t* p = b.data() + from;
      const size_t n = std::min(perPart, b.size() - from);
      group.async(platform::globalQueue(platform::kQueuePriorityHigh), [this, p, n] { decipherBlocks(p, n); });
    }
    decipherBlocks(b.data(), std::min(perPart, b.size()));
    group.wait();
  }

  bool writeAll(const std::vector<uint8_t>& b) const {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::write(m_fd, b.data() + off, b.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  int m_fd;
  const uint8_t* m_key;  // none: the data is plain
  uint8_t m_iv[16];
  unsigned m_parallel = 1;
  mutable std::atomic<bool> m_failed{false};
  platform::DispatchQueuePtr m_writer = platform::createSerialQueue("com.tavikco.Corvane.streamWrite");
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_inFlight = 0;
  std::vector<std::vector<uint8_t>> m_spare;
};

int64_t newTaskNumber() {
  uint8_t raw[4] = {};
  RAND_bytes(raw, 4);
  return StreamManager::makeTaskNumber(secprim::toUpperHex(raw, 4));
}
}  // namespace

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
  if (device->vdbOn()) {
    const int rc = servicesocket::vdbHandshake(
        *socket, [device](const std::string& c) { return device->vdbCommandKey(c); }, 5.0, 5.0, 5.0);
    if (rc != 0) {
      VLLOG_ERROR(VLLogConnect, "stremaSocket vdb 认证失败2");
      return false;
    }
  }
  if (!servicesocket::markSocket(*socket, servicesocket::kMarkStream, 5.0)) {
    VLLOG_INFO(VLLogCommon, "streamSock:%p mark state :%lu", static_cast<void*>(socket.get()), 2ul);
    return false;
  }
  return true;
}

bool StreamManager::sendRequest(const std::string& payload) {
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  if (!ctx) return false;
  ProBufMsg msg = frame::makeComputerMessage(17, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  if (SecAuth::sharedInstance().getCheckKey(ctx.get(), msg) != 0) return false;
  m_socket->write(frame::encodeComputerFrame(msg), 1000.0);
  return true;
}

bool StreamManager::readResponse(std::string& payload, std::vector<uint8_t>& rest) {
  frame::FrameSplitter split(frame::Direction::PhoneToComputer, frame::kMaxStreamResponsePayload);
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
    split.append(chunk->data(), chunk->size());
    std::vector<uint8_t> one;
    for (;;) {
      const auto st = split.next(one);
      if (st == frame::SplitStatus::Bad) return false;
      if (st == frame::SplitStatus::NeedMore) break;
      ProBufMsg msg;
      if (!frame::decodePhoneFrame(one.data(), one.size(), msg)) return false;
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
      rest = split.takeRest();
      return true;
    }
  }
}

int32_t StreamManager::pullFileUseStreamFrom(const std::string& phonePath, const std::string& computerPath,
                                             std::shared_ptr<StreamManagerDelegate> delegate) {
  m_delegate = std::move(delegate);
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
  message::StreamResponse resp;
  if (!resp.ParseFromString(payload)) {
    VLLOG_ERROR(VLLogProtocol, "error:%s", "StreamResponse does not parse");
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", 0);
    return kFailure;
  }
  const int state = resp.has_state() ? resp.state() : 1;
  if (resp.type() == 2 || state != 1) {
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", state);
    return kFailure;
  }
  if (resp.src() != phonePath || resp.dst() != computerPath || resp.length() < 0) {
    VLLOG_ERROR(VLLogProtocol, "stream answer names other paths than the request; refused");
    return kFailure;
  }
  VLLOG_INFO(VLLogProtocol, "收到流请求响应，文件:%s", computerPath.c_str());
  const uint64_t total = static_cast<uint64_t>(resp.length());
  const bool encrypted = resp.is_encrypt();
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  if (encrypted && !ctx) return kFailure;

  std::error_code ec;
  const fs::path target(computerPath);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const fs::path temp = target.string() + ".tavikpart";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    VLLOG_ERROR(VLLogProtocol, "cannot write %s", temp.string().c_str());
    return kFailure;
  }
  bool closed = false;
  auto closeFile = [&]() -> bool {
    if (closed) return true;
    closed = true;
    return ::close(fd) == 0;
  };
  // Declared after the file, so that it finishes its writes before the file closes.
  auto sink = std::make_unique<PullSink>(fd, encrypted ? ctx->m_aes_key : nullptr, iv);
  auto fail = [&] {
    sink.reset();
    closeFile();
    fs::remove(temp, ec);
    return kFailure;
  };
  std::vector<uint8_t> batch = sink->buffer();
  uint64_t handled = 0;
  auto consume = [&](const uint8_t* p, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, total - handled));  // bytes beyond the file are not the file
    handled += n;
    report(handled, total, n);
    while (n > 0) {
      const size_t take = std::min(n, PullSink::kBatch - batch.size());
      batch.insert(batch.end(), p, p + take);
      p += take;
      n -= take;
      if (batch.size() == PullSink::kBatch) {
        sink->submit(std::move(batch));
        batch = sink->buffer();
      }
    }
  };
  if (!data.empty()) consume(data.data(), data.size());
  while (handled < total) {
    if (m_cancelled) return fail();
    auto chunk = m_socket->readChunk(m_dataTimeout, kReadSize, true);
    if (!chunk) {
      auto err = m_socket->disconnectError();
      VLLOG_ERROR(VLLogCommon, "socket 断开连接, error:%s", err.description.c_str());
      VLLOG_ERROR(VLLogCommon, "socket 断开连接,文件传输失败，error:%s", err.description.c_str());
      return fail();
    }
    consume(chunk->data(), chunk->size());
    m_socket->recycle(std::move(*chunk));
  }
  if (!batch.empty()) sink->submit(std::move(batch));
  const bool written = sink->drain();
  sink.reset();
  if (!closeFile() || !written || m_cancelled) return fail();
  fs::rename(temp, target, ec);
  if (ec) {
    VLLOG_ERROR(VLLogProtocol, "cannot rename %s: %s", temp.string().c_str(), ec.message().c_str());
    fs::remove(temp, ec);
    return kFailure;
  }
  VLLOG_INFO(VLLogProtocol, "流请求文件数据完成，文件:%s", computerPath.c_str());
  m_socket->close();
  return kSuccess;
}

int32_t StreamManager::pushFileUseStreamFrom(const std::string& computerPath, const std::string& phonePath,
                                             std::shared_ptr<StreamManagerDelegate> delegate) {
  m_delegate = std::move(delegate);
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
  message::StreamResponse resp;
  if (!resp.ParseFromString(payload) || resp.type() != 2) {
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", resp.has_state() ? resp.state() : 0);
    return kFailure;
  }
  VLLOG_INFO(VLLogProtocol, "收到流请求响应，文件:%s", resp.dst().c_str());
  if (resp.has_state() && resp.state() != message::SUCCESS) {
    VLLOG_INFO(VLLogProtocol, "流状态异常，无法拉取文件，状态码：%d", resp.state());
    return kFailure;
  }
  if (resp.src() != computerPath || resp.dst() != phonePath) {
    VLLOG_ERROR(VLLogProtocol, "stream answer names other paths than the request; refused");
    return kFailure;
  }
  if (resp.is_encrypt()) {
    VLLOG_ERROR(VLLogProtocol, "the phone asked for an enciphered push without an IV; refused");
    return kFailure;
  }
  std::ifstream in(computerPath, std::ios::binary);
  if (!in) return kFailure;
  std::vector<char> buf(kBlockSize);
  uint64_t handled = 0;
  while (handled < size) {
    if (m_cancelled) return kFailure;
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(kBlockSize, size - handled)));
    const auto n = static_cast<size_t>(in.gcount());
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
