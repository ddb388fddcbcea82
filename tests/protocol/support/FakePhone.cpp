/*
 * Listens on a loopback port with one accept thread and gives each connection its own thread. A
 * connection passes an optional challenge, then a mark that sets its kind, then a loop that
 * splits, deciphers and verifies frames before answering them; a stream request leaves that loop
 * for good. All connections share one session context, so keys agreed on one serve the others.
 * m_mutex guards that context, the descriptor list and the event channel, and is let go before
 * socket writes and handler calls. Pulled files go through a pool of workers that enciphers ahead
 * of the socket.
 */
#include "FakePhone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "platform/bulk_memory.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/SecPrimitives.h"
#include "protocol/security/VerifyCode.h"
#include "tests/common/wait.h"

namespace {
bool writeAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // closed into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
// Reads one chunk with a time-out into the caller's buffer (kept from read to read, as a
// phone's connection keeps its own); 0 on close or time-out.
size_t readInto(int fd, std::vector<uint8_t>& buf, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return 0;
  if (buf.size() < 65536) buf.resize(65536);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}
// Reads one chunk with a time-out; empty on close or time-out.
std::vector<uint8_t> readSome(int fd, int timeoutMs) {
  std::vector<uint8_t> buf;
  // readInto grows buf to 64 KiB first; the outer resize then cuts it to the bytes received, or to
  // nothing.
  buf.resize(readInto(fd, buf, timeoutMs));
  return buf;
}

// The file of a stream pull, read and enciphered ahead of the socket in 1 MiB batches of 64 KiB
// blocks on several cores, as a phone with several cores does (each block starts again from
// the request's IV, so blocks do not wait for each other). The first batch is the first block
// alone, so that the answer, which carries the file's first bytes, leaves at once. Batches come
// out in file order; at most kSlots of them are held.
class CipheredBatches {
 public:
  static constexpr size_t kBlock = 65536;
  static constexpr size_t kBatch = 16 * kBlock;
  static constexpr unsigned kWorkers = 4;
  static constexpr size_t kSlots = 2 * kWorkers;

  // key null: the bytes are sent plain.
  CipheredBatches(int fd, uint64_t size, const uint8_t* key, const uint8_t iv[16])
      : m_fd(fd), m_size(size), m_key(key),
        m_count(size == 0 ? 0 : 1 + (size - std::min<uint64_t>(size, kBlock) + kBatch - 1) / kBatch) {
    std::memcpy(m_iv, iv, 16);
    // The slots in one piece of bulk memory: faulted in page by page, they would cost more
    // than enciphering them.
    for (size_t i = 0; i < kSlots; ++i) m_slots[i].bytes = m_memory.data() ? m_memory.data() + i * kBatch : nullptr;
    // Started last, when the slots have their memory, because a worker uses them at once. Worker w
    // takes batches w, w + 4, w + 8 and so on, so no two workers share a batch.
    for (unsigned w = 0; w < kWorkers; ++w) m_workers.emplace_back([this, w] { work(w); });
  }
  // The sender may leave early with workers still waiting for a free slot. The stop flag wakes
  // them, and the joins keep the slots and the mutex alive until the last worker is out.
  ~CipheredBatches() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    for (auto& t : m_workers) t.join();
  }
  size_t count() const { return m_count; }
  // Batch i's bytes (empty when the file could not be read); valid until release(i).
  std::pair<const uint8_t*, size_t> get(size_t i) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot& s = m_slots[i % kSlots];
    // Slots are reused, so the number tells which batch is inside: slot 1 shows 2 for batch 1 and
    // later 10 for batch 9.
    m_cv.wait(lock, [&] { return s.ready == i + 1; });
    return {s.bytes, s.used};
  }
  void release(size_t i) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A single high-water mark, so batches must be released in ascending order; releasing i lets
      // batch i + kSlots overwrite the slot.
      m_released = i + 1;
    }
    m_cv.notify_all();
  }

 private:
  struct Slot {
    uint8_t* bytes = nullptr;
    size_t used = 0;
    size_t ready = 0;  // the batch it holds, plus one; 0 none
  };

  void work(unsigned w) {
    for (size_t i = w; i < m_count; i += kWorkers) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Batch i may fill its slot once batch i - 8 is released. Batch 8 shares slot 0 with batch
        // 0: it waits while m_released is 0 and goes on at 1, since 8 < 9.
        m_cv.wait(lock, [&] { return m_stop || i < m_released + kSlots; });
        if (m_stop) return;
      }
      // Filled without the lock: until ready is set below, the slot belongs to this worker alone.
      Slot& s = m_slots[i % kSlots];
      // Batch 0 is one block, so the later ones are shifted by it: batch 1 starts at 65536, batch
      // 2 at 65536 + 1048576 = 1114112.
      const uint64_t off = i == 0 ? 0 : kBlock + (i - 1) * kBatch;
      const size_t n = s.bytes ? static_cast<size_t>(std::min<uint64_t>(i == 0 ? kBlock : kBatch, m_size - off)) : 0;
      size_t got = 0;
      while (got < n) {
        // pread carries its own offset, so the workers can share one descriptor without moving
        // each other's file position.
        const ssize_t r = ::pread(m_fd, s.bytes + got, n - got, static_cast<off_t>(off + got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (m_key) {
        for (size_t b = 0; b < got; b += kBlock) {
          uint8_t iv[16];
          // A fresh copy for each block, so that every block starts from the request's IV whatever
          // the previous call left in the local one.
          std::memcpy(iv, m_iv, 16);
          int out = 0;
          secprim::aes_cfb128(s.bytes + b, static_cast<int>(std::min(kBlock, got - b)), s.bytes + b,
                              &out, m_key, iv, 32, true);
        }
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A short read makes the whole batch count as empty. It is still marked ready, as get
        // would otherwise wait for it forever.
        s.used = got == n && n > 0 ? n : 0;
        s.ready = i + 1;
      }
      // The sender and the workers wait on the same condition variable for different things, so
      // waking just one could wake the wrong one.
      m_cv.notify_all();
    }
  }

  int m_fd;
  uint64_t m_size;
  const uint8_t* m_key;
  uint8_t m_iv[16];
  // The first block plus the rest in batches, rounded up: 65536 bytes give 1, 65537 give 2, and
  // 3000000 give 1 + 3 = 4.
  size_t m_count;
  platform::BulkMemory m_memory{kSlots * kBatch};
  Slot m_slots[kSlots];
  std::mutex m_mutex;
  std::condition_variable m_cv;
  size_t m_released = 0;
  bool m_stop = false;
  std::vector<std::thread> m_workers;
};
}  // namespace

