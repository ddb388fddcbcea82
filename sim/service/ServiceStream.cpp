// The stream socket: one StreamRequest, its StreamResponse, then the raw file bytes (pull:
// phone to computer, optionally enciphered block by block; push: computer to phone).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "protocol/security/SecPrimitives.h"
#include "sim/service/ServiceInternal.h"

namespace sim::service {

namespace fs = std::filesystem;

namespace {

// Given to each single read of a push, so it applies to the gap between pieces and not to the
// whole transfer.
constexpr int kStreamGapMs = 20000;
constexpr int64_t kDefaultBlock = 65536;

void servePull(const PhoneContext& phone, const ServiceFaults& f, Session& session, Conn& conn,
               const message::StreamRequest& req) {
  message::StreamResponse resp;
  resp.set_type(1);
  resp.set_src(req.src());
  resp.set_dst(req.dst());
  resp.set_taskid(req.taskid());
  resp.set_is_encrypt(req.is_encrypt());
  auto host = phone.resolve(req.src());
  std::error_code ec;
  std::ifstream in;
  int64_t length = 0;
  // All conditions must hold before success is announced. The IV must be exactly 16 bytes because
  // the loop below copies that many from it.
  bool good = host && fs::is_regular_file(*host, ec) && !f.streamStateFailed &&
              (!req.is_encrypt() || req.iv().size() == 16);
  if (good) {
    // The length is fixed here and announced; bytes appended to the file later are not sent.
    length = static_cast<int64_t>(fs::file_size(*host, ec));
    in.open(*host, std::ios::binary);
    good = !ec && in.good();
  }
  resp.set_state(good ? message::SUCCESS : message::FAILED);
  resp.set_length(good ? length : 0);
  // The header goes out even on failure, to carry the state. An empty file is a success that
  // consists of the header alone.
  if (!sendPhoneFrame(conn, &session, 18, resp, true) || !good || length == 0) return;
  if (f.streamStallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.streamStallMs));

