/*
 * Transfers lists of files over the ADB sync protocol, reusing one connection for as long as it
 * stays in step. run() opens the socket when a file first needs it and hands each file to pullOne
 * or pushOne, which report success and, separately, whether the connection can carry another
 * request. If it cannot, the socket is dropped and the next file opens a fresh one, so one failure
 * does not end the list. `done` is called once for each index, in order, even for files skipped
 * after a stop.
 */
#include "backup/engine/BatchSync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Utils/VLLog.h"
#include "devicelink/VLADBCmd.h"
#include "devicelink/VLADBSocket.h"
#include "devicelink/VLDevice.h"
#include "devicelink/VLVDBAuthTool.h"

namespace batchsync {

namespace {

constexpr double kWait = 10.0;
// The sync protocol's limit for one DATA block: pushes never send more, and pulls reject a larger
// announced length.
constexpr size_t kChunk = 64 * 1024;

// A sync header is a four-character id and a little-endian 32-bit number; head("DATA", 5) ends in
// the bytes 05 00 00 00.
std::vector<uint8_t> head(const char* id, uint32_t n) {
  std::vector<uint8_t> h(id, id + 4);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return h;
}

// The top byte is cast before shifting, since moving it into the sign bit of an int would not be
// portable.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A sync connection to the phone, or null.
std::shared_ptr<VLADBSocket> open(const std::string& serial) {
  auto sock = VLADBSocket::create();
  if (sock->connectWithDelegateQueue() != 0 || VLADBCmd::switchSocketTransport(sock, serial) != 0) {
    sock->disconnect();
    return nullptr;
  }
  std::string payload = "sync:";
  if (VLDevice::sharedInstance()->vdbOn()) payload += VLVDBAuthTool::sharedInstance().vdbKey(serial, "sync:");
  // Framed without the key, so that the text passed along for the log does not contain it.
  const std::string logText = VLADBCmd::frame("sync:");
  std::vector<uint8_t> okay;
  if (sock->send(VLADBCmd::frame(payload), &logText) != 0 || sock->recv(okay, 4, kWait) != 0 ||
      std::memcmp(okay.data(), "OKAY", 4) != 0) {
    sock->disconnect();
    return nullptr;
  }
  return sock;
}

bool sendRequest(VLADBSocket& sock, const char* id, const std::string& arg) {
  return sock.sendData(head(id, static_cast<uint32_t>(arg.size()))) == 0 &&
         sock.sendData(std::vector<uint8_t>(arg.begin(), arg.end())) == 0;
}

// A plain file target (truncated first); removed unless finished.
class FileWriter : public Writer {
 public:
  explicit FileWriter(std::string path) : path_(std::move(path)), out_(std::fopen(path_.c_str(), "wb")) {}
  // A non-null out_ means finish() was not reached, so the partial file is closed and removed.
  ~FileWriter() override {
    if (out_) {
      std::fclose(out_);
      ::unlink(path_.c_str());
    }
  }
  bool opened() const { return out_ != nullptr; }
  bool write(const uint8_t* data, size_t n) override { return std::fwrite(data, 1, n, out_) == n; }
  bool finish() override {
    // fclose flushes the remaining buffer, so a full disk may show up only here; its result
    // decides whether the file is kept.
    const bool ok = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!ok) ::unlink(path_.c_str());
    return ok;
  }