FakePhone::FakePhone(std::shared_ptr<HandshakeKeys> keys, std::string code)
    : m_keys(std::move(keys)), m_code(std::move(code)) {
  m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one, before the
  // accept thread starts.
  addr.sin_port = 0;
  ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(m_listenFd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_acceptThread = std::thread([this] { acceptLoop(); });
}

// The order matters. m_stop comes first so that the failing accept is taken as the end; the accept
// thread is joined before dropAll so that no connection can slip in after it. The connection
// threads are joined without the lock, because each takes it on its way out.
FakePhone::~FakePhone() {
  m_stop = true;
  ::shutdown(m_listenFd, SHUT_RDWR);
  ::close(m_listenFd);
  m_acceptThread.join();
  dropAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    threads.swap(m_threads);
  }
  for (auto& t : threads) t.join();
}

void FakePhone::setHandler(Handler h) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handler = std::move(h);
}

void FakePhone::setVdbChallenge(std::optional<std::string> challenge, std::string expectedKey, bool refuse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_challenge = std::move(challenge);
  m_expectedKey = std::move(expectedKey);
  m_refuseVdb = refuse;
}

void FakePhone::setStreamConfig(StreamConfig c) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stream = std::move(c);
}

std::vector<int32_t> FakePhone::requestsSeen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen;
}

std::string FakePhone::lastPcName() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pcName;
}

bool FakePhone::waitFor(const std::function<bool()>& cond) const { return testcommon::waitUntil(cond); }

void FakePhone::dropAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only shut down, not closed: the thread serving the connection wakes from its read and closes
  // the descriptor itself, so the number cannot be reused under it.
  for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
}

void FakePhone::acceptLoop() {
  while (!m_stop) {
    const int fd = ::accept(m_listenFd, nullptr, nullptr);
    if (fd < 0) {
      if (m_stop) return;
      continue;
    }
    m_connections++;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.push_back(fd);
    m_threads.emplace_back([this, fd] {
      serve(fd);
      {
        std::lock_guard<std::mutex> l(m_mutex);
        // Taken off the list before the close, so that dropAll can't shut down a new connection
        // that got the same number.
        m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
        if (m_eventFd == fd) m_eventFd = -1;
      }
      ::close(fd);
      m_ended++;
    });
  }
}