  int64_t block = req.has_encrypt_block_size() && req.encrypt_block_size() > 0 ? req.encrypt_block_size()
                                                                               : kDefaultBlock;
  // The cap of 16 MiB bounds both buffers whatever the request asks for, and keeps a block's size
  // within the cipher's int parameter.
  block = std::min<int64_t>(block, 16 * 1024 * 1024);
  std::vector<uint8_t> plain(static_cast<size_t>(block));
  std::vector<uint8_t> out(static_cast<size_t>(block));
  int64_t sent = 0;
  while (sent < length) {
    // The last block may be shorter: 150000 bytes in blocks of 65536 go out as 65536, 65536 and
    // 18928.
    const auto want = static_cast<std::streamsize>(std::min<int64_t>(block, length - sent));
    in.read(reinterpret_cast<char*>(plain.data()), want);
    // The file has shrunk since its length was announced. The transfer stops, so the receiver gets
    // fewer bytes than promised.
    if (in.gcount() != want) {
      VLLOG_ERROR(VLLogBridge, "service of %s: %s changed while being read", phone.serial.c_str(), req.src().c_str());
      return;
    }
    const uint8_t* data = plain.data();
    if (req.is_encrypt()) {
      // Every block restarts from the request's IV.
      uint8_t iv[16];
      // Taken anew inside the loop, so no cipher state passes between blocks. The receiver has to
      // cut the stream at the same block size to decipher it.
      std::memcpy(iv, req.iv().data(), 16);
      int n = 0;
      if (secprim::aes_cfb128(plain.data(), static_cast<int>(want), out.data(), &n, session.auth->m_aes_key, iv, 32,
                              true) != 0)
        return;
      data = out.data();
    }
    size_t chunk = static_cast<size_t>(want);
    // A negative limit turns the cut off. With a limit of 100000 and blocks of 65536, the first
    // block goes out whole, the second is cut to 34464 bytes and the transfer ends.
    if (f.streamTruncateAfter >= 0 && sent + static_cast<int64_t>(chunk) > f.streamTruncateAfter) {
      chunk = static_cast<size_t>(std::max<int64_t>(0, f.streamTruncateAfter - sent));
      if (chunk) conn.send(data, chunk);
      return;
    }
    if (!conn.send(data, chunk)) return;
    sent += static_cast<int64_t>(chunk);
  }
}

// rest holds file bytes that were already read along with the request; they are written before
// anything more is taken from the connection.
void servePush(const PhoneContext& phone, Session& session, Conn& conn, const message::StreamRequest& req,
               std::vector<uint8_t> rest) {
  message::StreamResponse resp;
  resp.set_type(2);
  resp.set_src(req.src());
  resp.set_dst(req.dst());
  resp.set_taskid(req.taskid());
  resp.set_is_encrypt(false);
  resp.set_length(req.length());
  auto host = phone.resolve(req.dst());
  std::error_code ec;
  bool good = host && req.length() >= 0 && !fs::is_directory(*host, ec) && host->has_filename();
  // The bytes go to a temporary file next to the target, renamed once complete. It is made
  // before the answer, so the phone never accepts a push it cannot store.
  fs::path tmp;
  std::ofstream out;
  if (good) {
    // A failure here is not tested by itself: it shows when the temporary file cannot be opened.
    fs::create_directories(host->parent_path(), ec);
    uint8_t raw[8];
    // The random part keeps two pushes to the same target from writing into one temporary file.
    good = secprim::rand_bytes(raw, sizeof raw);
    if (good) {
      // Named after the target when that fits one file name (a target of 230 bytes or more
      // does not: the random part alone).
      const std::string part = ".part-" + secprim::toLowerHex(raw, 8);
      // Appended rather than `"." + ... + part`: GCC 12 warns (-Wrestrict) on that inlined form.
      std::string named(1, '.');
      named += host->filename().string();
      named += part;
      // Staying in the target's folder keeps both names on one file system, which the final rename
      // needs.
      tmp = host->parent_path() / (named.size() <= 255 ? named : part);
      out.open(tmp, std::ios::binary | std::ios::trunc);
      good = out.is_open();
    }
  }
  resp.set_state(good ? message::SUCCESS : message::FAILED);
  // A refusal and a failed send both end here, and a temporary file that was already opened is
  // removed.
  if (!sendPhoneFrame(conn, &session, 18, resp, true) || !good) {
    if (out.is_open()) {
      out.close();
      fs::remove(tmp, ec);
    }
    return;
  }
  {
    const int64_t length = req.length();
    int64_t got = 0;
    // Anything in rest beyond the announced length is ignored. With length 0 nothing is written
    // and the result is an empty file.
    const size_t first = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(rest.size()), length));
    out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(first));
    got += static_cast<int64_t>(first);
    std::vector<uint8_t> buf(256 * 1024);
    while (got < length && out) {
      // Never asks for more than is still missing, so bytes after the file stay unread in the
      // connection.
      const size_t cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - got));
      const long n = conn.readSome(buf.data(), cap, kStreamGapMs);
      if (n <= 0) break;
      out.write(reinterpret_cast<const char*>(buf.data()), n);
      got += n;
    }
    // Forces buffered data out before the check, so that a full disk shows in the stream's state
    // and not unnoticed at close.
    out.flush();
    if (got != length || !out) {
      out.close();
      fs::remove(tmp, ec);
      VLLOG_ERROR(VLLogBridge, "service of %s: push to %s ended after %lld of %lld bytes", phone.serial.c_str(),
                  req.dst().c_str(), static_cast<long long>(got), static_cast<long long>(length));
      return;
    }
  }
  out.close();
  // Replaces an existing target in one step; until then the old file stays untouched, also when a
  // push breaks off.
  fs::rename(tmp, *host, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return;
  }
  // Sent after the rename, since the report reads size and time from the finished file.
  notifyDirChange(phone, session, req.dst(), 1);
}

// Shared by all sessions of the process, hence atomic.
std::atomic<int> servedStreams{0};

}  // namespace

int streamsBeingServed() { return servedStreams.load(); }

void serveStream(const PhoneContext& phone, const std::shared_ptr<PhoneRecord>& record,
                 const std::shared_ptr<Session>& session, Conn& conn, const std::vector<uint8_t>& requestPlain,
                 std::vector<uint8_t> rest) {
  ++servedStreams;
  // The destructor lowers the count on every way out, including the early return for a request
  // that cannot be parsed.
  struct Count {
    ~Count() { --servedStreams; }
  } count;
  message::StreamRequest req;
  if (!req.ParseFromArray(requestPlain.data(), static_cast<int>(requestPlain.size()))) return;
  ServiceFaults f;
  {
    // The faults are copied under the lock, so a long transfer neither holds it nor sees later
    // changes.
    std::lock_guard lock(record->mutex);
    f = record->faults;
  }
  // Type 2 is a push; any other value is served as a pull, which has no use for rest.
  if (req.type() == 2) {
    servePush(phone, *session, conn, req, std::move(rest));
  } else {
    servePull(phone, f, *session, conn, req);
  }
}

}  // namespace sim::service