 private:
  std::string path_;
  FILE* out_;
};

// One file into its writer; a failed file is discarded by its writer. False when it failed.
// `usable` turns false when the connection can't go on.
bool pullOne(VLADBSocket& sock, const std::string& remote, std::unique_ptr<Writer> out, bool& usable,
             const Moved& moved) {
  usable = !out;  // without a writer nothing is asked: the connection stays good
  if (!out || !sendRequest(sock, "RECV", remote)) return false;
  // From here on only DONE makes the connection reusable. Every other way out may leave unread
  // bytes that the next request would take for its reply.
  usable = false;
  std::vector<uint8_t> hdr, data;
  for (;;) {
    if (sock.recv(hdr, 8, kWait) != 0) break;
    const uint32_t n = le32(hdr.data() + 4);
    if (std::memcmp(hdr.data(), "DATA", 4) == 0) {
      if (n > kChunk || sock.recv(data, n, kWait) != 0) break;
      // A failed write ends the file but the rest of its data is still read off the connection.
      if (out && !out->write(data.data(), n)) out.reset();
      if (out && moved) moved(n);
      continue;
    }
    if (std::memcmp(hdr.data(), "DONE", 4) == 0) {
      // The phone has sent everything, so the connection is good even when the local write failed
      // and the file counts as failed.
      usable = true;
      return out && out->finish();
    }
    if (std::memcmp(hdr.data(), "FAIL", 4) == 0 && n < 65536) sock.recv(data, n, kWait);
    break;
  }
  return false;
}

bool pushOne(VLADBSocket& sock, const std::string& local, const std::string& remote, bool& usable,
             const Moved& moved) {
  usable = false;
  std::ifstream in(local, std::ios::binary);
  if (!in) {
    usable = true;  // nothing was sent: the connection stays good
    return false;
  }
  if (!sendRequest(sock, "SEND", remote + ",33188")) return false;
  std::vector<uint8_t> buf(kChunk);
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // The last read usually sets the stream's fail state yet still delivers bytes, so gcount
    // decides. A file of 100000 bytes goes out as 65536 and then 34464; an empty one sends no DATA
    // block at all.
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    std::vector<uint8_t> chunk = head("DATA", static_cast<uint32_t>(n));
    chunk.insert(chunk.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    if (sock.sendData(chunk) != 0) return false;
    if (moved) moved(n);
  }
  // In DONE the number is the file's modification time instead of a length; here it is the time of
  // the push.
  if (sock.sendData(head("DONE", static_cast<uint32_t>(std::time(nullptr)))) != 0) return false;
  std::vector<uint8_t> reply, msg;
  if (sock.recv(reply, 8, kWait) != 0) return false;
  if (std::memcmp(reply.data(), "OKAY", 4) == 0) {
    usable = true;
    return true;
  }
  const uint32_t n = le32(reply.data() + 4);
  if (std::memcmp(reply.data(), "FAIL", 4) == 0 && n < 65536) sock.recv(msg, n, kWait);
  return false;
}

void run(const std::string& serial, const std::vector<Pair>& files, const Done& done, const Stop& stop, bool push,
         const OpenWriter& openWriter = nullptr, const Moved& moved = nullptr) {
  std::shared_ptr<VLADBSocket> sock;
  for (size_t i = 0; i < files.size(); ++i) {
    // Asked only between files: a transfer that has begun runs to its end, and the remaining files
    // are reported as failed.
    if (stop && stop()) {
      done(i, false);
      continue;
    }
    // A failed open fails just this file; the next one tries again.
    if (!sock) sock = open(serial);
    bool usable = false;
    bool ok = false;
    if (sock && push) {
      ok = pushOne(*sock, files[i].first, files[i].second, usable, moved);
    } else if (sock) {
      std::unique_ptr<Writer> out;
      if (openWriter) {
        out = openWriter(i);
      } else {
        auto file = std::make_unique<FileWriter>(files[i].second);
        // If the target cannot be opened, `out` stays null and pullOne fails the file without
        // sending a request, which spares the connection.
        if (file->opened()) out = std::move(file);
      }
      ok = pullOne(*sock, files[i].first, std::move(out), usable, moved);
    }
    if (sock && !usable) {
      sock->disconnect();
      sock.reset();
    }
    done(i, ok);
  }
  if (sock) {
    // The sync session is closed politely; the result is ignored because all files have been
    // reported by now.
    sock->sendData(head("QUIT", 0));
    sock->disconnect();
  }
}

}  // namespace

void pullAll(const std::string& serial, const std::vector<Pair>& files, const Done& done, const Stop& stop,
             const Moved& moved) {
  run(serial, files, done, stop, false, nullptr, moved);
}

void pullAllInto(const std::string& serial, const std::vector<Pair>& files, const OpenWriter& open, const Done& done,
                 const Stop& stop) {
  run(serial, files, done, stop, false, open, nullptr);
}

void pushAll(const std::string& serial, const std::vector<Pair>& files, const Done& done, const Stop& stop,
             const Moved& moved) {
  run(serial, files, done, stop, true, nullptr, moved);
}

}  // namespace batchsync