void FakePhone::serve(int fd) {
  std::optional<std::string> challenge;
  std::string expectedKey;
  bool refuse = false;
  std::string markReply;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    challenge = m_challenge;
    expectedKey = m_expectedKey;
    refuse = m_refuseVdb;
    markReply = m_markReply;
  }
  if (challenge) {
    writeAll(fd, challenge->data(), challenge->size());
    // With a challenge set the phone speaks first. For the challenge "abc" the computer must
    // answer "abcKEY(abc)"; anything else, or a refusal set by the test, gets the abort text and a
    // closed socket.
    auto answer = readSome(fd, 5000);
    const std::string a(answer.begin(), answer.end());
    const bool ok = !refuse && a == *challenge + "KEY(" + *challenge + ")";
    const std::string reply = ok ? "forword ok" : "VDB AUTHENTICEXABORT";
    writeAll(fd, reply.data(), reply.size());
    if (!ok) return;
  }
  auto mark = readSome(fd, 5000);
  const std::string m(mark.begin(), mark.end());
  // Kind 2 is the event channel, the one that answers heartbeats, and kind 3 may carry a stream
  // request. The whole chunk is compared, so the mark must arrive alone; an unknown one closes the
  // connection.
  int kind = 0;
  if (m == "AT^SETPROTO\r\n") kind = 1;
  else if (m == "AT^SETAPKPUSH\r\n") kind = 2;
  else if (m == "AT^SETSTREAM\r\n") kind = 3;
  else return;
  // An empty mark reply: the phone closes the socket without answering the mark.
  if (markReply.empty()) return;
  writeAll(fd, markReply.data(), markReply.size());
  serveFrames(fd, kind);
}

bool FakePhone::sendFrame(int fd, int32_t id, const std::string& payload, bool encrypt) {
  ProBufMsg msg;
  msg.msgID = id;
  msg.seqID = 1;
  msg.flag = 0;
  msg.pdata.assign(payload.begin(), payload.end());
  msg.msglength = static_cast<uint32_t>(payload.size());
  std::shared_ptr<ProtoAuth> ctx;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ctx = m_ctx;
    // A request to encrypt takes effect only once the handshake has produced keys; until then the
    // frame goes out plain. The local shared_ptr keeps the context alive if a new handshake
    // replaces m_ctx meanwhile.
    encrypt = encrypt && m_keyed;
  }
  if (encrypt && SecAuth::encryptPhonePayload(ctx.get(), msg) != 0) return false;
  const auto bytes = frame::encodePhoneFrame(msg);
  return writeAll(fd, bytes.data(), bytes.size());
}

bool FakePhone::eventChannelOpen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_eventFd >= 0;
}

bool FakePhone::pushReport(int32_t id, const std::string& payload, bool encrypt) {
  int fd = -1;
  // fd keeps what the last check of the condition saw, so it is still negative if no event channel
  // turned up in time.
  waitFor([&] {
    std::lock_guard<std::mutex> lock(m_mutex);
    fd = m_eventFd;
    return fd >= 0 && m_heartbeats > 0;
  });
  if (fd < 0) return false;
  return sendFrame(fd, id, payload, encrypt);
}

