#include "protocol/stream/StreamManager.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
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
  frame::FrameSplitter split(frame::Direction::PhoneToComputer, 1 << 20);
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
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) {
    VLLOG_ERROR(VLLogProtocol, "cannot write %s", temp.string().c_str());
    return kFailure;
  }
  auto fail = [&] {
    out.close();
    fs::remove(temp, ec);
    return kFailure;
  };
  std::vector<uint8_t> block;
  block.reserve(kBlockSize);
  uint64_t handled = 0;
  auto flushBlock = [&]() -> bool {
    if (block.empty()) return true;
    if (encrypted) {
      uint8_t blockIv[16];
      std::memcpy(blockIv, iv, 16);
      if (SecAuth::sharedInstance().enDecrypStreamData(ctx.get(), block.data(), static_cast<int32_t>(block.size()),
                                                       static_cast<int32_t>(block.size()), blockIv, 0) != 0)
        return false;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    block.clear();
    return static_cast<bool>(out);
  };
  auto consume = [&](const uint8_t* p, size_t n) -> bool {
    n = static_cast<size_t>(std::min<uint64_t>(n, total - handled));  // bytes beyond the file are not the file
    handled += n;
    report(handled, total, n);
    while (n > 0) {
      const size_t take = std::min(n, kBlockSize - block.size());
      block.insert(block.end(), p, p + take);
      p += take;
      n -= take;
      if (block.size() == kBlockSize && !flushBlock()) return false;
    }
    return true;
  };
  if (!data.empty() && !consume(data.data(), data.size())) return fail();
  while (handled < total) {
    if (m_cancelled) return fail();
    auto chunk = m_socket->readChunk(m_dataTimeout);
    if (!chunk) {
      auto err = m_socket->disconnectError();
      VLLOG_ERROR(VLLogCommon, "socket 断开连接, error:%s", err.description.c_str());
      VLLOG_ERROR(VLLogCommon, "socket 断开连接,文件传输失败，error:%s", err.description.c_str());
      return fail();
    }
    if (!consume(chunk->data(), chunk->size())) return fail();
  }
  if (!flushBlock()) return fail();
  out.close();
  if (!out || m_cancelled) return fail();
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