void FakePhone::serveFrames(int fd, int kind) {
  frame::FrameSplitter split(frame::Direction::ComputerToPhone);
  std::vector<uint8_t> chunk;
  for (;;) {
    const size_t got = readInto(fd, chunk, 60000);
    if (got == 0) return;
    split.append(chunk.data(), got);
    std::vector<uint8_t> one;
    // One read can bring several frames or a piece of one, so all complete frames are handled
    // before reading again; the splitter keeps the remainder.
    for (;;) {
      const auto st = split.next(one);
      if (st == frame::SplitStatus::Bad) return;
      if (st != frame::SplitStatus::Frame) break;
      ProBufMsg msg;
      if (!frame::decodeComputerFrame(one.data(), one.size(), msg)) return;
      std::shared_ptr<ProtoAuth> ctx;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Message 71 opens a new handshake: a fresh context replaces the old one for all
        // connections, and frames go out plain until it is keyed.
        if (!m_ctx || msg.msgID == 71) {
          m_ctx = std::make_shared<ProtoAuth>();
          m_keyed = false;
        }
        ctx = m_ctx;
        // Noted before the check below, so requestsSeen also lists frames that fail verification.
        m_seen.push_back(msg.msgID);
      }
      if (SecAuth::decryptComputerPayload(ctx.get(), msg) != 0 || SecAuth::verifyComputerFrame(ctx.get(), msg) != 0) {
        m_verifyFailures++;
        return;
      }
      const std::string payload(msg.pdata.begin(), msg.pdata.end());
      if (kind == 3 && msg.msgID == 17) {
        serveStream(fd, one, split.takeRest());
        return;
      }
      switch (msg.msgID) {
        case 71: {
          message::ConnectAuthRequest req;
          req.ParseFromString(payload);
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pcName = req.pc_name();
          }
          message::ConnectAuthResponse resp;
          resp.set_result(verifycode::checkProof(m_code, req.salt(), req.result(), m_keys->verifyCodeConstant));
          sendFrame(fd, 72, resp.SerializeAsString(), false);
          // This continue goes to the next frame of the inner loop, so handshake messages and
          // heartbeats don't reach the test's handler.
          continue;
        }
        case 21: {
          message::GetAuthRequest req;
          req.ParseFromString(payload);
          message::GetAuthResponse resp;
          // Both handshake steps arrive as message 21 and are told apart by the text: the first
          // request has this prefix, anything else is checked as the second.
          if (req.data().rfind("REQ AUTHENTICREQUSET", 0) == 0) {
            std::string answer;
            SecAuth::answerRequest1(ctx.get(), *m_keys, req.data(), &answer);
            resp.set_auth_key(answer);
            sendFrame(fd, 22, resp.SerializeAsString(), false);
          } else if (SecAuth::checkRequest2(ctx.get(), req.data()) == 0) {
            resp.set_auth_key(m_confirm);
            sendFrame(fd, 22, resp.SerializeAsString(), false);
            // The confirmation itself goes out plain, and keys are derived only if it really
            // confirms. Another text set by the test leaves the session without keys.
            if (m_confirm.rfind("REQ AUTHENTICCONFIRM", 0) == 0) {
              SecAuth::deriveSessionKeys(ctx.get(), *m_keys);
              std::lock_guard<std::mutex> lock(m_mutex);
              m_keyed = true;
            }
            if (m_authFailedAfterHandshake) sendFrame(fd, 23, "", false);
          } else {
            resp.set_auth_key("REQ AUTHENTICEXABORT");
            sendFrame(fd, 22, resp.SerializeAsString(), false);
          }
          continue;
        }
        case 202: {
          if (kind == 2) {
            {
              // The event channel becomes known with its first heartbeat, not with its mark. The
              // descriptor is stored before the count rises, since pushReport waits for both.
              std::lock_guard<std::mutex> lock(m_mutex);
              m_eventFd = fd;
            }
            m_heartbeats++;
            sendFrame(fd, 203, "", true);
          }
          continue;
        }
        default:
          break;
      }
      // Copied so that it runs without the lock; a handler may then call methods such as
      // requestsSeen, which take the same mutex.
      Handler h;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        h = m_handler;
      }
      if (!h) continue;
      for (const auto& r : h(msg.msgID, payload)) {
        // Raw bytes win over a frame. A reply with neither raw bytes nor a positive id sends
        // nothing, which with closeAfter simply closes the connection.
        if (!r.raw.empty()) writeAll(fd, r.raw.data(), r.raw.size());
        else if (r.id > 0) sendFrame(fd, r.id, r.payload, r.encrypt);
        if (r.closeAfter) return;
      }
    }
  }
}

void FakePhone::serveStream(int fd, const std::vector<uint8_t>& frameBytes, std::vector<uint8_t> rest) {
  (void)frameBytes;
  (void)rest;
  StreamConfig cfg;
  std::shared_ptr<ProtoAuth> ctx;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    cfg = m_stream;
    ctx = m_ctx;
  }
  // The stream request was decoded by the caller; decode it again from the frame bytes.
  ProBufMsg msg;
  frame::decodeComputerFrame(frameBytes.data(), frameBytes.size(), msg);
  SecAuth::decryptComputerPayload(ctx.get(), msg);
  message::StreamRequest req;
  req.ParseFromArray(msg.pdata.data(), static_cast<int>(msg.pdata.size()));
  message::StreamResponse resp;
  resp.set_type(req.type() == 2 ? 2 : 1);
  resp.set_src(cfg.answerSrc.empty() ? req.src() : cfg.answerSrc);
  resp.set_dst(cfg.answerDst.empty() ? req.dst() : cfg.answerDst);
  resp.set_taskid(req.taskid());
  if (req.type() == 1) {
    std::ifstream in(cfg.phoneRoot + "/" + req.src(), std::ios::binary | std::ios::ate);
    // Opened at the end, so the position is the size; a file that can't be opened counts as 0
    // bytes.
    const uint64_t size = in ? static_cast<uint64_t>(in.tellg()) : 0;
    in.seekg(0);
    resp.set_state(cfg.pullState == 1 ? message::SUCCESS : message::FAILED);
    resp.set_is_encrypt(req.is_encrypt());
    resp.set_length(static_cast<int64_t>(size));
    ProBufMsg out;
    out.msgID = 18;
    out.flag = 0;
    const std::string payload = resp.SerializeAsString();
    out.pdata.assign(payload.begin(), payload.end());
    SecAuth::encryptPhonePayload(ctx.get(), out);
    auto bytes = frame::encodePhoneFrame(out);
    if (cfg.pullState != 1 || cfg.stall) {
      writeAll(fd, bytes.data(), bytes.size());
      // Holds the connection open without data until the computer closes or sends something, or 30
      // seconds pass.
      if (cfg.stall) readSome(fd, 30000);
      return;
    }
    // The file is read and enciphered ahead of the socket on several cores and sent in order.
    const uint64_t sendLen = cfg.truncate ? size / 2 : size;
    uint64_t sent = 0;
    bool first = true;
    uint8_t iv[16] = {};
    const std::string ivs = req.iv();
    // An IV shorter than 16 bytes is filled up with zeros, a longer one is cut.
    std::memcpy(iv, ivs.data(), std::min<size_t>(16, ivs.size()));
    const int file = ::open((cfg.phoneRoot + "/" + req.src()).c_str(), O_RDONLY | O_CLOEXEC);
    bool written = true;
    {
      // The inner scope makes the workers finish before the file is closed below. They read the
      // key straight from the context, which ctx keeps alive.
      CipheredBatches batches(file, file >= 0 ? size : 0, req.is_encrypt() && ctx ? ctx->m_aes_key : nullptr, iv);
      for (size_t i = 0; i < batches.count() && sent < sendLen; ++i) {
        const auto [data, n] = batches.get(i);
        if (n == 0) break;  // the file could not be read: the computer sees the stream end short
        // Cuts the last batch to the limit: a 100000-byte file sent truncated has a limit of
        // 50000, so 50000 of the first batch's 65536 bytes go out.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, sendLen - sent));
        size_t from = 0;
        if (first) {
          first = false;
          // Up to 1000 file bytes join the answer in one write, so the computer must cope with
          // stream data right behind the frame; the rest of the batch follows from there.
          const size_t with = cfg.sendDataWithResponse ? std::min<size_t>(take, 1000) : 0;
          bytes.insert(bytes.end(), data, data + with);
          if (!(written = writeAll(fd, bytes.data(), bytes.size()))) break;
          from = with;
        }
        if (take > from && !(written = writeAll(fd, data + from, take - from))) break;
        sent += take;
        batches.release(i);
      }
    }
    if (file >= 0) ::close(file);
    if (!written) return;
    // Still true when no batch was sent, as for an empty or unreadable file; the answer then goes
    // out alone.
    if (first) writeAll(fd, bytes.data(), bytes.size());
    if (!cfg.truncate) readSome(fd, 5000);  // the computer closes after the last byte
    return;
  }
  // Push: answer, then store exactly length bytes.
  resp.set_state(message::SUCCESS);
  resp.set_is_encrypt(false);
  resp.set_length(req.length());
  ProBufMsg out;
  out.msgID = 18;
  out.flag = 0;
  const std::string payload = resp.SerializeAsString();
  out.pdata.assign(payload.begin(), payload.end());
  SecAuth::encryptPhonePayload(ctx.get(), out);
  auto bytes = frame::encodePhoneFrame(out);
  writeAll(fd, bytes.data(), bytes.size());
  std::ofstream outFile(cfg.phoneRoot + "/" + req.dst(), std::ios::binary | std::ios::trunc);
  int64_t remaining = req.length();
  while (remaining > 0) {
    // A close or ten seconds of silence ends the push early and leaves a short file.
    auto chunk = readSome(fd, 10000);
    if (chunk.empty()) break;
    outFile.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    remaining -= static_cast<int64_t>(chunk.size());
  }
}
